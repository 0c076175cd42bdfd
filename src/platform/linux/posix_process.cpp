#include "platform/listener.hpp"
#include "platform/process_entry.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <sys/socket.h>

namespace vlq {

void prepare_process() {
  // A client that goes away mid-write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
}

Result<std::vector<ProgramArgument>> program_arguments(int argc, char** argv) {
  return std::vector<ProgramArgument>(argv + std::min(argc, 1), argv + argc);
}

void end_process(int status) {
  std::_Exit(status);
}

bool prepare_listener(std::uintptr_t native_socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ==
         0;
}

}  // namespace vlq
