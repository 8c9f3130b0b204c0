/*
 * Tests BackendClient: create trims trailing slashes from the base URL and keeps the kind, and
 * list_models turns the JSON of GET /v1/models into ModelInfo entries, fails with a layered error
 * within a time bound, and caps the body at 16 MiB. The helpers build a client with short
 * time-outs and run one listing on its own io_context, so each case starts from nothing. Every
 * case serves its answer from a FakeBackend route.
 */
#include "node/src/backend/backend_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "node/tests/support/fake_backend.h"
#include "node/tests/support/run_async.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::Reply;

// The 1.5 s listing time-out is the longest any error case below may wait, which keeps each of
// them under the 4 s bound that ListModelsErrors checks.
Timings fast_timings() {
  Timings t;
  t.backend_connect_timeout = 2s;
  // Only the silent backend waits this out; every other answer must come well within it, also the
  // first request of a Wine process on a busy machine (at 300 ms it sometimes did not).
  t.list_models_timeout = 1500ms;
  return t;
}

// The kind defaults to "lmstudio"; the shapes test passes "llamacpp-rpc" and expects it back in
// every ModelInfo.
std::shared_ptr<const BackendClient> fast_client_for(std::string url, std::string kind = "lmstudio") {
  auto client = BackendClient::create(url, kind, fast_timings());
  EXPECT_TRUE(client.ok());
  return *client;
}

// run_for allows 5 s, over three times the 1.5 s listing time-out, so a listing that hangs shows
// up as the error "list_models did not finish" instead of stalling the test.
Result<std::vector<ModelInfo>> list(const std::shared_ptr<const BackendClient>& client) {
  boost::asio::io_context io;
  auto result = testing::run_for(io, client->list_models(), 5s);
  if (!result) return Error("list_models did not finish");
  return std::move(*result);
}

// Every trailing slash goes, so "///" leaves an empty base URL; the kind is returned as given.
TEST(BackendClientTest, CreateStripsEveryTrailingSlash) {
  EXPECT_EQ((*BackendClient::create("http://h:1///", "k"))->base_url(), "http://h:1");
  EXPECT_EQ((*BackendClient::create("///", "k"))->base_url(), "");
  EXPECT_EQ((*BackendClient::create("http://h/a/", "llamacpp-rpc"))->kind(), "llamacpp-rpc");
}

// Only elements that are objects with a string id are kept, in order, including the empty id and
// duplicates; everything else is skipped without failing the listing.
TEST(BackendClientTest, ListModelsShapes) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> ids;  // expected, in order
  } cases[] = {
      {"mixed elements", R"({"data":[{"id":"a"},{"id":5},"s",{"x":1},{"object":"model","id":"c","owned_by":"me"}]})",
       {"a", "c"}},
      {"repeated key: last wins", R"({"data":[{"id":"first","id":"second"}],"data2":[]})", {"second"}},
      {"repeated data: last wins", R"({"data":[{"id":"x"}],"data":[{"id":"y"}]})", {"y"}},
      {"null, object and array ids skipped", R"({"data":[{"id":null},{"id":{}},{"id":[]},{"id":""}]})", {""}},
      {"duplicates kept", R"({"data":[{"id":"m"},{"id":"m"}]})", {"m", "m"}},
      {"no data", R"({"object":"list"})", {}},
      {"top-level array", R"([])", {}},
      {"data is an object", R"({"data":{"id":"a"}})", {}},
      {"trailing white space", "{\"data\":[{\"id\":\"a\"}]} \r\n\t", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend per case, so requests() holds only this listing: one GET of /v1/models with
    // an empty body.
    FakeBackend backend;
    backend.route("GET", "/v1/models", Reply::json(200, c.body));
    auto models = list(fast_client_for(backend.url("/"), "llamacpp-rpc"));
    ASSERT_TRUE(models.ok()) << models.error().one_line();
    std::vector<ModelInfo> expected;
    for (const auto& id : c.ids) expected.push_back(ModelInfo{id, "llamacpp-rpc", true});
    EXPECT_EQ(*models, expected);
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(backend.requests()[0].target, "/v1/models");
    EXPECT_EQ(backend.requests()[0].body, "");
  }
}

