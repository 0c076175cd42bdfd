// File locks with flock(2). Not fcntl record locks: those belong to the
// process, so two threads of one process would both be granted the lock,
// and closing any descriptor of the file would drop it. A flock lock belongs
// to the open file description, which each lock_file call makes anew.

#include "platform/file_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vlq {

void FileLock::release() noexcept {
  if (handle_ == kNoHandle) return;
  // Closing releases the lock even if close reports an error, and retrying
  // a failed close on Linux could close a descriptor another thread reused.
  ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

Result<FileLock, FileLockError> lock_file(const std::filesystem::path& path, LockWait wait) {
  // O_CLOEXEC so that no program started later (the browser) inherits the
  // descriptor and with it the lock. O_NOCTTY in case the path names a
  // terminal. No O_TRUNC: the file's content is never touched.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileLockError::cannot_open;
  FileLock lock(fd);

  const int operation = wait == LockWait::block ? LOCK_EX : LOCK_EX | LOCK_NB;
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return FileLockError::not_granted;  // the lock's destructor closes fd
  return lock;
}

}  // namespace vlq
