/*
 * Starts a node run and keeps it connected. Start-up work is done once, in order: the
 * single-instance lock, the identity, a hardware report taken on the blocking pool, the backend
 * client, and the LM Studio watchdog when the backend kind asks for it. The loop then runs
 * connection attempts for ever, with a back-off that doubles up to a maximum and drops back to the
 * initial delay after a long attempt. Every attempt gets the same AttemptInputs, built once. Those
 * inputs point at the runtime and at registries local to this coroutine; both stay valid because
 * the loop only leaves through start-up failures, which return before the loop begins.
 */
#include "node/src/ws_client/session_runner.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/lmstudio.h"
#include "node/src/backend/spawn.h"
#include "node/src/distributed/registry.h"
#include "node/src/hardware/hardware.h"
#include "node/src/identity/identity.h"
#include "node/src/ws_client/connection.h"
#include "platform/memory.h"
#include "platform/run_blocking.h"
#include "platform/runtime.h"

namespace velloc::node {

namespace net = boost::asio;

namespace {

// The watchdog lives as long as the process: its handle is dropped here and nothing stops it.
// An exception escaping it (none is expected) ends only the watchdog, with a log line.
void spawn_lmstudio_watchdog(rt::Runtime& runtime, std::shared_ptr<const BackendClient> client, uint16_t port,
                             const Timings& timings) {
  // The client is moved into the loop coroutine, which then shares ownership of the backend client
  // with every session.
  spawn_logged(runtime.new_strand(), lmstudio_watchdog_loop(std::move(client), port, timings, runtime),
               log::target::kWsClient, "LM Studio watchdog ended by an exception");
}

// duration_cast truncates, so a 1500 ms delay is logged as 1.
uint64_t whole_seconds(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

Error already_running_error() {
  return Error(
      "another Tavrix node is already running on this machine (close it from the tray or Task "
      "Manager, then try again)");
}

Result<platform::FileLock> acquire_instance_lock(const NodeConfig& config) {
  Result<std::filesystem::path> key_path = resolve_identity_path(config);
  if (!key_path) return std::move(key_path).error();
  std::filesystem::path lock_path = *key_path;
  // The key file's name is swapped for kLockFileName: a key at dir/key becomes dir/node.lock.
  lock_path.replace_filename(kLockFileName);
  if (lock_path.has_parent_path()) {
    // Errors here are dropped. A folder that could not be created shows up instead as the lock's
    // failure below.
    std::error_code ignored;
    std::filesystem::create_directories(lock_path.parent_path(), ignored);
  }
  Result<platform::FileLock> lock = platform::FileLock::acquire(lock_path);
  // Every acquire failure maps to the same message, permission and I/O errors included; the
  // underlying cause is lost.
  if (!lock) return already_running_error();
  return lock;
}

std::optional<uint16_t> parse_port_suffix(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Only one '+' is removed, so "++1" is refused.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // The check runs after each digit, so the value never passes 655359 and uint32_t cannot
    // overflow. "70000" fails at its fifth digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

uint16_t lmstudio_port(std::string_view backend_url) {
  const size_t colon = backend_url.rfind(':');
  std::string_view suffix = colon == std::string_view::npos ? backend_url : backend_url.substr(colon + 1);
  return parse_port_suffix(suffix).value_or(DEFAULT_LMSTUDIO_PORT);
}

Duration next_reconnect_delay(Duration current, Duration max) {
  // Comparing with max - current avoids computing a double that could pass max or overflow. With
  // max 60 s, the delays run 1, 2, 4, 8, 16, 32, then 60 (32 >= 28).
  if (current >= max - current) return max;  // the double reaches the limit
  return current * 2;
}

net::awaitable<Status> run_coordinator_session(rt::Runtime& runtime, NodeConfig config) {
  co_return co_await run_coordinator_session(runtime, std::move(config), Timings{});
}

net::awaitable<Status> run_coordinator_session(rt::Runtime& runtime, NodeConfig config, Timings timings) {
  // The lock comes before everything else, so that a second agent never touches the key file
  // of the first. It is held until this coroutine ends, that is, for the life of the process.
  Result<platform::FileLock> lock = acquire_instance_lock(config);
  if (!lock) co_return std::move(lock).error();

  // The lock was taken on this same config above; any error here is returned unchanged.
  Result<std::filesystem::path> key_path = resolve_identity_path(config);
  if (!key_path) co_return std::move(key_path).error();
  Result<NodeIdentity> loaded = load_or_create_identity(*key_path);
  if (!loaded) co_return std::move(loaded).error();
  // Held const behind a shared_ptr, so every attempt and its sessions share one copy.
  auto identity = std::make_shared<const NodeIdentity>(std::move(loaded).value());
  VLOG_INFO(log::target::kWsClient, "node identity ready", log::display("node_id", std::string_view(identity->node_id())));

  std::optional<HardwareInfo> detected =
      co_await rt::run_blocking(runtime.blocking_pool(), [] { return detect_hardware(); });
  // run_blocking gives nullopt when the detection task did not complete.
  if (!detected) co_return Error("hardware detection task failed");
  auto hardware = std::make_shared<const HardwareInfo>(std::move(*detected));
  for (const GpuInfo& gpu : hardware->gpus) {
    VLOG_INFO(log::target::kWsClient, "detected GPU", log::display("model", std::string_view(gpu.model)),
              log::display("vram_mb", gpu.vram_mb), log::display("driver", std::string_view(gpu.driver_version)));
  }
  VLOG_INFO(log::target::kWsClient, "hardware report ready",
            log::display("cpu", std::string_view(hardware->cpu_model)),
            log::display("cores", hardware->cpu_logical_cores), log::display("ram_mb", hardware->total_ram_mb),
            log::display("os", std::string_view(hardware->os + " " + hardware->os_version)));

  Result<std::shared_ptr<const BackendClient>> backend =
      BackendClient::create(config.backend_url, config.backend_kind, timings);
  if (!backend) co_return std::move(backend).error();

  // Exact, case-sensitive match; any other kind runs without a watchdog.
  if (config.backend_kind == "lmstudio") {
    spawn_lmstudio_watchdog(runtime, *backend, lmstudio_port(config.backend_url), timings);
  }

  // What distributed sessions started belongs to the process, not to one coordinator session:
  // it stays recorded, routable and stoppable across reconnects.
  DistributedRegistries distributed;

  AttemptInputs inputs;
  // `config` is moved from here on, so only inputs.config may be read after this line.
  inputs.config = std::make_shared<const NodeConfig>(std::move(config));
  inputs.identity = identity;
  inputs.hardware = hardware;
  inputs.backend = *backend;
  inputs.timings = timings;
  inputs.runtime = &runtime;
  inputs.distributed = &distributed;

  net::steady_timer timer(co_await net::this_coro::executor);
  Duration delay = timings.initial_reconnect_delay;
  for (;;) {
    // Each attempt is timed on its own, for the back-off reset below.
    const auto started = std::chrono::steady_clock::now();
    Status ended = co_await connect_and_serve(inputs);
    // The session's queue and frames are gone: give what they held back to the system.
    platform::return_free_memory();
    // A Status that holds no error means the connection closed cleanly.
    if (ended) {
      VLOG_INFO(log::target::kWsClient, "connection closed");
    } else {
      VLOG_WARN(log::target::kWsClient, "connection error",
                log::display("error", std::string_view(ended.error().plain())));
    }
    // The reset comes before the wait, so an attempt that ran longer than the threshold is
    // followed by the initial delay, not a doubled one.
    if (attempt_resets_backoff(std::chrono::steady_clock::now() - started, timings.stable_attempt_threshold)) {
      delay = timings.initial_reconnect_delay;
    }
    VLOG_INFO(log::target::kWsClient, "reconnecting after delay", log::display("seconds", whole_seconds(delay)));
    timer.expires_after(delay);
    // as_tuple keeps a timer error from throwing; the result is ignored and the next attempt
    // follows.
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    // The doubling happens after the wait, so the delay just used is the one that gets doubled.
    delay = next_reconnect_delay(delay, timings.max_reconnect_delay);
  }
}

}  // namespace velloc::node
