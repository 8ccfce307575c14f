/*
 * Checks which ICMPv6 messages count as the answer to one echo request, and which status a type
 * and code turn into. No socket is opened: helpers nest an echo message in an IPv6 packet and that
 * in an error message, all as byte vectors. Tables then hand the bytes to match6_packet, or, as an
 * error-queue record beside the request it concerns, to match6_ping_error. The probe from
 * our_probe and the defaults of echo use the same identifier and sequence, so a row spells out
 * only what differs. The addresses are shared constants, built before the tests run.
 */
#include <netinet/in.h>
#include <string.h>

#include <linux/errqueue.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/reply_match6.h"
#include "platform/platform.h"

namespace {

typedef std::vector<uint8_t> bytes;

// The two bytes of each value differ, so a matcher that mixed up the byte order would miss the
// accepted rows.
const uint16_t our_id = 0x4a21;
const uint16_t our_seq = 0x0102;

bytes address6(const char *text) {
  bytes b(16);
  inet_pton(AF_INET6, text, b.data());
  return b;
}

// We share a prefix with the router, while the destination lies in another, so an error from the
// router comes from neither us nor the probed address.
const bytes us = address6("fd00:77:1::1");
const bytes router = address6("fd00:77:1::2");
const bytes destination = address6("fd00:77:2::2");

const bytes loopback = address6("::1");
const bytes unspecified = address6("::");

// The host's addresses: ours on the link to the router, and the loopback.
local_addresses our_addresses() {
  local_addresses local = {};
  for (const bytes *a : {&us, &loopback}) memcpy(local.address[local.count++], a->data(), 16);
  // Declares that the list lacks no address, which lets the matcher refuse a quoted source it does
  // not find there.
  local.complete = true;
  return local;
}

// Has to stay below us and loopback: objects in one file are initialized in order of definition,
// and our_addresses copies 16 bytes from each of them.
const local_addresses host_addresses = our_addresses();

// The probe keeps the pointer to the address list, not a copy, so the list must outlive it. Null
// stands for a host whose addresses are unknown.
probe6_identity our_probe(size_t data_size = 0, const local_addresses *local = &host_addresses) {
  probe6_identity probe;
  memcpy(probe.destination, destination.data(), 16);
  probe.identifier = our_id;
  probe.sequence = our_seq;
  probe.data_size = data_size;
  probe.local = local;
  return probe;
}

// Identifier and sequence go out high byte first: the defaults give 4a 21 01 02 after the first
// four bytes. The checksum stays zero, even in rows that must match. Data bytes count up from 0
// and wrap after 255.
bytes echo(uint8_t type, uint16_t id = our_id, uint16_t seq = our_seq, size_t data = 0) {
  bytes b = {type, 0, 0, 0, (uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(seq >> 8), (uint8_t)seq};
  for (size_t i = 0; i < data; ++i) b.push_back((uint8_t)i);
  return b;
}

// The pieces one after another.  Reserved first: growing an eight-byte
// vector by insert makes GCC 12 see an out-of-bounds copy that is not there
// (-Warray-bounds, at -O2 and above).
bytes joined(const bytes &head, const bytes &a, const bytes &b = {}, const bytes &c = {}) {
  bytes all;
  all.reserve(head.size() + a.size() + b.size() + c.size());
  for (const bytes *piece : {&head, &a, &b, &c}) all.insert(all.end(), piece->begin(), piece->end());
  return all;
}

// An IPv6 header from `from` (us) to `to` carrying `payload`, then the payload.
bytes ipv6_packet(const bytes &to, const bytes &payload, uint8_t next = 58,
                  const bytes &from = us) {
  // The length field counts the payload without the 40-byte header, so a bare echo request gives
  // length 8 in a packet of 48 bytes. The source precedes the destination on the wire, the reverse
  // of the parameter order.
  return joined({0x60, 0, 0, 0, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size(), next, 1},
                from, to, payload);
}

// The four bytes after the checksum are zero for every type, so even the packet too big that must
// match carries an MTU of 0.
bytes error(uint8_t type, uint8_t code, const bytes &quoted) {
  return joined({type, code, 0, 0, 0, 0, 0, 0}, quoted);
}

// Works on its own copy, so a shared packet such as our_request stays whole for the other rows.
bytes cut(bytes b, size_t size) {
  b.resize(size);
  return b;
}

// The index must lie inside the packet, as it is not checked. Writing 0x45 at 0 turns the version
// from 6 to 4.
bytes with_byte(bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

TEST(reply_match6, packets_are_answers_only_when_every_field_is_ours) {
  // 40 bytes of header and 8 of echo request. Cutting one byte off leaves 47, and the low byte of
  // the sequence is missing.
  const bytes our_request = ipv6_packet(destination, echo(128));
  struct packet_case {
    const char *name;
    bytes message;
    bytes source;
    bool matches;
  } cases[] = {
      {"echo reply", echo(129, our_id, our_seq, 4), destination, true},
      {"echo reply from another address", echo(129), router, false},
      {"echo reply, other identifier", echo(129, our_id ^ 1), destination, false},
      {"echo reply, other sequence", echo(129, our_id, our_seq + 1), destination, false},
      {"echo request", echo(128), destination, false},
      {"echo reply cut short", cut(echo(129), 7), destination, false},
      {"time exceeded", error(3, 0, our_request), router, true},
      {"unreachable", error(1, 4, our_request), router, true},
      // A request without data never exceeds the minimum MTU.
      {"packet too big", error(2, 0, our_request), router, false},
      {"time exceeded from our own address", error(3, 0, our_request), us, false},
      {"unreachable from our loopback", error(1, 4, our_request), loopback, false},
      {"unreachable from ::", error(1, 4, our_request), unspecified, false},
      {"quoting another source",
       error(1, 4, ipv6_packet(destination, echo(128), 58, address6("fd00:77:9::9"))), router,
       false},
      {"quoting our loopback as source",
       error(3, 0, ipv6_packet(destination, echo(128), 58, loopback)), router, true},
      {"parameter problem", error(4, 0, our_request), router, true},
      {"other type quoting our request", error(137, 0, our_request), router, false},
      {"quoting an IPv4 header", error(3, 0, with_byte(our_request, 0, 0x45)), router, false},
      {"quoting another next header", error(3, 0, ipv6_packet(destination, echo(128), 17)),
       router, false},
      {"quoting a request to elsewhere", error(3, 0, ipv6_packet(router, echo(128))), router,
       false},
      {"quoting another sequence", error(3, 0, ipv6_packet(destination, echo(128, our_id, 9))),
       router, false},
      {"quoting another identifier", error(3, 0, ipv6_packet(destination, echo(128, 9))),
       router, false},
      {"quoting a reply", error(3, 0, ipv6_packet(destination, echo(129))), router, false},
      {"quote cut inside the echo header",
       error(3, 0, cut(our_request, our_request.size() - 1)), router, false},
      {"empty", bytes(), destination, false},
  };
  const probe6_identity probe = our_probe();
  for (const packet_case &c : cases) {
    probe6_answer answer;
    // Junk beforehand, so that a field the matcher forgot to set, such as the null data pointer of
    // an error, does not pass by luck.
    memset(&answer, 0xa5, sizeof answer);
    EXPECT_EQ(match6_packet(c.message.data(), c.message.size(), c.source.data(), &probe,
                            &answer),
              c.matches)
        << c.name;
    // After a refusal nothing is expected of the answer's contents.
    if (!c.matches) continue;
    EXPECT_EQ(memcmp(answer.from, c.source.data(), 16), 0) << c.name;
    EXPECT_EQ(answer.type, c.message[0]) << c.name;
    EXPECT_EQ(answer.code, c.message[1]) << c.name;
    if (answer.type == icmp6_type_echo_reply) {
      // The data pointer leads into the message itself, past its 8-byte header, so it is good only
      // as long as the message is. The 12-byte reply of the first row leaves 4 bytes of data.
      EXPECT_EQ(answer.data, c.message.data() + 8) << c.name;
      EXPECT_EQ(answer.data_size, c.message.size() - 8) << c.name;
    } else {
      EXPECT_EQ(answer.data, nullptr) << c.name;
    }
  }
}

// Lays out the record as IPV6_RECVERR delivers it: the extended error, then the address of the
// node that reported it. The family can be set apart from the address bytes, so a row can spoil it
// alone.
bytes recverr(uint8_t origin, uint8_t type, uint8_t code, const bytes &offender,
              sa_family_t family = AF_INET6) {
  sock_extended_err extended;
  memset(&extended, 0, sizeof extended);
  // The same errno goes into accepted and refused records alike, so the verdict has to come from
  // the other fields.
  extended.ee_errno = EHOSTUNREACH;
  extended.ee_origin = origin;
  extended.ee_type = type;
  extended.ee_code = code;
  sockaddr_in6 from;
  memset(&from, 0, sizeof from);
  from.sin6_family = family;
  memcpy(&from.sin6_addr, offender.data(), 16);
  // On Linux this is 16 + 28 = 44 bytes, so a record of 40 bytes ends inside the address.
  bytes b(sizeof extended + sizeof from);
  memcpy(b.data(), &extended, sizeof extended);
  memcpy(b.data() + sizeof extended, &from, sizeof from);
  return b;
}

// Here the payload is the echo request without an IPv6 header. The destination and the address
// family of the packet therefore arrive as separate arguments, and both must fit the probe.
TEST(reply_match6, error_queue_messages_are_answers_only_when_every_field_is_ours) {
  struct error_case {
    const char *name;
    bytes err;
    bytes payload;
    bytes quoted_destination;
    bool matches;
    int quoted_family;
  } cases[] = {
      {"time exceeded", recverr(SO_EE_ORIGIN_ICMP6, 3, 0, router), echo(128), destination,
       true, AF_INET6},
      {"unreachable", recverr(SO_EE_ORIGIN_ICMP6, 1, 3, router), echo(128), destination, true,
       AF_INET6},
      {"packet too big", recverr(SO_EE_ORIGIN_ICMP6, 2, 0, router), echo(128), destination,
       false, AF_INET6},
      {"from our own address", recverr(SO_EE_ORIGIN_ICMP6, 1, 3, us), echo(128), destination,
       false, AF_INET6},
      {"from ::", recverr(SO_EE_ORIGIN_ICMP6, 3, 0, unspecified), echo(128), destination, false,
       AF_INET6},
      {"an ICMPv4 origin", recverr(SO_EE_ORIGIN_ICMP, 11, 0, router), echo(128), destination,
       false, AF_INET6},
      {"a local error", recverr(SO_EE_ORIGIN_LOCAL, 0, 0, router), echo(128), destination,
       false, AF_INET6},
      {"an echo reply type", recverr(SO_EE_ORIGIN_ICMP6, 129, 0, router), echo(128),
       destination, false, AF_INET6},
      {"an IPv4 offender", recverr(SO_EE_ORIGIN_ICMP6, 3, 0, router, AF_INET), echo(128),
       destination, false, AF_INET6},
      {"sent elsewhere", recverr(SO_EE_ORIGIN_ICMP6, 3, 0, router), echo(128), router, false,
       AF_INET6},
      {"another sequence", recverr(SO_EE_ORIGIN_ICMP6, 3, 0, router), echo(128, our_id, 7),
       destination, false, AF_INET6},
      {"record cut short", bytes(40, 0), echo(128), destination, false, AF_INET6},
      {"about a packet that was not IPv6", recverr(SO_EE_ORIGIN_ICMP6, 3, 0, router),
       echo(128), destination, false, AF_INET},
  };
  const probe6_identity probe = our_probe();
  for (const error_case &c : cases) {
    probe6_answer answer;
    EXPECT_EQ(match6_ping_error(c.payload.data(), c.payload.size(), c.err.data(), c.err.size(),
                                c.quoted_family,
                                c.quoted_destination.data(), &probe, &answer),
              c.matches)
        << c.name;
    if (c.matches) {
      // The rows that match all name the router as offender, so it is compared directly.
      EXPECT_EQ(memcmp(answer.from, router.data(), 16), 0) << c.name;
      EXPECT_EQ(answer.data, nullptr) << c.name;
    }
  }
}

// A packet too big answers a request too large for the minimum MTU of
// 1280 bytes only; without the host's addresses only :: is refused, and a
// list that missed some lets a quoted source it lacks be.
TEST(reply_match6, what_the_request_size_and_our_addresses_decide) {
  local_addresses partial = our_addresses();
  partial.complete = false;
  const bytes elsewhere = address6("fd00:77:9::9");
  // With 40 bytes of IPv6 header and 8 of ICMPv6, 1232 data bytes make exactly 1280 and still fit
  // the minimum MTU; 1233 make 1281 and do not.
  const bytes small = ipv6_packet(destination, echo(128, our_id, our_seq, 1232));
  const bytes large = ipv6_packet(destination, echo(128, our_id, our_seq, 1233));
  struct {
    size_t data_size;
    const local_addresses *local;
    bytes message;
    bytes source;
    bool matches;
  } cases[] = {
      {1232, &host_addresses, error(2, 0, small), router, false},
      {1233, &host_addresses, error(2, 0, large), router, true},
      {0, nullptr, error(3, 0, ipv6_packet(destination, echo(128))), us, true},
      {0, nullptr, error(3, 0, ipv6_packet(destination, echo(128))), unspecified, false},
      {0, nullptr, error(3, 0, ipv6_packet(destination, echo(128), 58, elsewhere)), router, true},
      {0, &partial, error(3, 0, ipv6_packet(destination, echo(128), 58, elsewhere)), router, true},
      {0, &partial, error(3, 0, ipv6_packet(destination, echo(128))), us, false},
  };
  // Our own address answers for itself, traced (a local reject).
  probe6_identity to_us = our_probe();
  // The host's list still contains this address, so the error is accepted only because its sender
  // is also the probed destination.
  memcpy(to_us.destination, us.data(), 16);
  const bytes about_us = error(1, 4, ipv6_packet(us, echo(128)));
  probe6_answer about_us_answer;
  EXPECT_TRUE(
      match6_packet(about_us.data(), about_us.size(), us.data(), &to_us, &about_us_answer));
  // These rows have no names, so a failure is reported by its index, counted from 0.
  int row = 0;
  for (const auto &c : cases) {
    // Built anew for each row, since the data size and the address list are part of the probe. The
    // size agrees with the data in the row's quoted request.
    const probe6_identity probe = our_probe(c.data_size, c.local);
    probe6_answer answer;
    EXPECT_EQ(match6_packet(c.message.data(), c.message.size(), c.source.data(), &probe, &answer),
              c.matches)
        << "row " << row;
    ++row;
  }
}

// The numbers cannot be looked up as ICMPv4 ones: type 3 is time exceeded here but destination
// unreachable there.
TEST(reply_match6, statuses_are_the_ones_of_the_ipv4_counterparts) {
  EXPECT_EQ(echo6_status(129, 0), (uint32_t)IP_SUCCESS);
  EXPECT_EQ(echo6_status(3, 0), (uint32_t)IP_TTL_EXPIRED_TRANSIT);
  EXPECT_EQ(echo6_status(3, 1), (uint32_t)IP_TTL_EXPIRED_REASSEM);
  EXPECT_EQ(echo6_status(4, 0), (uint32_t)IP_PARAM_PROBLEM);
  EXPECT_EQ(echo6_status(2, 0), (uint32_t)IP_PACKET_TOO_BIG);
  EXPECT_EQ(echo6_status(1, 0), (uint32_t)IP_DEST_NET_UNREACHABLE);
  EXPECT_EQ(echo6_status(1, 3), (uint32_t)IP_DEST_HOST_UNREACHABLE);
  EXPECT_EQ(echo6_status(1, 4), (uint32_t)IP_DEST_PORT_UNREACHABLE);
  EXPECT_EQ(echo6_status(1, 1), (uint32_t)IP_DEST_PROHIBITED);
  EXPECT_EQ(echo6_status(1, 2), (uint32_t)IP_DEST_SCOPE_MISMATCH);
  // An echo request is no answer, so its type ends in the general failure.
  EXPECT_EQ(echo6_status(128, 0), (uint32_t)IP_GENERAL_FAILURE);
}

} // namespace
