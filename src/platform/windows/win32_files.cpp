// Whole-file read and atomic replace on Win32 calls, so that "no such file"
// can be told apart from every other failure and every step of the replace
// reports its own failure.

#include "platform/files.hpp"

#include <windows.h>

namespace vlq {

namespace {

// Closes on every way out.
class Handle {
 public:
  explicit Handle(HANDLE handle) noexcept : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  HANDLE get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  void close() noexcept {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

bool write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
    if (written == 0) return false;  // a write that takes nothing would loop forever
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

Result<std::string, ReadFileError> read_file(const std::filesystem::path& path) {
  // Shared for everything, so that a reader never stands in the way of the
  // replace that moves a new file over this one.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ReadFileError::not_found
               : ReadFileError::failed;  // a directory gives ERROR_ACCESS_DENIED
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return ReadFileError::failed;
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

Result<ReplaceFileReport, ReplaceFileError> replace_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temp,
    std::string_view bytes) {
  // CREATE_NEW: never write into a file someone else made, and never delete
  // one on failure either. Shared for deleting, so that the file can be
  // moved over the target while this handle stays open.
  Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return ReplaceFileError::create;

  auto abandon = [&](ReplaceFileError step) {
    file.close();
    ::DeleteFileW(temp.c_str());  // best effort; the target is untouched either way
    return step;
  };

  if (!write_all(file.get(), bytes) || !::FlushFileBuffers(file.get())) {
    return abandon(ReplaceFileError::write);
  }
  // One step: readers see the old file or the new one, never neither.
  // Write-through: the call returns once the move itself is on the disk,
  // which is what flushing the directory gives on Linux.
  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return abandon(ReplaceFileError::rename);
  }
  file.close();
  ReplaceFileReport report;
  report.directory_synced = true;
  return report;
}

}  // namespace vlq
