#include "trace/report.h"

#include <string.h>

#include <errno.h>

#include "common/settings.h"

static int write_error = 0; // errno of the first write that failed

// Every piece goes through here: the first failure is kept.
static void written(int result) {
  if (result < 0 && write_error == 0) write_error = errno != 0 ? errno : EIO;
}

bool report_failed(void) { return write_error != 0; }

int report_write_error(void) { return write_error; }

void report_reset(void) { write_error = 0; }

void report_document_opening(void) {
  written(fprintf(report_out,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"%s\">\n",
                  HOPSCOPE_WEB_PAGE));
}

void report_target(const char *target_text) {
  written(fprintf(report_out, "<traceroute>\n\t<target>%s</target>\n", xml_text(target_text)));
}

void report_hop_opening(int32_t hop) {
  written(fprintf(report_out, "\t<hop>\n\t\t<count>%d</count>\n", hop));
}

void report_probe_time(double probe_ms) {
  written(fprintf(report_out, "\t\t<ms>%.3f</ms>\n", probe_ms));
}

void report_named_hop(const char *name, const char *dotted) {
  written(fprintf(report_out, "\t\t<hostname>%s</hostname>\n\t\t<ip>%s</ip>\n",
                  xml_text(name), dotted));
}

void report_unnamed_hop(const char *dotted) {
  written(fprintf(report_out, "\t\t<hostname>!Unknown!</hostname>\n\t\t<ip>%s</ip>\n",
                  dotted));
}

void report_hop_closing(void) { written(fputs("\t</hop>\n", report_out)); }

void report_document_closing(void) { written(fputs("</traceroute>\n</urlset>\n", report_out)); }

void report_error_close(void) {
  written(fputs("\t\t<ip>error</ip>\n\t</hop>\n</traceroute>\n</urlset>\n", report_out));
}

// A command-line argument is at most 128 KiB on Linux and no input byte
// grows to more than six, so a target is never cut short; a longer name is
// cut at a character boundary, which keeps the document well-formed.
enum { longest_text = 128 * 1024, widest_byte = 6 };
static char escaped[longest_text * widest_byte + 1];

// Length of the valid UTF-8 sequence at s that encodes a character XML
// allows (RFC 3629 and XML 1.0 "Char"), or 0.
static size_t xml_char_length(const unsigned char *s) {
  unsigned char b = s[0];
  if (b < 0x80) return (b >= 0x20 || b == '\t' || b == '\n' || b == '\r') ? 1 : 0;
  size_t length;
  uint32_t code;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    code = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    code = b & 0x07u;
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0; // also stops at the terminating NUL
    code = (code << 6) | (s[i] & 0x3Fu);
  }
  static const uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < shortest[length] || code > 0x10FFFF) return 0; // overlong, too large
  if (code >= 0xD800 && code <= 0xDFFF) return 0;             // surrogate
  if (code == 0xFFFE || code == 0xFFFF) return 0;             // not XML characters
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
