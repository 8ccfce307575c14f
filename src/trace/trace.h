// The hop-by-hop trace of one destination, written as one report document.
#ifndef HOPSCOPE_TRACE_TRACE_H
#define HOPSCOPE_TRACE_TRACE_H

#include "common/address.h"
#include "trace/probe.h"

// Traces the route to destination and writes its whole document;
// target_text is the host argument exactly as typed.
void trace_route(const net_address *destination, const char *target_text);

// Writes the name and address pair of one hop, with what its first answer's
// ICMP extension told (nullptr: nothing).
void write_hop_identity(const net_address *hop_address, const icmp_extension *extension);

#endif
