// An environment variable set for one scope of a test. Change the environment only while no
// other thread reads it (before a runtime starts, after it stops).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"

namespace velloc::testing {

// Sets (or with nullopt unsets) one environment variable, and puts back what was there before
// when it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Changes the value for the rest of the scope (nullopt unsets it).
  void set(const std::optional<std::string>& value) {
    platform::set_environment_variable(name_, value);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velloc::testing
