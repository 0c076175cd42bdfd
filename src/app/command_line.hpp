#pragma once
// The command line: exact option names, the next argument always taken as
// an option's value, the last occurrence of an option winning, and
// `--version` ending the parse at once. Values are checked later, in the
// start-up order; only the port's form is checked here.

#include "base/result.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vlq {

struct StartOptions {
  std::optional<std::string> data_dir;
  std::optional<std::uint16_t> port;
  bool open_browser = true;
  bool print_setup_link = false;
  bool forget_requested = false;
  std::optional<std::string> test_gateway_loopback;

  friend bool operator==(const StartOptions&, const StartOptions&) = default;
};

// `--version` was given: the caller prints the version line and stops.
struct VersionRequested {
  friend bool operator==(const VersionRequested&, const VersionRequested&) = default;
};

inline constexpr std::string_view kMissingDataDirMessage = "Missing data directory";
inline constexpr std::string_view kMissingPortMessage = "Missing port";
inline constexpr std::string_view kInvalidPortMessage = "Invalid port";
inline constexpr std::string_view kMissingTestGatewayMessage =
    "Missing explicit loopback test gateway";
inline constexpr std::string_view kUsageMessage =
    "Use --data-dir <absolute-path>, --port <port>, --no-open, --print-setup-link, "
    "--forget-credentials, "
    "--test-gateway-loopback <loopback-origin> or --version";

// The arguments without the program path; none stands for an argument that
// is not Unicode text, which matches no option and is no value either: as a
// data directory or test gateway it is refused with kUsageMessage (never
// changed into another text), as a port with kInvalidPortMessage. Pure:
// printing the version line is the caller's.
Result<std::variant<StartOptions, VersionRequested>> parse_start_options(
    std::span<const std::optional<std::string_view>> args);

inline constexpr std::string_view kTestGatewayNeedsDataDirMessage =
    "An explicit loopback test gateway requires a separate --data-dir; production settings are "
    "never reused "
    "automatically";
inline constexpr std::string_view kTestGatewayInvalidMessage =
    "Invalid explicit loopback test gateway";
inline constexpr std::string_view kTestGatewayOnlyLoopbackMessage =
    "The explicit test gateway accepts only http://127.0.0.1:<port> with a separate test data "
    "directory";
// The routing base for a --test-gateway-loopback value ("http://127.0.0.1:<port>"),
// which needs an explicit --data-dir as well.
Result<std::string> check_test_gateway(std::string_view value, bool data_dir_given);

// "vlq-connector", the version and a line feed: what --version prints.
std::string version_line();

// A port in decimal: one leading "+" allowed, leading zeros allowed, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace vlq
