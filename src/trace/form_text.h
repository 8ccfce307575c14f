// What the writers of every form make text with alike: probe times and
// the reading of outside text as UTF-8.  Each form's own escaping stays in
// its writer.
#ifndef HOPSCOPE_TRACE_FORM_TEXT_H
#define HOPSCOPE_TRACE_FORM_TEXT_H

#include <stddef.h>
#include <stdint.h>

// A probe time as every form prints it: three decimals, as "%.3f" would.
// The text lives in a buffer that the next call overwrites.
const char *probe_time_text(double ms);

// Length of the valid UTF-8 sequence at s (RFC 3629: no overlong form, no
// surrogate, nothing above U+10FFFF), with the character it encodes in
// *code, or 0.  Stops at the terminating NUL.
size_t utf8_sequence(const unsigned char *s, uint32_t *code);

// Every argument fits whole into an escaped buffer: a command-line argument
// is at most 128 KiB on Linux and no byte grows to more than six; a longer
// name is cut at a character boundary.
enum { longest_text = 128 * 1024, widest_byte = 6 };

#endif
