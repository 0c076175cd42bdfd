/*
 * Turns the process arguments into StartOptions, checking only the port's form; the test-gateway
 * value is checked later by check_test_gateway, once it is known whether a data directory was
 * given. parse_start_options walks the arguments once, and each value option takes the next
 * argument, so a later occurrence of an option overwrites an earlier one.
 */
#include "app/command_line.hpp"

#include "base/build_info.hpp"
#include "base/url.hpp"

namespace vlq {

namespace {}  // namespace

Result<std::string> check_test_gateway(std::string_view value, bool data_dir_given) {
  // Refused before the value is even parsed: a test gateway is accepted only together with an
  // explicit data directory.
  if (!data_dir_given) return Error::of(kTestGatewayNeedsDataDirMessage);
  auto url = parse_url(value);
  if (!url) return Error::of(kTestGatewayInvalidMessage);
  const auto host = url->host();
  if (url->scheme() != "http" || !host || *host != "127.0.0.1" || !url->port() ||
      url->path() != "/" || !url->username().empty() || !url->password().empty() || url->query() ||
      url->fragment()) {
    return Error::of(kTestGatewayOnlyLoopbackMessage);
  }
  return "http://127.0.0.1:" + std::to_string(*url->port());
}

std::string version_line() {
  std::string line = "vlq-connector ";
  line += CONNECTOR_VERSION;
  line += '\n';
  return line;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The sum is checked after each digit, so "70000" stops at 70000 and a long run of digits can
  // never overflow; "+080" gives 80.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::variant<StartOptions, VersionRequested>> parse_start_options(
    std::span<const std::optional<std::string_view>> args) {
  StartOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!args[i]) return Error::of(kUsageMessage);
    const std::string_view arg = *args[i];
    // Checked before the value is taken, so a value option given as the last argument gets its
    // Missing message rather than reading past the end.
    const bool has_value = i + 1 < args.size();
    if (arg == "--data-dir") {
      if (!has_value) return Error::of(kMissingDataDirMessage);
      if (!args[++i]) return Error::of(kUsageMessage);
      options.data_dir = std::string(*args[i]);
    } else if (arg == "--port") {
      if (!has_value) return Error::of(kMissingPortMessage);
      // A value that is not text is refused as an invalid port, not with the usage message.
      auto port = args[++i] ? parse_port(*args[i]) : std::nullopt;
      if (!port) return Error::of(kInvalidPortMessage);
      options.port = port;
    } else if (arg == "--test-gateway-loopback") {
      if (!has_value) return Error::of(kMissingTestGatewayMessage);
      if (!args[++i]) return Error::of(kUsageMessage);
      options.test_gateway_loopback = std::string(*args[i]);
    } else if (arg == "--no-open") {
      options.open_browser = false;
    } else if (arg == "--print-setup-link") {
      options.print_setup_link = true;
    } else if (arg == "--forget-credentials") {
      options.forget_requested = true;
    } else if (arg == "--version") {
      // Returns at once: arguments after --version, even malformed ones, are never looked at,
      // while those before it are still checked.
      return VersionRequested{};
    } else {
      return Error::of(kUsageMessage);
    }
  }
  return options;
}

}  // namespace vlq
