// Test surroundings for the distributed tasks: the test environment (a runtime, an outbound queue
// drained by the test thread), registries of its own, and a temporary llama.cpp folder holding
// fake programs (small Python scripts that record their arguments and then sleep, exit or serve
// "/health").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "node/src/distributed/distributed_serve.h"
#include "node/src/distributed/registry.h"
#include "node/src/distributed/rpc_worker.h"
#include "node/tests/support/fake_backend.h"
#include "node/tests/support/log_capture.h"
#include "node/tests/support/test_env.h"
#include "platform/tests/test_dir.h"

namespace velloc::node::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::velloc::testing::unused_port;

// The process ids written one per line (or blank-separated) to `file`, as the fakes record
// their starts.
inline std::vector<int> pids_in(const fs::path& file) {
  std::vector<int> pids;
  std::ifstream in(file);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// True while `pid` exists and has not ended (a zombie counts as ended).
inline bool pid_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// A listening socket on `address` (127.0.0.1 unless given) that never accepts: connections
// complete in its backlog.
class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1") : acceptor_(io_, {boost::asio::ip::make_address(address), 0}) {
    acceptor_.listen();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// What a fake program does after recording its arguments.
enum class Fake {
  sleep,  // sleeps 30 s (a stop kills it sooner)
  exit,   // exits at once with status 3
  serve,  // llama-server only: serves GET /health on 127.0.0.1:--port with the statuses of
          // "health.txt" in its folder (comma-separated, the last one repeated), and
          // GET /v1/models with the --alias as its one model, then sleeps
};

class DistributedHarness : public ::velloc::testing::TestEnv {
 public:
  DistributedHarness() : TestEnv(2, 2) {
    config_.allow_distributed = true;
    config_.llamacpp_dir = dir();
    environment_.timings.rpc_worker_ready_delay = 500ms;
    environment_.timings.health_poll_interval = 50ms;
    environment_.timings.health_request_timeout = 1s;
    environment_.timings.worker_ping_timeout = 2s;
    environment_.timings.model_load_timeout = 20s;
    environment_.local_addresses = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"10.0.0.5", "192.168.1.20"}); };
    environment_.runtime = &runtime();
    environment_.registries = &registries_;
  }
  ~DistributedHarness() {
    for (const std::string& id : sessions_) stop(id);
    shutdown();  // the registries outlive the runtime: its tasks record into them
  }
  DistributedHarness(const DistributedHarness&) = delete;
  DistributedHarness& operator=(const DistributedHarness&) = delete;

  // A session id of this harness; its processes are stopped when the harness ends.
  std::string session(std::string_view name) {
    sessions_.emplace_back(name);
    return sessions_.back();
  }
  void stop(const std::string& session_id) {
    stop_distributed_session(session_id, registries_.sessions, registries_.endpoints);
  }
  std::optional<std::string> endpoint_of(const std::string& model_id) const {
    return lookup_distributed_endpoint(registries_.endpoints, model_id);
  }

  // Writes the fake program `name` ("rpc-server", "llama-server") into the folder.
  void write_fake(const std::string& name, Fake behaviour) {
    const fs::path path = dir() / name;
    std::ofstream out(path);
    out << "#!/usr/bin/python3\n"
           "import json, os, sys, time\n"
           "here = os.path.dirname(os.path.abspath(__file__))\n"
           "with open(os.path.join(here, '"
        << name
        << ".argv'), 'a') as f:\n"
           "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
           "with open(os.path.join(here, '"
        << name
        << ".pid'), 'a') as f:\n"
           "    f.write(str(os.getpid()) + '\\n')\n";
    switch (behaviour) {
      case Fake::sleep:
        out << "time.sleep(30)\n";
        break;
      case Fake::exit:
        out << "sys.exit(3)\n";
        break;
      case Fake::serve:
        out << "import http.server\n"
               "port = int(sys.argv[sys.argv.index('--port') + 1])\n"
               "statuses = [int(s) for s in open(os.path.join(here, 'health.txt')).read().split(',')]\n"
               "alias = sys.argv[sys.argv.index('--alias') + 1]\n"
               "class H(http.server.BaseHTTPRequestHandler):\n"
               "    def do_GET(self):\n"
               "        if self.path == '/v1/models':\n"
               "            body = json.dumps({'object': 'list', 'data': [{'id': alias}]}).encode()\n"
               "            self.send_response(200)\n"
               "            self.send_header('Content-Length', str(len(body)))\n"
               "            self.end_headers()\n"
               "            self.wfile.write(body)\n"
               "            return\n"
               "        status = statuses.pop(0) if len(statuses) > 1 else statuses[0]\n"
               "        self.send_response(status)\n"
               "        self.send_header('Content-Length', '0')\n"
               "        self.end_headers()\n"
               "    def log_message(self, *args):\n"
               "        pass\n"
               "server = http.server.HTTPServer(('127.0.0.1', port), H)\n"
               "server.timeout = 30\n"
               "deadline = time.time() + 30\n"
               "while time.time() < deadline:\n"
               "    server.handle_request()\n";
        break;
    }
    out.close();
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  void write_file(const std::string& name, std::string_view text) { std::ofstream(dir() / name) << text; }

  // The argument lists the fake `name` recorded, one JSON array per start, waiting up to
  // `timeout` for at least `n`.
  std::vector<std::string> argv_of(const std::string& name, size_t n = 1, std::chrono::milliseconds timeout = 5s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::vector<std::string> lines;
      std::ifstream in(dir() / (name + ".argv"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= n || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(5ms);
    }
  }

  // The process ids of the starts of the fake `name` so far.
  std::vector<int> pids_of(const std::string& name) const { return pids_in(dir() / (name + ".pid")); }

  // Waits for `n` messages in all.
  bool wait_messages(size_t n, std::chrono::milliseconds timeout = 10s) {
    return drain_until([&] { return received().size() >= n; }, timeout);
  }

  // The number of children recorded under the session, or nothing without an entry.
  std::optional<size_t> children_of(const std::string& session_id) {
    return registries_.sessions.with_lock([&](DistributedSessions::Map& map) -> std::optional<size_t> {
      const auto it = map.find(session_id);
      if (it == map.end()) return std::nullopt;
      return it->second.children.size();
    });
  }
  std::optional<std::string> model_of(const std::string& session_id) {
    return registries_.sessions.with_lock([&](DistributedSessions::Map& map) -> std::optional<std::string> {
      const auto it = map.find(session_id);
      if (it == map.end()) return std::nullopt;
      return it->second.model_id;
    });
  }

  void rpc_worker(const std::string& session_id, uint16_t port) {
    handle_start_rpc_worker(config_, sender(), session_id, port, environment_);
  }
  void serve(const std::string& session_id, const std::string& model_path, const std::string& model_id,
             std::vector<std::string> rpc, uint16_t port, std::vector<std::string> extra = {}) {
    handle_start_distributed_serve(config_, sender(), session_id, model_path, model_id, std::move(rpc), port,
                                   std::move(extra), environment_);
  }

  NodeConfig& config() { return config_; }
  DistributedEnvironment& environment() { return environment_; }
  const fs::path& dir() const { return dir_.path(); }
  DistributedRegistries& registries() { return registries_; }

 private:
  DistributedRegistries registries_;
  platform::testing::TempDir dir_;
  NodeConfig config_;
  DistributedEnvironment environment_;
  std::vector<std::string> sessions_;
};

}  // namespace velloc::node::test
