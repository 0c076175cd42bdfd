#include "base/url.hpp"

#include "base/text.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

// The basic URL parser of the WHATWG URL Standard, run on code points with a
// null base URL and no state override. States that only a base URL or a
// state override reaches are left out; every other step follows the
// Standard's order, so the comments name the rule a step implements rather
// than restate it. Validation errors that do not end parsing are not
// reported: nothing here needs them.

namespace vlq {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char32_t c) {
  return hex_digit_value(c) >= 0;
}

// ---- Percent-encode sets ------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto one_of = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != chars.npos;
  };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return one_of(" \"<>`");
    case EncodeSet::query:
      return one_of(" \"#<>");
    case EncodeSet::special_query:
      return one_of(" \"#<>'");
    case EncodeSet::path:
      return one_of(" \"#<>?^`{}");
    case EncodeSet::userinfo:
      return one_of(" \"#<>?^`{}/:;=@[\\]|");
  }
  return true;
}

// UTF-8 percent-encodes one code point; the output is always ASCII.
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  char bytes[4];
  const std::size_t n = write_utf8(bytes, c);
  for (std::size_t i = 0; i < n; ++i) {
    append_percent_encoded(out, static_cast<unsigned char>(bytes[i]));
  }
}

// ---- Hosts --------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return c < 0x80 && kForbidden.find(static_cast<char>(c)) != kForbidden.npos;
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

struct Host {
  UrlHostType type;
  std::string text;  // serialised
};

using HostResult = Result<Host>;

Error host_error() {
  return Error{"invalid host", 0};
}

// The IPv4 number parser: none on failure; values beyond 2^32 saturate,
// which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kSaturated);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == in.npos ? in.npos : dot - start));
    if (dot == in.npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return host_error();
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return host_error();
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return host_error();
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return host_error();
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) text.push_back('.');
  }
  return Host{UrlHostType::ipv4, std::move(text)};
}

HostResult parse_ipv6(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return host_error();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return host_error();
    if (at(p) == ':') {
      if (compress) return host_error();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return host_error();
      p -= length;
      if (piece > 6) return host_error();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return host_error();
          }
        }
        if (!is_ascii_digit(at(p))) return host_error();
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return host_error();  // no leading zeros
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return host_error();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return host_error();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return host_error();
    } else if (at(p) != kEof) {
      return host_error();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return host_error();
  }

  // Serialisation: the first longest run of two or more zero pieces
  // becomes "::".
  std::optional<std::size_t> zeros_at;
  std::size_t zeros_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > zeros_len) {
      zeros_at = i;
      zeros_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string text = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (zeros_at && i == *zeros_at) {
      text += (i == 0) ? "::" : ":";
      i += zeros_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (v >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        text.push_back(lower_hex_digit(nibble));
        started = true;
      }
    }
    if (i != 7) text.push_back(':');
  }
  text.push_back(']');
  return Host{UrlHostType::ipv6, std::move(text)};
}

HostResult parse_opaque_host(std::u32string_view in) {
  std::string text;
  for (char32_t c : in) {
    if (is_forbidden_host_code_point(c)) return host_error();
    append_encoded(text, c, EncodeSet::c0_control);
  }
  return Host{text.empty() ? UrlHostType::empty : UrlHostType::opaque, std::move(text)};
}

struct Idn2Free {
  void operator()(void* p) const noexcept { idn2_free(p); }
};

// Returns libidn2's code; `out` holds the name on IDN2_OK.
int idn2_lookup(const std::string& domain, int flags, std::string& out) {
  uint8_t* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(domain.c_str()), &raw, flags);
  const std::unique_ptr<uint8_t, Idn2Free> owned(raw);
  if (rc != IDN2_OK) return rc;
  if (owned == nullptr) return IDN2_MALLOC;
  out = reinterpret_cast<const char*>(owned.get());
  return IDN2_OK;
}

bool has_deviation_character(std::string_view utf8) {
  // U+00DF, U+03C2, U+200C and U+200D in UTF-8.
  for (std::string_view d : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"}) {
    if (utf8.find(d) != utf8.npos) return true;
  }
  return false;
}

// The blocks that hold every right-to-left letter and Arabic digit (Bidi
// classes R, AL and AN), taken broadly.
bool has_right_to_left(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
           (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
           (c >= 0x1E800 && c <= 0x1EFFF);
  });
}

