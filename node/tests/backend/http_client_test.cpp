#include "node/src/backend/http_client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "node/src/backend/http_proxy.h"
#include "node/tests/support/fake_backend.h"
#include "node/tests/support/run_async.h"
#include "node/tests/support/scoped_env.h"
#include "node/tests/support/test_tls.h"
#include "platform/runtime.h"

namespace velloc::node::http {
namespace {

using namespace std::chrono_literals;
using testing::AsyncTask;
using testing::FakeBackend;
using testing::FakeProxy;
using testing::Framing;
using testing::Gate;
using testing::Piece;
using testing::Reply;
using testing::unused_port;
using testing::ScopedEnv;

// Every test starts without proxy settings of the machine it runs on.
class HttpClientTest : public ::testing::Test {
 protected:
  template <class T>
  std::optional<T> run(net::awaitable<T> task, std::chrono::milliseconds timeout = 10s) {
    return testing::run_for(io_, std::move(task), timeout);
  }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    r.timeout = 10s;
    r.connect_timeout = 5s;
    return r;
  }

  net::io_context io_;

 private:
  ScopedEnv env_[7] = {{"http_proxy", std::nullopt},  {"https_proxy", std::nullopt},
                       {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                       {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt}};
};

std::string pattern_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return s;
}

TEST(HttpStatusText, RegisteredPhrasesAndFallback) {
  const struct {
    unsigned status;
    const char* expected;
  } cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 <unknown status code>"},
      {422, "422 Unprocessable Content"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {99, "099 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.expected);
  }
  EXPECT_EQ(status_error(404, "http://h/x").plain(), "HTTP status client error (404 Not Found) for url (http://h/x)");
  EXPECT_EQ(status_error(502, "http://h/x").plain(), "HTTP status server error (502 Bad Gateway) for url (http://h/x)");
}

TEST(HttpDurations, SecondsSaturateInsteadOfOverflowing) {
  EXPECT_EQ(saturating_seconds(0), Duration::zero());
  EXPECT_EQ(saturating_seconds(600), std::chrono::seconds(600));
  EXPECT_EQ(saturating_milliseconds(1500), std::chrono::milliseconds(1500));
  EXPECT_EQ(saturating_seconds(std::numeric_limits<std::uint64_t>::max()), Duration::max());
  EXPECT_EQ(saturating_seconds(std::uint64_t{1} << 40), Duration::max());
  EXPECT_EQ(saturating_milliseconds(std::numeric_limits<std::uint64_t>::max()), Duration::max());
}

TEST(HttpProxy, NoProxyMatchesAsCurlDoes) {
  const struct {
    const char* no_proxy;
    const char* host;
    bool expected;
  } cases[] = {
      {"*", "anything.example", true},
      {"", "example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com", true},
      {"example.com", "www.example.com", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {".example.com", "www.example.com", true},
      {"example.com.", "example.com", true},
      {"example.com", "example.com.", true},
      {"other.org, example.com", "a.example.com", true},
      {"other.org example.com", "example.com", true},
      {"other.org,,", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "fd12::1", true},
      {"localhost", "127.0.0.1", false},
      {"*.example.com", "www.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.host);
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.expected);
  }
}

TEST(HttpProxy, ParsesSettings) {
  const struct {
    const char* setting;
    const char* host;  // nullptr: the setting is refused
    std::uint16_t port;
    const char* authorization;
  } cases[] = {
      {"proxy.example:3128", "proxy.example", 3128, ""},
      {"http://proxy.example:8080/", "proxy.example", 8080, ""},
      {"HTTP://proxy.example", "proxy.example", 1080, ""},
      {"proxy.example", "proxy.example", 1080, ""},
      {"http://user:p%40ss@proxy.example:3128", "proxy.example", 3128, "Basic dXNlcjpwQHNz"},
      {"[::1]:3128", "::1", 3128, ""},
      {"socks5://proxy.example:1080", nullptr, 0, ""},
      {"https://proxy.example", nullptr, 0, ""},
      {"proxy.example:99999", nullptr, 0, ""},
      {"proxy.example:http", nullptr, 0, ""},
      {"http://:3128", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto proxy = parse_proxy(c.setting);
    if (c.host == nullptr) {
      ASSERT_FALSE(proxy.ok());
      EXPECT_NE(proxy.error().plain().find(c.setting), std::string::npos) << proxy.error().plain();
      continue;
    }
    ASSERT_TRUE(proxy.ok()) << proxy.error().one_line();
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->authorization, c.authorization);
  }
}

TEST(HttpProxy, SelectsByScheme) {
  ProxyEnvironment env;
  env.http_proxy = "h:1";
  env.https_proxy = "s:2";
  env.all_proxy = "a:3";
  env.no_proxy = "skip.example";
  auto http = select_proxy(env, "http", "x.example");
  auto https = select_proxy(env, "https", "x.example");
  auto skipped = select_proxy(env, "http", "skip.example");
  ASSERT_TRUE(http.ok() && https.ok() && skipped.ok());
  EXPECT_EQ((*http)->host, "h");
  EXPECT_EQ((*https)->host, "s");
  EXPECT_FALSE(skipped->has_value());
  env.https_proxy.clear();
  auto fallback = select_proxy(env, "https", "x.example");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ((*fallback)->host, "a");
  EXPECT_FALSE(select_proxy(ProxyEnvironment{}, "http", "x.example")->has_value());
}

// System settings with a configuration script whose answer the test scripts, counting the runs.
struct ScriptedSystemProxy {
  std::optional<platform::AutoProxyAnswer> answer = platform::AutoProxyAnswer{"script.example:3128", ""};
  std::atomic<int> runs{0};
  platform::AutoProxyCache cache;

  SystemProxySource source(std::function<void()> during_run = {}) {
    SystemProxySource s;
    s.read_config = [] { return platform::SystemProxyConfig{false, "http://wpad.example/proxy.pac", "manual:1", ""}; };
    s.run_auto = [this, during_run](const platform::SystemProxyConfig&, std::string_view) {
      ++runs;
      if (during_run) during_run();
      return answer;
    };
    s.cache = &cache;
    return s;
  }
};

TEST(HttpSystemProxy, AutomaticAnswersAreKeptPerSchemeAndHost) {
  ScriptedSystemProxy system;
  ProxyEnvironment with_env;
  with_env.https_proxy = "env.example:8080";
  struct Step {
    const char* name;
    ProxyEnvironment env;
    const char* url;
    const char* scheme;
    const char* host;
    const char* expected_host;  // nullptr: direct
    int runs_after;
  };
  const Step steps[] = {
      {"the first request runs the script", {}, "https://a.example/x", "https", "a.example", "script.example", 1},
      {"the same scheme and host later: kept", {}, "https://a.example/y", "https", "a.example", "script.example", 1},
      {"another scheme", {}, "http://a.example/x", "http", "a.example", "script.example", 2},
      {"another host", {}, "https://b.example/x", "https", "b.example", "script.example", 3},
      {"loopback goes direct without the script", {}, "https://127.0.0.1/x", "https", "127.0.0.1", nullptr, 3},
      {"the environment wins without the script", with_env, "https://c.example/x", "https", "c.example", "env.example",
       3},
  };
  net::io_context io;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto chosen = testing::run_for(
        io, select_request_proxy(step.env, step.url, step.scheme, step.host, nullptr, system.source()), 5s);
    ASSERT_TRUE(chosen && chosen->ok());
    if (step.expected_host == nullptr) {
      EXPECT_FALSE(chosen->value().has_value());
    } else {
      ASSERT_TRUE(chosen->value().has_value());
      EXPECT_EQ(chosen->value()->host, step.expected_host);
    }
    EXPECT_EQ(system.runs.load(), step.runs_after);
  }

  // A script that gives no answer is not asked again either: the manual proxy serves meanwhile.
  system.answer.reset();
  for (int i = 0; i < 2; ++i) {
    auto chosen = testing::run_for(
        io, select_request_proxy({}, "https://d.example/", "https", "d.example", nullptr, system.source()), 5s);
    ASSERT_TRUE(chosen && chosen->ok() && chosen->value().has_value());
    EXPECT_EQ(chosen->value()->host, "manual");
    EXPECT_EQ(system.runs.load(), 4);
  }
}

// A script that takes long to fetch holds only the blocking pool: the thread that asked goes on
// with its other work meanwhile, and an answer that arrives after the request was cancelled is
// still kept for the next one.
TEST(HttpSystemProxy, ASlowScriptRunsOnTheBlockingPool) {
  ScriptedSystemProxy system;
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  bool release = false;
  // Ends by itself after a while, so that a script run on the asking thread cannot hang the test.
  const auto slow_script = [&] {
    std::unique_lock lock(mutex);
    running = true;
    changed.notify_all();
    changed.wait_for(lock, 2s, [&] { return release; });
    running = false;
  };
  const auto script_running = [&] {
    std::lock_guard lock(mutex);
    return running;
  };
  net::thread_pool pool(1);
  net::io_context io;
  {
    AsyncTask<Result<std::optional<Proxy>>> first(
        io, select_request_proxy({}, "https://a.example/", "https", "a.example", &pool, system.source(slow_script)));
    ASSERT_TRUE(first.run_until(script_running, 5s));
    // Other work of the same thread: a timer that must fire while the script still runs.
    bool fired_while_running = false;
    net::steady_timer timer(io, 20ms);
    timer.async_wait([&](boost::system::error_code) { fired_while_running = script_running(); });
    bool fired = false;
    net::steady_timer after(io, 40ms);
    after.async_wait([&](boost::system::error_code) { fired = true; });
    ASSERT_TRUE(first.run_until([&] { return fired; }, 5s));
    EXPECT_TRUE(fired_while_running);
    first.cancel();
    EXPECT_TRUE(first.run_until_done(5s));
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  pool.join();
  EXPECT_EQ(system.runs.load(), 1);
  auto second = testing::run_for(
      io, select_request_proxy({}, "https://a.example/", "https", "a.example", &pool, system.source()), 5s);
  ASSERT_TRUE(second && second->ok() && second->value().has_value());
  EXPECT_EQ(second->value()->host, "script.example");
  EXPECT_EQ(system.runs.load(), 1);
}

TEST(HttpSystemProxy, TheRuntimesThreadsFindItsBlockingPool) {
  rt::Runtime runtime(2, 1);
  EXPECT_EQ(rt::blocking_pool_of(runtime.main().get_executor()), &runtime.blocking_pool());
  EXPECT_EQ(rt::blocking_pool_of(runtime.worker_executor()), &runtime.blocking_pool());
  EXPECT_EQ(rt::blocking_pool_of(runtime.worker_executor()), &runtime.blocking_pool());
  net::io_context other;
  EXPECT_EQ(rt::blocking_pool_of(other.get_executor()), nullptr);
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsIgnoredButHttpsProxyIsRead) {
  ScopedEnv upper("HTTP_PROXY", "should.not.be.used:1");
  ScopedEnv https("HTTPS_PROXY", "upper.example:2");
  // Windows: variable names are not case-sensitive, HTTP_PROXY is http_proxy.
  if (std::getenv("http_proxy") != nullptr) GTEST_SKIP() << "the environment ignores the case of names";
  const ProxyEnvironment env = ProxyEnvironment::from_process();
  EXPECT_EQ(env.http_proxy, "");
  EXPECT_EQ(env.https_proxy, "upper.example:2");
}

struct ExchangeCase {
  const char* name;
  Reply reply;
  unsigned status;
  std::string body;
  const char* error;  // one-line form of the fetch error, or nullptr
};

TEST_F(HttpClientTest, ExchangesWithScriptedServer) {
  auto pieces = [](std::vector<std::string> texts, Framing framing) {
    Reply r;
    r.framing = framing;
    for (auto& t : texts) r.pieces.push_back(Piece{std::move(t), {}, {}});
    return r;
  };
  Reply cut = pieces({"partial"}, Framing::content_length);
  cut.close_mid_body = true;
  Reply cut_chunked = pieces({"partial"}, Framing::chunked);
  cut_chunked.close_mid_body = true;
  Reply interim = Reply::text(200, "after interim");
  const std::vector<ExchangeCase> cases = {
      {"content-length", Reply::text(200, "hello"), 200, "hello", nullptr},
      {"empty body", Reply::text(200, ""), 200, "", nullptr},
      {"chunked", pieces({"ab", "cd", "", "ef"}, Framing::chunked), 200, "abcdef", nullptr},
      {"close-delimited", pieces({"xy", "z"}, Framing::close_delimited), 200, "xyz", nullptr},
      {"not found", Reply::text(404, "nope"), 404, "nope", nullptr},
      {"server error", Reply::text(500, "boom"), 500, "boom", nullptr},
      {"unregistered status", Reply::text(599, "odd"), 599, "odd", nullptr},
      {"cut content-length", cut, 0, "",
       "reading response body: connection closed before the end of the body"},
      {"cut chunked", cut_chunked, 0, "",
       "reading response body: connection closed before the end of the body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake;
    fake.route("GET", "/x", c.reply);
    auto result = run(fetch(get(fake.url("/x"))));
    ASSERT_TRUE(result.has_value()) << "no answer in time";
    if (c.error != nullptr) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error().one_line(), c.error);
      continue;
    }
    ASSERT_TRUE(result->ok()) << result->error().one_line();
    EXPECT_EQ((*result)->status, c.status);
    EXPECT_EQ((*result)->body, c.body);
    EXPECT_EQ((*result)->url, fake.url("/x"));
  }
}

TEST_F(HttpClientTest, PostSendsExactBodyAndHeaders) {
  FakeBackend fake;
  fake.route("POST", "/v1/chat/completions?x=1", Reply::json(200, "{}"));
  Request request = get(fake.url("/v1/chat/completions?x=1#frag"));
  request.method = Method::post;
  request.body = "{\"model\":\"m\",\"text\":\"\xc3\xa9\\n\"}";
  request.headers = {{"content-type", "application/json"}, {"X-Extra", "1"}};
  auto result = run(fetch(request));
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ((*result)->status, 200u);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions?x=1");
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-extra"), "1");
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(seen[0].header("host"), fmt::format("127.0.0.1:{}", fake.port()));
  EXPECT_EQ(seen[0].header("accept"), "*/*");
}

TEST_F(HttpClientTest, RefusesHeaderThatCouldSplitTheRequest) {
  FakeBackend fake;
  Request request = get(fake.url("/"));
  request.headers = {{"x-evil", "a\r\nInjected: yes"}};
  auto result = run(send(request));
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().plain(), "GET " + fake.url("/"));
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpClientTest, UnusableUrlsFailTheSendWithTheUrlAsContext) {
  const struct {
    const char* url;
    const char* cause;
  } cases[] = {
      {"/v1/models", "invalid URL"},
      {"", "invalid URL"},
      {"http://exa mple.com/", "invalid URL"},
      {"ftp://127.0.0.1/file", "invalid URL: unsupported URL scheme \"ftp\""},
      {"http:///path", "invalid URL: URL has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request request = get(c.url);
    request.method = Method::post;
    auto result = run(send(request));
    ASSERT_TRUE(result && !result->ok());
    EXPECT_EQ(result->error().plain(), std::string("POST ") + c.url);
    EXPECT_TRUE(result->error().one_line().starts_with(std::string("POST ") + c.url + ": " + c.cause))
        << result->error().one_line();
  }
}

TEST_F(HttpClientTest, ConnectionRefused) {
  const std::uint16_t port = unused_port();
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/models", port);
  auto result = run(send(get(url)));
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().plain(), "GET " + url);
  EXPECT_EQ(result->error().one_line(),
            fmt::format("GET {}: connecting to 127.0.0.1:{}: Connection refused", url, port));
}

TEST_F(HttpClientTest, StreamedPiecesArriveOneByOne) {
  FakeBackend fake;
  auto second = std::make_shared<Gate>();
  auto third = std::make_shared<Gate>();
  fake.route("POST", "/s",
             Reply::event_stream({Piece{"data: a\n\n", {}, {}}, Piece{"data: b\n\n", {}, second},
                                  Piece{"data: c\n\n", {}, third}}));
  Request request = get(fake.url("/s"));
  request.method = Method::post;
  auto response = run(send(request));
  ASSERT_TRUE(response && response->ok());
  Response& r = response->value();
  EXPECT_EQ(r.header("content-type"), "text/event-stream");

  auto first = run(r.read_some(5s));
  ASSERT_TRUE(first && first->ok());
  ASSERT_EQ((*first)->kind, BodyPiece::Kind::data);
  EXPECT_EQ((*first)->bytes, "data: a\n\n");

  for (auto& [gate, expected] : {std::pair{second, "data: b\n\n"}, std::pair{third, "data: c\n\n"}}) {
    SCOPED_TRACE(expected);
    AsyncTask<Result<BodyPiece>> next(io_, r.read_some(5s));
    // The server holds the piece back: the read must still be waiting, not batching.
    EXPECT_FALSE(next.run_until_done(100ms));
    gate->open();
    ASSERT_TRUE(next.run_until_done(5s));
    ASSERT_TRUE(next.result().ok()) << next.result().error().one_line();
    ASSERT_EQ(next.result()->kind, BodyPiece::Kind::data);
    EXPECT_EQ(next.result()->bytes, expected);
  }
  auto end = run(r.read_some(5s));
  ASSERT_TRUE(end && end->ok());
  EXPECT_EQ((*end)->kind, BodyPiece::Kind::end);
}

TEST_F(HttpClientTest, IdleTimeoutEndsAStalledBody) {
  FakeBackend fake;
  Reply stalled = Reply::event_stream({Piece{"data: a\n\n", {}, {}}, Piece{"never", {}, std::make_shared<Gate>()}});
  fake.route("GET", "/s", stalled);
  auto response = run(send(get(fake.url("/s"))));
  ASSERT_TRUE(response && response->ok());
  auto first = run((*response)->read_some(5s));
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->kind, BodyPiece::Kind::data);

