#include "sync/run_state.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "log/testing.h"
#include "support/temp_dir.h"

namespace vellumark::sync {
namespace {

TEST(SyncRunState, OnePermitGivenBackOnRelease) {
  SyncRunState state;
  {
    auto first = state.try_acquire();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(state.try_acquire().has_value());
    auto moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(state.try_acquire().has_value()) << "moving the permit keeps it held";
  }
  EXPECT_TRUE(state.try_acquire().has_value());
}

TEST(StoreSyncLock, OneHolderPerStoreAcrossOpensAndProcesses) {
  testing_support::TempDir dir;
  const auto store = dir / "notes.db";
  {
    auto first = StoreSyncLock::try_acquire(store);
    ASSERT_TRUE(first.ok() && first->has_value());
    auto second = StoreSyncLock::try_acquire(store);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->has_value()) << "a second open of the lock file is refused, in this process too";
    auto other_store = StoreSyncLock::try_acquire(dir / "other.db");
    EXPECT_TRUE(other_store.ok() && other_store->has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.db-sync"));

  // Another process holds it until it ends, however it ends.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = StoreSyncLock::try_acquire(store);
    const char byte = held.ok() && held->has_value() ? '1' : '0';
    (void)!write(ready[1], &byte, 1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');
  auto while_held = StoreSyncLock::try_acquire(store);
  ASSERT_TRUE(while_held.ok());
  EXPECT_FALSE(while_held->has_value());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  auto after = StoreSyncLock::try_acquire(store);
  EXPECT_TRUE(after.ok() && after->has_value());
  close(ready[0]);
  close(ready[1]);
}

// What a try at the lock of `store` gives: the failure's message, or "locked". Root opens any
// file for writing, so as root the try runs in a child process that is the user nobody.
std::string try_lock_unprivileged(const std::filesystem::path& store) {
  const auto attempt = [&store] {
    auto lock = StoreSyncLock::try_acquire(store);
    return lock.ok() ? std::string("locked") : lock.error().message();
  };
  if (geteuid() != 0) return attempt();
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return "no user nobody";
  int answer[2];
  if (pipe(answer) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(1);
    const std::string text = attempt();
    (void)!write(answer[1], text.data(), text.size());
    _exit(0);
  }
  close(answer[1]);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = read(answer[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  close(answer[0]);
  waitpid(child, nullptr, 0);
  return text;
}

// A lock file the program cannot use is the user's to fix: the page's text names it and says
// what is wrong, and the log keeps it.
TEST(StoreSyncLock, ALockFileThatCannotBeUsedIsNamedWithItsReason) {
  testing_support::TempDir dir;
  const auto store = dir / "notes.db";
  const std::filesystem::path file = dir / "notes.db-sync";
  const std::string refused = "Failed to lock the sync: cannot open " + file.string() + ": ";
  const bool root = geteuid() == 0;
  // Where the try runs as root, the user nobody must reach the folder.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);

  struct Row {
    const char* name;
    std::function<void()> plant;
    std::string expected;
    bool unprivileged;       // tried as a user who may not override file permissions
    bool needs_root = false;  // only root can give a file to another user
  };
  const Row kRows[] = {
      {"Directory", [&] { std::filesystem::create_directory(file); }, refused + "Is a directory", false},
      {"SymbolicLink",
       [&] {
         std::ofstream(dir / "elsewhere").put('x');
         std::filesystem::create_symlink(dir / "elsewhere", file);
       },
       refused + "Is a symbolic link", false},
      {"ReadOnlyFile",
       [&] {
         std::ofstream(file).put('x');
         std::filesystem::permissions(file, std::filesystem::perms::owner_read);
         if (const passwd* nobody = getpwnam("nobody"); root && nobody != nullptr) {
           ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }
       },
       refused + "Permission denied", true},
      {"AnotherUsersFile",
       [&] {
         std::ofstream(file).put('x');
         // Root's own file, readable by all: the user nobody may not write it.
         std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                                std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
       },
       refused + "Permission denied", true, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(file);
    if (row.needs_root && !root) continue;
    row.plant();
    if (row.unprivileged) {
      EXPECT_EQ(try_lock_unprivileged(store), row.expected);
      continue;
    }
    log::ScopedCapture capture;
    auto lock = StoreSyncLock::try_acquire(store);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(), row.expected);
    EXPECT_EQ(capture.messages(log::Level::warn, log::target::kSync), std::vector<std::string>{row.expected});
  }
}

}  // namespace
}  // namespace vellumark::sync
