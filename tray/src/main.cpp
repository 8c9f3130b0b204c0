// velloc-tray: the contributor's switch for the node agent. Reads the command line, works out
// the agent and its configuration, builds the menu and the notification-area icon, and gives
// the main thread to the event loop for the rest of the process's life.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "platform/open_url.h"
#include "platform/program_main.h"
#include "tray/platform/running_exe.h"
#include "tray/platform/tray_icon.h"
#include "tray/src/agent_paths.h"
#include "tray/src/logo.h"
#include "tray/src/node_controller.h"
#include "tray/src/tray_cli.h"
#include "tray/src/tray_menu.h"

namespace velloc::tray {
namespace {

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

Result<std::filesystem::path> current_folder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Error::from_errc(ec);
  return cwd;
}

// Returns only when start-up fails; afterwards the process ends from inside the event loop.
Error run_tray(const Cli& cli) {
  Result<std::filesystem::path> running_exe = platform::running_executable_path();
  // Kept for finding a bare --node-exe name beside the tray.
  const std::filesystem::path own_folder = running_exe ? running_exe->parent_path() : std::filesystem::path();

  std::filesystem::path node_exe;
  if (cli.node_exe) {
    node_exe = *cli.node_exe;
  } else {
    Result<std::filesystem::path> beside = node_exe_beside(std::move(running_exe));
    if (!beside) return std::move(beside).error();
    node_exe = std::move(beside).value();
  }

  Result<std::filesystem::path> config = resolve_config_path(cli.config, current_folder);
  if (!config) return std::move(config).error();

  auto controller = std::make_unique<NodeController>(std::move(node_exe), std::move(config).value(),
                                                     own_folder);

  Result<std::unique_ptr<platform::Menu>> menu = platform::create_menu();
  if (!menu) return std::move(menu).error();
  Result<TrayMenuItems> items = build_tray_menu(**menu);
  if (!items) return std::move(items).error();

  Result<platform::EventLoop> loop = platform::EventLoop::create();
  if (!loop) return std::move(loop).error();

  Result<RgbaImage> pixels = make_icon_pixels(LOGO_PNG());
  if (!pixels) return std::move(pixels).error();
  Result<platform::IconImage> icon = platform::IconImage::from_rgba(
      std::move(pixels->pixels), static_cast<std::uint32_t>(pixels->width),
      static_cast<std::uint32_t>(pixels->height));
  if (!icon) return std::move(icon).error().context("building tray icon");
  Result<std::unique_ptr<platform::TrayIcon>> tray_icon =
      platform::create_tray_icon(std::string(TRAY_TOOLTIP), **menu, *icon);
  if (!tray_icon) return std::move(tray_icon).error();

  const StatusItems status_items{items->status_item, items->start_item, items->stop_item};

  // A failed start at launch is not reported: the menu stays stopped and offers another try.
  if (cli.autostart && controller->start()) show_sharing(status_items);

  TrayState state{
      .controller = std::move(controller),
      .dashboard = cli.dashboard,
      .last_poll = Clock::now(),
      .status_items = status_items,
      .menu_events = (*menu)->events(),
      .start_item = items->start_item.id(),
      .stop_item = items->stop_item.id(),
      .dashboard_item = items->dashboard_item.id(),
      .quit_item = items->quit_item.id(),
      .open_url = [](std::string_view url) { return platform::open_url(url); },
  };
  loop->run([&state](platform::ControlFlow& flow) { handle_event(state, flow); });
}

}  // namespace
}  // namespace velloc::tray

int velloc_main(std::vector<std::string> args) {
  using namespace velloc;
  auto parsed = tray::parse_tray_cli(args);
  if (auto* exit = std::get_if<cli::ExitRequest>(&parsed)) {
    tray::write_to(stderr, exit->err);
    tray::write_to(stdout, exit->out);
    return exit->status;
  }
  const Error error = tray::run_tray(std::get<tray::Cli>(parsed));
  tray::write_to(stderr, "Error: " + error.report() + "\n");
  return 1;
}
