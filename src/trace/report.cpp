#include "trace/report.h"

#include <stdio.h>
#include <string.h>

#include "common/settings.h"
#include "trace/names.h"
#include "trace/writer.h"

// Every trace puts its events into a queue of its own slot: slot 0 for the
// main thread, which traces one host at a time, slots 1 up for the threads
// that trace hosts beside each other (-P).  The documents are announced in
// the order of their host arguments, each with the slot that will trace it;
// only the main thread writes, and it writes the queue of the first
// document not yet written, in order, up to its first hop identity whose
// name is still owed; the document's end lets the next one's queue go.  So
// every document is the one that lookups made in line would give, and a
// document that owes names holds up nothing but the writing of those after
// it.  A full queue, a full order, a busy room for a name looked up in line:
// the trace waits until the writer has made room, never drops or reorders.
// Everything here is under the report's lock (platform.h).  The writer
// sleeps on its own wake-up, which a trace that queues a piece, a lookup
// that comes back and a trace that ends each give it; a trace that waits
// for room sleeps on the report's room condition, which the writer gives
// after each piece it writes.
struct queued_event {
  report_event event;
  report_form form; // the document's, chosen at its opening
  int ticket;      // the names ticket of a hop identity, or names_none
  bool named;      // the name is in the slot's room for a name looked up in line
  bool tell;       // a host not traced: its line on the messages stream first
  bool extended;   // the extension is the first of the slot's room for them
};

// NI_MAXHOST: room for any name DNS can give.
enum { name_room = 1025 };
enum { queue_room = 1024, slot_count = most_parallel + 1, order_room = 4096 };
// Hop identities with an ICMP extension queued at once per slot: their
// extensions wait here in order, so that events without one stay small.
enum { extension_room = 32 };

struct trace_queue {
  queued_event events[queue_room];
  size_t first;
  size_t count;
  char name[name_room];
  bool name_busy;
  icmp_extension extensions[extension_room];
  size_t extension_first;
  size_t extension_count;
};

static trace_queue queues[slot_count];
// Slots below this may hold events: each queue lies on pages of its own,
// which a run that never uses them should not touch.
static int slots_in_use = 1;
static int order[order_room]; // the slot of each announced document not yet written
static size_t order_first = 0;
static size_t order_count = 0;
static uint64_t documents_written = 0;
static int waiting_traces = 0; // traces that wait for room

// The slot of the calling thread, and whether it is the one that writes.
static thread_local int own_slot = 0;
static thread_local bool writes = true;
// The form and -q of the document the calling thread traces, as they stood
// at its opening.
static thread_local report_form own_form = xml_write;
static thread_local bool own_quiet = false;
// The form of the document whose text is out in part, for a process cut
// short; nullptr between documents.  Atomic: the console handler reads it.
static report_form open_form = nullptr;

static void forget_queues(void) {
  for (int i = 0; i < slots_in_use; ++i) {
    queues[i].first = 0;
    queues[i].count = 0;
    queues[i].name_busy = false;
    queues[i].extension_first = 0;
    queues[i].extension_count = 0;
  }
  slots_in_use = 1;
  order_first = 0;
  order_count = 0;
}

void report_reset(void) {
  report_stream_reset();
  __atomic_store_n(&open_form, (report_form) nullptr, __ATOMIC_SEQ_CST);
  forget_queues();
  waiting_traces = 0;
}

void report_use_slot(int slot) {
  own_slot = slot;
  writes = false;
}

// Hands a due event to its document's form; a hop that closes and a
// document that ends go through to the descriptor at once, so that a
// reader, or a run cut short, has them.
static void write_event(report_form form, const report_event *event) {
  if (event->kind == event_trace_opening) __atomic_store_n(&open_form, form, __ATOMIC_SEQ_CST);
  form(event);
  if (event->kind == event_trace_end || event->kind == event_unresolved)
    __atomic_store_n(&open_form, (report_form) nullptr, __ATOMIC_SEQ_CST);
  if (event->kind == event_hop_closing || event->kind == event_trace_end ||
      event->kind == event_unresolved)
    report_written(fflush(report_out));
}

