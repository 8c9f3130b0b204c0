// LM Studio control: the watchdog that keeps the local LM Studio server running when the
// backend kind is "lmstudio", and the lookup and start of LM Studio's `lms` tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/timings.h"
#include "platform/process.h"

namespace velloc::rt {
class Runtime;
}

namespace velloc::node {

// Forever: list the models on `client`; when that fails, find the `lms` tool and, when found,
// log INFO "backend down; starting LM Studio server" (field `port`) and start the server on
// `port`, the look-up and the start both on the blocking pool of `runtime`, waiting for the
// tool to end; then sleep timings.lmstudio_check_interval. The first check runs at once.
// Nothing is reported and nothing ends the loop, so it never completes by itself. Spawned once
// per run by the session runner on a strand of its own and never aborted; `runtime` outlives it.
net::awaitable<void> lmstudio_watchdog_loop(std::shared_ptr<const BackendClient> client, uint16_t port,
                                            Timings timings, rt::Runtime& runtime);

// Where the `lms` tool is: the first executable "lms" in the program search path (Windows:
// "lms.exe"), else "<profile folder>/.lmstudio/bin/lms" when that path's metadata can be read.
// Nothing when neither holds or the OS names no profile folder. Blocking (file-system
// look-ups): run it on the blocking pool. Looked up afresh on every call.
std::optional<std::filesystem::path> find_lms_executable();

// Runs `tool` with the arguments "server", "start", "--port" and `port` in decimal, without a
// console window, with the agent's own output streams and outside the agent's Job Objects (so
// the server outlives the agent), and waits for it to end without a time limit. Gives its exit
// status, or the start error. Blocking: run it on the blocking pool.
Result<platform::ExitStatus> start_lmstudio_server(const std::filesystem::path& tool, uint16_t port);

}  // namespace velloc::node