  const auto start = std::chrono::steady_clock::now();
  auto idle = run((*response)->read_some(150ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(idle && idle->ok());
  EXPECT_EQ((*idle)->kind, BodyPiece::Kind::idle_timeout);
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 3s);
  EXPECT_TRUE(fake.wait_for_closed_by_client(1, 5s));
  auto after = run((*response)->read_some(5s));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->ok());
}

TEST_F(HttpClientTest, HeadWithoutBodyWaitsOnlyForTheTotalTimeout) {
  FakeBackend fake;
  Reply r;
  r.hang_after_head = true;
  fake.route("GET", "/h", r);
  Request request = get(fake.url("/h"));
  request.timeout = 300ms;
  auto response = run(send(request));
  ASSERT_TRUE(response && response->ok());
  auto body = run((*response)->read_all());
  ASSERT_TRUE(body && !body->ok());
  EXPECT_EQ(body->error().one_line(), "request timed out");
}

TEST_F(HttpClientTest, TotalTimeoutCoversTheWholeExchange) {
  FakeBackend fake;
  Reply trickle;
  trickle.framing = Framing::chunked;
  for (int i = 0; i < 40; ++i) trickle.pieces.push_back(Piece{"data: x\n\n", 50ms, {}});
  fake.route("GET", "/trickle", trickle);
  Reply silent;
  silent.hang_before_head = true;
  fake.route("GET", "/silent", silent);

  // Expiry before the head: the send fails.
  Request request = get(fake.url("/silent"));
  request.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto failed = run(send(request));
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->error().one_line(), "GET " + fake.url("/silent") + ": request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Expiry during a body that keeps coming: a later read fails although every read is quick.
  // The idle time-out, shorter than the total, is renewed by every piece and never runs out.
  request = get(fake.url("/trickle"));
  request.timeout = 400ms;
  auto response = run(send(request));
  ASSERT_TRUE(response && response->ok());
  int pieces = 0;
  std::optional<Error> error;
  for (int i = 0; i < 100 && !error; ++i) {
    auto piece = run((*response)->read_some(250ms));
    ASSERT_TRUE(piece.has_value());
    if (!piece->ok()) {
      error = piece->error();
    } else {
      ASSERT_EQ((*piece)->kind, BodyPiece::Kind::data);
      ++pieces;
    }
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->one_line(), "request timed out");
  EXPECT_GT(pieces, 0);
  EXPECT_LT(pieces, 40);
  EXPECT_TRUE(fake.wait_for_closed_by_client(2, 5s));
}

