// File locks with LockFileEx over the whole file. The lock belongs to the
// handle, and every lock_file call opens its own, so two threads of one
// process exclude each other as two processes do; the system drops it when
// the handle is closed or the process ends.

#include "platform/file_lock.hpp"

#include <windows.h>

namespace vlq {

void FileLock::release() noexcept {
  if (handle_ == kNoHandle) return;
  // Closing the handle releases the lock.
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

Result<FileLock, FileLockError> lock_file(const std::filesystem::path& path, LockWait wait) {
  // Shared for reading, writing and deleting: the lock, not the sharing
  // mode, keeps other holders out, and nobody is stopped from removing the
  // folder. Open-always creates a missing file and never truncates it. The
  // handle is not inheritable (no security attributes).
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileLockError::cannot_open;
  FileLock lock(reinterpret_cast<std::intptr_t>(file));

  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK;
  if (wait == LockWait::fail_immediately) flags |= LOCKFILE_FAIL_IMMEDIATELY;
  OVERLAPPED from_start{};  // offset 0
  if (!::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &from_start)) {
    return FileLockError::not_granted;  // the lock's destructor closes the handle
  }
  return lock;
}

}  // namespace vlq
