// The tray's menu and its event handler: the status line and the four commands, kept in step
// with the agent process by a poll every few seconds, and the clicks carried out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tray/platform/tray_icon.h"
#include "tray/src/image.h"
#include "tray/src/node_controller.h"

namespace velloc::tray {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds WAKE_INTERVAL{200};
inline constexpr std::chrono::milliseconds STATUS_POLL_INTERVAL{3000};
inline constexpr int TRAY_ICON_SIZE = 32;
inline constexpr std::string_view TRAY_TOOLTIP = "Tavrix \u2014 GPU sharing";

inline constexpr std::string_view kStatusStopped = "Status: stopped";
inline constexpr std::string_view kStatusSharing = "Status: SHARING";

// A second handle to an item of a menu: writes through it change the item in the menu. The
// menu must outlive it.
class MenuItem {
 public:
  MenuItem(platform::Menu& menu, platform::MenuItemId id) : menu_(&menu), id_(id) {}
  platform::MenuItemId id() const { return id_; }
  void set_text(std::string_view text) const { menu_->set_text(id_, text); }
  void set_enabled(bool enabled) const { menu_->set_enabled(id_, enabled); }

 private:
  platform::Menu* menu_;
  platform::MenuItemId id_;
};

// The items of the tray menu, top to bottom.
struct TrayMenuItems {
  MenuItem status_item;
  MenuItem start_item;
  MenuItem stop_item;
  MenuItem dashboard_item;
  MenuItem quit_item;
};

// Appends to `menu`: "Status: stopped" (disabled), a separator, "START SHARING" (enabled),
// "STOP SHARING" (disabled), a separator, "Open dashboard" and "Quit" (enabled). The first
// failure of the menu ends the building with that error.
Result<TrayMenuItems> build_tray_menu(platform::Menu& menu);

struct StatusItems {
  MenuItem status_item;
  MenuItem start_item;
  MenuItem stop_item;
};

// The sharing state: status "Status: SHARING", then start disabled, then stop enabled.
void show_sharing(const StatusItems& items);
// The stopped state: status "Status: stopped", then start enabled, then stop disabled.
void show_stopped(const StatusItems& items);

// Opens a text as a URL with the system's default handler; returns once handed over.
using UrlLauncher = std::function<Status(std::string_view url)>;

// Everything the event handler works on; owned by the event loop's handler.
struct TrayState {
  std::unique_ptr<AgentControl> controller;
  std::string dashboard;
  Clock::time_point last_poll;
  StatusItems status_items;
  platform::MenuEventQueue& menu_events;
  platform::MenuItemId start_item;
  platform::MenuItemId stop_item;
  platform::MenuItemId dashboard_item;
  platform::MenuItemId quit_item;
  UrlLauncher open_url;
  // The monotonic clock; replaceable so that tests can drive the poll timing.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// Called by the event loop for every event; the event itself is not looked at. Asks for a
// wake-up WAKE_INTERVAL from now, polls the agent when more than STATUS_POLL_INTERVAL has
// passed since the last poll, then carries out every queued click in order. "Quit" stops the
// agent, requests exit status 0 and drops the clicks still queued. Failures of a start or of
// the URL launcher are dropped. May block while the agent is stopped or the URL is handed
// over.
void handle_event(TrayState& state, platform::ControlFlow& flow);

// The notification-area picture made from PNG data: decoded (a failure gets the context
// "decoding logo"), cropped to its top-left square of min(width, height) pixels, and resized
// to TRAY_ICON_SIZE x TRAY_ICON_SIZE.
Result<RgbaImage> make_icon_pixels(std::span<const std::uint8_t> png);

}  // namespace velloc::tray
