/*
 * Starts a child with fork and execve, its standard output and error sent into two pipes whose
 * read ends the parent keeps, and its environment built from this process's own with the caller's
 * overrides applied. wait_for_lines and wait pull output into out_ and err_ as it comes, through
 * drain as the shared reader, so the child does not stall on a full pipe. wait stores the exit in
 * status_, which the destructor checks to decide whether the child must still be killed and
 * reaped. run_to_end is construction followed by wait.
 */
#include "support/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlq::test {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; dup2 in the child clears that flag on
  // descriptors 1 and 2, so only those survive execve.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // The environment of the child, built before the fork.
  std::map<std::string, std::string> vars;
  // Entries without '=' are dropped; the map keeps one value per name, sorted, and the overrides
  // below replace or erase by name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers point into env_strings and argv_strings, which are complete before any pointer is
  // taken, so no reallocation moves the characters afterwards.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the program path as given.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // In the child: if execve fails, _exit(127) ends it without running this process's exit
  // handlers, and wait() sees status 127.
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed, so once the child and its descendants close theirs, reads
  // here return 0 instead of blocking.
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

// Without a prior wait(), the child is killed and reaped so it is not left running or as a zombie.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// poll before each read keeps read from blocking: with block false it returns as soon as the pipe
// is empty, with block true once 100 ms pass with nothing new, and in both cases on end of output
// or error.
void Process::drain(int fd, std::string& into, bool block) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, block ? 100 : 0) <= 0) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

// The line feeds are counted over all of out_, earlier reads included, so `lines` is a total: with
// "a\nb\n" already read, lines = 2 returns at once.
std::string Process::wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto count = [this] {
    return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n'));
  };
  while (count() < lines && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    // Standard error is drained too, so a child writing much there is not blocked while this waits
    // on standard output.
    drain(err_fd_, err_, false);
  }
  return out_;
}

void Process::signal(int sig) {
  ::kill(pid_, sig);
}

// The child is polled with WNOHANG every 10 ms while both pipes are drained; after the deadline it
// is killed and reaped with a blocking waitpid.
int Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    drain(out_fd_, out_, false);
    drain(err_fd_, err_, false);
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain(out_fd_, out_, true);
  drain(err_fd_, err_, true);
  // A child ended by a signal gives status_ -1 and its signal number in term_signal_; a normal
  // exit gives its code and 0.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return *status_;
}

int run_to_end(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env, std::string* out,
               std::string* err) {
  Process p(program, args, env);
  const int status = p.wait();
  // Outputs are copied only to the pointers that are non-null.
  if (out) *out = p.out();
  if (err) *err = p.err();
  return status;
}

}  // namespace vlq::test
