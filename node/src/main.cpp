// velloc-node: process entry. Builds the runtime, runs the async main body on the main thread
// and turns its result into the exit status.

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/error.h"
#include "common/log.h"
#include "node/src/config/cli.h"
#include "node/src/config/config.h"
#include "node/src/hardware/hardware.h"
#include "node/src/hardware/hardware_json.h"
#include "node/src/identity/identity.h"
#include "node/src/ws_client/session_runner.h"
#include "platform/memory.h"
#include "platform/program_main.h"
#include "platform/run_blocking.h"
#include "platform/runtime.h"
#include "platform/tls_library.h"

namespace net = boost::asio;

namespace velloc::node {
namespace {

// What the body ends with: an exit request of the command-line parser (help, version, usage
// error), or the body's own result.
struct MainOutcome {
  // When `exit` is set, the parser asked to stop before any command ran; velloc_main then ignores
  // `status` and uses the request's own output and status.
  std::optional<cli::ExitRequest> exit;
  Status status;
};

// The result of a one-shot command is its output: when it cannot be written (a closed pipe, a
// full disk), the command has failed.
Error stdout_error() {
  // Reads errno, so it must be called straight after the failed write, before any other call can
  // change errno.
  return Error::from_errc(std::error_code(errno, std::generic_category()))
      .context("writing to standard output");
}

// Logging is installed first so that parsing, config loading and every command can log. The body
// then parses the arguments, loads the config and runs one command.
net::awaitable<MainOutcome> async_main(rt::Runtime& runtime, std::vector<std::string> args) {
  log::install(log::Filter::from_environment(), log::color_from_environment());

  auto parsed = parse_cli(std::move(args));
  // The parser's help, version or usage-error request goes back untouched, with an ok status.
  if (auto* exit = std::get_if<cli::ExitRequest>(&parsed)) co_return MainOutcome{std::move(*exit), {}};
  Cli cli = std::get<Cli>(std::move(parsed));

  Result<NodeConfig> config = load_config(cli.config);
  if (!config) co_return MainOutcome{std::nullopt, std::move(config).error()};

  // A command line with no subcommand runs the coordinator session.
  switch (cli.command.value_or(CliCommand::Run)) {
    case CliCommand::Run: {
      Status status = co_await run_coordinator_session(runtime, std::move(config).value());
      co_return MainOutcome{std::nullopt, std::move(status)};
    }
    case CliCommand::Detect: {
      // Hardware detection runs on the blocking pool, so it never stalls the main thread's
      // executor; nullopt means the task itself failed.
      std::optional<HardwareInfo> report =
          co_await rt::run_blocking(runtime.blocking_pool(), [] { return detect_hardware(); });
      if (!report) co_return MainOutcome{std::nullopt, Error("hardware detection task failed")};
      std::string out;
      if (Status written = serialize_hardware_info_pretty(*report, out); !written.ok()) {
        co_return MainOutcome{std::nullopt, std::move(written).error()};
      }
      out += '\n';
      // Printing is this command's result, so a failed stdout write fails the command.
      if (!log::write_stdout(out)) co_return MainOutcome{std::nullopt, stdout_error()};
      co_return MainOutcome{};
    }
    case CliCommand::Id: {
      Result<std::filesystem::path> path = resolve_identity_path(*config);
      if (!path) co_return MainOutcome{std::nullopt, std::move(path).error()};
      Result<NodeIdentity> identity = load_or_create_identity(*path);
      if (!identity) co_return MainOutcome{std::nullopt, std::move(identity).error()};
      if (!log::write_stdout(identity->node_id() + "\n")) {
        co_return MainOutcome{std::nullopt, stdout_error()};
      }
      co_return MainOutcome{};
    }
  }
  // Reached only for a command value outside the enumerators handled above.
  co_return MainOutcome{};
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace
}  // namespace velloc::node

int velloc_main(std::vector<std::string> args) {
  using namespace velloc;

  platform::configure_heap();  // before the runtime starts its threads
  if (Status tls = platform::init_tls_library(); !tls.ok()) {
    node::write_stderr("Error: " + tls.error().report() + "\n");
    return 1;
  }
  std::unique_ptr<rt::Runtime> runtime;
  // A failure to build the Runtime exits with 101, apart from the status 1 used for every other
  // error.
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    node::write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    return 101;
  }

  std::optional<node::MainOutcome> outcome;
  // The completion handler turns any escaped exception into an error status, stores the outcome,
  // then stops the main loop so that run() below returns.
  net::co_spawn(runtime->main(), node::async_main(*runtime, std::move(args)),
                [&](std::exception_ptr ep, node::MainOutcome result) {
                  if (ep) {
                    try {
                      std::rethrow_exception(ep);
                    } catch (const std::exception& e) {
                      result = node::MainOutcome{std::nullopt, Error(e.what())};
                    } catch (...) {
                      result = node::MainOutcome{std::nullopt, Error("the main task ended abnormally")};
                    }
                  }
                  outcome = std::move(result);
                  runtime->main().stop();
                });
  // Blocks this thread until the handler stops the loop; shutdown() comes only after that.
  runtime->main().run();
  runtime->shutdown();

  // The outcome is empty only when run() returned without the handler ever running.
  if (!outcome) return 1;
  // For an exit request, stderr is written before stdout, and the parser's own status becomes the
  // exit code.
  if (outcome->exit) {
    node::write_stderr(outcome->exit->err);
    velloc::log::write_stdout(outcome->exit->out);
    return outcome->exit->status;
  }
  if (!outcome->status.ok()) {
    node::write_stderr("Error: " + outcome->status.error().report() + "\n");
    return 1;
  }
  return 0;
}
