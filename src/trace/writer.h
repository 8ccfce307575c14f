// The writers of the report's forms: what the sequencer (trace/report.h)
// hands them.  Each form is one writer, in a file of its own, the one place
// that makes text of that form and escapes outside text for it; what the
// writers share is in trace/form_text.h and trace/report_stream.h, never in
// the sequencer.  A writer gets the events of one document after another,
// never two documents at once, each event complete: every name already
// known, the document's own options in it.
#ifndef HOPSCOPE_TRACE_WRITER_H
#define HOPSCOPE_TRACE_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include "common/address.h"
#include "platform/platform.h"
#include "trace/form_text.h"
#include "trace/report.h"
#include "trace/report_stream.h"

enum report_event_kind {
  event_trace_opening,
  event_hop_opening,
  event_probe_time,
  event_hop_identity,
  event_hop_closing,
  event_trace_end,
  event_unresolved,
  // How many probes of the open hop got no answer (its number).
  event_hop_lost,
  // The process ends at once (a signal, the console handler): the document
  // being written is completed as far as the form can.  Handed over in
  // signal context, or on the console handler's thread while the writing
  // thread stands still: only what is safe there.
  event_cut_short
};

struct report_event {
  int kind;
  int32_t number;      // the hop number (hop opening), the end reason (trace end)
  double ms;           // probe time
  net_address address; // the destination (trace opening), who answered (hop identity)
  const char *text;    // the target as typed (opening, unresolved), the name (identity; nullptr: none)
  const char *why;     // unresolved: why not
  SYSTEMTIME started;  // trace opening, UTC
  net_address source;  // trace opening: where its probes leave from (family 0: not known)
  SYSTEMTIME ended;    // trace end, UTC
  uint8_t icmp_type;   // trace end at an unreachable answer
  uint8_t icmp_code;
  bool quiet;          // the document's -q: its hops have no times
  const icmp_extension *extension; // hop identity: its first answer's, or nullptr
  bool *later;         // cut short: set when the writer completes the document
                       // itself once its write under way is out, and then
                       // ends the process (end_by_console_event)
};

// A form: the writer of its documents, chosen once for each document.
typedef void (*report_form)(const report_event *event);

void xml_write(const report_event *event);
void json_write(const report_event *event);

#endif
