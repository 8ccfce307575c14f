/*
 * Checks whether an ICMPv6 message, or an entry from a ping socket's error queue, answers one IPv6
 * echo request, and fills in the answer when it does. Both matchers take errors through the same
 * tests of type, sender and quoted request; only the message path also accepts echo replies and
 * parses a quoted IPv6 header. Whether an error type counts can depend on the size of the request,
 * so the probe's data size must be the one really sent. A refused input leaves the answer
 * untouched.
 */
#include "platform/linux/reply_match6.h"

#include <netinet/in.h>
#include <string.h>

#include <linux/errqueue.h>

#include "platform/platform.h"

static uint16_t read_be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

enum { ipv6_minimum_mtu = 1280 };

static bool is_error_type(uint8_t type, const probe6_identity *probe) {
  // The limit is 1280 - 40 - 8 = 1232 data bytes: a request with 1232 fits the minimum MTU exactly
  // and cannot be too big, one with 1233 can.
  if (type == icmp6_type_packet_too_big)
    return probe->data_size > ipv6_minimum_mtu - ipv6_header_size - icmp6_header_size;
  return type == icmp6_type_dest_unreachable || type == icmp6_type_time_exceeded ||
         type == icmp6_type_param_problem;
}

// The destination is compared before the list is read; the other way round, tracing one of our own
// addresses would refuse its errors. With no list, any source but :: passes.
static bool can_send_errors(const uint8_t source[16], const probe6_identity *probe) {
  static const uint8_t unspecified[16] = {};
  if (memcmp(source, unspecified, 16) == 0)
    return false;
  // Our own address sends an error only as the destination traced.
  if (memcmp(source, probe->destination, 16) == 0)
    return true;
  return probe->local == nullptr || !is_local_address(probe->local, source, 16);
}

// The size test guards the reads after it. The quoted checksum and data are not compared, so a
// quote cut after the echo header still matches.
static bool is_our_request(const uint8_t *echo, size_t size, const probe6_identity *probe) {
  return size >= icmp6_header_size && echo[0] == icmp6_type_echo_request && echo[1] == 0 &&
         read_be16(echo + 4) == probe->identifier && read_be16(echo + 6) == probe->sequence;
}

// Our requests carry no extension header: the echo header follows the
// fixed IPv6 header at once.
static bool quotes_our_request(const uint8_t *quoted, size_t size,
                               const probe6_identity *probe) {
  // Forty bytes cover the whole fixed header: next header at 6, source at 8, destination at 24.
  if (size < ipv6_header_size || (quoted[0] >> 4) != 6)
    return false;
  if (quoted[6] != ipv6_next_header_icmpv6 || memcmp(quoted + 24, probe->destination, 16) != 0)
    return false;
  const local_addresses *local = probe->local;
  // An unlisted source disproves the quote only when the list is complete; otherwise this test is
  // skipped.
  if (local != nullptr && local->complete && !is_local_address(local, quoted + 8, 16))
    return false;
  // What is left may be 0 bytes, which is_our_request refuses.
  return is_our_request(quoted + ipv6_header_size, size - ipv6_header_size, probe);
}

bool match6_packet(const uint8_t *message, size_t size, const uint8_t source[16],
                   const probe6_identity *probe, probe6_answer *answer) {
  if (message == nullptr || source == nullptr || probe == nullptr || answer == nullptr)
    return false;
  // Makes the identifier and sequence readable and keeps both subtractions of the header size
  // below from wrapping.
  if (size < icmp6_header_size)
    return false;
  uint8_t type = message[0];
  if (type == icmp6_type_echo_reply) {
    // The source must be the traced address itself, so a reply from another address of the same
    // host is refused. The code byte is not tested.
    if (read_be16(message + 4) != probe->identifier ||
        read_be16(message + 6) != probe->sequence || memcmp(source, probe->destination, 16) != 0)
      return false;
    answer->data = message + icmp6_header_size;
    answer->data_size = size - icmp6_header_size;
  } else if (is_error_type(type, probe)) {
    // The quote follows the error's own 8-byte header, so a match needs at least 8 + 40 + 8 = 56
    // bytes.
    if (!can_send_errors(source, probe) ||
        !quotes_our_request(message + icmp6_header_size, size - icmp6_header_size, probe))
      return false;
    answer->data = nullptr;
    answer->data_size = 0;
  } else {
    return false;
  }
  // The address is copied, but a reply's data still points into the message, so that buffer must
  // outlive the use of the answer.
  memcpy(answer->from, source, 16);
  answer->type = type;
  answer->code = message[1];
  return true;
}

bool match6_ping_error(const uint8_t *payload, size_t size, const uint8_t *err,
                       size_t err_size, int quoted_family,
                       const uint8_t quoted_destination[16], const probe6_identity *probe,
                       probe6_answer *answer) {
  if (payload == nullptr || err == nullptr || quoted_destination == nullptr ||
      probe == nullptr || answer == nullptr)
    return false;
  sock_extended_err extended;
  sockaddr_in6 offender;
  // Both structures must be complete before they are copied; the copies also avoid reading them at
  // an unaligned address.
  if (err_size < sizeof extended + sizeof offender)
    return false;
  memcpy(&extended, err, sizeof extended);
  // The offender address follows the record (SO_EE_OFFENDER).
  memcpy(&offender, err + sizeof extended, sizeof offender);
  // The type is an ICMPv6 type only for this origin. A packet too big has to pass the same size
  // rule as on the message path.
  if (extended.ee_origin != SO_EE_ORIGIN_ICMP6 || !is_error_type(extended.ee_type, probe))
    return false;
  // The quoted destination given by the caller takes the place of the header check in
  // quotes_our_request. The families come first, since the addresses mean nothing without them.
  if (offender.sin6_family != AF_INET6 || quoted_family != AF_INET6 ||
      memcmp(quoted_destination, probe->destination, 16) != 0 ||
      !can_send_errors(reinterpret_cast<const uint8_t *>(&offender.sin6_addr), probe))
    return false;
  // The payload starts at the echo header, with no IPv6 header before it.
  if (!is_our_request(payload, size, probe))
    return false;
  memcpy(answer->from, &offender.sin6_addr, 16);
  answer->type = extended.ee_type;
  answer->code = extended.ee_code;
  answer->data = nullptr;
  answer->data_size = 0;
  return true;
}

uint32_t echo6_status(uint8_t type, uint8_t code) {
  switch (type) {
  case icmp6_type_echo_reply:
    return IP_SUCCESS;
  case icmp6_type_time_exceeded:
    // Code 1 is a reassembly timeout; any other code is taken as the hop limit running out.
    return code == 1 ? IP_TTL_EXPIRED_REASSEM : IP_HOP_LIMIT_EXCEEDED;
  case icmp6_type_param_problem:
    return IP_PARAM_PROBLEM;
  case icmp6_type_packet_too_big:
    return IP_PACKET_TOO_BIG;
  case icmp6_type_dest_unreachable:
    // RFC 4443 3.1: no route, prohibited, beyond scope, address, port,
    // source policy, reject route.
    switch (code) {
    case 0:
      return IP_DEST_NO_ROUTE;
    case 1:
    case 5:
    case 6:
      return IP_DEST_PROHIBITED;
    case 2:
      return IP_DEST_SCOPE_MISMATCH;
    case 4:
      return IP_DEST_PORT_UNREACHABLE;
    // Takes code 3, address unreachable, and any code not listed above.
    default:
      return IP_DEST_ADDR_UNREACHABLE;
    }
  default:
    return IP_GENERAL_FAILURE;
  }
}
