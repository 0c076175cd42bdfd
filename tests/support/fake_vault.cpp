/*
 * Keeps vault entries in memory for tests. read, write and remove each run the test's hook, then
 * count the call through a CallScope, check injected faults and only then touch the entry map
 * under mutex_. A matching fault either makes the call return VaultStatus::failed or throws
 * FakeVaultAbort. Inspection methods let tests check the map directly, and put seeds it without a
 * hook, count or fault check.
 */
#include "support/fake_vault.hpp"

#include <thread>

namespace vlq::test {

// Counts a call and tracks how many are in progress at once; the call's
// duration is spent inside, so overlapping callers meet here.
class FakeVault::CallScope {
 public:
  CallScope(FakeVault& vault, VaultOp op) : vault_(vault) {
    ++vault_.calls_[static_cast<int>(op)];
    const int now = ++vault_.in_progress_;
    // Raises max_overlap_ to now unless another thread stored a larger value; a failed exchange
    // reloads seen and retests.
    int seen = vault_.max_overlap_.load();
    while (now > seen && !vault_.max_overlap_.compare_exchange_weak(seen, now)) {
    }
    const auto duration = vault_.duration_.load();
    // The sleep happens while in_progress_ is raised, so concurrent callers overlap and
    // max_overlap_ records it.
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
  // Runs on any exit, including a thrown FakeVaultAbort, so in_progress_ stays balanced.
  ~CallScope() { --vault_.in_progress_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  FakeVault& vault_;
};

std::optional<Fault> FakeVault::fault_for(VaultOp op, const std::string& entry_id) const {
  std::lock_guard lock(mutex_);
  // The first matching fault in injection order wins; an empty entry_id matches every entry.
  for (const Injected& f : faults_) {
    if (f.op == op && (f.entry_id.empty() || f.entry_id == entry_id)) return f.fault;
  }
  return std::nullopt;
}

void FakeVault::run_hook(VaultOp op, const std::string& entry_id) const {
  CallHook hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied under the lock and called outside it, so a hook can call locking members
    // such as inject without deadlocking.
    hook = hook_;
  }
  if (hook) hook(op, entry_id);
}

VaultRead FakeVault::read(const VaultEntryName& name) {
  run_hook(VaultOp::read, name.entry_id);
  CallScope call(*this, VaultOp::read);
  VaultRead result;
  // Faults are checked after the call is counted, so a failed call still shows in calls().
  if (auto fault = fault_for(VaultOp::read, name.entry_id)) {
    if (*fault == Fault::abort) throw FakeVaultAbort();
    result.status = VaultStatus::failed;
    return result;
  }
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name.entry_id);
  if (it == entries_.end()) {
    result.status = VaultStatus::not_found;
    return result;
  }
  result.status = VaultStatus::ok;
  result.payload = it->second.payload.clone();
  return result;
}

VaultStatus FakeVault::write(const VaultEntryName& name, std::string_view payload) {
  run_hook(VaultOp::write, name.entry_id);
  CallScope call(*this, VaultOp::write);
  if (auto fault = fault_for(VaultOp::write, name.entry_id)) {
    if (*fault == Fault::abort) throw FakeVaultAbort();
    return VaultStatus::failed;
  }
  std::lock_guard lock(mutex_);
  // Overwrites any earlier entry; the label is taken from target_name.
  entries_[name.entry_id] = Entry{name.target_name, SecretString(payload)};
  return VaultStatus::ok;
}

VaultStatus FakeVault::remove(const VaultEntryName& name) {
  run_hook(VaultOp::remove, name.entry_id);
  CallScope call(*this, VaultOp::remove);
  if (auto fault = fault_for(VaultOp::remove, name.entry_id)) {
    if (*fault == Fault::abort) throw FakeVaultAbort();
    return VaultStatus::failed;
  }
  std::lock_guard lock(mutex_);
  if (entries_.erase(name.entry_id) == 0) return VaultStatus::not_found;
  // Only successful removals are recorded, in call order.
  removed_.push_back(name.entry_id);
  return VaultStatus::ok;
}

void FakeVault::inject(VaultOp op, Fault fault, std::string entry_id) {
  std::lock_guard lock(mutex_);
  faults_.push_back({op, fault, std::move(entry_id)});
}

void FakeVault::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void FakeVault::put(std::string_view entry_id, std::string_view payload, std::string_view label) {
  std::lock_guard lock(mutex_);
  entries_[std::string(entry_id)] = Entry{std::string(label), SecretString(payload)};
}

std::optional<std::string> FakeVault::payload(std::string_view entry_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry_id);
  if (it == entries_.end()) return std::nullopt;
  return std::string(it->second.payload.view());
}

std::optional<std::string> FakeVault::label(std::string_view entry_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.label;
}

std::size_t FakeVault::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> FakeVault::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

void FakeVault::on_call(CallHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Sums the per-operation counts of the three vault operations.
int FakeVault::total_calls() const {
  return calls(VaultOp::read) + calls(VaultOp::write) + calls(VaultOp::remove);
}

}  // namespace vlq::test
