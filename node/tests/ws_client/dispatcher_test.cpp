/*
 * Tests the coordinator-message dispatcher through SessionHarness. Each test points a harness at a
 * fake HTTP backend, hands it messages with dispatch(), which runs the handler to its end on the
 * harness's own io_context, then drains the outbound queue. It checks the node messages sent, the
 * running-job counter, the job map and the captured log lines. Replies held behind a Gate keep
 * jobs in flight, so admission and cancellation can be seen while requests are open. Opening the
 * gate lets them finish, and wait_settled() waits until the counter and the map are both empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/src/distributed/registry.h"
#include "node/src/hardware/hardware.h"
#include "node/tests/support/fake_backend.h"
#include "node/tests/ws_client/dispatch_harness.h"
#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using test::client_for;
using test::LogCapture;
using test::SessionHarness;
using test::test_config;
using testing::FakeBackend;
using testing::Gate;
using testing::Piece;
using testing::Reply;

// The body always names model "m", so the routing test below, which passes other model names with
// this same body, shows that the dispatcher routes by the request's model field and not by the
// body.
InferenceRequest request(std::string job_id, bool stream = false, std::string model = "m") {
  return InferenceRequest{std::move(job_id), std::move(model), R"({"model":"m"})", stream, std::nullopt};
}

// A non-streamed answer that is held back until `gate` opens.
Reply held_reply(const std::shared_ptr<Gate>& gate) {
  // The reply starts with an empty body and gets its only content from a piece tied to `gate`, so
  // the backend's answer stays unfinished until gate->open() is called.
  Reply r = Reply::json(200, "");
  r.pieces.push_back(Piece{R"({"ok":true})", 0ms, gate});
  return r;
}

// Only errors whose text is exactly "node at capacity" count, so any other InferenceError is not
// taken for a refusal.
size_t capacity_errors(const SessionHarness& h) {
  size_t n = 0;
  for (const auto& e : h.received_of<NodeMessage::InferenceError>()) {
    if (e.message == "node at capacity") ++n;
  }
  return n;
}

// Three requests are sent while the backend holds every answer. The first `admitted` get in and
// the rest are refused in order, each with a capacity error and one WARN line. For example, at
// limit 1 j0 runs while j1 and j2 are refused, giving two errors and two WARN lines. At limit 0
// nothing runs, so there is no start line and no retry.
TEST(DispatcherTest, AdmissionAgainstTheLimit) {
  struct Case {
    const char* name;
    uint32_t limit;
    size_t admitted;  // of three requests
  };
  const Case cases[] = {
      {"limit 0 refuses everything", 0, 0},
      {"limit 1 admits one", 1, 1},
      {"limit 2 admits two", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto gate = std::make_shared<Gate>();
    FakeBackend backend;
    backend.route("POST", "/v1/chat/completions", held_reply(gate));
    NodeConfig config = test_config();
    config.max_concurrent_jobs = c.limit;
    SessionHarness h(config, client_for(backend.url()));

    // dispatch() returns only once the handler has ended, so the counter and the map can be read
    // at once; the admitted jobs are still blocked on the gate.
    for (int i = 0; i < 3; ++i) h.dispatch(request("j" + std::to_string(i)));
    EXPECT_EQ(h.running().load(), c.admitted);
    EXPECT_EQ(h.jobs().size(), c.admitted);
    // The refusals are already queued when dispatch() returns, so a single drain is enough to see
    // all of them.
    h.drain();
    std::vector<std::string> refused;
    for (const auto& e : h.received_of<NodeMessage::InferenceError>()) {
      EXPECT_EQ(e.message, "node at capacity");
      refused.push_back(e.job_id);
    }
    std::vector<std::string> expected_refused;
    for (size_t i = c.admitted; i < 3; ++i) expected_refused.push_back("j" + std::to_string(i));
    EXPECT_EQ(refused, expected_refused);
    // 3 - c.admitted is computed in size_t; admitted never exceeds 3, so it cannot wrap.
    EXPECT_EQ(log.lines_with(" WARN velloc_node::ws_client: rejecting job: at capacity job_id=").size(), 3 - c.admitted);
    if (c.admitted > 0) {
      EXPECT_EQ(log.lines_with(" INFO velloc_node::ws_client: starting inference job job_id=j0 model=m stream=false").size(), 1u);
    }

    // Releasing the held replies lets each admitted job send InferenceDone and remove itself from
    // the counter and the map.
    gate->open();
    ASSERT_TRUE(h.wait_settled());
    EXPECT_TRUE(h.drain_until([&] { return h.received_of<NodeMessage::InferenceDone>().size() == c.admitted; }, 5s));

    // Once the running jobs have ended, the next request is admitted again.
    if (c.limit > 0) {
      // The gate is already open, so this job's backend answers at once. The only proof that it
      // was admitted is the Done count rising by one.
      h.dispatch(request("again"));
      // It may already have ended here (its backend answers at once): judge it by its answer.
      ASSERT_TRUE(h.wait_settled());
      EXPECT_TRUE(h.drain_until([&] { return h.received_of<NodeMessage::InferenceDone>().size() == c.admitted + 1; }, 5s));
    }
    // The request after release adds no refusal, so the count stays at the one from the first
    // round.
    EXPECT_EQ(capacity_errors(h), 3 - c.admitted);
  }
}

// At limit 2, 1000 requests admit exactly flood-0 and flood-1 and refuse the other 998. After
// release, those refusals are the only InferenceError messages, and exactly two jobs end with
// Done.
TEST(DispatcherTest, FloodRefusesExactlyWhatIsOverTheLimit) {
  auto gate = std::make_shared<Gate>();
  FakeBackend backend;
  backend.route("POST", "/v1/chat/completions", held_reply(gate));
  SessionHarness h(test_config(), client_for(backend.url()));  // limit 2

  for (int i = 0; i < 1000; ++i) h.dispatch(request("flood-" + std::to_string(i)));
  EXPECT_EQ(h.running().load(), 2u);
  EXPECT_EQ(h.jobs().size(), 2u);
  EXPECT_TRUE(h.jobs().contains("flood-0"));
  EXPECT_TRUE(h.jobs().contains("flood-1"));
  // The >= check keeps the wait from missing its target if the drain moves past 998 in one step;
  // the exact count is checked after release.
  ASSERT_TRUE(h.drain_until([&] { return capacity_errors(h) >= 998; }, 10s));

  gate->open();
  ASSERT_TRUE(h.wait_settled());
  ASSERT_TRUE(h.drain_until([&] { return h.received_of<NodeMessage::InferenceDone>().size() == 2; }, 5s));
  EXPECT_EQ(capacity_errors(h), 998u);
  EXPECT_EQ(h.received_of<NodeMessage::InferenceError>().size(), 998u);
  EXPECT_EQ(h.running().load(), 0u);
}

// The job is streamed: the first chunk arrives and the second is held by the gate. The cancel
// removes the job from the counter and the map before dispatch() returns, and the backend sees the
// client close the request. After the gate opens, nothing but the first chunk ever arrives.
TEST(DispatcherTest, CancelMidStreamSendsNothingMore) {
  LogCapture log;
  auto gate = std::make_shared<Gate>();
  FakeBackend backend;
  backend.route("POST", "/v1/chat/completions",
                Reply::event_stream({Piece{"data: first\n\n", 0ms, nullptr}, Piece{"data: second\n\ndata: [DONE]\n\n", 0ms, gate}}));
  SessionHarness h(test_config(), client_for(backend.url()));

  h.dispatch(request("job", true));
  ASSERT_TRUE(h.drain_until([&] { return !h.received_of<NodeMessage::InferenceChunk>().empty(); }, 5s));

  h.dispatch(CancelJob{"job"});
  EXPECT_EQ(h.running().load(), 0u);
  EXPECT_EQ(h.jobs().size(), 0u);
  // The aborted job drops its request.
  ASSERT_TRUE(backend.wait_for_closed_by_client(1, 5000ms));
  gate->open();
  // The pause gives a late chunk time to be queued if the aborted job were still sending, so the
  // size check after this drain would catch it.
  std::this_thread::sleep_for(100ms);
  h.drain();

  ASSERT_EQ(h.received().size(), 1u);
  EXPECT_EQ(std::get<NodeMessage::InferenceChunk>(h.received()[0]), (NodeMessage::InferenceChunk{"job", "first"}));
  EXPECT_EQ(log.lines_with("cancelling job job_id=job").size(), 1u);

  // A second cancel, and one for an id never seen, change nothing and say nothing.
  h.dispatch(CancelJob{"job"});
  h.dispatch(CancelJob{"never-started"});
  EXPECT_EQ(h.running().load(), 0u);
  EXPECT_EQ(log.lines_with("cancelling job").size(), 1u);
  h.drain();
  EXPECT_EQ(h.received().size(), 1u);
}

// Two jobs with the same id are both admitted and both counted, so the map holds two entries for
// one id. A single cancel by that id aborts both. Either way the counter ends at 0, with no
// leftover or missing count.
TEST(DispatcherTest, RepeatedJobIdKeepsTheCountRight) {
  struct Case {
    const char* name;
    bool cancel;  // cancel the id while both run, else let both finish
  };
  for (const Case c : {Case{"both finish", false}, Case{"one cancel aborts both", true}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    FakeBackend backend;
    backend.route("POST", "/v1/chat/completions", held_reply(gate));
    NodeConfig config = test_config();
    config.max_concurrent_jobs = 3;
    SessionHarness h(config, client_for(backend.url()));

    h.dispatch(request("dup"));
    h.dispatch(request("dup"));
    EXPECT_EQ(h.running().load(), 2u);
    EXPECT_EQ(h.jobs().size(), 2u);
    // Both requests must reach the backend first, so that the cancel hits two open requests and
    // two client closes can be awaited.
    ASSERT_TRUE(backend.wait_for_requests(2, 5000ms));

    if (c.cancel) {
      h.dispatch(CancelJob{"dup"});
      EXPECT_EQ(h.running().load(), 0u);
      EXPECT_EQ(h.jobs().size(), 0u);
      ASSERT_TRUE(backend.wait_for_closed_by_client(2, 5000ms));
      gate->open();
      std::this_thread::sleep_for(100ms);
      h.drain();
      EXPECT_TRUE(h.received().empty());
    } else {
      gate->open();
      ASSERT_TRUE(h.wait_settled());
      ASSERT_TRUE(h.drain_until([&] { return h.received_of<NodeMessage::InferenceDone>().size() == 2; }, 5s));
    }
    EXPECT_EQ(h.running().load(), 0u);
  }
}

// A model entered in the endpoint registry is sent to its own URL. The match is case-sensitive, so
// a differently cased name goes to the local backend. StopDistributed for the session that holds
// the model removes the endpoint and logs once, after which the model goes local. A second stop,
// with nothing recorded, logs nothing.
TEST(DispatcherTest, DistributedModelsGoToTheirEndpointUntilStopped) {
  FakeBackend local;
  FakeBackend distributed;
  local.route("POST", "/v1/chat/completions", Reply::json(200, "local"));
  distributed.route("POST", "/v1/chat/completions", Reply::json(200, "distributed"));
  NodeConfig config = test_config();
  config.max_concurrent_jobs = 10;
  SessionHarness h(config, client_for(local.url()));

  h.registries().endpoints.enter("dispatch-test-model", distributed.url());
  // The stop finds the endpoint to remove through this session record's model_id, so both
  // registries must be filled.
  h.registries().sessions.with_lock([](DistributedSessions::Map& map) {
    map["dispatch-test-session"].model_id = "dispatch-test-model";
  });

  // On each drain this scans the chunks for job_id and keeps the last data seen. It returns an
  // empty string after 5 s without an answer, which makes the comparison that follows fail.
  auto answer_of = [&](const std::string& job_id) -> std::string {
    std::string data;
    h.drain_until(
        [&] {
          for (const auto& c : h.received_of<NodeMessage::InferenceChunk>()) {
            if (c.job_id == job_id) data = c.data;
          }
          return !data.empty();
        },
        5s);
    return data;
  };

  h.dispatch(request("routed", false, "dispatch-test-model"));
  EXPECT_EQ(answer_of("routed"), "distributed");
  h.dispatch(request("other-case", false, "Dispatch-Test-Model"));
  EXPECT_EQ(answer_of("other-case"), "local");

  // The capture starts here, so only lines from the stop onwards are counted.
  LogCapture log;
  h.dispatch(StopDistributed{"dispatch-test-session"});
  EXPECT_EQ(log.lines_with(" INFO velloc_node::distributed: distributed session stopped session_id=dispatch-test-session")
                .size(),
            1u);
  EXPECT_FALSE(lookup_distributed_endpoint(h.registries().endpoints, "dispatch-test-model"));
  h.dispatch(request("after-stop", false, "dispatch-test-model"));
  EXPECT_EQ(answer_of("after-stop"), "local");

  // With nothing recorded a stop does nothing.
  h.dispatch(StopDistributed{"dispatch-test-session"});
  EXPECT_EQ(log.lines_with("distributed session stopped").size(), 1u);
  // The routed jobs must settle before the harness and its registries are destroyed.
  ASSERT_TRUE(h.wait_settled());
}

// The distributed orders go to their handlers with the session's configuration: refused at
// once when distributed inference is off, answered by their tasks otherwise (here with a
// llama.cpp folder whose rpc-server exits at once and that has no llama-server).
TEST(DispatcherTest, DistributedOrdersReachTheirHandlers) {
  const std::string disabled = "distributed disabled in config";
  const platform::testing::TempDir folder;
  const std::filesystem::path& dir = folder.path();
  {
    // A shell script that exits at once stands in for the worker binary. The inner scope closes
    // the stream, so the file is complete before owner_all makes it executable.
    std::ofstream fake(dir / "rpc-server");
    fake << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(dir / "rpc-server", std::filesystem::perms::owner_all);
  const StartDistributedServe serve{"s2", dir.string(), "big-model", {}, 8080, {"-c", "4096"}};
  // The worker reads the machine's own addresses; without one besides loopback it refuses
  // before it starts anything, with the same empty answer.
  const auto addresses = local_ipv4_addresses();
  // The expected warning depends on the machine. With a non-loopback IPv4 address the worker
  // starts and logs nothing; otherwise it logs the "no LAN address" line. In both cases the answer
  // is RpcWorkerReady with an empty second field.
  const std::string no_lan_line =
      addresses && !addresses->empty()
          ? std::string()
          : std::string(" WARN velloc_node::distributed: cannot start rpc worker session_id=s1 why=\"no LAN address\"");
  struct Case {
    const char* name;
    bool allow;
    CoordinatorMessage order;
    NodeMessage answer;
    std::string log_line;  // the one WARN line, "" when none
  };
  // The two cases with distributed off are refused with the disabled text. The two with it on are
  // answered by the handlers' tasks, which fail because the worker exits and no llama-server
  // exists.
  const Case cases[] = {
      {"rpc worker, distributed off", false, StartRpcWorker{"s1", 50052}, NodeMessage::RpcWorkerReady{"s1", ""},
       " WARN velloc_node::distributed: cannot start rpc worker session_id=s1 why=\"" + disabled + "\""},
      {"serve, distributed off", false, serve, NodeMessage::DistributedReady{"s2", "big-model", false, disabled, {}},
       " WARN velloc_node::distributed: distributed serve failed session_id=s2 why=" + disabled},
      {"rpc worker that exits at once", true, StartRpcWorker{"s1", 50052}, NodeMessage::RpcWorkerReady{"s1", ""},
       no_lan_line},
      {"serve without llama-server", true, serve,
       NodeMessage::DistributedReady{"s2", "big-model", false, "llama-server binary not found", {}},
       " WARN velloc_node::distributed: distributed serve failed session_id=s2 why=llama-server binary not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    NodeConfig config = test_config();
    config.allow_distributed = c.allow;
    config.llamacpp_dir = dir;
    Timings timings;
    timings.rpc_worker_ready_delay = 300ms;
    SessionHarness h(config, client_for("http://127.0.0.1:9"), timings);
    h.dispatch(c.order);
    if (c.allow) {
      // With distributed on, the answer comes from a task after dispatch() returns, so the test
      // polls for it instead of draining once.
      ASSERT_TRUE(h.drain_until([&] { return !h.received().empty(); }, 10s));
    } else {
      h.drain();  // the refusal is queued before the dispatcher returns
    }
    ASSERT_EQ(h.received().size(), 1u);
    EXPECT_EQ(h.received()[0], c.answer);
    const auto lines = log.lines_with(" WARN ");
    if (c.log_line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Appending "\n" requires the expected text to end the line, so extra fields after it would
      // fail the check.
      EXPECT_NE(lines[0].find(c.log_line + "\n"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(h.running().load(), 0u);
    // Stopping s1 ends any rpc worker session a case may have recorded before this harness and its
    // registries go away.
    h.dispatch(StopDistributed{"s1"});
  }
}

// After registration, each handshake message (Challenge, Registered, RegistrationRejected) logs
// one WARN line and sends nothing.
TEST(DispatcherTest, HandshakeMessagesAfterRegistrationAreIgnored) {
  LogCapture log;
  SessionHarness h(test_config(), client_for("http://127.0.0.1:9"));
  h.dispatch(Challenge{"AAAA"});
  h.dispatch(Registered{"node-1"});
  h.dispatch(RegistrationRejected{"late"});
  h.drain();
  EXPECT_TRUE(h.received().empty());
  EXPECT_EQ(log.lines_with(" WARN velloc_node::ws_client: unexpected handshake message after registration\n").size(), 3u);
}

}  // namespace
}  // namespace velloc::node
