/*
 * Tests parse_target, which turns a URL plus one accepted pair of schemes into a target record or
 * an error. The first test checks every derived field for a table of URLs. The second checks the
 * refusal messages, including one for text that is not a URL at all, whose plain form carries no
 * detail.
 */
#include "node/src/net/target.h"

#include <gtest/gtest.h>

namespace velloc::node::transport {
namespace {

// Each pair names a plain scheme and a TLS scheme. The cases show the second one setting tls and
// choosing the default port: HTTPS with no port gives 443.
constexpr Schemes kHttp{"http", "https"};
constexpr Schemes kWs{"ws", "wss"};

// The clients read different fields: the HTTP Host header takes `authority` (default port left
// out), the WebSocket upgrade `as_written` (the port whenever the URL has one), a proxy
// CONNECT `host_port`.
TEST(Target, FieldsFromTheUrl) {
  struct Case {
    std::string_view url;
    Schemes schemes;
    bool tls;
    std::string_view host;
    bool host_is_ip;
    std::uint16_t port;
    std::string_view authority;
    std::string_view as_written;
    std::string_view host_port;
    std::string_view resource;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/models", kHttp, false, "127.0.0.1", true, 8080, "127.0.0.1:8080",
       "127.0.0.1:8080", "127.0.0.1:8080", "/v1/models"},
      {"HTTPS://example.test", kHttp, true, "example.test", false, 443, "example.test", "example.test",
       "example.test:443", "/"},
      {"http://example.test:80/a?b=c#frag", kHttp, false, "example.test", false, 80, "example.test",
       "example.test:80", "example.test:80", "/a?b=c"},
      {"wss://[::1]:9443/node/ws", kWs, true, "::1", true, 9443, "[::1]:9443", "[::1]:9443", "[::1]:9443",
       "/node/ws"},
      {"ws://coord.test:80/node/ws?x=1", kWs, false, "coord.test", false, 80, "coord.test", "coord.test:80",
       "coord.test:80", "/node/ws?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_target(c.url, c.schemes);
    ASSERT_TRUE(t.ok()) << t.error().one_line();
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->host_is_ip, c.host_is_ip);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->as_written, c.as_written);
    EXPECT_EQ(t->host_port, c.host_port);
    EXPECT_EQ(t->resource, c.resource);
  }
}

TEST(Target, Refusals) {
  struct Case {
    std::string_view url;
    Schemes schemes;
    std::string_view error;  // one-line form, after "invalid URL: " for the target's own faults
  };
  // A scheme from the other family is refused even though it is valid there. A port of 0 and an
  // empty host are also refused.
  const Case cases[] = {
      {"ws://127.0.0.1/x", kHttp, "invalid URL: unsupported URL scheme \"ws\""},
      {"https://127.0.0.1/x", kWs, "invalid URL: unsupported URL scheme \"https\""},
      {"http:///path", kHttp, "invalid URL: URL has no host"},
      {"http://127.0.0.1:0/", kHttp, "invalid URL: invalid port in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_target(c.url, c.schemes);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().one_line(), c.error);
  }
  // Text that does not parse as a URL has only "invalid URL" as its plain text, with no cause
  // after it.
  auto unparsed = parse_target("not a url", kWs);
  ASSERT_FALSE(unparsed.ok());
  EXPECT_EQ(unparsed.error().plain(), "invalid URL");
}

}  // namespace
}  // namespace velloc::node::transport