// UTS #46 ToASCII with the Standard's settings: non-transitional, no STD3
// rules, CheckBidi and CheckJoiners on, CheckHyphens and VerifyDnsLength off.
//
// libidn2 has no such mode. Its non-transitional lookup does the UTS #46
// mapping and checks, but then also holds each label to IDNA2008, which
// refuses symbols that UTS #46 keeps (U+2603 SNOWMAN, emoji) and applies
// the CONTEXTO rules. Its transitional lookup skips the IDNA2008 step, but
// maps the four deviation characters and skips the Bidi and joiner checks.
// So a name that only the IDNA2008 step refused is looked up again
// transitionally, and that answer is kept only where it must equal the
// non-transitional one: no deviation character in the input and no
// right-to-left text in the result (with neither, the joiner and Bidi rules
// have nothing to check).
//
// What remains stricter than the Standard: libidn2 always applies
// CheckHyphens (a hyphen at either end of a label, or in places 3 and 4)
// and limits labels to 63 and names to 255 bytes, and its Unicode tables
// may be older than the Standard's. Such names are refused, never mis-read.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  std::string ascii;
  const int rc = idn2_lookup(domain, IDN2_NONTRANSITIONAL, ascii);
  if (rc == IDN2_OK) return ascii;
  const bool idna2008_only = rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO ||
                             rc == IDN2_CONTEXTO_NO_RULE || rc == IDN2_UNASSIGNED;
  if (!idna2008_only || has_deviation_character(domain)) return std::nullopt;
  if (idn2_lookup(domain, IDN2_TRANSITIONAL, ascii) != IDN2_OK) return std::nullopt;
  char* unicode_raw = nullptr;
  const int decoded = idn2_to_unicode_8z8z(ascii.c_str(), &unicode_raw, 0);
  const std::unique_ptr<char, Idn2Free> unicode(unicode_raw);
  if (decoded != IDN2_OK || unicode == nullptr ||
      has_right_to_left(decode_utf8_lossy(unicode.get()))) {
    return std::nullopt;
  }
  return ascii;
}

// Domain to ASCII with beStrict false. An ASCII domain without an "xn--"
// label only needs lower-casing; anything else goes through UTS #46.
Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) ascii = false;
    // UTS #46 keeps every ASCII code point but letters as it is, so an ASCII
    // code point forbidden in a domain fails now as it would fail later;
    // this also keeps NUL away from libidn2's C strings.
    if (c < 0x80 && is_forbidden_domain_code_point(c)) return host_error();
  }
  bool punycode_label = false;
  if (ascii) {
    for (std::string_view label : split_dots(domain)) {
      if (istarts_with(label, "xn--")) punycode_label = true;
    }
  }
  std::string result;
  if (ascii && !punycode_label) {
    result = to_ascii_lower(domain);
  } else {
    auto mapped = uts46_to_ascii(std::string(domain));
    if (!mapped) return host_error();
    result = std::move(*mapped);
  }
  if (result.empty()) return host_error();
  for (char ch : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return host_error();
  }
  return {boost::system::in_place_value, std::move(result)};
}

HostResult parse_host(std::u32string_view in, bool is_not_special) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return host_error();
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (is_not_special) return parse_opaque_host(in);
  // The host is percent-decoded as bytes, then read as UTF-8 (libidn2
  // refuses ill-formed UTF-8, where the Standard's U+FFFD would be refused
  // by UTS #46 just the same).
  auto ascii = domain_to_ascii(percent_decode(encode_utf8(in)));
  if (!ascii) return ascii.error();
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return Host{UrlHostType::domain, std::move(*ascii)};
}

// ---- Schemes and paths --------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::string narrow_ascii(std::u32string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char32_t c : in) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

class UrlParser {
 public:
  Result<Url> parse(std::string_view text);

 private:
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  static Error failure(const char* reason) { return Error{reason, 0}; }
  void set_host(Host host) {
    url_.host_type_ = host.type;
    url_.host_ = std::move(host.text);
  }
  void shorten_path();
  void serialize();

  Url url_;
  bool special_ = false;
  std::vector<std::string> segments_;
};

void UrlParser::shorten_path() {
  if (url_.scheme_ == "file" && segments_.size() == 1 &&
      is_normalized_windows_drive_letter(segments_[0]))
    return;
  if (!segments_.empty()) segments_.pop_back();
}

