#pragma once
// Holding up a file read, for tests of what happens while one is stuck.
//
// HeldFile puts a FIFO where a file was: the next read of that path waits
// until the test lets it go. A helper thread waits for that reader, runs the
// test's action while the reader is stuck, then puts a plain file with the
// given content at the path and hands the same content to the waiting
// reader. Later reads find the plain file. It serves one reader; a reader
// that has not come within the time limit is reported as missing.
//
// on_loop_within runs an action on an event loop from another thread and
// tells whether the loop ran it within the limit: a loop that is stuck in a
// blocking call does not.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace vlq::test {

inline bool on_loop_within(boost::asio::io_context& io, std::function<void()> action,
                           std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  boost::asio::post(io, [action = std::move(action), done] {
    action();
    done->set_value();
  });
  return ran.wait_for(limit) == std::future_status::ready;
}

class HeldFile {
 public:
  // `while_held` runs on the helper thread while the reader waits;
  // `content` is what the reader and the later reads get.
  HeldFile(std::filesystem::path path, std::function<void()> while_held, std::string content,
           std::chrono::milliseconds reader_limit = std::chrono::seconds(10))
      : path_(std::move(path)) {
    std::filesystem::remove(path_);
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    helper_ = std::thread([this, while_held = std::move(while_held), content = std::move(content),
                           reader_limit] { serve(while_held, content, reader_limit); });
  }
  ~HeldFile() {
    if (helper_.joinable()) helper_.join();
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Waits for the helper; false when no reader came.
  bool served() {
    if (helper_.joinable()) helper_.join();
    return served_;
  }

 private:
  void serve(const std::function<void()>& while_held, const std::string& content,
             std::chrono::milliseconds reader_limit) {
    // Opening for writing without waiting succeeds once a reader has the
    // FIFO open (or waits in its open).
    const auto deadline = std::chrono::steady_clock::now() + reader_limit;
    int fd = -1;
    while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::filesystem::remove(path_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::fcntl(fd, F_SETFL, 0);
    while_held();
    // The plain file takes the FIFO's place before the reader gets its
    // bytes, so that whatever reads next finds it.
    const std::filesystem::path plain = path_.string() + ".held";
    {
      const int out = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        (void)::write(out, content.data(), content.size());
        ::close(out);
      }
    }
    std::filesystem::rename(plain, path_);
    (void)::write(fd, content.data(), content.size());
    ::close(fd);
    served_ = true;
  }

  std::filesystem::path path_;
  std::thread helper_;
  bool served_ = false;
};

}  // namespace vlq::test
