// The whole-file operations as every platform has them.

#include "platform/files.hpp"

#include "support/files_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

namespace vlq {
namespace {

namespace fs = std::filesystem;
using test::text_of;
using test::write_text;
using FilesTest = test::FilesFixture;

// read_file returns raw bytes and separates not_found, for a missing file or parent directory,
// from other failures such as reading a directory.
TEST_F(FilesTest, ReadTellsAbsenceFromFailure) {
  // The explicit length 5 keeps the embedded NUL, which a plain literal would cut off.
  write_text(target_, std::string("a\0b\r\n", 5));
  auto read = read_file(target_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::string("a\0b\r\n", 5));  // bytes, not text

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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_file(row.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
  }
}

// The content is written through the temporary path and renamed over the target. This works
// whether or not the target exists, and the content may be longer, shorter or empty.
TEST_F(FilesTest, ReplaceCreatesOrReplacesAndLeavesNoTemporaryFile) {
  auto created = replace_file_atomically(target_, temp_, "first\n");
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->directory_synced);
  EXPECT_EQ(text_of(target_), "first\n");  // no carriage return added
  EXPECT_FALSE(fs::exists(temp_));

  ASSERT_TRUE(replace_file_atomically(target_, temp_, "second, longer"));
  EXPECT_EQ(text_of(target_), "second, longer");
  ASSERT_TRUE(replace_file_atomically(target_, temp_, ""));
  EXPECT_EQ(text_of(target_), "");
  // Exactly one entry is left, the target, so no temporary file survives any of the three
  // replacements.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A file that already has the temporary name is neither written nor
// deleted.
TEST_F(FilesTest, ExistingTemporaryFileIsNeitherUsedNorDeleted) {
  write_text(target_, "old");
  write_text(temp_, "someone else's");
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  // The error is create, showing that the temporary file is opened only when it does not yet
  // exist.
  EXPECT_EQ(r.error(), ReplaceFileError::create);
  EXPECT_EQ(text_of(target_), "old");
  EXPECT_EQ(text_of(temp_), "someone else's");
}

TEST_F(FilesTest, FailedRenameDeletesTheTemporaryFileAndKeepsTheTarget) {
  fs::create_directory(target_);  // a non-empty directory cannot be replaced by a file
  write_text(target_ / "inside", "kept");
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  // The content reached the temporary file but the rename failed. The error is rename, and the
  // temporary file is removed while the directory's contents stay as they were.
  EXPECT_EQ(r.error(), ReplaceFileError::rename);
  EXPECT_FALSE(fs::exists(temp_));
  EXPECT_EQ(text_of(target_ / "inside"), "kept");
}

TEST_F(FilesTest, MissingDirectoryFailsAtCreation) {
  auto r =
      replace_file_atomically(dir_.path() / "none" / "s.json", dir_.path() / "none" / "s.tmp", "x");
  ASSERT_FALSE(r);
  // The missing parent stops the very first step, creating the temporary file, so the error is
  // create rather than rename.
  EXPECT_EQ(r.error(), ReplaceFileError::create);
}

}  // namespace
}  // namespace vlq
