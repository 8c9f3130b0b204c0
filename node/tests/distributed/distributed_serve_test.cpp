/*
 * Tests the start of a distributed llama-server session: refusals sent before the handler returns,
 * the ping and extra-argument helpers, the failures during start, going live, and how routes are
 * kept and withdrawn. Each test builds a DistributedHarness, writes fake programs into its folder
 * before calling serve, waits for the DistributedReady answer, then checks the registries, the
 * arguments and process ids the fakes recorded, and the captured log lines. A LogCapture is
 * declared before the harness so that it outlives it and also sees the stops the harness runs as
 * it ends.
 */
#include "node/src/distributed/distributed_serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "node/tests/distributed/distributed_harness.h"
#include "node/tests/support/fake_backend.h"
#include "node/tests/support/run_async.h"
#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::DistributedHarness;
using test::Fake;
using ::velloc::testing::LogCapture;

// The answer a failed start must produce: ok is false, the reason is the detail and the ping list
// is empty, even when pings were taken.
NodeMessage failed(const std::string& id, const std::string& model, const std::string& why) {
  return NodeMessage::DistributedReady{id, model, false, why, {}};
}

// A refusal is queued synchronously: a plain drain right after serve, with no waiting, must
// already find exactly one message.
TEST(DistributedServeTest, HandlerRefusalsComeBeforeItReturns) {
  // Each case changes one thing. By default the extras are a valid tuning pair and the model id is
  // usable, so only the field under test can cause the refusal.
  struct Case {
    const char* name;
    bool allow;
    std::string model_path;
    std::string why;
    std::vector<std::string> extra = {"-c", "4096"};
    std::string model_id = "big-model";
  };
  const platform::testing::TempDir model_folder;  // a folder passes the model check
  const std::string folder = model_folder.path().string();
  // The refused id is appended verbatim, so for the empty id the expected reason is just this
  // prefix.
  const std::string unusable = "model id not usable as a llama-server alias: ";
  const Case cases[] = {
      // The model file is not looked at when distributed inference is off.
      {"distributed off", false, "/nonexistent/model.gguf", "distributed disabled in config"},
      {"no model file", true, "/nonexistent/model.gguf", "model file not found: /nonexistent/model.gguf"},
      {"empty model path", true, "", "model file not found: "},
      {"extra argument that would rebind the server",
       true,
       folder,
       "extra argument not allowed: --host",
       {"-c", "4096", "--host", "0.0.0.0"}},
      // llama-server splits its alias at commas and strips blanks: it would list another id.
      {"model id with a comma", true, folder, unusable + "big,model", {}, "big,model"},
      {"model id with a leading blank", true, folder, unusable + " big-model", {}, " big-model"},
      {"model id with a trailing tab", true, folder, unusable + "big-model\t", {}, "big-model\t"},
      {"empty model id", true, folder, unusable, {}, ""},
  };
  // A fresh harness and log capture per case keep the messages, log lines and registry entries of
  // one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DistributedHarness h;
    // Both fakes exist, so a refusal comes from the checks under test and not from a missing
    // program.
    h.write_fake("rpc-server", Fake::sleep);
    h.write_fake("llama-server", Fake::sleep);
    // Overrides the harness default, which turns distributed inference on.
    h.config().allow_distributed = c.allow;
    const std::string id = h.session("refused");
    h.serve(id, c.model_path, c.model_id, {"10.0.0.2:50052"}, 8080, c.extra);
    h.drain();
    ASSERT_EQ(h.received().size(), 1u);
    EXPECT_EQ(h.received()[0], failed(id, c.model_id, c.why));
    // Example: the id "big-model\t" is expected in the log as "big-model\\t". Only the first tab
    // is replaced, and no case has more than one.
    std::string logged = c.why;  // a field's tab is logged escaped
    if (const size_t tab = logged.find('\t'); tab != std::string::npos) logged.replace(tab, 1, "\\t");
    EXPECT_EQ(log.lines_with(" WARN velloc_node::distributed: distributed serve failed session_id=" + id +
                             " why=" + logged + "\n")
                  .size(),
              1u);
    // The pause gives a start that slipped past a refusal time to record itself. children_of
    // yields nothing when there is no session entry, so this checks that no entry was even
    // created.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(h.children_of(id));
  }
}

