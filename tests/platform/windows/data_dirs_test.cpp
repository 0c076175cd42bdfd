/*
 * Checks three data-directory helpers on Windows: which paths count as absolute directories, that
 * the user data base comes from LOCALAPPDATA alone, and that a UTF-8 path keeps its non-ASCII
 * characters in the wide native form.
 */
#include "platform/data_dirs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vlq {
namespace {

using test::ScopedEnv;

// A path is absolute only with a letter drive and a separator, or with two leading separators
// (UNC, verbatim and device forms); a drive without a separator, a single leading separator or a
// digit as drive is refused.
TEST(IsAbsoluteDir, WindowsRule) {
  struct Row {
    const char* name;
    const wchar_t* path;
    bool expected;
  };
  const Row rows[] = {
      {"drive and backslash", L"C:\\Users\\a", true},
      {"drive and slash", L"c:/data", true},
      {"drive root", L"D:\\", true},
      {"UNC share", L"\\\\server\\share\\dir", true},
      {"UNC with slashes", L"//server/share", true},
      {"verbatim", L"\\\\?\\C:\\data", true},
      {"device", L"\\\\.\\C:\\data", true},
      {"drive without separator", L"C:data", false},
      {"drive alone", L"C:", false},
      {"one leading separator", L"\\data", false},
      {"one leading slash", L"/data", false},
      {"relative", L"data\\dir", false},
      {"empty", L"", false},
      {"digit as drive", L"1:\\data", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_absolute_dir(std::filesystem::path(row.path)), row.expected) << row.name;
  }
}

TEST(UserDataBase, LocalAppDataOnly) {
  using Value = std::optional<std::string>;
  struct Row {
    const char* name;
    Value local_app_data;
    std::optional<std::filesystem::path> expected;
  };
  const Row rows[] = {
      {"absolute", "C:\\Users\\a\\AppData\\Local", L"C:\\Users\\a\\AppData\\Local"},
      {"UNC", "\\\\srv\\home", L"\\\\srv\\home"},
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"relative", "AppData\\Local", std::nullopt},
      {"drive-relative", "C:AppData", std::nullopt},
  };
  // The Linux fallbacks play no part here.
  ScopedEnv xdg("XDG_DATA_HOME", "C:\\xdg");
  ScopedEnv home("HOME", "C:\\home");
  // LOCALAPPDATA is set afresh for each row; only an absolute value, drive or UNC, becomes the
  // base, so unset, empty, relative and drive-relative values give none even though XDG_DATA_HOME
  // and HOME hold usable paths.
  for (const Row& row : rows) {
    ScopedEnv local("LOCALAPPDATA", row.local_app_data);
    EXPECT_EQ(user_data_base(), row.expected) << row.name;
  }
}

TEST(PathFromUtf8, NonAsciiNamesSurvive) {
  // The input is UTF-8 bytes; the check compares the wide native path against U+00FC and U+20AC
  // written as wide characters.
  const std::filesystem::path path = path_from_utf8("C:\\D\xC3\xBC\\\xE2\x82\xAC");
  EXPECT_EQ(path.native(), L"C:\\D\u00FC\\\u20AC");
}

}  // namespace
}  // namespace vlq
