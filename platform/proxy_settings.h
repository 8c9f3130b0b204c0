// The proxy that the system's own settings give for a request, for HTTP clients that look at
// them after the environment. Windows: the current user's Internet Options, with automatic
// configuration (a configuration script, or one found on the network); POSIX has no such
// settings beyond the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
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
  bool operator==(const AutoProxyAnswer&) const = default;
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

// True when decide_system_proxy for `host` under `config` calls its `run_auto`: an automatic
// configuration is set and the host is not a loopback one that goes direct.
bool needs_auto_proxy(const SystemProxyConfig& config, std::string_view host);

// How long an automatic configuration's answer for one URL scheme and host is used again before
// the configuration runs anew. Browsers keep such answers for a short while too: a script that
// is slow to fetch or to run then costs once per host and minute, not once per request.
inline constexpr std::chrono::seconds kAutoProxyAnswerLifetime{60};

// Answers of the automatic configuration per URL scheme and host (both compared without regard
// to case), each used for `lifetime` from when it was stored. "No answer" is kept as well, so
// that an unreachable script is not waited for again at every request. Holds at most
// kMaxEntries hosts: storing into a full cache first drops what has expired, then the oldest.
// Thread-safe.
class AutoProxyCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 64;

  explicit AutoProxyCache(Clock::duration lifetime = kAutoProxyAnswerLifetime) : lifetime_(lifetime) {}

  // Nothing when no answer for `scheme` and `host` is kept or it has expired at `now`;
  // otherwise the kept answer, which is itself empty when the configuration gave none.
  std::optional<std::optional<AutoProxyAnswer>> find(std::string_view scheme, std::string_view host,
                                                     Clock::time_point now) const;
  // Keeps `answer` for `scheme` and `host` from `now` on, in place of any earlier one.
  void store(std::string_view scheme, std::string_view host, std::optional<AutoProxyAnswer> answer,
             Clock::time_point now);

 private:
  struct Entry {
    std::optional<AutoProxyAnswer> answer;
    Clock::time_point stored;
  };

  const Clock::duration lifetime_;
  mutable std::mutex mutex_;              // guards entries_
  std::map<std::string, Entry> entries_;  // by the lower-case "scheme://host"
};

// The process's one cache, which the HTTP client's requests share.
AutoProxyCache& process_auto_proxy_cache();

}  // namespace velloc::platform
