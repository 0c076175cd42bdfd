#pragma once
// For the tests of the whole-file operations (platform/files.hpp): a
// private directory with the names of a target and of its temporary file,
// and whole-file reading and writing in bytes.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vlq::test {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FilesFixture : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path target_ = dir_.path() / "settings.json";
  std::filesystem::path temp_ = dir_.path() / "settings.0123456789abcdef.tmp";
};

}  // namespace vlq::test
