/*
 * Table-driven checks of how a proxy is chosen: each test feeds named rows to one function under
 * SCOPED_TRACE, so a failing row reports its own name. The manual proxy list and its bypass list
 * are parsed by manual_proxy_for, and decide_system_proxy tests for loopback first, then asks the
 * automatic source, then falls back to the manual list. A lambda records whether the automatic
 * source was asked at all. AutoProxyCache is driven with explicit time points from a zero epoch,
 * so lifetimes and evictions are exact to the nanosecond and do not depend on the wall clock.
 */
#include "platform/proxy_settings.h"

#include <gtest/gtest.h>

namespace velloc::platform {
namespace {

using Maybe = std::optional<std::string>;

TEST(ManualProxyFor, PicksTheEntryForTheSchemeAndHonoursTheBypassList) {
  struct Case {
    const char* name;
    const char* proxy;
    const char* bypass;
    const char* scheme;
    const char* host;
    Maybe expected;
  };
  const Case cases[] = {
      {"one proxy for every scheme", "proxy:8080", "", "https", "example.com", "proxy:8080"},
      {"http entry", "http=h1:1;https=h2:2", "", "http", "example.com", "h1:1"},
      {"https entry", "http=h1:1;https=h2:2", "", "https", "example.com", "h2:2"},
      {"scheme names compare without case", "HTTPS=h2:2", "", "https", "example.com", "h2:2"},
      {"own entry beats a plain one, whatever the order", "p:3 https=h2:2", "", "https", "a.b", "h2:2"},
      {"plain entry serves a scheme without its own", "https=h2:2;p:3", "", "http", "a.b", "p:3"},
      {"first of several plain entries", "p:3;q:4", "", "http", "a.b", "p:3"},
      {"socks only: nothing we can use", "socks=s:1080", "", "http", "a.b", std::nullopt},
      {"other scheme only", "ftp=f:21", "", "https", "a.b", std::nullopt},
      {"empty value is no entry", "https=", "", "https", "a.b", std::nullopt},
      {"no port gives 80", "proxy", "", "http", "a.b", "proxy:80"},
      {"no port after http://", "http://proxy", "", "http", "a.b", "proxy:80"},
      {"http:// with a port stays", "http://proxy:3128", "", "http", "a.b", "http://proxy:3128"},
      {"IPv6 proxy without port", "[fe80::1]", "", "http", "a.b", "[fe80::1]:80"},
      {"IPv6 proxy with port", "https=[fe80::1]:3128", "", "https", "a.b", "[fe80::1]:3128"},
      {"other proxy scheme is left to the caller", "socks5://s", "", "http", "a.b", "socks5://s"},
      {"exact bypass", "p:1", "intranet.example", "http", "intranet.example", std::nullopt},
      {"exact bypass does not cover subdomains", "p:1", "example.com", "http", "www.example.com", "p:1"},
      {"wildcard bypass", "p:1", "*.corp", "http", "host.corp", std::nullopt},
      {"wildcard needs the dot", "p:1", "*.corp", "http", "corp", "p:1"},
      {"bypass without case", "p:1", "*.EXAMPLE.com", "http", "www.example.COM", std::nullopt},
      {"address wildcard", "p:1", "10.*;192.168.*", "https", "192.168.4.2", std::nullopt},
      {"separators ; , and blanks", "p:1", "a.x, b.x\tc.x", "http", "c.x", std::nullopt},
      {"<local>: a name without a dot", "p:1", "<local>", "http", "printer", std::nullopt},
      {"<local>: not a dotted name", "p:1", "<local>", "http", "printer.lan", "p:1"},
      {"<local>: not an IPv6 address", "p:1", "<local>", "http", "fe80::1", "p:1"},
      {"bypass for one scheme", "p:1", "https://secure.example", "https", "secure.example", std::nullopt},
      {"bypass for the other scheme", "p:1", "https://secure.example", "http", "secure.example", "p:1"},
      {"bypass port is not compared", "p:1", "host.x:8080", "http", "host.x", std::nullopt},
      {"IPv6 bypass, bracketed host", "p:1", "fe80::1", "http", "[fe80::1]", std::nullopt},
      {"bracketed IPv6 bypass", "p:1", "[fe80::1]:443", "http", "fe80::1", std::nullopt},
      {"a star alone bypasses everything", "p:1", "*", "http", "a.b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manual_proxy_for(c.proxy, c.bypass, c.scheme, c.host), c.expected);
  }
}

TEST(IsLoopbackHost, NamesAndAddressesOfThisMachine) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},   {"LocalHost.", true},        {"127.0.0.1", true},
      {"127.200.3.4", true}, {"::1", true},               {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},  {"localhost.example", false}, {"example.com", false},
      {"0.0.0.0", false},    {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

TEST(DecideSystemProxy, LoopbackThenAutomaticThenManual) {
  struct Case {
    const char* name;
    SystemProxyConfig config;
    std::optional<AutoProxyAnswer> auto_answer;
    const char* host;
    Maybe expected;
    bool auto_asked;
  };
  // The rows fill SystemProxyConfig by position: a detection flag, a script address, the manual
  // proxy list, then bypass entries such as <-loopback>.
  const SystemProxyConfig manual{false, "", "m:1", ""};
  const SystemProxyConfig detect{true, "", "m:1", ""};
  const SystemProxyConfig script{false, "http://wpad/proxy.pac", "", ""};
  // found lists two proxies, and the rows expect only its first, a:2. The empty list in direct is
  // still an answer, one that means go direct, so it beats the manual m:1.
  const AutoProxyAnswer found{"a:2;b:3", ""};
  const AutoProxyAnswer direct{"", ""};
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, "a.b", std::nullopt, false},
      {"manual only", manual, std::nullopt, "a.b", "m:1", false},
      {"loopback never asks", detect, found, "127.0.0.1", std::nullopt, false},
      {"loopback skips the manual proxy", manual, std::nullopt, "localhost", std::nullopt, false},
      {"<-loopback> sends loopback through the proxy", {false, "", "m:1", "<-loopback>"}, std::nullopt,
       "127.0.0.1", "m:1", false},
      {"automatic answer wins", detect, found, "a.b", "a:2", true},
      {"automatic DIRECT wins over manual", detect, direct, "a.b", std::nullopt, true},
      {"no automatic answer falls back to manual", detect, std::nullopt, "a.b", "m:1", true},
      {"script without answer and no manual proxy", script, std::nullopt, "a.b", std::nullopt, true},
      {"script answer", script, found, "a.b", "a:2", true},
      {"automatic answer's own bypass", script, AutoProxyAnswer{"a:2", "*.b"}, "a.b", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    // A loopback host, or a config with neither detection nor a script, must finish without
    // calling this lambda, which auto_asked checks.
    const auto run_auto = [&] {
      asked = true;
      return c.auto_answer;
    };
    EXPECT_EQ(decide_system_proxy(c.config, run_auto, "https", c.host), c.expected);
    EXPECT_EQ(asked, c.auto_asked);
  }
}

TEST(AutoProxyCache, KeepsAnswersPerSchemeAndHostForTheirLifetime) {
  using Clock = AutoProxyCache::Clock;
  using Kept = std::optional<std::optional<AutoProxyAnswer>>;
  const Clock::time_point t0{};
  const AutoProxyAnswer via_a{"a:1", ""};
  const AutoProxyAnswer via_b{"b:2", "*.local"};
  // Kept has three states: an empty outer optional is a miss, an empty inner one is a cached "no
  // answer", and a full one is a cached answer.
  struct Case {
    const char* name;
    const char* scheme;
    const char* host;
    Clock::duration after;
    Kept expected;
  };
  AutoProxyCache cache(std::chrono::seconds(60));
  cache.store("https", "Example.COM", via_a, t0);
  cache.store("http", "example.com", via_b, t0);
  cache.store("https", "[::1]", via_b, t0);
  // A failed lookup is stored as nullopt and is found, and expires, like any answer.
  cache.store("https", "unreachable.example", std::nullopt, t0);
  const Case cases[] = {
      {"the stored answer", "https", "example.com", std::chrono::seconds(0), via_a},
      {"host and scheme compare without case", "HTTPS", "EXAMPLE.com", std::chrono::seconds(1), via_a},
      {"each scheme its own answer", "http", "example.com", std::chrono::seconds(1), via_b},
      {"an IPv6 literal with or without brackets", "https", "::1", std::chrono::seconds(1), via_b},
      {"no answer is kept as such", "https", "unreachable.example", std::chrono::seconds(59),
       Kept(std::in_place, std::nullopt)},
      {"another host", "https", "www.example.com", std::chrono::seconds(0), std::nullopt},
      {"just before the lifetime ends", "https", "example.com", std::chrono::seconds(60) - std::chrono::nanoseconds(1),
       via_a},
      {"once the lifetime has passed", "https", "example.com", std::chrono::seconds(60), std::nullopt},
      {"no answer expires too", "https", "unreachable.example", std::chrono::seconds(61), std::nullopt},
  };
  // The lifetime is half-open: an entry stored at t0 with a 60 s life is found at t0+60s−1ns and
  // missed at exactly t0+60s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.find(c.scheme, c.host, t0 + c.after), c.expected);
  }

