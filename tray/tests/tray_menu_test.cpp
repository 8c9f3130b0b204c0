/*
 * Tests the tray menu logic against fakes: FakeMenu records the entries that build_tray_menu adds
 * and every later text or enabled write as a "name=value;" string, and FakeAgent appends each
 * start, stop and is_running call to a string the test owns. handle_event is driven through a
 * TrayState holding the agent, the item ids, the menu event queue, and an injected clock and URL
 * opener, so poll timing and click handling can be checked exactly. Further tests cover
 * ControlFlow keeping its first exit request, the size check of IconImage::from_rgba, and turning
 * the embedded logo into the tray icon.
 */
#include "tray/src/tray_menu.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tray/src/logo.h"

namespace velloc::tray {
namespace {

using namespace std::chrono_literals;
using platform::MenuItemId;

// Records the menu as built and every write made to it afterwards.
class FakeMenu final : public platform::Menu {
 public:
  struct Entry {
    std::string text;  // "-" for a separator
    bool enabled = false;
  };

  // Items get ids 101, 102, ... from the count of all entries, separators included: the status
  // item, first entry, gets 101 and the start item, third entry, 103. fail_at refuses the add made
  // when exactly that many entries exist.
  Result<MenuItemId> add_item(std::string_view text, bool enabled) override {
    if (fail_at && entries.size() == *fail_at) return Error("menu refused");
    entries.push_back({std::string(text), enabled});
    ids.push_back(static_cast<MenuItemId>(100 + entries.size()));
    return ids.back();
  }
  Status add_separator() override {
    if (fail_at && entries.size() == *fail_at) return Error("menu refused");
    entries.push_back({"-", false});
    return {};
  }
  // Writes are recorded by item name so that an expected sequence reads as text, e.g.
  // "start=off;".
  void set_text(MenuItemId id, std::string_view text) override {
    writes += name(id) + "=" + std::string(text) + ";";
  }
  void set_enabled(MenuItemId id, bool enabled) override {
    writes += name(id) + (enabled ? "=on;" : "=off;");
  }
  platform::MenuEventQueue& events() override { return queue; }

  // Maps an id to its name by its position in ids; names lists the five items in the order they
  // are added, and an id not among them shows as "?".
  std::string name(MenuItemId id) const {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == id) return names[i];
    }
    return "?";
  }

  std::vector<Entry> entries;
  std::vector<MenuItemId> ids;  // of the items, in order
  std::vector<std::string> names = {"status", "start", "stop", "dashboard", "quit"};
  std::string writes;
  // The entry count at which add_item or add_separator returns an error; empty means the menu
  // never refuses.
  std::optional<size_t> fail_at;
  platform::MenuEventQueue queue;
};

class FakeAgent final : public AgentControl {
 public:
  // Keeps a reference to the caller's string, which must outlive the agent: the agent moves into
  // TrayState while the string stays in the test.
  explicit FakeAgent(std::string& calls) : calls_(calls) {}
  Status start() override {
    calls_ += "start;";
    // A failed start leaves running as it was.
    if (start_fails) return Error("starting velloc-node");
    running = true;
    return {};
  }
  void stop() override {
    calls_ += "stop;";
    running = false;
  }
  bool is_running() override {
    calls_ += "is_running;";
    return running;
  }

  bool running = false;
  bool start_fails = false;

 private:
  std::string& calls_;
};

TEST(TrayMenu, BuildsTheEntriesInOrder) {
  FakeMenu menu;
  Result<TrayMenuItems> items = build_tray_menu(menu);
  ASSERT_TRUE(items.ok());
  // The menu opens in the stopped state, with START enabled and STOP disabled; separators are
  // recorded as disabled "-" entries.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"Status: stopped", false}, {"-", false},          {"START SHARING", true}, {"STOP SHARING", false},
      {"-", false},               {"Open dashboard", true}, {"Quit", true}};
  ASSERT_EQ(menu.entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu.entries[i].text, expected[i].first);
    EXPECT_EQ(menu.entries[i].enabled, expected[i].second);
  }
  EXPECT_EQ(items->status_item.id(), menu.ids[0]);
  // ids holds items only, so index 4 is Quit, the fifth item though the seventh entry.
  EXPECT_EQ(items->quit_item.id(), menu.ids[4]);
}

TEST(TrayMenu, AMenuFailureEndsTheBuilding) {
  // Fails at the first item, the first separator and the last item, covering both add calls and
  // the end of the list.
  for (size_t fail_at : {0u, 1u, 6u}) {
    SCOPED_TRACE(fail_at);
    FakeMenu menu;
    menu.fail_at = fail_at;
    Result<TrayMenuItems> items = build_tray_menu(menu);
    ASSERT_FALSE(items.ok());
    EXPECT_EQ(items.error().report(), "menu refused");
  }
}

