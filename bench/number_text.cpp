// Instructions per probe time written: printf's "%.3f" against ms_text,
// the number alone and the whole <ms> line into a stream.  Counted by
// callgrind in the four functions below only (bench/number_text.sh):
//
//   bench/number_text.sh [build dir]      # default build/
#include <stdio.h>
#include <string.h>

#include "common/number_text.h"

enum { values = 100000 };
static double times[values];
static char text[ms_text_size];

__attribute__((noinline)) void number_with_printf(double ms) {
  snprintf(text, sizeof text, "%.3f", ms);
}

__attribute__((noinline)) void number_with_ms_text(double ms) { ms_text(ms, text); }

__attribute__((noinline)) void line_with_printf(FILE *out, double ms) {
  fprintf(out, "\t\t<ms>%.3f</ms>\n", ms);
}

__attribute__((noinline)) void line_with_ms_text(FILE *out, double ms) {
  char line[ms_text_size + 16] = "\t\t<ms>";
  size_t length = 6 + ms_text(ms, line + 6);
  memcpy(line + length, "</ms>\n", 6);
  fwrite(line, 1, length + 6, out);
}

int main() {
  // Probe times as a trace reports them: tens of microseconds to seconds.
  unsigned state = 20;
  for (double &ms : times) {
    state = state * 1103515245u + 12345u;
    ms = (state >> 8) % 3000000 / 1e3 * ((state & 7) == 0 ? 1.0 : 0.01) + 0.004;
  }
  FILE *out = fopen("/dev/null", "w");
  if (out == nullptr)
    return 1;
  for (double ms : times) number_with_printf(ms);
  for (double ms : times) number_with_ms_text(ms);
  for (double ms : times) line_with_printf(out, ms);
  for (double ms : times) line_with_ms_text(out, ms);
  fclose(out);
  printf("%d values\n", values);
  return 0;
}