  // A later answer replaces the earlier one and starts its own lifetime.
  cache.store("https", "example.com", via_b, t0 + std::chrono::seconds(50));
  // Stored again at 50 s, the entry lives until 110 s, so the find at 100 s sees via_b, although
  // the first store would have expired at 60 s.
  EXPECT_EQ(cache.find("https", "example.com", t0 + std::chrono::seconds(100)), Kept(via_b));
}

TEST(AutoProxyCache, AFullCacheDropsTheExpiredThenTheOldest) {
  using Clock = AutoProxyCache::Clock;
  const Clock::time_point t0{};
  const AutoProxyAnswer answer{"p:1", ""};
  AutoProxyCache cache(std::chrono::seconds(60));
  const auto host = [](size_t i) { return "h" + std::to_string(i) + ".example"; };
  // h0 is stored long before the others and has expired when the cache fills.
  cache.store("http", host(0), answer, t0);
  // Host i is stored at 100 s plus i ms, so h1 is the oldest entry still fresh, and together with
  // h0 the cache now holds kMaxEntries entries.
  for (size_t i = 1; i < AutoProxyCache::kMaxEntries; ++i) {
    cache.store("http", host(i), answer, t0 + std::chrono::seconds(100) + std::chrono::milliseconds(i));
  }
  const Clock::time_point full = t0 + std::chrono::seconds(120);
  // At 120 s, h0 is 120 s old and past its 60 s life, so new.example takes its place.
  // newer.example then finds nothing expired and pushes out h1.
  cache.store("http", "new.example", answer, full);
  cache.store("http", "newer.example", answer, full);
  EXPECT_TRUE(cache.find("http", "new.example", full));
  EXPECT_TRUE(cache.find("http", "newer.example", full));
  // The second store found nothing expired and took the place of the oldest fresh one.
  EXPECT_FALSE(cache.find("http", host(1), full));
  // Only h1 was dropped, so every later host must still be found.
  for (size_t i = 2; i < AutoProxyCache::kMaxEntries; ++i) {
    SCOPED_TRACE(host(i));
    EXPECT_TRUE(cache.find("http", host(i), full));
  }
}

}  // namespace
}  // namespace velloc::platform
