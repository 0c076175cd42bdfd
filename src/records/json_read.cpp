/*
 * Reads JSON into records through one JsonSource interface with two implementations: TextSource
 * scans text directly, and ValueSource walks an already parsed JsonValue, moving pieces out as
 * they are read. Record readers call peek, the typed reads, and begin_object/next_member or
 * begin_array/next_element in document order. Any step may fail, and fail keeps only the first
 * error, with its byte offset and, when tracking, a key path such as .a[2].b. Whole values are
 * read by a non-recursive walk that builds containers on shared scratch stacks. The detail entry
 * points wrap a source, run a type-erased reader and hand back the error.
 */
#include "records/json_read.hpp"

#include "base/secret_string.hpp"
#include "base/text.hpp"
#include "records/json_syntax.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vlq {

// Called when the value of an error-holding Result is requested; it turns the reader's message
// into a std::logic_error.
void throw_exception_from_error(const ReadError& error, const boost::source_location&) {
  throw std::logic_error("value() called on a reader error: " + error.message);
}

// ---------------------------------------------------------------------------
// JsonSource: failures and the key path

bool JsonSource::fail(std::string_view message) {
  // Only the first failure is recorded. Later calls made while callers unwind keep the original
  // message, offset and path, but still return false so they can be written as return fail(...).
  if (!failed_) {
    failed_ = true;
    error_.message.assign(message);
    error_.offset = position();
    // The root value has an empty path, which is reported as ".".
    if (tracking_) error_.path = path_.empty() ? std::string(".") : path_;
  }
  return false;
}

bool JsonSource::fail_type(JsonType found, std::string_view expected) {
  std::string message = "invalid type: ";
  message += json_type_name(found);
  message += ", expected ";
  message += expected;
  return fail(message);
}

// Peeks without consuming; on a mismatch the message names both types, e.g. "invalid type: number,
// expected a string".
bool JsonSource::expect(JsonType want, std::string_view expected) {
  JsonType type;
  if (!peek(type)) return false;
  if (type != want) return fail_type(type, expected);
  return true;
}

// Each open container remembers where its own path segment begins, so path_key and path_index
// replace the previous sibling's segment by truncating to that point. With path ".a" and an array
// opened, index 0 gives ".a[0]"; index 1 truncates back to ".a" and adds "[1]".
void JsonSource::path_open() {
  if (!tracking_) return;
  segment_starts_.push_back(static_cast<std::uint32_t>(path_.size()));
}

void JsonSource::path_key(std::string_view key) {
  if (!tracking_ || segment_starts_.empty()) return;
  path_.resize(segment_starts_.back());
  path_ += '.';
  path_ += key;
}

void JsonSource::path_index(std::size_t index) {
  if (!tracking_ || segment_starts_.empty()) return;
  path_.resize(segment_starts_.back());
  path_ += '[';
  path_ += std::to_string(index);
  path_ += ']';
}

// Truncates away the container's last key or index segment and forgets its start, which restores
// the parent's path.
void JsonSource::path_close() {
  if (!tracking_ || segment_starts_.empty()) return;
  path_.resize(segment_starts_.back());
  segment_starts_.pop_back();
}

std::string_view json_type_name(JsonType type) noexcept {
  switch (type) {
    case JsonType::null:
      return "null";
    case JsonType::boolean:
      return "boolean";
    case JsonType::number:
      return "number";
    case JsonType::string:
      return "string";
    case JsonType::array:
      return "array";
    case JsonType::object:
      return "object";
  }
  // Reached only for a value outside the listed enumerators.
  return "value";
}

