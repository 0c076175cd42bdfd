#include "platform/listener.hpp"
#include "platform/process_entry.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/wide_text.hpp"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace vlq {

void prepare_process() {
  // Text mode would turn every line feed the program writes into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace windows {

Result<std::vector<ProgramArgument>> arguments_of_command_line(const wchar_t* command_line,
                                                               SplitCommandLine split) {
  int count = 0;
  wchar_t** wide = split(command_line, &count);
  // Without its arguments the program must not run as if it had none: an
  // option it was given (--forget-credentials, --data-dir) would be lost.
  if (wide == nullptr) return Error::of(kUnreadableCommandLineMessage);
  std::vector<ProgramArgument> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow_exact(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace windows

Result<std::vector<ProgramArgument>> program_arguments(int, char**) {
  // argv holds the arguments in the ANSI code page, which cannot spell
  // every path; the UTF-16 command line can.
  return windows::arguments_of_command_line(::GetCommandLineW(), &::CommandLineToArgvW);
}

void end_process(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

bool prepare_listener(std::uintptr_t native_socket) {
  const BOOL on = TRUE;
  return ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

}  // namespace vlq
