#pragma once
// The selected model server's base URL as the URL parser normalises it
// ("http://127.0.0.1.:1234/v1" becomes "http://127.0.0.1:1234/v1"), so that
// the host that was checked, a loopback address, is the one contacted.

#include <optional>
#include <string>
#include <string_view>

namespace vlq {

// Nothing when the URL does not parse. The selection rarely changes, so each
// thread keeps the last one it normalised.
std::optional<std::string> normalised_local_base(std::string_view base_url);

}  // namespace vlq
