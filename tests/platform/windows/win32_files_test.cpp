// The whole-file operations' Windows rule: the replacement is a rename,
// which a reader holding the target open without sharing it for deleting
// stops.

#include "platform/files.hpp"

#include "support/files_fixture.hpp"
#include "support/windows_api.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace vlq {
namespace {

namespace fs = std::filesystem;
using test::text_of;
using test::write_text;
using Win32FilesTest = test::FilesFixture;

// A handle on the file as another reader would hold it.
class OpenFile {
 public:
  OpenFile(const fs::path& path, DWORD share)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~OpenFile() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

// The target keeps its content and the temporary file goes.
TEST_F(Win32FilesTest, AReaderOfTheTargetMakesTheRenameFail) {
  write_text(target_, "old");
  OpenFile reader(target_, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(reader.valid());
  auto r = replace_file_atomically(target_, temp_, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ReplaceFileError::rename);
  EXPECT_EQ(text_of(target_), "old");
  EXPECT_FALSE(fs::exists(temp_));
}

}  // namespace
}  // namespace vlq
