// The coordinator probe under the current user's Internet Options with a configuration script
// whose server is slow to answer. The test rewrites those settings, so it runs under Wine only.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "node/src/backend/spawn.h"
#include "node/src/ws_client/session_tasks.h"
#include "node/tests/support/fake_backend.h"
#include "platform/runtime.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::Piece;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kSettings[] = L"DefaultConnectionSettings";

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The connection settings as Internet Options keeps them: a header (version, change counter,
// flags), then the manual proxy, its bypass list and the script's URL, each with its length.
std::vector<BYTE> connection_settings(const std::string& bypass, const std::string& script_url) {
  constexpr DWORD kDirect = 1;
  constexpr DWORD kManualProxy = 2;
  constexpr DWORD kScript = 4;
  std::vector<BYTE> out;
  const auto put_dword = [&out](DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  const auto put_text = [&](const std::string& text) {
    put_dword(static_cast<DWORD>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  };
  put_dword(0x46);
  put_dword(1);
  put_dword(kDirect | kManualProxy | kScript);
  put_text("");
  put_text(bypass);
  put_text(script_url);
  out.resize(out.size() + 32, 0);
  return out;
}

// Puts the settings in place and brings the earlier ones back at the end.
class InternetOptions {
 public:
  explicit InternetOptions(const std::vector<BYTE>& settings) {
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                          nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD size = 0;
    if (::RegQueryValueExW(key_, kSettings, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      ::RegQueryValueExW(key_, kSettings, nullptr, nullptr, saved_->data(), &size);
    }
    ok_ = write(settings);
  }
  ~InternetOptions() {
    if (key_ == nullptr) return;
    restore();
    ::RegCloseKey(key_);
  }
  bool ok() const { return ok_; }

 private:
  void restore() {
    if (saved_) {
      write(*saved_);
      return;
    }
    ::RegDeleteValueW(key_, kSettings);
  }
  bool write(const std::vector<BYTE>& settings) {
    return ::RegSetValueExW(key_, kSettings, 0, REG_BINARY, settings.data(), static_cast<DWORD>(settings.size())) ==
           ERROR_SUCCESS;
  }

  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> saved_;
  bool ok_ = false;
};

// Wakes every 20 ms on its thread and notes the longest time between two wake-ups.
net::awaitable<void> ticker(std::shared_ptr<std::atomic<int64_t>> longest_gap_ms, AbortHandle abort) {
  net::steady_timer timer(co_await net::this_coro::executor);
  auto last = Clock::now();
  while (!abort.aborted()) {
    timer.expires_after(20ms);
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    const auto now = Clock::now();
    const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    if (gap > longest_gap_ms->load()) longest_gap_ms->store(gap);
    last = now;
  }
}

TEST(WindowsSessionTasks, ASlowProxyScriptNeitherCountsInTheLatencyNorHoldsTheWorker) {
  if (!under_wine()) GTEST_SKIP() << "rewrites the current user's Internet Options";
  constexpr auto kScriptDelay = 1500ms;
  FakeBackend script_server;
  Reply script = Reply::text(200, "", "application/x-ns-proxy-autoconfig");
  script.pieces = {Piece{"function FindProxyForURL(url, host) { return \"DIRECT\"; }", kScriptDelay, nullptr}};
  script_server.route("GET", "/proxy.pac", script);
  FakeBackend coordinator;
  coordinator.route("GET", "/healthz", Reply::text(200, "ok"));
  // "<-loopback>": the coordinator on 127.0.0.1 is looked up as a remote one would be.
  InternetOptions options(connection_settings("<-loopback>", script_server.url("/proxy.pac")));
  ASSERT_TRUE(options.ok());

  // One worker: the probe and the other task share its thread.
  rt::Runtime runtime(1, 2);
  auto telemetry = std::make_shared<SessionTelemetry>();
  auto longest_gap = std::make_shared<std::atomic<int64_t>>(0);
  const auto failed = [](std::exception_ptr) { ADD_FAILURE() << "a task ended by an exception"; };
  AbortHandle other = spawn_abortable(
      runtime.worker_executor(), [&](AbortHandle a) { return ticker(longest_gap, std::move(a)); }, failed);
  Timings timings;
  timings.coordinator_probe_interval = 200ms;
  AbortHandle probe = spawn_abortable(
      runtime.worker_executor(),
      [&](AbortHandle a) {
        return coordinator_probe_loop(coordinator.url("/healthz"), telemetry, timings, std::move(a));
      },
      failed);

  std::optional<float> latency;
  for (const auto deadline = Clock::now() + 20s; !latency && Clock::now() < deadline;) {
    latency = telemetry->snapshot().latency_ms;
    std::this_thread::sleep_for(10ms);
  }
  probe.abort();
  other.abort();
  runtime.shutdown();
  ASSERT_TRUE(latency.has_value()) << "no probe succeeded";
  // The script was asked for, so the look-up did run (and took its time).
  EXPECT_GE(script_server.requests().size(), 1u);
  const auto half_delay = std::chrono::duration_cast<std::chrono::milliseconds>(kScriptDelay).count() / 2;
  EXPECT_LT(*latency, static_cast<float>(half_delay));
  EXPECT_LT(longest_gap->load(), half_delay);
}

}  // namespace
}  // namespace velloc::node