namespace {

// Nesting: a counter starts at 128; opening a level while only one is left
// is refused, so at most 127 arrays and objects are open at once.
constexpr int kNestingCounter = 128;

bool is_ws(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(unsigned char c) noexcept {
  return c >= '0' && c <= '9';
}

using json_syntax::hex4;

// For 8 bytes read little-endian: a word with the high bit set in the
// bytes that a string scan must stop at (a quotation mark, a reverse
// solidus, a control character or a non-ASCII byte). Bits above the first
// such byte may be spurious (borrows), so only the lowest one is exact.
std::uint64_t special_bytes(std::uint64_t w) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // has_zero flags zero bytes; XOR with a byte repeated eight times turns each occurrence of that
  // byte into zero.
  std::uint64_t quote = has_zero(w ^ (ones * '"'));
  std::uint64_t backslash = has_zero(w ^ (ones * '\\'));
  // Subtracting 0x20 from every byte borrows into the high bit of bytes below 0x20; the & ~w drops
  // bytes whose high bit was already set, which the last term flags anyway.
  std::uint64_t control = (w - ones * 0x20) & ~w & highs;
  return quote | backslash | control | (w & highs);
}

// Advances p over plain ASCII string bytes, 8 at a time.
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) noexcept {
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) {
      const std::uint64_t bits = special_bytes(w);
      // On little-endian the first byte in memory is the lowest, so the lowest set bit divided by
      // eight is the offset of the first special byte. A quotation mark at offset 3 sets bit 31,
      // and 31 >> 3 is 3.
      if (bits != 0) return p + (std::countr_zero(bits) >> 3);
    } else {
      // On other byte orders the lowest bit is not the first byte, so a flagged word is left to
      // the byte loop below, which also handles the last 0 to 7 bytes.
      if (special_bytes(w) != 0) break;
    }
    p += 8;
  }
  while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

// The raw content of a scanned string (between the quotation marks).
struct StringSpan {
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
  std::size_t decoded = 0;  // length after unescaping
  // False when no escape was seen, which lets decode_string copy the raw bytes in a single memcpy.
  bool escaped = false;
};

// Unescapes a string that scan_string has accepted; writes exactly
// span.decoded bytes.
void decode_string(const StringSpan& span, char* out) noexcept {
  if (!span.escaped) {
    if (span.decoded != 0) std::memcpy(out, span.begin, span.decoded);
    return;
  }
  const unsigned char* p = span.begin;
  while (p < span.end) {
    const unsigned char* run = p;
    // Copies each run up to the next reverse solidus in one memcpy, then translates one escape.
    p = static_cast<const unsigned char*>(
        std::memchr(p, '\\', static_cast<std::size_t>(span.end - p)));
    if (p == nullptr) p = span.end;
    if (p != run) {
      std::memcpy(out, run, static_cast<std::size_t>(p - run));
      out += p - run;
    }
    if (p == span.end) break;
    // p is at a reverse solidus, and p[1] is its escape letter, already accepted by scan_string.
    unsigned char c = p[1];
    p += 2;
    switch (c) {
      case 'b':
        *out++ = '\b';
        break;
      case 'f':
        *out++ = '\f';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case 't':
        *out++ = '\t';
        break;
      case 'u': {
        auto cp = static_cast<std::uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          auto low = static_cast<std::uint32_t>(hex4(p + 2));
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        out += write_utf8(out, cp);
        break;
      }
      default:  // the quotation mark, the reverse solidus and the solidus
        *out++ = static_cast<char>(c);
        break;
    }
  }
}

// The position of the first significant digit of a number's text as a
// power of ten, plus its exponent: >= 0 means the magnitude is at least 1.
long long decimal_magnitude(const unsigned char* p, const unsigned char* end) noexcept {
  if (*p == '-') ++p;
  long long int_digits = 0;
  long long first = 0;  // power of ten of the first non-zero digit
  bool found = false;
  const unsigned char* q = p;
  for (; q < end && is_digit(*q); ++q) {
    if (!found && *q != '0') {
      found = true;
      int_digits = 0;
    }
    if (found) ++int_digits;
  }
  if (found) first = int_digits - 1;
  if (q < end && *q == '.') {
    ++q;
    long long pos = 0;
    for (; q < end && is_digit(*q); ++q) {
      ++pos;
      if (!found && *q != '0') {
        found = true;
        first = -pos;
      }
    }
  }
  long long exponent = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    for (; q < end && is_digit(*q); ++q) {
      // The exponent stops growing once it reaches a billion, which avoids overflow on long
      // exponent texts and is still far beyond any double's range.
      if (exponent < 1000000000) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  // For "0.005" no integer digit is non-zero and the third fraction digit is, so first is -3 and
  // the result is -3. For "12e3" first is 1 and the result is 4.
  return first + exponent;
}

// The double a number's text (checked for its syntax) reads as; nothing
// when its magnitude is beyond a double.
std::optional<double> float_of(const unsigned char* start, const unsigned char* end) noexcept {
  double d = 0;
  auto [ptr, ec] =
      std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(end), d);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike. Underflow reads as
    // zero; a magnitude beyond a double is refused.
    if (decimal_magnitude(start, end) >= 0) return std::nullopt;
    // The sign of the text is kept on the underflowed zero.
    return *start == '-' ? -0.0 : 0.0;
  }
  // Any other error, or text that from_chars left unread, is refused.
  if (ec != std::errc() || ptr != reinterpret_cast<const char*>(end)) return std::nullopt;
  return d;
}

