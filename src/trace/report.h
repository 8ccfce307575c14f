// The report of a run: the sequencer.  Each trace tells it the events of a
// route as they happen; it puts them in the documents' one order (the order
// of the host arguments, and within a document its own, holding them back
// while a hop's name is owed) and hands each, once it is due, to the writer
// of that document's form (trace/writer.h), which alone makes text of it;
// the form is chosen once for each document, at its first event, from the
// settings of the thread that traces it.
// A document that still owes names does not hold up the next trace: its
// end is queued, and the next trace's events are queued behind it.  Each
// hop is written through to the descriptor when it closes (a hop held for
// its name, when it is let go), each document when it ends.  Only the main
// thread writes; traces on threads of their own (-P) only queue.
#ifndef HOPSCOPE_TRACE_REPORT_H
#define HOPSCOPE_TRACE_REPORT_H

#include <stdint.h>

#include "common/address.h"
#include "trace/report_stream.h"

// Whether a piece could not be written, and why: report_failed() and
// report_write_error() (trace/report_stream.h).  report_reset() forgets
// that and every queued event (for a new report stream).
void report_reset(void);

// The calling thread traces in this slot (1 to most_parallel) from now on,
// and writes nothing itself; the main thread's slot is 0.
void report_use_slot(int slot);
// The next document is traced in this slot (0 on the main thread): called
// by the main thread for each host argument, in order, before its trace
// begins.  With none announced, every document is the calling thread's.
void report_announce(int slot);
// On the main thread: writes what is due, or when nothing is, sleeps until
// the writer's wake-up (platform.h): a trace queued a piece or ended, a
// name lookup came back.  The caller then looks again at what it waits for.
void report_wait(void);
// On the main thread: writes what is due.
void report_write_due(void);
// On the main thread, once no trace runs: waits for every name still owed
// and writes everything queued.
void report_drain(void);
// How many documents have been written whole
// since the process started; a host's text may be let go once its own is.
uint64_t report_documents_written(void);

// Why a trace ended.
enum report_end_reason {
  report_end_reached,     // the last hop's first answer came from the destination
  report_end_unreachable, // an answer said destination unreachable (its ICMP type and code)
  report_end_gap,         // a probe got no answer: the open hop ends with it
  report_end_hop_limit,   // every hop below the limit was tried
  report_end_interrupted  // Ctrl+C or a signal that ends the process
};

// The events of one trace, in the order the trace makes them: its opening
// (the target as typed, which must outlive the run, and the address it
// resolved to; the start time is read here), and per hop its opening, each
// probe's time, its identity (the address that answered first, by names
// ticket or with the name already known) and its closing; then its end.
// A gap ends the trace with its hop still open.
void report_trace_opening(const char *target_text, const net_address *destination);
void report_hop_opening(int32_t hop);
void report_probe_time(double probe_ms);
// The hop identity behind a names ticket (trace/names.h).  Until its lookup
// comes back, it and every event after it, of its document and of those
// after it, are held back in order.
// Each takes what the hop's first answer's ICMP extension told (nullptr:
// nothing), which is copied.
void report_hop_name(int ticket, const icmp_extension *extension);
// A hop identity looked up in line (name nullptr: none); the name is copied.
void report_named_hop(const char *name, const net_address *hop_address,
                      const icmp_extension *extension);
// How many of the hop's probes got no answer, before its identity or, at a
// gap, its end.
void report_hop_lost(int32_t count);
void report_hop_closing(void);
void report_trace_end(int reason, uint8_t icmp_type, uint8_t icmp_code);

// A host argument that was not traced, with why ("unknown host", ...): a
// document of its own in the forms that have one for it, and with tell, in
// its turn, one line on the messages stream: "ping: unknown host TARGET",
// or "ping: host TARGET is WHY" for any other reason.
void report_unresolved(const char *target_text, const char *why, bool tell);

// Called from the console break handler just before the process ends, in
// signal context (on Windows, on the handler's own thread): hands the
// document being written, if any, to its form to complete.  True when a
// write of it was under way: the writer then completes it once that write
// is out and ends the process itself, and the handler must let it.
bool report_interrupted(void);

#endif
