/*
 * Implements the error chain: the constructors put the message first and any causes after it,
 * `context` inserts new text at the front, and `one_line` and `report` render the chain outermost
 * first. `code_of` maps a system error to an ErrorCode by comparing it against `std::errc`
 * conditions; a zero code and any unlisted failure map to `other`.
 */
#include "common/error.h"

#include <utility>

#include <fmt/format.h>

namespace velloc {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(ErrorCode code, std::string message) : code_(code) { chain_.push_back(std::move(message)); }

// Without a code, the error takes `other`.
Error::Error(std::string message, std::vector<std::string> causes)
    : Error(ErrorCode::other, std::move(message), std::move(causes)) {}

Error::Error(ErrorCode code, std::string message, std::vector<std::string> causes) : code_(code) {
  // The message plus every cause; reserving first avoids regrowing while moving them in.
  chain_.reserve(causes.size() + 1);
  chain_.push_back(std::move(message));
  for (auto& c : causes) chain_.push_back(std::move(c));
}

Error Error::from_errc(std::error_code ec) { return Error(code_of(ec), ec.message()); }

ErrorCode code_of(std::error_code ec) {
  // Compared as conditions, so Asio's and the OS's codes for the same failure agree.
  static constexpr std::pair<std::errc, ErrorCode> kMap[] = {
      {std::errc::operation_canceled, ErrorCode::cancelled},
      {std::errc::timed_out, ErrorCode::timed_out},
      {std::errc::connection_refused, ErrorCode::unavailable},
      {std::errc::connection_reset, ErrorCode::unavailable},
      {std::errc::host_unreachable, ErrorCode::unavailable},
      {std::errc::network_unreachable, ErrorCode::unavailable},
      {std::errc::no_such_file_or_directory, ErrorCode::unavailable},
      {std::errc::invalid_argument, ErrorCode::invalid_input},
  };
  // A zero error code means success, so it matches no failure condition.
  if (!ec) return ErrorCode::other;
  for (const auto& [errc, code] : kMap) {
    if (ec == errc) return code;
  }
  return ErrorCode::other;
}

Error& Error::context(std::string text) & {
  // Front insertion keeps outermost first; the code is left as it was.
  chain_.insert(chain_.begin(), std::move(text));
  return *this;
}

// The rvalue overload lets a temporary error gain context and be returned in one expression.
Error&& Error::context(std::string text) && {
  chain_.insert(chain_.begin(), std::move(text));
  return std::move(*this);
}

std::string Error::one_line() const {
  std::string out = chain_.front();
  // Example: the chain {"load config", "open file", "not found"} gives "load config: open file:
  // not found".
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  for (char c : text) {
    out += c;
    // A multi-line cause stays aligned under its first line's text.
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    ";
    append_indented(out, chain_[1], 4);
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    // The index is right-aligned in five columns, so "    0: " is seven wide, matching the indent
    // of 7 for continuation lines; a single cause instead gets no number and an indent of 4.
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain_[i], 7);
  }
  return out;
}

}  // namespace velloc
