// The XML form: one document per traced host, the pieces exactly as they
// always were.
#include <stdio.h>
#include <string.h>

#include "common/number_text.h"
#include "common/settings.h"
#include "trace/writer.h"
#include "trace/xml_text.h"

// Each piece goes to the stream in one call, made by hand (the same bytes
// as the format would make): the stream's own buffering decides when it
// reaches the descriptor, line by line on a terminal.
struct piece_text {
  char text[1024];
  size_t length;
};

static void put_direct(const char *text, size_t length) {
  report_written(write_unlocked(text, length, report_out) == length ? 0 : -1);
}

static void piece_out(piece_text *piece) {
  if (piece->length > 0) put_direct(piece->text, piece->length);
  piece->length = 0;
}

static void piece_add(piece_text *piece, const char *text, size_t length) {
  if (piece->length + length > sizeof piece->text) {
    piece_out(piece);
    if (length > sizeof piece->text) {
      put_direct(text, length);
      return;
    }
  }
  memcpy(piece->text + piece->length, text, length);
  piece->length += length;
}

static void piece_puts(piece_text *piece, const char *text) {
  piece_add(piece, text, strlen(text));
}

#define PIECE_LITERAL(piece, text) piece_add(piece, text, sizeof text - 1)

static void piece_number(piece_text *piece, int32_t number) {
  char digits[int_text_size];
  piece_add(piece, digits, int_text(number, digits));
}

static void write_end(int reason) {
  if (reason == report_end_gap)
    report_written(
        fputs("\t\t<ip>error</ip>\n\t</hop>\n</traceroute>\n</urlset>\n", report_out));
  else
    report_written(fputs("</traceroute>\n</urlset>\n", report_out));
}

void xml_write(const report_event *event) {
  piece_text piece;
  piece.length = 0;
  switch (event->kind) {
  case event_trace_opening:
    report_written(fprintf(report_out,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"%s\">\n",
                           HOPSCOPE_WEB_PAGE));
    report_written(
        fprintf(report_out, "<traceroute>\n\t<target>%s</target>\n", xml_text(event->text)));
    break;
  case event_hop_opening:
    PIECE_LITERAL(&piece, "\t<hop>\n\t\t<count>");
    piece_number(&piece, event->number);
    PIECE_LITERAL(&piece, "</count>\n");
    break;
  // The commonest piece: the time is written straight into it.
  case event_probe_time:
    PIECE_LITERAL(&piece, "\t\t<ms>");
    piece.length += ms_text(event->ms, piece.text + piece.length);
    PIECE_LITERAL(&piece, "</ms>\n");
    break;
  case event_hop_identity:
    if (event->text != nullptr) {
      PIECE_LITERAL(&piece, "\t\t<hostname>");
      piece_puts(&piece, xml_text(event->text));
      PIECE_LITERAL(&piece, "</hostname>\n");
    } else {
      PIECE_LITERAL(&piece, "\t\t<hostname>!Unknown!</hostname>\n");
    }
    PIECE_LITERAL(&piece, "\t\t<ip>");
    piece_puts(&piece, address_text(&event->address));
    PIECE_LITERAL(&piece, "</ip>\n");
    break;
  case event_hop_closing: PIECE_LITERAL(&piece, "\t</hop>\n"); break;
  // A process cut short leaves its document cut short: nothing to add.
  case event_trace_end:
    if (event->number != report_end_interrupted) write_end(event->number);
    break;
  default: break; // a host not traced has no document
  }
  piece_out(&piece);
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
