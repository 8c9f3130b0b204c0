/*
 * Runs InferenceJob end to end against a FakeBackend through JobHarness. Each test routes canned
 * replies (event streams, whole bodies, error statuses, hangs, cut connections), admits jobs,
 * drains the outbound queue and checks the chunk, done and error messages each job sent. The tests
 * cover event-stream parsing and its edge cases, idle and total time-outs, the 64 MiB bound,
 * back-pressure from a full queue, repeated job ids and cancellation. Each job checked must end in
 * exactly one final message, and once jobs settle the running counter and the job map must both be
 * back at zero.
 */
#include "node/src/backend/inference_job.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "node/tests/backend/job_harness.h"
#include "node/tests/support/fake_backend.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using test::JobHarness;
using testing::FakeBackend;
using testing::Gate;
using testing::Piece;
using testing::piece;
using testing::Reply;

// Dereferences the creation result unchecked, so every URL used here must be accepted by create;
// the "no url" case expects its failure at the POST instead.
std::shared_ptr<const BackendClient> client_for(const std::string& url) { return *BackendClient::create(url, "lmstudio"); }

// Starts a fake backend only to take its URL; the backend is destroyed on return, so connections
// to that port are expected to be refused.
std::string refused_url() {
  FakeBackend gone;
  return gone.url();
}

// A chunked event stream of `pieces` under another Content-Type, or none.
Reply typed_stream(std::vector<Piece> pieces, std::optional<std::string> content_type) {
  // Starts from an ordinary event stream so the body keeps its chunked pieces and timing.
  Reply r = Reply::event_stream(std::move(pieces));
  // Drops every header the event-stream reply set, including its Content-Type, before the optional
  // replacement goes in.
  r.headers.clear();
  if (content_type) r.headers.emplace_back("Content-Type", *content_type);
  return r;
}

