// Log lines captured by tests: the logger's sink redirected into memory for as long as a
// capture lives, with "info" enabled for every target and no colour.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"

namespace velloc::testing {

// Captures every formatted line (time stamp, level, target, text and LF) while it lives. The
// logger's sink is a plain function, so the lines live in static storage: only one capture may
// live at a time. Restores standard output and an empty filter when it ends.
class LogCapture {
 public:
  LogCapture() {
    log::install(log::Filter::parse("info"), false);
    {
      std::lock_guard lock(mutex());
      storage().clear();
    }
    log::set_sink_for_testing([](std::string_view line) {
      {
        std::lock_guard lock(mutex());
        storage().emplace_back(line);
      }
      logged().notify_all();
    });
  }
  ~LogCapture() {
    log::set_sink_for_testing(nullptr);
    log::install(log::Filter::parse(""), false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line captured so far, in order.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex());
    return storage();
  }
  // Every line captured so far, in order; later calls see only lines logged after this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex());
    return std::exchange(storage(), {});
  }
  // The captured lines that contain `text`, in order.
  std::vector<std::string> lines_with(std::string_view text) const {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (const std::string& l : storage()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until a line containing `text` was captured; false after `timeout`.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex());
    return logged().wait_for(lock, timeout, [&] {
      for (const std::string& l : storage()) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& storage() {
    static std::vector<std::string> l;
    return l;
  }
  static std::condition_variable& logged() {
    static std::condition_variable c;
    return c;
  }
};

// Whether any of `lines` contains `text`.
inline bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velloc::testing
