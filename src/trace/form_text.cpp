/*
 * Formats probe times and checks and decodes one UTF-8 sequence at a time, taking the length from
 * the lead byte and testing the value once all bytes are in.
 */
#include "trace/form_text.h"

#include "common/number_text.h"

const char *probe_time_text(double ms) {
  static char text[ms_text_size];
  ms_text(ms, text);
  return text;
}

size_t utf8_sequence(const unsigned char *s, uint32_t *code) {
  const unsigned char b = s[0];
  if (b < 0x80) {
    *code = b;
    return b != 0 ? 1 : 0;
  }
  size_t length;
  uint32_t value;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    value = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    value = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    value = b & 0x07u;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0; // also stops at the terminating NUL
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (s[i] & 0x3Fu);
  }
  static const uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < shortest[length] || value > 0x10FFFF) return 0; // overlong, too large
  if (value >= 0xD800 && value <= 0xDFFF) return 0;            // surrogate
  *code = value;
  return length;
}
