#include "platform/windows/command_line.hpp"

#include "support/temp_dir.hpp"
#include "support/windows_api.hpp"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vlq {
namespace {

namespace fs = std::filesystem;

// The arguments follow the usual rules of the command line, each one exactly
// as given; one that is not Unicode text (an unpaired surrogate) becomes
// none instead of another text.
TEST(ProgramArguments, AreTheCommandLinesExactly) {
  struct Row {
    const char* name;
    std::wstring line;
    std::vector<ProgramArgument> expected;
  };
  const Row rows[] = {
      {"no arguments", L"prog.exe", {}},
      {"quoted, with spaces",
       L"prog.exe --data-dir \"C:\\a b\\\\\" --no-open",
       {"--data-dir", "C:\\a b\\", "--no-open"}},
      {"outside the ANSI code page", L"prog.exe D\u00FC\u20AC", {"D\xC3\xBC\xE2\x82\xAC"}},
      {"a surrogate pair", L"prog.exe x\U0001F600", {"x\xF0\x9F\x98\x80"}},
      {"a lone high surrogate",
       std::wstring(L"prog.exe --data-dir C:\\a") + wchar_t(0xD800) + L"b --forget-credentials",
       {"--data-dir", std::nullopt, "--forget-credentials"}},
      {"a high surrogate at the end",
       std::wstring(L"prog.exe a") + wchar_t(0xDBFF),
       {std::nullopt}},
      {"a lone low surrogate", std::wstring(L"prog.exe ") + wchar_t(0xDC00) + L"x", {std::nullopt}},
      {"two high surrogates",
       std::wstring(L"prog.exe ") + wchar_t(0xD800) + wchar_t(0xD800) + wchar_t(0xDC00),
       {std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto args = windows::arguments_of_command_line(row.line.c_str(), &::CommandLineToArgvW);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, row.expected);
  }
}

// A command line that cannot be split is an error, never a run without
// options (which would ignore --forget-credentials or --data-dir).
TEST(ProgramArguments, ACommandLineThatCannotBeSplitIsAnError) {
  const auto args = windows::arguments_of_command_line(L"prog.exe --forget-credentials",
                                                       [](const wchar_t*, int* count) -> wchar_t** {
                                                         *count = 0;
                                                         return nullptr;
                                                       });
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().message, kUnreadableCommandLineMessage);
}

// The program beside the test programs' folder, started with a raw command
// line; its exit status and what it wrote.
struct Ran {
  DWORD status = 0;
  std::string out;
  std::string err;
};

std::string read_all(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

Ran run_connector(const std::wstring& arguments) {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const fs::path program = fs::path(std::wstring(self, length)).parent_path().parent_path() /
                           "src" / "vlq-connector.exe";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !::CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    ADD_FAILURE() << "CreatePipe failed";
    return {};
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  Ran ran;
  if (!started) {
    ADD_FAILURE() << "the program did not start";
  } else {
    ran.out = read_all(out_read);
    ran.err = read_all(err_read);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &ran.status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(out_read);
  ::CloseHandle(err_read);
  return ran;
}

// A data directory that is not Unicode text is refused with the usage
// message; no folder is made under any other name.
TEST(ProgramArguments, TheProgramRefusesADataDirectoryThatIsNotText) {
  test::TempDir dir;
  const std::wstring data_dir = (dir.path() / L"data").wstring() + wchar_t(0xD800);
  const Ran ran = run_connector(L"--data-dir \"" + data_dir + L"\" --port 1 --forget-credentials");
  EXPECT_EQ(ran.status, 1u);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "Velquist Connector: Use --data-dir <absolute-path>, --port <port>, --no-open, "
            "--print-setup-link, --forget-credentials, --test-gateway-loopback "
            "<loopback-origin> or --version\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vlq