// How a value is walked: built into a JsonValue by every reading rule, or
// read over for its syntax only and dropped.
enum class WalkMode : std::uint8_t { build, skip };

// Reads text through the moving pointer p_. It tracks containers on two stacks: open_ for
// containers a record reader opened with begin_object or begin_array, and frames_ for containers
// inside a single walked value. Both stacks use the same nesting counter, levels_.
class TextSource final : public JsonSource {
 public:
  TextSource(std::string_view text, bool tracking)
      : JsonSource(tracking),
        begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()) {}

  bool peek(JsonType& type) override;
  bool read_null() override;
  bool read_bool(bool& out) override;
  bool read_number(JsonNumber& out, std::string_view expected) override;
  bool read_string(std::string& out) override;
  bool read_secret(SecretString& out) override;
  bool read_value(JsonValue& out) override;
  bool skip_value() override;
  bool begin_object() override;
  bool next_member(std::string& key, bool& have) override;
  bool begin_array() override;
  bool next_element(bool& have) override;

  // After the top-level value: only whitespace may remain.
  bool finish() {
    skip_ws();
    if (p_ != end_) return fail("trailing characters");
    return true;
  }

 protected:
  std::size_t position() const override { return static_cast<std::size_t>(p_ - begin_); }

 private:
  struct Frame {
    std::uint32_t start;  // first scratch slot of this container
    bool object;
  };
  struct Open {
    std::uint32_t index;  // members or elements seen so far
    bool object;
  };

  void skip_ws() noexcept {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  bool open_level();
  void close_level() noexcept { ++levels_; }
  bool open_container(JsonType type);
  bool close_container(bool& have);
  bool scan_string(StringSpan& span);
  bool scan_number(bool& integral);
  bool convert_number(const unsigned char* start, bool integral, JsonNumber& out);
  bool literal(std::string_view word);
  bool read_key(std::string& key);
  template <WalkMode M>
  bool walk(JsonValue* out);
  template <WalkMode M>
  bool walk_scalar();
  template <WalkMode M>
  bool walk_key();
  void deliver(JsonValue&& v);

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int levels_ = kNestingCounter;
  std::vector<Open> open_;                  // containers opened by begin_object/begin_array
  std::vector<Frame> frames_;               // containers inside a walked value
  std::vector<JsonValue> items_;            // array elements under construction
  std::vector<JsonValue::Member> members_;  // object members under construction
  JsonValue result_;                        // the finished top value of a walk
};

// Classifies the next value by its first byte alone, after whitespace; the literal or number
// itself is checked only when read, so "nul" peeks as null and then fails in literal.
bool TextSource::peek(JsonType& type) {
  skip_ws();
  if (p_ == end_) return fail("end of input while parsing a value");
  switch (*p_) {
    case '{':
      type = JsonType::object;
      return true;
    case '[':
      type = JsonType::array;
      return true;
    case '"':
      type = JsonType::string;
      return true;
    case 't':
    case 'f':
      type = JsonType::boolean;
      return true;
    case 'n':
      type = JsonType::null;
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        type = JsonType::number;
        return true;
      }
      return fail("expected a value");
  }
}

bool TextSource::open_level() {
  if (levels_ <= 1) return fail("nesting limit exceeded");
  --levels_;
  return true;
}

// Only the word's own bytes are compared, so a byte directly after it is left to whatever reads
// next.
bool TextSource::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("invalid literal");
  }
  p_ += word.size();
  return true;
}

