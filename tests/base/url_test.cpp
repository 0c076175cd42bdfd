/*
 * Runs the URL parser against the web-platform-tests URL data file and against hand-written rows.
 * The data file is read once into a static JsonValue. wpt_cases keeps only cases with no base or
 * whose input is an absolute http or https URL, so resolution against a base, which parse_url is
 * never given, cannot decide the outcome. check_case compares each component a case names with the
 * parsed URL, and the tests count fully matching cases to print a tally. The later tests pin down
 * accessors, the encoding of credentials and inputs that must be refused.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "records/json_read.hpp"

namespace vlq {
namespace {

// ---- The web-platform-tests URL cases -----------------------------------

struct WptCase {
  // Points into the static data from wpt_data, which outlives every case.
  const JsonValue* json;
  std::string input;
};

// A missing key or a non-string value gives the empty string.
std::string field(const JsonValue& c, std::string_view key) {
  const JsonValue* v = c.find(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// What the Standard does to the input before anything else, enough to find
// the scheme and the slashes after it.
std::string trimmed(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  // Tab, newline and carriage return are then removed from the middle as well; " ht\ttp:" becomes
  // "http:".
  std::string out;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string lower_scheme(std::string_view in) {
  // No colon, or a colon at the start, means there is no scheme, returned as an empty string.
  const std::size_t colon = in.find(':');
  if (colon == in.npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = in[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter, and later ones may also be digits, +, - or a dot; for
    // "1http:" the first check fails and the result is empty.
    if (!alpha && (i == 0 || !other)) return {};
    // Adding 32 folds an ASCII capital to its lower-case letter.
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  return scheme;
}

// An http(s) scheme followed by two slashes or backslashes: the input is
// absolute whatever the base.
bool http_with_authority(const std::string& in) {
  const std::string scheme = lower_scheme(in);
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t rest = scheme.size() + 1;
  // The bounds check comes first, so a short input such as "http:" gives false instead of reading
  // past the end.
  auto slash = [&](std::size_t i) { return i < in.size() && (in[i] == '/' || in[i] == '\\'); };
  return slash(rest) && slash(rest + 1);
}

const JsonValue& wpt_data() {
  // The lambda runs once, on first use; a missing file or a non-array records a failure and
  // returns a default JsonValue in its place.
  static const JsonValue data = [] {
    // The directory comes from the VLQ_TESTDATA_DIR macro, joined to the file name by
    // string-literal concatenation.
    std::ifstream file(VLQ_TESTDATA_DIR "/urltestdata.json", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = parse_json_value(text.str());
    if (!parsed || !parsed->is_array()) {
      ADD_FAILURE() << "cannot read urltestdata.json";
      return JsonValue();
    }
    return std::move(*parsed);
  }();
  return data;
}

enum class Selection { http_family, other_null_base };

std::vector<WptCase> wpt_cases(Selection which) {
  std::vector<WptCase> out;
  // Without an array no cases are returned, and each conformance test's ASSERT_FALSE on an empty
  // list then fails.
  if (!wpt_data().is_array()) return out;
  for (const JsonValue& c : wpt_data().items()) {
    if (!c.is_object()) continue;  // comments
    const JsonValue* base = c.find("base");
    // A missing base key counts the same as an explicit null.
    const bool null_base = base == nullptr || base->is_null();
    std::string input = field(c, "input");
    const std::string scheme = lower_scheme(trimmed(input));
    // Selection::other_null_base takes only the no-base cases outside this family, so the two
    // lists never overlap.
    const bool http_family = (null_base && (scheme == "http" || scheme == "https")) ||
                             http_with_authority(trimmed(input));
    if ((which == Selection::http_family && http_family) ||
        (which == Selection::other_null_base && null_base && !http_family)) {
      out.push_back({&c, std::move(input)});
    }
  }
  return out;
}

// An absent part and an empty part both give "", so an empty query or fragment compares the same
// as a missing one.
std::string with_prefix(char prefix, std::optional<std::string_view> part) {
  if (!part || part->empty()) return {};
  return prefix + std::string(*part);
}

// Compares one parse with a case; returns whether everything matched.
bool check_case(const WptCase& c) {
  SCOPED_TRACE("input: " + c.input);
  const JsonValue& json = *c.json;
  const JsonValue* failure = json.find("failure");
  // Only a boolean failure field set to true makes the case one that must be refused.
  const bool must_fail =
      failure != nullptr && failure->kind() == JsonValue::Kind::boolean && failure->as_bool();
  auto url = parse_url(c.input);
  if (must_fail) {
    EXPECT_FALSE(url) << "parsed as " << (url ? url->href() : "");
    // A case that must fail counts as passed exactly when parsing is refused.
    return !url;
  }
  if (!url) {
    ADD_FAILURE() << "refused: " << url.error().message;
    return false;
  }
  const std::string host = url->host() ? std::string(*url->host()) : std::string();
  // An absent port, which includes a scheme's default port as the accessor rows show, gives an
  // empty string and leaves the colon out of host.
  const std::string port = url->port() ? std::to_string(*url->port()) : std::string();
  struct Expect {
    std::string_view key;
    std::string actual;
  };
  // Each entry pairs a data-file key with the value built from the parsed URL; protocol gets its
  // colon appended here.
  const Expect expects[] = {
      {"href", std::string(url->href())},
      {"protocol", std::string(url->scheme()) + ":"},
      {"username", std::string(url->username())},
      {"password", std::string(url->password())},
      {"host", port.empty() ? host : host + ":" + port},
      {"hostname", host},
      {"port", port},
      {"pathname", std::string(url->path())},
      {"search", with_prefix('?', url->query())},
      {"hash", with_prefix('#', url->fragment())},
      {"origin", url->origin()},
  };
  bool ok = true;
  for (const Expect& e : expects) {
    const JsonValue* want = json.find(e.key);
    if (want == nullptr) continue;  // not every case gives every field
    EXPECT_EQ(e.actual, want->as_string()) << e.key;
    // ok is kept apart from EXPECT_EQ so the caller can count cases that matched in every field.
    ok = ok && e.actual == want->as_string();
  }
  return ok;
}

TEST(UrlConformance, EveryHttpAndHttpsCaseWithoutBaseDependence) {
  const auto cases = wpt_cases(Selection::http_family);
  ASSERT_FALSE(cases.empty());
  std::size_t passed = 0;
  // Every case runs even after a failure, so the printed tally shows how many passed.
  for (const WptCase& c : cases) passed += check_case(c) ? 1 : 0;
  std::cout << "[ url ] http/https cases: " << cases.size() << " run, " << passed << " passed\n";
  EXPECT_EQ(passed, cases.size());
}

// The other schemes matter only as far as telling a URL from a non-URL, but
// the whole parser runs for them, so hold it to the Standard there too.
TEST(UrlConformance, EveryOtherCaseWithoutBase) {
  const auto cases = wpt_cases(Selection::other_null_base);
  ASSERT_FALSE(cases.empty());
  std::size_t passed = 0;
  for (const WptCase& c : cases) passed += check_case(c) ? 1 : 0;
  std::cout << "[ url ] other cases without base: " << cases.size() << " run, " << passed
            << " passed\n";
  EXPECT_EQ(passed, cases.size());
}

// ---- What the checks read from a parsed URL -----------------------------

constexpr std::nullopt_t none = std::nullopt;

// std::nullopt, spelled none, marks an absent host, port, query or fragment, which is distinct
// from an empty one.
struct AccessorRow {
  const char* name;
  std::string_view input;
  std::string_view href;
  std::optional<std::string_view> host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
  std::string_view origin;
};

TEST(Url, AccessorsGiveTheSerialisedComponents) {
  // Rows give unusual spellings of a few addresses, such as short, hex, octal and percent-encoded
  // IPv4, uncompressed IPv6, padded or default ports and dot segments, and each expects one
  // canonical serialisation.
  const AccessorRow rows[] = {
      {"plain loopback endpoint", "http://127.0.0.1:1234/v1", "http://127.0.0.1:1234/v1",
       "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"trimmed and case-folded scheme", " \x01HTTP://127.0.0.1:1234/v1 \x1f",
       "http://127.0.0.1:1234/v1", "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"tabs and newlines dropped anywhere", "ht\ttp://127.0.\n0.1:12\r34/v\t1",
       "http://127.0.0.1:1234/v1", "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"short IPv4 form", "http://127.1:1234/v1", "http://127.0.0.1:1234/v1", "127.0.0.1", 1234,
       "/v1", none, none, "http://127.0.0.1:1234"},
      {"hex and octal IPv4 parts", "http://0x7f.0.0.01:1234/v1", "http://127.0.0.1:1234/v1",
       "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"percent-encoded IPv4", "http://%31%32%37.0.0.1:1234/v1", "http://127.0.0.1:1234/v1",
       "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"IPv6 loopback compressed", "http://[0:0:0:0:0:0:0:1]:8080/v1", "http://[::1]:8080/v1",
       "[::1]", 8080, "/v1", none, none, "http://[::1]:8080"},
      {"IPv4-mapped IPv6 stays IPv6", "http://[::ffff:127.0.0.1]:1234/v1",
       "http://[::ffff:7f00:1]:1234/v1", "[::ffff:7f00:1]", 1234, "/v1", none, none,
       "http://[::ffff:7f00:1]:1234"},
      {"first longest zero run compressed", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/",
       "[1:0:0:2::3]", none, "/", none, none, "http://[1:0:0:2::3]"},
      {"leading zeros in port", "http://127.0.0.1:01234/v1", "http://127.0.0.1:1234/v1",
       "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"port zero kept", "http://127.0.0.1:0/v1", "http://127.0.0.1:0/v1", "127.0.0.1", 0, "/v1",
       none, none, "http://127.0.0.1:0"},
      {"default port dropped", "http://127.0.0.1:080/v1", "http://127.0.0.1/v1", "127.0.0.1", none,
       "/v1", none, none, "http://127.0.0.1"},
      {"empty port is no port", "http://127.0.0.1:/v1", "http://127.0.0.1/v1", "127.0.0.1", none,
       "/v1", none, none, "http://127.0.0.1"},
      {"https default port dropped", "https://API.Example.COM:443/v1", "https://api.example.com/v1",
       "api.example.com", none, "/v1", none, none, "https://api.example.com"},
      {"dot segments resolved", "http://127.0.0.1:1234/x/../v1", "http://127.0.0.1:1234/v1",
       "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"encoded dot segments and backslashes", "http://h\\x\\%2E%2e\\.\\v1", "http://h/v1", "h",
       none, "/v1", none, none, "http://h"},
      {"encoded letters stay encoded", "http://h/%76%31", "http://h/%76%31", "h", none, "/%76%31",
       none, none, "http://h"},
      {"no path becomes slash", "http://127.0.0.1:1234", "http://127.0.0.1:1234/", "127.0.0.1",
       1234, "/", none, none, "http://127.0.0.1:1234"},
      {"empty query and fragment are present", "http://h/v1?#", "http://h/v1?#", "h", none, "/v1",
       "", "", "http://h"},
      {"query and fragment encode sets", "https://h/?a b'\"#c d`",
       "https://h/?a%20b%27%22#c%20d%60", "h", none, "/", "a%20b%27%22", "c%20d%60", "https://h"},
      {"bare at sign leaves no credentials", "http://@127.0.0.1:1234/v1",
       "http://127.0.0.1:1234/v1", "127.0.0.1", 1234, "/v1", none, none, "http://127.0.0.1:1234"},
      {"IDN host to punycode",
       "https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/", "xn--bcher-kva.example", none, "/", none, none,
       "https://xn--bcher-kva.example"},
      {"symbol kept by UTS 46 but not IDNA2008", "https://\xE2\x98\x83.example/",
       "https://xn--n3h.example/", "xn--n3h.example", none, "/", none, none,
       "https://xn--n3h.example"},
      {"deviation character kept", "https://fa\xC3\x9F.example/", "https://xn--fa-hia.example/",
       "xn--fa-hia.example", none, "/", none, none, "https://xn--fa-hia.example"},
      {"ill-formed UTF-8 read as U+FFFD", "http://h/\xFF", "http://h/%EF%BF%BD", "h", none,
       "/%EF%BF%BD", none, none, "http://h"},
      {"other scheme, opaque path", "mailto:someone@example.com", "mailto:someone@example.com",
       none, none, "someone@example.com", none, none, "null"},
      {"blob origin is its http URL's", "blob:https://a.example:8443/x",
       "blob:https://a.example:8443/x", none, none, "https://a.example:8443/x", none, none,
       "https://a.example:8443"},
  };
  for (const AccessorRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = parse_url(row.input);
    // ASSERT_TRUE ends the test at the first refused row, because the accessors after it would
    // dereference an empty result.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), row.href);
    EXPECT_EQ(url->host(), row.host);
    EXPECT_EQ(url->port(), row.port);
    EXPECT_EQ(url->path(), row.path);
    EXPECT_EQ(url->query(), row.query);
    EXPECT_EQ(url->fragment(), row.fragment);
    EXPECT_EQ(url->origin(), row.origin);
  }
}

TEST(Url, CredentialsAreSeparatedAndEncoded) {
  // The last @ ends the credentials and the first colon splits user from password; the space, the
  // remaining colon and the earlier @ are percent-encoded.
  auto url = parse_url("https://us er:p:w@d@h/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "p%3Aw%40d");
  EXPECT_EQ(url->href(), "https://us%20er:p%3Aw%40d@h/");

  auto user_only = parse_url("http://u@h/");
  ASSERT_TRUE(user_only);
  EXPECT_EQ(user_only->username(), "u");
  // With no colon in the credentials the password is empty.
  EXPECT_EQ(user_only->password(), "");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  // Each pair is a name for the failure message and an input that parse_url must refuse.
  const std::pair<const char*, std::string_view> rows[] = {
      {"empty text", ""},
      {"only spaces", "   "},
      {"no scheme", "127.0.0.1:1234/v1"},
      {"relative path", "/v1"},
      {"port above 65535", "http://127.0.0.1:65536/v1"},
      {"huge port", "http://h:99999999999999999999/"},
      {"non-digit in port", "http://127.0.0.1:12a4/v1"},
      {"IPv6 zone id", "http://[::1%25lo]:1234/v1"},
      {"IPv6 without closing bracket", "http://[::1:1234/v1"},
      {"empty host", "https://?x"},
      {"port without host", "http://:8080/v1"},
      {"credentials without host", "http://user@/v1"},
      {"space in host", "http://exa mple.com/"},
      {"encoded forbidden code point in host", "http://a%2Fb.com/"},
      {"IPv4 part above 255", "http://127.0.0.256/"},
      {"last label a number but not IPv4", "http://foo.09/"},
      {"five IPv4 parts", "http://1.2.3.4.5/"},
      {"invalid punycode", "http://xn--ls8h-.example/"},
      {"UTS 46 disallowed code point", "http://\xEF\xB7\x90.example/"},
      {"ill-formed UTF-8 in host", "http://\xFF.example/"},
      // A right-to-left label that breaks the Bidi rule is refused, also
      // when it holds a symbol that IDNA2008 alone refuses.
      {"symbol in a right-to-left label", "http://\xE2\x98\x83\xD7\x90.example/"},
      // Looked up transitionally, the deviation character would silently
      // become "ss"; such a name is refused rather than mis-read.
      {"symbol beside a deviation character", "http://\xE2\x98\x83\xC3\x9F.example/"},
  };
  for (const auto& [name, input] : rows) {
    EXPECT_FALSE(parse_url(input)) << name;
  }
}

}  // namespace
}  // namespace vlq
