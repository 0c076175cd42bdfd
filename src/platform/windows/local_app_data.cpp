// The data directory base on Windows: LOCALAPPDATA, read through the wide
// environment so that any user name survives, and the Windows rule for an
// absolute path.

#include "platform/data_dirs.hpp"

#include <windows.h>

#include <string>

namespace vlq {

namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_ascii_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

// The variable's value, or none when it is not set.
std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();  // set but empty
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero when the buffer was short
  }
}

}  // namespace

bool is_absolute_dir(const std::filesystem::path& dir) {
  const std::wstring& text = dir.native();
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return true;
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == L':' && is_separator(text[2]);
}

std::optional<std::filesystem::path> user_data_base() {
  auto value = environment_variable(L"LOCALAPPDATA");
  if (!value) return std::nullopt;
  std::filesystem::path base(std::move(*value));
  if (!is_absolute_dir(base)) return std::nullopt;
  return base;
}

}  // namespace vlq