// Cycles through the lowercase letters, so a prefix of one length differs from a prefix of
// another; the 2000-byte error bodies below are expected cut to their first 500 bytes.
std::string long_body(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// One table of cases, each run in a fresh harness against routes of one shared backend; the path
// prefix in each base URL selects the route.
TEST(InferenceJobTest, Cases) {
  FakeBackend backend;
  // The second event ends in CR LF, and the third piece carries [DONE] followed by another event
  // that must not be delivered.
  backend.route("POST", "/stream/v1/chat/completions",
                Reply::event_stream({piece("data: a\n\n"), piece("data: b\r\n\r\n"), piece("data: [DONE]\n\ndata: after\n\n")}));
  // The body ends inside an event that has no blank line after it, so only "a" is expected.
  backend.route("POST", "/tail/v1/chat/completions", Reply::event_stream({piece("data: a\n\nevent: x\ndata: b\n")}));
  // A two-byte character split across pieces, a CR LF CR LF terminator split between pieces, two
  // data lines in one event (one without a space after the colon) that arrive as separate chunks,
  // and a comment-only event that yields no chunk.
  backend.route("POST", "/split/v1/chat/completions",
                Reply::event_stream({piece("data: \xC3"), piece("\xA9\r\n\r"), piece("\ndata:x\ndata: y\n\n"), piece(": only a comment\n\n")}));
  backend.route("POST", "/plain/v1/chat/completions", Reply::json(200, R"({"choices":[]})"));
  backend.route("POST", "/plain/v1/embeddings", Reply::json(200, R"({"data":[0.5]})"));
  // A 200 with an empty body: as a whole body it yields one empty chunk; as a stream it yields
  // none.
  backend.route("POST", "/empty/v1/chat/completions", Reply::json(200, ""));
  // A body in another charset, expected to arrive converted to UTF-8 as the Content-Type names.
  backend.route("POST", "/latin1/v1/chat/completions", Reply::text(200, "caf\xE9", "text/plain; charset=latin1"));
  backend.route("POST", "/cased/v1/chat/completions",
                Reply::text(200, "data: a\n\ndata: [DONE]\n\n", " Text/Event-Stream ; charset=utf-8"));
  backend.route("POST", "/e404/v1/chat/completions", Reply::text(404, long_body(2000)));
  backend.route("POST", "/e500/v1/chat/completions", Reply::text(500, long_body(2000)));
  // The head arrives but the body never ends, so the 300 ms total time-out stops the body read and
  // the error text after the status stays empty.
  Reply endless_error = Reply::text(503, "overloaded");
  endless_error.hang_after_head = true;
  backend.route("POST", "/e503/v1/chat/completions", endless_error);
  // A stream that sends its head and then nothing, for the idle time-out.
  Reply silent_stream = Reply::event_stream({});
  silent_stream.hang_after_head = true;
  backend.route("POST", "/idle/v1/chat/completions", silent_stream);
  std::vector<Piece> trickle;
  // 100 events 20 ms apart take about 2 s, longer than the 300 ms total time-out, so the job fails
  // after an unknown number of "t" chunks.
  for (int i = 0; i < 100; ++i) trickle.push_back(piece("data: t\n\n", 20ms));
  backend.route("POST", "/trickle/v1/chat/completions", Reply::event_stream(trickle));
  // A 200 head and then silence, so reading the whole body runs into the total time-out.
  Reply held = Reply::json(200, "{}");
  held.hang_after_head = true;
  backend.route("POST", "/held/v1/chat/completions", held);
  // No head at all; the failure is reported against the POST itself.
  Reply silent;
  silent.hang_before_head = true;
  backend.route("POST", "/silent/v1/chat/completions", silent);
  // No Content-Type header, yet the body is still parsed as events.
  backend.route("POST", "/untyped/v1/chat/completions",
                typed_stream({piece("data: a\n\n"), piece("data: b\n\ndata: [DONE]\n\n")}, std::nullopt));
  // Never opened: the stream goes silent after its first event.
  backend.route("POST", "/quiet/v1/chat/completions",
                typed_stream({piece("data: a\n\n"), piece("", 0ms, std::make_shared<Gate>())}, "text/plain"));
  // A text/plain body with no data line before its first blank line, delivered whole as one chunk.
  backend.route("POST", "/noevent/v1/chat/completions",
                typed_stream({piece("{\"id\":1}\n\n"), piece("data: x")}, "text/plain"));
  // The connection closes after the first event, so "a" arrives and then a stream read error.
  Reply cut = Reply::event_stream({piece("data: a\n\n")});
  cut.close_mid_body = true;
  backend.route("POST", "/cut/v1/chat/completions", cut);
  // Taken once so every case that uses it expects the same URL in its error text.
  const std::string refused = refused_url();

  // A case with no error expects InferenceDone; with prefix set, both the chunk list and the error
  // text are matched only as prefixes.
  struct Case {
    const char* name;
    std::string base;  // the backend URL, before the path
    bool stream;
    std::optional<std::string> endpoint;
    std::vector<std::string> chunks;
    std::optional<std::string> error;  // exact inference_error message, or its start with `prefix`
    bool prefix = false;
    // Per-case time-outs handed to the job; the defaults match JobHarness::job's.
    Duration idle = 5s;
    Duration total = 10s;
  } cases[] = {
      {"streamed, [DONE] drops the rest", backend.url("/stream"), true, {}, {"a", "b"}, {}},
      {"largest configured times", backend.url("/stream"), true, {}, {"a", "b"}, {}, false,
       http::saturating_seconds(UINT64_MAX), http::saturating_seconds(UINT64_MAX)},
      {"end of body drops the unterminated tail", backend.url("/tail"), true, {}, {"a"}, {}},
      {"split character and CR LF, data lines kept apart", backend.url("/split"), true, {}, {"\xC3\xA9", "x", "y"}, {}},
      {"non-streamed whole body", backend.url("/plain"), false, {}, {R"({"choices":[]})"}, {}},
      {"embeddings path", backend.url("/plain"), false, "embeddings", {R"({"data":[0.5]})"}, {}},
      {"endpoint differing in case posts to chat", backend.url("/plain"), false, "Embeddings", {R"({"choices":[]})"}, {}},
      {"endpoint with a blank posts to chat", backend.url("/plain"), false, "embeddings ", {R"({"choices":[]})"}, {}},
      {"empty body is one empty chunk", backend.url("/empty"), false, {}, {""}, {}},
      {"charset of the content type", backend.url("/latin1"), false, {}, {"caf\xC3\xA9"}, {}},
      {"streamed request answered in one piece", backend.url("/plain"), true, {}, {R"({"choices":[]})"}, {}},
      {"streamed answer in another charset", backend.url("/latin1"), true, {}, {"caf\xC3\xA9"}, {}},
      {"event-stream media type in any case, with parameters", backend.url("/cased"), true, {}, {"a"}, {}},
      {"event stream without a content type", backend.url("/untyped"), true, {}, {"a", "b"}, {}},
      {"event stream as text/plain, silent after its first event", backend.url("/quiet"), true, {}, {"a"},
       "backend stream idle timeout", false, 150ms, 3s},
      {"streamed answer that ends without an event goes out whole", backend.url("/noevent"), true, {},
       {"{\"id\":1}\n\ndata: x"}, {}},
      {"streamed answer with an empty body gives no chunk", backend.url("/empty"), true, {}, {}, {}},
      {"404 with a long body, streamed", backend.url("/e404"), true, {}, {},
       "backend returned 404 Not Found: " + long_body(500)},
      {"500 with a long body", backend.url("/e500"), false, {}, {},
       "backend returned 500 Internal Server Error: " + long_body(500)},
      {"unreadable error body leaves the text empty", backend.url("/e503"), false, {}, {},
       "backend returned 503 Service Unavailable: ", false, 5s, 300ms},
      {"idle time-out", backend.url("/idle"), true, {}, {}, "backend stream idle timeout", false, 150ms, 10s},
      {"total time-out during the stream", backend.url("/trickle"), true, {}, {"t"}, "reading backend stream: ", true,
       1s, 300ms},
      {"total time-out reading a whole body", backend.url("/held"), false, {}, {}, "reading backend response: ", true,
       5s, 200ms},
      {"total time-out before the head", backend.url("/silent"), true, {}, {},
       "POST " + backend.url("/silent/v1/chat/completions") + ": ", true, 5s, 200ms},
      {"stream cut short", backend.url("/cut"), true, {}, {"a"}, "reading backend stream: ", true},
      {"connection refused", refused, true, {}, {}, "POST " + refused + "/v1/chat/completions: ", true},
      {"URL that does not parse", "no url", true, {}, {}, "POST no url/v1/chat/completions: ", true},
  };
  // A fresh harness per case, so the job map and running counter start empty and "j1" never
  // collides.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobHarness h;
    h.admit(h.job("j1", client_for(c.base), c.stream, c.idle, c.total, c.endpoint));
    // The final message is awaited first, then the bookkeeping; a job's final message can be
    // queued before its map entry is gone.
    ASSERT_TRUE(h.wait_final("j1"));
    ASSERT_TRUE(h.wait_settled());
    const auto messages = h.messages_of("j1");
    std::vector<std::string> chunks;
    for (const auto& m : messages) {
      if (auto* chunk = std::get_if<NodeMessage::InferenceChunk>(&m)) chunks.push_back(chunk->data);
    }
    // With prefix, at least the expected chunks must be there; any later ones are cut off before
    // comparing.
    if (c.prefix) {
      ASSERT_GE(chunks.size(), c.chunks.size());
      chunks.resize(c.chunks.size());  // a trickle leaves an unknown number before the time-out
    }
    EXPECT_EQ(chunks, c.chunks);
    // The final message must be the last one, and there must be exactly one of them.
    ASSERT_TRUE(test::is_final(messages.back()));
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), test::is_final), 1);
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<NodeMessage::InferenceDone>(messages.back()));
    } else {
      auto* e = std::get_if<NodeMessage::InferenceError>(&messages.back());
      ASSERT_NE(e, nullptr);
      if (c.prefix) {
        // The expected text must start the message and something must follow it, such as the
        // transport's own error detail.
        EXPECT_EQ(e->message.substr(0, c.error->size()), *c.error) << e->message;
        EXPECT_GT(e->message.size(), c.error->size());
      } else {
        EXPECT_EQ(e->message, *c.error);
      }
    }
  }
  // Every request from every case reached the backend as a POST carrying the harness's default
  // request body unchanged, with a JSON content type.
  for (const auto& r : backend.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"model":"m"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

// Each event must reach the queue on its own: the second is released only once the test has
// seen the first.
TEST(InferenceJobTest, ChunkLeavesBeforeTheNextEventArrives) {
  // Proves chunks are queued event by event rather than after the whole body: the second event is
  // held behind a gate.
  FakeBackend backend;
  auto gate = std::make_shared<Gate>();
  backend.route("POST", "/v1/chat/completions",
                Reply::event_stream({piece("data: one\n\n"), piece("data: two\n\ndata: [DONE]\n\n", 0ms, gate)}));
  JobHarness h;
  h.admit(h.job("j", client_for(backend.url()), true));
  // Drains until the first message shows up while the gate is still shut.
  ASSERT_TRUE(h.drain_until([&] { return !h.messages_of("j").empty(); }, 5s));
  EXPECT_EQ(h.messages_of("j")[0], NodeMessage(NodeMessage::InferenceChunk{"j", "one"}));
  // A still-closed gate shows the "one" chunk was queued before the backend had sent "two".
  EXPECT_FALSE(gate->is_open());
  gate->open();
  ASSERT_TRUE(h.wait_final("j"));
  const std::vector<NodeMessage> expected = {NodeMessage::InferenceChunk{"j", "one"},
                                             NodeMessage::InferenceChunk{"j", "two"}, NodeMessage::InferenceDone{"j"}};
  EXPECT_EQ(h.messages_of("j"), expected);
  EXPECT_TRUE(h.wait_settled());
}

// Three 20 MiB answers at once: a plain body, about 20 thousand small events, and one single event
// of the full size.
TEST(InferenceJobTest, LargeBodiesArriveIntact) {
  constexpr size_t kSize = 20u << 20;
  std::string plain(kSize, 'x');
  // A letter every 4099 bytes, a stride that does not line up with power-of-two buffer sizes, so a
  // dropped, repeated or shifted range changes the text.
  for (size_t i = 0; i < kSize; i += 4099) plain[i] = static_cast<char>('a' + (i / 4099) % 26);
  std::vector<Piece> events;
  std::vector<std::string> payloads;
  std::string batch;
  // Each payload is its index, a colon and 1000 letters; events are added until payloads times
  // 1024 reaches 20 MiB, and each piece holds only whole events, flushed once the batch passes
  // 60000 bytes.
  for (size_t i = 0; payloads.size() * 1024 < kSize; ++i) {
    std::string p = std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + i % 26));
    batch += "data: " + p + "\n\n";
    payloads.push_back(std::move(p));
    if (batch.size() > 60000) events.push_back(piece(std::exchange(batch, {})));
  }
  // The last partial batch goes out with the terminating [DONE].
  events.push_back(piece(batch + "data: [DONE]\n\n"));
  const std::string huge_event(kSize, 'h');

  FakeBackend backend;
  backend.route("POST", "/plain/v1/chat/completions", Reply::text(200, plain));
  backend.route("POST", "/events/v1/chat/completions", Reply::event_stream(events));
  backend.route("POST", "/one/v1/chat/completions", Reply::event_stream({piece("data: " + huge_event + "\n\n")}));
  JobHarness h;
  // Generous times: sanitizer builds move these bodies many times slower.
  h.admit(h.job("plain", client_for(backend.url("/plain")), false, 60s, 120s));
  h.admit(h.job("events", client_for(backend.url("/events")), true, 60s, 120s));
  h.admit(h.job("one", client_for(backend.url("/one")), true, 60s, 120s));
  // All three run concurrently and are drained together.
  ASSERT_TRUE(h.drain_until([&] { return h.final_of("plain") && h.final_of("events") && h.final_of("one"); }, 120s));
  for (const char* id : {"plain", "events", "one"}) {
    // The streamed text is evaluated only when the expectation fails, that is when the final is an
    // InferenceError, so std::get finds that alternative.
    EXPECT_TRUE(std::holds_alternative<NodeMessage::InferenceDone>(*h.final_of(id)))
        << id << ": " << std::get<NodeMessage::InferenceError>(*h.final_of(id)).message;
  }

  auto data_of = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : h.messages_of(id)) {
      if (auto* c = std::get_if<NodeMessage::InferenceChunk>(&m)) out.push_back(c->data);
    }
    return out;
  };
  const auto plain_chunks = data_of("plain");
  ASSERT_EQ(plain_chunks.size(), 1u);
  // Compared through EXPECT_TRUE so a failure does not print the 20 MiB strings.
  EXPECT_TRUE(plain_chunks[0] == plain);
  EXPECT_TRUE(data_of("events") == payloads);
  const auto one = data_of("one");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0] == huge_event);
  EXPECT_TRUE(h.wait_settled());
}

