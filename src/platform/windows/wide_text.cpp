/*
 * Converts text between UTF-8 and UTF-16 using the Win32 code-page calls, each conversion in two
 * passes: a first call with no buffer to learn the output length, then a second call into a buffer
 * of exactly that size. checked_length guards the int lengths those calls take. narrow_exact
 * screens out unpaired surrogates before it hands the text to narrow. append_wide extends a wiping
 * buffer in place.
 */
#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <climits>
#include <stdexcept>

namespace vlq::windows {

namespace {

int checked_length(std::size_t size) {
  // The Win32 calls take int lengths, so anything longer throws instead of being truncated.
  if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("text too long");
  return static_cast<int>(size);
}

}  // namespace

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int in = checked_length(text.size());
  // With an explicit input length, the count excludes any terminator; for example, the 2-byte
  // UTF-8 "é" gives n = 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int in = checked_length(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> narrow_exact(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    // A low half met on its own, for example L"\xDC00", has no UTF-8 form.
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;  // a low half without its high one
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high half must be followed by a low half; L"\xD83D\xDE00" passes, and ++i then skips the
      // low half already checked.
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    }
  }
  return narrow(text);
}

void append_wide(SecretWide& out, std::string_view text) {
  if (text.empty()) return;
  const int in = checked_length(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
  // New text goes after whatever the buffer already holds, so earlier parts of the command line
  // stay put.
  const std::size_t at = out.size();
  // Room for the terminating zero the caller adds.
  out.reserve(at + static_cast<std::size_t>(n) + 1);
  out.resize(at + static_cast<std::size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, out.data() + at, n);
}

}  // namespace vlq::windows
