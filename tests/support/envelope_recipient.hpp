#pragma once
// The hosted service's side of the credential envelope, for tests: a key
// pair whose public half is announced as an EnvelopeKey, the opening of the
// envelope texts sealed to it, and sessions that announce it.
//
// The connector itself never opens an envelope; the tests do, to read the
// claims back byte for byte.

#include "base/hpke.hpp"
#include "base/result.hpp"
#include "records/session.hpp"

#include <string>
#include <string_view>

namespace vlq::test {

// The EnvelopeKey that announces `raw_public_key` as the service does.
EnvelopeKey envelope_key_for(std::string_view raw_public_key);

class EnvelopeRecipient {
 public:
  // A fresh key pair; aborts the test program when the random source fails.
  EnvelopeRecipient();

  const EnvelopeKey& key() const noexcept { return key_; }
  const std::string& raw_public_key() const noexcept { return pair_.public_key; }

  // The claims text of an envelope sealed to this key (in plain storage:
  // for comparing, not for code under a wipe check), or why it does not
  // open: a bad shape, another kid, or a ciphertext that does not
  // authenticate under ENVELOPE_INFO and the additional data of this kid.
  Result<std::string> open(std::string_view envelope) const;

 private:
  hpke::KeyPair pair_;
  EnvelopeKey key_;
};

// An account session that passes check_account_session for `credential`,
// sealed to `key`, its server time 1700000000.
Session account_session(const EnvelopeKey& key, std::string_view credential);

// A community session for an offering with `auth_mode`, sealed to `key`,
// its server time 1700000000.
community::Session community_session(const EnvelopeKey& key, std::string_view auth_mode);

}  // namespace vlq::test