Result<Url> UrlParser::parse(std::string_view text) {
  std::u32string in = decode_utf8_lossy(text);
  // Leading and trailing C0 control or space go, then every tab and newline.
  auto is_c0_or_space = [](char32_t c) { return c <= 0x20; };
  const auto first = std::find_if_not(in.begin(), in.end(), is_c0_or_space);
  const auto last =
      std::find_if_not(in.rbegin(), std::make_reverse_iterator(first), is_c0_or_space).base();
  in = std::u32string(first, last);
  std::erase_if(in, [](char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; });

  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < n ? in[static_cast<std::size_t>(i)] : kEof;
  };

  State state = State::scheme_start;
  std::u32string buffer;
  std::string segment;  // the path state's buffer, already percent-encoded
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::scheme_start:
        if (!is_ascii_alpha(c)) return failure("missing scheme");  // relative: needs a base URL
        buffer.push_back(ascii_lower(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url_.scheme_ = narrow_ascii(buffer);
          buffer.clear();
          special_ = is_special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::file;
          } else if (special_) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          return failure("missing scheme");
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t cp : buffer) {
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_, cp,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return failure("missing host");
          // Back to the start of the host: what followed the last "@".
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure("missing host");
          auto host = parse_host(buffer, !special_);
          if (!host) return host.error();
          set_host(std::move(*host));
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          --p;
          if (special_ && buffer.empty()) return failure("missing host");
          auto host = parse_host(buffer, !special_);
          if (!host) return host.error();
          set_host(std::move(*host));
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) port = std::min<std::uint32_t>(port * 10 + (d - '0'), 65536);
            if (port > 65535) return failure("invalid port");
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return failure("invalid port");
        }
        break;

      case State::file:
        url_.scheme_ = "file";
        set_host(Host{UrlHostType::empty, {}});
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (buffer.size() == 2 && is_ascii_alpha(buffer[0]) &&
              (buffer[1] == ':' || buffer[1] == '|')) {
            // A drive letter is not a host: it becomes the path's first
            // segment.
            segment = narrow_ascii(buffer);
            buffer.clear();
            state = State::path;
          } else if (buffer.empty()) {
            set_host(Host{UrlHostType::empty, {}});
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return host.error();
            if (host->text == "localhost") host = Host{UrlHostType::empty, {}};
            set_host(std::move(*host));
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (special_) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.has_query_ = true;
          state = State::query;
        } else if (c == '#') {
          url_.has_fragment_ = true;
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special_ && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          if (is_double_dot_segment(segment)) {
            shorten_path();
            if (!slash) segments_.emplace_back();
          } else if (is_single_dot_segment(segment)) {
            if (!slash) segments_.emplace_back();
          } else {
            if (url_.scheme_ == "file" && segments_.empty() && is_windows_drive_letter(segment))
              segment[1] = ':';
            segments_.push_back(std::move(segment));
          }
          segment.clear();
          if (c == '?') {
            url_.has_query_ = true;
            state = State::query;
          } else if (c == '#') {
            url_.has_fragment_ = true;
            state = State::fragment;
          }
        } else {
          append_encoded(segment, c, EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url_.has_query_ = true;
          state = State::query;
        } else if (c == '#') {
          url_.has_fragment_ = true;
          state = State::fragment;
        } else if (c == ' ') {
          // A space before a query or fragment is encoded so that it
          // survives their removal.
          const char32_t next = at(p + 1);
          url_.path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          append_encoded(url_.path_, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url_.has_fragment_ = true;
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(url_.query_, c, special_ ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(url_.fragment_, c, EncodeSet::fragment);
        break;
    }
    if (p >= n) break;
  }

  serialize();
  return std::move(url_);
}

void UrlParser::serialize() {
  if (!url_.opaque_path_) {
    url_.path_.clear();
    for (const std::string& s : segments_) {
      url_.path_.push_back('/');
      url_.path_ += s;
    }
  }
  std::string& out = url_.href_;
  out = url_.scheme_;
  out.push_back(':');
  if (url_.host_type_ != UrlHostType::none) {
    out += "//";
    if (!url_.username_.empty() || !url_.password_.empty()) {
      out += url_.username_;
      if (!url_.password_.empty()) {
        out.push_back(':');
        out += url_.password_;
      }
      out.push_back('@');
    }
    out += url_.host_;
    if (url_.port_) {
      out.push_back(':');
      out += std::to_string(*url_.port_);
    }
  } else if (!url_.opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "//" at the path's start from reading as an authority.
    out += "/.";
  }
  out += url_.path_;
  if (url_.has_query_) {
    out.push_back('?');
    out += url_.query_;
  }
  if (url_.has_fragment_) {
    out.push_back('#');
    out += url_.fragment_;
  }
}

Result<Url> parse_url(std::string_view input) {
  return UrlParser().parse(input);
}

bool Url::is_special() const noexcept {
  return is_special_scheme(scheme_);
}

std::optional<std::string_view> Url::host() const noexcept {
  if (host_type_ == UrlHostType::none) return std::nullopt;
  return std::string_view(host_);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!has_query_) return std::nullopt;
  return std::string_view(query_);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(fragment_);
}

std::string Url::origin() const {
  if (is_special() && scheme_ != "file") {
    std::string out;
    out.reserve(scheme_.size() + 3 + host_.size() + 6);
    out += scheme_;
    out += "://";
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  if (scheme_ == "blob") {
    // The origin of the URL the path names, when that is an http(s) URL.
    auto inner = parse_url(path_);
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
  }
  return "null";
}

void append_form_urlencoded(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
        ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded(out, byte);
    }
  }
}

}  // namespace vlq
