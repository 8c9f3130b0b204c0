#include "node/src/backend/lmstudio.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/find_program.h"
#include "platform/paths.h"
#include "platform/run_blocking.h"
#include "platform/runtime.h"

namespace velloc::node {

std::optional<std::filesystem::path> find_lms_executable() {
  const std::string name = platform::executable_name("lms");
  if (std::optional<std::filesystem::path> found = platform::find_program(name)) return found;

  Result<std::filesystem::path> profile = platform::profile_folder();
  if (!profile) return std::nullopt;
  std::filesystem::path fallback = *profile / ".lmstudio" / "bin" / name;
  // Only that the metadata can be read counts here; whether the tool really runs shows when
  // it is started.
  if (!platform::metadata_readable(fallback)) return std::nullopt;
  return fallback;
}

Result<platform::ExitStatus> start_lmstudio_server(const std::filesystem::path& tool, uint16_t port) {
  platform::SpawnOptions options;
  options.program = tool;
  options.args = {"server", "start", "--port", std::to_string(port)};
  options.stdout_mode = platform::Stdio::Inherit;
  options.stderr_mode = platform::Stdio::Inherit;
  options.no_console_window = true;
  // The server is LM Studio's own and keeps running when the agent is stopped, as a tray's
  // STOP SHARING or Quit does by ending the agent's Job Object.
  options.break_away_from_job = true;
  Result<platform::ChildProcess> child = platform::ChildProcess::spawn(options);
  if (!child) return std::move(child).error();
  return child->wait();
}

net::awaitable<void> lmstudio_watchdog_loop(std::shared_ptr<const BackendClient> client, uint16_t port,
                                            Timings timings, rt::Runtime& runtime) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    Result<std::vector<ModelInfo>> models = co_await client->list_models();
    if (!models) {
      // Both the look-up and the tool run on the blocking pool, so that neither holds a worker
      // thread (and the jobs on it) while the file system or the tool takes its time.
      std::optional<std::filesystem::path> tool;
      auto found = co_await rt::run_blocking(runtime.blocking_pool(), &find_lms_executable);
      if (found) tool = std::move(*found);
      if (tool) {
        VLOG_INFO(log::target::kWsClient, "backend down; starting LM Studio server", log::display("port", port));
        auto start = [tool = std::move(*tool), port] { return start_lmstudio_server(tool, port); };
        (void)co_await rt::run_blocking(runtime.blocking_pool(), std::move(start));
      }
    }
    timer.expires_after(timings.lmstudio_check_interval);
    (void)co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
}

}  // namespace velloc::node