TEST(BackendClientTest, ListModelsErrors) {
  FakeBackend backend;
  backend.route("GET", "/bad/v1/models", Reply::json(200, "not json"));
  backend.route("GET", "/trailing/v1/models", Reply::json(200, R"({"data":[]} x)"));
  Reply held = Reply::json(404, "never read");
  held.hang_after_head = true;  // a body that never ends: reading it would take the whole time-out
  backend.route("GET", "/missing/v1/models", held);
  Reply silent;
  silent.hang_before_head = true;
  backend.route("GET", "/silent/v1/models", silent);
  Reply cut = Reply::json(200, R"({"data":[)");
  cut.close_mid_body = true;
  backend.route("GET", "/cut/v1/models", cut);

  std::string refused_url;
  {
    // The backend is destroyed at the end of this block, leaving its URL for the
    // connection-refused case.
    FakeBackend gone;
    refused_url = gone.url();
  }

  // plain() is the outermost context; has_cause says whether another error lies under it (a chain
  // longer than one). A 404 has no cause: the status line alone decides, and the body is never
  // read.
  struct Case {
    const char* name;
    std::string base;
    std::string plain;          // outermost context
    bool has_cause;
  } cases[] = {
      {"not json", backend.url("/bad"), "parsing model list", true},
      {"json then text", backend.url("/trailing"), "parsing model list", true},
      {"404", backend.url("/missing"), "backend returned 404 Not Found for " + backend.url("/missing/v1/models"),
       false},
      {"no answer within the time-out", backend.url("/silent"), "GET " + backend.url("/silent/v1/models"), true},
      {"body cut short", backend.url("/cut"), "parsing model list", true},
      {"connection refused", refused_url, "GET " + refused_url + "/v1/models", true},
      {"only slashes", "///", "GET /v1/models", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto models = list(fast_client_for(c.base));
    ASSERT_FALSE(models.ok());
    EXPECT_EQ(models.error().plain(), c.plain);
    EXPECT_EQ(models.error().chain().size() > 1, c.has_cause) << models.error().one_line();
    // A case that read the hanging 404 body, or waited longer than the listing time-out, would
    // break this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

// A backend that streams an endless model list: the listing stops at 16 MiB instead of holding
// all that arrives within its time-out; a list of exactly 16 MiB still parses.
TEST(BackendClientTest, ListModelsBoundsTheBody) {
  // 16 MiB is 16,777,216 bytes; the second case pads the document with spaces to exactly that
  // size.
  constexpr size_t kBound = size_t{16} << 20;
  const std::string document = R"({"data":[{"id":"a"}]})";
  Reply endless;
  endless.headers.emplace_back("Content-Type", "application/json");
  endless.framing = testing::Framing::chunked;
  endless.pieces.push_back({R"({"data":[)", {}, {}});
  // Seventeen pieces of 1 MiB follow the opening bracket, and then a piece behind a gate that
  // never opens, so the body never ends and only the size bound can stop the read.
  for (int i = 0; i < 17; ++i) endless.pieces.push_back({std::string(1u << 20, ' '), {}, {}});
  endless.pieces.push_back({"", {}, std::make_shared<testing::Gate>()});  // never opened
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;  // one_line(); nullopt: the list {a}
  } cases[] = {
      {"endless body", endless, "parsing model list: body larger than 16 MiB"},
      {"list of exactly 16 MiB", Reply::json(200, document + std::string(kBound - document.size(), ' ')), std::nullopt},
  };
  Timings timings = fast_timings();
  timings.list_models_timeout = 20s;  // far longer than reading the bound takes, even in a sanitizer build
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.route("GET", "/v1/models", c.reply);
    boost::asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto listed =
        testing::run_for(io, (*BackendClient::create(backend.url(), "lmstudio", timings))->list_models(), 30s);
    // Ending well before the 20 s time-out shows that the bound, not the time-out, ended the
    // endless read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, timings.list_models_timeout);
    ASSERT_TRUE(listed.has_value());
    const Result<std::vector<ModelInfo>>& models = *listed;
    if (c.error) {
      ASSERT_FALSE(models.ok());
      EXPECT_EQ(models.error().one_line(), *c.error);
    } else {
      ASSERT_TRUE(models.ok()) << models.error().one_line();
      EXPECT_EQ(*models, (std::vector<ModelInfo>{{"a", "lmstudio", true}}));
    }
  }
}

}  // namespace
}  // namespace velloc::node
