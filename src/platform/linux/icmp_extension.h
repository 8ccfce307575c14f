// Reading the ICMP extension structure (RFC 4884) behind the quote of an
// ICMP error, and the objects in it that name the router: the MPLS label
// stack (RFC 4950) and the interface information object (RFC 5837).  As
// with the reply matchers, no socket in here: every function reads only the
// bytes it is given, writes only the fixed result, and never allocates.
//
// A structure counts only when its version is 2, its checksum is right and
// its objects fill it exactly; else nothing of it is kept.  Objects of
// other classes are passed over; a label stack or interface object that is
// malformed in itself (an entry cut short, a name longer than its object,
// fields that do not add up to its length) is dropped alone.  The first
// object of each kind is kept.
#ifndef HOPSCOPE_PLATFORM_LINUX_ICMP_EXTENSION_H
#define HOPSCOPE_PLATFORM_LINUX_ICMP_EXTENSION_H

#include <stddef.h>
#include <stdint.h>

#include "platform/platform.h"

enum {
  icmp_extension_header_size = 4,
  icmp_extension_least_quote = 128, // RFC 4884 5: the original datagram field, at least
  icmp_extension_class_mpls = 1,    // RFC 4950
  icmp_extension_class_interface = 2 // RFC 5837
};

// A structure that spans exactly these bytes (to the end of the message).
// True when it is valid and holds a label stack or an interface object.
// *extension is cleared first whatever the bytes (label_count 0,
// has_interface false).
bool decode_icmp_extension(const uint8_t *structure, size_t size, icmp_extension *extension);

// The structure of an IPv4 packet as a raw ICMP socket delivers it (IP
// header first, cut to its total length as the matcher cuts it), for an
// unreachable, time exceeded or parameter problem: the quote's length is
// byte 5 of the ICMP header in 32-bit words.  A length below 128 bytes, or
// one that leaves no room for the structure's header, is taken for none, as
// the kernel takes it on a ping socket: then only the old layout is tried,
// a structure right after a 128-byte quote.
bool icmp_extension_of_packet(const uint8_t *packet, size_t size, icmp_extension *extension);

// The same for an ICMPv6 message as a raw ICMPv6 socket delivers it
// (ICMPv6 header first), for an unreachable or time exceeded: the length is
// byte 4 in 64-bit words.
bool icmp6_extension_of_message(const uint8_t *message, size_t size, icmp_extension *extension);

// The same for what a ping socket's error queue gives about an error of
// this ICMP (ipv6: ICMPv6) type: `payload` is the quote without its IP
// header (20 bytes, 40 for IPv6: our requests carry no options and no
// extension header), which the kernel read and cut off, and all that
// followed it; quote_length is the offset in the payload that
// IP_RECVERR_RFC4884 or IPV6_RECVERR_RFC4884 reported (sock_extended_err's
// ee_rfc4884.len), 0 when the kernel found none.
bool icmp_extension_of_quote(const uint8_t *payload, size_t size, size_t quote_length, bool ipv6,
                             uint8_t type, icmp_extension *extension);

// The IP header a ping socket's kernel cuts off the quote of our requests.
enum { icmp_quoted_header_size = 20, icmp6_quoted_header_size = 40 };

#endif
