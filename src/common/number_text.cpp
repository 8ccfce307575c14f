#include "common/number_text.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static const char pairs[] = "00010203040506070809101112131415161718192021222324"
                            "25262728293031323334353637383940414243444546474849"
                            "50515253545556575859606162636465666768697071727374"
                            "75767778798081828384858687888990919293949596979899";

// Writes value's decimal digits backwards, ending just before end, two at
// a time from a table; returns where they start.
static char *digits_before(char *end, uint64_t value) {
  char *at = end;
  while (value >= 100) {
    const unsigned two = static_cast<unsigned>(value % 100);
    value /= 100;
    at -= 2;
    memcpy(at, pairs + 2 * two, 2);
  }
  if (value >= 10) {
    at -= 2;
    memcpy(at, pairs + 2 * value, 2);
  } else {
    *--at = static_cast<char>('0' + value);
  }
  return at;
}

// glibc's printf rounds the exact binary value, half to even.  A double of
// magnitude below 2^53 is m / 2^s exactly, with m below 2^53 and s from 0 to
// 1074.  In thousandths it is m * 1000 / 2^s, and m * 1000 is below 2^63, so
// the quotient and the remainder of that division by a power of two are
// exact in 64 bits: the remainder against half of 2^s tells the rounding, and
// a tie goes to the even quotient.  From s = 64 on, m * 1000 is below half
// of 2^s and the value rounds to 0.  Every value below 2^53 thus takes one
// multiplication, shifts and its digits.
size_t ms_text(double ms, char *out) {
  uint64_t bits;
  memcpy(&bits, &ms, sizeof bits);
  const unsigned biased_exponent = static_cast<unsigned>(bits >> 52) & 0x7ffu;
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  int shift = 1074; // subnormal: mantissa / 2^1074
  if (biased_exponent != 0) {
    mantissa |= uint64_t{1} << 52;
    shift = 1075 - static_cast<int>(biased_exponent);
  }
  if (shift < 0) { // 2^53 and above, infinities, NaNs
    int length = snprintf(out, ms_text_size, "%.3f", ms);
    return length > 0 ? static_cast<size_t>(length) : 0;
  }

  const uint64_t scaled = mantissa * 1000;
  uint64_t thousandths = 0;
  if (shift == 0) {
    thousandths = scaled;
  } else if (shift < 64) {
    thousandths = scaled >> shift;
    const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
    const uint64_t half = uint64_t{1} << (shift - 1);
    if (rest > half || (rest == half && (thousandths & 1) != 0))
      ++thousandths;
  }

  // The digits backwards: three decimals, the point, the whole part.
  char digits[24];
  char *at = digits + sizeof digits;
  uint64_t whole = thousandths / 1000;
  const unsigned decimals = static_cast<unsigned>(thousandths - whole * 1000);
  const unsigned last_two = decimals % 100;
  at -= 2;
  memcpy(at, pairs + 2 * last_two, 2);
  *--at = static_cast<char>('0' + decimals / 100);
  *--at = '.';
  at = digits_before(at, whole);
  if (bits >> 63)
    *--at = '-'; // -0.0 and small negatives too, as printf shows them
  const size_t length = static_cast<size_t>(digits + sizeof digits - at);
  memcpy(out, at, length);
  out[length] = '\0';
  return length;
}

size_t int_text(int32_t number, char *out) {
  char digits[int_text_size];
  const uint32_t value =
      number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
  char *at = digits_before(digits + sizeof digits, value);
  if (number < 0) *--at = '-';
  const size_t length = static_cast<size_t>(digits + sizeof digits - at);
  memcpy(out, at, length);
  out[length] = '\0';
  return length;
}
