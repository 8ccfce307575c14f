// Routers that ration the ICMP errors they send us.  RFC 1812 (4.3.2.8)
// lets a router limit them; Linux, the most common router system, keeps a
// token bucket per destination: 6 errors at once, then one every
// net.ipv4.icmp_ratelimit (1000 ms) for IPv4 and net.ipv6.icmp.ratelimit
// (100 ms) for IPv6.  Echo replies are not limited.  For the length of one
// run a small fixed table holds every router that answered with an error,
// with its budget counted as Linux counts it, so that a silence our own pace
// made is not reported as a gap.
#ifndef HOPSCOPE_TRACE_RATION_H
#define HOPSCOPE_TRACE_RATION_H

#include "common/address.h"
#include "trace/probe.h"

enum { ration_table_size = 64 };

// send_probe with the budgets kept.  Before the probe, when the router it is
// likely to reach (the last one to answer this time-to-live, in this trace
// or the one before) is known to ration, waits until that router's budget
// holds a token.  When the probe gets no answer while that router's budget
// had been spent by answers to us, the router is from then on known to
// ration, and exactly one more probe is sent once the budget holds a token
// again; its outcome is the result.  Every other silence returns false at
// once.  The waits are outside the probe's two counter readings.
bool send_rationed_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                         probe_result *result);

// Forgets every router and every hop: the state a run starts with.
void ration_reset(void);

#endif