// A backend cannot make the agent hold more than 64 MiB for one job: an event that never ends,
// or a whole answer (also one to a streamed request that is no event stream).
TEST(InferenceJobTest, EventOrBodyLargerThan64MiBEndsTheJob) {
  // 64 MiB; the unterminated event exceeds it by the "data: " prefix, and each whole body by one
  // byte.
  constexpr size_t kBound = size_t{64} << 20;
  struct Case {
    const char* name;
    bool stream;
    Reply reply;
    std::string error;
  };
  const std::string stream_error = "reading backend stream: event larger than 64 MiB";
  const std::string body_error = "reading backend response: body larger than 64 MiB";
  auto big = [&](size_t n) { return std::string(n, 'x'); };
  std::vector<Case> cases;
  cases.push_back({"event with no end", true, Reply::event_stream({piece("data: " + big(kBound))}), stream_error});
  cases.push_back({"whole body", false, Reply::text(200, big(kBound + 1)), body_error});
  // A JSON reply to a streamed request is read as a whole body and so hits the body bound, not the
  // event bound.
  cases.push_back({"streamed request, no event stream", true, Reply::json(200, big(kBound + 1)), body_error});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    // The reply is moved out of the case, which is why the loop takes cases by non-const
    // reference.
    backend.route("POST", "/v1/chat/completions", std::move(c.reply));
    JobHarness h;
    h.admit(h.job("j", client_for(backend.url()), c.stream, 60s, 120s));
    ASSERT_TRUE(h.wait_final("j", 120s));
    const auto messages = h.messages_of("j");
    // Exactly one message: the error, with no partial chunk before it.
    ASSERT_EQ(messages.size(), 1u);  // no chunk
    const auto* e = std::get_if<NodeMessage::InferenceError>(&messages.back());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message, c.error);
  }
}

