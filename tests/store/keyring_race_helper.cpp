// A second connector process for the keyring tests: runs rounds of create,
// exists and delete on fresh entries through the real Secret Service, and
// fails when a vault call of any process overlaps one of its own.
//
// Usage: keyring_race_helper <marker-path> <rounds>
// Every process of a race is given the same marker path: each vault call
// creates the marker exclusively for its duration, so a call that meets an
// existing marker has overlapped another. Exit status 0 when every step
// succeeded and no overlap was seen.

#include "store/credential_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

class OverlapProbe final : public vlq::VaultBackend {
 public:
  OverlapProbe(std::unique_ptr<vlq::VaultBackend> inner, std::string marker)
      : inner_(std::move(inner)), marker_(std::move(marker)) {}

  vlq::VaultRead read(const vlq::VaultEntryName& name) override {
    Scope scope(*this);
    return inner_->read(name);
  }
  vlq::VaultStatus write(const vlq::VaultEntryName& name, std::string_view payload) override {
    Scope scope(*this);
    return inner_->write(name, payload);
  }
  vlq::VaultStatus remove(const vlq::VaultEntryName& name) override {
    Scope scope(*this);
    return inner_->remove(name);
  }

  bool overlapped() const { return overlapped_; }

 private:
  struct Scope {
    explicit Scope(OverlapProbe& probe) : probe_(probe) {
      const int fd = ::open(probe_.marker_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        probe_.overlapped_ = true;
      } else {
        ::close(fd);
        created_ = true;
      }
    }
    ~Scope() {
      if (created_) ::unlink(probe_.marker_.c_str());
    }
    OverlapProbe& probe_;
    bool created_ = false;
  };

  std::unique_ptr<vlq::VaultBackend> inner_;
  std::string marker_;
  bool overlapped_ = false;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "keyring_race_helper: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: keyring_race_helper <marker-path> <rounds>");
  const int rounds = std::atoi(argv[2]);
  OverlapProbe vault(vlq::make_os_vault_backend(), argv[1]);

  for (int i = 0; i < rounds; ++i) {
    auto binding = vlq::new_credential_binding("compatible", "https://api.cerebras.ai");
    if (!binding) return fail(binding.error().message);
    if (auto r = vlq::create_vault_credential(vault, *binding, vlq::SecretString("race-secret"));
        !r) {
      return fail("create: " + r.error().message);
    }
    auto exists = vlq::vault_credential_exists(vault, *binding);
    if (!exists || !*exists) return fail("the new entry is not there");
    if (auto r = vlq::delete_vault_credential(vault, *binding); !r) {
      return fail("delete: " + r.error().message);
    }
  }
  if (vault.overlapped()) return fail("vault calls of two processes overlapped");
  return 0;
}
