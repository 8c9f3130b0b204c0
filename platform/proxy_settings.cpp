/*
 * Decides which proxy, if any, a request for a given scheme and host goes through, from settings
 * in the system's format: a proxy list of "scheme=host:port" or bare entries and a bypass list of
 * host patterns. decide_system_proxy keeps loopback hosts direct unless the bypass holds
 * "<-loopback>". When auto-detection or a configuration URL is set, it asks the run_auto callback,
 * and it uses the manual list through manual_proxy_for when that callback gives no answer.
 * AutoProxyCache keeps such answers per lowercased scheme and host for a limited lifetime under a
 * mutex, and process_auto_proxy_cache hands out one shared instance.
 */
#include "platform/proxy_settings.h"

#include <algorithm>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/text.h"

namespace velloc::platform {

namespace {

using text::ascii_iequals;
using text::ascii_lower;

bool is_separator(char c) { return c == ';' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Any run of separators splits the list and empty pieces are dropped, so "a;;b, c" gives "a", "b"
// and "c".
std::vector<std::string_view> tokens(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_separator(list[i])) ++i;
    const size_t start = i;
    while (i < list.size() && !is_separator(list[i])) ++i;
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// '*' stands for any text, possibly empty; everything else compares without regard to case.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  // On a mismatch after a '*', the star takes one more text character and matching restarts after
  // it: for "*b" against "ab", 'b' fails on 'a', then resume becomes 1 and 'b' matches 'b'.
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && ascii_lower(pattern[p]) == ascii_lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match empty text, so "abc*" matches "abc".
  return p == pattern.size();
}

// True when the host, brackets removed, parses as an IPv4 or IPv6 literal.
bool is_address(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(unbracketed(host)), ec);
  return !ec;
}

// One bypass entry: "<local>", or a host pattern, optionally with a scheme ("http://...") that
// limits it to that scheme and a port that is not compared.
bool bypass_entry_matches(std::string_view entry, std::string_view scheme, std::string_view host) {
  // Matches dotless names that are not literals: "server" yes, "server.lan" and "::1" no.
  if (ascii_iequals(entry, "<local>")) return host.find('.') == std::string_view::npos && !is_address(host);
  if (auto sep = entry.find("://"); sep != std::string_view::npos) {
    if (!ascii_iequals(entry.substr(0, sep), scheme)) return false;
    entry.remove_prefix(sep + 3);
  }
  // For a bracketed IPv6 pattern, only the text inside the brackets is compared; any port after
  // ']' is dropped.
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close != std::string_view::npos) entry = entry.substr(1, close - 1);
  } else if (auto colon = entry.rfind(':'); colon != std::string_view::npos &&
                                            entry.find(':') == colon) {
    entry = entry.substr(0, colon);  // "host:port"; an IPv6 pattern has more than one colon
  }
  return !entry.empty() && wildcard_match(entry, host);
}

bool bypassed(std::string_view bypass, std::string_view scheme, std::string_view host) {
  for (std::string_view entry : tokens(bypass)) {
    if (bypass_entry_matches(entry, scheme, host)) return true;
  }
  return false;
}

bool has_loopback_opt_out(std::string_view bypass) {
  for (std::string_view entry : tokens(bypass)) {
    if (ascii_iequals(entry, "<-loopback>")) return true;
  }
  return false;
}

// A proxy as the settings write it, with the port the system assumes when none is given.
std::string with_port(std::string_view value) {
  std::string_view rest = value;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    // Only plain HTTP proxies take a default; other schemes are left for the caller to refuse.
    if (!ascii_iequals(rest.substr(0, sep), "http")) return std::string(value);
    rest.remove_prefix(sep + 3);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  const size_t close = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  const bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (has_port) return std::string(value);
  return std::string(rest) + ":80";
}

}  // namespace

