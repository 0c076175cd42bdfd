// Whole-file read and atomic replace on POSIX calls, so that "no such file"
// can be told apart from every other failure and every step of the replace
// reports its own failure.

#include "platform/files.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vlq {

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes on every way out; the result of close is not looked at (see each use).
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const noexcept { return fd_; }
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a write that takes nothing would loop forever
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

Result<std::string, ReadFileError> read_file(const std::filesystem::path& path) {
  const int raw = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return errno == ENOENT ? ReadFileError::not_found : ReadFileError::failed;
  Fd fd(raw);
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadFileError::failed;  // a directory gives EISDIR here
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<ReplaceFileReport, ReplaceFileError> replace_file_atomically(
    const std::filesystem::path& target, const std::filesystem::path& temp,
    std::string_view bytes) {
  // O_EXCL: never write into a file someone else made (or a symbolic link
  // placed at that name), and never delete one on failure either.
  const int raw =
      open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (raw < 0) return ReplaceFileError::create;
  Fd fd(raw);

  auto abandon = [&](ReplaceFileError step) {
    fd.close();
    ::unlink(temp.c_str());  // best effort; the target is untouched either way
    return step;
  };

  if (!write_all(fd.get(), bytes) || !sync_retrying(fd.get())) {
    return abandon(ReplaceFileError::write);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(ReplaceFileError::rename);
  // The data reached the disk before the rename, so an error from close
  // has nothing left to report.
  fd.close();

  // Without this flush the rename itself may be lost on power failure, and
  // the old file would come back after the caller acted on the new one
  // (for example by deleting a vault entry only the old file referred to).
  ReplaceFileReport report;
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  const int dir = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    Fd dir_fd(dir);
    report.directory_synced = sync_retrying(dir_fd.get());
  }
  return report;
}

}  // namespace vlq
