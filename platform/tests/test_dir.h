// A fresh temporary folder per test, removed with everything in it afterwards. Free of GTest:
// the test support code that benchmarks link uses it too.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "platform/random.h"

namespace velloc::platform::testing {

class TempDir {
 public:
  TempDir() {
    // A random name, created only when nobody has it yet (create_directory says whether it made it).
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::array<uint8_t, 6> bytes{};
      fill_secure_random(bytes);
      std::string name = "velloc-test-";
      for (uint8_t b : bytes) name += fmt::format("{:02x}", b);
      std::error_code ec;
      path_ = std::filesystem::temp_directory_path(ec) / name;
      if (!ec && std::filesystem::create_directory(path_, ec) && !ec) return;
    }
    // Thrown out of a test (or its fixture's constructor), it fails that test.
    throw std::runtime_error("no temporary folder could be created");
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velloc::platform::testing
