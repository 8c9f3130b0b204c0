/*
 * Implements the structured logger: a parsed filter decides per level and target whether an event
 * is enabled, and emit() builds one complete line and hands it either to a test sink or, under a
 * mutex, to standard output. The installed logger is published through an atomic pointer, so
 * enabled() and emit() read it without locking while install() swaps it and keeps old ones alive.
 * Nothing is enabled or written until install() has run. Program output shares the same stdout
 * lock through write_stdout(), keeping reports and log lines in order.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"

namespace velloc::log {

namespace {

// What install() publishes: the filter and whether lines carry terminal colour escapes; it is not
// changed after being published, so readers need no lock.
struct Logger {
  Filter filter;
  bool color = false;
};

// The installed logger; replaced only by install(), which tests call between cases.
std::atomic<Logger*> g_logger{nullptr};
// Serialises writes to standard output so lines of different threads never mix.
std::mutex g_stdout_mutex;
// Test hook read on every emit; when non-null it receives each formatted line instead of standard
// output.
std::atomic<Sink> g_sink{nullptr};

// ASCII-only lowering that ignores the locale, so level names match in any case while non-ASCII
// bytes pass through unchanged and never match.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts each level by name or by its number in the Level enum, e.g. "warn", "WARN" and "2" all
// give Warn; anything else, the empty text included, gives nullopt.
std::optional<Level> parse_level(std::string_view s) {
  const std::string l = lower(s);
  if (l == "off" || l == "0") return Level::Off;
  if (l == "error" || l == "1") return Level::Error;
  if (l == "warn" || l == "2") return Level::Warn;
  if (l == "info" || l == "3") return Level::Info;
  if (l == "debug" || l == "4") return Level::Debug;
  if (l == "trace" || l == "5") return Level::Trace;
  return std::nullopt;
}

// The allowed bytes cover the "::" separators of the target constants; any other byte, such as a
// space, '=' or ',', makes the directive invalid.
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Loops because write() may take only part of the data; each partial count advances the view.
// EINTR retries; any other error returns false with errno left for the caller.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Every name is five characters wide, padded on the left, so the target column lines up across
// levels.
constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

// Off has no colour and yields the empty text.
constexpr std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

Field display(std::string_view name, std::string_view value) { return Field{name, std::string(value)}; }
// Narrow path text need not be UTF-8, so it is converted lossily to give a valid text value.
Field detail::display_path(std::string_view name, std::string_view narrow) {
  return Field{name, text::utf8_lossy(narrow)};
}
Field display(std::string_view name, bool value) { return Field{name, value ? "true" : "false"}; }

Field debug(std::string_view name, std::string_view value) { return Field{name, text::debug_quote(value)}; }
Field detail::debug_path(std::string_view name, std::string_view narrow) {
  return Field{name, text::debug_quote(text::utf8_lossy(narrow))};
}
// Each element is quoted by debug_quote and joined with ", " inside brackets; an empty vector
// gives "[]".
Field debug(std::string_view name, const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quote(values[i]);
  }
  out += ']';
  return Field{name, std::move(out)};
}
Field debug(std::string_view name, bool value) { return Field{name, value ? "true" : "false"}; }

// Without '=', a piece is a bare level for every target (empty prefix) or, failing that, a bare
// target enabled up to Trace, so "error" is read as a level first. With '=', the left side must be
// a valid target and the right side a level, as in "velloc_node::config=debug"; an empty side
// fails.
std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) return Directive{"", *level};
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    return std::nullopt;
  }
  const std::string_view target = piece.substr(0, eq);
  const auto level = parse_level(piece.substr(eq + 1));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

// Splits on commas and skips empty pieces, so "info,,debug" or a trailing comma is accepted and
// the empty text yields no directives at all. One invalid piece discards the whole text and falls
// back to the single catch-all Info directive, e.g. "debug,bad target" gives plain info.
Filter Filter::parse(std::optional<std::string_view> value) {
  Filter info;
  info.directives_.push_back(Directive{"", Level::Info});
  if (!value) return info;
  Filter out;
  std::string_view rest = *value;
  // On the last piece find() returns npos, substr(0, npos) takes the rest, and the break ends the
  // loop.
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      if (!d) return info;
      out.directives_.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Filter Filter::from_environment() {
  const char* v = std::getenv(kFilterVariable);
  if (v == nullptr || !text::is_valid_utf8(v)) return parse(std::nullopt);
  return parse(std::string_view(v));
}

// Among directives whose prefix begins the target (the empty prefix matches all), the longest
// wins, and >= lets a later one of equal length win, so "debug,warn" ends at Warn. With
// "info,velloc_node::config=trace", a Trace event on velloc_node::config is enabled and one on
// velloc_node::identity is not. An Off directive enables nothing, since no level but Off is at or
// below 0, and Off events are never enabled.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.prefix.size()) != d.prefix) continue;
    // Later directives of the same specificity override earlier ones.
    if (best == nullptr || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  return best != nullptr && level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(best->level);
}

// Colour stays on when NO_COLOR is unset, empty or not valid UTF-8; any other value turns it off.
bool color_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !text::is_valid_utf8(v);
}

void install(Filter filter, bool color) {
  // A replaced logger is kept alive, not freed: other threads may still be reading it.
  static std::mutex retired_mutex;
  static std::vector<std::unique_ptr<Logger>> retired;
  auto next = std::make_unique<Logger>(Logger{std::move(filter), color});
  std::lock_guard lock(retired_mutex);
  // The release store pairs with the acquire loads in enabled() and emit(), so a reader that sees
  // the new pointer also sees its fully built filter.
  g_logger.store(next.get(), std::memory_order_release);
  retired.push_back(std::move(next));
}

bool enabled(Level level, std::string_view target) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.enabled(level, target);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  using namespace std::chrono;
  // Truncates to whole microseconds and splits the time into a UTC date and time of day, giving a
  // stamp of the form YYYY-MM-DDTHH:MM:SS.ffffffZ with six fraction digits.
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  const sys_time<microseconds> at{microseconds(micros)};
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(at - day);
  std::string out;
  // The reservation covers the fixed prefix plus the message; fields may still grow the string.
  out.reserve(96 + message.size());
  const auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count(),
                                 time.subseconds().count());
  // In colour mode the stamp and target are dimmed and the level coloured, each followed by a
  // reset; otherwise the same parts are joined by plain spaces.
  if (color) {
    out += "\x1b[2m";
    out += stamp;
    out += "\x1b[0m ";
    out += level_color(level);
    out += level_name(level);
    out += "\x1b[0m \x1b[2m";
    out += target;
    out += ":\x1b[0m ";
  } else {
    out += stamp;
    out += ' ';
    out += level_name(level);
    out += ' ';
    out += target;
    out += ": ";
  }
  // Message and field values go through the text escaping helpers rather than being appended raw.
  text::append_terminal_escaped(out, message);
  for (const auto& f : fields) {
    out += ' ';
    if (color) {
      out += "\x1b[3m";
      out += f.name;
      out += "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      out += f.name;
      out += '=';
    }
    text::append_field_escaped(out, f.value);
  }
  out += '\n';
  return out;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) return;
  std::string line;
  // The line is built completely before any output, so a formatting exception drops only this
  // event, with a note on standard error, instead of leaving half a line.
  try {
    line = format_line(std::chrono::system_clock::now(), level, target, message, fields, l->color);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "logger: failed to format event: %s\n", e.what());
    return;
  }
  // A sink bypasses the stdout lock and the write entirely.
  if (Sink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  if (!write_stdout(line)) {
    std::fprintf(stderr, "logger: failed to write event: %s\n", std::strerror(errno));
  }
}

bool write_stdout(std::string_view text) {
  std::lock_guard lock(g_stdout_mutex);
  // Flushing the stdio buffer first keeps anything printed earlier through stdout ahead of this
  // raw write to the descriptor.
  std::fflush(stdout);
  return write_all(STDOUT_FILENO, text);
}

void set_sink_for_testing(Sink sink) { g_sink.store(sink, std::memory_order_release); }

}  // namespace velloc::log
