/*
 * Holds the table of option letters and prints what the program says about itself: usage, help and
 * version. The table is the one source for look-up by letter, for the synopsis and for the option
 * list of the help, so an entry added to it turns up in all three. The short usage text is fixed
 * and does not follow the table. The writers print to the stream they are handed and keep no state
 * between calls.
 */
#include <string.h>

#include "run/run.h"
#include "common/settings.h"

// The walk knows these letters and no others (every other one is ignored),
// so --help, which is made from this table, names every option there is.
const command_option command_options[] = {
    {'4', nullptr, false, "names resolve to their IPv4 address, else to IPv6", "on"},
    {'6', nullptr, false, "names resolve to IPv6 addresses only", "off"},
    {'c', "probes", true, "probes per hop; 0 or less gives the default", "3"},
    {'f', "file", false, "hosts from file, one a line (- for standard input)", "none"},
    {'i', "seconds", true, "accepted, changes nothing: no trace pauses", "0"},
    {'j', nullptr, false, "JSON Lines instead of XML, one line a host", "off"},
    {'m', "limit", true, "hop limit: hops 1 to limit-1 are tried", "30"},
    {'n', nullptr, false, "no reverse lookups: every name is !Unknown!", "off"},
    {'P', "traces", true, "hosts traced at once, 1 to 64", "1"},
    {'q', nullptr, false, "quiet: no probe times", "off"},
    {'t', nullptr, false, "Ctrl+C ends the run even before the first host", "off"},
    {'w', "milliseconds", true, "how long to wait for each reply", "3000"},
    {'z', nullptr, false, "accepted, changes nothing", "off"},
};
// Taken from the array's size, so that a new entry needs no second edit. The extern declaration in
// run.h gives this constant external linkage, which a const at namespace scope would otherwise
// lack.
const int command_option_count = (int)(sizeof command_options / sizeof command_options[0]);

const command_option *find_option(char letter) {
  // The comparison is case-sensitive: 'P' finds its entry, 'p' gives nullptr. The pointer returned
  // goes into the static table, so it stays valid for the whole run.
  for (int i = 0; i < command_option_count; ++i)
    if (command_options[i].letter == letter) return &command_options[i];
  return nullptr;
}

void write_usage(void) { write_usage_to(message_out); }

void write_version(FILE *out) { fprintf(out, "hopscope %s\n", HOPSCOPE_VERSION); }

void write_usage_to(FILE *out) {
  fputs("********************************************************\n", out);
  // The closing asterisk stands in column 56 whatever the attribution says.
  fprintf(out, "* hopscope.exe - %-38s*\n", HOPSCOPE_ATTRIBUTION);
  fprintf(out, "* Please visit %s for updates.*\n", HOPSCOPE_WEB_PAGE);
  fputs("********************************************************\n", out);
  fputs("\n", out);
  fputs("This is an implementation of traceroute which presents its output as xml.\n", out);
  fputs("It is intended for use behind the scenes, for instance in network monitoring\n", out);
  fputs("scripts.\n", out);
  fputs("\n", out);
  fputs("In order to reduce ambiguity, this utility stops tracerouting (and closes the\n", out);
  fputs("xml) as soon as it encounters a timeout.\n", out);
  fputs("\n", out);
  fputs("Usage: hopscope [-n] [-c count] [-i wait] host\n", out);
  fputs("       -i sets wait in seconds\n", out);
  fputs("       -n turns off name resoution\n", out);
  fputs("       -c sets the number of times to probe each node\n", out);
}

// The synopsis, every option of the table in it, wrapped before column 80.
static void write_synopsis(FILE *out) {
  // An array, not a pointer, so that sizeof lead - 1 is the text's length, 15.
  static const char lead[] = "Usage: hopscope";
  fputs(lead, out);
  size_t column = sizeof lead - 1;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < command_option_count; ++i) {
      const command_option *option = &command_options[i];
      // The letters alone first, then those that take a value.
      if ((option->value != nullptr) != (pass == 1)) continue;
      // A value's name of up to 57 characters fits whole beside the six around it; snprintf would
      // cut a longer one.
      char piece[64];
      if (option->value == nullptr)
        snprintf(piece, sizeof piece, " [-%c]", option->letter);
      else
        snprintf(piece, sizeof piece, " [-%c %s]", option->letter, option->value);
      // With the present table the seven lone letters bring the column from 15 to 50, -c to 62 and
      // -f to 72; -i would reach 85, so it starts the next line.
      if (column + strlen(piece) > 79) {
        // An empty string padded to 15 columns makes the indent; each piece brings its own leading
        // space, so the brackets line up.
        fprintf(out, "\n%*s", (int)(sizeof lead - 1), "");
        column = sizeof lead - 1;
      }
      fputs(piece, out);
      column += strlen(piece);
    }
  }
  // This tail is not measured against the limit: the last line now stands at column 69 and ends at
  // 78, so a longer table needs a recount.
  fputs(" host ...\n", out);
  fputs("       hopscope --help | --version\n", out);
}

void write_help(FILE *out) {
  write_synopsis(out);
  fputs("\n"
        "Traces the route to each host with ICMP echo requests of a rising time-to-live\n"
        "and writes it on standard output: one XML document a host, or one JSON line\n"
        "with -j.  Arguments are read from left to right: an option applies to the\n"
        "hosts after it, and the hosts of a -f file stand where the -f stands.\n"
        "\n"
        "Options (default in brackets):\n",
        out);
  for (int i = 0; i < command_option_count; ++i) {
    const command_option *option = &command_options[i];
    // A lone letter prints an empty string, as a null pointer must not reach %s. The 13 columns
    // hold the longest value name, milliseconds, with one to spare. The default is the table's own
    // text, so a changed setting needs its entry changed too.
    fprintf(out, "  -%c %-13s %s [%s]\n", option->letter,
            option->value != nullptr ? option->value : "", option->effect, option->default_text);
  }
  fputs("\n"
        "Exit status:\n"
        "  0  every host was traced, whatever the traces found; also --help, --version\n"
        "  1  a host was not traced (unknown, untraceable, too long, no ICMP socket),\n"
        "     a -f file could not be read, or the report could not be written\n"
        "  2  no arguments, or an option value missing, not a number or out of range:\n"
        "     the usage text, on standard error\n"
        "\n"
        "Manual: man hopscope (in the sources, man -l man/hopscope.1).\n"
        "Schemas: hopscope.xsd (XML) and hopscope.schema.json (-j), in share/hopscope/\n"
        "of the installation (/usr/share/hopscope/ from the package), docs/ in the\n"
        "sources.\n",
        out);
}
