/*
 * Checks the byte form of typed keys and bearer credentials: both use one scan for visible ASCII
 * without space, and differ only in length bounds (16 to 4096 bytes for a provider key, 1 to 4096
 * for a bearer credential).
 */
#include "records/credential_form.hpp"

namespace vlq {

bool is_printable_ascii_without_space(std::string_view s) noexcept {
  for (char ch : s) {
    // The cast to unsigned char makes bytes at or above 0x80 compare above 0x7E instead of as
    // negative values, so they are refused.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool valid_provider_key_form(std::string_view key) noexcept {
  return key.size() >= PROVIDER_KEY_MIN_BYTES && key.size() <= PROVIDER_KEY_MAX_BYTES &&
         is_printable_ascii_without_space(key);
}

bool valid_bearer_credential_form(std::string_view credential) noexcept {
  return !credential.empty() && credential.size() <= BEARER_CREDENTIAL_MAX_BYTES &&
         is_printable_ascii_without_space(credential);
}

}  // namespace vlq