static void deliver(const queued_event *piece) {
  report_event event = piece->event;
  if (piece->ticket != names_none) {
    event.address = *names_address(piece->ticket);
    event.text = names_found(piece->ticket);
  }
  if (piece->tell && strcmp(event.why, "unknown host") == 0)
    fprintf(message_out, "%s: unknown host %s\n", "ping", event.text);
  else if (piece->tell)
    fprintf(message_out, "%s: host %s is %s\n", "ping", event.text, event.why);
  write_event(piece->form, &event);
}

static bool ends_document(const queued_event *piece) {
  return piece->event.kind == event_trace_end || piece->event.kind == event_unresolved;
}

static trace_queue *first_queue(void) {
  // Nothing announced: the documents of the calling thread alone, in slot 0.
  return order_count == 0 ? &queues[0] : &queues[order[order_first]];
}

// With the lock held, on the writing thread: writes every event that is
// due, letting the lock go around each write.  Returns how many it wrote.
// Once a write has failed nobody gets the rest: everything queued is
// dropped and the traces stop at their next probe.
static int write_due(void) {
  int written = 0;
  for (;;) {
    if (report_failed()) {
      forget_queues();
      if (waiting_traces > 0) wake_condition(condition_report_room);
      return written;
    }
    trace_queue *queue = first_queue();
    if (queue->count == 0) return written;
    const queued_event *next = &queue->events[queue->first];
    if (next->ticket != names_none && !names_answered(next->ticket)) return written;
    const queued_event piece = *next;
    queue->first = (queue->first + 1) % queue_room;
    // Back to the start when empty, so that a run touches only the room its
    // longest wait needed.
    if (--queue->count == 0) queue->first = 0;
    if (ends_document(&piece) && order_count > 0) {
      order_first = (order_first + 1) % order_room;
      if (--order_count == 0) order_first = 0;
    }
    release_lock(lock_report);
    deliver(&piece);
    hold_lock(lock_report);
    if (ends_document(&piece)) ++documents_written;
    if (piece.named) queue->name_busy = false;
    if (piece.extended) {
      queue->extension_first = (queue->extension_first + 1) % extension_room;
      --queue->extension_count;
    }
    if (waiting_traces > 0) wake_condition(condition_report_room);
    ++written;
  }
}

// With the lock held: on the writing thread, writes what is due and sleeps
// only when nothing was (a wake-up given since its last look is kept, so
// none is missed); on a tracing thread, sleeps until the writer has
// written.
static void wait_for_writer(void) {
  if (writes) {
    if (write_due() > 0) return;
    release_lock(lock_report);
    sleep_writer();
    hold_lock(lock_report);
    return;
  }
  ++waiting_traces;
  wait_condition(condition_report_room, lock_report);
  --waiting_traces;
}

void report_wait(void) {
  hold_lock(lock_report);
  wait_for_writer();
  release_lock(lock_report);
}

void report_write_due(void) {
  hold_lock(lock_report);
  write_due();
  release_lock(lock_report);
}

// Whether the writing thread's own event is due at once: nothing of its
// queue waits, and its document is the first not yet written.  Without the
// lock: only the writing thread changes its own queue and the order.
static bool due_at_once(const queued_event *piece, const char *name) {
  return writes && name == nullptr && piece->ticket == names_none && !ends_document(piece) &&
         queues[own_slot].count == 0 && first_queue() == &queues[own_slot] && !report_failed();
}

static void put(queued_event *piece, const char *name) {
  piece->form = own_form;
  piece->event.quiet = own_quiet;
  if (due_at_once(piece, name)) {
    write_event(piece->form, &piece->event);
    return;
  }
  hold_lock(lock_report);
  if (own_slot >= slots_in_use) slots_in_use = own_slot + 1;
  trace_queue *queue = &queues[own_slot];
  const bool extended = piece->event.extension != nullptr;
  while (!report_failed() &&
         (queue->count == queue_room || (name != nullptr && queue->name_busy) ||
          (extended && queue->extension_count == extension_room)))
    wait_for_writer();
  if (!report_failed()) {
    if (name != nullptr) {
      // Cut as the names pool cuts it.
      strncpy(queue->name, name, name_room - 1);
      queue->name[name_room - 1] = '\0';
      queue->name_busy = true;
      piece->named = true;
      piece->event.text = queue->name;
    }
    if (extended) {
      icmp_extension *kept =
          &queue->extensions[(queue->extension_first + queue->extension_count) % extension_room];
      *kept = *piece->event.extension;
      ++queue->extension_count;
      piece->extended = true;
      piece->event.extension = kept;
    }
    queue->events[(queue->first + queue->count) % queue_room] = *piece;
    ++queue->count;
  }
  if (writes) {
    write_due();
    release_lock(lock_report);
    return;
  }
  release_lock(lock_report);
  wake_writer();
}

