/*
 * Checks user_data_base against every mix of LOCALAPPDATA, XDG_DATA_HOME and HOME being set,
 * empty, relative or unset.
 */
#include "platform/data_dirs.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace vlq {
namespace {

using test::ScopedEnv;

TEST(UserDataBase, Table) {
  using Value = std::optional<std::string>;
  struct Row {
    const char* name;
    Value local_app_data;
    Value xdg_data_home;
    Value home;
    std::optional<std::filesystem::path> expected;
  };
  const Value unset;
  // An absolute LOCALAPPDATA wins. A set but empty or relative one yields nullopt instead of
  // falling through. An empty or relative XDG_DATA_HOME falls back to HOME/.local/share, and HOME
  // must be absolute.
  const Row rows[] = {
      {"LOCALAPPDATA wins", "/l", "/x", "/h", "/l"},
      {"LOCALAPPDATA empty", "", "/x", "/h", std::nullopt},
      {"LOCALAPPDATA relative", "rel/dir", "/x", "/h", std::nullopt},
      {"XDG_DATA_HOME", unset, "/x/data", "/h", "/x/data"},
      {"XDG_DATA_HOME empty", unset, "", "/h", "/h/.local/share"},
      {"XDG_DATA_HOME relative", unset, "x", "/h", "/h/.local/share"},
      {"HOME", unset, unset, "/h", "/h/.local/share"},
      {"HOME relative", unset, unset, "h", std::nullopt},
      {"HOME empty", unset, unset, "", std::nullopt},
      {"nothing", unset, unset, unset, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All three variables are given a row value, or left unset, for each row through objects that
    // live only for this iteration.
    ScopedEnv local("LOCALAPPDATA", row.local_app_data);
    ScopedEnv xdg("XDG_DATA_HOME", row.xdg_data_home);
    ScopedEnv home("HOME", row.home);
    EXPECT_EQ(user_data_base(), row.expected);
  }
}

}  // namespace
}  // namespace vlq
