/*
 * Defines the state of a run and puts its options back to their starting values.
 */
#include "common/settings.h"

// In field order, the values reset_settings assigns; each new thread starts with these, so change
// both together.
thread_local run_settings settings = {-1, 1, 30, 3000, false, false, false, false, 1};
volatile sig_atomic_t tracing = 0;

thread_local HANDLE echo_handle = INVALID_HANDLE_VALUE;
thread_local HANDLE echo6_handle = INVALID_HANDLE_VALUE;
int64_t counter_frequency = 0;

// Aligned for the record that the echo service writes at its start.
alignas(ICMP_ECHO_REPLY) alignas(ICMPV6_ECHO_REPLY) thread_local uint8_t
    reply_buffer[reply_buffer_size];

FILE *report_out = stdout;
FILE *message_out = stderr;

// Resets the calling thread's settings only, but clears tracing for the whole process.
void reset_settings(void) {
  settings.probe_count = -1;
  settings.hop_interval = 1;
  settings.hop_limit = 30;
  settings.reply_timeout = 3000;
  settings.no_names = false;
  settings.quiet = false;
  settings.ipv6_names = false;
  settings.json = false;
  settings.parallel = 1;
  tracing = 0;
}