// A coordinator that stops reading: the streams stop being read once the queue is full, so
// the queue stays near its mark however fast the backends are, and control messages still go
// in. Waiting for room is not backend silence (the idle time-out is shorter than the stall),
// but the total time-out still ends a job. Once the queue drains, every chunk arrives once, in
// order.
TEST(InferenceJobTest, FullQueueHoldsStreamsBackWithoutLosingAChunk) {
  // High-water mark of 256 KiB (the first field, used as high_water below); the second value is
  // 128 KiB.
  constexpr OutboundLimits kLimits{256u << 10, 128u << 10};
  // Each payload is about 1 KB, so one stream carries about 6 MB, over twenty times the mark.
  constexpr size_t kEvents = 6000;  // about 6 MB per stream, far above the mark
  std::vector<std::string> payloads;
  std::string body;
  for (size_t i = 0; i < kEvents; ++i) {
    payloads.push_back(std::to_string(i) + ":" + std::string(1000, static_cast<char>('a' + i % 26)));
    body += "data: " + payloads.back() + "\n\n";
  }
  body += "data: [DONE]\n\n";
  FakeBackend backend;
  backend.route("POST", "/v1/chat/completions", Reply::event_stream({piece(body)}));

  // Four workers for four jobs.
  JobHarness h(4, kLimits);
  const std::vector<std::string> streams = {"s1", "s2", "s3"};
  // Idle time-outs well below the stall, yet long enough for a sanitizer build's backend to answer
  // on a busy two-core machine (at 600 ms no stream had sent its head there); the late job's total
  // time-out ends inside the stall, with room for its request.
  for (const auto& id : streams) h.admit(h.job(id, client_for(backend.url()), true, 2000ms, 60s));
  // The late job's 4 s total time-out falls inside the 6 s stall, so it must end with an error
  // even though it is held back.
  h.admit(h.job("late", client_for(backend.url()), true, 2000ms, 4000ms));

  // Stalled consumer: nothing is taken out for well over the idle and the late job's total
  // time-outs, while a heartbeat goes in every few milliseconds.
  size_t heartbeats = 0;
  size_t most_queued = 0;
  // Six seconds in which the test thread takes nothing from the queue.
  const auto stall_end = std::chrono::steady_clock::now() + 6000ms;
  while (std::chrono::steady_clock::now() < stall_end) {
    // Control messages must still be accepted while the queue is over its mark.
    ASSERT_TRUE(h.sender().push(NodeMessage::Heartbeat{}));
    ++heartbeats;
    // Peak queue size over the stall, sampled after each heartbeat.
    most_queued = std::max(most_queued, h.queued_bytes());
    std::this_thread::sleep_for(5ms);
  }
  // Each job may push one read (64 KiB at most, as chunk texts a little more) beyond the mark
  // before it sees it; the heartbeats go in whatever the mark.
  const size_t heartbeat_bytes = [] {
    boost::asio::io_context probe;
    auto [s, q] = new_outbound_queue(probe.get_executor());
    s.push(NodeMessage::Heartbeat{});
    return q.queued_bytes();
  }();
  // Bound: 256 KiB mark plus 128 KiB for each of the four jobs (768 KiB in all) plus every
  // heartbeat pushed.
  EXPECT_LE(most_queued, kLimits.high_water + 4 * (128u << 10) + heartbeats * heartbeat_bytes);
  // The peak must reach the mark, or the streams were never held back at all.
  EXPECT_GE(most_queued, kLimits.high_water);  // the streams really were held back

  // Drains the backlog until all four jobs have sent their final message.
  ASSERT_TRUE(h.drain_until([&] { return h.final_of("s1") && h.final_of("s2") && h.final_of("s3") && h.final_of("late"); },
                            60s));
  for (const auto& id : streams) {
    SCOPED_TRACE(id);
    std::vector<std::string> got;
    for (const auto& m : h.messages_of(id)) {
      if (auto* c = std::get_if<NodeMessage::InferenceChunk>(&m)) got.push_back(c->data);
    }
    // Every stream delivered all 6000 payloads once, in order, despite a stall three times its
    // idle time-out.
    EXPECT_TRUE(got == payloads) << got.size() << " chunks of " << payloads.size();
    EXPECT_TRUE(std::holds_alternative<NodeMessage::InferenceDone>(*h.final_of(id)));
  }
  const auto* late = std::get_if<NodeMessage::InferenceError>(h.final_of("late"));
  ASSERT_NE(late, nullptr);
  // The late job ends with the total time-out reported as a stream read error.
  EXPECT_EQ(late->message, "reading backend stream: request timed out");
  // Every heartbeat pushed during the stall was received; none was dropped for lack of room.
  EXPECT_EQ(std::count_if(h.received().begin(), h.received().end(),
                          [](const NodeMessage& m) { return std::holds_alternative<NodeMessage::Heartbeat>(m); }),
            static_cast<std::ptrdiff_t>(heartbeats));
  EXPECT_TRUE(h.wait_settled());
}

