#include "platform/proxy_settings.h"

namespace velloc::platform {

// Proxies on POSIX systems come from the environment alone.
std::optional<SystemProxyConfig> read_system_proxy_config() { return std::nullopt; }

std::optional<AutoProxyAnswer> run_auto_proxy(const SystemProxyConfig& /*config*/, std::string_view /*url*/) {
  return std::nullopt;
}

}  // namespace velloc::platform
