// Deciding whether received bytes answer one echo request.  No socket in
// here: every function reads only the bytes it is given, so that any input,
// however short or malformed, can be fed to it (tests, fuzzing).
#ifndef HOPSCOPE_PLATFORM_LINUX_REPLY_MATCH_H
#define HOPSCOPE_PLATFORM_LINUX_REPLY_MATCH_H

#include <stddef.h>
#include <stdint.h>

#include "platform/linux/local_addresses.h"

// ICMP types (RFC 792) the echo layer sends or accepts.
enum {
  icmp_type_echo_reply = 0,
  icmp_type_dest_unreachable = 3,
  icmp_type_source_quench = 4,
  icmp_type_echo_request = 8,
  icmp_type_time_exceeded = 11,
  icmp_type_param_problem = 12,
};

enum { icmp_echo_header_size = 8, ip_min_header_size = 20 };

struct probe_identity {
  uint32_t destination; // network byte order
  uint16_t identifier;  // host order, as written into the echo header
  uint16_t sequence;    // host order
  const local_addresses *local; // the host's IPv4 addresses; null when not known
};

struct probe_answer {
  uint32_t from;        // network byte order: the node that answered
  uint8_t type;         // ICMP type and code of the answer
  uint8_t code;
  uint8_t ttl;          // of the answering packet; 0 when not known
  uint8_t tos;
  const uint8_t *data;  // echoed data, inside the given bytes (echo replies)
  size_t data_size;
};

// A whole IPv4 packet as a raw ICMP socket delivers it, IP header first;
// bytes past its total length are ignored, a packet cut short of it is not
// an answer.  An echo reply counts when its source is the destination and
// identifier and sequence are the probe's; an error (unreachable, time
// exceeded, parameter problem) counts when the IP header and echo header it
// quotes are the probe's, the quoted source one of our addresses (when the
// list is complete), and it comes from an address that can send one.  The
// ICMP checksum must be right.
//
// No error comes from 0.0.0.0, 255.255.255.255, a broadcast address of our
// subnets, or one of our own addresses unless it is the destination traced
// (a local firewall's reject): a router answers from its own unicast
// address (RFC 1812 4.3.2.4).  A source quench is no answer either:
// RFC 6633 deprecates it and tells hosts to ignore it.
bool match_raw_packet(const uint8_t *packet, size_t size,
                      const probe_identity *probe, probe_answer *answer);

// An ICMP message without IP header, as an ICMP datagram (ping) socket
// delivers it on its normal queue, sent by `source` (network order).
bool match_ping_reply(const uint8_t *message, size_t size, uint32_t source,
                      const probe_identity *probe, probe_answer *answer);

// A message from a ping socket's error queue: `payload` is the quoted ICMP
// message the error is about, `err`/`err_size` the IP_RECVERR control data
// (a sock_extended_err followed by the offender's sockaddr_in), and
// `quoted_family` and `quoted_destination` the address the quoted packet
// was sent to, as the message's name gives them: an error about a packet
// that was not IPv4 is no answer, as on the raw path.  (The quoted IP
// header itself never reaches a ping socket: the kernel reads it, and
// passes on an error whose quoted version field says 6 all the same.)
bool match_ping_error(const uint8_t *payload, size_t size, const uint8_t *err,
                      size_t err_size, int quoted_family, uint32_t quoted_destination,
                      const probe_identity *probe, probe_answer *answer);

// The ICMP_ECHO_REPLY Status for an answer of this ICMP type and code.
uint32_t echo_status(uint8_t type, uint8_t code);

// The Internet checksum (RFC 1071) of the bytes taken as big-endian 16-bit
// words, to be stored high byte first; 0 over a message whose stored
// checksum is right.
uint16_t internet_checksum(const uint8_t *bytes, size_t size);

#endif
