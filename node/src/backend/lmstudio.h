// LM Studio control: the watchdog that keeps the local LM Studio server running when the
// backend kind is "lmstudio".
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "node/src/backend/backend_client.h"
#include "node/src/backend/timings.h"

namespace velloc::node {

// Forever: list the models on `client`; when that fails, find the `lms` tool and start the
// server on `port`; then sleep timings.lmstudio_check_interval. Never completes by itself.
// Spawned once per run by the session runner on a strand of its own and never aborted.
net::awaitable<void> lmstudio_watchdog_loop(std::shared_ptr<const BackendClient> client, uint16_t port,
                                            Timings timings);

}  // namespace velloc::node
