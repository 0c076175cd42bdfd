#pragma once
// The program's built-in values, in one place. The build fixes the two that
// it may change (build_info.hpp); the rest are constants.

#include "base/build_info.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vlq {

// The fixed API origins of the hosted providers.
inline constexpr std::string_view NVIDIA_API_ORIGIN = "https://integrate.api.nvidia.com";
inline constexpr std::string_view CEREBRAS_API_ORIGIN = "https://api.cerebras.ai";

// Prefixes of the private VLQ account credential and of the private
// community connection token.
inline constexpr std::string_view ACCOUNT_CREDENTIAL_PREFIX = "vq_";
inline constexpr std::string_view COMMUNITY_TOKEN_PREFIX = "vc_";

// Prefixes of vendor API keys, refused at the start of a model id so that a
// key pasted into the wrong field is never saved or exported.
inline constexpr std::array<std::string_view, 3> VENDOR_CREDENTIAL_PREFIXES = {"sk-", "nvapi-",
                                                                               "hf_"};

// The OS vault's service name: it names the vault items and the per-user
// coordination directory.
inline constexpr std::string_view VAULT_SERVICE_ID = "example.velquist.connector";

// The credential envelope, shared with the hosted service, which opens
// envelopes with the same suite, HPKE info and additional-data prefix.
inline constexpr std::string_view ENVELOPE_SUITE = "HPKE-v1-X25519-HKDF-SHA256-AES256GCM";
inline constexpr std::string_view ENVELOPE_INFO = "vlq-provider-envelope-v1";
inline constexpr std::string_view ENVELOPE_AAD_PREFIX = "vlq-provider-key-v1:";
inline constexpr std::string_view ENVELOPE_HEADER = "x-vlq-provider-envelope";
inline constexpr std::string_view ENVELOPE_PREFIX = "vlq1.";
inline constexpr std::size_t ENVELOPE_HEADER_LIMIT = 12288;
inline constexpr std::int64_t ENVELOPE_LIFETIME_SECS = 300;

inline constexpr std::string_view HOSTED_CONSENT_REVISION = "2026-10-26-transient-v1";
inline constexpr std::string_view COMMUNITY_CONSENT_REVISION = "2026-11-02-community-v1";

}  // namespace vlq