TEST_F(HttpClientTest, ExpiryWhileTheCallerIsBusyFailsTheNextRead) {
  FakeBackend fake;
  fake.route("GET", "/x", Reply::text(200, "all here"));
  Request request = get(fake.url("/x"));
  request.timeout = 100ms;
  auto response = run(send(request));
  ASSERT_TRUE(response && response->ok());
  std::this_thread::sleep_for(150ms);
  auto piece = run((*response)->read_some());
  ASSERT_TRUE(piece && !piece->ok());
  EXPECT_EQ(piece->error().one_line(), "request timed out");
}

// The idle time-out bounds each wait for body bytes and nothing else: the time the caller
// spends between two reads is not idleness, even while the event loop runs timers.
TEST_F(HttpClientTest, TimeBetweenReadsIsNotIdle) {
  FakeBackend fake;
  auto gate = std::make_shared<Gate>();
  fake.route("GET", "/gated", Reply::event_stream({Piece{"data: a\n\n", {}, {}}, Piece{"data: b\n\n", {}, gate}}));
  auto response = run(send(get(fake.url("/gated"))));
  ASSERT_TRUE(response && response->ok());
  auto first = run((*response)->read_some(100ms));
  ASSERT_TRUE(first && first->ok());
  ASSERT_EQ((*first)->kind, BodyPiece::Kind::data);
  // The next piece arrives while no read waits.
  gate->open();
  io_.restart();
  io_.run_for(300ms);
  auto second = run((*response)->read_some(100ms));
  ASSERT_TRUE(second && second->ok()) << (second ? second->error().one_line() : "no answer");
  ASSERT_EQ((*second)->kind, BodyPiece::Kind::data);
  EXPECT_EQ((*second)->bytes, "data: b\n\n");
}