// Validates a string from its opening quotation mark without copying it, recording the raw span,
// whether it holds escapes, and its decoded length. On failure p_ is moved to the offending byte
// so the error offset points at it.
bool TextSource::scan_string(StringSpan& span) {
  const unsigned char* p = p_ + 1;  // after the opening quotation mark
  span.begin = p;
  span.escaped = false;
  std::size_t shrink = 0;  // raw bytes that unescaping removes
  for (;;) {
    p = skip_plain(p, end_);
    if (p == end_) {
      p_ = p;
      return fail("end of input while parsing a string");
    }
    unsigned c = *p;
    if (c == '"') break;
    if (c < 0x20) {
      p_ = p;
      return fail("control character in a string");
    }
    if (c < 0x80) {  // a reverse solidus: skip_plain stops only at special bytes
      span.escaped = true;
      const json_syntax::Escape escape = json_syntax::escape_at(p, end_);
      if (escape.error != nullptr) {
        // If only the reverse solidus is left before the end, the offset is the end of input;
        // otherwise it is the reverse solidus itself.
        p_ = end_ - p < 2 ? end_ : p;
        return fail(escape.error);
      }
      p += escape.length;
      // Because decoded equals the raw length minus shrink, an escape such as \n, two raw bytes
      // written as one, must add 1 here.
      shrink += escape.shrink;
      continue;
    }
    // A byte at or above 0x80 must start a complete UTF-8 sequence; its length advances p, and 0
    // means invalid.
    const std::size_t n = utf8_sequence_length(p, end_);
    if (n == 0) {
      p_ = p;
      return fail("invalid UTF-8 in a string");
    }
    p += n;
  }
  span.end = p;
  span.decoded = static_cast<std::size_t>(p - span.begin) - shrink;
  p_ = p + 1;  // past the closing quotation mark
  return true;
}

// RFC 8259 number syntax; leaves p_ after the number.
bool TextSource::scan_number(bool& integral) {
  const unsigned char* p = p_;
  if (*p == '-') ++p;
  if (p == end_) return fail("invalid number");
  // A leading zero ends the integer part, so in "012" the scan stops after the 0 and leaves "12"
  // for the caller's next step.
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    while (p != end_ && is_digit(*p)) ++p;
  } else {
    p_ = p;
    return fail("invalid number");
  }
  // integral stays true only without a fraction and without an exponent, so "1.0" and "1e2" are
  // converted as floats.
  integral = true;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_ || !is_digit(*p)) {
      p_ = p;
      return fail("invalid number");
    }
    while (p != end_ && is_digit(*p)) ++p;
    integral = false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) {
      p_ = p;
      return fail("invalid number");
    }
    while (p != end_ && is_digit(*p)) ++p;
    integral = false;
  }
  p_ = p;
  return true;
}

// Integral text is accumulated as an unsigned magnitude and classed as non-negative or negative.
// Everything else goes to float_of.
bool TextSource::convert_number(const unsigned char* start, bool integral, JsonNumber& out) {
  const unsigned char* end = p_;
  if (integral) {
    bool negative = *start == '-';
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const unsigned char* q = start + (negative ? 1 : 0); q != end; ++q) {
      unsigned digit = *q - '0';
      // Checked before multiplying: magnitude * 10 + digit exceeds the 64-bit maximum exactly when
      // magnitude > (max - digit) / 10, with integer division.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow && !negative) {
      out.cls = JsonValue::Kind::non_negative;
      out.u = magnitude;
      return true;
    }
    // Negative magnitudes up to 2^63 fit; 2^63 itself, as in "-9223372036854775808", is assigned
    // the minimum directly because its positive value does not fit an int64.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!overflow && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
      out.cls = JsonValue::Kind::negative;
      out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(magnitude);
      return true;
    }
    // "-0" and integers beyond 64 bits are floats.
  }
  // For example, "18446744073709551616", which is 2^64, overflows the magnitude and reads as the
  // float 1.8446744073709552e19.
  const auto d = float_of(start, end);
  if (!d) return fail("number out of range");
  out.cls = JsonValue::Kind::floating;
  out.d = *d;
  return true;
}

bool TextSource::read_null() {
  if (!expect(JsonType::null, "null")) return false;
  return literal("null");
}

bool TextSource::read_bool(bool& out) {
  if (!expect(JsonType::boolean, "a boolean")) return false;
  // expect has already seen t or f, so the first byte picks the word that literal must then match
  // in full.
  out = *p_ == 't';
  return literal(out ? "true" : "false");
}

