// Error value with context: a chain of texts, outermost context first, root cause last,
// carried as the failure side of Result<T>. Never thrown. Beside the texts it carries a small
// code, so that callers branch on what went wrong (a cancellation, a time-out) by the code,
// never by matching the text.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velloc {

// What kind of failure an error is. Context added on the way out keeps the code.
enum class ErrorCode : uint8_t {
  other,
  cancelled,      // the operation was cancelled or aborted by its owner
  timed_out,      // a deadline ran out
  unavailable,    // the peer, program or resource is not there or refused
  invalid_input,  // the input (a document, a value, a frame) is malformed or out of range
};

class Error {
 public:
  // A one-element chain from a message text, of code `other`.
  explicit Error(std::string message);
  Error(ErrorCode code, std::string message);
  // A facility error: its own text, followed by its inner causes (outermost first).
  Error(std::string message, std::vector<std::string> causes);
  Error(ErrorCode code, std::string message, std::vector<std::string> causes);
  // From a system error code: the OS's message text, and the code its condition maps to.
  static Error from_errc(std::error_code ec);

  ErrorCode code() const { return code_; }
  bool is(ErrorCode code) const { return code_ == code; }

  // Adds a new outermost element.
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;

  // The outermost text alone.
  const std::string& plain() const { return chain_.front(); }
  // Every element, outermost first, joined by ": ".
  std::string one_line() const;
  // The exit report: first element; then, with causes, a blank line, "Caused by:" and the
  // causes (one indented by four blanks, two or more numbered). No trailing line feed.
  std::string report() const;

  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;  // never empty
  ErrorCode code_ = ErrorCode::other;
};

// The code of a system error's condition: cancelled, timed out, unavailable (refused,
// unreachable, missing), invalid input, or other.
ErrorCode code_of(std::error_code ec);

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Adds a context on the failure path only; `make` is called only when there is an error.
  template <class F>
  Result&& with_context(F&& make) && {
    if (!ok()) std::get<1>(v_).context(std::forward<F>(make)());
    return std::move(*this);
  }
  Result&& context(std::string_view text) && {
    if (!ok()) std::get<1>(v_).context(std::string(text));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  Error& error() & { assert(!ok()); return *error_; }
  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

  template <class F>
  Result&& with_context(F&& make) && {
    if (error_) error_->context(std::forward<F>(make)());
    return std::move(*this);
  }
  Result&& context(std::string_view text) && {
    if (error_) error_->context(std::string(text));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace velloc
