// The job relay end to end on loopback: a fake backend streams N server-sent events as fast as
// it can; we measure events per second from the backend socket into the outbound queue for 1,
// 16 and 128 concurrent jobs, the same streams read by a bare reader that does no relay work,
// and the resident memory each concurrent job costs.
//
// The fake backend runs in a child process, so that neither its memory (its copy of every
// body, its per-connection state) nor its allocator traffic is counted against the relay; its
// CPU time is shared with both readers alike. The child inherits the cores this process is
// pinned to, where its copying of bodies competes with the readers' threads; --backend-cpus
// pins it to cores of its own instead (as the end-to-end rig pins its backend). The consumer of the queue waits on the queue's
// doorbell as the session loop does, instead of spinning on a core the producers need.
//
// The bare reader uses the same HTTP client and the same read calls as the relay (with the
// relay's idle time-out), so the ratio is what the relay adds on top of reading the socket:
// cutting events, building and pushing chunks, and taking them out again.
//
//   relay_bench [total_events] [--jobs=N] [--rounds=N] [--no-memory] [--relay-only | --bare-only]
//               [--backend-cpus=C[,C...]]
//
// total_events (default 1000000) is shared out over the jobs of a run. Each round runs the bare
// reader, the relay, and the relay whose consumer also writes every message as its JSON text
// (as the session loop does before sending); every figure is given as min/median/max over
// --rounds rounds (default 3), and the ratios to the bare reader are taken within each round, so
// that one slow round shows instead of hiding in a median.
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "node/src/backend/inference_job.h"
#include "node/tests/backend/job_harness.h"
#include "node/tests/support/fake_backend.h"
#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;
using namespace velloc;
using namespace velloc::node;
using Clock = std::chrono::steady_clock;

// One token delta as OpenAI-compatible servers stream it.
constexpr std::string_view kEvent =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
    "{\"content\":\" token\"}}]}\n\n";
constexpr std::string_view kDone = "data: [DONE]\n\n";
constexpr auto kIdleTimeout = 30s;

std::string stream_of(size_t events) {
  std::string body;
  body.reserve(events * kEvent.size() + kDone.size());
  for (size_t i = 0; i < events; ++i) body += kEvent;
  body += kDone;
  return body;
}

long heap_in_use_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// ---- the fake backend, in a child process driven over two pipes ----

// Commands, one line each, answered with one line:
//   stream PATH EVENTS   route PATH to a stream of EVENTS events and [DONE]
//   held PATH            route PATH to one event, then [DONE] once "open" comes
//   open                 release every held stream
[[noreturn]] void serve_backend(int in, int out) {
  testing::FakeBackend backend;
  std::vector<std::shared_ptr<testing::Gate>> gates;
  const std::string port = fmt::format("{}\n", backend.port());
  if (::write(out, port.data(), port.size()) < 0) std::_Exit(1);
  FILE* commands = ::fdopen(in, "r");
  char line[512];
  while (std::fgets(line, sizeof line, commands) != nullptr) {
    char path[400] = {0};
    size_t events = 0;
    if (std::sscanf(line, "stream %399s %zu", path, &events) == 2) {
      backend.route("POST", std::string(path) + "/v1/chat/completions",
                    testing::Reply::event_stream({testing::Piece{stream_of(events), 0ms, nullptr}}));
    } else if (std::sscanf(line, "held %399s", path) == 1) {
      auto gate = std::make_shared<testing::Gate>();
      gates.push_back(gate);
      backend.route("POST", std::string(path) + "/v1/chat/completions",
                    testing::Reply::event_stream({testing::Piece{std::string(kEvent), 0ms, nullptr},
                                                  testing::Piece{std::string(kDone), 0ms, gate}}));
    } else if (std::strncmp(line, "open", 4) == 0) {
      for (auto& gate : gates) gate->open();
      gates.clear();
    }
    if (::write(out, "ok\n", 3) < 0) break;
  }
  std::_Exit(0);
}