bool TextSource::read_number(JsonNumber& out, std::string_view expected) {
  if (!expect(JsonType::number, expected)) return false;
  const unsigned char* start = p_;
  bool integral = false;
  return scan_number(integral) && convert_number(start, integral, out);
}

bool TextSource::read_string(std::string& out) {
  if (!expect(JsonType::string, "a string")) return false;
  StringSpan span;
  if (!scan_string(span)) return false;
  // The string is sized to the decoded length first so decode_string can write into it in place.
  out.resize(span.decoded);
  decode_string(span, out.data());
  return true;
}

bool TextSource::read_secret(SecretString& out) {
  if (!expect(JsonType::string, "a string")) return false;
  StringSpan span;
  if (!scan_string(span)) return false;
  out.clear();
  // The decoded text goes straight into the secret's own storage rather than through an ordinary
  // std::string.
  out.resize(span.decoded);
  decode_string(span, out.data());
  return true;
}

// Reads a member name and its colon, leaving p_ before the member's value.
bool TextSource::read_key(std::string& key) {
  skip_ws();
  if (p_ == end_) return fail("end of input while parsing an object");
  if (*p_ != '"') return fail("expected a key");
  StringSpan span;
  if (!scan_string(span)) return false;
  key.resize(span.decoded);
  decode_string(span, key.data());
  skip_ws();
  if (p_ == end_ || *p_ != ':') return fail("expected `:`");
  ++p_;
  return true;
}

bool TextSource::open_container(JsonType type) {
  const bool object = type == JsonType::object;
  // Checks the type, takes a nesting level, steps over the bracket and pushes a zero count, so the
  // first member or element needs no comma.
  if (!expect(type, object ? "an object" : "an array")) return false;
  if (!open_level()) return false;
  ++p_;
  open_.push_back({0, object});
  path_open();
  return true;
}

// At the closing bracket of the innermost container opened by
// begin_object or begin_array.
bool TextSource::close_container(bool& have) {
  // Callers have already seen the closing bracket. have = false tells the record reader the
  // container is finished.
  ++p_;
  open_.pop_back();
  close_level();
  path_close();
  have = false;
  return true;
}

bool TextSource::begin_object() {
  return open_container(JsonType::object);
}

bool TextSource::next_member(std::string& key, bool& have) {
  // Requires a matching begin_object; open_.back() is the object being read.
  Open& open = open_.back();
  skip_ws();
  if (p_ == end_) return fail("end of input while parsing an object");
  // A comma directly before the closing brace is refused by the key read.
  if (*p_ == '}') return close_container(have);
  // Only members after the first need a comma; the index counts members already returned.
  if (open.index != 0) {
    if (*p_ != ',') return fail("expected `,` or `}`");
    ++p_;
  }
  if (!read_key(key)) return false;
  // The tracked path ends in this key until the next member or the close.
  path_key(key);
  ++open.index;
  have = true;
  return true;
}

bool TextSource::begin_array() {
  return open_container(JsonType::array);
}

bool TextSource::next_element(bool& have) {
  Open& open = open_.back();
  skip_ws();
  if (p_ == end_) return fail("end of input while parsing an array");
  if (*p_ == ']') return close_container(have);
  if (open.index != 0) {
    if (*p_ != ',') return fail("expected `,` or `]`");
    ++p_;
    skip_ws();
    // A comma followed directly by ] is reported here as a trailing comma rather than as a missing
    // value.
    if (p_ != end_ && *p_ == ']') return fail("trailing comma");
  }
  // Uses the count before incrementing it, so the first element's path ends in [0].
  path_index(open.index);
  ++open.index;
  have = true;
  return true;
}

bool TextSource::read_value(JsonValue& out) {
  return walk<WalkMode::build>(&out);
}

// Reads over one value for its syntax and drops it.
bool TextSource::skip_value() {
  return walk<WalkMode::skip>(nullptr);
}

