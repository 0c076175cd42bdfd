#pragma once
// The program's arguments read from a Windows command line. Internal to
// src/platform/windows; apart from the process entry so that a test can
// make the split fail.

#include "platform/process_entry.hpp"

namespace vlq::windows {

// A command-line splitter with the contract of CommandLineToArgvW: the
// arguments (the program path first) in one block freed with LocalFree,
// their number in `count`; null when it fails.
using SplitCommandLine = wchar_t** (*)(const wchar_t* command_line, int* count);

// The arguments of `command_line` after the program path, as `split` finds
// them: each in UTF-8, or none when it holds an unpaired surrogate. When
// `split` fails, kUnreadableCommandLineMessage.
Result<std::vector<ProgramArgument>> arguments_of_command_line(const wchar_t* command_line,
                                                               SplitCommandLine split);

}  // namespace vlq::windows
