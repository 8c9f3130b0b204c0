// The structured logger of both programs: level, target, message and named fields, one line
// per event on standard output, filtered by directives from an environment variable.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velloc::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view kConfig = "velloc_node::config";
inline constexpr std::string_view kIdentity = "velloc_node::identity";
inline constexpr std::string_view kHardware = "velloc_node::hardware";
inline constexpr std::string_view kWsClient = "velloc_node::ws_client";
inline constexpr std::string_view kDistributed = "velloc_node::distributed";
}  // namespace target

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "VELLOC_LOG";

// One named field, its value already in its final text form.
struct Field {
  std::string_view name;
  std::string value;
};

namespace detail {
// A std::filesystem::path, told by its members so that this header, included by nearly every
// unit, needs no <filesystem>; a string has no native() and no string().
template <class P>
concept PathLike = requires(const P& p) {
  p.native();
  { p.string() } -> std::same_as<std::string>;
};
// The two forms of a path from its narrow text (path::string()), which need not be UTF-8.
Field display_path(std::string_view name, std::string_view narrow);
Field debug_path(std::string_view name, std::string_view narrow);
}  // namespace detail

// Displayed form: the plain text (paths as their lossy text form).
Field display(std::string_view name, std::string_view value);
inline Field display(std::string_view name, const std::string& value) { return Field{name, value}; }
inline Field display(std::string_view name, const char* value) { return Field{name, value}; }
template <class Path>
  requires detail::PathLike<Path>
Field display(std::string_view name, const Path& value) {
  return detail::display_path(name, value.string());
}
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field display(std::string_view name, T value) {
  return Field{name, std::to_string(value)};
}
Field display(std::string_view name, bool value);

// Debug form: texts quoted with escapes, numbers in decimal, booleans as true/false, lists of
// texts in square brackets.
Field debug(std::string_view name, std::string_view value);
inline Field debug(std::string_view name, const std::string& value) { return debug(name, std::string_view(value)); }
inline Field debug(std::string_view name, const char* value) { return debug(name, std::string_view(value)); }
template <class Path>
  requires detail::PathLike<Path>
Field debug(std::string_view name, const Path& value) {
  return detail::debug_path(name, value.string());
}
Field debug(std::string_view name, const std::vector<std::string>& values);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Field debug(std::string_view name, T value) {
  return Field{name, std::to_string(value)};
}
Field debug(std::string_view name, bool value);

// The parsed filter: per-target-prefix levels; the longest matching prefix wins.
class Filter {
 public:
  // From the variable's value: nullopt (unset or not valid UTF-8) gives "info"; the empty text
  // gives a filter that enables nothing; an invalid directive anywhere gives "info".
  static Filter parse(std::optional<std::string_view> value);
  static Filter from_environment();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string prefix;  // empty: every target
    Level level;
  };
  static std::optional<Directive> parse_directive(std::string_view piece);
  std::vector<Directive> directives_;
};

// Colour is on unless NO_COLOR is set to a non-empty, valid UTF-8 value.
bool color_from_environment();

// Installs the process-wide logger. Until then nothing is enabled. Calling it again replaces
// the filter (tests).
void install(Filter filter, bool color);

// Cheap test made before any field is formatted.
bool enabled(Level level, std::string_view target);

// Formats the event completely and writes it to standard output in one write.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

// The line of one event, with its LF.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// Writes program output (the detect report, the node id) to standard output under the same
// lock as log lines, so it follows every line logged before it. False when the text could not
// be written whole (errno then tells why), so that a lost report is not taken for success.
bool write_stdout(std::string_view text);

// Where events go instead of standard output (tests); nullptr restores standard output.
using Sink = void (*)(std::string_view line);
void set_sink_for_testing(Sink sink);

}  // namespace velloc::log

// Emits an event when its level is enabled for the target; the fields are built only then.
#define VELLOC_LOG(level, target_name, message, ...)                                   \
  do {                                                                                 \
    if (::velloc::log::enabled((level), (target_name)))                                \
      ::velloc::log::emit((level), (target_name), (message), {__VA_ARGS__});           \
  } while (0)

#define VLOG_INFO(target_name, message, ...) \
  VELLOC_LOG(::velloc::log::Level::Info, target_name, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_WARN(target_name, message, ...) \
  VELLOC_LOG(::velloc::log::Level::Warn, target_name, message __VA_OPT__(, ) __VA_ARGS__)
