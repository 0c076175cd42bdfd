#include "platform/browser.hpp"

#include "base/secret_string.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace vlq {

bool start_detached(const char* program, std::string_view argument) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  // The listening socket and the lock files must not live on in the
  // browser; close everything above the standard descriptors.
  bool ok = posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  pid_t pid = 0;
  if (ok) {
    // The argument may be the setup link, which carries the setup token.
    SecretString arg(argument);
    arg.push_back('\0');
    char* argv[] = {const_cast<char*>(program), arg.data(), nullptr};
    ok = posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (ok) {
    // Not waited for, but reaped when it ends, so that no zombie stays for
    // the whole run.
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return ok;
}

bool open_in_browser(std::string_view url) {
  return start_detached("xdg-open", url);
}

}  // namespace vlq
