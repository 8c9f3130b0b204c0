#include "platform/proxy_settings.h"

#include <windows.h>
#include <winhttp.h>

#include "platform/windows_support.h"

namespace velloc::platform {

namespace {

// WinHTTP hands out its strings with GlobalAlloc.
std::string take(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = win::to_utf8(text);
  GlobalFree(text);
  return out;
}

// One session for the whole process: WinHTTP keeps what it found on the network and the
// scripts it downloaded per session, so later requests do not search again.
HINTERNET auto_proxy_session() {
  static const HINTERNET session = [] {
    HINTERNET s = WinHttpOpen(L"velloc-node", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
    // Bounds every step of a script download: name resolution, connect, send, receive.
    if (s != nullptr) WinHttpSetTimeouts(s, 5000, 5000, 5000, 5000);
    return s;
  }();
  return session;
}

}  // namespace

std::optional<SystemProxyConfig> read_system_proxy_config() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
  SystemProxyConfig config;
  config.auto_detect = ie.fAutoDetect != FALSE;
  config.auto_config_url = take(ie.lpszAutoConfigUrl);
  config.proxy = take(ie.lpszProxy);
  config.bypass = take(ie.lpszProxyBypass);
  return config;
}

std::optional<AutoProxyAnswer> run_auto_proxy(const SystemProxyConfig& config, std::string_view url) {
  HINTERNET session = auto_proxy_session();
  if (session == nullptr) return std::nullopt;
  const std::wstring wide_url = win::to_wide(url);
  const std::wstring script = win::to_wide(config.auto_config_url);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (config.auto_detect) {
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (!script.empty()) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script.c_str();
  }
  if (options.dwFlags == 0) return std::nullopt;
  WINHTTP_PROXY_INFO info{};
  BOOL ok = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
  // A script server that asks who we are gets the user's logon only when it insists.
  if (!ok && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    ok = WinHttpGetProxyForUrl(session, wide_url.c_str(), &options, &info);
  }
  if (!ok) return std::nullopt;
  AutoProxyAnswer answer;
  std::string proxy = take(info.lpszProxy);
  answer.bypass = take(info.lpszProxyBypass);
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) answer.proxy = std::move(proxy);
  return answer;
}

}  // namespace velloc::platform
