/*
 * Builds the tray's menu, switches its status items between the sharing and stopped looks, handles
 * each loop event and makes the icon picture. build_tray_menu adds seven entries in order and
 * keeps a MenuItem for each one that is not a separator; main copies the status, start and stop
 * items into the StatusItems that show_sharing and show_stopped rewrite. handle_event reconciles
 * those items with the AgentControl every STATUS_POLL_INTERVAL and carries out queued clicks on
 * the shared TrayState. make_icon_pixels chains decode_png, crop_top_left and resize_lanczos3.
 */
#include "tray/src/tray_menu.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace velloc::tray {

Result<TrayMenuItems> build_tray_menu(platform::Menu& menu) {
  struct Entry {
    std::string_view text;  // empty: a separator
    bool enabled;
  };
  static constexpr Entry kEntries[] = {
      {kStatusStopped, false}, {{}, false},  {"START SHARING", true}, {"STOP SHARING", false},
      {{}, false},             {"Open dashboard", true}, {"Quit", true},
  };
  std::vector<MenuItem> items;
  for (const Entry& e : kEntries) {
    if (e.text.empty()) {
      if (Status s = menu.add_separator(); !s) return std::move(s).error();
      continue;
    }
    Result<platform::MenuItemId> id = menu.add_item(e.text, e.enabled);
    if (!id) return std::move(id).error();
    items.emplace_back(menu, *id);
  }
  // Seven entries minus two separators leave five items: status, start, stop, dashboard, quit, in
  // TrayMenuItems' order; a change to kEntries must keep these indices in step.
  return TrayMenuItems{items[0], items[1], items[2], items[3], items[4]};
}

void show_sharing(const StatusItems& items) {
  items.status_item.set_text(kStatusSharing);
  items.start_item.set_enabled(false);
  items.stop_item.set_enabled(true);
}

void show_stopped(const StatusItems& items) {
  items.status_item.set_text(kStatusStopped);
  items.start_item.set_enabled(true);
  items.stop_item.set_enabled(false);
}

void handle_event(TrayState& state, platform::ControlFlow& flow) {
  // Set first, so that every path out of the handler, Quit included, leaves a wake-up pending and
  // the poll below still runs with no menu activity.
  flow.set_wait_until(state.now() + WAKE_INTERVAL);

  const Clock::time_point now = state.now();
  // A clock reading earlier than last_poll gives zero rather than a negative span; for example,
  // last_poll 10.0 s and now 13.1 s gives 3.1 s, which passes the 3 s limit.
  const Clock::duration elapsed =
      now > state.last_poll ? now - state.last_poll : Clock::duration::zero();
  if (elapsed > STATUS_POLL_INTERVAL) {
    state.last_poll = state.now();
    // is_running also forgets an agent that has ended, so the next START SHARING spawns a new one.
    if (state.controller->is_running()) {
      show_sharing(state.status_items);
    } else {
      show_stopped(state.status_items);
    }
  }

  while (std::optional<platform::MenuItemId> id = state.menu_events.try_pop()) {
    if (*id == state.start_item) {
      // A failed start leaves the items in their stopped look; its error goes nowhere.
      if (state.controller->start()) show_sharing(state.status_items);
    } else if (*id == state.stop_item) {
      // Blocks until the agent's tree has ended, so the items switch to stopped only after it has
      // gone.
      state.controller->stop();
      show_stopped(state.status_items);
    } else if (*id == state.dashboard_item) {
      if (state.open_url) (void)state.open_url(state.dashboard);
    } else if (*id == state.quit_item) {
      state.controller->stop();
      flow.set_exit(0);
      // Whatever was clicked after "Quit" must not run: a start here would leave an agent
      // behind with no tray to stop it.
      while (state.menu_events.try_pop()) {
      }
      return;
    }
  }
}

Result<RgbaImage> make_icon_pixels(std::span<const std::uint8_t> png) {
  Result<RgbaImage> decoded = decode_png(png);
  if (!decoded) return std::move(decoded).error().context("decoding logo");
  // For the 1448 x 434 logo: side 434, a 434 x 434 crop at the left edge, then 32 x 32.
  const int side = std::min(decoded->width, decoded->height);
  return resize_lanczos3(crop_top_left(*decoded, side, decoded->height), TRAY_ICON_SIZE,
                         TRAY_ICON_SIZE);
}

}  // namespace velloc::tray