TEST(DistributedServeTest, PingListFormat) {
  struct Case {
    std::vector<float> pings;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{12.5f, -1.0f}, "[12.5, -1.0]"},
      {{0.1f}, "[0.1]"},
      {{3.0f, 0.123456789f}, "[3.0, 0.12345679]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_pings(c.pings), c.expected);
  }
}

// Extra arguments come from the network and follow ours: only inference tuning, each with a
// value of its form, passes; the first argument that does not is named.
TEST(DistributedServeTest, ExtraArgumentsPassOnlyTheAllowList) {
  using Args = std::vector<std::string>;
  // refused is empty when every argument passes; otherwise it is the first argument that fails,
  // whether option or value.
  struct Case {
    const char* name;
    Args args;
    std::optional<std::string> refused;
  };
  // Signs depend on the option: "-t -1" passes while "-c -1" is refused. 9999999999 is over
  // 2147483647, so it cannot be an int. ".9" passes as a decimal, but "1e3" does not. "-ts" takes
  // comma-separated decimals with no empty entries. A switch such as "-nkvo" may be followed by
  // the next option, but a value after "-cb" is refused. An option glued to its value is refused
  // as a whole token.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"tuning of every value form",
       {"-c",    "8192", "-t",    "-1",  "--temp", "0.7",     "--presence-penalty",
        "-0.5",  "-ts",  "3,1.5", "-fa", "auto",   "-ctk",    "q8_0",
        "-nkvo", "-sm",  "row",   "-s",  "42",     "--top-p", ".9"},
       std::nullopt},
      {"rebinding the server", {"--host", "0.0.0.0"}, "--host"},
      {"another port", {"-c", "4096", "--port", "80"}, "--port"},
      {"a file to write", {"--log-file", "/etc/x"}, "--log-file"},
      {"a folder to serve", {"--path", "/"}, "--path"},
      {"a second model", {"-m", "/other.gguf"}, "-m"},
      {"our layer count", {"-ngl", "10"}, "-ngl"},
      {"value glued on", {"--ctx-size=4096"}, "--ctx-size=4096"},
      {"underscore spelling the server would accept", {"--ctx_size", "4096"}, "--ctx_size"},
      {"bare value", {"4096"}, "4096"},
      {"value missing at the end", {"-c"}, "-c"},
      {"option where a value belongs", {"-c", "--host"}, "--host"},
      {"count with a sign", {"-c", "-1"}, "-1"},
      {"count too long for an int", {"-c", "9999999999"}, "9999999999"},
      {"word outside its set", {"-ctk", "q2_k"}, "q2_k"},
      {"decimal with an exponent", {"--temp", "1e3"}, "1e3"},
      {"empty entry in a split", {"-ts", "3,,1"}, "3,,1"},
      {"a switch takes no value", {"-cb", "1"}, "1"},
      // This llama-server refuses them as invalid arguments and ends during the load.
      {"mlock, which this server has not", {"-c", "4096", "--mlock"}, "--mlock"},
      {"no-mmap, which this server has not", {"--no-mmap"}, "--no-mmap"},
      {"blank inside a value", {"-c", "4096 "}, "4096 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_disallowed_extra_arg(c.args), c.refused);
  }
}

