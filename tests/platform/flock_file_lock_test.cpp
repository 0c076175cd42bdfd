// The file locks' Linux rules: an owner-only file, another process's lock,
// and no lock inherited by a started program.

#include "platform/file_lock.hpp"

#include "support/file_lock_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vlq {
namespace {

using test::kStillWaiting;
using FlockFileLockTest = test::FileLockFixture;

TEST_F(FlockFileLockTest, TheOwnerAloneMayOpenTheFile) {
  EXPECT_TRUE(lock_file(path_, LockWait::block));
  const auto perms = std::filesystem::status(path_).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

// Another process holds the lock; it ends without releasing it explicitly.
TEST_F(FlockFileLockTest, LockOfAnotherProcessIsSeenAndDiesWithIt) {
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = lock_file(path_, LockWait::fail_immediately);
    const char ok = lock ? 'y' : 'n';
    (void)!::write(from_child[1], &ok, 1);
    char go;
    (void)!::read(to_child[0], &go, 1);
    ::_exit(0);  // no release: the system must drop the lock with the process
  }
  char ok = 0;
  ASSERT_EQ(::read(from_child[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  auto refused = lock_file(path_, LockWait::fail_immediately);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FileLockError::not_granted);
  auto waiter = std::async(std::launch::async, [&] { return lock_file(path_, LockWait::block); });
  EXPECT_EQ(waiter.wait_for(kStillWaiting), std::future_status::timeout);

  (void)!::write(to_child[1], "g", 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(waiter.get());
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

// A program started while the lock is held must not inherit the handle, or
// it would keep the lock after this process released it.
TEST_F(FlockFileLockTest, StartedProgramsDoNotInheritTheLock) {
  auto lock = lock_file(path_, LockWait::fail_immediately);
  ASSERT_TRUE(lock);
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);

  lock->release();
  EXPECT_TRUE(lock_file(path_, LockWait::fail_immediately));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vlq
