// A node's address as the trace handles it: either family, compared and
// copied as plain bytes, so that tables keyed by it need no allocation.
#ifndef HOPSCOPE_COMMON_ADDRESS_H
#define HOPSCOPE_COMMON_ADDRESS_H

#include <stdint.h>

#include "platform/platform.h"

enum { address_family_ipv4 = 4, address_family_ipv6 = 6 };

struct net_address {
  int family;        // address_family_ipv4 or address_family_ipv6; 0 for none
  uint8_t bytes[16]; // network order; IPv4 uses the first four
  // The interface a scoped IPv6 address (fe80::1%eth1) is reached by, as
  // sin6_scope_id holds it; 0 for none.  Not part of the address: a node
  // is the same whichever link its answer came in by.
  uint32_t scope_id;
};

net_address ipv4_address(IPAddr address);
IPAddr ipv4_of(const net_address *address);
net_address ipv6_address(const uint8_t bytes[16]);

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands
// for, which is reached over IPv4; any other address as it is.
net_address unmapped_address(const net_address *address);

bool same_address(const net_address *a, const net_address *b);

// The address as the report prints it: inet_ntoa's dotted text for IPv4,
// inet_ntop's text for IPv6 (RFC 5952: lower case, the longest run of zero
// groups as "::").  The text lives in a buffer that the next call
// overwrites.
const char *address_text(const net_address *address);

#endif