// ping_worker gives the connect time in milliseconds, or -1 when no connection opens. That
// includes endpoints that cannot be parsed: no port, a port above 65535, a port that is not a
// number, or no host.
TEST(DistributedServeTest, PingTimesOnlyConnectionsThatOpen) {
  // Listener never accepts, but connects still complete in its backlog, so it counts as reachable.
  test::Listener listener;
  // A port expected to have no listener, so a connect to it is refused.
  const uint16_t closed = test::unused_port();
  struct Case {
    const char* name;
    std::string endpoint;
    bool reachable;
  };
  const Case cases[] = {
      {"listening", listener.endpoint(), true},
      {"host name resolved first", "localhost:" + std::to_string(listener.port()), true},
      {"bracketed address", "[127.0.0.1]:" + std::to_string(listener.port()), true},
      {"refused", "127.0.0.1:" + std::to_string(closed), false},
      {"no port", "127.0.0.1", false},
      {"port out of range", "127.0.0.1:65536", false},
      {"port not a number", "127.0.0.1:http", false},
      {"no host", ":" + std::to_string(listener.port()), false},
  };
  rt::Runtime runtime(1, 2);
  // One loop for every case: a resolution that ends on the blocking pool lets go of the loop's
  // work count only after its answer has run, so a loop per case could be gone by then.
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An io_context whose run has returned must be restarted before it runs the next case's task.
    io.restart();
    // The 3 s connect limit sits well inside the 10 s wait, so a ping that hangs fails the case
    // instead of blocking the test.
    velloc::testing::AsyncTask<float> task(io, ping_worker(c.endpoint, std::chrono::seconds(3), runtime));
    ASSERT_TRUE(task.run_until_done(10s));
    ASSERT_TRUE(task.has_result());
    if (c.reachable) {
      // A reachable ping lies between zero and the 3 s limit expressed in milliseconds.
      EXPECT_GE(task.result(), 0.0f);
      EXPECT_LT(task.result(), 3000.0f);
    } else {
      EXPECT_EQ(task.result(), -1.0f);
    }
  }
  // Shut down only after every task has finished, since each resolution may have run on this
  // runtime's pool.
  runtime.shutdown();
}

TEST(DistributedServeTest, UnreachableWorkerStopsBeforeTheServerStarts) {
  LogCapture log;
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  h.write_fake("llama-server", Fake::sleep);
  test::Listener worker;
  const std::string id = h.session("unreachable");
  // The harness folder serves as the model path, since a folder passes the model check.
  h.serve(id, h.dir().string(), "m", {worker.endpoint(), "127.0.0.1"}, test::unused_port());
  ASSERT_TRUE(h.wait_messages(1));
  const auto answer = h.received_of<NodeMessage::DistributedReady>().at(0);
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.worker_pings_ms.empty());
  // rfind from position 0 returning 0 is a prefix test. The pings are reported in the detail, not
  // in worker_pings_ms.
  EXPECT_EQ(answer.detail.rfind("worker unreachable (pings: [", 0), 0u) << answer.detail;
  // The last ping is -1.0 and no -1.0 is followed by a comma, so only the second worker failed.
  EXPECT_NE(answer.detail.find(", -1.0])"), std::string::npos) << answer.detail;
  EXPECT_EQ(answer.detail.find("-1.0,"), std::string::npos) << answer.detail;  // the first one opened
  EXPECT_EQ(log.lines_with("distributed serve failed session_id=" + id + " why=" + answer.detail + "\n").size(), 1u);
  // Waiting only 100 ms is enough here, since no llama-server start may appear at all.
  EXPECT_TRUE(h.argv_of("llama-server", 1, 100ms).empty());
  EXPECT_FALSE(h.children_of(id));
}

