/*
 * Table-driven tests of the command-line parser, the port parser and the test-gateway check. Args
 * models each argument as optional text, with nullopt standing for an argument that is not
 * Unicode, and spelled renders a row for failure messages. Results are either options, a version
 * request or an error message compared against the named constants.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlq {
namespace {

using Parsed = Result<std::variant<StartOptions, VersionRequested>>;
// An argument; none is one that is not Unicode text.
using Args = std::vector<std::optional<std::string_view>>;

Parsed parse(Args args) {
  return parse_start_options(args);
}

// Each argument is followed by a space, so {"--port", nullopt} prints as "--port <not text> ".
std::string spelled(const Args& args) {
  std::string out;
  for (const auto& arg : args) out += (arg ? std::string(*arg) : "<not text>") + " ";
  return out;
}

// std::get throws if the parse asked for the version, so call this only after checking that the
// result is options.
StartOptions options_of(const Parsed& p) {
  return std::get<StartOptions>(*p);
}

TEST(StartOptions, Defaults) {
  auto p = parse({});
  ASSERT_TRUE(p);
  EXPECT_EQ(options_of(p), StartOptions{});
  EXPECT_TRUE(options_of(p).open_browser);
}

// Repeated --port and --data-dir keep the last value (2 and /b), a repeated --no-open is accepted,
// and the empty string is a valid gateway value at this stage.
TEST(StartOptions, ValuesFlagsAndTheLastOccurrence) {
  auto p = parse({"--port", "1", "--data-dir", "/a", "--port", "2", "--no-open", "--no-open",
                  "--data-dir", "/b", "--print-setup-link", "--forget-credentials",
                  "--test-gateway-loopback", ""});
  ASSERT_TRUE(p);
  const StartOptions o = options_of(p);
  EXPECT_EQ(o.port, std::optional<std::uint16_t>(2));
  EXPECT_EQ(o.data_dir, std::optional<std::string>("/b"));
  EXPECT_FALSE(o.open_browser);
  EXPECT_TRUE(o.print_setup_link);
  EXPECT_TRUE(o.forget_requested);
  EXPECT_EQ(o.test_gateway_loopback, std::optional<std::string>(""));

  // The next argument is always the value.
  auto taken = parse({"--data-dir", "--no-open"});
  ASSERT_TRUE(taken);
  EXPECT_EQ(options_of(taken).data_dir, std::optional<std::string>("--no-open"));
  // "--no-open" was taken as the directory, so the browser flag keeps its default.
  EXPECT_TRUE(options_of(taken).open_browser);
}

// --version ends the parse at once, so later arguments, even unknown or non-text ones, are never
// looked at, while an unknown argument before it fails first.
TEST(StartOptions, VersionEndsTheParse) {
  auto alone = parse({"--version"});
  ASSERT_TRUE(alone);
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(*alone));
  auto then_unknown = parse({"--version", "--bogus"});
  ASSERT_TRUE(then_unknown);
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(*then_unknown));
  auto unknown_first = parse({"--bogus", "--version"});
  ASSERT_FALSE(unknown_first);
  EXPECT_EQ(unknown_first.error().message, kUsageMessage);
  auto then_not_text = parse({"--version", std::nullopt});
  ASSERT_TRUE(then_not_text);
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(*then_not_text));
}

// A non-text port value gives the invalid-port message, not the usage one; "--port x" fails before
// "--bogus" is reached; "=" forms, short and upper-case names and "--" are all unknown.
TEST(StartOptions, Failures) {
  struct Row {
    Args args;
    std::string_view message;
  };
  const Row rows[] = {
      // An argument that is not text is never taken as another text.
      {{std::nullopt, "--version"}, kUsageMessage},
      {{"--data-dir", std::nullopt, "--version"}, kUsageMessage},
      {{"--test-gateway-loopback", std::nullopt}, kUsageMessage},
      {{"--port", std::nullopt}, kInvalidPortMessage},
      {{"--data-dir"}, kMissingDataDirMessage},
      {{"--no-open", "--port"}, kMissingPortMessage},
      {{"--test-gateway-loopback"}, kMissingTestGatewayMessage},
      {{"--port=8080"}, kUsageMessage},
      {{"-p", "8080"}, kUsageMessage},
      {{"--PORT", "8080"}, kUsageMessage},
      {{"--"}, kUsageMessage},
      {{"--port", "x", "--bogus"}, kInvalidPortMessage},
  };
  // ASSERT stops the whole test at the first row that parses, and spelled names that row.
  for (const Row& row : rows) {
    auto p = parse(row.args);
    ASSERT_FALSE(p) << spelled(row.args);
    EXPECT_EQ(p.error().message, row.message) << spelled(row.args);
  }
}

// Accepts a leading plus and leading zeros up to 65535, and 0 itself; rejects a minus sign, bare
// signs, empty text, hex, spaces, doubled signs and overflow.
TEST(StartOptions, PortForms) {
  struct Row {
    std::string_view text;
    std::optional<std::uint16_t> port;
  };
  const Row rows[] = {
      {"+8080", 8080},
      {"008080", 8080},
      {"65535", 65535},
      {"0", 0},
      {"0000065535", 65535},
      {"65536", {}},
      {"-1", {}},
      {"-0", {}},
      {"+", {}},
      {"-", {}},
      {"", {}},
      {"80a", {}},
      {"0x50", {}},
      {" 80", {}},
      {"++80", {}},
      {"99999999999999999999", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_port(row.text), row.port) << row.text;
}

// Success gives the normalized origin: a trailing slash is dropped and 127.1 becomes 127.0.0.1. An
// explicit non-80 port over http on the numeric loopback is required, with no path, query,
// fragment or user.
TEST(TestGateway, OnlyAnExplicitLoopbackOrigin) {
  struct Row {
    std::string value;
    std::string outcome;  // the routing base, or the message
  };
  const Row rows[] = {
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://127.1:9000", "http://127.0.0.1:9000"},
      {"not a url", std::string(kTestGatewayInvalidMessage)},
      {"http://127.0.0.1:80", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://localhost:9000", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"https://127.0.0.1:9000", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1:9000/x", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1:9000/?", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://127.0.0.1:9000/#", std::string(kTestGatewayOnlyLoopbackMessage)},
      {"http://user@127.0.0.1:9000", std::string(kTestGatewayOnlyLoopbackMessage)},
  };
  for (const Row& row : rows) {
    auto r = check_test_gateway(row.value, true);
    // Compares either the routing base or the error message against the single expected string.
    EXPECT_EQ(r ? *r : r.error().message, row.outcome) << row.value;
  }
  // Checked before the value itself.
  auto no_dir = check_test_gateway("not a url", false);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, kTestGatewayNeedsDataDirMessage);
}

}  // namespace
}  // namespace vlq
