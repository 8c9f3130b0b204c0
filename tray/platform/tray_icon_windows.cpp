// Win32 implementation of the tray's GUI facilities: one hidden top-level window per process
// owns the notification-area icons (Shell_NotifyIconW) and the popup menus (TrackPopupMenu);
// the event loop waits with MsgWaitForMultipleObjectsEx until the next message or wake-up.
#include "tray/platform/tray_icon.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/windows_support.h"
#include "tray/src/image.h"

namespace velloc::platform {

namespace {

constexpr UINT kTrayCallback = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"velloc-tray-window";

// Not every failing call sets the thread's last error: code 0 gives the text alone.
Error system_error(std::string_view what, DWORD code = GetLastError()) {
  if (code == ERROR_SUCCESS) return Error(std::string(what));
  return win::error_from_code(code).context(std::string(what));
}

class WinTrayIcon;

// The process's window for the shell's callbacks. Main thread only; lives until the process
// ends.
struct TrayWindow {
  HWND hwnd = nullptr;
  // Broadcast by the shell when its taskbar is created anew (explorer restarted); only
  // top-level windows receive it, so the window is hidden rather than message-only.
  UINT taskbar_created = 0;
  std::vector<WinTrayIcon*> icons;
};

TrayWindow& tray_window() {
  static TrayWindow window;
  return window;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

Result<HWND> ensure_window() {
  TrayWindow& w = tray_window();
  if (w.hwnd != nullptr) return w.hwnd;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = &window_proc;
  cls.hInstance = instance;
  cls.lpszClassName = kWindowClass;
  if (RegisterClassExW(&cls) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return system_error("cannot register the tray window class");
  }
  // Never shown: it only receives the icon's callbacks and owns the popup menu.
  HWND hwnd = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              instance, nullptr);
  if (hwnd == nullptr) return system_error("cannot create the tray window");
  w.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // A tray running elevated would otherwise never hear of a restarted shell (UIPI).
  if (w.taskbar_created != 0) {
    ChangeWindowMessageFilterEx(hwnd, w.taskbar_created, MSGFLT_ALLOW, nullptr);
  }
  w.hwnd = hwnd;
  return hwnd;
}

// Menu texts are shown as written: '&' would otherwise mark the next letter as a mnemonic.
std::wstring menu_text(std::string_view text) {
  std::wstring wide = win::to_wide(text);
  std::wstring out;
  out.reserve(wide.size());
  for (wchar_t c : wide) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

class WinMenu final : public Menu {
 public:
  explicit WinMenu(HMENU menu) : menu_(menu) {}
  ~WinMenu() override { DestroyMenu(menu_); }
  WinMenu(const WinMenu&) = delete;
  WinMenu& operator=(const WinMenu&) = delete;

  Result<MenuItemId> add_item(std::string_view text, bool enabled) override {
    // Identifiers start at 1: TrackPopupMenu gives 0 for "nothing picked".
    const MenuItemId id = next_id_;
    const std::wstring wide = menu_text(text);
    const UINT flags = MF_STRING | (enabled ? MF_ENABLED : MF_GRAYED);
    if (!AppendMenuW(menu_, flags, id, wide.c_str())) return system_error("cannot add a menu item");
    ++next_id_;
    ids_.push_back(id);
    return id;
  }

  Status add_separator() override {
    if (!AppendMenuW(menu_, MF_SEPARATOR, 0, nullptr)) return system_error("cannot add a menu separator");
    return {};
  }

  void set_text(MenuItemId id, std::string_view text) override {
    if (!known(id)) return;
    std::wstring wide = menu_text(text);
    // Only the string: ModifyMenuW would also reset the item's enabled state.
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = wide.data();
    SetMenuItemInfoW(menu_, id, FALSE, &info);
  }

  void set_enabled(MenuItemId id, bool enabled) override {
    if (!known(id)) return;
    EnableMenuItem(menu_, id, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  }

  MenuEventQueue& events() override { return events_; }

  // Shows the menu at the pointer and queues the pick, if any. Returns when the menu closes.
  void pop_up(HWND owner) {
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere, and the
    // message posted after it lets a second click open it again at once.
    SetForegroundWindow(owner);
    const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;
    const auto picked = static_cast<MenuItemId>(
        TrackPopupMenu(menu_, flags, at.x, at.y, 0, owner, nullptr));
    PostMessageW(owner, WM_NULL, 0, 0);
    if (picked != 0 && known(picked)) events_.push(picked);
  }

 private:
  bool known(MenuItemId id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

  HMENU menu_;
  std::vector<MenuItemId> ids_;
  MenuEventQueue events_;
  MenuItemId next_id_ = 1;
};

// The 32-bit colour bitmap of an icon holds straight (not premultiplied) alpha in BGRA order;
// the monochrome mask marks the fully transparent pixels for whoever ignores the alpha.
Result<HICON> make_hicon(const tray::RgbaImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                   DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return system_error("cannot create the icon bitmap");

  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  auto* out = static_cast<std::uint8_t*>(bits);
  const int mask_stride = ((image.width + 15) / 16) * 2;  // monochrome rows are WORD-aligned
  std::vector<std::uint8_t> mask(static_cast<size_t>(mask_stride) * static_cast<size_t>(image.height), 0);
  for (size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* in = &image.pixels[i * 4];
    out[i * 4 + 0] = in[2];
    out[i * 4 + 1] = in[1];
    out[i * 4 + 2] = in[0];
    out[i * 4 + 3] = in[3];
    if (in[3] == 0) {
      const size_t x = i % static_cast<size_t>(image.width);
      const size_t y = i / static_cast<size_t>(image.width);
      mask[y * static_cast<size_t>(mask_stride) + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
  }
  HBITMAP mono = CreateBitmap(image.width, image.height, 1, 1, mask.data());
  if (mono == nullptr) {
    DeleteObject(color);
    return system_error("cannot create the icon mask");
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mono;
  info.hbmColor = color;
  HICON icon = CreateIconIndirect(&info);
  const DWORD code = GetLastError();
  DeleteObject(color);
  DeleteObject(mono);
  if (icon == nullptr) return system_error("cannot create the icon", code);
  return icon;
}

class WinTrayIcon final : public TrayIcon {
 public:
  WinTrayIcon(HWND hwnd, HICON icon, const std::wstring& tooltip, WinMenu& menu) : menu_(&menu) {
    data_.cbSize = sizeof data_;
    data_.hWnd = hwnd;
    data_.uID = next_uid_++;
    data_.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
    data_.uCallbackMessage = kTrayCallback;
    data_.hIcon = icon;
    // szTip holds 127 characters and the terminator; a longer tooltip is cut.
    const size_t n = std::min(tooltip.size(), std::size(data_.szTip) - 1);
    std::wmemcpy(data_.szTip, tooltip.data(), n);
    data_.szTip[n] = L'\0';
  }
  ~WinTrayIcon() override {
    remove();
    DestroyIcon(data_.hIcon);
    auto& icons = tray_window().icons;
    icons.erase(std::remove(icons.begin(), icons.end(), this), icons.end());
  }
  WinTrayIcon(const WinTrayIcon&) = delete;
  WinTrayIcon& operator=(const WinTrayIcon&) = delete;

  bool add() { return Shell_NotifyIconW(NIM_ADD, &data_) != FALSE; }
  void remove() { Shell_NotifyIconW(NIM_DELETE, &data_); }
  UINT uid() const { return data_.uID; }
  WinMenu& menu() const { return *menu_; }

 private:
  static inline UINT next_uid_ = 1;
  NOTIFYICONDATAW data_{};
  WinMenu* menu_;
};

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  TrayWindow& w = tray_window();
  if (w.taskbar_created != 0 && message == w.taskbar_created) {
    for (WinTrayIcon* icon : w.icons) icon->add();
    return 0;
  }
  if (message == kTrayCallback) {
    // The classic callback form: wparam is the icon's id, lparam the mouse message. The menu
    // opens when either button is released over the icon, as shell menus do; other buttons,
    // double clicks and moves do nothing.
    const UINT mouse = LOWORD(lparam);
    if (mouse == WM_LBUTTONUP || mouse == WM_RBUTTONUP) {
      for (WinTrayIcon* icon : w.icons) {
        if (icon->uid() == static_cast<UINT>(wparam)) {
          icon->menu().pop_up(hwnd);
          break;
        }
      }
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The 32 x 32 picture as it is: the shell scales it to the size the notification area draws at
// the display's own scale. Shrinking it here to SM_CXSMICON would not do: a program that is not
// DPI-aware reads 16 there whatever the display, and the shell blows that up again, blurred, on
// a display scaled above 100 %.
tray::RgbaImage as_rgba_image(const IconImage& icon) {
  tray::RgbaImage image;
  image.width = static_cast<int>(icon.width());
  image.height = static_cast<int>(icon.height());
  image.pixels = icon.rgba();
  return image;
}

void remove_all_icons() {
  for (WinTrayIcon* icon : tray_window().icons) icon->remove();
}

}  // namespace

Result<std::unique_ptr<Menu>> create_menu() {
  if (Result<HWND> w = ensure_window(); !w) return std::move(w).error();
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return system_error("cannot create the menu");
  return std::unique_ptr<Menu>(std::make_unique<WinMenu>(menu));
}

Result<EventLoop> EventLoop::create() {
  if (Result<HWND> w = ensure_window(); !w) return std::move(w).error();
  return EventLoop();
}

void EventLoop::run(const std::function<void(ControlFlow&)>& handler) {
  ControlFlow flow;
  handler(flow);
  for (;;) {
    if (auto status = flow.exit_status()) {
      handler(flow);
      // The shell keeps a dead process's icon until the pointer passes over it.
      remove_all_icons();
      std::exit(*status);
    }
    DWORD timeout = INFINITE;
    if (auto wake = flow.wake_at()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - ControlFlow::Clock::now());
      timeout = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
    }
    // MWMO_INPUTAVAILABLE: messages that arrived before this call and were only peeked at
    // still wake it.
    MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // The process ends only through the handler's exit request.
      if (msg.message == WM_QUIT) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    handler(flow);
  }
}

Result<std::unique_ptr<TrayIcon>> create_tray_icon(const std::string& tooltip, Menu& menu,
                                                   const IconImage& icon) {
  auto* win_menu = dynamic_cast<WinMenu*>(&menu);
  if (win_menu == nullptr) return Error("the tray icon needs a menu of create_menu");
  Result<HWND> hwnd = ensure_window();
  if (!hwnd) return std::move(hwnd).error();
  Result<HICON> hicon = make_hicon(as_rgba_image(icon));
  if (!hicon) return std::move(hicon).error().context("building tray icon");
  auto tray_icon = std::make_unique<WinTrayIcon>(*hwnd, *hicon, win::to_wide(tooltip), *win_menu);
  if (!tray_icon->add()) return system_error("cannot add the notification-area icon");
  tray_window().icons.push_back(tray_icon.get());
  return std::unique_ptr<TrayIcon>(std::move(tray_icon));
}

}  // namespace velloc::platform
