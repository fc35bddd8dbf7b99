#include "sync/run_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellumark::sync {

StoreSyncLock::~StoreSyncLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor of the open file gives the lock back
}

Result<std::optional<StoreSyncLock>> StoreSyncLock::try_acquire(const std::filesystem::path& database) {
  const std::filesystem::path file = database.native() + "-sync";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return context("Failed to lock the sync", Error(std::strerror(errno)));
  // flock, not fcntl: its lock belongs to this open file, so two opens in one process exclude each
  // other too, and closing some other descriptor of the file cannot drop it.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    close(fd);
    if (error == EWOULDBLOCK) return std::optional<StoreSyncLock>();
    return context("Failed to lock the sync", Error(std::strerror(error)));
  }
  return std::optional<StoreSyncLock>(StoreSyncLock(fd));
}

}  // namespace vellumark::sync
