// One timed echo request: the only code that calls the echo functions.
#ifndef HOPSCOPE_TRACE_PROBE_H
#define HOPSCOPE_TRACE_PROBE_H

#include <stdint.h>

#include "common/address.h"
#include "platform/platform.h"

// What the answer to one echo request told.
struct probe_result {
  net_address from; // the node that answered
  ULONG status;     // the reply's Status: IP_SUCCESS, IP_TTL_EXPIRED_TRANSIT, ...
  double ms;        // the time reported for the probe (probe_ms)
  // The two counter readings around the echo call, set whether or not an
  // answer came.
  int64_t sent_at;
  int64_t ended_at;
};

// Sends one echo request without data to destination with the options
// given (their Ttl is the hop's) and waits up to timeout ms for its
// answer.  The two counter readings bracket the echo call and nothing else.
// Returns false when no answer came.
bool send_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                DWORD timeout, probe_result *result);

// The time reported for one probe: the counter's measure of the echo call
// while it exceeds the echo service's whole-millisecond round trip by no
// more than 2 ms, else that round trip plus one; the latter also when there
// is no counter (frequency 0).
double probe_ms(int64_t ticks, int64_t frequency, ULONG round_trip_time);

// Whether an answer's Status says destination unreachable, whatever the
// code and whoever sent it (ICMP type 3, ICMPv6 type 1): the route ends
// there.
bool status_says_unreachable(ULONG status);

// The ICMP (ICMPv6 with ipv6) destination-unreachable type and code that
// an unreachable Status stands for: where several codes share one Status,
// the code that names it (RFC 792, RFC 4443).
void icmp_of_status(ULONG status, bool ipv6, uint8_t *type, uint8_t *code);

#endif