// The connect time-out bounds the setting-up (here a TLS handshake the server never answers)
// and nothing after it; the total time-out bounds it too, and the earlier of the two decides.
TEST_F(HttpClientTest, ConnectTimeoutBoundsTheSetUpOnly) {
  net::ip::tcp::acceptor silent(io_, net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  std::vector<net::ip::tcp::socket> held;
  std::function<void()> accept_next = [&] {
    silent.async_accept([&](boost::system::error_code ec, net::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept_next();
    });
  };
  accept_next();
  const std::string silent_url = fmt::format("https://127.0.0.1:{}/x", silent.local_endpoint().port());
  FakeBackend fake;
  Reply slow;
  slow.pieces.push_back(Piece{"late", 300ms, {}});
  fake.route("GET", "/slow", slow);

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
    std::string expected;  // one-line error, or the body
  };
  const std::vector<Case> cases = {
      {"connect time-out during TLS", silent_url, 200ms, 10s,
       "GET " + silent_url + ": TLS handshake with 127.0.0.1: connect timed out"},
      {"total time-out first", silent_url, 10s, 200ms, "GET " + silent_url + ": request timed out"},
      {"slow answer after the set-up", fake.url("/slow"), 100ms, 10s, "late"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(c.url);
    request.connect_timeout = c.connect;
    request.timeout = c.total;
    const auto start = std::chrono::steady_clock::now();
    auto result = run(fetch(request));
    ASSERT_TRUE(result.has_value());
    const std::string got = result->ok() ? (*result)->body : result->error().one_line();
    EXPECT_EQ(got, c.expected);
    if (!result->ok()) {
      EXPECT_TRUE(result->error().is(ErrorCode::timed_out));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST_F(HttpClientTest, CancellationClosesTheConnection) {
  FakeBackend fake;
  Reply silent;
  silent.hang_before_head = true;
  fake.route("GET", "/silent", silent);
  Reply stalled;
  stalled.hang_after_head = true;
  fake.route("GET", "/stalled", stalled);

  // Cancelled while waiting for the head.
  {
    AsyncTask<Result<Response>> task(io_, send(get(fake.url("/silent"))));
    ASSERT_TRUE(task.run_until([&] { return fake.requests().size() == 1; }, 5s));
    task.cancel();
    ASSERT_TRUE(task.run_until_done(2s));
    ASSERT_FALSE(task.result().ok());
    EXPECT_EQ(task.result().error().one_line(), "GET " + fake.url("/silent") + ": request cancelled");
    EXPECT_TRUE(task.result().error().is(ErrorCode::cancelled));
    EXPECT_TRUE(fake.wait_for_closed_by_client(1, 5s));
  }
  // Cancelled while waiting for the body.
  {
    auto response = run(send(get(fake.url("/stalled"))));
    ASSERT_TRUE(response && response->ok());
    AsyncTask<Result<BodyPiece>> read(io_, (*response)->read_some(30s));
    EXPECT_FALSE(read.run_until_done(50ms));
    read.cancel();
    ASSERT_TRUE(read.run_until_done(2s));
    ASSERT_FALSE(read.result().ok());
    EXPECT_EQ(read.result().error().one_line(), "request cancelled");
    EXPECT_TRUE(read.result().error().is(ErrorCode::cancelled));
    EXPECT_TRUE(fake.wait_for_closed_by_client(2, 5s));
  }
}

TEST_F(HttpClientTest, DroppingTheResponseClosesTheConnection) {
  FakeBackend fake;
  Reply stalled;
  stalled.hang_after_head = true;
  fake.route("GET", "/stalled", stalled);
  {
    auto response = run(send(get(fake.url("/stalled"))));
    ASSERT_TRUE(response && response->ok());
    EXPECT_EQ((*response)->status(), 200u);
  }
  EXPECT_TRUE(fake.wait_for_closed_by_client(1, 5s));
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTen) {
  FakeBackend fake;
  fake.set_handler([](const testing::RecordedRequest& req) {
    if (req.path.starts_with("/hop/")) {
      const int left = std::stoi(req.path.substr(5));
      if (left > 0) return Reply::redirect(302, fmt::format("/hop/{}", left - 1));
      return Reply::text(200, "arrived");
    }
    if (req.path == "/see-other") return Reply::redirect(303, "/final");
    if (req.path == "/temporary") return Reply::redirect(307, "final");
    if (req.path == "/final") return Reply::text(200, req.method + ":" + req.body);
    return Reply::text(404, "");
  });
  const struct {
    const char* name;
    const char* path;
    Method method;
    const char* error;  // cause after the context, or nullptr
    const char* body;
    std::size_t requests;
  } cases[] = {
      {"ten hops", "/hop/10", Method::get, nullptr, "arrived", 11},
      {"eleven hops", "/hop/11", Method::get, "too many redirects (more than 10)", nullptr, 11},
      {"303 turns POST into GET", "/see-other", Method::post, nullptr, "GET:", 2},
      {"307 keeps POST and body", "/temporary", Method::post, nullptr, "POST:payload", 2},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = get(fake.url(c.path));
    request.method = c.method;
    if (c.method == Method::post) request.body = "payload";
    auto result = run(fetch(request));
    ASSERT_TRUE(result.has_value());
    const std::size_t seen = fake.requests().size() - before;
    before += seen;
    EXPECT_EQ(seen, c.requests);
    if (c.error != nullptr) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error().one_line(),
                fmt::format("{} {}: {}", method_name(c.method), fake.url(c.path), c.error));
      continue;
    }
    ASSERT_TRUE(result->ok()) << result->error().one_line();
    EXPECT_EQ((*result)->body, c.body);
    EXPECT_NE((*result)->url, fake.url(c.path));
  }
}

// What a redirect keeps of the caller's headers: credentials only within the origin, the body's
// own headers only with the body. Names match in any letter case.
TEST_F(HttpClientTest, RedirectsDropCredentialsAcrossOriginsAndBodyHeadersWithTheBody) {
  FakeBackend other;
  other.route("GET", "/land", Reply::text(200, "landed"));
  other.route("POST", "/land", Reply::text(200, "landed"));
  FakeBackend origin;
  origin.route("GET", "/land", Reply::text(200, "landed"));
  origin.route("POST", "/land", Reply::text(200, "landed"));
  origin.route("GET", "/away", Reply::redirect(302, other.url("/land")));
  origin.route("GET", "/near", Reply::redirect(302, "/land"));
  origin.route("POST", "/see-other", Reply::redirect(303, "/land"));
  origin.route("POST", "/temporary", Reply::redirect(307, "/land"));
  const std::vector<Header> sent = {{"Authorization", "Bearer t"},     {"COOKIE", "c=1"},
                                    {"Proxy-Authorization", "Basic p"}, {"www-authenticate", "w"},
                                    {"Content-Type", "application/json"}, {"content-ENCODING", "identity"},
                                    {"Content-Language", "en"},         {"Content-Location", "/x"},
                                    {"X-Kept", "always"}};
  const std::vector<std::string> credentials = {"authorization", "cookie", "proxy-authorization", "www-authenticate"};
  const std::vector<std::string> body_headers = {"content-type", "content-encoding", "content-language",
                                                 "content-location"};
  const struct {
    const char* name;
    const char* path;
    Method method;
    FakeBackend* lands_on;
    bool credentials_kept;
    bool body_headers_kept;
  } cases[] = {
      {"another origin", "/away", Method::get, &other, false, true},
      {"the same origin", "/near", Method::get, &origin, true, true},
      {"303 turns POST into GET", "/see-other", Method::post, &origin, true, false},
      {"307 keeps POST and body", "/temporary", Method::post, &origin, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The origin records the first request too: the landing is the newest request for /land.
    const auto landings = [&c] {
      std::vector<testing::RecordedRequest> out;
      for (auto& r : c.lands_on->requests()) {
        if (r.path == "/land") out.push_back(std::move(r));
      }
      return out;
    };
    const std::size_t before = landings().size();
    Request request = get(origin.url(c.path));
    request.method = c.method;
    if (c.method == Method::post) request.body = "payload";
    request.headers = sent;
    auto result = run(fetch(request));
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().one_line() : "no result");
    const std::vector<testing::RecordedRequest> seen = landings();
    ASSERT_EQ(seen.size(), before + 1);
    const testing::RecordedRequest& landed = seen.back();
    for (const std::string& name : credentials) EXPECT_EQ(landed.header(name).has_value(), c.credentials_kept) << name;
    for (const std::string& name : body_headers) EXPECT_EQ(landed.header(name).has_value(), c.body_headers_kept) << name;
    EXPECT_EQ(landed.header("x-kept"), std::optional<std::string>("always"));
  }
}

TEST_F(HttpClientTest, LargeBodiesArriveIntact) {
  FakeBackend fake;
  const std::string big = pattern_bytes(20 * 1024 * 1024);
  Reply whole = Reply::text(200, big, "application/octet-stream");
  Reply chunked;
  chunked.framing = Framing::chunked;
  for (std::size_t at = 0; at < big.size(); at += 1'000'003) chunked.pieces.push_back(Piece{big.substr(at, 1'000'003), {}, {}});
  fake.route("GET", "/whole", whole);
  fake.route("GET", "/chunked", chunked);
  fake.route("POST", "/upload", Reply::text(200, "ok"));
  for (const char* path : {"/whole", "/chunked"}) {
    SCOPED_TRACE(path);
    auto result = run(fetch(get(fake.url(path))), 60s);
    ASSERT_TRUE(result && result->ok());
    ASSERT_EQ((*result)->body.size(), big.size());
    EXPECT_TRUE((*result)->body == big);
  }
  Request upload = get(fake.url("/upload"));
  upload.method = Method::post;
  upload.body = big;
  auto result = run(fetch(upload), 60s);
  ASSERT_TRUE(result && result->ok());
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2].body == big);
}

