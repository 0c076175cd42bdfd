// Opening the setup link on Windows: rundll32.exe with the shell's URL
// handler, "url.dll,FileProtocolHandler" and the link, started without a
// console window and not waited for.

#include "platform/browser.hpp"

#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <initializer_list>

namespace vlq {

namespace {

// Appends `argument` to a command line so that the usual parsing of
// Windows command lines gives it back unchanged: quoted when it holds a
// space, a tab or a quotation mark (or is empty), with the backslashes in
// front of a quotation mark doubled.
void append_argument(windows::SecretWide& line, std::string_view argument) {
  if (!line.empty()) line.push_back(L' ');
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    windows::append_wide(line, argument);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const char c = argument[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes count double in front of a quotation mark, and the mark
      // itself is escaped. Everything else goes over in whole runs, so that
      // a UTF-8 sequence is never cut.
      windows::append_wide(line, argument.substr(plain, i - plain - backslashes));
      line.insert(line.end(), 2 * backslashes + 1, L'\\');
      line.push_back(L'"');
      plain = i + 1;
    }
    backslashes = 0;
  }
  windows::append_wide(line, argument.substr(plain, argument.size() - plain - backslashes));
  line.insert(line.end(), 2 * backslashes, L'\\');  // before the closing mark
  line.push_back(L'"');
}

// Starts `application` (a full path, or a name the system looks up) with
// `command_line`. Only the standard handles are inherited, and only those
// that are inheritable already: the listening socket and the lock handles
// never reach the child.
bool spawn(const wchar_t* application, windows::SecretWide command_line) {
  command_line.push_back(L'\0');

  HANDLE inherited[3];
  DWORD count = 0;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD flags = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetHandleInformation(h, &flags) ||
        (flags & HANDLE_FLAG_INHERIT) == 0) {
      continue;
    }
    bool seen = false;
    for (DWORD i = 0; i < count; ++i) seen = seen || inherited[i] == h;
    if (!seen) inherited[count++] = h;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<unsigned char> attributes;
  if (count > 0) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) return false;
    if (!::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherited, count * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(startup.lpAttributeList);
      return false;
    }
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  const BOOL started =
      ::CreateProcessW(application, command_line.data(), nullptr, nullptr, count > 0 ? TRUE : FALSE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       reinterpret_cast<STARTUPINFOW*>(&startup), &process);
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!started) return false;
  // Not waited for, and its exit status is never looked at.
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

}  // namespace

bool start_detached(const char* program, std::string_view argument) {
  windows::SecretWide line;
  append_argument(line, program);
  append_argument(line, argument);
  return spawn(nullptr, std::move(line));
}

bool open_in_browser(std::string_view url) {
  // The system's own rundll32.exe by its full path: a bare name would be
  // looked for in the current directory first.
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring application = std::wstring(system, n) + L"\\rundll32.exe";
  windows::SecretWide line;
  append_argument(line, "rundll32.exe");
  append_argument(line, "url.dll,FileProtocolHandler");
  append_argument(line, url);
  return spawn(application.c_str(), std::move(line));
}

}  // namespace vlq
