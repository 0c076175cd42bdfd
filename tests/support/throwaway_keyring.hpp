#pragma once
// Base of the tests that write to the real Secret Service. They run only
// inside scripts/test-session.sh, which starts a private D-Bus session with
// a keyring made for that run and says so in VLQ_THROWAWAY_KEYRING; anywhere
// else they are skipped, so that no user's real keyring is ever written.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace vlq::test {

inline bool in_throwaway_keyring_session() {
  const char* flag = std::getenv("VLQ_THROWAWAY_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

class ThrowawayKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_throwaway_keyring_session()) {
      GTEST_SKIP() << "writes to the Secret Service; run it through scripts/test-session.sh";
    }
  }
};

}  // namespace vlq::test
