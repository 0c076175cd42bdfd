#include "platform/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlq {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path target_ = dir_.path() / "settings.json";
  fs::path temp_ = dir_.path() / "settings.0123456789abcdef.tmp";
};

TEST_F(FilesTest, ReadTellsAbsenceFromFailure) {
  write_text(target_, std::string("a\0b", 3));
  auto read = read_file(target_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::string("a\0b", 3));

  const std::string big(100000, 'x');  // more than one read call
  write_text(target_, big);
  EXPECT_EQ(read_file(target_).value(), big);

  struct Row {
    const char* name;
    fs::path path;
    ReadFileError error;
  };
  const Row rows[] = {
      {"missing file", dir_.path() / "none.json", ReadFileError::not_found},
      {"missing directory", dir_.path() / "none" / "x.json", ReadFileError::not_found},
      {"a directory", dir_.path(), ReadFileError::failed},
      {"below a file", target_ / "x.json", ReadFileError::failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_file(row.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST_F(FilesTest, ReplaceCreatesOrReplacesAndLeavesNoTemporaryFile) {
  auto created = replace_file_atomically(target_, temp_, "first");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->directory_synced);
  EXPECT_EQ(text_of(target_), "first");
  EXPECT_FALSE(fs::exists(temp_));
  const auto perms = fs::status(target_).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  ASSERT_TRUE(replace_file_atomically(target_, temp_, "second, longer"));
  EXPECT_EQ(text_of(target_), "second, longer");
  ASSERT_TRUE(replace_file_atomically(target_, temp_, ""));
  EXPECT_EQ(text_of(target_), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ExistingTemporaryFileIsNeitherUsedNorDeleted) {
  write_text(target_, "old");
  write_text(temp_, "someone else's");
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::create);
  EXPECT_EQ(text_of(target_), "old");
  EXPECT_EQ(text_of(temp_), "someone else's");
}

TEST_F(FilesTest, SymbolicLinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path victim = dir_.path() / "victim";
  write_text(victim, "victim");
  fs::create_symlink(victim, temp_);
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::create);
  EXPECT_EQ(text_of(victim), "victim");
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(FilesTest, FailedRenameDeletesTheTemporaryFileAndKeepsTheTarget) {
  fs::create_directory(target_);  // a non-empty directory cannot be replaced by a file
  write_text(target_ / "inside", "kept");
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::rename);
  EXPECT_FALSE(fs::exists(temp_));
  EXPECT_EQ(text_of(target_ / "inside"), "kept");
}

// A write that the system cuts short (here: a file size limit) fails the
// write step; runs in a child process so the limit stays there.
TEST_F(FilesTest, FailedWriteDeletesTheTemporaryFileAndKeepsTheTarget) {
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

TEST_F(FilesTest, MissingDirectoryFailsAtCreation) {
  auto r =
      replace_file_atomically(dir_.path() / "none" / "s.json", dir_.path() / "none" / "s.tmp", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::create);
}

}  // namespace
}  // namespace vlq
