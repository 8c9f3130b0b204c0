#include "node/src/distributed/distributed_serve.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/float_format.h"
#include "common/log.h"
#include "common/text.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/http_client.h"
#include "node/src/distributed/registry.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/run_blocking.h"
#include "platform/runtime.h"
#include "platform/sockets.h"

namespace velloc::node {

namespace {

using tcp = net::ip::tcp;

constexpr std::string_view kExitedDuringLoad = "llama-server exited during load (check VRAM headroom / model path)";

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" split at the last colon, so that "::1:80" and "[::1]:80" both work; the port
// must be a decimal 16-bit number and the host not empty (an empty host would resolve to the
// wildcard address and reach this machine).
std::optional<HostPort> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

// Name resolution blocks in the system resolver, so it runs on the blocking pool where the
// ping's time limit can walk away from it.
std::vector<tcp::endpoint> resolve_blocking(const HostPort& target) {
  net::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto results = resolver.resolve(target.host, target.port, tcp::resolver::numeric_service, ec);
  std::vector<tcp::endpoint> endpoints;
  if (ec) return endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

// A plain function object, not a lambda made inside the coroutine: g++ 12 destroys a lambda
// temporary of a co_await expression twice.
struct ResolveJob {
  HostPort target;
  std::vector<tcp::endpoint> operator()() const { return resolve_blocking(target); }
};

net::awaitable<bool> connect_once(HostPort target, rt::Runtime& runtime) {
  ResolveJob job{std::move(target)};
  auto resolved = co_await rt::run_blocking(runtime.blocking_pool(), std::move(job));
  if (!resolved || resolved->empty()) co_return false;
  tcp::socket socket(co_await net::this_coro::executor);
  auto [ec, endpoint] = co_await net::async_connect(socket, *resolved, net::as_tuple(net::use_awaitable));
  if (ec) co_return false;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return true;
}

// Seconds as a 32-bit float from whole seconds plus nanoseconds, then milliseconds.
float elapsed_ms(std::chrono::steady_clock::duration elapsed) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const float seconds = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
  return seconds * 1000.0f;
}

// Whether the server's model list holds `model_id` (which our server takes from --alias).
net::awaitable<bool> serves_model(const BackendClient& server, std::string model_id) {
  Result<std::vector<ModelInfo>> models = co_await server.list_models();
  if (!models) co_return false;
  co_return std::any_of(models->begin(), models->end(), [&](const ModelInfo& m) { return m.id == model_id; });
}

net::awaitable<void> pause(Duration how_long) {
  net::steady_timer timer(co_await net::this_coro::executor, how_long);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

enum class ValueForm : uint8_t {
  None,      // a switch: no value follows
  Count,     // decimal digits: 4096
  Integer,   // a count with an optional minus sign: -1
  Decimal,   // digits with an optional sign and fraction: 0.7, -1.5
  Decimals,  // decimals separated by commas: 3,1 or 0.6,0.4
  Word,      // one of the listed words
};

struct AllowedOption {
  std::string_view names[3];  // the spellings; unused ones empty
  ValueForm form;
  std::string_view words[9];  // for ValueForm::Word
};

// Options of llama-server that only tune inference. None of them names a file, a folder, an
// address, a port or a host, loads other code or changes where output goes; ours (-m, --host,
// --port, --rpc, -ngl, --alias) are not repeatable from here.
constexpr std::string_view kCacheTypes[9] = {"f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"};
constexpr AllowedOption kAllowedOptions[] = {
    {{"-c", "--ctx-size"}, ValueForm::Count, {}},
    {{"-t", "--threads"}, ValueForm::Integer, {}},
    {{"-tb", "--threads-batch"}, ValueForm::Integer, {}},
    {{"-b", "--batch-size"}, ValueForm::Count, {}},
    {{"-ub", "--ubatch-size"}, ValueForm::Count, {}},
    {{"-np", "--parallel"}, ValueForm::Integer, {}},
    {{"-cb", "--cont-batching"}, ValueForm::None, {}},
    {{"-nocb", "--no-cont-batching"}, ValueForm::None, {}},
    {{"-fa", "--flash-attn"}, ValueForm::Word, {"on", "off", "auto"}},
    {{"-ctk", "--cache-type-k"},
     ValueForm::Word,
     {kCacheTypes[0], kCacheTypes[1], kCacheTypes[2], kCacheTypes[3], kCacheTypes[4], kCacheTypes[5], kCacheTypes[6],
      kCacheTypes[7], kCacheTypes[8]}},
    {{"-ctv", "--cache-type-v"},
     ValueForm::Word,
     {kCacheTypes[0], kCacheTypes[1], kCacheTypes[2], kCacheTypes[3], kCacheTypes[4], kCacheTypes[5], kCacheTypes[6],
      kCacheTypes[7], kCacheTypes[8]}},
    {{"-nkvo", "--no-kv-offload"}, ValueForm::None, {}},
    {{"-ts", "--tensor-split"}, ValueForm::Decimals, {}},
    {{"-sm", "--split-mode"}, ValueForm::Word, {"none", "layer", "row", "tensor"}},
    {{"-mg", "--main-gpu"}, ValueForm::Count, {}},
    {{"-lm", "--load-mode"}, ValueForm::Word, {"auto", "none", "mmap", "mlock", "mmap+mlock", "dio"}},
    {{"--temp", "--temperature"}, ValueForm::Decimal, {}},
    {{"--top-k"}, ValueForm::Count, {}},
    {{"--top-p"}, ValueForm::Decimal, {}},
    {{"--min-p"}, ValueForm::Decimal, {}},
    {{"--repeat-penalty"}, ValueForm::Decimal, {}},
    {{"--repeat-last-n"}, ValueForm::Integer, {}},
    {{"--presence-penalty"}, ValueForm::Decimal, {}},
    {{"--frequency-penalty"}, ValueForm::Decimal, {}},
    {{"-s", "--seed"}, ValueForm::Integer, {}},
    {{"-n", "--predict", "--n-predict"}, ValueForm::Integer, {}},
};

const AllowedOption* find_allowed_option(std::string_view arg) {
  for (const AllowedOption& option : kAllowedOptions) {
    for (const std::string_view name : option.names) {
      if (!name.empty() && name == arg) return &option;
    }
  }
  return nullptr;
}

// At most 9 digits: the server reads these into an int and would abort on an overflow.
bool is_count(std::string_view v) {
  if (v.empty() || v.size() > 9) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_integer(std::string_view v) {
  if (!v.empty() && v.front() == '-') v.remove_prefix(1);
  return is_count(v);
}

bool is_decimal(std::string_view v) {
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  const size_t dot = v.find('.');
  const std::string_view whole = v.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return d.size() <= 9 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return !(whole.empty() && fraction.empty()) && digits(whole) && digits(fraction);
}

bool is_decimals(std::string_view v) {
  for (;;) {
    const size_t comma = v.find(',');
    if (!is_decimal(v.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

bool value_fits(const AllowedOption& option, std::string_view value) {
  switch (option.form) {
    case ValueForm::None: return false;
    case ValueForm::Count: return is_count(value);
    case ValueForm::Integer: return is_integer(value);
    case ValueForm::Decimal: return is_decimal(value);
    case ValueForm::Decimals: return is_decimals(value);
    case ValueForm::Word:
      return std::any_of(std::begin(option.words), std::end(option.words),
                         [&](std::string_view w) { return !w.empty() && w == value; });
  }
  return false;
}

// llama-server reads --alias as a comma-separated list of names, each stripped of blanks
// (isspace in the C locale), empty names dropped, and lists the first of them by sort order:
// only a text that comes through that unchanged is the id the server will list.
bool usable_as_alias(std::string_view model_id) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  return !model_id.empty() && model_id.find(',') == std::string_view::npos &&
         kBlanks.find(model_id.front()) == std::string_view::npos &&
         kBlanks.find(model_id.back()) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> first_disallowed_extra_arg(const std::vector<std::string>& extra_args) {
  for (size_t i = 0; i < extra_args.size(); ++i) {
    const AllowedOption* option = find_allowed_option(extra_args[i]);
    if (option == nullptr) return extra_args[i];
    if (option->form == ValueForm::None) continue;
    // An option whose value is missing is itself the argument refused.
    if (i + 1 == extra_args.size()) return extra_args[i];
    if (!value_fits(*option, extra_args[i + 1])) return extra_args[i + 1];
    ++i;
  }
  return std::nullopt;
}

std::string format_pings(const std::vector<float>& pings) {
  std::string out = "[";
  for (size_t i = 0; i < pings.size(); ++i) {
    if (i > 0) out += ", ";
    append_plain(out, pings[i]);
  }
  out += "]";
  return out;
}

net::awaitable<float> ping_worker(std::string endpoint, Duration timeout, rt::Runtime& runtime) {
  using namespace net::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  std::optional<HostPort> target = split_host_port(endpoint);
  if (!target) co_return -1.0f;
  net::steady_timer timer(co_await net::this_coro::executor, timeout);
  auto outcome = co_await (connect_once(std::move(*target), runtime) || timer.async_wait(net::as_tuple(net::use_awaitable)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (outcome.index() == 0 && std::get<0>(outcome)) co_return elapsed_ms(elapsed);
  co_return -1.0f;
}

void report_serve_failure(const OutboundSender& outbound, std::string_view session_id, std::string_view model_id,
                          std::string_view why) {
  VLOG_WARN(log::target::kDistributed, "distributed serve failed", log::display("session_id", session_id),
            log::display("why", why));
  outbound.push(
      NodeMessage::DistributedReady{std::string(session_id), std::string(model_id), false, std::string(why), {}});
}

void handle_start_distributed_serve(const NodeConfig& config, const OutboundSender& outbound,
                                    std::string_view session_id, std::string_view model_path,
                                    std::string_view model_id, std::vector<std::string> rpc_endpoints,
                                    uint16_t port, std::vector<std::string> extra_args,
                                    DistributedEnvironment environment) {
  if (!config.allow_distributed) {
    report_serve_failure(outbound, session_id, model_id, kDistributedDisabled);
    return;
  }
  if (!platform::metadata_readable(text::path_from_utf8(model_path))) {
    report_serve_failure(outbound, session_id, model_id, "model file not found: " + std::string(model_path));
    return;
  }
  // Otherwise the server would list another id, and the load would wait out its deadline.
  if (!usable_as_alias(model_id)) {
    report_serve_failure(outbound, session_id, model_id,
                         "model id not usable as a llama-server alias: " + std::string(model_id));
    return;
  }
  // The arguments come from the network and follow ours on the command line, where a later
  // "--host 0.0.0.0", "--log-file" or "--path" would win: only inference tuning passes.
  if (std::optional<std::string> refused = first_disallowed_extra_arg(extra_args)) {
    report_serve_failure(outbound, session_id, model_id, "extra argument not allowed: " + *refused);
    return;
  }
  PendingStart start = environment.registries->sessions.begin_start(session_id);
  rt::Runtime& runtime = *environment.runtime;
  DistributedServeTask task{config,
                            outbound,
                            std::string(session_id),
                            std::string(model_path),
                            std::string(model_id),
                            std::move(rpc_endpoints),
                            port,
                            std::move(extra_args),
                            std::move(environment),
                            std::move(start)};
  spawn_distributed_task(runtime, run_distributed_serve(std::move(task)), "distributed serve");
}

net::awaitable<void> run_distributed_serve(DistributedServeTask task) {
  const std::string& session_id = task.session_id;
  const std::string& model_id = task.model_id;
  const Timings& timings = task.environment.timings;
  rt::Runtime& runtime = *task.environment.runtime;
  DistributedRegistries& registries = *task.environment.registries;
  auto fail = [&](std::string_view why) { report_serve_failure(task.outbound, session_id, model_id, why); };

  auto folder = co_await ensure_llamacpp(task.config, runtime, task.environment.llamacpp_source);
  if (!folder) {
    fail("llama.cpp unavailable: " + folder.error().one_line());
    co_return;
  }
  const std::filesystem::path server = *folder / platform::executable_name("llama-server");
  if (!platform::metadata_readable(server)) {
    fail("llama-server binary not found");
    co_return;
  }

  std::vector<float> pings;
  pings.reserve(task.rpc_endpoints.size());
  for (const std::string& endpoint : task.rpc_endpoints) {
    pings.push_back(co_await ping_worker(endpoint, timings.worker_ping_timeout, runtime));
  }
  for (const float ping : pings) {
    if (ping < 0) {
      fail("worker unreachable (pings: " + format_pings(pings) + ")");
      co_return;
    }
  }

  DistributedSessions& sessions = registries.sessions;
  // Stopped since the order: that stop will never end what starts now.
  if (sessions.cancelled(task.start)) {
    fail(kExitedDuringLoad);
    co_return;
  }

  // A server already on the port (an earlier one never stopped, of this very model perhaps)
  // would answer our health polls before ours has even tried to bind.
  Result<bool> port_free = platform::loopback_port_free(task.port);
  if (!port_free) {
    fail("port not usable: " + std::to_string(task.port) + ": " + port_free.error().one_line());
    co_return;
  }
  if (!*port_free) {
    fail("port in use: " + std::to_string(task.port));
    co_return;
  }

  platform::SpawnOptions options;
  options.program = server;
  options.args = {"-m", task.model_path, "--host", "127.0.0.1", "--port", std::to_string(task.port)};
  // llama-server refuses an empty endpoint list ("Failed to parse endpoint"); without workers
  // it simply runs the whole model here.
  if (!task.rpc_endpoints.empty()) {
    std::string rpc_list;
    for (size_t i = 0; i < task.rpc_endpoints.size(); ++i) {
      if (i > 0) rpc_list += ",";
      rpc_list += task.rpc_endpoints[i];
    }
    options.args.insert(options.args.end(), {"--rpc", std::move(rpc_list)});
  }
  options.args.insert(options.args.end(), {"-ngl", "999", "--alias", model_id});
  options.args.insert(options.args.end(), task.extra_args.begin(), task.extra_args.end());
  options.no_console_window = true;
  // Nothing but this process can stop it: it must not outlive us.
  options.end_with_this_process = true;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    fail("spawn failed: " + child.error().one_line());
    co_return;
  }
  if (auto refused = sessions.record_started_child(task.start, std::move(child).value())) {
    co_await async_end_distributed_child(std::move(*refused), runtime);
    fail(kExitedDuringLoad);
    co_return;
  }
  VLOG_INFO(log::target::kDistributed, "llama-server (distributed) spawned, loading model",
            log::display("session_id", std::string_view(session_id)), log::display("model", std::string_view(model_id)),
            log::debug("rpc", task.rpc_endpoints));

  const std::string base_url = "http://127.0.0.1:" + std::to_string(task.port);
  const std::string health_url = base_url + "/health";
  Timings probe_timings = timings;
  probe_timings.list_models_timeout = timings.health_request_timeout;
  auto own_server = BackendClient::create(base_url, kDistributedBackendKind, probe_timings);
  const auto deadline = std::chrono::steady_clock::now() + timings.model_load_timeout;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      co_await async_stop_distributed_session(session_id, runtime, registries);
      fail("model load timed out (15 min)");
      co_return;
    }
    if (!sessions.all_children_running(session_id)) {
      fail(kExitedDuringLoad);
      co_return;
    }
    http::Request request;
    request.url = health_url;
    request.timeout = timings.health_request_timeout;
    auto response = co_await http::send(std::move(request));
    if (response && response->success()) {
      response->close();
      // A program that took the port after the check above (ours then fails to bind and ends)
      // answers as well: the answer counts only while our processes still run and the server
      // lists our alias.
      if (!sessions.all_children_running(session_id)) {
        fail(kExitedDuringLoad);
        co_return;
      }
      if (own_server && co_await serves_model(**own_server, model_id)) break;
    }
    co_await pause(timings.health_poll_interval);
  }

  // The session may have been stopped while the last health request was out. The endpoint is
  // entered under the sessions lock (taken first, as the stop does), and only while the entry
  // stands: otherwise nobody would ever withdraw it, and jobs would go to a dead server.
  const bool live = sessions.with_lock([&](DistributedSessions::Map& map) {
    const auto it = map.find(session_id);
    if (it == map.end()) return false;
    registries.endpoints.enter(model_id, base_url);
    it->second.set_live_model(model_id);
    return true;
  });
  if (!live) {
    fail(kExitedDuringLoad);
    co_return;
  }
  VLOG_INFO(log::target::kDistributed, "distributed cluster LIVE", log::display("session_id", std::string_view(session_id)),
            log::display("model", std::string_view(model_id)), log::Field{"pings", format_pings(pings)});
  task.outbound.push(NodeMessage::DistributedReady{session_id, model_id, true, "cluster live", std::move(pings)});
}

}  // namespace velloc::node