// A job id the coordinator reuses while the first job runs: both jobs keep an entry, each end
// removes its own, and a cancel reaches both.
TEST(InferenceJobTest, RepeatedJobIdNeverLeavesTheCountHigh) {
  // Two jobs under one id: both have map entries, and one ending must not remove the other's
  // entry.
  FakeBackend backend;
  auto gate = std::make_shared<Gate>();
  // The slow job's only event waits behind a gate, so it outlives the fast one.
  backend.route("POST", "/slow/v1/chat/completions", Reply::event_stream({piece("data: [DONE]\n\n", 0ms, gate)}));
  backend.route("POST", "/fast/v1/chat/completions", Reply::event_stream({piece("data: [DONE]\n\n")}));
  {
    JobHarness h;
    h.admit(h.job("same", client_for(backend.url("/slow")), true));
    h.admit(h.job("same", client_for(backend.url("/fast")), true));
    // Both admissions hold entries at once, so the map keys are not unique by job id.
    EXPECT_EQ(h.jobs().size(), 2u);
    // The fast job has ended and removed its own entry; the slow one still runs under the same id.
    ASSERT_TRUE(h.wait_until([&] { return h.running().load() == 1 && h.jobs().size() == 1; }, 5s));
    gate->open();
    ASSERT_TRUE(h.wait_settled());
    // A stream of only [DONE] sends just InferenceDone, so two messages means one final per job.
    EXPECT_EQ(h.messages_of("same").size(), 2u);
  }
  {
    FakeBackend backend;
    Reply hanging;
    hanging.hang_before_head = true;
    backend.route("POST", "/hang/v1/chat/completions", hanging);
    JobHarness h;
    h.admit(h.job("dup", client_for(backend.url("/hang")), true));
    h.admit(h.job("dup", client_for(backend.url("/hang")), true));
    // Both requests are in flight before the cancel, so both jobs are running.
    ASSERT_TRUE(backend.wait_for_requests(2, 5s));
    // The cancel returns how many entries it stopped, here both jobs of the id.
    EXPECT_EQ(h.cancel("dup"), 2u);
    // The counter is already down when cancel returns.
    EXPECT_EQ(h.running().load(), 0u);
    // A second cancel finds no entries left.
    EXPECT_EQ(h.cancel("dup"), 0u);
    // The aborted tasks drop their requests: the backend sees both connections closed.
    EXPECT_TRUE(backend.wait_for_closed_by_client(2, 5s));
    // Gives any late message from the aborted jobs time to arrive before checking there is none.
    h.drain_until([] { return false; }, 100ms);
    // A cancelled job sends nothing, not even an error final.
    EXPECT_TRUE(h.messages_of("dup").empty());
  }
}

