#include "platform/system_proxy.hpp"

namespace vlq {

std::optional<SystemProxyTexts> read_system_proxy() {
  // The environment is the only setting on Linux, and libcurl reads it.
  return std::nullopt;
}

}  // namespace vlq
