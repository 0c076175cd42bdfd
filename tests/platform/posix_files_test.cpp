// The whole-file operations' Linux rules: owner-only permissions, no
// symbolic link followed, a cut-short write, a path below a file.

#include "platform/files.hpp"

#include "support/files_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlq {
namespace {

namespace fs = std::filesystem;
using test::text_of;
using test::write_text;
using PosixFilesTest = test::FilesFixture;

TEST_F(PosixFilesTest, ThePathBelowAFileIsAFailureNotAnAbsence) {
  write_text(target_, "x");
  auto r = read_file(target_ / "x.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReadFileError::failed);
}

TEST_F(PosixFilesTest, TheOwnerAloneMayReadTheFile) {
  ASSERT_TRUE(replace_file_atomically(target_, temp_, "first"));
  const auto perms = fs::status(target_).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(PosixFilesTest, SymbolicLinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path victim = dir_.path() / "victim";
  write_text(victim, "victim");
  fs::create_symlink(victim, temp_);
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::create);
  EXPECT_EQ(text_of(victim), "victim");
  EXPECT_FALSE(fs::exists(target_));
}

// A write that the system cuts short (here: a file size limit) fails the
// write step; runs in a child process so the limit stays there.
TEST_F(PosixFilesTest, FailedWriteDeletesTheTemporaryFileAndKeepsTheTarget) {
  write_text(target_, "old");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = replace_file_atomically(target_, temp_, std::string(100, 'n'));
    const bool right = !r && r.error() == ReplaceFileError::write && !fs::exists(temp_) &&
                       text_of(target_) == "old";
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text_of(target_), "old");
  EXPECT_FALSE(fs::exists(temp_));
}

}  // namespace
}  // namespace vlq
