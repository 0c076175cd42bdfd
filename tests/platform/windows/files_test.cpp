/*
 * Exercises read_file and replace_file_atomically on Windows inside a throwaway directory. Reading
 * returns the raw bytes and tells a missing path from one that exists but cannot be read.
 * Replacing writes through a fixed temporary name that must not already exist, then renames it
 * over the target. Each failure case checks that the target keeps its old content and that the
 * temporary file is gone, unless that name already belonged to another file.
 */
#include "platform/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <windows.h>

namespace vlq {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Binary mode writes the bytes as given, with no CR before a line feed, so the byte-exact
// comparisons below hold.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode returns every byte unchanged, so a CR or NUL in the file shows up in the result.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A handle on the file as another reader would hold it.
class OpenFile {
 public:
  // `share` is the set of FILE_SHARE_ flags this handle grants to other openers; if the file is
  // missing or the sharing conflicts, the handle stays INVALID_HANDLE_VALUE.
  OpenFile(const fs::path& path, DWORD share)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  // Copying is deleted so each handle is closed only once, by the destructor.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

class FilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path target_ = dir_.path() / "settings.json";
  // The temporary name lies in the target's own directory, so the final step is a rename within
  // one folder.
  fs::path temp_ = dir_.path() / "settings.0123456789abcdef.tmp";
};

TEST_F(FilesTest, ReadTellsAbsenceFromFailure) {
  write_text(target_, std::string("a\0b\r\n", 5));
  EXPECT_EQ(read_file(target_).value(), std::string("a\0b\r\n", 5));  // bytes, not text

  struct Row {
    const char* name;
    fs::path path;
    ReadFileError error;
  };
  // A missing folder along the path still counts as absence, while a directory standing where a
  // file is expected is a failure.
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

TEST_F(FilesTest, ReplaceCreatesOrReplacesAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(replace_file_atomically(target_, temp_, "first\n"));
  EXPECT_EQ(text_of(target_), "first\n");  // no CR added
  ASSERT_TRUE(replace_file_atomically(target_, temp_, "second, longer"));
  EXPECT_EQ(text_of(target_), "second, longer");
  EXPECT_FALSE(fs::exists(temp_));
  // Exactly one entry remains in the directory, the target, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A reader that holds the target open stops the rename: the target keeps
// its content and the temporary file goes.
TEST_F(FilesTest, AReaderOfTheTargetMakesTheRenameFail) {
  write_text(target_, "old");
  // The reader shares reading and writing but not deleting, and that is what keeps the rename from
  // replacing the target.
  OpenFile reader(target_, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.valid());
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::rename);
  EXPECT_EQ(text_of(target_), "old");
  EXPECT_FALSE(fs::exists(temp_));
}

// CREATE_NEW: a file that already has the temporary name is neither written
// nor deleted.
TEST_F(FilesTest, ExistingTemporaryFileIsNeitherUsedNorDeleted) {
  write_text(target_, "old");
  write_text(temp_, "someone else's");
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::create);
  EXPECT_EQ(text_of(target_), "old");
  EXPECT_EQ(text_of(temp_), "someone else's");
}

TEST_F(FilesTest, FailedRenameDeletesTheTemporaryFileAndKeepsTheTarget) {
  fs::create_directory(target_);  // a directory cannot be replaced by a file
  write_text(target_ / "inside", "kept");
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::rename);
  EXPECT_FALSE(fs::exists(temp_));
  // The file inside the directory still holds its text, so the directory was left as it was.
  EXPECT_EQ(text_of(target_ / "inside"), "kept");
}

}  // namespace
}  // namespace vlq
