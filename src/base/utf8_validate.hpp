#pragma once
// The two ways is_utf8 (base/text.hpp) checks a buffer, for tests and
// benchmarks that compare them; callers use is_utf8. Both accept exactly
// what utf8_sequence_length accepts, sequence after sequence. Pure and
// thread-safe.

#include <string_view>

namespace vlq::utf8_detail {

// Eight bytes at a time over ASCII, one sequence at a time otherwise.
bool is_utf8_portable(std::string_view s) noexcept;

// 32 bytes at a time with AVX2, whatever they hold: every byte is
// classified from the four bytes up to it by table lookups (the method of
// Keiser and Lemire, "Validating UTF-8 in less than one instruction per
// byte", 2021). Call only when wide_available().
bool is_utf8_wide(std::string_view s) noexcept;

// True when this processor runs is_utf8_wide.
bool wide_available() noexcept;

}  // namespace vlq::utf8_detail