// The read buffers grow for a burst and shrink again while a stream trickles: neither may
// lose, repeat or reorder a byte, bytes already buffered when the size changes included.
TEST_F(HttpClientTest, BurstsAndTricklesArriveIntactWhateverTheReadSize) {
  FakeBackend fake;
  const std::string big = pattern_bytes(300 * 1024);
  std::vector<Piece> pieces;
  std::vector<std::pair<std::shared_ptr<Gate>, std::size_t>> releases;  // gate, body size after it
  std::string expected;
  auto add = [&](std::string bytes) {
    auto gate = std::make_shared<Gate>();
    expected += bytes;
    releases.emplace_back(gate, expected.size());
    pieces.push_back(Piece{std::move(bytes), {}, gate});
  };
  add(big);
  for (int i = 0; i < 6; ++i) add("tick " + std::to_string(i));
  add(big);
  add("tock");
  add(big.substr(0, 70'000));
  fake.route("POST", "/s", Reply::event_stream(pieces));
  Request request = get(fake.url("/s"));
  request.method = Method::post;
  auto response = run(send(request));
  ASSERT_TRUE(response && response->ok());
  Response& r = response->value();
  std::string got;
  for (const auto& [gate, until] : releases) {
    gate->open();
    while (got.size() < until) {
      auto piece = run(r.read_some(5s));
      ASSERT_TRUE(piece && piece->ok());
      ASSERT_EQ((*piece)->kind, BodyPiece::Kind::data);
      got.append((*piece)->bytes);
    }
    ASSERT_EQ(got.size(), until) << "a read ran past a piece the server still held";
  }
  auto end = run(r.read_some(5s));
  ASSERT_TRUE(end && end->ok());
  EXPECT_EQ((*end)->kind, BodyPiece::Kind::end);
  EXPECT_TRUE(got == expected);
}

TEST_F(HttpClientTest, ReadPrefixStopsEarlyOnAnEndlessBody) {
  FakeBackend fake;
  Reply endless = Reply::text(500, std::string(3000, 'e'));
  endless.declared_length = std::size_t{1} << 40;
  endless.pieces.push_back(Piece{"never sent", {}, std::make_shared<Gate>()});
  fake.route("GET", "/err", endless);
  fake.route("GET", "/short", Reply::text(503, "brief"));

  auto response = run(send(get(fake.url("/err"))));
  ASSERT_TRUE(response && response->ok());
  EXPECT_EQ((*response)->status_text(), "500 Internal Server Error");
  const std::size_t want = prefix_bytes_for_chars(500);
  auto prefix = run((*response)->read_prefix(want), 5s);
  ASSERT_TRUE(prefix && prefix->ok());
  EXPECT_EQ(**prefix, std::string(want, 'e'));
  EXPECT_TRUE(fake.wait_for_closed_by_client(1, 5s));

  auto brief = run(send(get(fake.url("/short"))));
  ASSERT_TRUE(brief && brief->ok());
  auto all = run((*brief)->read_prefix(want));
  ASSERT_TRUE(all && all->ok());
  EXPECT_EQ(**all, "brief");
}

// The sink sees the body in order across many reads; its refusal ends the read with its own
// error and closes the connection, though the server has more to send.
TEST_F(HttpClientTest, ReadToFeedsTheSinkUntilItRefuses) {
  FakeBackend fake;
  const std::string big = pattern_bytes(300 * 1024);
  Reply held = Reply::text(200, big, "application/octet-stream");
  held.pieces.push_back(Piece{"never sent", {}, std::make_shared<Gate>()});
  fake.route("GET", "/held", held);
  auto response = run(send(get(fake.url("/held"))));
  ASSERT_TRUE(response && response->ok());
  std::string got;
  const BodySink sink = [&got, &big](std::string_view bytes) -> Status {
    got.append(bytes);
    if (got.size() < big.size()) return Status();
    return Error("disk full");
  };
  auto read = run((*response)->read_to(sink));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error().one_line(), "disk full");
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(fake.wait_for_closed_by_client(1, 5s));
}

// Chunked framing written raw, as a server may cut it: every byte in a TCP segment of its own,
// chunk extensions and a trailer; bytes after the end of a body; and framing lines that never
// end, which must fail the read rather than be held without bound.
TEST_F(HttpClientTest, RawChunkFramingAndTrailingBytes) {
  auto raw = [](std::vector<std::string> parts, bool chunked, std::chrono::milliseconds gap = 0ms) {
    Reply r;
    r.framing = Framing::close_delimited;  // the head names the framing itself
    if (chunked) r.headers.emplace_back("Transfer-Encoding", "chunked");
    for (auto& part : parts) r.pieces.push_back(Piece{std::move(part), gap, {}});
    return r;
  };
  auto bytewise = [&](std::string text) {
    std::vector<std::string> parts;
    for (char c : text) parts.emplace_back(1, c);
    return raw(std::move(parts), true, 1ms);
  };
  Reply trailing = Reply::text(200, "exact");
  trailing.pieces.push_back(Piece{"EXTRA BYTES", {}, {}});
  trailing.declared_length = 5;
  const std::string endless(200 * 1024, 'x');
  Reply long_extension = raw({"4;ext=" + endless}, true);
  long_extension.pieces.push_back(Piece{"never sent", {}, std::make_shared<Gate>()});
  Reply long_trailer = raw({"4\r\nbody\r\n0\r\nX-Trailer: " + endless}, true);
  long_trailer.pieces.push_back(Piece{"never sent", {}, std::make_shared<Gate>()});
  const struct {
    const char* name;
    Reply reply;
    const char* body;   // nullptr: the read fails with `error`
    const char* error;
  } cases[] = {
      {"byte by byte, extensions and trailer",
       bytewise("3;a=1;b=\"q\"\r\nabc\r\n01\r\nd\r\n0;last\r\nX-Sum: 4\r\nX-More: y\r\n\r\n"), "abcd", nullptr},
      {"bytes after the final chunk", raw({"2\r\nab\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"}, true), "ab", nullptr},
      {"bytes after a content-length body", trailing, "exact", nullptr},
      {"chunk extension that never ends", long_extension, nullptr, "reading response body: header limit exceeded"},
      {"trailer that never ends", long_trailer, nullptr, "reading response body: header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend fake;
    fake.route("GET", "/raw", c.reply);
    Request request = get(fake.url("/raw"));
    request.timeout = 3s;
    auto result = run(fetch(request), 5s);
    ASSERT_TRUE(result.has_value()) << "no answer in time";
    if (c.body == nullptr) {
      ASSERT_FALSE(result->ok()) << (*result)->body.size();
      EXPECT_EQ(result->error().one_line(), c.error);
      EXPECT_TRUE(fake.wait_for_closed_by_client(1, 5s));
      continue;
    }
    ASSERT_TRUE(result->ok()) << result->error().one_line();
    EXPECT_EQ((*result)->body, c.body);
  }
}

TEST_F(HttpClientTest, HugeTimeoutSettingsDoNotOverflow) {
  FakeBackend fake;
  fake.route("GET", "/x", Reply::text(200, "fine"));
  Request request = get(fake.url("/x"));
  request.timeout = saturating_seconds(std::numeric_limits<std::uint64_t>::max());
  request.connect_timeout = saturating_seconds(std::numeric_limits<std::uint64_t>::max());
  auto result = run(fetch(request));
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().one_line() : "no answer");
  EXPECT_EQ((*result)->body, "fine");
  auto piece = run(send(request));
  ASSERT_TRUE(piece && piece->ok());
  auto body = run((*piece)->read_some(saturating_seconds(std::numeric_limits<std::uint64_t>::max())));
  ASSERT_TRUE(body && body->ok());
  EXPECT_EQ((*body)->bytes, "fine");
}

#if defined(__linux__)
// The client's socket, found through its peer port, must not leak into child processes, and
// small writes (streamed requests) must not wait for Nagle.
TEST_F(HttpClientTest, SocketsAreCloseOnExecWithNoDelay) {
  FakeBackend fake;
  Reply stalled;
  stalled.hang_after_head = true;
  fake.route("GET", "/stalled", stalled);
  auto response = run(send(get(fake.url("/stalled"))));
  ASSERT_TRUE(response && response->ok());
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != fake.port()) continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    int nodelay = 0;
    socklen_t size = sizeof(nodelay);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0) << "fd " << fd;
  }
  EXPECT_EQ(found, 1);
}
#endif

