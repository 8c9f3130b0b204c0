/*
 * Checks the two registries of distributed serving. DistributedEndpoints maps a model id to a URL,
 * and DistributedSessions holds the child processes recorded under each session id, along with an
 * optional model id. stop_distributed_session ties the two together: it ends the named session's
 * children, drops its entry, withdraws the endpoint of the session's model and logs one INFO line
 * per stopped session. Starts are tracked apart from entries: begin_start hands out a PendingStart
 * that a stop can cancel until record_started_child records the process.
 */
#include "node/src/distributed/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "node/tests/support/log_capture.h"
#include "platform/process.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using ::velloc::testing::LogCapture;

// Spawns a 30-second sleep with both outputs discarded, and reports a failed spawn through
// EXPECT_TRUE.
platform::ChildProcess sleeper() {
  auto child = platform::ChildProcess::spawn(platform::SpawnOptions{"sleep", {"30"}, {}, platform::Stdio::Null,
                                                                    platform::Stdio::Null});
  EXPECT_TRUE(child) << child.error().one_line();
  return std::move(child).value();
}

TEST(DistributedRegistryTest, EndpointsAreExactAndListed) {
  DistributedEndpoints endpoints;
  endpoints.enter("b-model", "http://127.0.0.1:8081");
  endpoints.enter("a-model", "http://127.0.0.1:8080");
  endpoints.enter("b-model", "http://127.0.0.1:8082");  // replaces
  EXPECT_EQ(endpoints.lookup("b-model"), "http://127.0.0.1:8082");
  // Lookup is exact and case-sensitive, so a different capital letter finds nothing.
  EXPECT_FALSE(endpoints.lookup("B-model"));
  // The list starts with "a-model" although it was entered after "b-model". Each item carries the
  // backend name "llamacpp-rpc" and the flag true.
  EXPECT_EQ(endpoints.list(), (std::vector<ModelInfo>{{"a-model", "llamacpp-rpc", true}, {"b-model", "llamacpp-rpc", true}}));
  EXPECT_TRUE(endpoints.remove("a-model"));
  // remove reports whether an entry existed, so removing the same id a second time returns false.
  EXPECT_FALSE(endpoints.remove("a-model"));
}

TEST(DistributedRegistryTest, StopEndsProcessesAndWithdrawsTheModel) {
  struct Case {
    const char* name;
    std::string stop;
    std::vector<std::string> stopped;  // the INFO lines' session ids, in order
    std::vector<std::string> left;     // sessions still recorded
  };
  const Case cases[] = {
      {"one session", "serve", {"serve"}, {"workers"}},
      {"every session", "*", {"serve", "workers"}, {}},
      {"not a wildcard", "**", {}, {"serve", "workers"}},
      {"unknown id", "other", {}, {"serve", "workers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistributedSessions sessions;
    DistributedEndpoints endpoints;
    // Two record_child calls under one id put both processes into the same entry.
    sessions.record_child("workers", sleeper());
    sessions.record_child("workers", sleeper());
    sessions.record_child("serve", sleeper());
    // set_model_id needs an existing entry; for an unrecorded id it returns false and stores
    // nothing.
    EXPECT_TRUE(sessions.set_model_id("serve", "big-model"));
    EXPECT_FALSE(sessions.set_model_id("nobody", "x"));
    endpoints.enter("big-model", "http://127.0.0.1:8080");
    endpoints.enter("unrelated", "http://127.0.0.1:8081");
    EXPECT_TRUE(sessions.all_children_running("workers"));

    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    stop_distributed_session(c.stop, sessions, endpoints);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // every wait ended: the sleepers are gone

    std::vector<std::string> stopped;
    for (const std::string& line : log.lines_with(" INFO velloc_node::distributed: distributed session stopped session_id=")) {
      // Takes the text after the last '=' and drops the final character, the line's newline, so
      // "...session_id=serve\n" gives "serve".
      stopped.push_back(line.substr(line.rfind('=') + 1, line.size() - line.rfind('=') - 2));
    }
    EXPECT_EQ(stopped, c.stopped);
    std::vector<std::string> left;
    // The expected lists put "serve" before "workers" although "workers" was recorded first, so
    // the map is walked in id order.
    sessions.with_lock([&](DistributedSessions::Map& map) {
      for (const auto& [id, session] : map) left.push_back(id);
    });
    EXPECT_EQ(left, c.left);
    const bool serve_stopped = std::find(c.stopped.begin(), c.stopped.end(), "serve") != c.stopped.end();
    // The endpoint goes only when "serve", the session that owns "big-model", is stopped.
    // "unrelated" belongs to no session and survives every case.
    EXPECT_EQ(endpoints.lookup("big-model").has_value(), !serve_stopped);
    EXPECT_TRUE(endpoints.lookup("unrelated"));
    stop_distributed_session("*", sessions, endpoints);  // the sleepers of this case end here
  }
}

// A stop cancels the starts of the ids it names that have not recorded their process yet; a
// cancelled start records nothing and gets its process back, and a started one is the stop's.
TEST(DistributedRegistryTest, StopCancelsStartsThatHaveNotRecorded) {
  struct Case {
    const char* name;
    std::string stop;  // "" for no stop
    bool cancelled;
  };
  const Case cases[] = {
      {"no stop", "", false},
      {"its own id", "serve", true},
      {"every id", "*", true},
      {"another id", "workers", false},
      {"not a wildcard", "**", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistributedSessions sessions;
    DistributedEndpoints endpoints;
    // The start is registered before any process exists; this in-flight state is what a stop can
    // cancel.
    PendingStart start = sessions.begin_start("serve");
    if (!c.stop.empty()) stop_distributed_session(c.stop, sessions, endpoints);
    // A stop of another id, or of "**", which is no wildcard, leaves the start uncancelled.
    EXPECT_EQ(sessions.cancelled(start), c.cancelled);
    // A cancelled start hands the process back instead of recording it, and the caller must end
    // it, as end_distributed_child does below.
    std::optional<platform::ChildProcess> refused = sessions.record_started_child(start, sleeper());
    EXPECT_EQ(refused.has_value(), c.cancelled);
    EXPECT_EQ(sessions.all_children_running("serve"), !c.cancelled);
    if (refused) end_distributed_child(*refused);
    // Recorded, the start is over: a later stop ends the process through the entry.
    EXPECT_TRUE(sessions.cancelled(start));
    stop_distributed_session("serve", sessions, endpoints);
    EXPECT_FALSE(sessions.all_children_running("serve"));
  }

  SCOPED_TRACE("an order after the stop starts afresh");
  DistributedSessions sessions;
  DistributedEndpoints endpoints;
  // A stop cancels only the starts begun before it; a start begun after the stop is fresh.
  PendingStart before = sessions.begin_start("serve");
  stop_distributed_session("serve", sessions, endpoints);
  PendingStart after = sessions.begin_start("serve");
  EXPECT_TRUE(sessions.cancelled(before));
  EXPECT_FALSE(sessions.cancelled(after));
}

}  // namespace
}  // namespace velloc::node
