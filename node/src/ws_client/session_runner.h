// The session runner: start-up work of a `run` (single-instance lock, identity, hardware
// report, backend client, LM Studio watchdog) and the reconnect loop around the coordinator
// connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "node/src/backend/timings.h"
#include "node/src/config/config.h"
#include "platform/file_lock.h"

namespace velloc::rt {
class Runtime;
}

namespace velloc::node {

// LM Studio's port when none can be read from `backend_url`.
inline constexpr uint16_t DEFAULT_LMSTUDIO_PORT = 1234;

// The lock file's name, in the folder of the identity key file.
inline constexpr std::string_view kLockFileName = "node.lock";

// Runs for the life of the process on the main thread's io_context of `runtime`: takes the
// lock, loads the identity, detects the hardware once on the blocking pool, builds the backend
// client, starts the LM Studio watchdog for backend kind "lmstudio", then runs connection
// attempts for ever, waiting 1, 2, 4, ... up to 60 s between them (back to 1 s after an
// attempt of more than 30 s). Owns the process's distributed registries and lends them to
// every session. Every task it starts runs on `runtime`'s worker threads; `runtime` must be
// shut down before this coroutine's frame goes, so that no task still holds the registries.
// Completes only with a start-up failure, given back unchanged. `timings` lets tests shorten
// every fixed time.
boost::asio::awaitable<Status> run_coordinator_session(rt::Runtime& runtime, NodeConfig config, Timings timings);
boost::asio::awaitable<Status> run_coordinator_session(rt::Runtime& runtime, NodeConfig config);

// The single-instance lock: "node.lock" next to the identity key file (the folder is created
// when missing; a failure there is ignored). A path that cannot be resolved gives that error
// unchanged; a lock file that cannot be opened or locked, for any reason, gives
// already_running_error().
Result<platform::FileLock> acquire_instance_lock(const NodeConfig& config);

// "another Tavrix node is already running on this machine (close it from the tray or Task
// Manager, then try again)", without a cause.
Error already_running_error();

// The port in the text after the last ':' of `backend_url`: trailing '/' removed, then an
// optional '+' and ASCII digits only, at most 65535. nullopt otherwise (and for an empty text).
std::optional<uint16_t> parse_port_suffix(std::string_view text);

// The watchdog's port for `backend_url`: parse_port_suffix of the text after its last ':' (the
// whole text without one), else DEFAULT_LMSTUDIO_PORT.
uint16_t lmstudio_port(std::string_view backend_url);

// The back-off: the wait after `current` is its double, or `max` when the double reaches it.
Duration next_reconnect_delay(Duration current, Duration max);

// True when an attempt of `elapsed` resets the back-off: strictly longer than `threshold`.
inline bool attempt_resets_backoff(Duration elapsed, Duration threshold) { return elapsed > threshold; }

}  // namespace velloc::node
