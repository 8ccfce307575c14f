// The hop-by-hop trace of one destination, written as one report document.
#ifndef HOPSCOPE_TRACE_TRACE_H
#define HOPSCOPE_TRACE_TRACE_H

#include <stdint.h>

#include "platform/platform.h"

// Traces the route to destination (network byte order) and writes its whole
// document; target_text is the host argument exactly as typed.
void trace_route(IPAddr destination, const char *target_text);

// Writes the name and address pair of one hop.
void write_hop_identity(IPAddr hop_address);

// The time reported for one probe: the counter's measure of the echo call
// while it exceeds the echo service's whole-millisecond round trip by no
// more than 2 ms, else that round trip plus one; the latter also when there
// is no counter (frequency 0).
double probe_ms(int64_t ticks, int64_t frequency, ULONG round_trip_time);

#endif