// A scalar at p_ (after whitespace): built onto the scratch stacks, or
// read over.
template <WalkMode M>
bool TextSource::walk_scalar() {
  constexpr bool Build = M == WalkMode::build;
  unsigned char c = *p_;
  // Stays a default JsonValue for the null literal, and in skip mode for every kind.
  JsonValue v;
  if (c == '"') {
    StringSpan span;
    if (!scan_string(span)) return false;
    if constexpr (Build) {
      // string_for_overwrite provides decoded bytes of storage that decode_string fills directly.
      v = JsonValue::string_for_overwrite(span.decoded);
      decode_string(span, v.string_storage());
    }
  } else if (c == '-' || is_digit(c)) {
    const unsigned char* start = p_;
    bool integral = false;
    if (!scan_number(integral)) return false;
    // In skip mode a number's syntax is scanned but the number is not converted.
    if constexpr (M != WalkMode::skip) {
      JsonNumber n;
      if (!convert_number(start, integral, n)) return false;
      if constexpr (Build) {
        v = n.cls == JsonValue::Kind::non_negative ? JsonValue::non_negative(n.u)
            : n.cls == JsonValue::Kind::negative   ? JsonValue::negative(n.i)
                                                   : JsonValue::floating(n.d);
      }
    }
  } else if (c == 't') {
    if (!literal("true")) return false;
    v = JsonValue::boolean(true);
  } else if (c == 'f') {
    if (!literal("false")) return false;
    v = JsonValue::boolean(false);
  } else if (c == 'n') {
    if (!literal("null")) return false;
  } else {
    return fail("expected a value");
  }
  // A top-level scalar is delivered too, which puts it in result_.
  if constexpr (Build) deliver(std::move(v));
  return true;
}

// A key and its colon inside a walked object.
template <WalkMode M>
bool TextSource::walk_key() {
  constexpr bool Build = M == WalkMode::build;
  skip_ws();
  if (p_ == end_) return fail("end of input while parsing an object");
  if (*p_ != '"') return fail("expected a key");
  StringSpan span;
  if (!scan_string(span)) return false;
  if constexpr (Build) {
    // The member is pushed with an empty value; deliver later fills members_.back().value.
    members_.push_back({JsonValue::string_for_overwrite(span.decoded), JsonValue()});
    decode_string(span, members_.back().key.string_storage());
  }
  skip_ws();
  if (p_ == end_ || *p_ != ':') return fail("expected `:`");
  ++p_;
  return true;
}

// Hands a finished value to the container being built, or to the caller.
void TextSource::deliver(JsonValue&& v) {
  if (frames_.empty()) {
    result_ = std::move(v);
    return;
  }
  // Inside an object the value completes the member whose key walk_key pushed last; inside an
  // array it is appended.
  if (frames_.back().object) {
    members_.back().value = std::move(v);
  } else {
    items_.push_back(std::move(v));
  }
}

// Reads one value without recursion: input controls the depth.
template <WalkMode M>
bool TextSource::walk(JsonValue* out) {
  constexpr bool Build = M == WalkMode::build;
  // Only build mode counts nesting levels against levels_.
  constexpr bool Limits = M != WalkMode::skip;
  JsonType type;
  if (!peek(type)) return false;
  // Walks do not nest: every frame below belongs to this one.
  frames_.clear();
  for (;;) {
    // A value is expected at p_.
    skip_ws();
    if (p_ == end_) return fail("end of input while parsing a value");
    unsigned char c = *p_;
    bool closed = false;
    if (c == '{' || c == '[') {
      if constexpr (Limits) {
        if (!open_level()) return false;
      }
      ++p_;
      const bool object = c == '{';
      // Each frame records where its children start on members_ or items_. When its closer is met,
      // the span from that start to the top becomes the container and is cut off. For [1,{"a":2}]:
      // the array frame starts items at 0 and 1 is pushed; the object frame starts members at 0;
      // "a" and 2 form one member; } builds the object, which becomes the second item; ] builds
      // the array.
      frames_.push_back(
          {static_cast<std::uint32_t>(object ? members_.size() : items_.size()), object});
      skip_ws();
      // An empty container closes at once and goes straight to the closing step below with closed
      // set.
      if (p_ != end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        closed = true;
      } else if (object) {
        if (!walk_key<M>()) return false;
        // Back to the top of the loop to read the first value, which for an object comes after its
        // first key.
        continue;
      } else {
        continue;
      }
    } else {
      if (!walk_scalar<M>()) return false;
      // A scalar with no open frame is the whole value.
      if (frames_.empty()) break;
    }
    // After a value: separators and closers, building finished containers.
    for (;;) {
      if (!closed) {
        skip_ws();
        if (p_ == end_) return fail("end of input while parsing a value");
        const bool object = frames_.back().object;
        // After a comma an object reads its next key here; for both kinds the next value is read
        // at the top of the outer loop.
        if (*p_ == ',') {
          ++p_;
          if (object && !walk_key<M>()) return false;
          break;  // the next value
        }
        if (*p_ != (object ? '}' : ']'))
          return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++p_;
      }
      closed = false;
      // The container is complete: its frame is popped, its nesting level returned, and in build
      // mode its value is assembled and delivered to the parent.
      Frame frame = frames_.back();
      frames_.pop_back();
      if constexpr (Limits) close_level();
      if constexpr (Build) {
        JsonValue v;
        if (frame.object) {
          std::span<JsonValue::Member> span(members_.data() + frame.start,
                                            members_.size() - frame.start);
          v = JsonValue::object_from(span);
          // Cutting back to the frame start leaves only the parent's pending children on the
          // stack.
          members_.resize(frame.start);
        } else {
          std::span<JsonValue> span(items_.data() + frame.start, items_.size() - frame.start);
          v = JsonValue::array_from(span);
          items_.resize(frame.start);
        }
        deliver(std::move(v));
      }
      // If a parent remains, the loop looks for that parent's separator or closer next.
      if (frames_.empty()) break;
    }
    if (frames_.empty()) break;
  }
  // result_ is moved out, so the next walk starts with it empty.
  if constexpr (Build) *out = std::move(result_);
  return true;
}

