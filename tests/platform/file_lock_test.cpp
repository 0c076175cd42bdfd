// The file locks as every platform has them, within one process.

#include "platform/file_lock.hpp"

#include "support/file_lock_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace vlq {
namespace {

using test::kStillWaiting;
using FileLockTest = test::FileLockFixture;

// Two handles in one process still conflict. The non-blocking attempt fails with not_granted, not
// cannot_open.
TEST_F(FileLockTest, SecondHandleInTheSameProcessIsRefusedUntilRelease) {
  auto first = lock_file(path_, LockWait::fail_immediately);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());

  auto second = lock_file(path_, LockWait::fail_immediately);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), FileLockError::not_granted);

  first->release();
  EXPECT_FALSE(first->held());
  // Once released, the same path can be locked again at once.
  EXPECT_TRUE(lock_file(path_, LockWait::fail_immediately));
}

TEST_F(FileLockTest, MovedLockStaysHeldAndReleasesOnce) {
  auto first = lock_file(path_, LockWait::fail_immediately);
  ASSERT_TRUE(first);
  // Moving hands the hold over, so the source reports it no longer holds the lock.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  first->release();  // nothing to release: must not drop the moved lock
  EXPECT_FALSE(lock_file(path_, LockWait::fail_immediately));
  // Assigning an empty FileLock drops the moved lock, after which the path is free again.
  moved = FileLock();
  EXPECT_TRUE(lock_file(path_, LockWait::fail_immediately));
}

TEST_F(FileLockTest, BlockingLockWaitsForAnotherThreadsRelease) {
  auto held = lock_file(path_, LockWait::block);
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return lock_file(path_, LockWait::block); });
  // A timeout within kStillWaiting shows the blocking waiter had not been granted while the lock
  // was held.
  EXPECT_EQ(waiter.wait_for(kStillWaiting), std::future_status::timeout);
  held->release();
  auto granted = waiter.get();
  EXPECT_TRUE(granted);
}

TEST_F(FileLockTest, CreatesTheFileButNotItsDirectory) {
  EXPECT_TRUE(lock_file(path_, LockWait::block));
  EXPECT_TRUE(std::filesystem::is_regular_file(path_));

  // A missing lock file is created, but a missing parent directory is reported as cannot_open.
  auto missing = lock_file(dir_.path() / "no-such-dir" / "x.lock", LockWait::block);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), FileLockError::cannot_open);
}

TEST_F(FileLockTest, ContentIsNeverTruncated) {
  std::ofstream(path_, std::ios::binary) << "keep";
  EXPECT_TRUE(lock_file(path_, LockWait::block));
  // All four bytes of "keep" remain, so locking opens the existing file without emptying it.
  EXPECT_EQ(std::filesystem::file_size(path_), 4u);
}

}  // namespace
}  // namespace vlq
