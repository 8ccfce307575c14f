// Probe times and hop numbers as text without printf: the path of every
// probe and every hop writes one.
#ifndef HOPSCOPE_COMMON_NUMBER_TEXT_H
#define HOPSCOPE_COMMON_NUMBER_TEXT_H

#include <stddef.h>
#include <stdint.h>

// Room for any double as "%.3f" writes it: a sign, 309 digits, the point,
// three decimals and the terminating null.
enum { ms_text_size = 320 };

// Writes ms with three decimals into out (ms_text_size bytes), null
// terminated, byte for byte as printf's "%.3f" does in the C locale, and
// returns its length.  A value of magnitude below 2^53 (every probe time)
// is written here; larger ones, infinities and NaNs by snprintf.
size_t ms_text(double ms, char *out);

// Room for any 32-bit integer as "%d" writes it, with the terminating null.
enum { int_text_size = 12 };

// Writes number into out (int_text_size bytes), null terminated, as "%d"
// does, and returns its length.
size_t int_text(int32_t number, char *out);

#endif
