// scan_json_member (records/json_read.hpp): the local gateway's model
// check over whole request bodies of up to 8 MiB, so it is built for
// speed and still refuses exactly what parse_json_value refuses.
//
// One pass without recursion checks the syntax, the nesting limit and the
// number ranges; a string is crossed 64 bytes at a time, stopping only at
// quotation marks, reverse solidi and control bytes. UTF-8 is checked for
// the text as a whole, a piece at a time (32 bytes at a time where the
// processor allows) just ahead of where the pass reads, so that both read
// the text while it is in the cache: a byte outside a string that is not
// ASCII breaks the JSON syntax anyway, so the strings need no UTF-8 check
// of their own. Only the member asked for is built, from its own text, by
// parse_json_value.
//
// A refused text gets a ReadError of the reader's kinds; when a text has
// several faults, it may name another one than the reader would.

#include "records/json_read.hpp"

#include "base/text.hpp"
#include "records/json_syntax.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define VLQ_JSON_SSE2 1
#endif

namespace vlq {
namespace {

using Byte = unsigned char;

bool is_ws(Byte c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(Byte c) noexcept {
  return c >= '0' && c <= '9';
}

// The bytes after a reverse solidus that make an escape of two bytes.
constexpr auto kShortEscape = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("\"\\/bfnrt")) table[c] = true;
  return table;
}();

// The bytes of a string that need a look: the quotation mark, the reverse
// solidus and control bytes. A mask of them over the 64 bytes at p.
constexpr std::ptrdiff_t kBlock = 64;

#ifdef VLQ_JSON_SSE2
std::uint64_t specials(const Byte* p) noexcept {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  auto part = [&](const Byte* q) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    return static_cast<std::uint64_t>(
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(marks, below))));
  };
  return part(p) | (part(p + 16) << 16) | (part(p + 32) << 32) | (part(p + 48) << 48);
}
#else
std::uint64_t specials(const Byte* p) noexcept {
  std::uint64_t mask = 0;
  for (int i = 0; i < kBlock; ++i) {
    if (p[i] == '"' || p[i] == '\\' || p[i] < 0x20) mask |= std::uint64_t{1} << i;
  }
  return mask;
}
#endif

class MemberScanner {
 public:
  MemberScanner(std::string_view text, std::string_view key)
      : begin_(reinterpret_cast<const Byte*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        key_(key),
        utf8_checked_(begin_) {}

  bool run();

  bool is_object() const noexcept { return is_object_; }
  // Where the value of the last top-level member named by the key is.
  std::optional<std::string_view> member() const noexcept {
    if (!member_begin_) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(member_begin_),
                            static_cast<std::size_t>(member_end_ - member_begin_));
  }
  ReadError error() const { return {message_, {}, static_cast<std::size_t>(p_ - begin_)}; }

 private:
  static constexpr int kMaxOpen = 127;

  bool fail(const char* message) {
    message_ = message;
    return false;
  }
  void skip_ws() noexcept {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }
  bool string();
  bool utf8_checked_to(const Byte* p);
  bool number();
  bool literal(std::string_view word);
  bool key_matches(const Byte* begin, const Byte* end) const;

  const Byte* const begin_;
  const Byte* p_;
  const Byte* const end_;
  const std::string_view key_;
  const char* message_ = "invalid input";
  bool is_object_ = false;
  const Byte* member_begin_ = nullptr;
  const Byte* member_end_ = nullptr;
  const Byte* utf8_checked_;  // the text before it is well-formed UTF-8
};

// UTF-8 is checked this much at a time: the pass over the structure reads
// it next, while it is still in the first-level cache.
constexpr std::ptrdiff_t kUtf8Piece = 16 * 1024;

// Checks UTF-8 up to p at least. A piece ends where a sequence starts (a
// byte that is no continuation), so that pieces check as the whole text
// would; four continuations in a row are wrong wherever the piece ends.
bool MemberScanner::utf8_checked_to(const Byte* p) {
  while (utf8_checked_ < p) {
    const Byte* next = end_ - utf8_checked_ <= kUtf8Piece ? end_ : utf8_checked_ + kUtf8Piece;
    for (int back = 0; back < 3 && next != end_ && (*next & 0xC0) == 0x80; ++back) --next;
    const std::string_view piece(reinterpret_cast<const char*>(utf8_checked_),
                                 static_cast<std::size_t>(next - utf8_checked_));
    if (!is_utf8(piece)) {
      p_ = utf8_checked_;
      return fail("invalid UTF-8");
    }
    utf8_checked_ = next;
  }
  return true;
}

