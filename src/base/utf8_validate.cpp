#include "base/utf8_validate.hpp"

#include "base/text.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VLQ_UTF8_WIDE 1
#endif

namespace vlq {

namespace utf8_detail {

bool is_utf8_portable(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    const std::size_t n = utf8_sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

#ifdef VLQ_UTF8_WIDE

namespace {

// What a pair of bytes (the one before, the one at a position) can be
// wrong by; a pair is wrong when the three lookups below agree on a bit.
constexpr std::uint8_t kTooShort = 1 << 0;      // a lead byte not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0 or C1, then a continuation
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;  // two continuations: right only as a 3rd or 4th byte
// The bits that do not depend on the low half of the first byte.
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

using V = __m256i;

__attribute__((target("avx2"))) inline V table(const std::uint8_t (&t)[16]) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

// The bytes of `input` moved on by N places, the last N of `before` in front.
template <int N>
__attribute__((target("avx2"))) inline V previous(V input, V before) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(before, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) inline V high_nibbles(V v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

struct Tables {
  V first_high;
  V first_low;
  V second_high;
};

__attribute__((target("avx2"))) Tables make_tables() {
  static constexpr std::uint8_t first_high[16] = {
      // 0_______: ASCII
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      // 10______: a continuation
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      // 1100____, 1101____: a lead of two
      kTooShort | kOverlong2, kTooShort,
      // 1110____: a lead of three
      kTooShort | kOverlong3 | kSurrogate,
      // 1111____: a lead of four, or no lead at all
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr std::uint8_t first_low[16] = {
      // ____0000
      kCarry | kOverlong2 | kOverlong3 | kOverlong4,
      // ____0001
      kCarry | kOverlong2,
      // ____0010, ____0011
      kCarry, kCarry,
      // ____0100
      kCarry | kTooLarge,
      // ____0101 to ____1100
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
      // ____1101
      kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
      // ____1110, ____1111
      kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000};
  static constexpr std::uint8_t second_high[16] = {
      // 0_______: ASCII
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      // 1000____
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      // 1001____
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      // 101_____
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      // 11______: a lead
      kTooShort, kTooShort, kTooShort, kTooShort};
  return {table(first_high), table(first_low), table(second_high)};
}

// Nonzero where a byte breaks a sequence, given the 32 bytes before it.
__attribute__((target("avx2"))) inline V errors(const Tables& t, V input, V before) {
  const V prev1 = previous<1>(input, before);
  const V special = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(t.first_high, high_nibbles(prev1)),
          _mm256_shuffle_epi8(t.first_low, _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(t.second_high, high_nibbles(input)));
  // Two continuations are right where the byte two back leads three or
  // more bytes, or the byte three back leads four: the saturating
  // subtraction leaves the high bit set exactly there.
  const V third = _mm256_subs_epu8(previous<2>(input, before), _mm256_set1_epi8(0xE0 - 0x80));
  const V fourth = _mm256_subs_epu8(previous<3>(input, before), _mm256_set1_epi8(0xF0 - 0x80));
  const V expected = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(0x80));
  return _mm256_xor_si256(expected, special);
}

}  // namespace

// Every block goes through the lookups, ASCII or not: a test for ASCII
// would branch at random on text that mixes both, which costs more than
// it saves. A sequence cut short at the end of a block shows in the next
// one, whose bytes are taken with the three before them.
__attribute__((target("avx2"))) bool is_utf8_wide(std::string_view s) noexcept {
  const Tables t = make_tables();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  V error = _mm256_setzero_si256();
  V before = _mm256_setzero_si256();
  for (; end - p >= 32; p += 32) {
    const V input = _mm256_loadu_si256(reinterpret_cast<const V*>(p));
    error = _mm256_or_si256(error, errors(t, input, before));
    before = input;
  }
  // The rest, padded with NUL bytes (always at least one): ASCII, so a
  // sequence cut short by the end of the text is cut short by the padding.
  alignas(32) unsigned char last[32] = {};
  std::memcpy(last, p, static_cast<std::size_t>(end - p));
  error = _mm256_or_si256(error,
                          errors(t, _mm256_load_si256(reinterpret_cast<const V*>(last)), before));
  return _mm256_testz_si256(error, error) != 0;
}

bool wide_available() noexcept {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

bool is_utf8_wide(std::string_view s) noexcept {
  return is_utf8_portable(s);
}

bool wide_available() noexcept {
  return false;
}

#endif

}  // namespace utf8_detail

bool is_utf8(std::string_view s) noexcept {
  // Below a block, the portable loop is as quick.
  if (s.size() >= 64 && utf8_detail::wide_available()) return utf8_detail::is_utf8_wide(s);
  return utf8_detail::is_utf8_portable(s);
}

}  // namespace vlq
