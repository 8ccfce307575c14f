/*
 * Prints the version line and the usage text to whichever stream the caller passes, so --help can
 * answer on report_out while write_usage sends the same text to message_out.
 */
#include "run/run.h"
#include "common/settings.h"

void write_usage(void) { write_usage_to(message_out); }

void write_version(FILE *out) { fprintf(out, "hopscope %s\n", HOPSCOPE_VERSION); }

void write_usage_to(FILE *out) {
  // fputs adds no line end, so each fixed line carries its own.
  fputs("********************************************************\n", out);
  // The closing asterisk stands in column 56 whatever the attribution says.
  fprintf(out, "* hopscope.exe - %-38s*\n", HOPSCOPE_ATTRIBUTION);
  // Nothing pads this row: its asterisk reaches column 56 only when HOPSCOPE_WEB_PAGE has 27
  // characters (15 before it, 14 after).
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