// From the opening quotation mark to just past the closing one. The bytes
// that need a look are found a block at a time; escapes within a block
// are taken one after the other from its mask.
bool MemberScanner::string() {
  const Byte* p = p_ + 1;
  for (;;) {
    const Byte* block = p;
    std::uint64_t mask = 0;
    if (!utf8_checked_to(std::min(end_, block + kBlock))) return false;
    if (end_ - p >= kBlock) {
      mask = specials(block);
      if (mask == 0) {
        p += kBlock;
        continue;
      }
    }
    for (;;) {
      if (end_ - block >= kBlock) {
        p = block + std::countr_zero(mask);
      } else {
        // The last bytes, one at a time.
        while (p != end_ && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
        if (p == end_) {
          p_ = p;
          return fail("end of input while parsing a string");
        }
      }
      if (*p == '\\' && end_ - p >= 2 && kShortEscape[p[1]]) {
        p += 2;  // the common escapes: \n, \", \\ and the like
      } else if (*p == '"') {
        p_ = p + 1;
        return true;
      } else if (*p < 0x20) {
        p_ = p;
        return fail("control character in a string");
      } else {
        const json_syntax::Escape escape = json_syntax::escape_at(p, end_);
        if (escape.error != nullptr) {
          p_ = p;
          return fail(escape.error);
        }
        p += escape.length;
      }
      const auto used = p - block;
      if (end_ - block < kBlock) continue;
      if (used >= kBlock) break;
      mask &= ~std::uint64_t{0} << used;  // what the escape covered is done
      if (mask == 0) {
        p = block + kBlock;
        break;
      }
    }
  }
}

// RFC 8259 number syntax, and a magnitude a double can hold.
bool MemberScanner::number() {
  const Byte* start = p_;
  const Byte* p = p_;
  auto invalid = [&] {
    p_ = p;
    return fail("invalid number");
  };
  if (*p == '-') ++p;
  if (p == end_) return invalid();
  if (*p == '0') {
    ++p;
  } else if (is_digit(*p)) {
    while (p != end_ && is_digit(*p)) ++p;
  } else {
    return invalid();
  }
  bool integral = true;
  if (p != end_ && *p == '.') {
    ++p;
    if (p == end_ || !is_digit(*p)) return invalid();
    while (p != end_ && is_digit(*p)) ++p;
    integral = false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return invalid();
    while (p != end_ && is_digit(*p)) ++p;
    integral = false;
  }
  if (!json_syntax::number_in_range(start, p, integral)) {
    p_ = start;
    return fail("number out of range");
  }
  p_ = p;
  return true;
}

bool MemberScanner::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return fail("invalid literal");
  }
  p_ += word.size();
  return true;
}

// Keys compare after unescaping; an escaped key is rare, and decoded by
// the reader itself.
bool MemberScanner::key_matches(const Byte* begin, const Byte* end) const {
  const std::string_view raw(reinterpret_cast<const char*>(begin),
                             static_cast<std::size_t>(end - begin));
  if (raw.find('\\') == std::string_view::npos) return raw == key_;
  const std::string_view quoted(reinterpret_cast<const char*>(begin - 1), raw.size() + 2);
  auto decoded = parse_json_value(quoted);
  return decoded && decoded->is_string() && decoded->as_string() == key_;
}

bool MemberScanner::run() {
  // Whether each open container is an object, innermost last.
  bool objects[kMaxOpen];
  int depth = 0;
  const Byte* pending_member = nullptr;  // where the value of a matching member began
  for (;;) {
    // A value is expected.
    skip_ws();
    if (p_ == end_) return fail("end of input while parsing a value");
    const Byte c = *p_;
    if (c == '{' || c == '[') {
      if (depth == kMaxOpen) return fail("nesting limit exceeded");
      const bool object = c == '{';
      if (depth == 0) is_object_ = object;
      objects[depth++] = object;
      ++p_;
      skip_ws();
      if (p_ != end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        --depth;
      } else if (!object) {
        continue;
      } else {
        goto key;
      }
    } else if (c == '"') {
      if (!string()) return false;
    } else if (c == '-' || is_digit(c)) {
      if (!number()) return false;
    } else if (c == 't') {
      if (!literal("true")) return false;
    } else if (c == 'f') {
      if (!literal("false")) return false;
    } else if (c == 'n') {
      if (!literal("null")) return false;
    } else {
      return fail("expected a value");
    }

    // A value has ended: separators and closers follow.
    for (;;) {
      if (depth == 1 && pending_member != nullptr) {
        member_begin_ = pending_member;
        member_end_ = p_;
        pending_member = nullptr;
      }
      if (depth == 0) {
        skip_ws();
        if (p_ != end_) return fail("trailing characters");
        return utf8_checked_to(end_);
      }
      skip_ws();
      if (p_ == end_) return fail("end of input while parsing a value");
      const bool object = objects[depth - 1];
      if (*p_ == ',') {
        ++p_;
        if (object) goto key;
        break;  // the next element
      }
      if (*p_ != (object ? '}' : ']')) {
        return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
      }
      ++p_;
      --depth;
    }
    continue;

  key:
    // A key, its colon, and then its value.
    skip_ws();
    if (p_ == end_) return fail("end of input while parsing an object");
    if (*p_ != '"') return fail("expected a key");
    {
      const Byte* key_begin = p_ + 1;
      if (!string()) return false;
      const bool wanted = depth == 1 && key_matches(key_begin, p_ - 1);
      skip_ws();
      if (p_ == end_ || *p_ != ':') return fail("expected `:`");
      ++p_;
      if (wanted) {
        skip_ws();
        pending_member = p_;
      }
    }
  }
}

}  // namespace

Result<TopLevelMember, ReadError> scan_json_member(std::string_view text, std::string_view key) {
  using Out = Result<TopLevelMember, ReadError>;
  MemberScanner scanner(text, key);
  if (!scanner.run()) return Out(boost::system::in_place_error, scanner.error());
  TopLevelMember found;
  found.is_object = scanner.is_object();
  if (auto member = scanner.member()) {
    auto value = parse_json_value(*member);
    if (!value) return Out(boost::system::in_place_error, std::move(value).error());
    found.value = std::move(*value);
  }
  return found;
}

}  // namespace vlq
