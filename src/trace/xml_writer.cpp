// The XML form: one document per traced host, the pieces exactly as they
// always were.
#include <stdio.h>
#include <string.h>

#include "common/settings.h"
#include "trace/writer.h"
#include "trace/xml_text.h"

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
    report_written(fprintf(report_out,
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"%s\">\n",
                           HOPSCOPE_WEB_PAGE));
    report_written(
        fprintf(report_out, "<traceroute>\n\t<target>%s</target>\n", xml_text(event->text)));
    break;
  case event_hop_opening:
    report_written(fprintf(report_out, "\t<hop>\n\t\t<count>%d</count>\n", event->number));
    break;
  // In pieces: the time is text already, and a probe is the commonest piece.
  case event_probe_time:
    report_written(fputs("\t\t<ms>", report_out));
    report_written(fputs(probe_time_text(event->ms), report_out));
    report_written(fputs("</ms>\n", report_out));
    break;
  case event_hop_identity:
    if (event->text != nullptr)
      report_written(fprintf(report_out, "\t\t<hostname>%s</hostname>\n\t\t<ip>%s</ip>\n",
                             xml_text(event->text), address_text(&event->address)));
    else
      report_written(fprintf(report_out, "\t\t<hostname>!Unknown!</hostname>\n\t\t<ip>%s</ip>\n",
                             address_text(&event->address)));
    break;
  case event_hop_closing: report_written(fputs("\t</hop>\n", report_out)); break;
  // A process cut short leaves its document cut short: nothing to add.
  case event_trace_end:
    if (event->number != report_end_interrupted) write_end(event->number);
    break;
  default: break; // a host not traced has no document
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
