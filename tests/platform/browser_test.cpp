#include "platform/browser.hpp"

#include "platform/file_lock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlq {
namespace {

namespace fs = std::filesystem;

TEST(StartDetached, PassesTheArgumentAndNoDescriptorOfOurs) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path script = dir.path() / "opener";
  std::ofstream(script) << "#!/bin/sh\n"
                           "ls /proc/self/fd > \""
                        << out.string()
                        << ".tmp\"\n"
                           "printf '%s\\n' \"$1\" >> \""
                        << out.string()
                        << ".tmp\"\n"
                           "mv \""
                        << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  fs::permissions(script, fs::perms::owner_all);
  // A descriptor without close-on-exec: it must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);

  ASSERT_TRUE(start_detached(script.c_str(), "http://127.0.0.1:1/#token with space"));
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(leaky);
  std::ifstream in(out);
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  EXPECT_NE(text.find("http://127.0.0.1:1/#token with space\n"), std::string::npos) << text;
  // ls itself opens one descriptor (3) to read the directory; nothing else.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line) && line.find("http") == std::string::npos) {
    EXPECT_TRUE(line == "0" || line == "1" || line == "2" || line == "3") << line;
  }
}

// The opener is not waited for, but no zombie of it stays behind.
TEST(StartDetached, TheChildIsReapedWhenItEnds) {
  ASSERT_TRUE(start_detached("true", "x"));
  // Peek (WNOWAIT) so that this test never reaps the child itself: only
  // once someone has waited for it is there no child left.
  bool reaped = false;
  for (int i = 0; i < 1000 && !reaped; ++i) {
    siginfo_t info{};
    reaped = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);
}

TEST(StartDetached, AMissingProgramIsReported) {
  EXPECT_FALSE(start_detached("vlq-no-such-program-anywhere", "x"));
}

}  // namespace
}  // namespace vlq
