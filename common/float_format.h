// Shortest round-trip decimal forms of binary floating-point values, shared by the JSON
// writer (wire numbers) and the readers' error texts (descriptions of refused numbers).
#pragma once

#include <cstdint>
#include <string>

namespace velloc {

// The shortest digit string d1..dn that reads back as the same value, with the decimal
// exponent of its first digit: |value| = d1.d2...dn x 10^exponent. Among the shortest
// strings the one nearest the exact value is taken. Zero is the single digit '0' with
// exponent 0. Only meaningful for finite values.
struct FloatDigits {
  char digits[17];    // '0'..'9', `count` of them, no trailing zeros (but for zero itself)
  uint8_t count = 0;  // 1..9 for float, 1..17 for double
  int16_t exponent = 0;
  bool negative = false;  // sign bit, set for -0.0 too
};

// Digits of a finite value (a non-finite one gives the digits of zero, sign kept).
FloatDigits shortest_digits(float value);
FloatDigits shortest_digits(double value);

// Appends the wire form of a finite value: with e the exponent of the shortest digits,
// plain decimal notation when e lies in [-6, 12] for float or [-5, 15] for double, always
// with a fraction ("62.0", "0.1", "0.000001", "-0.0"); otherwise d1[.d2...dn]e+X / e-X
// ("1e+13", "1.5e-7", "3.4028235e+38"). Non-finite values append "NaN", "inf" or "-inf"
// (callers writing JSON map those to null themselves).
void append_shortest(std::string& out, float value);
void append_shortest(std::string& out, double value);

// Appends the shortest digits in plain decimal notation whatever the exponent, with ".0"
// when the value is whole ("8080.0", "1.5", "0.0000001", 1e20 as "100000000000000000000.0").
// Non-finite values as above.
void append_plain(std::string& out, float value);
void append_plain(std::string& out, double value);

}  // namespace velloc
