#include "trace/report.h"

#include <string.h>

#include <errno.h>

#include "common/address.h"
#include "common/settings.h"
#include "trace/names.h"

// A hop identity whose name is still being looked up holds itself and every
// piece after it back, in order, until the name is known; so the document is
// the one that lookups in line would give.  The pieces that carry outside
// text are only ever written when nothing is held: the target comes before
// any hop, and a hop identity named here settles what is held first.
enum {
  piece_hop_opening,
  piece_probe_time,
  piece_hop_name,
  piece_hop_closing,
  piece_document_closing,
  piece_error_close
};

struct held_piece {
  int kind;
  int32_t number; // the hop number, or the names ticket of a hop identity
  double ms;
};

enum { held_room = 4096 };
static held_piece held[held_room];
static size_t held_first = 0;
static size_t held_count = 0;

static int write_error = 0; // errno of the first write that failed

// Every piece goes through here: the first failure is kept.
static void written(int result) {
  if (result < 0 && write_error == 0) write_error = errno != 0 ? errno : EIO;
}

bool report_failed(void) { return write_error != 0; }

int report_write_error(void) { return write_error; }

void report_reset(void) {
  write_error = 0;
  held_first = 0;
  held_count = 0;
}

static void write_named_hop(const char *name, const char *dotted) {
  written(fprintf(report_out, "\t\t<hostname>%s</hostname>\n\t\t<ip>%s</ip>\n",
                  xml_text(name), dotted));
}

static void write_unnamed_hop(const char *dotted) {
  written(fprintf(report_out, "\t\t<hostname>!Unknown!</hostname>\n\t\t<ip>%s</ip>\n",
                  dotted));
}

static void write_piece(const held_piece *piece) {
  switch (piece->kind) {
  case piece_hop_opening:
    written(fprintf(report_out, "\t<hop>\n\t\t<count>%d</count>\n", piece->number));
    break;
  case piece_probe_time: written(fprintf(report_out, "\t\t<ms>%.3f</ms>\n", piece->ms)); break;
  case piece_hop_name: {
    const char *name = names_found(piece->number);
    const char *dotted = address_text(names_address(piece->number));
    if (name != nullptr)
      write_named_hop(name, dotted);
    else
      write_unnamed_hop(dotted);
    break;
  }
  case piece_hop_closing: written(fputs("\t</hop>\n", report_out)); break;
  case piece_document_closing: written(fputs("</traceroute>\n</urlset>\n", report_out)); break;
  default:
    written(fputs("\t\t<ip>error</ip>\n\t</hop>\n</traceroute>\n</urlset>\n", report_out));
    break;
  }
}

static bool owes_name(const held_piece *piece) {
  return piece->kind == piece_hop_name && !names_answered(piece->number);
}

// Writes the held pieces up to the first whose name is still owed, or,
// with wait, all of them.
static void write_held(bool wait) {
  while (held_count > 0) {
    const held_piece *piece = &held[held_first];
    if (owes_name(piece)) {
      if (!wait) return;
      names_wait(piece->number);
    }
    write_piece(piece);
    held_first = (held_first + 1) % held_room;
    // Back to the start when empty, so that a run touches only the room
    // its longest wait needed.
    if (--held_count == 0) held_first = 0;
  }
}

static void put(int kind, int32_t number, double ms) {
  const held_piece piece = {kind, number, ms};
  write_held(false);
  if (held_count == 0 && !owes_name(&piece)) {
    write_piece(&piece);
    return;
  }
  while (held_count == held_room) {
    names_wait(held[held_first].number);
    write_held(false);
  }
  held[(held_first + held_count) % held_room] = piece;
  ++held_count;
  // A document ends once every name it owes is known.
  if (kind == piece_document_closing || kind == piece_error_close) write_held(true);
}

void report_document_opening(void) {
  write_held(true);
  written(fprintf(report_out,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"%s\">\n",
                  HOPSCOPE_WEB_PAGE));
}

void report_target(const char *target_text) {
  write_held(true);
  written(fprintf(report_out, "<traceroute>\n\t<target>%s</target>\n", xml_text(target_text)));
}

void report_hop_opening(int32_t hop) { put(piece_hop_opening, hop, 0); }

void report_probe_time(double probe_ms) { put(piece_probe_time, 0, probe_ms); }

void report_named_hop(const char *name, const char *dotted) {
  write_held(true);
  write_named_hop(name, dotted);
}

void report_unnamed_hop(const char *dotted) {
  write_held(true);
  write_unnamed_hop(dotted);
}

void report_hop_name(int ticket) { put(piece_hop_name, ticket, 0); }

void report_hop_closing(void) { put(piece_hop_closing, 0, 0); }

void report_document_closing(void) { put(piece_document_closing, 0, 0); }

void report_error_close(void) { put(piece_error_close, 0, 0); }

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
