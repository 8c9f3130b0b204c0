// Opening a text as a URL with the desktop's default handler for it (in place of the Windows
// shell's open verb).
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace velloc::platform {

// Hands `url` to the default handler (Linux: `xdg-open` found in PATH, started without a
// shell with the URL as its one argument) and returns once it has been handed over: when the
// launcher has ended, or still runs after `handover_timeout` (it is then left running). Fails
// when the launcher cannot be started or ends with a failure status. Blocking.
Status open_url(std::string_view url,
                std::chrono::milliseconds handover_timeout = std::chrono::seconds(10));

}  // namespace velloc::platform
