// Shared reads of one credential: callers at the same time share a vault
// read, but never one that started before they asked.

#include "store/shared_vault_reads.hpp"

#include "store/credential_store.hpp"
#include "support/fake_vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vlq {
namespace {

using test::FakeVault;
using test::Fault;
using test::VaultOp;

const Binding kFirst{"tvcred_0123456789abcdef0123456789abcdef", "compatible",
                     "https://api.cerebras.ai"};
const Binding kOther{"tvcred_fedcba9876543210fedcba9876543210", "compatible",
                     "https://api.cerebras.ai"};

std::string payload_of(const Binding& binding, std::string_view secret) {
  Record record{1, clone_binding(binding), SecretString(secret)};
  return std::string(encode_vault_record(record).view());
}

using namespace std::chrono_literals;
constexpr auto kPatience = 20s;

// Waits for `started` (a vault call being held), bounded.
::testing::AssertionResult arrived(std::future<void> started) {
  if (started.wait_for(kPatience) == std::future_status::ready) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no vault call arrived";
}

class SharedVaultReadsTest : public ::testing::Test {
 protected:
  SharedVaultReadsTest() {
    vault_.put(kFirst.entry, payload_of(kFirst, "first-secret"));
    vault_.put(kOther.entry, payload_of(kOther, "other-secret"));
    io_thread_ = std::thread([this] { io_.run(); });
  }
  ~SharedVaultReadsTest() override {
    release_first_call();  // a test that failed early may leave a read held
    vault_.on_call(nullptr);
    work_.reset();
    io_thread_.join();
    pool_.join();
  }

  // Starts a read on the event loop and returns once the caller has
  // joined (its start runs before anything posted after it).
  std::future<Result<SecretString>> start_read(const Binding& binding) {
    auto result = boost::asio::co_spawn(io_, reads_.read(vault_, pool_, clone_binding(binding)),
                                        boost::asio::use_future);
    std::promise<void> joined;
    boost::asio::post(io_, [&] { joined.set_value(); });
    joined.get_future().wait();
    return result;
  }

  // Bounded, so that a read that never ends fails the test instead of
  // hanging it.
  static std::string text_of(std::future<Result<SecretString>>& read) {
    if (read.wait_for(kPatience) != std::future_status::ready) return "still waiting";
    auto result = read.get();
    return result ? std::string(result->view()) : "error: " + result.error().message;
  }

  // The first vault call waits inside the vault until released; `started`
  // is ready once it is there.
  void hold_first_call() {
    vault_.on_call([this](VaultOp, const std::string&) {
      if (++calls_ == 1) {
        started_.set_value();
        released_.wait();
      }
    });
  }
  void release_first_call() {
    if (!released_first_.exchange(true)) release_.set_value();
  }

  test::TempDir dir_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", dir_.path().string()};
  FakeVault vault_;
  boost::asio::thread_pool pool_{4};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  std::thread io_thread_;
  SharedVaultReads reads_;

  std::atomic<int> calls_{0};
  std::atomic<bool> released_first_{false};
  std::promise<void> started_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Callers that ask while a read runs are served together by the next read,
// which sees what the vault holds when it starts, not what the running one
// read; a caller of another credential is never served by either.
TEST_F(SharedVaultReadsTest, CallersDuringAReadShareTheNextOne) {
  hold_first_call();
  auto first = start_read(kFirst);
  ASSERT_TRUE(arrived(started_.get_future()));

  auto second = start_read(kFirst);
  auto third = start_read(kFirst);
  auto other = start_read(kOther);
  vault_.put(kFirst.entry, payload_of(kFirst, "replaced-secret"));
  release_first_call();

  EXPECT_EQ(text_of(first), "replaced-secret");  // it read after the hold
  EXPECT_EQ(text_of(second), "replaced-secret");
  EXPECT_EQ(text_of(third), "replaced-secret");
  EXPECT_EQ(text_of(other), "other-secret");
  // One read for the first caller, one shared by the two behind it, one
  // for the other credential.
  EXPECT_EQ(vault_.calls(VaultOp::read), 3);

  // Nothing is left running: a later caller reads anew.
  auto later = start_read(kFirst);
  EXPECT_EQ(text_of(later), "replaced-secret");
  EXPECT_EQ(vault_.calls(VaultOp::read), 4);
}

// A caller never gets the outcome of a read that started before it asked.
TEST_F(SharedVaultReadsTest, ARunningReadNeverServesALaterCaller) {
  hold_first_call();
  auto first = start_read(kFirst);
  ASSERT_TRUE(arrived(started_.get_future()));
  auto second = start_read(kFirst);
  // The second read finds the entry gone; the first had read it already
  // when it was taken out, had it run to its end.
  vault_.on_call([this](VaultOp, const std::string& entry) {
    if (++calls_ == 2) vault_.remove({entry, entry});
  });
  release_first_call();

  EXPECT_EQ(text_of(first), "first-secret");
  EXPECT_EQ(text_of(second), "error: OS credential is missing; no credential fallback");
}

// Failures reach every caller of the read: the vault's refusal with its
// message, a read that ended abnormally as the resolution failure.
TEST_F(SharedVaultReadsTest, FailuresReachEveryCaller) {
  const struct {
    const char* name;
    Fault fault;
    std::string expected;
  } rows[] = {
      {"refused", Fault::fail, "error: OS credential store read failed; no credential fallback"},
      {"abnormal end", Fault::abort, "error: OS credential resolution failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    calls_ = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    vault_.on_call([&](VaultOp, const std::string&) {
      if (++calls_ == 1) {
        started.set_value();
        released.wait();
      }
    });
    vault_.inject(VaultOp::read, row.fault);
    auto first = start_read(kFirst);
    ASSERT_TRUE(arrived(started.get_future()));
    auto second = start_read(kFirst);
    auto third = start_read(kFirst);
    release.set_value();

    EXPECT_EQ(text_of(first), row.expected);
    EXPECT_EQ(text_of(second), row.expected);
    EXPECT_EQ(text_of(third), row.expected);
    vault_.on_call(nullptr);
    vault_.clear_faults();
  }
}

}  // namespace
}  // namespace vlq
