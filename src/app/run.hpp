#pragma once
// run: the whole life of the process after the runtime exists, in its fixed
// order: the command line, the routing base, the shared limits, the data
// directory and its instance lock, the settings store, then either the
// forget-credentials flow or the local server until Ctrl-C. Any failure is
// one message, which the process entry prints as its one error line.

#include "base/result.hpp"
#include "platform/process_entry.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vlq {

class VaultBackend;

struct RunEnvironment {
  boost::asio::any_io_executor executor;  // the first event loop: start-up, the acceptor, shutdown
  // Every event loop, the first included, each run by exactly one thread:
  // connections are spread over them, and each has its own outgoing HTTP
  // client. Empty: everything runs on `executor`, connections on strands.
  std::vector<boost::asio::any_io_executor> loops;
  BlockingPool* blocking_pool = nullptr;
  VaultBackend* vault = nullptr;
  std::FILE* out = stdout;  // the version line, the banner or link, the forget confirmation
};

inline constexpr std::string_view kCannotInitializeClientMessage =
    "Cannot initialize the HTTPS routing client";
inline constexpr std::string_view kCannotBindMessage =
    "Loopback port is already in use or unavailable; no existing process was replaced";
inline constexpr std::string_view kCannotOpenBrowserMessage =
    "Cannot open your browser; restart with --no-open --print-setup-link to get the private setup "
    "link";
inline constexpr std::string_view kServerFailedMessage = "Local connector server failed";
inline constexpr std::string_view TEST_GATEWAY_NOTICE =
    "EXPLICIT LOOPBACK TEST GATEWAY: no production routing is configured for this process.\n";

// `args` are the process arguments without the program path, or why they
// could not be read (which ends the run with that error).
Task<Result<void>> run(Result<std::vector<ProgramArgument>> args, RunEnvironment env);

}  // namespace vlq
