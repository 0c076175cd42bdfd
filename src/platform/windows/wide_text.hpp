#pragma once
// UTF-8 and UTF-16 conversions for the Windows layer's own files: the
// program's texts are UTF-8, the system's calls take UTF-16 with a
// terminating zero. Internal to src/platform/windows.

#include "base/secret_string.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlq::windows {

// A UTF-16 buffer that is wiped when it is released, for texts that carry a
// secret (the setup link on a command line).
using SecretWide = std::vector<wchar_t, WipingAllocator<wchar_t>>;

// The UTF-16 form of `text`, zero-terminated inside the string's size + 1.
// Invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view text);

// The UTF-8 form of `text`. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The UTF-8 form of `text`, or none when it holds an unpaired surrogate and
// so has no UTF-8 form.
std::optional<std::string> narrow_exact(std::wstring_view text);

// Appends the UTF-16 form of `text` to `out`.
void append_wide(SecretWide& out, std::string_view text);

}  // namespace vlq::windows