std::optional<std::string> manual_proxy_for(std::string_view proxy, std::string_view bypass,
                                            std::string_view scheme, std::string_view host) {
  // Brackets are removed so that "[::1]" meets bypass patterns written as "::1".
  host = unbracketed(host);
  if (bypassed(bypass, scheme, host)) return std::nullopt;
  std::optional<std::string_view> own;
  std::optional<std::string_view> any;
  // A scheme entry wins over a bare one whatever the order, and the first of each kind counts. For
  // "https", "p1:8080;https=p2:443" gives "p2:443". An entry such as "http=" with nothing after
  // '=' is skipped.
  for (std::string_view entry : tokens(proxy)) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!any) any = entry;
    } else if (ascii_iequals(entry.substr(0, eq), scheme) && eq + 1 < entry.size()) {
      if (!own) own = entry.substr(eq + 1);
    }
  }
  const std::optional<std::string_view> chosen = own ? own : any;
  if (!chosen) return std::nullopt;
  return with_port(*chosen);
}

bool is_loopback_host(std::string_view host) {
  host = unbracketed(host);
  // A trailing dot is dropped so "localhost." counts; a lone "." is kept.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (ascii_iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool needs_auto_proxy(const SystemProxyConfig& config, std::string_view host) {
  // Loopback hosts reach the automatic configuration only with the "<-loopback>" opt-out.
  if (!config.auto_detect && config.auto_config_url.empty()) return false;
  return !is_loopback_host(host) || has_loopback_opt_out(config.bypass);
}

std::optional<std::string> decide_system_proxy(
    const SystemProxyConfig& config, const std::function<std::optional<AutoProxyAnswer>()>& run_auto,
    std::string_view scheme, std::string_view host) {
  if (is_loopback_host(host) && !has_loopback_opt_out(config.bypass)) return std::nullopt;
  if (needs_auto_proxy(config, host)) {
    // As the system's own stack does: a configuration that gives no answer falls back to the
    // manual settings.
    if (std::optional<AutoProxyAnswer> answer = run_auto()) {
      // An answer with an empty proxy means a direct connection; the manual settings are not
      // consulted.
      if (answer->proxy.empty()) return std::nullopt;
      return manual_proxy_for(answer->proxy, answer->bypass, scheme, host);
    }
  }
  if (config.proxy.empty()) return std::nullopt;
  return manual_proxy_for(config.proxy, config.bypass, scheme, host);
}

namespace {

std::string cache_key(std::string_view scheme, std::string_view host) {
  std::string key;
  key.reserve(scheme.size() + 3 + host.size());
  for (char c : scheme) key += ascii_lower(c);
  key += "://";
  for (char c : unbracketed(host)) key += ascii_lower(c);
  return key;
}

}  // namespace

std::optional<std::optional<AutoProxyAnswer>> AutoProxyCache::find(std::string_view scheme, std::string_view host,
                                                                   Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(cache_key(scheme, host));
  // An entry exactly lifetime_ old counts as gone. The outer empty optional means nothing is
  // cached; an inner empty one is a stored "no answer".
  if (it == entries_.end() || now - it->second.stored >= lifetime_) return std::nullopt;
  return it->second.answer;
}

void AutoProxyCache::store(std::string_view scheme, std::string_view host, std::optional<AutoProxyAnswer> answer,
                           Clock::time_point now) {
  std::string key = cache_key(scheme, host);
  std::lock_guard lock(mutex_);
  // Only a new key at the limit evicts: expired entries go first, then the oldest ones until there
  // is room. An existing key is overwritten in place.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.stored >= lifetime_; });
    while (entries_.size() >= kMaxEntries) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const auto& a, const auto& b) { return a.second.stored < b.second.stored; }));
    }
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(answer), now});
}

// A function-local static, built on the first call with initialization that C++ guarantees to be
// thread-safe.
AutoProxyCache& process_auto_proxy_cache() {
  static AutoProxyCache cache;
  return cache;
}

}  // namespace velloc::platform
