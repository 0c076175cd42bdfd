#pragma once
// For the tests of the file locks (platform/file_lock.hpp): a lock file's
// name in a private directory, and how long a wait must last to show that a
// lock was not granted.

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace vlq::test {

// Long enough for a lock that is wrongly granted to show; the tests never
// wait this long when the code is right, except to prove a wait.
inline constexpr std::chrono::milliseconds kStillWaiting{300};

class FileLockFixture : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "x.lock";
};

}  // namespace vlq::test
