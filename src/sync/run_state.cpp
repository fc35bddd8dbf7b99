#include "sync/run_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace vellumark::sync {
namespace {

// The page shows only the outermost message, so it names the file and what is wrong with it: the
// user has to fix the file by hand (a directory or a link in its place, a file they may not write).
Error lock_failure(const char* step, const std::filesystem::path& file, int error) {
  struct stat link;
  // O_NOFOLLOW's refusal reads "Too many levels of symbolic links", which hides the plain cause.
  const bool symlink = error == ELOOP && lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  std::string message = fmt::format("Failed to lock the sync: cannot {} {}: {}", step, file.string(),
                                    symlink ? "Is a symbolic link" : std::strerror(error));
  log::warn(log::target::kSync, "{}", message);
  return Error(std::move(message));
}

}  // namespace

StoreSyncLock::~StoreSyncLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor of the open file gives the lock back
}

Result<std::optional<StoreSyncLock>> StoreSyncLock::try_acquire(const std::filesystem::path& database) {
  const std::filesystem::path file = database.native() + "-sync";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return lock_failure("open", file, errno);
  // flock, not fcntl: its lock belongs to this open file, so two opens in one process exclude each
  // other too, and closing some other descriptor of the file cannot drop it.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    close(fd);
    if (error == EWOULDBLOCK) return std::optional<StoreSyncLock>();
    return lock_failure("lock", file, error);
  }
  return std::optional<StoreSyncLock>(StoreSyncLock(fd));
}

}  // namespace vellumark::sync