// A coordinator that sends the next job the moment it reads a job's final message must find
// the slot free: the count is down before the message is in the queue, for every ending.
TEST(InferenceJobTest, SlotIsFreeOnceTheFinalMessageIsQueued) {
  // Three endings (stream done, whole body done, 500 error), rotated over 300 sequential jobs.
  FakeBackend backend;
  backend.route("POST", "/stream/v1/chat/completions", Reply::event_stream({piece("data: 1\n\ndata: [DONE]\n\n")}));
  backend.route("POST", "/plain/v1/chat/completions", Reply::json(200, "{}"));
  backend.route("POST", "/failing/v1/chat/completions", Reply::json(500, "{}"));
  const std::shared_ptr<const BackendClient> clients[] = {
      client_for(backend.url("/stream")), client_for(backend.url("/plain")), client_for(backend.url("/failing"))};
  JobHarness h;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "job-" + std::to_string(i);
    // Only the /stream client is asked to stream.
    h.admit(h.job(id, clients[i % 3], i % 3 == 0));
    // Looks at the queue without pause, as a coordinator's quickest answer would.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Pops straight from the queue in a tight loop instead of the harness's drain.
      while (std::optional<NodeMessage> m = h.queue().try_pop()) {
        if (!test::is_final(*m)) continue;
        ended = true;
        // By the time the final message can be popped, the running count must already be zero.
        EXPECT_EQ(h.running().load(), 0u) << id;
      }
    }
    ASSERT_TRUE(ended) << id;
  }
  EXPECT_TRUE(h.wait_settled());
}

