// The proxy an HTTP request goes through, taken from the environment the way curl reads it:
// http_proxy, https_proxy / HTTPS_PROXY, all_proxy / ALL_PROXY and no_proxy / NO_PROXY.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "platform/proxy_settings.h"

namespace velloc::node::http {

namespace net = boost::asio;

// The proxy variables of an environment. An empty string means unset; a variable that is set
// but empty counts as unset too, so its upper-case twin is looked at, as curl does.
struct ProxyEnvironment {
  std::string http_proxy;   // "http_proxy" only: the upper-case form is never read (httpoxy)
  std::string https_proxy;  // "https_proxy", else "HTTPS_PROXY"
  std::string all_proxy;    // "all_proxy", else "ALL_PROXY"
  std::string no_proxy;     // "no_proxy", else "NO_PROXY"

  // Reads the process environment now (cheap; done for every request, so a change of the
  // environment applies to the next request).
  static ProxyEnvironment from_process();
};

// One HTTP proxy ("http://" or no scheme; the only kind we speak).
struct Proxy {
  std::string host;           // host name or address literal; IPv6 without brackets
  std::uint16_t port = 1080;  // curl's default proxy port when the setting names none
  std::string authorization;  // "Basic ..." from the setting's user info, or empty
};

// Parses one proxy setting: "host", "host:port", "[v6]:port" or "http://user:pass@host:port/"
// (path ignored, user and password percent-decoded). Other schemes (https, socks...) fail.
Result<Proxy> parse_proxy(std::string_view setting);

// True when `host` (a name, an IPv4 literal, or an IPv6 literal with or without brackets) is
// exempted by the no_proxy list: "*" alone matches everything; the list is split at commas
// and blanks; a name matches itself and its subdomains, case-insensitively, a leading or
// trailing dot of a name pattern ignored; an address matches an address pattern exactly or
// within a "/bits" prefix.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The proxy for a request with URL scheme `scheme` ("http" or "https", lower case) to `host`:
// nullopt for a direct connection (no variable set, or no_proxy exempts the host). The
// scheme's own variable wins over all_proxy. Fails when the chosen setting is not usable,
// with the setting quoted in the text.
Result<std::optional<Proxy>> select_proxy(const ProxyEnvironment& env, std::string_view scheme,
                                          std::string_view host);

// The system's proxy settings as select_request_proxy reads them; tests give their own.
struct SystemProxySource {
  // The current settings (Windows: a registry read, quick).
  std::function<std::optional<platform::SystemProxyConfig>()> read_config = &platform::read_system_proxy_config;
  // The automatic configuration's answer for a URL. Blocking: it may fetch and run a script.
  std::function<std::optional<platform::AutoProxyAnswer>(const platform::SystemProxyConfig&, std::string_view url)>
      run_auto = &platform::run_auto_proxy;
  // Where answers are kept; it must outlive every look-up still running on a blocking pool.
  platform::AutoProxyCache* cache = &platform::process_auto_proxy_cache();
};

// select_proxy when the environment names a proxy for the scheme (its own variable or
// all_proxy); otherwise the system's proxy settings for `url` (platform/proxy_settings.h). An
// automatic configuration's answer for the scheme and host is taken from `source.cache` while
// it is fresh; otherwise the configuration runs on `blocking` while this waits without holding
// the calling thread (with no pool: on the calling thread), and its answer is kept, also when
// the wait was cancelled meanwhile. Loopback hosts and settings without automatic configuration
// never run it.
net::awaitable<Result<std::optional<Proxy>>> select_request_proxy(ProxyEnvironment env, std::string url,
                                                                  std::string scheme, std::string host,
                                                                  net::thread_pool* blocking,
                                                                  SystemProxySource source = {});

}  // namespace velloc::node::http
