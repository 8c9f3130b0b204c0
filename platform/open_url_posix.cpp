#include "platform/open_url.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/process.h"

namespace velloc::platform {

Status open_url(std::string_view url, std::chrono::milliseconds handover_timeout) {
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {std::string(url)};
  options.stdout_mode = Stdio::Null;
  options.stderr_mode = Stdio::Null;
  Result<ChildProcess> child = ChildProcess::spawn(options);
  if (!child) return std::move(child).error().context("starting xdg-open");
  // Without a desktop environment xdg-open may run the browser itself in the foreground: a
  // launcher still running after the time-out has done its part and is left to run.
  Result<std::optional<ExitStatus>> ended = child->wait_for(handover_timeout);
  if (!ended) return std::move(ended).error().context("waiting for xdg-open");
  if (!ended->has_value()) return {};
  const ExitStatus status = **ended;
  if (status.signal != 0) return Error(fmt::format("xdg-open ended by signal {}", status.signal));
  if (status.code != 0) return Error(fmt::format("xdg-open failed with exit status {}", status.code));
  return {};
}

}  // namespace velloc::platform
