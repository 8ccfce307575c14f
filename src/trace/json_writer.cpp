// The JSON Lines form: one object per host argument, on one line.  A hop is
// made whole in a buffer and written when it closes, so that between hops
// what is out on the descriptor always ends inside the "hops" array; a
// signal that ends the process then completes the line with a fixed tail.
// Each piece is written straight to the descriptor, by our own loop: when a
// signal comes while a write is under way (a reader that stalls), the
// piece is finished first, then the tail written, then the process ended.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "common/number_text.h"
#include "common/settings.h"
#include "trace/writer.h"

// Room for the keys around the target in a line's head (or a host not
// traced), beside the target itself.
enum { head_room = 512 };
static char escaped[longest_text * widest_byte + 3 + head_room];

// Outside text as a JSON string, quotes included (RFC 8259): the quote and
// the backslash escaped, control characters as escapes, every byte that is
// not part of valid UTF-8 as U+FFFD; null for no text.  Made at into, of
// room bytes (at least 7), ended by a NUL; returns its length.
static size_t json_text_at(char *into, size_t room, const char *text) {
  if (text == nullptr) {
    memcpy(into, "null", 5);
    return 4;
  }
  const unsigned char *in = (const unsigned char *)text;
  size_t out = 0;
  into[out++] = '"';
  while (*in != '\0') {
    char piece[8];
    size_t length;
    size_t consumed = 1;
    uint32_t code = 0;
    switch (*in) {
    case '"': length = (size_t)snprintf(piece, sizeof piece, "\\\""); break;
    case '\\': length = (size_t)snprintf(piece, sizeof piece, "\\\\"); break;
    case '\n': length = (size_t)snprintf(piece, sizeof piece, "\\n"); break;
    case '\r': length = (size_t)snprintf(piece, sizeof piece, "\\r"); break;
    case '\t': length = (size_t)snprintf(piece, sizeof piece, "\\t"); break;
    default:
      if (*in < 0x20) {
        length = (size_t)snprintf(piece, sizeof piece, "\\u%04x", *in);
      } else if ((consumed = utf8_sequence(in, &code)) != 0) {
        length = consumed;
        memcpy(piece, in, length);
      } else {
        consumed = 1;
        length = 3;
        memcpy(piece, "\xEF\xBF\xBD", length); // U+FFFD REPLACEMENT CHARACTER
      }
      break;
    }
    if (out + length + 2 > room) break;
    memcpy(into + out, piece, length);
    out += length;
    in += consumed;
  }
  into[out++] = '"';
  into[out] = '\0';
  return out;
}

// The same in a buffer that the next call overwrites.
static const char *json_text(const char *text) {
  json_text_at(escaped, sizeof escaped - head_room, text);
  return escaped;
}

// Read at a process cut short, in signal context on the writing thread
// (Linux) or on the console handler's own thread (Windows), and changed
// only with busy set.  line_open: the line's head is out and its end is
// not; busy: a piece is being written; hop_partial: part of an open hop's
// times is out (a hop of more probes than its buffer holds); cut_waiting:
// the process is to end; tail_taken: who writes the line's end has been
// settled.  Busy is set before cut_waiting is looked at, cut_waiting before
// busy is: one side at least sees the other, and the tail is taken once.
static volatile sig_atomic_t line_open = 0;
static volatile sig_atomic_t busy = 0;
static volatile sig_atomic_t hop_partial = 0;
static volatile sig_atomic_t cut_waiting = 0;
static volatile sig_atomic_t tail_taken = 0;

static int load(volatile sig_atomic_t *flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST); }
static void store(volatile sig_atomic_t *flag, int value) {
  __atomic_store_n(flag, value, __ATOMIC_SEQ_CST);
}
static int exchange(volatile sig_atomic_t *flag, int value) {
  return __atomic_exchange_n(flag, value, __ATOMIC_SEQ_CST);
}
static int line_descriptor = -1;

// Room for a hop: its times, and the name, address and extension at its end.
enum {
  extension_text_room = 48 * icmp_extension_labels + icmp_extension_name_size * widest_byte + 256,
  hop_room = 16384,
  identity_room = 1025 * widest_byte + 128 + extension_text_room
};
static char hop_text[hop_room];
static size_t hop_length = 0;
static bool first_hop = true;
static bool first_time = true;
static int32_t hop_lost = 0;


// "2026-12-25T13:04:05.006Z": RFC 3339, UTC, milliseconds, quoted.  Digit
// by digit, so that a line cut short by a signal can be given its end time.
enum { quoted_time_length = 26, quoted_time_size = quoted_time_length + 1 };

static void put_digits(char *out, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = (char)('0' + value % 10);
    value /= 10;
  }
}

static void quoted_time(const SYSTEMTIME *t, char *out) {
  memcpy(out, "\"0000-00-00T00:00:00.000Z\"", quoted_time_size);
  put_digits(out + 1, t->wYear, 4);
  put_digits(out + 6, t->wMonth, 2);
  put_digits(out + 9, t->wDay, 2);
  put_digits(out + 12, t->wHour, 2);
  put_digits(out + 15, t->wMinute, 2);
  put_digits(out + 18, t->wSecond, 2);
  put_digits(out + 21, t->wMilliseconds, 3);
}

