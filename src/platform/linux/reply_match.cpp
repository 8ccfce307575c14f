/*
 * Checks whether bytes from a raw ICMP socket, or from a ping socket's normal or error queue,
 * answer one IPv4 echo request, and fills in the answer when they do. Replies are compared with
 * the probe directly; errors must pass three tests: the type, the address that sent them, and the
 * request they quote. The raw path parses two IP headers, the packet's own and the quoted one,
 * while the ping paths get those facts as arguments. Nothing is kept between calls, and a refused
 * input leaves the answer untouched. A matched type and code can then be turned into a status for
 * the caller.
 */
#include "platform/linux/reply_match.h"

#include <netinet/in.h>
#include <string.h>

#include <linux/errqueue.h>

#include "platform/platform.h"

// Joins the bytes by hand, so neither alignment nor the host's byte order matters: 0x12 0x34 gives
// 0x1234. The caller has already checked that both bytes exist.
static uint16_t read_be16(const uint8_t *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

static uint32_t read_address(const uint8_t *p) {
  uint32_t address;
  memcpy(&address, p, sizeof address); // stays in network order
  return address;
}

// Source quench is missing here, so the matchers refuse it even though echo_status has a case for
// it.
static bool is_error_type(uint8_t type) {
  return type == icmp_type_dest_unreachable || type == icmp_type_time_exceeded ||
         type == icmp_type_param_problem;
}

// No broadcast address sends an error, not even one traced as the
// destination; our own address only as the destination traced (a local
// firewall's reject).
static bool can_send_errors(uint32_t source, const probe_identity *probe) {
  if (source == htonl(INADDR_ANY) || source == htonl(INADDR_BROADCAST))
    return false;
  // The value is in network order, so its bytes in memory already have the layout of the listed
  // addresses.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&source);
  const local_addresses *local = probe->local;
  // Must stay ahead of the destination test, which would otherwise accept a broadcast address that
  // is being traced.
  if (local != nullptr && is_local_broadcast(local, bytes))
    return false;
  if (source == probe->destination)
    return true;
  // Without a list no source can be called ours, so it is let through; an incomplete list still
  // refuses the addresses it holds.
  return local == nullptr || !is_local_address(local, bytes, 4);
}

// Serves both error paths. Eight bytes are enough, the least an error has to quote; the quoted
// checksum and data are not compared.
static bool is_our_request(const uint8_t *echo, size_t size,
                           const probe_identity *probe) {
  return size >= icmp_echo_header_size &&
         echo[0] == icmp_type_echo_request && echo[1] == 0 &&
         read_be16(echo + 4) == probe->identifier &&
         read_be16(echo + 6) == probe->sequence;
}

// The size test comes first because it guards the reads after it. The code byte is not tested,
// only passed on in the answer.
static bool is_our_reply(const uint8_t *echo, size_t size, uint32_t source,
                         const probe_identity *probe) {
  return size >= icmp_echo_header_size && echo[0] == icmp_type_echo_reply &&
         read_be16(echo + 4) == probe->identifier &&
         read_be16(echo + 6) == probe->sequence &&
         source == probe->destination;
}

// RFC 792: an error quotes the IP header of the packet it is about and at
// least the first 8 bytes of that packet's payload, here our echo header.
static bool quotes_our_request(const uint8_t *quoted, size_t size,
                               const probe_identity *probe) {
  // Twenty bytes make the fixed offsets used below readable: protocol at 9, source at 12,
  // destination at 16.
  if (size < ip_min_header_size || (quoted[0] >> 4) != 4)
    return false;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24, with one
  // word of options.
  size_t header_size = static_cast<size_t>(quoted[0] & 0x0f) * 4;
  // A smaller value would place the echo header inside the IP header; a larger one would make the
  // subtraction below wrap around.
  if (header_size < ip_min_header_size || header_size > size)
    return false;
  if (quoted[9] != IPPROTO_ICMP || read_address(quoted + 16) != probe->destination)
    return false;
  const local_addresses *local = probe->local;
  if (local != nullptr && local->complete && !is_local_address(local, quoted + 12, 4))
    return false;
  return is_our_request(quoted + header_size, size - header_size, probe);
}

bool match_raw_packet(const uint8_t *packet, size_t size,
                      const probe_identity *probe, probe_answer *answer) {
  if (packet == nullptr || probe == nullptr || answer == nullptr)
    return false;
  if (size < ip_min_header_size || (packet[0] >> 4) != 4)
    return false;
  size_t header_size = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (header_size < ip_min_header_size || header_size > size)
    return false;
  if (packet[9] != IPPROTO_ICMP)
    return false;
  // A packet shorter than its total length was cut: not a whole answer.
  size_t total = read_be16(packet + 2);
  if (total < header_size || total > size)
    return false;
  // Trailing bytes must go before the checksum and the data size are worked out. With 100 bytes
  // received, a total of 84 and a 20-byte header, the ICMP part is 64 bytes and the echoed data
  // 56.
  size = total;

  const uint8_t *icmp = packet + header_size;
  size_t icmp_size = size - header_size;
  // Summing a message together with its stored checksum gives 0 when it is intact. The size test
  // also keeps the later subtractions of the 8-byte header from wrapping.
  if (icmp_size < icmp_echo_header_size || internet_checksum(icmp, icmp_size) != 0)
    return false;

  uint32_t source = read_address(packet + 12);
  uint8_t type = icmp[0];
  if (type == icmp_type_echo_reply) {
    if (!is_our_reply(icmp, icmp_size, source, probe))
      return false;
    answer->data = icmp + icmp_echo_header_size;
    answer->data_size = icmp_size - icmp_echo_header_size;
  } else if (is_error_type(type)) {
    // The quote starts after the error's own 8-byte header, so a match needs at least 8 + 20 + 8 =
    // 36 ICMP bytes.
    if (!can_send_errors(source, probe) ||
        !quotes_our_request(icmp + icmp_echo_header_size, icmp_size - icmp_echo_header_size,
                            probe))
      return false;
    answer->data = nullptr;
    answer->data_size = 0;
  } else {
    return false;
  }
  // Reached only when every test has passed. For an error the source is the node that reported it,
  // often a router on the way.
  answer->from = source;
  answer->type = type;
  answer->code = icmp[1];
  answer->ttl = packet[8];
  answer->tos = packet[1];
  return true;
}

bool match_ping_reply(const uint8_t *message, size_t size, uint32_t source,
                      const probe_identity *probe, probe_answer *answer) {
  if (message == nullptr || probe == nullptr || answer == nullptr)
    return false;
  // This also proves that the message holds 8 bytes, which the data size below relies on.
  if (!is_our_reply(message, size, source, probe))
    return false;
  answer->from = source;
  answer->type = message[0];
  answer->code = message[1];
  // No IP header is delivered here, so these two are reported as 0.
  answer->ttl = 0;
  answer->tos = 0;
  answer->data = message + icmp_echo_header_size;
  answer->data_size = size - icmp_echo_header_size;
  return true;
}

bool match_ping_error(const uint8_t *payload, size_t size, const uint8_t *err,
                      size_t err_size, int quoted_family, uint32_t quoted_destination,
                      const probe_identity *probe, probe_answer *answer) {
  if (payload == nullptr || err == nullptr || probe == nullptr || answer == nullptr)
    return false;
  sock_extended_err extended;
  sockaddr_in offender;
  // Both structures must be there in full before they are copied; bytes after them are ignored.
  if (err_size < sizeof extended + sizeof offender)
    return false;
  // Copied out because a byte pointer need not be aligned for these structures.
  memcpy(&extended, err, sizeof extended);
  // The offender address follows the record (SO_EE_OFFENDER).
  memcpy(&offender, err + sizeof extended, sizeof offender);
  // The origin is tested first because the type is an ICMP type only for that origin; errors
  // raised by the local stack are refused.
  if (extended.ee_origin != SO_EE_ORIGIN_ICMP || !is_error_type(extended.ee_type))
    return false;
  // The family decides whether the address field means anything, so it is tested before the
  // address is used.
  if (offender.sin_family != AF_INET || quoted_family != AF_INET ||
      quoted_destination != probe->destination ||
      !can_send_errors(offender.sin_addr.s_addr, probe))
    return false;
  // The payload begins at the echo header, so there is no quoted IP header to step over.
  if (!is_our_request(payload, size, probe))
    return false;
  answer->from = offender.sin_addr.s_addr;
  answer->type = extended.ee_type;
  answer->code = extended.ee_code;
  answer->ttl = 0;
  answer->tos = 0;
  answer->data = nullptr;
  answer->data_size = 0;
  return true;
}

uint32_t echo_status(uint8_t type, uint8_t code) {
  switch (type) {
  case icmp_type_echo_reply:
    return IP_SUCCESS;
  case icmp_type_time_exceeded:
    // Code 1 means that reassembly ran out of time; any other code counts as expired in transit.
    return code == 1 ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
  case icmp_type_param_problem:
    return IP_PARAM_PROBLEM;
  case icmp_type_source_quench:
    return IP_SOURCE_QUENCH;
  case icmp_type_dest_unreachable:
    // RFC 792 and RFC 1812 codes: the network ones (unreachable, unknown,
    // prohibited, unreachable for TOS), protocol, port; every other code
    // says this host cannot be reached with this packet.
    switch (code) {
    case 0:
    case 6:
    case 9:
    case 11:
      return IP_DEST_NET_UNREACHABLE;
    case 2:
      return IP_DEST_PROT_UNREACHABLE;
    case 3:
      return IP_DEST_PORT_UNREACHABLE;
    default:
      return IP_DEST_HOST_UNREACHABLE;
    }
  default:
    return IP_GENERAL_FAILURE;
  }
}

// For the bytes 45 00 01 the words are 0x4500 and 0x0100, the sum is 0x4600 and the result 0xb9ff.
// Empty input gives 0xffff.
uint16_t internet_checksum(const uint8_t *bytes, size_t size) {
  // Wide enough to collect the carries of a long buffer, so they can be folded once at the end.
  uint64_t sum = 0;
  size_t i = 0;
  // Written as i + 1 < size because size - 1 would wrap for an empty input.
  for (; i + 1 < size; i += 2)
    sum += static_cast<uint64_t>((bytes[i] << 8) | bytes[i + 1]);
  // An odd last byte is the high half of a word whose low half is zero.
  if (i < size)
    sum += static_cast<uint64_t>(bytes[i] << 8);
  // Folding can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}
