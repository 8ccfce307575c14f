// Deciding whether received bytes answer one ICMPv6 echo request.  As for
// IPv4, no socket in here: every function reads only the bytes it is given.
#ifndef HOPSCOPE_PLATFORM_LINUX_REPLY_MATCH6_H
#define HOPSCOPE_PLATFORM_LINUX_REPLY_MATCH6_H

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/local_addresses.h"

// ICMPv6 types (RFC 4443) the echo layer sends or accepts.
enum {
  icmp6_type_dest_unreachable = 1,
  icmp6_type_packet_too_big = 2,
  icmp6_type_time_exceeded = 3,
  icmp6_type_param_problem = 4,
  icmp6_type_echo_request = 128,
  icmp6_type_echo_reply = 129,
};

enum { icmp6_header_size = 8, ipv6_header_size = 40, ipv6_next_header_icmpv6 = 58 };

struct probe6_identity {
  uint8_t destination[16]; // network order
  uint16_t identifier;     // host order, as written into the echo header
  uint16_t sequence;       // host order
  size_t data_size;        // of the request, after its echo header
  const local_addresses *local; // the host's IPv6 addresses; null when not known
};

struct probe6_answer {
  uint8_t from[16];     // network order: the node that answered
  uint8_t type;         // ICMPv6 type and code of the answer
  uint8_t code;
  const uint8_t *data;  // echoed data, inside the given bytes (echo replies)
  size_t data_size;
};

// An ICMPv6 message as a raw ICMPv6 socket or an ICMPv6 ping socket's
// normal queue delivers it (no IP header; the kernel has checked the
// checksum, which covers a pseudo-header of addresses we do not get here),
// sent by `source`.  An echo reply counts when its source is the
// destination and identifier and sequence are the probe's; an error
// (unreachable, time exceeded, parameter problem) counts when the IPv6
// header it quotes is version 6, ICMPv6, from one of our addresses (when
// the list is complete) to the destination, and the echo request after it
// is the probe's (RFC 4443 2.4: as much of the packet as fits, so at least
// our 8 bytes), and it comes neither from :: nor from one of our own
// addresses, unless that is the destination traced.  A packet too big
// answers only a request that exceeds the IPv6 minimum MTU of 1280 bytes
// (RFC 8200 5): never one without data.
bool match6_packet(const uint8_t *message, size_t size, const uint8_t source[16],
                   const probe6_identity *probe, probe6_answer *answer);

// A message from an ICMPv6 ping socket's error queue: `payload` is the
// quoted echo request the error is about, `err`/`err_size` the
// IPV6_RECVERR control data (a sock_extended_err followed by the
// offender's sockaddr_in6), and `quoted_family` and `quoted_destination`
// the address the quoted packet was sent to, as the message's name gives
// them: an error about a packet that was not IPv6 is no answer.  (The
// quoted IPv6 header itself never reaches a ping socket: the kernel reads
// it, whatever its version field says.)
bool match6_ping_error(const uint8_t *payload, size_t size, const uint8_t *err,
                       size_t err_size, int quoted_family,
                       const uint8_t quoted_destination[16], const probe6_identity *probe,
                       probe6_answer *answer);

// The ICMPV6_ECHO_REPLY Status for an answer of this ICMPv6 type and code.
uint32_t echo6_status(uint8_t type, uint8_t code);

#endif
