// The state of one run: the option values the command line sets, and the
// resources opened at start-up that a trace uses.  The settings, the echo
// handles and the reply buffer are each thread's own: the main thread's are
// the command line's as it is read, and a trace on a thread of its own
// (-P) starts with a copy of them as they stood at its host argument and
// with the echo handles of its slot, so that no trace sees another's.
#ifndef HOPSCOPE_COMMON_SETTINGS_H
#define HOPSCOPE_COMMON_SETTINGS_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/platform.h"

// What the tool calls itself in the documents and the usage text.  The host
// of the namespace URI and the updates page are ours to choose; readers
// match on the URI, so it never changes between releases.
#define HOPSCOPE_WEB_HOST "hopscope.example.org"
#define HOPSCOPE_WEB_PAGE "http://" HOPSCOPE_WEB_HOST "/projects/hopscope.php"
#define HOPSCOPE_ATTRIBUTION "an XML traceroute for monitoring"

struct run_settings {
  int32_t probe_count;   // <= 0: three probes per hop
  int32_t hop_interval;  // seconds between hops
  int32_t hop_limit;     // hops 1 .. hop_limit - 1 are tried
  int32_t reply_timeout; // milliseconds
  bool no_names;
  bool quiet;
  bool ipv6_names; // -6: names resolve to IPv6 addresses only; -4 clears it
  bool json;       // -j: the report in JSON Lines instead of XML
  int32_t parallel; // -P: hosts traced at once, 1 to most_parallel
};

enum { most_parallel = 64 };

extern thread_local run_settings settings;

// Whether a host argument or -t has been read: Ctrl+C ends the run from
// then on.  Process-wide, for the console break handler, which runs as a
// signal handler on Linux and on a thread of the system's on Windows.
extern volatile sig_atomic_t tracing;

extern thread_local HANDLE echo_handle;  // IPv4 (IcmpCreateFile)
extern thread_local HANDLE echo6_handle; // IPv6 (Icmp6CreateFile)
extern int64_t counter_frequency; // ticks per second; 0 without a counter

// Where the echo services write their reply record (ICMP_ECHO_REPLY or
// ICMPV6_ECHO_REPLY) and the echoed data behind it: plain bytes, aligned
// for either record, which the reader copies out.
enum { reply_buffer_size = 10000 };
extern thread_local uint8_t reply_buffer[reply_buffer_size];

// Where the report documents and the messages go: standard output and
// standard error, except in the unit tests.
extern FILE *report_out;
extern FILE *message_out;

// The values every run starts from.
void reset_settings(void);

#endif
