#pragma once
// Exclusive whole-file locks for coordination between threads and processes
// of one user: the data directory's instance lock and the vault's
// coordination lock.
//
// Every lock_file call opens its own handle, and the lock belongs to that
// handle, so two threads of one process exclude each other exactly as two
// processes do. The lock is released when the FileLock is destroyed or
// release() is called, and by the system when the process ends. The handle is
// never inherited by a program the process starts. The file is created when
// missing (on Linux readable and writable by the owner only; on Windows
// opened shared for reading, writing and deleting), never truncated, never
// read or written.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>

namespace vlq {

enum class LockWait : std::uint8_t {
  block,             // wait as long as another holder keeps the lock
  fail_immediately,  // refuse at once when another holder has it
};

enum class FileLockError : std::uint8_t {
  cannot_open,  // the file could not be opened or created
  not_granted,  // the lock was refused (held elsewhere, or the system failed)
};

// Called by Result::value() on an error; only a programming error gets here.
[[noreturn]] void throw_exception_from_error(FileLockError error,
                                             const boost::source_location& loc);

// Move-only owner of a locked file handle.
class FileLock {
 public:
  FileLock() noexcept = default;
  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const noexcept { return handle_ != kNoHandle; }
  // Closes the handle, which releases the lock; nothing happens when none is held.
  void release() noexcept;

 private:
  friend Result<FileLock, FileLockError> lock_file(const std::filesystem::path& path,
                                                   LockWait wait);
  // A descriptor on Linux, a HANDLE on Windows; neither is ever -1 when valid.
  static constexpr std::intptr_t kNoHandle = -1;
  explicit FileLock(std::intptr_t handle) noexcept : handle_(handle) {}

  std::intptr_t handle_ = kNoHandle;
};

// Opens (creating if missing) and locks the file at `path`. Blocks the
// calling thread under LockWait::block; an interrupted wait is resumed.
Result<FileLock, FileLockError> lock_file(const std::filesystem::path& path, LockWait wait);

}  // namespace vlq