// In signal context, or on the writing thread once its piece is out: the
// line of a trace cut short, completed, with the time it was cut.
static void complete_cut_line(void) {
  if (!load(&line_open)) return;
  store(&line_open, 0);
  static const char between_hops[] = "],\"end\":\"interrupted\",\"ended\":";
  static const char inside_hop[] =
      "],\"name\":null,\"address\":null}],\"end\":\"interrupted\",\"ended\":";
  char tail[sizeof inside_hop + quoted_time_length + 2];
  const bool partial = load(&hop_partial) != 0;
  const size_t head = partial ? sizeof inside_hop - 1 : sizeof between_hops - 1;
  memcpy(tail, partial ? inside_hop : between_hops, head);
  SYSTEMTIME now;
  GetSystemTime(&now); // the clock and arithmetic alone: safe here
  quoted_time(&now, tail + head);
  memcpy(tail + head + quoted_time_length, "}\n", 2);
  write_descriptor(line_descriptor, tail, head + quoted_time_length + 2);
}

// On the writing thread, once the process is to end: the line's end and
// the end of the process, unless the console handler has taken the end on
// itself; then nothing more is written (true).
static bool end_cut_short(void) {
  if (exchange(&tail_taken, 1) == 0) {
    complete_cut_line();
    end_by_console_event();
  }
  return true;
}

// A line begins: a run that went on after its line was ended (only a
// handler that returns, as the unit tests' does, lets it) starts afresh.
static void begin_line(void) {
  if (load(&tail_taken)) {
    store(&cut_waiting, 0);
    store(&tail_taken, 0);
  }
}

// Writes a piece whole, after which the line is open (or not) and a hop's
// times are out in part (or not); the state is the one after the piece for
// as long as it is under way.  An end that came meanwhile (cut_waiting) is
// answered once it is out, one that came before, instead of the piece.
static void put_out(const char *text, size_t length, bool open_after, bool partial_after) {
  store(&busy, 1);
  if (load(&cut_waiting) && end_cut_short()) {
    store(&busy, 0);
    return;
  }
  store(&line_open, open_after);
  store(&hop_partial, partial_after);
  size_t done = 0;
  while (done < length) {
    const long wrote = write_some(line_descriptor, text + done, length - done);
    if (wrote > 0) {
      done += (size_t)wrote;
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      report_written(-1);
      store(&line_open, 0);
      break;
    }
  }
  store(&busy, 0);
  if (load(&cut_waiting)) end_cut_short();
}

// The process is to end: the line completed now, or by the writing thread
// once its piece is out (then *later is set: the process is ended there).
// A second end while the first waits is not put off.
static void cut_short(const report_event *event) {
  if (exchange(&cut_waiting, 1) != 0) return;
  if (load(&busy)) {
    if (event->later != nullptr) *event->later = true;
    return;
  }
  if (exchange(&tail_taken, 1) == 0) complete_cut_line();
}

static void hop_append(const char *text) {
  const size_t length = strlen(text);
  if (hop_length + length < sizeof hop_text) {
    memcpy(hop_text + hop_length, text, length);
    hop_length += length;
  }
}

// "key":value, without printf.
static void hop_append_unsigned(const char *key, uint32_t value) {
  char digits[16];
  size_t at = sizeof digits;
  digits[--at] = '\0';
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  hop_append("\"");
  hop_append(key);
  hop_append("\":");
  hop_append(digits + at);
}

static const char *role_text(uint8_t role) {
  switch (role) {
  case interface_role_incoming: return "incoming";
  case interface_role_sub_ip: return "sub-ip";
  case interface_role_outgoing: return "outgoing";
  default: return "next-hop";
  }
}

// The label stack (RFC 4950) in stack order, and the interface (RFC 5837)
// with the fields its object carries.
static void append_extension(const icmp_extension *extension) {
  if (extension->label_count > 0) {
    hop_append(",\"mpls\":[");
    for (int i = 0; i < extension->label_count; ++i) {
      const uint32_t entry = extension->labels[i];
      hop_append(i == 0 ? "{" : ",{");
      hop_append_unsigned("label", entry >> 12);
      hop_append(",");
      hop_append_unsigned("tc", (entry >> 9) & 7);
      hop_append(",");
      hop_append_unsigned("s", (entry >> 8) & 1);
      hop_append(",");
      hop_append_unsigned("ttl", entry & 0xff);
      hop_append("}");
    }
    hop_append("]");
  }
  if (!extension->has_interface) return;
  hop_append(",\"interface\":{\"role\":\"");
  hop_append(role_text(extension->interface_role));
  hop_append("\"");
  const uint8_t fields = extension->interface_fields;
  if (fields & interface_has_ifindex) {
    hop_append(",");
    hop_append_unsigned("ifindex", extension->ifindex);
  }
  if (fields & interface_has_address) {
    IPAddr ipv4;
    memcpy(&ipv4, extension->address, sizeof ipv4);
    const net_address address = extension->address_family == 4
                                    ? ipv4_address(ipv4)
                                    : ipv6_address(extension->address);
    hop_append(",\"address\":\"");
    hop_append(address_text(&address));
    hop_append("\"");
  }
  if (fields & interface_has_name) {
    hop_append(",\"name\":");
    hop_append(json_text(extension->name));
  }
  if (fields & interface_has_mtu) {
    hop_append(",");
    hop_append_unsigned("mtu", extension->mtu);
  }
  hop_append("}");
}

