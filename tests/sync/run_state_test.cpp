#include "sync/run_state.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(StoreSyncLock, ALockFileThatCannotBeOpenedIsAnError) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir / "notes.db-sync");
  auto refused = StoreSyncLock::try_acquire(dir / "notes.db");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Failed to lock the sync");
}

}  // namespace
}  // namespace vellumark::sync
