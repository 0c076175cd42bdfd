#pragma once
// The Windows tests' second process: windows_test_helper (beside the test
// program) started with its standard input and output on pipes.

#include "support/windows_api.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace vlq::test {

class HelperProcess {
 public:
  // `command_line` follows the program name as it is, quoting included.
  explicit HelperProcess(const std::wstring& command_line) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    if (!::CreatePipe(&child_in, &to_child_, &inheritable, 0) ||
        !::CreatePipe(&from_child_, &child_out, &inheritable, 0)) {
      throw std::runtime_error("CreatePipe failed");
    }
    ::SetHandleInformation(to_child_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(from_child_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + program() + L"\" " + command_line;
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &process_);
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
    if (!started) throw std::runtime_error("the helper did not start");
    ::CloseHandle(process_.hThread);
  }
  ~HelperProcess() {
    close_input();
    ::WaitForSingleObject(process_.hProcess, 10000);
    ::CloseHandle(process_.hProcess);
    ::CloseHandle(from_child_);
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // One line of the helper's output, without its line feed.
  std::string read_line() {
    std::string line;
    char c = 0;
    DWORD n = 0;
    while (::ReadFile(from_child_, &c, 1, &n, nullptr) && n == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Ends the helper's standard input; a lock holder then exits.
  void close_input() {
    if (to_child_ != nullptr) ::CloseHandle(to_child_);
    to_child_ = nullptr;
  }
  // The exit status, once it has ended.
  DWORD wait() {
    ::WaitForSingleObject(process_.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process_.hProcess, &status);
    return status;
  }

  // The helper's path: beside the test program.
  static std::wstring program() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"windows_test_helper.exe";
  }

 private:
  HANDLE to_child_ = nullptr;
  HANDLE from_child_ = nullptr;
  PROCESS_INFORMATION process_{};
};

}  // namespace vlq::test