// ---------------------------------------------------------------------------
// The parsed-value entry point: a source over a JsonValue, used up as read.

class ValueSource final : public JsonSource {
 public:
  // Owns the parsed root, and cur_ points at the value to read next. Tracking is off, so no key
  // path is kept, and error offsets are always 0.
  explicit ValueSource(JsonValue&& root)
      : JsonSource(false), root_(std::move(root)), cur_(&root_) {}

  // Never fails, because cur_ always points at a value.
  bool peek(JsonType& type) override {
    type = type_of(*cur_);
    return true;
  }
  bool read_null() override { return expect(JsonType::null, "null"); }
  bool read_bool(bool& out) override {
    if (!expect(JsonType::boolean, "a boolean")) return false;
    out = cur_->as_bool();
    return true;
  }
  bool read_number(JsonNumber& out, std::string_view expected) override {
    if (!expect(JsonType::number, expected)) return false;
    // Copies whichever number kind the value holds into the matching field of out.
    out.cls = cur_->kind();
    if (out.cls == JsonValue::Kind::non_negative) out.u = cur_->as_non_negative();
    if (out.cls == JsonValue::Kind::negative) out.i = cur_->as_negative();
    if (out.cls == JsonValue::Kind::floating) out.d = cur_->as_floating();
    return true;
  }
  bool read_string(std::string& out) override {
    if (!expect(JsonType::string, "a string")) return false;
    out.assign(cur_->as_string());
    return true;
  }
  bool read_secret(SecretString& out) override {
    if (!expect(JsonType::string, "a string")) return false;
    out.clear();
    out.append(cur_->as_string());
    return true;
  }
  // Moves the value out of the tree, so each value can be taken only once.
  bool read_value(JsonValue& out) override {
    out = std::move(*cur_);
    return true;
  }
  // Nothing to consume: next_member and next_element move cur_ themselves.
  bool skip_value() override { return true; }
  bool begin_object() override {
    if (!expect(JsonType::object, "an object")) return false;
    // A frame keeps the container and the index of its next child; next_member and next_element
    // move cur_ onto that child.
    frames_.push_back({cur_, 0});
    return true;
  }
  bool next_member(std::string& key, bool& have) override {
    Frame& f = frames_.back();
    // When all children have been returned the frame is dropped and have is false.
    if (f.index == f.container->size()) {
      frames_.pop_back();
      have = false;
      return true;
    }
    JsonValue::Member& m = f.container->members()[f.index++];
    key.assign(m.name());
    cur_ = &m.value;
    have = true;
    return true;
  }
  bool begin_array() override {
    if (!expect(JsonType::array, "an array")) return false;
    frames_.push_back({cur_, 0});
    return true;
  }
  bool next_element(bool& have) override {
    Frame& f = frames_.back();
    if (f.index == f.container->size()) {
      frames_.pop_back();
      have = false;
      return true;
    }
    cur_ = &f.container->items()[f.index++];
    have = true;
    return true;
  }