// Two ways llama-server cannot run. Both fail with no session entry, and with no workers the ping
// stage has nothing to reject.
TEST(DistributedServeTest, ServerProgramThatCannotRun) {
  struct Case {
    const char* name;
    bool folder;   // "llama-server" is a folder instead of missing
    std::string why_prefix;
  };
  const Case cases[] = {
      {"missing", false, "llama-server binary not found"},
      {"found by name, but no program", true, "spawn failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistributedHarness h;
    h.write_fake("rpc-server", Fake::sleep);
    // A folder under the program's name is found by the lookup but cannot be executed, so the
    // detail starts with "spawn failed: " followed by the reason.
    if (c.folder) fs::create_directory(h.dir() / "llama-server");
    const std::string id = h.session("no-server");
    h.serve(id, h.dir().string(), "m", {}, test::unused_port());
    ASSERT_TRUE(h.wait_messages(1));
    const auto answer = h.received_of<NodeMessage::DistributedReady>().at(0);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.detail.rfind(c.why_prefix, 0), 0u) << answer.detail;
    EXPECT_FALSE(h.children_of(id));
  }
}

// A server that answers its health page with 503 twice and then 200 goes live: the exact
// command line, the answer, the route and the session's model.
TEST(DistributedServeTest, GoesLiveAfterTheFirstHealthyAnswer) {
  // Workers are Listeners, so every ping connects and comes back non-negative.
  struct Case {
    const char* name;
    int workers;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"no workers", 0, {}},
      {"two workers, extra arguments in their order", 2, {"--temp", "0.7", "-c", "4096"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DistributedHarness h;
    h.write_fake("rpc-server", Fake::sleep);
    h.write_fake("llama-server", Fake::serve);
    // The serving fake pops one status per health request until one is left, so the first two
    // polls get 503 and the third and later ones get 200.
    h.write_file("health.txt", "503,503,200");
    std::vector<test::Listener> workers(static_cast<size_t>(c.workers));
    std::vector<std::string> rpc;
    for (const test::Listener& w : workers) rpc.push_back(w.endpoint());
    const uint16_t port = test::unused_port();
    const std::string id = h.session("live");
    // The model id includes the session id, which keeps log and route lookups specific to this
    // case.
    const std::string model = "live-model-" + id;
    const std::string model_path = h.dir().string();  // a folder passes
    h.serve(id, model_path, model, rpc, port, c.extra);
    // The longer wait covers the Python start-up plus at least three polls 50 ms apart.
    ASSERT_TRUE(h.wait_messages(1, 15s));
    const auto answer = h.received_of<NodeMessage::DistributedReady>().at(0);
    EXPECT_TRUE(answer.ok) << answer.detail;
    EXPECT_EQ(answer.detail, "cluster live");
    EXPECT_EQ(answer.session_id, id);
    EXPECT_EQ(answer.model, model);
    ASSERT_EQ(answer.worker_pings_ms.size(), rpc.size());
    for (const float ping : answer.worker_pings_ms) EXPECT_GE(ping, 0.0f);

    std::string rpc_joined;
    std::string rpc_debug;
    for (size_t i = 0; i < rpc.size(); ++i) {
      rpc_joined += (i ? "," : "") + rpc[i];
      rpc_debug += (i ? ", \"" : "\"") + rpc[i] + "\"";
    }
    // No "--rpc" without workers: the server refuses an empty endpoint list.
    std::string argv = "[\"-m\", \"" + model_path + "\", \"--host\", \"127.0.0.1\", \"--port\", \"" +
                       std::to_string(port) + "\"" + (rpc.empty() ? "" : ", \"--rpc\", \"" + rpc_joined + "\"") +
                       ", \"-ngl\", \"999\", \"--alias\", \"" + model + "\"";
    // The fake records argv as a JSON array with ", " between quoted items. The extras follow our
    // own arguments in the order they were given.
    for (const std::string& e : c.extra) argv += ", \"" + e + "\"";
    argv += "]";
    // Exactly one start was recorded, with exactly this command line.
    EXPECT_EQ(h.argv_of("llama-server"), std::vector<std::string>{argv});

    // The route points at the loopback address and the ordered port.
    EXPECT_EQ(h.endpoint_of(model), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(h.model_of(id), model);
    EXPECT_EQ(
        log.lines_with(" INFO velloc_node::distributed: llama-server (distributed) spawned, loading model session_id=" +
                       id + " model=" + model + " rpc=[" + rpc_debug + "]\n")
            .size(),
        1u);
    EXPECT_EQ(log.lines_with(" INFO velloc_node::distributed: distributed cluster LIVE session_id=" + id +
                             " model=" + model + " pings=" + format_pings(answer.worker_pings_ms) + "\n")
                  .size(),
              1u);

    // Stopping the session withdraws the route.
    h.stop(id);
    EXPECT_FALSE(h.endpoint_of(model));
  }
}

// The exit fake ends with status 3 at once. The session entry keeps its one child, but no route is
// made.
TEST(DistributedServeTest, ServerThatExitsDuringLoadStaysRecorded) {
  LogCapture log;
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  h.write_fake("llama-server", Fake::exit);
  const std::string id = h.session("exits");
  h.serve(id, h.dir().string(), "exit-model", {}, test::unused_port());
  ASSERT_TRUE(h.wait_messages(1));
  EXPECT_EQ(h.received()[0],
            failed(id, "exit-model", "llama-server exited during load (check VRAM headroom / model path)"));
  EXPECT_EQ(h.children_of(id), 1u);
  EXPECT_FALSE(h.endpoint_of("exit-model"));
  // Released when it was seen dead: no zombie waits for a stop.
  const std::vector<int> pids = h.pids_of("llama-server");
  ASSERT_EQ(pids.size(), 1u);
  // A zombie keeps its /proc entry, so a missing entry shows the process was already reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pids[0])));
}

// Something already holds the ordered port, such as an earlier server of this very model that
// was never stopped: it would answer the health polls (and list the alias) before ours has
// tried to bind. The order is refused before anything starts.
TEST(DistributedServeTest, APortAlreadyHeldIsRefusedBeforeTheStart) {
  struct Case {
    const char* name;
    bool same_model_server;  // otherwise a socket listening on every address, never answering
  };
  const Case cases[] = {
      {"a healthy server of the same model on 127.0.0.1", true},
      {"a listener on all addresses", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DistributedHarness h;
    h.write_fake("rpc-server", Fake::sleep);
    h.write_fake("llama-server", Fake::sleep);  // would still be loading when the holder answers
    // Only one holder is built per case, and it keeps the port until the iteration ends.
    std::optional<velloc::testing::FakeBackend> earlier;
    std::optional<test::Listener> listener;
    uint16_t port = 0;
    if (c.same_model_server) {
      earlier.emplace();
      earlier->set_handler([](const velloc::testing::RecordedRequest& r) {
        // This holder lists our own alias, so without the port check its answers would pass for
        // our server going live.
        if (r.path == "/v1/models") return velloc::testing::Reply::text(200, R"({"data":[{"id":"our-model"}]})");
        return velloc::testing::Reply::text(200, "ok");
      });
      port = earlier->port();
    } else {
      listener.emplace("0.0.0.0");
      port = listener->port();
    }
    const std::string id = h.session("held");
    h.serve(id, h.dir().string(), "our-model", {}, port);
    ASSERT_TRUE(h.wait_messages(1, 10s));
    // Example: port 8080 gives the reason "port in use: 8080".
    const std::string why = "port in use: " + std::to_string(port);
    EXPECT_EQ(h.received()[0], failed(id, "our-model", why));
    EXPECT_EQ(log.lines_with("distributed serve failed session_id=" + id + " why=" + why + "\n").size(), 1u);
    EXPECT_TRUE(h.argv_of("llama-server", 1, 100ms).empty());
    EXPECT_FALSE(h.children_of(id));
    EXPECT_FALSE(h.endpoint_of("our-model"));
  }
}

// Another program takes the port after the check, before our server binds. Its 200 is not
// ours: either our server fails to bind and ends (the exited-during-load failure), or, while
// ours still runs, the stranger's model list lacks our alias and polling goes on to the load
// deadline.
TEST(DistributedServeTest, AHealthyStrangerOnThePortIsNotOurServer) {
  struct Case {
    const char* name;
    Fake ours;
    std::string why;
  };
  const Case cases[] = {
      {"ours cannot bind and ends", Fake::exit, "llama-server exited during load (check VRAM headroom / model path)"},
      {"ours still loading", Fake::sleep, "model load timed out (15 min)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistributedHarness h;
    h.write_fake("rpc-server", Fake::sleep);
    h.write_fake("llama-server", c.ours);
    // The deadline is shortened to 1.5 s. The detail still reads "(15 min)", as the expected
    // reason in this test shows.
    h.environment().timings.model_load_timeout = 1500ms;
    const uint16_t port = test::unused_port();
    const std::string id = h.session("stranger");
    h.serve(id, h.dir().string(), "our-model", {}, port);
    // Waiting for the recorded start means the port check has already passed when the stranger
    // binds.
    ASSERT_EQ(h.argv_of("llama-server").size(), 1u);
    velloc::testing::FakeBackend stranger(std::nullopt, port);
    stranger.set_handler([](const velloc::testing::RecordedRequest& r) {
      // The stranger's health answers are 200, but its list names another model, so it is not
      // accepted as our server.
      if (r.path == "/v1/models") return velloc::testing::Reply::text(200, R"({"data":[{"id":"their-model"}]})");
      return velloc::testing::Reply::text(200, "ok");
    });
    ASSERT_TRUE(h.wait_messages(1, 10s));
    EXPECT_EQ(h.received()[0], failed(id, "our-model", c.why));
    EXPECT_FALSE(h.endpoint_of("our-model"));
  }
}

// When the load deadline passes, the session is stopped before the failure is reported. The log
// order proves this, and the entry is gone afterwards.
TEST(DistributedServeTest, LoadDeadlineStopsTheSessionFirst) {
  LogCapture log;
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  h.write_fake("llama-server", Fake::sleep);  // never answers its health page
  // 400 ms of 50 ms polls, none of them answered.
  h.environment().timings.model_load_timeout = 400ms;
  const std::string id = h.session("deadline");
  h.serve(id, h.dir().string(), "slow-model", {}, test::unused_port());
  ASSERT_TRUE(h.wait_messages(1));
  EXPECT_EQ(h.received()[0], failed(id, "slow-model", "model load timed out (15 min)"));
  const std::vector<std::string> lines = log.all();
  // Each search finds the first matching line. EXPECT_LT then compares their positions in the
  // captured log.
  const auto stopped = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(" INFO velloc_node::distributed: distributed session stopped session_id=" + id + "\n") != std::string::npos;
  });
  const auto warned = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("distributed serve failed session_id=" + id + " why=model load timed out (15 min)\n") != std::string::npos;
  });
  ASSERT_NE(stopped, lines.end());
  ASSERT_NE(warned, lines.end());
  EXPECT_LT(stopped, warned);
  EXPECT_FALSE(h.children_of(id));
}

