// The proxy that the system's own settings give for a request, for HTTP clients that look at
// them after the environment. Windows: the current user's Internet Options, with automatic
// configuration (a configuration script, or one found on the network); POSIX has no such
// settings beyond the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velloc::platform {

// The current user's proxy settings as the system keeps them.
struct SystemProxyConfig {
  bool auto_detect = false;     // look for a configuration script on the network (WPAD)
  std::string auto_config_url;  // the configuration script's URL, or empty
  // Manual proxies: "host:port" for every scheme, or entries "scheme=host:port" separated by
  // ';' or blanks; empty for none.
  std::string proxy;
  // Hosts reached directly despite `proxy`: patterns separated by ';', ',' or blanks, '*'
  // standing for any text, "<local>" for every name without a dot, "<-loopback>" to send
  // loopback hosts through the proxy too.
  std::string bypass;
};

// Reads the current settings; nothing where the system has none (POSIX) or they cannot be
// read.
std::optional<SystemProxyConfig> read_system_proxy_config();

// What an automatic configuration says for `url`.
struct AutoProxyAnswer {
  std::string proxy;   // in the form of SystemProxyConfig::proxy; empty for a direct connection
  std::string bypass;  // in the form of SystemProxyConfig::bypass
};

// Runs the automatic configuration of `config` for `url`: the network search when
// `auto_detect`, then the script at `auto_config_url`. Nothing when neither is set or none
// gives an answer (not found, unreachable, a script that fails). Blocking: it may download
// and run a script; each network step is bounded by a few seconds.
std::optional<AutoProxyAnswer> run_auto_proxy(const SystemProxyConfig& config, std::string_view url);

// The proxy "host:port" that manual settings give for a request with URL scheme `scheme`
// ("http" or "https") to `host` (a name or an address literal, IPv6 with or without
// brackets), or nothing for a direct connection: the scheme's own entry wins over an entry
// without a scheme; entries for other schemes (socks, ftp) never serve; a host matching
// `bypass` goes direct. A proxy without a port gets port 80.
std::optional<std::string> manual_proxy_for(std::string_view proxy, std::string_view bypass,
                                            std::string_view scheme, std::string_view host);

// True for the names and addresses of this machine's loopback interface (localhost,
// 127.0.0.0/8, ::1), which the system never sends through a proxy unless the bypass list
// holds "<-loopback>".
bool is_loopback_host(std::string_view host);

// The decision for one request under `config`, as the system's own HTTP stack makes it:
// loopback hosts go direct (unless "<-loopback>"); then the automatic configuration, when one
// is set and `run_auto` gives an answer; then the manual settings. Gives "host:port", or
// nothing for a direct connection. `run_auto` is called only when an automatic configuration
// is set and the host is not skipped as loopback.
std::optional<std::string> decide_system_proxy(
    const SystemProxyConfig& config, const std::function<std::optional<AutoProxyAnswer>()>& run_auto,
    std::string_view scheme, std::string_view host);

// decide_system_proxy with the current settings and run_auto_proxy for `url`. May block as
// run_auto_proxy does, but never for loopback hosts or settings without automatic
// configuration.
std::optional<std::string> system_proxy_for(std::string_view url, std::string_view scheme,
                                            std::string_view host);

}  // namespace velloc::platform
