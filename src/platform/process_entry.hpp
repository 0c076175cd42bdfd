#pragma once
// What the process entry needs from the system before anything else runs:
// the arguments as UTF-8 and standard streams fit for the program's output.
// Both are called once, from main, before any other thread starts.

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {

// Linux: a write to a closed connection or pipe fails instead of ending the
// process (SIGPIPE ignored). Windows: standard output and error are in
// binary mode, so that a line ends with a line feed, never CR LF.
void prepare_process();

// One process argument as UTF-8; none when it is not Unicode text (on
// Windows, an unpaired surrogate), which no UTF-8 text spells unchanged.
using ProgramArgument = std::optional<std::string>;

inline constexpr std::string_view kUnreadableCommandLineMessage = "Cannot read the command line";

// The process arguments without the program path. On Windows they are read
// from the UTF-16 command line by the usual rules, whatever the code page;
// when it cannot be read, an error with kUnreadableCommandLineMessage, never
// an empty list. On Linux they are argv as given, every one of them text.
Result<std::vector<ProgramArgument>> program_arguments(int argc, char** argv);

// Ends the process at once with `status`, while other threads may still run
// and without any clean-up. On Windows the process is terminated outright:
// a normal exit there first stops the other threads one by one, and under
// wine that can end the process with a signal instead of the status.
[[noreturn]] void end_process(int status);

}  // namespace vlq
