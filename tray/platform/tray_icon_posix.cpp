// GTK 3 implementation of the tray's GUI facilities. GtkStatusIcon is deprecated in GTK 3 but
// is the toolkit's only client of the XEmbed system-tray protocol, which tray hosts speak.
#include "tray/platform/tray_icon.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtk/gtk.h>

namespace velloc::platform {

namespace {

// Opens the GTK display with no program arguments and fails with an error status when no display
// can be reached. Both create_menu and EventLoop::create call it first, so either may be called
// first.
Status open_display() {
  // Idempotent: later calls after a success return at once.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open display");
  return {};
}

// The key under which each item widget stores its MenuItemId; on_activate reads the id back from
// the widget it receives.
constexpr const char* kItemIdKey = "velloc-menu-item-id";

// Owns one GtkMenu. Each added item gets the next id, which is stored both on its widget and in
// items_. Activating an item only queues that id on events_; the caller drains events_ later.
class GtkTrayMenu final : public Menu {
 public:
  // g_object_ref_sink takes the floating reference, because the menu never gets a parent. That
  // keeps the menu alive until the destructor destroys it and drops the reference.
  GtkTrayMenu() : menu_(gtk_menu_new()) { g_object_ref_sink(menu_); }
  ~GtkTrayMenu() override {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  GtkTrayMenu(const GtkTrayMenu&) = delete;
  GtkTrayMenu& operator=(const GtkTrayMenu&) = delete;

  // The text is copied into a std::string because a string_view need not end in a terminator.
  Result<MenuItemId> add_item(std::string_view text, bool enabled) override {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
    if (item == nullptr) return Error("cannot create a menu item");
    // next_id_ moves on only after the widget exists, so a failed call uses up no id. The first
    // item gets 1.
    const MenuItemId id = next_id_++;
    // GUINT_TO_POINTER packs the id into the pointer-sized data slot, and GPOINTER_TO_UINT in
    // on_activate unpacks it.
    g_object_set_data(G_OBJECT(item), kItemIdKey, GUINT_TO_POINTER(id));
    g_signal_connect(item, "activate", G_CALLBACK(&GtkTrayMenu::on_activate), this);
    gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    // Menu items start hidden, so without this call the item would not appear when the menu pops
    // up.
    gtk_widget_show(item);
    items_.push_back({id, item});
    return id;
  }

  // Separators get no id and are not recorded in items_, so set_text and set_enabled cannot
  // address them.
  Status add_separator() override {
    GtkWidget* sep = gtk_separator_menu_item_new();
    if (sep == nullptr) return Error("cannot create a menu separator");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), sep);
    gtk_widget_show(sep);
    return {};
  }

  // An id that find does not know is ignored.
  void set_text(MenuItemId id, std::string_view text) override {
    if (GtkWidget* item = find(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(item), std::string(text).c_str());
  }

  void set_enabled(MenuItemId id, bool enabled) override {
    if (GtkWidget* item = find(id)) gtk_widget_set_sensitive(item, enabled ? TRUE : FALSE);
  }

  MenuEventQueue& events() override { return events_; }

  GtkWidget* widget() const { return menu_; }

 private:
  struct Item {
    MenuItemId id;
    GtkWidget* widget;
  };

  // Runs during GTK's dispatch inside g_main_context_iteration. The queued id reaches the handler
  // on its next call in EventLoop::run.
  static void on_activate(GtkMenuItem* item, gpointer self) {
    const auto id = static_cast<MenuItemId>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kItemIdKey)));
    static_cast<GtkTrayMenu*>(self)->events_.push(id);
  }

  // Linear search in insertion order. Ids are unique because next_id_ only grows.
  GtkWidget* find(MenuItemId id) const {
    auto it = std::find_if(items_.begin(), items_.end(), [id](const Item& i) { return i.id == id; });
    return it == items_.end() ? nullptr : it->widget;
  }

  GtkWidget* menu_;
  std::vector<Item> items_;
  MenuEventQueue events_;
  MenuItemId next_id_ = 1;
};

