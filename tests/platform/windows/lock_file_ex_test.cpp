// The file locks' Windows rules: a lock held by another process, and a
// locked file that can still be deleted.

#include "platform/file_lock.hpp"

#include "platform/windows/helper_process.hpp"
#include "support/file_lock_fixture.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

namespace vlq {
namespace {

using test::HelperProcess;
using test::kStillWaiting;
using LockFileExTest = test::FileLockFixture;

// Whoever holds the lock, in this process or another: a fail-immediately
// request is refused at once, a blocking one waits until the holder lets go.
TEST_F(LockFileExTest, BothKindsOfRequestAgainstAHolderHereAndInAnotherProcess) {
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
TEST_F(LockFileExTest, AHelperIsRefusedWhileThisProcessHoldsTheLock) {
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

// The file is shared for deleting: a held lock does not stop its folder
// from being removed.
TEST_F(LockFileExTest, TheLockedFileCanBeDeleted) {
  auto held = lock_file(path_, LockWait::fail_immediately);
  ASSERT_TRUE(held);
  EXPECT_TRUE(::DeleteFileW(path_.c_str()));
}

}  // namespace
}  // namespace vlq
