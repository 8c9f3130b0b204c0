// The tray's GUI facilities: a notification-area icon with a popup menu, the menu's queue of
// clicked items, and the window event loop that calls the tray's handler. The portable parts
// (control flow, click queue, menu interface, icon pixels) are usable without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"

namespace velloc::platform {

// Identifies one menu item; unique per item within the process. Only equality is meaningful.
using MenuItemId = std::uint32_t;

// The queue of picked menu items: filled by the menu facility when the user picks an enabled
// item, emptied by the tray's handler. Main thread only.
class MenuEventQueue {
 public:
  void push(MenuItemId id) { queue_.push_back(id); }
  // The oldest pick, or nothing when the queue is empty. Never waits.
  std::optional<MenuItemId> try_pop() {
    if (queue_.empty()) return std::nullopt;
    const MenuItemId id = queue_.front();
    queue_.pop_front();
    return id;
  }
  bool empty() const { return queue_.empty(); }

 private:
  std::deque<MenuItemId> queue_;
};

// A popup menu of text items and separators, in the order they are added. Main thread only.
class Menu {
 public:
  virtual ~Menu() = default;
  // Appends an item with `text` (shown as written: no mnemonic, no accelerator) and its
  // enabled state; gives the item's identifier. Fails when the toolkit refuses the item.
  virtual Result<MenuItemId> add_item(std::string_view text, bool enabled) = 0;
  virtual Status add_separator() = 0;
  // Change an existing item; unknown identifiers are ignored. Report nothing.
  virtual void set_text(MenuItemId id, std::string_view text) = 0;
  virtual void set_enabled(MenuItemId id, bool enabled) = 0;
  // The queue that receives this menu's picks.
  virtual MenuEventQueue& events() = 0;
};

// What the handler asks of the event loop after each call: wake up again at a time, or end
// the process with a status. The first exit request is final: later requests of either kind
// change nothing.
class ControlFlow {
 public:
  using Clock = std::chrono::steady_clock;

  void set_wait_until(Clock::time_point when) {
    if (!exit_status_) wake_at_ = when;
  }
  void set_exit(int status) {
    if (!exit_status_) exit_status_ = status;
  }
  // Nothing until the handler asks for a wake-up: the loop then waits for events alone.
  std::optional<Clock::time_point> wake_at() const { return wake_at_; }
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  std::optional<Clock::time_point> wake_at_;
  std::optional<int> exit_status_;
};

// RGBA pixels checked to fit an icon of their stated size: rows top to bottom, four bytes a
// pixel (red, green, blue, alpha).
class IconImage {
 public:
  // Fails when the byte count is not a multiple of 4 or not 4 x width x height.
  static Result<IconImage> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                     std::uint32_t height) {
    if (rgba.size() % 4 != 0) {
      return Error(fmt::format("the RGBA data holds {} bytes, not a multiple of 4", rgba.size()));
    }
    const std::uint64_t expected = std::uint64_t{4} * width * height;
    if (rgba.size() != expected) {
      return Error(fmt::format("the RGBA data holds {} bytes, but a {} x {} icon needs {}",
                               rgba.size(), width, height, expected));
    }
    return IconImage(std::move(rgba), width, height);
  }

  const std::vector<std::uint8_t>& rgba() const { return rgba_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  IconImage(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
      : rgba_(std::move(rgba)), width_(width), height_(height) {}

  std::vector<std::uint8_t> rgba_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// The menu of the toolkit (GTK on Linux). Opens the display on first use: fails with "cannot
// open display" when there is none. Main thread only.
Result<std::unique_ptr<Menu>> create_menu();

// The window event loop of the main thread.
class EventLoop {
 public:
  // Fails like create_menu when there is no display.
  static Result<EventLoop> create();

  // Calls `handler` once at the start and then after every batch of events and every wake-up,
  // until the handler requests an exit; then calls it once more and ends the process with
  // the requested status. Sleeps at most until the requested wake-up time between calls.
  [[noreturn]] void run(const std::function<void(ControlFlow&)>& handler);

 private:
  EventLoop() = default;
};

// One icon in the notification area; removed when destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
};

// Shows `icon` in the notification area with `tooltip`; a press of the left or the right
// mouse button on it opens `menu` at the pointer. `menu` must come from create_menu and
// outlive the icon. The icon comes back by itself when the notification area is recreated.
// Fails with the context "building tray icon" when the toolkit refuses the pixels, and with
// the toolkit's own error when the icon cannot be added.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(const std::string& tooltip, Menu& menu,
                                                   const IconImage& icon);

}  // namespace velloc::platform