class BackendProcess {
 public:
  // Must run before this process starts any thread. An empty `cpus` leaves the child on this
  // process's cores.
  explicit BackendProcess(const std::vector<int>& cpus) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      if (!cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
          std::perror("relay_bench: pinning the backend");
          std::_Exit(1);
        }
      }
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve_backend(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_ = to_child[1];
    in_ = ::fdopen(from_child[0], "r");
    port_ = std::stoi(read_line());
  }
  ~BackendProcess() {
    ::close(out_);  // the child ends at the end of its input
    std::fclose(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  void command(const std::string& line) {
    const std::string framed = line + "\n";
    if (::write(out_, framed.data(), framed.size()) != static_cast<ssize_t>(framed.size())) std::abort();
    read_line();
  }

 private:
  std::string read_line() {
    char buf[64];
    if (std::fgets(buf, sizeof buf, in_) == nullptr) std::abort();
    return buf;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  FILE* in_ = nullptr;
  int port_ = 0;
};

// ---- the relay side ----

bool g_serialize = false;

// The tests' job harness (one worker per processor, the dispatcher's admission), taking
// messages out as the session loop does.
struct Session : test::JobHarness {
  Session() : JobHarness(0) {}

  void admit(std::string id, std::shared_ptr<const BackendClient> client) {
    JobHarness::admit(job(std::move(id), std::move(client), true, kIdleTimeout, 120s, std::nullopt,
                          R"({"model":"m","stream":true})"));
  }

  // Takes messages out, as the session loop does, until `finals` jobs have ended or
  // `chunk_goal` chunks were seen; returns the chunks seen.
  size_t drain(size_t finals, size_t chunk_goal = SIZE_MAX) {
    size_t chunks = 0, ended = 0;
    std::string text;
    auto consume = [&]() -> net::awaitable<void> {
      while (ended < finals && chunks < chunk_goal) {
        while (std::optional<OutboundItem> item = queue().try_next()) {
          if (!item->message) {
            ++chunks;  // a chunk the job has already written as its text
            if (chunks >= chunk_goal) break;
            continue;
          }
          const std::optional<NodeMessage>& m = item->message;
          if (g_serialize) {
            text.clear();
            (void)serialize_node_message(*m, text);
          }
          if (std::holds_alternative<NodeMessage::InferenceChunk>(*m)) {
            ++chunks;
          } else if (auto* e = std::get_if<NodeMessage::InferenceError>(&*m)) {
            std::fprintf(stderr, "job failed: %s\n", e->message.c_str());
            ++ended;
          } else {
            ++ended;
          }
          if (ended >= finals || chunks >= chunk_goal) break;
        }
        if (ended >= finals || chunks >= chunk_goal) break;
        co_await queue().wait();
      }
    };
    net::io_context consumer;
    net::co_spawn(consumer, consume(), net::detached);
    consumer.run();
    return chunks;
  }
};

double relay_rate(const std::string& url, int jobs, size_t per_job) {
  Session s;
  auto client = *BackendClient::create(url, "lmstudio");
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) s.admit("job-" + std::to_string(i), client);
  const size_t chunks = s.drain(jobs);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (chunks != per_job * jobs) std::fprintf(stderr, "relay lost events: %zu of %zu\n", chunks, per_job * jobs);
  return static_cast<double>(chunks) / secs;
}

std::atomic<size_t> g_reads{0};
double g_bytes_per_read = 0;

// The same request and body, read with no cutting and no pushes.
net::awaitable<void> bare_read(std::string url, std::shared_ptr<std::atomic<size_t>> bytes,
                               std::shared_ptr<std::atomic<int>> done) {
  http::Request request;
  request.method = http::Method::post;
  request.url = std::move(url);
  request.headers.push_back({"content-type", "application/json"});
  request.body = R"({"model":"m","stream":true})";
  request.timeout = 120s;
  auto response = co_await http::send(std::move(request));
  size_t n = 0, reads = 0;
  if (response) {
    while (true) {
      auto piece = co_await response->read_some(std::chrono::duration_cast<Duration>(kIdleTimeout));
      if (!piece || piece->kind != http::BodyPiece::Kind::data) break;
      n += piece->bytes.size();
      ++reads;
    }
  }
  g_reads.fetch_add(reads);
  bytes->fetch_add(n);
  done->fetch_add(1);
}

double bare_rate(const std::string& url, int jobs, size_t per_job) {
  rt::Runtime runtime(0, 1);
  auto bytes = std::make_shared<std::atomic<size_t>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    net::co_spawn(runtime.new_strand(), bare_read(url + "/v1/chat/completions", bytes, done), net::detached);
  }
  while (done->load() < jobs) std::this_thread::sleep_for(50us);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t expected = jobs * (per_job * kEvent.size() + kDone.size());
  if (bytes->load() != expected) std::fprintf(stderr, "bare reader lost bytes: %zu of %zu\n", bytes->load(), expected);
  runtime.shutdown();
  g_bytes_per_read = static_cast<double>(bytes->load()) / static_cast<double>(std::max<size_t>(g_reads.exchange(0), 1));
  return static_cast<double>(per_job * jobs) / secs;
}

struct PerJob {
  double rss_kib;
  double heap_kib;
};

// Memory of `jobs` jobs that are mid-stream (each has relayed one event and waits): resident
// set growth, and heap bytes in use (which RSS hides once freed pages are reused).
PerJob memory_per_job(BackendProcess& backend, int jobs) {
  backend.command("held /warm");
  Session s;
  // Warm up allocator pools, the runtime's threads and the connection path with one job.
  s.admit("warm", *BackendClient::create(backend.url("/warm"), "lmstudio"));
  s.drain(1, 1);
  backend.command("open");
  s.drain(1);
  backend.command("held /held");
  auto client = *BackendClient::create(backend.url("/held"), "lmstudio");
  std::this_thread::sleep_for(100ms);
  const long rss_before = rss_kib();
  const long heap_before = heap_in_use_kib();
  for (int i = 0; i < jobs; ++i) s.admit("held-" + std::to_string(i), client);
  s.drain(jobs, jobs);  // every job has pushed its first chunk and waits for the next
  const long rss_during = rss_kib();
  const long heap_during = heap_in_use_kib();
  backend.command("open");
  s.drain(jobs);
  return PerJob{static_cast<double>(rss_during - rss_before) / jobs,
                static_cast<double>(heap_during - heap_before) / jobs};
}

