#pragma once
// A child process of the test: the program under test started with its
// arguments and environment, its standard output and error captured.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vlq::test {

class Process {
 public:
  // Starts `program` with `args`; `env` entries replace or add variables
  // of this process's environment (an empty optional removes one).
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until it holds `lines` line feeds (or the time
  // runs out, or the output ends), and gives what it has read so far.
  std::string wait_for_lines(std::size_t lines = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  // Waits for the exit (killing the child after the timeout) and reads
  // both outputs to their end. The exit status, or -1 after a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // After wait(): the signal that ended the child (SIGKILL when wait() had to
  // kill it), or 0 when it exited.
  int term_signal() const { return term_signal_; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void drain(int fd, std::string& into, bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
  int term_signal_ = 0;
};

// Runs the program to its end and gives its exit status.
int run_to_end(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, std::string* out,
               std::string* err);

}  // namespace vlq::test