// Two sessions serve the same model on different ports. The route follows the one that went live
// last, and there is only ever one route.
TEST(DistributedServeTest, LastSessionToGoLiveOwnsTheModel) {
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  h.write_fake("llama-server", Fake::serve);
  h.write_file("health.txt", "200");
  const std::string model = "shared-model";
  const std::string first = h.session("first");
  const std::string second = h.session("second");
  const uint16_t first_port = test::unused_port();
  h.serve(first, h.dir().string(), model, {}, first_port);
  ASSERT_TRUE(h.wait_messages(1, 15s));
  EXPECT_EQ(h.endpoint_of(model), "http://127.0.0.1:" + std::to_string(first_port));
  uint16_t second_port = test::unused_port();
  while (second_port == first_port) second_port = test::unused_port();
  h.serve(second, h.dir().string(), model, {}, second_port);
  ASSERT_TRUE(h.wait_messages(2, 15s));
  for (const auto& answer : h.received_of<NodeMessage::DistributedReady>()) EXPECT_TRUE(answer.ok) << answer.detail;
  EXPECT_EQ(h.endpoint_of(model), "http://127.0.0.1:" + std::to_string(second_port));
  const auto listed = list_distributed_endpoints(h.registries().endpoints);
  // The list holds exactly one entry for the model, not one per session.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ModelInfo{model, "llamacpp-rpc", true}), 1);

  // Either session's stop withdraws the one entry; the other's stop then has none to remove.
  h.stop(first);
  EXPECT_FALSE(h.endpoint_of(model));
  // The second session still records the model after its route was withdrawn.
  EXPECT_EQ(h.model_of(second), model);
}

