#pragma once
// The form of an API key that the user types (a hosted provider's key, a
// local model server's key), tested before it is stored and again before
// it is sealed into an envelope. Pure and thread-safe.

#include <cstddef>
#include <string_view>

namespace vlq {

inline constexpr std::size_t PROVIDER_KEY_MIN_BYTES = 16;
inline constexpr std::size_t PROVIDER_KEY_MAX_BYTES = 4096;

inline constexpr std::string_view kProviderKeyFormMessage =
    "Provider credential must be16\xE2\x80\x93"
    "4096 printable ASCII characters without whitespace";

inline constexpr std::size_t BEARER_CREDENTIAL_MAX_BYTES = 4096;

// Every byte visible ASCII other than space (0x21 to 0x7E).
bool is_printable_ascii_without_space(std::string_view s) noexcept;

// PROVIDER_KEY_MIN_BYTES to PROVIDER_KEY_MAX_BYTES bytes, each printable
// ASCII without space.
bool valid_provider_key_form(std::string_view key) noexcept;

// A community host's bearer credential: 1 to BEARER_CREDENTIAL_MAX_BYTES
// bytes, each printable ASCII without space.
bool valid_bearer_credential_form(std::string_view credential) noexcept;

}  // namespace vlq
