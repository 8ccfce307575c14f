// Responders that ration what they send us.  RFC 1812 (4.3.2.8) lets a
// router limit its ICMP errors; Linux, the most common router system, keeps
// a token bucket per destination: 6 errors at once, then one every
// net.ipv4.icmp_ratelimit (1000 ms) for IPv4 and net.ipv6.icmp.ratelimit
// (100 ms, less on wide prefixes) for IPv6, and rations "no route" errors
// apart (net.ipv4.route.error_cost, error_burst).  Other routers, filters
// and destinations that ration their echo replies keep other rules.
//
// A small fixed table holds the budget of every responder that answered,
// counted from Linux's rule and corrected by what each one is seen to do,
// and the responder each hop last answered from, per address family.  Once
// ration_start has found the room every hopscope process of this user
// shares, the table is that room's: runs one after another and runs at once
// pace themselves as one run would.  Every operation on it is safe across
// threads and processes.
#ifndef HOPSCOPE_TRACE_RATION_H
#define HOPSCOPE_TRACE_RATION_H

#include "common/address.h"
#include "trace/probe.h"

enum { ration_table_size = 512 };

// send_probe with the budgets kept.  Each probe takes a token from the
// budget of the responder it is likely to reach before it is sent.  A
// responder known to ration is waited for until it can have a token.  A
// silence is a gap only once it is confirmed: the hop is probed again,
// spaced so that any plausible ration has refilled (each probe taking its
// token as any other), and false comes back only when it stayed silent each
// time.  That is twice more, within 2 x the reply timeout + 2.5 s of the
// first silence; four times, within 20 s and the reply timeout, where the
// responder was seen to ration or answers others meanwhile (spenders we
// cannot see may keep it empty).  unanswered: the probes of the hop that got no answer (those
// sent ahead of a mark to try it not counted).  The waits are outside the
// probe's two counter readings.  later_probes: the probes of the hop still to
// come after this one (where runs wait for a router, the one nearest the
// end of its hop goes first).
bool send_rationed_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                         int later_probes, probe_result *result, int *unanswered);

// Takes the shared room for the table when the platform gives one; else the
// table stays in the process.  Called once, after the privileges are gone.
void ration_start(void);

// Leaves any shared room and forgets every responder and every hop: the
// state a process starts with.
void ration_reset(void);

#endif