// Two models served under one session: its stop withdraws both, since no other stop could
// withdraw the first one afterwards and jobs for it would go to a killed server.
TEST(DistributedServeTest, StopWithdrawsEveryModelOfTheSession) {
  // One session serves two models. model_of reports only the later one, while the earlier model
  // keeps its own route until the stop.
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  h.write_fake("llama-server", Fake::serve);
  h.write_file("health.txt", "200");
  const std::string id = h.session("two-models");
  const uint16_t first_port = test::unused_port();
  h.serve(id, h.dir().string(), "first-model", {}, first_port);
  ASSERT_TRUE(h.wait_messages(1, 15s));
  uint16_t second_port = test::unused_port();
  while (second_port == first_port) second_port = test::unused_port();
  h.serve(id, h.dir().string(), "second-model", {}, second_port);
  ASSERT_TRUE(h.wait_messages(2, 15s));
  for (const auto& answer : h.received_of<NodeMessage::DistributedReady>()) EXPECT_TRUE(answer.ok) << answer.detail;
  EXPECT_EQ(h.endpoint_of("first-model"), "http://127.0.0.1:" + std::to_string(first_port));
  EXPECT_EQ(h.model_of(id), "second-model");

  h.stop(id);
  EXPECT_FALSE(h.endpoint_of("first-model"));
  EXPECT_FALSE(h.endpoint_of("second-model"));
  // After the stop, no route of any model is left.
  EXPECT_TRUE(list_distributed_endpoints(h.registries().endpoints).empty());
}

