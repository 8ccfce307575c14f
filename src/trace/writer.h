// The writers of the report's forms: what the sequencer (trace/report.h)
// hands them and the little they share.  Each writer is the one place that
// makes text of its form and escapes outside text for it.  A writer gets
// the events of one document after another, never two documents at once,
// each event complete: every name already known.
#ifndef HOPSCOPE_TRACE_WRITER_H
#define HOPSCOPE_TRACE_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include "common/address.h"
#include "platform/platform.h"
#include "trace/report.h"

enum report_event_kind {
  event_trace_opening,
  event_hop_opening,
  event_probe_time,
  event_hop_identity,
  event_hop_closing,
  event_trace_end,
  event_unresolved
};

struct report_event {
  int kind;
  int32_t number;      // the hop number (hop opening), the end reason (trace end)
  double ms;           // probe time
  net_address address; // the destination (trace opening), who answered (hop identity)
  const char *text;    // the target as typed (opening, unresolved), the name (identity; nullptr: none)
  const char *why;     // unresolved: why not
  SYSTEMTIME started;  // trace opening, UTC
  uint8_t icmp_type;   // trace end at an unreachable answer
  uint8_t icmp_code;
};

void xml_write(const report_event *event);
void json_write(const report_event *event);
// In signal context: the JSON line of a trace cut short, completed.
void json_interrupted(void);

// Every write's result goes through here: the first failure is kept.
void report_written(int result);

// A probe time as both forms print it: three decimals, as "%.3f" would.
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