// Takes over the reference to the status icon and drops it in the destructor. The menu is only
// borrowed, so it has to outlive this icon.
class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(GtkStatusIcon* icon, GtkTrayMenu& menu) : icon_(icon), menu_(&menu) {
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkTrayIcon::on_press), this);
  }
  ~GtkTrayIcon() override {
    // Disconnecting every handler whose data is this object comes before the unref, so on_press
    // can no longer run with a destroyed object.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
  }
  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

 private:
  // Only single presses of the left or right button open the menu; double presses arrive as
  // GDK_2BUTTON_PRESS and other buttons are left alone.
  static gboolean on_press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    if (event->type != GDK_BUTTON_PRESS || (event->button != 1 && event->button != 3)) return FALSE;
    auto* me = static_cast<GtkTrayIcon*>(self);
    // Passing the triggering event lets GTK place the menu at the pointer. Returning TRUE stops
    // any further press handlers.
    gtk_menu_popup_at_pointer(GTK_MENU(me->menu_->widget()), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }

  GtkStatusIcon* icon_;
  GtkTrayMenu* menu_;
};

// One-shot wake-up callback. It zeroes the loop's stored timer id so that run does not remove a
// source that has already finished. Waking g_main_context_iteration is its only other effect.
gboolean on_wake(gpointer timer_id) {
  *static_cast<guint*>(timer_id) = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<std::unique_ptr<Menu>> create_menu() {
  if (Status s = open_display(); !s) return std::move(s).error();
  return std::unique_ptr<Menu>(std::make_unique<GtkTrayMenu>());
}

Result<EventLoop> EventLoop::create() {
  if (Status s = open_display(); !s) return std::move(s).error();
  return EventLoop();
}

// Calls the handler once before waiting and once after each iteration. On an exit request the
// handler gets a last call and the process exits with the status, so this never returns.
void EventLoop::run(const std::function<void(ControlFlow&)>& handler) {
  ControlFlow flow;
  // Holds the id of the pending wake-up source, or 0 when none is pending.
  guint timer = 0;
  handler(flow);
  for (;;) {
    if (auto status = flow.exit_status()) {
      handler(flow);
      std::exit(*status);
    }
    // One one-shot timer for the requested wake-up, replaced after every handler call.
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (auto wake = flow.wake_at()) {
      // Rounding up keeps the timer from firing early: 2.3 ms left becomes 3 ms. A wake time
      // already past gives a negative count, which is clamped to 0 so the timer fires at once.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - ControlFlow::Clock::now());
      const auto ms = static_cast<guint>(std::max<std::int64_t>(0, left.count()));
      // The address of the loop's local timer is handed to on_wake. It stays valid because this
      // loop never returns.
      timer = g_timeout_add(ms, &on_wake, &timer);
    }
    // Blocks until at least one source dispatches, either a GTK event or the wake-up timer.
    g_main_context_iteration(nullptr, TRUE);
    handler(flow);
  }
}

Result<std::unique_ptr<TrayIcon>> create_tray_icon(const std::string& tooltip, Menu& menu,
                                                   const IconImage& icon) {
  // Only a menu made by create_menu works here. Such a menu also proves that the display was
  // opened.
  auto* gtk_menu = dynamic_cast<GtkTrayMenu*>(&menu);
  if (gtk_menu == nullptr) return Error("the tray icon needs a menu of create_menu");
  GBytes* bytes = g_bytes_new(icon.rgba().data(), icon.rgba().size());
  // The pixels are read as 8-bit RGBA with alpha and a row stride of width × 4; a 32 × 32 icon has
  // 128-byte rows.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width()),
                                                static_cast<int>(icon.height()),
                                                static_cast<int>(icon.width() * 4));
  // The pixbuf keeps its own reference to the bytes, so dropping this one is enough.
  g_bytes_unref(bytes);
  // The toolkit refusing the pixels is a failure to build the icon, not to show it.
  if (pixbuf == nullptr) {
    return Error("cannot create the icon picture").context("building tray icon");
  }
  GtkStatusIcon* status_icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  // The status icon keeps its own reference to the picture.
  g_object_unref(pixbuf);
  if (status_icon == nullptr) return Error("cannot create the notification-area icon");
  gtk_status_icon_set_tooltip_text(status_icon, tooltip.c_str());
  gtk_status_icon_set_visible(status_icon, TRUE);
  return std::unique_ptr<TrayIcon>(std::make_unique<GtkTrayIcon>(status_icon, *gtk_menu));
}

}  // namespace velloc::platform
