#include "trace/report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "common/number_text.h"
#include "common/settings.h"
#include "trace/names.h"
#include "trace/writer.h"

// A hop identity whose name is still being looked up holds itself and every
// event after it back, in order, until the name is known; so the document is
// the one that lookups in line would give.  The events that carry outside
// text are only ever written when nothing is held: a trace's opening comes
// before any hop, and a hop identity named in line settles what is held
// first.
struct held_event {
  int kind;
  int32_t number; // the hop number, the names ticket of a hop identity, the end reason
  double ms;
  uint8_t icmp_type;
  uint8_t icmp_code;
};

enum { held_room = 4096 };
static held_event held[held_room];
static size_t held_first = 0;
static size_t held_count = 0;

static int write_error = 0; // errno of the first write that failed

void report_written(int result) {
  if (result < 0 && write_error == 0) write_error = errno != 0 ? errno : EIO;
}

bool report_failed(void) { return write_error != 0; }

int report_write_error(void) { return write_error; }

void report_reset(void) {
  write_error = 0;
  held_first = 0;
  held_count = 0;
}

const char *probe_time_text(double ms) {
  static char text[ms_text_size];
  ms_text(ms, text);
  return text;
}

// Hands a due event to the run's form; a hop that closes and a document
// that ends go through to the descriptor at once, so that a reader, or a
// run cut short, has them.
static void deliver(const report_event *event) {
  if (settings.json)
    json_write(event);
  else
    xml_write(event);
  if (event->kind == event_hop_closing || event->kind == event_trace_end ||
      event->kind == event_unresolved)
    report_written(fflush(report_out));
}

static report_event event_of(int kind) {
  report_event event;
  memset(&event, 0, sizeof event);
  event.kind = kind;
  return event;
}

static void deliver_held(const held_event *piece) {
  report_event event = event_of(piece->kind);
  event.number = piece->number;
  event.ms = piece->ms;
  event.icmp_type = piece->icmp_type;
  event.icmp_code = piece->icmp_code;
  if (piece->kind == event_hop_identity) {
    event.number = 0;
    event.address = *names_address(piece->number);
    event.text = names_found(piece->number);
  }
  deliver(&event);
}

static bool owes_name(const held_event *piece) {
  return piece->kind == event_hop_identity && !names_answered(piece->number);
}

// Writes the held events up to the first whose name is still owed, or,
// with wait, all of them.
static void write_held(bool wait) {
  while (held_count > 0) {
    const held_event *piece = &held[held_first];
    if (owes_name(piece)) {
      if (!wait) return;
      names_wait(piece->number);
    }
    deliver_held(piece);
    held_first = (held_first + 1) % held_room;
    // Back to the start when empty, so that a run touches only the room
    // its longest wait needed.
    if (--held_count == 0) held_first = 0;
  }
}

static void put(const held_event *piece) {
  write_held(false);
  if (held_count == 0 && !owes_name(piece)) {
    deliver_held(piece);
    return;
  }
  while (held_count == held_room) {
    names_wait(held[held_first].number);
    write_held(false);
  }
  held[(held_first + held_count) % held_room] = *piece;
  ++held_count;
  // A document ends once every name it owes is known.
  if (piece->kind == event_trace_end) write_held(true);
}

static void put_kind(int kind, int32_t number, double ms) {
  const held_event piece = {kind, number, ms, 0, 0};
  put(&piece);
}

void report_trace_opening(const char *target_text, const net_address *destination) {
  write_held(true);
  report_event event = event_of(event_trace_opening);
  event.text = target_text;
  event.address = *destination;
  GetSystemTime(&event.started);
  deliver(&event);
}

void report_hop_opening(int32_t hop) { put_kind(event_hop_opening, hop, 0); }

void report_probe_time(double probe_ms) { put_kind(event_probe_time, 0, probe_ms); }

void report_hop_name(int ticket) { put_kind(event_hop_identity, ticket, 0); }

void report_named_hop(const char *name, const net_address *hop_address) {
  write_held(true);
  report_event event = event_of(event_hop_identity);
  event.text = name;
  event.address = *hop_address;
  deliver(&event);
}

void report_hop_closing(void) { put_kind(event_hop_closing, 0, 0); }

void report_trace_end(int reason, uint8_t icmp_type, uint8_t icmp_code) {
  const held_event piece = {event_trace_end, reason, 0, icmp_type, icmp_code};
  put(&piece);
}

void report_unresolved(const char *target_text, const char *why) {
  write_held(true);
  report_event event = event_of(event_unresolved);
  event.text = target_text;
  event.why = why;
  deliver(&event);
}

void report_interrupted(void) {
  if (settings.json) json_interrupted();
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
    value = (value << 6) | (s[i] & 0x3Fu);
  }
  static const uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < shortest[length] || value > 0x10FFFF) return 0; // overlong, too large
  if (value >= 0xD800 && value <= 0xDFFF) return 0;            // surrogate
  *code = value;
  return length;
}