// A job cancelled mid-stream: its second event is held behind a gate until after the cancel.
TEST(InferenceJobTest, CancelledJobSendsNothingMore) {
  FakeBackend backend;
  auto gate = std::make_shared<Gate>();
  backend.route("POST", "/v1/chat/completions",
                Reply::event_stream({piece("data: first\n\n"), piece("data: second\n\ndata: [DONE]\n\n", 0ms, gate)}));
  JobHarness h;
  h.admit(h.job("c", client_for(backend.url()), true));
  // Waits for the first chunk so the cancel lands while the stream is open.
  ASSERT_TRUE(h.drain_until([&] { return !h.messages_of("c").empty(); }, 5s));
  EXPECT_EQ(h.cancel("c"), 1u);
  EXPECT_EQ(h.running().load(), 0u);
  // Cancelling must close the job's connection to the backend.
  EXPECT_TRUE(backend.wait_for_closed_by_client(1, 5s));
  // Releasing the second event after the cancel must not produce another chunk.
  gate->open();
  h.drain_until([] { return false; }, 100ms);
  EXPECT_EQ(h.messages_of("c").size(), 1u);
  // The map entry is gone right after the cancel, without the job sending a final.
  EXPECT_EQ(h.jobs().size(), 0u);
}

// Many jobs against fast, refused and hanging backends, cancelled at random moments. After
// each cancel the test pushes a marker into the same queue: nothing of that job may follow it.
TEST(InferenceJobTest, CancellationStress) {
  // Routes that finish quickly, trickle, hang before or after the head, and a refused port.
  FakeBackend backend;
  backend.route("POST", "/fast/v1/chat/completions",
                Reply::event_stream({piece("data: 1\n\n"), piece("data: 2\n\n"), piece("data: [DONE]\n\n")}));
  backend.route("POST", "/plain/v1/chat/completions", Reply::json(200, "{}"));
  std::vector<Piece> slow;
  // Five events 3 ms apart, so a cancel can land between them.
  for (int i = 0; i < 5; ++i) slow.push_back(piece("data: s\n\n", 3ms));
  backend.route("POST", "/slow/v1/chat/completions", Reply::event_stream(slow));
  Reply before;
  before.hang_before_head = true;
  backend.route("POST", "/hang/v1/chat/completions", before);
  Reply after = Reply::event_stream({});
  after.hang_after_head = true;
  backend.route("POST", "/stall/v1/chat/completions", after);
  const std::vector<std::shared_ptr<const BackendClient>> clients = {
      client_for(backend.url("/fast")), client_for(backend.url("/plain")), client_for(backend.url("/slow")),
      client_for(backend.url("/hang")), client_for(backend.url("/stall")), client_for(refused_url())};

  // Eight workers.
  JobHarness h(8);
  // A fixed seed makes the choice of backends, pauses and cancels the same on every run.
  std::mt19937 rng(7);
  std::set<std::string> cancelled;
  // An InferenceError with this exact text is recognised below as a marker rather than a job
  // message.
  const std::string marker = "\x01" "cancel marker";
  constexpr int kJobs = 1000, kWave = 100;
  for (int wave = 0; wave < kJobs / kWave; ++wave) {
    std::vector<std::string> ids;
    for (int i = 0; i < kWave; ++i) {
      ids.push_back("job-" + std::to_string(wave * kWave + i));
      // About three in four jobs stream; 400 ms idle and 800 ms total time-outs end the hanging
      // jobs that are not cancelled.
      h.admit(h.job(ids.back(), clients[rng() % clients.size()], rng() % 4 != 0, 400ms, 800ms));
      // Random short pauses spread admissions so cancels meet jobs at different stages.
      if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
    // Cancels half of each wave of 100, chosen at random, some of which may have ended already.
    std::shuffle(ids.begin(), ids.end(), rng);
    for (int i = 0; i < kWave / 2; ++i) {
      if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      h.cancel(ids[i]);
      // Pushed after the cancel returns, so any message of that job queued later shows up behind
      // its marker.
      h.push_marker(NodeMessage::InferenceError{ids[i], marker});
      cancelled.insert(ids[i]);
    }
  }
  // Every job, cancelled or not, must clear its count and entry.
  ASSERT_TRUE(h.wait_settled(30s)) << "running " << h.running().load() << ", entries " << h.jobs().size();
  // Jobs that were not cancelled end by themselves; wait for their last words.
  ASSERT_TRUE(h.drain_until(
      [&] {
        for (int i = 0; i < kJobs; ++i) {
          const std::string id = "job-" + std::to_string(i);
          if (!cancelled.count(id) && !h.final_of(id)) return false;
        }
        return true;
      },
      10s));
  // A further short drain catches any message a cancelled job might still push.
  h.drain_until([] { return false; }, 200ms);

  std::map<std::string, int> finals;
  std::set<std::string> marked;
  for (const auto& m : h.received()) {
    // Only job messages and markers go into this queue, so every message has a job id.
    const std::string* id = test::job_id_of(m);
    ASSERT_NE(id, nullptr);
    auto* e = std::get_if<NodeMessage::InferenceError>(&m);
    if (e && e->message == marker) {
      marked.insert(*id);
      continue;
    }
    // Nothing of a job may follow its marker, and nothing may follow its final message.
    EXPECT_FALSE(marked.count(*id)) << *id << " sent a message after its cancel";
    EXPECT_FALSE(finals[*id] > 0) << *id << " sent something after its final message";
    if (test::is_final(m)) ++finals[*id];
  }
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "job-" + std::to_string(i);
    // Uncancelled jobs end exactly once; cancelled ones may have zero or one final, depending on
    // whether they ended before the cancel.
    if (!cancelled.count(id)) {
      EXPECT_EQ(finals[id], 1) << id;
    }
  }
  EXPECT_EQ(h.running().load(), 0u);
  EXPECT_EQ(h.jobs().size(), 0u);
}

}  // namespace
}  // namespace velloc::node
