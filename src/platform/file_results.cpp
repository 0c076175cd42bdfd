// The parts of the file interfaces that are the same on every platform.

#include "platform/file_lock.hpp"
#include "platform/files.hpp"

#include <stdexcept>

namespace vlq {

void throw_exception_from_error(FileLockError, const boost::source_location&) {
  throw std::logic_error("value() called on a failed file lock");
}

void throw_exception_from_error(ReadFileError, const boost::source_location&) {
  throw std::logic_error("value() called on a failed file read");
}

void throw_exception_from_error(ReplaceFileError, const boost::source_location&) {
  throw std::logic_error("value() called on a failed file replace");
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

}  // namespace vlq
