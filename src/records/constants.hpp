#pragma once
// Built-in values of the program. SERVICE_BASE_URL is a build setting
// (CMake cache variable VLQ_SERVICE_BASE_URL); its default never resolves,
// so nothing leaves the machine by accident.

#include <string_view>

namespace vlq {

#ifndef VLQ_SERVICE_BASE_URL
#error "VLQ_SERVICE_BASE_URL must be defined by the build"
#endif

// The hosted service: an https origin without a trailing slash.
inline constexpr std::string_view SERVICE_BASE_URL = VLQ_SERVICE_BASE_URL;

// The fixed API origins of the hosted providers.
inline constexpr std::string_view NVIDIA_API_ORIGIN = "https://integrate.api.nvidia.com";
inline constexpr std::string_view CEREBRAS_API_ORIGIN = "https://api.cerebras.ai";

// Prefixes of the private VLQ account credential and of the private
// community connection token.
inline constexpr std::string_view ACCOUNT_CREDENTIAL_PREFIX = "vq_";
inline constexpr std::string_view COMMUNITY_TOKEN_PREFIX = "vc_";

inline constexpr std::string_view HOSTED_CONSENT_REVISION = "2026-10-26-transient-v1";
inline constexpr std::string_view COMMUNITY_CONSENT_REVISION = "2026-11-02-community-v1";

}  // namespace vlq
