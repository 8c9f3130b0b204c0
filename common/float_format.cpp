/*
 * Formats floats and doubles from their shortest round-trip decimal digits. `digits_of` splits
 * `std::to_chars` scientific output into a sign, a digit string and a decimal exponent, and
 * `append_fixed` or `append_exponential` render those parts. `append_shortest` uses fixed notation
 * while the exponent stays within a per-type inclusive range (float -6..12, double -5..15), else
 * exponential notation. `append_plain` always uses fixed notation. Non-finite values print as NaN,
 * inf or -inf.
 */
#include "common/float_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velloc {

namespace {

// std::to_chars in scientific format without a precision gives the shortest round-trip
// digits (nearest among the shortest) as "d.ddde+XX"; we only take it apart.
template <class T>
FloatDigits digits_of(T value) {
  FloatDigits d;
  // The sign comes from `signbit`, so -0.0 is marked negative.
  d.negative = std::signbit(value);
  if (!std::isfinite(value) || value == 0) {
    d.digits[0] = '0';
    d.count = 1;
    return d;
  }
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  // The minus is skipped here because `negative` already records it.
  if (p < end && *p == '-') ++p;
  uint8_t n = 0;
  for (; p < end && *p != 'e'; ++p) {
    // Example: "1.2345e+02" yields the digits "12345".
    if (*p != '.') d.digits[n++] = *p;
  }
  while (n > 1 && d.digits[n - 1] == '0') --n;  // not produced in shortest mode; cheap to be sure
  d.count = n;
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    const bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // Example: "e-07" parses to -7.
    for (; p < end; ++p) exp = exp * 10 + (*p - '0');
    if (neg) exp = -exp;
  }
  d.exponent = static_cast<int16_t>(exp);
  return d;
}

void append_non_finite(std::string& out, bool nan, bool negative) {
  if (nan) {
    out += "NaN";
  } else {
    out += negative ? "-inf" : "inf";
  }
}

// Plain decimal notation of the digits, with ".0" when nothing follows the point.
void append_fixed(std::string& out, const FloatDigits& d) {
  const int n = d.count;
  const int e = d.exponent;
  if (d.negative) out += '-';
  if (e < 0) {
    // Example: digits "12" with exponent -3 give "0.0012" (one zero after the point, then the
    // digits).
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(d.digits, static_cast<size_t>(n));
  } else if (e <= n - 2) {
    // Example: digits "123" with exponent 1 give "12.3".
    out.append(d.digits, static_cast<size_t>(e + 1));
    out += '.';
    out.append(d.digits + e + 1, static_cast<size_t>(n - e - 1));
  } else {
    // Example: digits "12" with exponent 4 give "12000.0".
    out.append(d.digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(e - n + 1), '0');
    out += ".0";
  }
}

void append_exponential(std::string& out, const FloatDigits& d) {
  char buf[32];
  char* p = buf;
  if (d.negative) *p++ = '-';
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, d.count - 1u);
    p += d.count - 1;
  }
  *p++ = 'e';
  *p++ = d.exponent < 0 ? '-' : '+';
  const int mag = d.exponent < 0 ? -d.exponent : d.exponent;
  p = std::to_chars(p, buf + sizeof buf, mag).ptr;
  out.append(buf, static_cast<size_t>(p - buf));
}

template <class T>
void append_wire(std::string& out, T value, int lo, int hi) {
  if (!std::isfinite(value)) {
    append_non_finite(out, std::isnan(value), std::signbit(value));
    return;
  }
  const FloatDigits d = digits_of(value);
  // The bounds are inclusive: a double of 1e15 prints in fixed notation, 1e16 as "1e+16".
  if (d.exponent >= lo && d.exponent <= hi) {
    append_fixed(out, d);
  } else {
    append_exponential(out, d);
  }
}

template <class T>
void append_plain_form(std::string& out, T value) {
  if (!std::isfinite(value)) {
    append_non_finite(out, std::isnan(value), std::signbit(value));
    return;
  }
  // With no range check, a large value is written out in full, so 1e300 becomes "1" followed by
  // 300 zeros and ".0".
  append_fixed(out, digits_of(value));
}

}  // namespace

FloatDigits shortest_digits(float value) { return digits_of(value); }
FloatDigits shortest_digits(double value) { return digits_of(value); }

void append_shortest(std::string& out, float value) { append_wire(out, value, -6, 12); }
void append_shortest(std::string& out, double value) { append_wire(out, value, -5, 15); }

void append_plain(std::string& out, float value) { append_plain_form(out, value); }
void append_plain(std::string& out, double value) { append_plain_form(out, value); }

}  // namespace velloc
