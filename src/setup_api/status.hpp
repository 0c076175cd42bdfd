#pragma once
// GET /api/status, report_connector_status: what the setup page shows of
// the connector: which saved credentials are present in the OS vault, the
// saved selections, a preview of the hosted export (with a placeholder in
// place of the token), the hosted service's origin, whether a test gateway
// is in use, and the version. The answer carries no secret.

#include "http/response.hpp"
#include "store/vault_tasks.hpp"

#include <cstdint>
#include <string_view>

namespace vlq {

class Store;

inline constexpr std::string_view kVaultStatusFailedMessage = "OS vault status check failed";
inline constexpr std::string_view kLocalVaultStatusFailedMessage =
    "Local runtime OS-vault status check failed";
inline constexpr std::string_view kPreviewToken = "<local connector authentication omitted>";

http::Awaitable<http::Response> report_connector_status(const Store& store, VaultAccess vault,
                                                        std::uint16_t port, bool test_gateway);

}  // namespace vlq
