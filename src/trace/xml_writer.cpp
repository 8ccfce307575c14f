// The XML form: one document per traced host, the pieces exactly as they
// always were.
#include <stdio.h>
#include <string.h>

#include "common/number_text.h"
#include "common/settings.h"
#include "trace/writer.h"
#include "trace/xml_text.h"

// A hop is made in this buffer and goes to the stream when it closes, or
// before anything else is written: the same bytes, without a stream call
// per piece.
static char hop_text[16384];
static size_t hop_length = 0;

static void put_direct(const char *text, size_t length) {
  report_written(fwrite(text, 1, length, report_out) == length ? 0 : -1);
}

static void hop_out(void) {
  if (hop_length > 0) put_direct(hop_text, hop_length);
  hop_length = 0;
}

static void hop_put(const char *text, size_t length) {
  if (hop_length + length > sizeof hop_text) hop_out();
  if (length > sizeof hop_text) {
    put_direct(text, length);
    return;
  }
  memcpy(hop_text + hop_length, text, length);
  hop_length += length;
}

static void hop_puts(const char *text) { hop_put(text, strlen(text)); }

#define HOP_LITERAL(text) hop_put(text, sizeof text - 1)

static void hop_count(int32_t number) {
  char digits[16];
  size_t at = sizeof digits;
  uint32_t value = number < 0 ? 0u - (uint32_t)number : (uint32_t)number;
  do {
    digits[--at] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (number < 0) digits[--at] = '-';
  hop_put(digits + at, sizeof digits - at);
}

static void write_end(int reason) {
  if (reason == report_end_gap)
    report_written(
        fputs("\t\t<ip>error</ip>\n\t</hop>\n</traceroute>\n</urlset>\n", report_out));
  else
    report_written(fputs("</traceroute>\n</urlset>\n", report_out));
}

void xml_write(const report_event *event) {
  switch (event->kind) {
  case event_trace_opening:
    hop_out();
    report_written(fprintf(report_out,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"%s\">\n",
                           HOPSCOPE_WEB_PAGE));
    report_written(
        fprintf(report_out, "<traceroute>\n\t<target>%s</target>\n", xml_text(event->text)));
    break;
  case event_hop_opening:
    HOP_LITERAL("\t<hop>\n\t\t<count>");
    hop_count(event->number);
    HOP_LITERAL("</count>\n");
    break;
  case event_probe_time: {
    // The commonest piece: one copy into the hop.
    char piece[ms_text_size + 16];
    memcpy(piece, "\t\t<ms>", 6);
    size_t length = 6 + ms_text(event->ms, piece + 6);
    memcpy(piece + length, "</ms>\n", 6);
    hop_put(piece, length + 6);
    break;
  }
  case event_hop_identity:
    if (event->text != nullptr) {
      HOP_LITERAL("\t\t<hostname>");
      hop_puts(xml_text(event->text));
      HOP_LITERAL("</hostname>\n");
    } else {
      HOP_LITERAL("\t\t<hostname>!Unknown!</hostname>\n");
    }
    HOP_LITERAL("\t\t<ip>");
    hop_puts(address_text(&event->address));
    HOP_LITERAL("</ip>\n");
    break;
  case event_hop_closing:
    HOP_LITERAL("\t</hop>\n");
    hop_out();
    break;
  // A process cut short leaves its document cut short: nothing to add.
  case event_trace_end:
    hop_out();
    if (event->number != report_end_interrupted) write_end(event->number);
    break;
  default: hop_out(); break; // a host not traced has no document
  }
}

static char escaped[longest_text * widest_byte + 1];

// Length of the valid UTF-8 sequence at s that encodes a character XML
// allows (XML 1.0 "Char"), or 0.
static size_t xml_char_length(const unsigned char *s) {
  uint32_t code = 0;
  const size_t length = utf8_sequence(s, &code);
  if (length == 0) return 0;
  if (code < 0x20) return (code == '\t' || code == '\n' || code == '\r') ? 1 : 0;
  if (code == 0xFFFE || code == 0xFFFF) return 0; // not XML characters
  return length;
}

const char *xml_text(const char *text) {
  const unsigned char *in = (const unsigned char *)text;
  size_t out = 0;
  while (*in != '\0') {
    const char *replacement = nullptr;
    switch (*in) {
    case '&': replacement = "&amp;"; break;
    case '<': replacement = "&lt;"; break;
    case '>': replacement = "&gt;"; break;
    case '"': replacement = "&quot;"; break;
    case '\'': replacement = "&apos;"; break;
    case '\t': replacement = "&#9;"; break;
    case '\n': replacement = "&#10;"; break;
    case '\r': replacement = "&#13;"; break;
    default: break;
    }
    size_t consumed = 1;
    size_t length;
    const char *piece;
    if (replacement != nullptr) {
      piece = replacement;
      length = strlen(replacement);
    } else if ((consumed = xml_char_length(in)) != 0) {
      piece = (const char *)in;
      length = consumed;
    } else {
      consumed = 1;
      piece = "\xEF\xBF\xBD"; // U+FFFD REPLACEMENT CHARACTER
      length = 3;
    }
    if (out + length >= sizeof escaped) break;
    memcpy(escaped + out, piece, length);
    out += length;
    in += consumed;
  }
  escaped[out] = '\0';
  return escaped;
}
