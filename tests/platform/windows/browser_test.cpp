#include "platform/browser.hpp"

#include "platform/windows/helper_process.hpp"
#include "support/files_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace vlq {
namespace {

namespace fs = std::filesystem;

// The argument reaches the started program exactly as given, whatever
// quoting the Windows command line needs for it.
TEST(StartDetached, TheArgumentArrivesUnchanged) {
  struct Row {
    const char* name;
    std::string argument;
  };
  const Row rows[] = {
      {"plain link", "http://127.0.0.1:1/#token"},
      {"spaces", "a b  c"},
      {"quotation marks", "say \"hi\""},
      {"backslashes before a quotation mark", "a\\\\\"b"},
      {"trailing backslashes", "dir\\ with space\\\\"},
      {"backslashes alone", "C:\\x\\y"},
      {"empty", ""},
      {"non-ASCII", "D\xC3\xBC \xE2\x82\xAC"},
  };
  test::TempDir dir;
  const std::string program = fs::path(test::HelperProcess::program()).string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path out = dir.path() / "args.txt";
    fs::remove(out);
    test::ScopedEnv env("VLQ_HELPER_ARGS_OUT", out.string());
    ASSERT_TRUE(start_detached(program.c_str(), row.argument));
    // The helper writes a line for each argument it got; until the file can
    // be read with something in it, the helper is not done.
    std::string seen;
    for (int i = 0; i < 1000 && seen.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen = test::text_of(out);
    }
    EXPECT_EQ(seen, row.argument + "\n");
  }
}

TEST(StartDetached, AMissingProgramIsReported) {
  EXPECT_FALSE(start_detached("vlq-no-such-program-anywhere.exe", "x"));
}

}  // namespace
}  // namespace vlq