// One handler call on a freshly built menu (stopped state, nothing written yet).
TEST(TrayMenu, HandleEventPollsAndCarriesOutClicks) {
  // The enumerators follow the order of FakeMenu::ids, so a Click converts directly to the index
  // of its item's id.
  enum Click { OnStatus, OnStart, OnStop, OnDashboard, OnQuit };
  struct Case {
    const char* name;
    bool agent_running;
    bool start_fails;
    Clock::duration since_poll;  // time since the last poll at the call
    std::vector<Click> clicks;
    std::string calls;    // of the agent, in order
    std::string writes;   // to the menu, in order
    std::vector<std::string> urls;
    std::optional<int> exit;
  };
  // Each state update writes the status, start and stop items in this order, even when nothing
  // changed.
  const std::string sharing = "status=Status: SHARING;start=off;stop=on;";
  const std::string stopped = "status=Status: stopped;start=on;stop=off;";
  // A poll happens only when the time since last_poll is strictly longer than the interval: 3 s
  // gives none, 3 s + 1 ns gives one. A last_poll in the future counts as no time passed. A failed
  // start writes nothing, a stop writes stopped without asking the agent, and a quit stops the
  // agent, exits 0 and drops the remaining clicks.
  const Case cases[] = {
      {"exactly the poll interval: no poll", true, false, 3s, {}, "", "", {}, {}},
      {"just past the interval: poll finds the agent running", true, false, 3s + 1ns, {}, "is_running;",
       sharing, {}, {}},
      {"poll finds no agent: every item written anyway", false, false, 4s, {}, "is_running;", stopped,
       {}, {}},
      {"clock earlier than the last poll counts as no time", true, false, -10s, {}, "", "", {}, {}},
      {"start succeeds", false, false, 0s, {OnStart}, "start;", sharing, {}, {}},
      {"start fails: nothing shown", false, true, 0s, {OnStart}, "start;", "", {}, {}},
      {"stop shows stopped whatever the agent did", false, false, 0s, {OnStop}, "stop;", stopped, {}, {}},
      {"dashboard is handed over unchanged", false, false, 0s, {OnDashboard}, "", "",
       {"http://127.0.0.1:8090/dashboard"}, {}},
      {"poll comes before the clicks", false, false, 5s, {OnStart}, "is_running;start;", stopped + sharing,
       {}, {}},
      {"clicks in order", false, false, 0s, {OnStart, OnStop}, "start;stop;", sharing + stopped, {}, {}},
      {"the status line is no command", false, false, 0s, {OnStatus}, "", "", {}, {}},
      {"quit stops the agent and exits 0", true, false, 0s, {OnQuit}, "stop;", "", {}, 0},
      {"clicks after quit are dropped", false, false, 0s, {OnQuit, OnStart, OnDashboard}, "stop;", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMenu menu;
    Result<TrayMenuItems> items = build_tray_menu(menu);
    ASSERT_TRUE(items.ok());
    std::string calls;
    auto agent = std::make_unique<FakeAgent>(calls);
    agent->running = c.agent_running;
    agent->start_fails = c.start_fails;
    std::vector<std::string> urls;
    // An hour past the clock's epoch, so subtracting since_poll never goes before it; the -10 s
    // case puts last_poll 10 s after t0.
    const Clock::time_point t0 = Clock::time_point() + 1h;
    TrayState state{
        .controller = std::move(agent),
        .dashboard = "http://127.0.0.1:8090/dashboard",
        .last_poll = t0 - c.since_poll,
        .status_items = {items->status_item, items->start_item, items->stop_item},
        .menu_events = menu.events(),
        .start_item = items->start_item.id(),
        .stop_item = items->stop_item.id(),
        .dashboard_item = items->dashboard_item.id(),
        .quit_item = items->quit_item.id(),
        .open_url =
            [&urls](std::string_view url) {
              urls.emplace_back(url);
              // The opener fails on purpose; the dashboard case expects that failure to write
              // nothing to the menu and to end nothing.
              return Status(Error("no handler"));
            },
        .now = [t0] { return t0; },
    };
    // Every click is queued before the single handle_event call, which must drain the whole queue.
    for (Click k : c.clicks) menu.queue.push(menu.ids[static_cast<size_t>(k)]);

    platform::ControlFlow flow;
    handle_event(state, flow);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(menu.writes, c.writes);
    EXPECT_EQ(urls, c.urls);
    EXPECT_EQ(flow.exit_status(), c.exit);
    EXPECT_TRUE(menu.queue.empty());
    if (!c.exit) {
      // Each call that does not exit asks to be woken WAKE_INTERVAL after the injected now,
      // whether or not it polled.
      EXPECT_EQ(flow.wake_at(), t0 + WAKE_INTERVAL);
    }
    // Strictly greater, matching the no-poll case at exactly the interval; only a call that polled
    // moves last_poll to now.
    if (c.since_poll > STATUS_POLL_INTERVAL) {
      EXPECT_EQ(state.last_poll, t0);
    }
  }
}

TEST(TrayMenu, AnAgentThatEndsAfterStartShowsStoppedAtTheNextPoll) {
  FakeMenu menu;
  Result<TrayMenuItems> items = build_tray_menu(menu);
  ASSERT_TRUE(items.ok());
  std::string calls;
  auto owned = std::make_unique<FakeAgent>(calls);
  FakeAgent* agent = owned.get();
  Clock::time_point now = Clock::time_point() + 1h;
  // last_poll starts at now, so the start click below is handled without a poll in front of it.
  TrayState state{
      .controller = std::move(owned),
      .dashboard = "",
      .last_poll = now,
      .status_items = {items->status_item, items->start_item, items->stop_item},
      .menu_events = menu.events(),
      .start_item = items->start_item.id(),
      .stop_item = items->stop_item.id(),
      .dashboard_item = items->dashboard_item.id(),
      .quit_item = items->quit_item.id(),
      .open_url = {},
      .now = [&now] { return now; },
  };
  platform::ControlFlow flow;

  menu.queue.push(items->start_item.id());
  handle_event(state, flow);
  agent->running = false;  // refused by the single-instance lock, say
  for (int i = 0; i < 15; ++i) {  // 3 s in wake-up steps: no poll yet
    now += WAKE_INTERVAL;
    handle_event(state, flow);
  }
  EXPECT_EQ(menu.writes, "status=Status: SHARING;start=off;stop=on;");
  // This step takes the time since the last poll past the interval, so this call polls, finds the
  // agent gone and writes the stopped state.
  now += WAKE_INTERVAL;
  handle_event(state, flow);
  EXPECT_EQ(menu.writes,
            "status=Status: SHARING;start=off;stop=on;status=Status: stopped;start=on;stop=off;");
  // The start click queried nothing, and the sixteen wake-ups together made a single is_running
  // call.
  EXPECT_EQ(calls, "start;is_running;");
}

TEST(TrayMenu, TheFirstExitRequestIsFinal) {
  platform::ControlFlow flow;
  const auto t = Clock::time_point() + 5s;
  flow.set_wait_until(t);
  flow.set_exit(0);
  flow.set_exit(3);
  // A wait requested after the exit does not move wake_at, and the second set_exit does not
  // replace status 0.
  flow.set_wait_until(t + 1s);
  EXPECT_EQ(flow.exit_status(), 0);
  EXPECT_EQ(flow.wake_at(), t);
}

TEST(TrayMenu, IconPixelsMustMatchTheSize) {
  struct Case {
    size_t bytes;
    uint32_t side;
    const char* error;  // nullptr: accepted
  };
  // 4096 is 32 × 32 × 4 bytes; a length not divisible by 4 is reported before any size mismatch,
  // and an empty 0 × 0 image is accepted.
  const Case cases[] = {
      {4096, 32, nullptr},
      {4095, 32, "the RGBA data holds 4095 bytes, not a multiple of 4"},
      {4092, 32, "the RGBA data holds 4092 bytes, but a 32 x 32 icon needs 4096"},
      {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto icon = platform::IconImage::from_rgba(std::vector<uint8_t>(c.bytes), c.side, c.side);
    ASSERT_EQ(icon.ok(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(icon.error().report(), c.error);
    }
  }
}

TEST(TrayMenu, TheEmbeddedLogoMakesA32PixelIcon) {
  Result<RgbaImage> logo = decode_png(LOGO_PNG());
  ASSERT_TRUE(logo.ok()) << logo.error().report();
  EXPECT_EQ(logo->width, 1448);
  EXPECT_EQ(logo->height, 434);

  Result<RgbaImage> icon = make_icon_pixels(LOGO_PNG());
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(icon->width, TRAY_ICON_SIZE);
  EXPECT_EQ(icon->height, TRAY_ICON_SIZE);
  // 32 × 32 pixels at 4 RGBA bytes each.
  ASSERT_EQ(icon->pixels.size(), 4096u);
  // The icon is the mark on the left: opaque in the middle, transparent in the corners.
  EXPECT_EQ(icon->pixels[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(icon->pixels[3], 0);
}

TEST(TrayMenu, ALogoThatCannotBeDecodedIsReported) {
  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  Result<RgbaImage> icon = make_icon_pixels(garbage);
  ASSERT_FALSE(icon.ok());
  // The error is a chain of two: the outer context that plain() returns, and the decoder's own
  // message beneath it, which is only checked to be non-empty.
  ASSERT_EQ(icon.error().chain().size(), 2u);
  EXPECT_EQ(icon.error().plain(), "decoding logo");
  EXPECT_FALSE(icon.error().chain()[1].empty());
}

}  // namespace
}  // namespace velloc::tray
