#pragma once
// An in-memory VaultBackend for tests, with fault injection per operation
// and per entry, call counts, and a check that no two calls overlap.
//
// Entries are keyed by entry id, as the Secret Service keys them by their
// "entry" attribute; the target name is kept as the entry's label. Thread-safe.
// Compiled into the tests only.

#include "platform/vault_backend.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vlq::test {

// What an injected fault does to a call.
enum class Fault : std::uint8_t {
  fail,  // the call reports VaultStatus::failed
  abort  // the call throws FakeVaultAbort, as if it ended abnormally
};

struct FakeVaultAbort : std::runtime_error {
  FakeVaultAbort() : std::runtime_error("fake vault call ended abnormally") {}
};

enum class VaultOp : std::uint8_t { read, write, remove };

class FakeVault final : public VaultBackend {
 public:
  VaultRead read(const VaultEntryName& name) override;
  VaultStatus write(const VaultEntryName& name, std::string_view payload) override;
  VaultStatus remove(const VaultEntryName& name) override;

  // Every later `op` on the entry `entry_id` (on any entry when empty) meets
  // `fault`, until clear_faults().
  void inject(VaultOp op, Fault fault, std::string entry_id = {});
  void clear_faults();

  // Arranging and inspecting, without counting as calls.
  void put(std::string_view entry_id, std::string_view payload, std::string_view label = {});
  std::optional<std::string> payload(std::string_view entry_id) const;
  std::optional<std::string> label(std::string_view entry_id) const;
  std::size_t entry_count() const;

  int calls(VaultOp op) const { return calls_[static_cast<int>(op)].load(); }
  int total_calls() const;
  // The entries that remove() took out, in the order it did.
  std::vector<std::string> removed() const;

  // Runs at the start of every later call, on the calling thread, before
  // the call does anything else (a test's way in while a vault job runs).
  using CallHook = std::function<void(VaultOp op, const std::string& entry_id)>;
  void on_call(CallHook hook);

  // Every call then takes this long, so that overlapping callers would be
  // caught by max_overlap().
  void set_call_duration(std::chrono::milliseconds duration) { duration_ = duration; }
  // The largest number of calls that were ever in progress at once.
  int max_overlap() const { return max_overlap_.load(); }

 private:
  struct Entry {
    std::string label;
    SecretString payload;
  };
  struct Injected {
    VaultOp op;
    Fault fault;
    std::string entry_id;
  };
  class CallScope;

  std::optional<Fault> fault_for(VaultOp op, const std::string& entry_id) const;
  void run_hook(VaultOp op, const std::string& entry_id) const;

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<Injected> faults_;
  std::vector<std::string> removed_;
  CallHook hook_;
  std::atomic<int> calls_[3] = {0, 0, 0};
  std::atomic<int> in_progress_{0};
  std::atomic<int> max_overlap_{0};
  std::atomic<std::chrono::milliseconds> duration_{std::chrono::milliseconds(0)};
};

}  // namespace vlq::test
