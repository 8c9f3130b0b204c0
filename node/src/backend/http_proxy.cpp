/*
 * Finds the proxy for one request: environment variables first, the system's settings otherwise.
 * Environment proxy URLs are parsed into host, port and a Basic Proxy-Authorization value, and a
 * no_proxy list can exempt a host by name suffix or by address prefix. select_request_proxy takes
 * the environment's choice whenever it names a proxy for the scheme. Otherwise it asks the system
 * settings, fetching any automatic-configuration answer from a shared cache or computing it once,
 * on a blocking pool when one is given. A setting that cannot be parsed fails with a "not usable"
 * error rather than falling back to a direct connection.
 */
#include "node/src/backend/http_proxy.h"

#include <array>
#include <cstdlib>
#include <span>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "platform/proxy_settings.h"
#include "platform/run_blocking.h"

namespace velloc::node::http {

namespace {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The lowercase name wins, and an empty value counts as unset, so the uppercase name is read only
// then; a null `upper` skips that second look-up.
std::string first_set(const char* lower, const char* upper) {
  std::string value = env_value(lower);
  if (value.empty() && upper != nullptr) value = env_value(upper);
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = text::ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX escapes in either letter case; a '%' without two hex digits after it is copied
// through unchanged, so "a%2" stays "a%2".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Error unusable(std::string_view setting, std::string reason) {
  return Error(fmt::format("proxy setting {} is not usable", text::debug_quote(setting)),
               {std::move(reason)});
}

// Address bytes of an IPv4 or IPv6 literal; size 0 when `s` is neither.
struct AddressBytes {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;
};

// make_address takes both families, so `size` comes out 4 for IPv4, 16 for IPv6, and stays 0 for
// anything else, such as a host name.
AddressBytes parse_address(std::string_view s) {
  AddressBytes out;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return out;
  const auto keep = [&out](const auto& bytes) {
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
    out.size = bytes.size();
  };
  if (address.is_v4()) {
    keep(address.to_v4().to_bytes());
  } else {
    keep(address.to_v6().to_bytes());
  }
  return out;
}

// curl's rule: no "/bits" (or /0) compares the whole address; otherwise the first `bits` bits.
bool address_matches(const AddressBytes& host, std::string_view pattern) {
  unsigned bits = 0;
  if (auto slash = pattern.find('/'); slash != std::string_view::npos) {
    for (char c : pattern.substr(slash + 1)) {
      if (c < '0' || c > '9') break;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
      if (bits > 128) return false;
    }
    pattern = pattern.substr(0, slash);
  }
  const AddressBytes net = parse_address(pattern);
  // An IPv4 pattern never matches an IPv6 host, and the reverse, because their byte counts differ.
  if (net.size != host.size) return false;
  const unsigned width = static_cast<unsigned>(host.size * 8);
  if (bits > width) return false;
  // A missing prefix or "/0" compares every bit, so "/0" does not match all addresses.
  if (bits == 0) bits = width;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((host.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// A leading or trailing dot on the pattern is ignored. "example.com" matches "example.com" and
// "api.example.com" but not "badexample.com", since the character before the suffix must be a dot.
bool name_matches(std::string_view name, std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '.') pattern.remove_prefix(1);
  if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  if (pattern.size() == name.size()) return text::ascii_iequals(pattern, name);
  if (pattern.size() < name.size()) {
    const size_t start = name.size() - pattern.size();
    return name[start - 1] == '.' && text::ascii_iequals(pattern, name.substr(start));
  }
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

ProxyEnvironment ProxyEnvironment::from_process() {
  ProxyEnvironment env;
  // http_proxy is read only in lowercase; the other three also fall back to their uppercase names.
  env.http_proxy = first_set("http_proxy", nullptr);
  env.https_proxy = first_set("https_proxy", "HTTPS_PROXY");
  env.all_proxy = first_set("all_proxy", "ALL_PROXY");
  env.no_proxy = first_set("no_proxy", "NO_PROXY");
  return env;
}

// The scheme is optional but must be http; any path after the authority is dropped. Userinfo ends
// at the last '@', and its first ':' splits the user from the password.
Result<Proxy> parse_proxy(std::string_view setting) {
  std::string_view rest = setting;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = rest.substr(0, sep);
    if (!text::ascii_iequals(scheme, "http")) {
      return unusable(setting, fmt::format("unsupported proxy scheme {}", text::debug_quote(scheme)));
    }
    rest.remove_prefix(sep + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);

  Proxy proxy;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const size_t colon = userinfo.find(':');
    const std::string user = percent_decode(userinfo.substr(0, colon));
    const std::string password =
        colon == std::string_view::npos ? std::string() : percent_decode(userinfo.substr(colon + 1));
    // A user with no colon gets an empty password, giving "user:" before encoding.
    const std::string credentials = user + ":" + password;
    proxy.authorization =
        "Basic " + base64::encode(std::span(reinterpret_cast<const uint8_t*>(credentials.data()),
                                            credentials.size()));
  }

  // A bracketed IPv6 host may be followed only by ":port". Without brackets the last colon splits
  // off the port, and with no colon at all substr takes the whole rest as the host.
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return unusable(setting, "unterminated IPv6 address");
    proxy.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return unusable(setting, "unexpected text after the address");
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = rest.rfind(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (proxy.host.empty()) return unusable(setting, "no proxy host");
  // With no port text, the port keeps Proxy's default. The check inside the loop stops at 65535
  // before the value can overflow, and 0 is refused.
  if (!port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return unusable(setting, "invalid proxy port");
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return unusable(setting, "invalid proxy port");
    }
    if (port == 0) return unusable(setting, "invalid proxy port");
    proxy.port = static_cast<std::uint16_t>(port);
  }
  return proxy;
}

// "*" disables proxies only when it is the whole value. The host's brackets and a trailing dot on
// a name are removed before comparing.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  if (no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const AddressBytes address = parse_address(host);
  if (address.size == 0 && !host.empty() && host.back() == '.') host.remove_suffix(1);

  size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (is_blank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    const size_t start = i;
    while (i < no_proxy.size() && !is_blank(no_proxy[i]) && no_proxy[i] != ',') ++i;
    const std::string_view token = no_proxy.substr(start, i - start);
    // Runs of blanks and commas produce empty tokens, which are skipped.
    if (token.empty()) continue;
    // An address host is tested only against address patterns and a name only against name
    // suffixes, so "localhost" never matches 127.0.0.1.
    if (address.size != 0 ? address_matches(address, token) : name_matches(host, token)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> select_proxy(const ProxyEnvironment& env, std::string_view scheme,
                                          std::string_view host) {
  // An empty optional means connect directly. no_proxy is checked before any setting, and a
  // scheme's own proxy beats all_proxy.
  if (no_proxy_matches(env.no_proxy, host)) return std::optional<Proxy>();
  const std::string* setting = nullptr;
  if (scheme == "http" && !env.http_proxy.empty()) setting = &env.http_proxy;
  if (scheme == "https" && !env.https_proxy.empty()) setting = &env.https_proxy;
  if (setting == nullptr && !env.all_proxy.empty()) setting = &env.all_proxy;
  if (setting == nullptr) return std::optional<Proxy>();
  auto proxy = parse_proxy(*setting);
  if (!proxy) return std::move(proxy).error();
  return std::optional<Proxy>(std::move(proxy).value());
}

net::awaitable<Result<std::optional<Proxy>>> select_request_proxy(ProxyEnvironment env, std::string url,
                                                                  std::string scheme, std::string host,
                                                                  net::thread_pool* blocking,
                                                                  SystemProxySource source) {
  // This mirrors the choice in select_proxy. When the environment names a proxy, the system
  // settings are never read; when it names none, the environment's no_proxy is not consulted
  // either.
  const bool env_names_one = (scheme == "http" && !env.http_proxy.empty()) ||
                             (scheme == "https" && !env.https_proxy.empty()) || !env.all_proxy.empty();
  if (env_names_one) co_return select_proxy(env, scheme, host);
  const std::optional<platform::SystemProxyConfig> config = source.read_config();
  if (!config) co_return std::optional<Proxy>();

  std::optional<platform::AutoProxyAnswer> answer;
  if (platform::needs_auto_proxy(*config, host)) {
    using Clock = platform::AutoProxyCache::Clock;
    if (auto kept = source.cache->find(scheme, host, Clock::now())) {
      answer = std::move(*kept);
    } else {
      // The look-up keeps its own answer, so that a request whose wait was cancelled still
      // spares the next one the script.
      auto run = [run_auto = source.run_auto, cache = source.cache, config = *config, url, scheme, host] {
        std::optional<platform::AutoProxyAnswer> found = run_auto(config, url);
        cache->store(scheme, host, found, Clock::now());
        return found;
      };
      if (blocking != nullptr) {
        if (auto done = co_await rt::run_blocking(*blocking, std::move(run))) answer = std::move(*done);
      } else {
        // Without a pool, the configuration look-up runs inline and blocks the caller's executor
        // until it finishes.
        answer = run();
      }
    }
  }
  // The lambda hands over the cached or computed answer; it stays nullopt when no look-up was
  // needed or run_blocking gave no value.
  const std::optional<std::string> system = platform::decide_system_proxy(
      *config, [&answer] { return answer; }, scheme, host);
  if (!system) co_return std::optional<Proxy>();
  auto proxy = parse_proxy(*system);
  if (!proxy) co_return std::move(proxy).error();
  co_return std::optional<Proxy>(std::move(proxy).value());
}

}  // namespace velloc::node::http