// The hop's count of probes without an answer, last in its object.
static void append_lost(void) {
  char number[int_text_size];
  hop_append(",\"lost\":");
  int_text(hop_lost, number);
  hop_append(number);
}

static void end_hop_times(const report_event *event) {
  if (!event->quiet) hop_append("]");
}

static const char *end_text(int reason) {
  switch (reason) {
  case report_end_reached: return "reached";
  case report_end_unreachable: return "unreachable";
  case report_end_gap: return "gap";
  case report_end_hop_limit: return "hop-limit";
  default: return "interrupted";
  }
}

// A line's head as far as its target, in escaped: whatever another form
// left in the stream goes out first, and the line then goes straight to
// the descriptor.
static size_t start_line(const char *target) {
  begin_line();
  report_written(fflush(report_out));
  line_descriptor = fileno(report_out);
  memcpy(escaped, "{\"target\":", 10);
  return 10 + json_text_at(escaped + 10, sizeof escaped - 10 - head_room, target);
}

// The head is one piece, the target escaped into it, so that a line is
// either not begun or open inside "hops".
static void write_opening(const report_event *event) {
  char started[quoted_time_size];
  quoted_time(&event->started, started);
  // address_text's buffer is the next call's: the source is copied first.
  char source[64] = "null";
  if (event->source.family != 0)
    snprintf(source, sizeof source, "\"%s\"", address_text(&event->source));
  size_t length = start_line(event->text);
  length += (size_t)snprintf(escaped + length, head_room,
                             ",\"address\":\"%s\",\"family\":%d,\"source\":%s,"
                             "\"started\":%s,\"hops\":[",
                             address_text(&event->address), event->address.family, source,
                             started);
  first_hop = true;
  put_out(escaped, length, !report_failed(), false);
}

static void write_end(const report_event *event) {
  char tail[160];
  char ended[quoted_time_size];
  quoted_time(&event->ended, ended);
  int length;
  if (event->number == report_end_unreachable)
    length = snprintf(tail, sizeof tail,
                      "],\"end\":\"unreachable\",\"icmp\":{\"type\":%u,\"code\":%u},"
                      "\"ended\":%s}\n",
                      (unsigned)event->icmp_type, (unsigned)event->icmp_code, ended);
  else
    length = snprintf(tail, sizeof tail, "],\"end\":\"%s\",\"ended\":%s}\n",
                      end_text(event->number), ended);
  if (event->number == report_end_gap) {
    // The hop without an answer ends here, with the times it had.
    end_hop_times(event);
    hop_append(",\"name\":null,\"address\":null");
    append_lost();
    hop_append("}");
    hop_append(tail);
    put_out(hop_text, hop_length, false, false);
    hop_length = 0;
    return;
  }
  put_out(tail, (size_t)length, false, false);
}

// A host not traced: its whole line in one piece.
static void write_unresolved(const report_event *event) {
  size_t length = start_line(event->text);
  memcpy(escaped + length, ",\"error\":", 9);
  length += 9;
  length += json_text_at(escaped + length, head_room - 16, event->why);
  memcpy(escaped + length, "}\n", 2);
  length += 2;
  put_out(escaped, length, false, false);
}

void json_write(const report_event *event) {
  char number[int_text_size];
  switch (event->kind) {
  case event_trace_opening: write_opening(event); break;
  case event_hop_opening:
    hop_length = 0;
    first_time = true;
    hop_lost = 0;
    hop_append(first_hop ? "{\"hop\":" : ",{\"hop\":");
    int_text(event->number, number);
    hop_append(number);
    if (!event->quiet) hop_append(",\"ms\":[");
    first_hop = false;
    break;
  case event_probe_time:
    // Never short of room for the hop's end: what is made so far goes out.
    if (hop_length + 64 + identity_room > sizeof hop_text) {
      put_out(hop_text, hop_length, true, true);
      hop_length = 0;
    }
    if (!first_time) hop_append(",");
    hop_append(probe_time_text(event->ms));
    first_time = false;
    break;
  case event_hop_identity:
    end_hop_times(event);
    hop_append(",\"name\":");
    hop_append(json_text(event->text));
    hop_append(",\"address\":\"");
    hop_append(address_text(&event->address));
    hop_append("\"");
    if (event->extension != nullptr) append_extension(event->extension);
    break;
  case event_hop_lost: hop_lost = event->number; break;
  case event_hop_closing:
    append_lost();
    hop_append("}");
    put_out(hop_text, hop_length, true, false);
    hop_length = 0;
    break;
  case event_trace_end: write_end(event); break;
  case event_cut_short: cut_short(event); break;
  case event_unresolved: write_unresolved(event); break;
  default: break;
  }
}
