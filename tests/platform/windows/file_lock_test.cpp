#include "platform/file_lock.hpp"

#include "platform/windows/helper_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

namespace vlq {
namespace {

using namespace std::chrono_literals;
using test::HelperProcess;
using test::TempDir;

// Long enough for a lock that is wrongly granted to show.
constexpr auto kStillWaiting = 300ms;

class FileLockTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "x.lock";
};

// Whoever holds the lock, in this process or another: a fail-immediately
// request is refused at once, a blocking one waits until the holder lets go.
TEST_F(FileLockTest, BothKindsOfRequestAgainstAHolderHereAndInAnotherProcess) {
  struct Row {
    const char* name;
    bool other_process;
  };
  for (const Row row : {Row{"holder in this process", false}, Row{"holder in a helper", true}}) {
    SCOPED_TRACE(row.name);
    std::optional<FileLock> here;
    std::optional<HelperProcess> helper;
    if (row.other_process) {
      helper.emplace(L"hold-lock \"" + path_.native() + L"\"");
      ASSERT_EQ(helper->read_line(), "y");
    } else {
      auto held = lock_file(path_, LockWait::fail_immediately);
      ASSERT_TRUE(held);
      here = std::move(*held);
    }

    auto refused = lock_file(path_, LockWait::fail_immediately);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FileLockError::not_granted);

    auto waiter = std::async(std::launch::async, [&] { return lock_file(path_, LockWait::block); });
    EXPECT_EQ(waiter.wait_for(kStillWaiting), std::future_status::timeout);
    // The helper ends without releasing: the system drops its lock.
    if (helper) helper->close_input();
    if (here) here->release();
    auto granted = waiter.get();
    EXPECT_TRUE(granted);
  }
}

// A lock this process holds keeps a helper out as well.
TEST_F(FileLockTest, AHelperIsRefusedWhileThisProcessHoldsTheLock) {
  auto held = lock_file(path_, LockWait::fail_immediately);
  ASSERT_TRUE(held);
  {
    HelperProcess helper(L"hold-lock \"" + path_.native() + L"\"");
    EXPECT_EQ(helper.read_line(), "n");
  }
  held->release();
  HelperProcess helper(L"hold-lock \"" + path_.native() + L"\"");
  EXPECT_EQ(helper.read_line(), "y");
}

TEST_F(FileLockTest, MovedLockStaysHeldAndReleasesOnce) {
  auto first = lock_file(path_, LockWait::fail_immediately);
  ASSERT_TRUE(first);
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  first->release();  // nothing to release: must not drop the moved lock
  EXPECT_FALSE(lock_file(path_, LockWait::fail_immediately));
  moved = FileLock();
  EXPECT_TRUE(lock_file(path_, LockWait::fail_immediately));
}

TEST_F(FileLockTest, CreatesTheFileButNotItsDirectoryAndNeverTruncates) {
  EXPECT_TRUE(lock_file(path_, LockWait::block));
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));
  std::ofstream(path_, std::ios::binary) << "keep";
  EXPECT_TRUE(lock_file(path_, LockWait::block));
  EXPECT_EQ(std::filesystem::file_size(path_), 4u);

  auto missing = lock_file(dir_.path() / "no-such-dir" / "x.lock", LockWait::block);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FileLockError::cannot_open);
}

// The file is shared for deleting: a held lock does not stop its folder
// from being removed.
TEST_F(FileLockTest, TheLockedFileCanBeDeleted) {
  auto held = lock_file(path_, LockWait::fail_immediately);
  ASSERT_TRUE(held);
  EXPECT_TRUE(::DeleteFileW(path_.c_str()));
}

}  // namespace
}  // namespace vlq