 protected:
  std::size_t position() const override { return 0; }

 private:
  struct Frame {
    JsonValue* container;
    std::size_t index;
  };

  static JsonType type_of(const JsonValue& v) noexcept {
    switch (v.kind()) {
      case JsonValue::Kind::null:
        return JsonType::null;
      case JsonValue::Kind::boolean:
        return JsonType::boolean;
      case JsonValue::Kind::string:
        return JsonType::string;
      case JsonValue::Kind::array:
        return JsonType::array;
      case JsonValue::Kind::object:
        return JsonType::object;
      // Every number kind maps to number.
      default:
        return JsonType::number;
    }
  }

  JsonValue root_;
  JsonValue* cur_;
  std::vector<Frame> frames_;
};

template <class Int>
bool read_unsigned(JsonSource& s, Int& out, std::string_view expected) {
  JsonNumber n;
  if (!s.read_number(n, expected)) return false;
  // Only non-negative integers up to Int's maximum pass: for u8, 255 reads, while 256, -1 and 1.0
  // are refused with "invalid value: expected u8".
  if (n.cls != JsonValue::Kind::non_negative || n.u > std::numeric_limits<Int>::max()) {
    std::string message = "invalid value: expected ";
    message += expected;
    return s.fail(message);
  }
  out = static_cast<Int>(n.u);
  return true;
}

}  // namespace

bool read_field(JsonSource& s, std::string& out) {
  return s.read_string(out);
}
bool read_field(JsonSource& s, bool& out) {
  return s.read_bool(out);
}
bool read_field(JsonSource& s, std::uint8_t& out) {
  return read_unsigned(s, out, "u8");
}
bool read_field(JsonSource& s, std::uint16_t& out) {
  return read_unsigned(s, out, "u16");
}
bool read_field(JsonSource& s, std::uint64_t& out) {
  return read_unsigned(s, out, "u64");
}
bool read_field(JsonSource& s, JsonValue& out) {
  return s.read_value(out);
}
bool read_field(JsonSource& s, SecretString& out) {
  return s.read_secret(out);
}

// Negative integers are already in range; non-negative ones pass up to 2^63 - 1, so
// 9223372036854775808 is refused, as is any float such as 1.0.
bool read_field(JsonSource& s, std::int64_t& out) {
  JsonNumber n;
  if (!s.read_number(n, "i64")) return false;
  if (n.cls == JsonValue::Kind::negative) {
    out = n.i;
    return true;
  }
  if (n.cls == JsonValue::Kind::non_negative &&
      n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  return s.fail("invalid value: expected i64");
}

namespace json_syntax {

bool number_in_range(const unsigned char* start, const unsigned char* end, bool integral) noexcept {
  // Integers of at most 19 digits fit 64 bits, with or without a sign.
  const auto digits = end - start - (*start == '-' ? 1 : 0);
  if (integral && digits <= 19) return true;
  // Other numbers are in range when float_of gives a double, that is, unless their magnitude is
  // beyond a double.
  return float_of(start, end).has_value();
}

}  // namespace json_syntax

namespace detail {

// Runs fn over the text, then allows nothing but whitespace after the value. A reader that
// returned false without calling fail still yields an error, "invalid input".
bool read_text_entry(std::string_view text, bool tracked, ReadFn fn, void* out, ReadError& error) {
  TextSource source(text, tracked);
  if (fn(source, out) && source.finish()) return true;
  if (!source.failed()) source.fail("invalid input");
  error = source.take_error();
  return false;
}

// No finish step is needed, because a parsed value has no trailing text.
bool read_value_entry(JsonValue&& value, ReadFn fn, void* out, ReadError& error) {
  ValueSource source(std::move(value));
  if (fn(source, out)) return true;
  if (!source.failed()) source.fail("invalid input");
  error = source.take_error();
  return false;
}

}  // namespace detail

// Parses text into a single untracked JsonValue through the same text entry point the record
// readers use.
Result<JsonValue, ReadError> parse_json_value(std::string_view text) {
  JsonValue value;
  ReadError error;
  if (!detail::read_text_entry(text, false, &detail::read_erased<JsonValue>, &value, error)) {
    return Result<JsonValue, ReadError>(boost::system::in_place_error, std::move(error));
  }
  return value;
}

}  // namespace vlq