TEST_F(HttpClientTest, HttpProxyFromTheEnvironment) {
  FakeBackend fake;
  fake.route("GET", "/v1/models", Reply::json(200, "{\"data\":[]}"));
  FakeProxy proxy(fake.port());
  ScopedEnv http_proxy("http_proxy", fmt::format("http://user:secret@127.0.0.1:{}", proxy.port()));

  // A name only the proxy knows: the client must not resolve it itself.
  auto result = run(fetch(get("http://backend.test/v1/models")));
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().one_line() : "no answer");
  EXPECT_EQ((*result)->status, 200u);
  ASSERT_EQ(proxy.request_lines(), std::vector<std::string>{"GET http://backend.test/v1/models"});
  EXPECT_EQ(proxy.authorizations(), std::vector<std::string>{"Basic dXNlcjpzZWNyZXQ="});
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/models");
  EXPECT_EQ(seen[0].header("host"), "backend.test");

  // no_proxy exempts the loopback backend: it is reached directly.
  {
    ScopedEnv no_proxy("no_proxy", "localhost, 127.0.0.1");
    auto direct = run(fetch(get(fake.url("/v1/models"))));
    ASSERT_TRUE(direct && direct->ok());
    EXPECT_EQ(proxy.request_lines().size(), 1u);
    EXPECT_EQ(fake.requests().size(), 2u);
  }
  // An unusable setting fails the request rather than bypassing the proxy.
  ScopedEnv bad("http_proxy", "socks5://127.0.0.1:1");
  auto refused = run(fetch(get(fake.url("/v1/models"))));
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().plain(), "GET " + fake.url("/v1/models"));
}