// A stop that lands while the last health request is out: the server must not be routed to
// afterwards, since no session is left whose stop would withdraw it.
TEST(DistributedServeTest, StopDuringTheLastHealthCheckLeavesNoRoute) {
  // The test answers the health page itself and holds the first request open until the stop has
  // run. The flags asked and release, under one mutex, order the two threads.
  LogCapture log;
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  h.write_fake("llama-server", Fake::sleep);  // the health page is served below instead
  std::mutex mutex;
  std::condition_variable cv;
  bool asked = false;
  bool release = false;
  const uint16_t port = test::unused_port();
  const std::string id = h.session("race");
  h.serve(id, h.dir().string(), "race-model", {}, port);
  // Binding only after the start has been recorded keeps the port free during the port check.
  ASSERT_EQ(h.argv_of("llama-server").size(), 1u);
  velloc::testing::FakeBackend health(std::nullopt, port);
  // Every request blocks until release, with a 5 s limit so that an early test failure cannot hang
  // the server thread.
  health.set_handler([&](const velloc::testing::RecordedRequest&) {
    std::unique_lock lock(mutex);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return release; });
    return velloc::testing::Reply::text(200, "ok");
  });
  {
    std::unique_lock lock(mutex);
    // Waits for the first health request to arrive before stopping.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return asked; }));
  }
  // The stop lands while that request is still unanswered.
  h.stop(id);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(h.wait_messages(1));
  // The 200 arrives after the server was killed, so the start ends as a failed load, and no route
  // or session entry is left.
  EXPECT_EQ(h.received()[0],
            failed(id, "race-model", "llama-server exited during load (check VRAM headroom / model path)"));
  EXPECT_FALSE(h.endpoint_of("race-model"));
  EXPECT_FALSE(h.children_of(id));
}

}  // namespace
}  // namespace velloc::node