// CPU time of this process (every thread, not the backend's), in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// A run's events per second of wall time, and CPU nanoseconds per event: on a shared machine
// the second is the steadier figure.
struct Rate {
  double per_second = 0;
  double cpu_ns = 0;
};

template <class Run>
Rate measure(Run run, size_t events) {
  const double cpu_before = cpu_seconds();
  const double per_second = run();
  return Rate{per_second, (cpu_seconds() - cpu_before) * 1e9 / static_cast<double>(events)};
}

// "min/median/max" of the rounds' figures.
std::string spread(std::vector<double> v, const char* format) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  const double mid = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return fmt::format(fmt::runtime(fmt::format("{0}/{0}/{0}", format)), v.front(), mid, v.back());
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = 1000000;
  int rounds = 3;
  bool memory = true, relay_on = true, bare_on = true;
  std::vector<int> job_counts = {1, 16, 128};
  std::vector<int> backend_cpus;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--jobs=")) {
      job_counts = {std::atoi(argv[i] + 7)};
    } else if (arg.starts_with("--rounds=")) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (arg.starts_with("--backend-cpus=")) {
      for (const char* c = argv[i] + 15; *c != '\0';) {
        char* after = nullptr;
        backend_cpus.push_back(static_cast<int>(std::strtol(c, &after, 10)));
        if (after == c || (*after != ',' && *after != '\0') || backend_cpus.back() < 0 ||
            backend_cpus.back() >= CPU_SETSIZE) {
          std::fprintf(stderr, "relay_bench: --backend-cpus takes core numbers separated by commas\n");
          return 2;
        }
        c = *after == ',' ? after + 1 : after;
      }
    } else if (arg == "--no-memory") {
      memory = false;
    } else if (arg == "--relay-only") {
      bare_on = false;
    } else if (arg == "--bare-only") {
      relay_on = false;
    } else {
      total = std::strtoull(argv[i], nullptr, 10);
    }
  }
  BackendProcess backend(backend_cpus);  // before any thread of ours exists
  // Memory first, in a process whose heap has not yet been grown by the throughput runs.
  PerJob per_job_memory{};
  if (memory && relay_on) per_job_memory = memory_per_job(backend, 128);
  std::printf("events of %zu bytes, %zu events per run, %u hardware threads, min/median/max of %d rounds\n",
              kEvent.size(), total, std::thread::hardware_concurrency(), rounds);
  std::printf("bare: the same reads, no relay work; relay+json: the consumer also serialises every message\n");
  std::printf("%6s %-11s %-26s %-20s %-17s\n", "jobs", "path", "events/s", "CPU ns/event", "x bare (per round)");
  for (int jobs : job_counts) {
    const size_t per_job = total / static_cast<size_t>(jobs);
    const std::string path = fmt::format("/s{}", jobs);
    backend.command(fmt::format("stream {} {}", path, per_job));
    const size_t events = per_job * static_cast<size_t>(jobs);
    struct Figures {
      std::vector<double> rate, cpu, ratio;
    };
    Figures bare, relay, relay_json;
    double bytes_per_read = 0;
    auto run_relay = [&](Figures& into, bool serialize, double bare_rate_of_round) {
      g_serialize = serialize;
      const Rate rate = measure([&] { return relay_rate(backend.url(path), jobs, per_job); }, events);
      into.rate.push_back(rate.per_second);
      into.cpu.push_back(rate.cpu_ns);
      if (bare_rate_of_round > 0) into.ratio.push_back(rate.per_second / bare_rate_of_round);
    };
    for (int round = 0; round < rounds; ++round) {
      double bare_of_round = 0;
      if (bare_on) {
        const Rate rate = measure([&] { return bare_rate(backend.url(path), jobs, per_job); }, events);
        bare.rate.push_back(rate.per_second);
        bare.cpu.push_back(rate.cpu_ns);
        bare_of_round = rate.per_second;
        bytes_per_read = g_bytes_per_read;
      }
      if (relay_on) {
        run_relay(relay, false, bare_of_round);
        run_relay(relay_json, true, bare_of_round);
      }
    }
    auto row = [&](const char* name, const Figures& f) {
      if (f.rate.empty()) return;
      std::printf("%6d %-11s %-26s %-20s %-17s\n", jobs, name, spread(f.rate, "{:.0f}").c_str(),
                  spread(f.cpu, "{:.0f}").c_str(), spread(f.ratio, "{:.2f}").c_str());
    };
    row("bare", bare);
    row("relay", relay);
    row("relay+json", relay_json);
    if (bare_on) std::printf("%6s %-11s %.0f bytes per read\n", "", "", bytes_per_read);
  }
  if (memory && relay_on) {
    std::printf("per concurrent job, 128 jobs mid-stream (relay process only): RSS %.1f KiB, heap %.1f KiB\n",
                per_job_memory.rss_kib, per_job_memory.heap_kib);
  }
  return 0;
}