// A trust-store file holding one certificate, removed with the guard (also when a test fails).
struct TrustFile {
  explicit TrustFile(const testing::TlsIdentity& id) : path(testing::write_temp_file("ca", id.cert_pem)) {}
  ~TrustFile() { std::filesystem::remove(path); }
  TrustFile(const TrustFile&) = delete;
  TrustFile& operator=(const TrustFile&) = delete;
  std::string path;
};

using HttpTlsTest = HttpClientTest;

TEST_F(HttpTlsTest, VerifiesThePeerAgainstTheTrustStore) {
  const auto good = testing::make_self_signed_identity({"IP:127.0.0.1", "DNS:tls.test"});
  const auto other_name = testing::make_self_signed_identity({"DNS:other.test"});
  const TrustFile good_ca_file(good);
  const TrustFile other_ca_file(other_name);
  const std::string& good_ca = good_ca_file.path;
  const std::string& other_ca = other_ca_file.path;
  const struct {
    const char* name;
    const testing::TlsIdentity* server;
    std::string trusted;
    const char* cause;  // nullptr: success
  } cases[] = {
      {"trusted, address in the certificate", &good, good_ca, nullptr},
      {"trusted, address not in the certificate", &other_name, other_ca, "certificate verify failed: IP address mismatch"},
      {"untrusted", &good, other_ca, "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv cert_file("SSL_CERT_FILE", c.trusted);
    FakeBackend fake(*c.server);
    fake.route("GET", "/healthz", Reply::text(200, "ok"));
    auto result = run(fetch(get(fake.url("/healthz"))));
    ASSERT_TRUE(result.has_value());
    if (c.cause == nullptr) {
      ASSERT_TRUE(result->ok()) << result->error().one_line();
      EXPECT_EQ((*result)->body, "ok");
      ASSERT_EQ(fake.requests().size(), 1u);
      EXPECT_EQ(fake.requests()[0].sni, "");  // no SNI for an address
      continue;
    }
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().plain(), "GET " + fake.url("/healthz"));
    EXPECT_NE(result->error().one_line().find(std::string("TLS handshake with 127.0.0.1: ") + c.cause),
              std::string::npos)
        << result->error().one_line();
    EXPECT_TRUE(fake.requests().empty());
  }
}