static queued_event piece_of(int kind) {
  queued_event piece;
  memset(&piece, 0, sizeof piece);
  piece.event.kind = kind;
  piece.ticket = names_none;
  return piece;
}

static void put_kind(int kind, int32_t number, double ms) {
  queued_event piece = piece_of(kind);
  piece.event.number = number;
  piece.event.ms = ms;
  put(&piece, nullptr);
}

void report_announce(int slot) {
  hold_lock(lock_report);
  while (!report_failed() && order_count == order_room) wait_for_writer();
  if (!report_failed()) {
    order[(order_first + order_count) % order_room] = slot;
    ++order_count;
  }
  release_lock(lock_report);
}

uint64_t report_documents_written(void) {
  hold_lock(lock_report);
  const uint64_t written = documents_written;
  release_lock(lock_report);
  return written;
}

void report_drain(void) {
  hold_lock(lock_report);
  for (;;) {
    write_due();
    bool empty = true;
    for (int i = 0; i < slots_in_use && empty; ++i) empty = queues[i].count == 0;
    if (empty) break;
    release_lock(lock_report);
    sleep_writer();
    hold_lock(lock_report);
  }
  release_lock(lock_report);
}

// The one choice of a document's form, at its first event.
static void choose_form(void) {
  own_form = settings.json ? json_write : xml_write;
  own_quiet = settings.quiet;
}

void report_trace_opening(const char *target_text, const net_address *destination) {
  choose_form();
  queued_event piece = piece_of(event_trace_opening);
  piece.event.text = target_text;
  piece.event.address = *destination;
  GetSystemTime(&piece.event.started);
  // Only the JSON form has a place for it.
  if (settings.json &&
      route_source(destination->family, destination->bytes, destination->scope_id,
                   piece.event.source.bytes))
    piece.event.source.family = destination->family;
  put(&piece, nullptr);
}

void report_hop_opening(int32_t hop) { put_kind(event_hop_opening, hop, 0); }

void report_probe_time(double probe_ms) { put_kind(event_probe_time, 0, probe_ms); }

void report_hop_name(int ticket, const icmp_extension *extension) {
  queued_event piece = piece_of(event_hop_identity);
  piece.ticket = ticket;
  piece.event.extension = extension;
  put(&piece, nullptr);
}

void report_named_hop(const char *name, const net_address *hop_address,
                      const icmp_extension *extension) {
  queued_event piece = piece_of(event_hop_identity);
  piece.event.address = *hop_address;
  piece.event.extension = extension;
  put(&piece, name);
}

void report_hop_lost(int32_t count) { put_kind(event_hop_lost, count, 0); }

void report_hop_closing(void) { put_kind(event_hop_closing, 0, 0); }

void report_trace_end(int reason, uint8_t icmp_type, uint8_t icmp_code) {
  queued_event piece = piece_of(event_trace_end);
  piece.event.number = reason;
  piece.event.icmp_type = icmp_type;
  piece.event.icmp_code = icmp_code;
  GetSystemTime(&piece.event.ended);
  put(&piece, nullptr);
}

void report_unresolved(const char *target_text, const char *why, bool tell) {
  choose_form();
  queued_event piece = piece_of(event_unresolved);
  piece.event.text = target_text;
  piece.event.why = why;
  piece.tell = tell;
  put(&piece, nullptr);
}

bool report_interrupted(void) {
  const report_form form = __atomic_load_n(&open_form, __ATOMIC_SEQ_CST);
  if (form == nullptr) return false;
  bool later = false;
  report_event cut;
  memset(&cut, 0, sizeof cut);
  cut.kind = event_cut_short;
  cut.later = &later;
  form(&cut);
  return later;
}
