#include "node/src/hardware/gpu_telemetry.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/text.h"
#include "platform/process.h"

namespace velloc::node {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal notation only: sign, digits with an optional fraction, optional exponent. No
// "inf", "nan" or hexadecimal forms, which from_chars would otherwise take.
bool is_decimal_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// For a decimal form whose value is no finite float (or rounds to zero): whether it lies above
// one, i.e. overflows rather than underflows. Its first significant digit decides, shifted by the
// exponent.
bool magnitude_above_one(std::string_view s) {
  size_t i = (s.front() == '+' || s.front() == '-') ? 1 : 0;
  int64_t place = 0;  // power of ten of the first significant digit
  bool found = false;
  size_t int_digits = 0;
  for (size_t k = i; k < s.size() && is_digit(s[k]); ++k) ++int_digits;
  for (size_t k = 0; k < int_digits && !found; ++k) {
    if (s[i + k] != '0') {
      place = static_cast<int64_t>(int_digits - 1 - k);
      found = true;
    }
  }
  size_t k = i + int_digits;
  if (k < s.size() && s[k] == '.') {
    for (size_t j = k + 1; j < s.size() && is_digit(s[j]); ++j) {
      if (!found && s[j] != '0') {
        place = -static_cast<int64_t>(j - k);
        found = true;
      }
    }
  }
  const size_t e = s.find_first_of("eE");
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    const bool negative = s[j] == '-';
    if (s[j] == '+' || s[j] == '-') ++j;
    for (; j < s.size(); ++j) exponent = std::min<int64_t>(exponent * 10 + (s[j] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return found && place + exponent >= 0;
}

std::optional<float> parse_float(std::string_view s) {
  if (!is_decimal_float(s)) return std::nullopt;
  const bool negative = s.front() == '-';
  if (s.front() == '+') s.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    // A number beyond the float range is still a number: it becomes an infinity (sent as null)
    // or a zero, as a float conversion rounds it.
    const float magnitude = magnitude_above_one(s) ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !is_digit(s.front())) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> split_trimmed_fields(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    const std::string_view piece =
        line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    fields.emplace_back(text::trim_white_space(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return fields;
}

std::optional<GpuTelemetry> parse_gpu_telemetry(std::string_view stdout_bytes) {
  const std::string decoded = text::utf8_lossy(stdout_bytes);
  if (decoded.empty()) return std::nullopt;
  const auto fields = split_trimmed_fields(text::first_line(decoded));
  if (fields.size() != 4) return std::nullopt;
  const auto utilization = parse_float(fields[0]);
  const auto temperature = parse_float(fields[1]);
  const auto power = parse_float(fields[2]);
  const auto memory = parse_u64(fields[3]);
  if (!utilization || !temperature || !power || !memory) return std::nullopt;
  return GpuTelemetry{*utilization, *temperature, *power, *memory};
}

std::optional<GpuTelemetry> query_gpu_telemetry(std::chrono::milliseconds timeout) {
  auto run = platform::run_capture(std::string(kNvidiaSmiProgram),
                                   {std::string(kNvidiaSmiQuery), std::string(kNvidiaSmiFormat)},
                                   timeout);
  if (!run || !run->status.success()) return std::nullopt;
  return parse_gpu_telemetry(run->stdout_bytes);
}

}  // namespace velloc::node