TEST_F(HttpTlsTest, HttpsProxyTunnelsWithConnectAndChecksTheName) {
  const auto id = testing::make_self_signed_identity({"DNS:tls.test"});
  const TrustFile ca(id);
  ScopedEnv cert_file("SSL_CERT_FILE", ca.path);
  FakeBackend fake(id);
  fake.route("GET", "/healthz", Reply::text(200, "tunnelled"));
  FakeProxy proxy(fake.port());
  ScopedEnv https_proxy("https_proxy", fmt::format("127.0.0.1:{}", proxy.port()));

  auto result = run(fetch(get("https://tls.test/healthz")));
  ASSERT_TRUE(result && result->ok()) << (result ? result->error().one_line() : "no answer");
  EXPECT_EQ((*result)->body, "tunnelled");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].sni, "tls.test");
  EXPECT_EQ(fake.requests()[0].header("host"), "tls.test");

  auto mismatch = run(fetch(get("https://wrong.test:8443/healthz")));
  ASSERT_TRUE(mismatch && !mismatch->ok());
  EXPECT_EQ(mismatch->error().one_line(),
            "GET https://wrong.test:8443/healthz: TLS handshake with wrong.test: certificate verify failed: "
            "hostname mismatch");
  EXPECT_EQ(proxy.request_lines(), (std::vector<std::string>{"CONNECT tls.test:443", "CONNECT wrong.test:8443"}));
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace velloc::node::http
