/*
 * Feeds hand-built IPv4 and ICMP packets to three matchers and checks that each accepts only the
 * answer to one fixed echo probe, and that every refused input yields false. The matchers cover a
 * whole IP packet from a raw socket, a bare ICMP message from a ping socket, and a ping socket's
 * error queue record with the quoted message. Small builders make a valid packet and then spoil
 * one thing, tables pair the result with the expected verdict, and parameterised tests run each
 * row once whole and once for each shortened length. The end of the code checks the mapping from
 * ICMP type and code to a status, and the checksum routine.
 */
#include <errno.h>
#include <netinet/in.h>

#include <linux/errqueue.h>

#include <gtest/gtest.h>

#include "platform/linux/reply_match.h"
#include "platform/platform.h"
#include "packets.h"

namespace {

// Both numbers have two unlike bytes, so a matcher that mixes up byte order sees another value:
// 0x0102 would read as 0x0201. Neither wraps when a row adds or subtracts 1 to make a near miss.
const uint16_t our_id = 0x4a21;
const uint16_t our_seq = 0x0102;

// Addresses are kept in network byte order: they are copied raw into the address list and stored
// straight into s_addr. Our address and the router share a subnet, while the destination lies
// outside it, so a router's error can't be mistaken for the destination's own answer.
uint32_t us() { return address("10.77.1.1"); }
uint32_t router() { return address("10.77.1.2"); }
uint32_t destination() { return address("10.77.2.2"); }

// The host's addresses: ours on the link to the router, with its subnet's
// broadcast address, and the loopback's.
local_addresses our_addresses() {
  // The list works in two directions. An error whose sender is listed here is refused, unless that
  // sender is the traced destination, and an error quoting a sender that is not listed is refused
  // too, as long as the list is marked complete.
  local_addresses local = {};
  uint32_t listed[] = {us(), address("127.0.0.1")};
  uint32_t broadcast = address("10.77.1.255");
  // Each entry is four raw bytes, hence the memcpy, and the counter moves on in the same
  // expression. Nothing here checks the arrays' capacity, so more entries need room in
  // local_addresses.
  for (uint32_t a : listed) memcpy(local.address[local.count++], &a, 4);
  memcpy(local.broadcast[local.broadcast_count++], &broadcast, 4);
  local.complete = true;
  return local;
}

// Probes hold a pointer to this object rather than a copy, so it has to outlive them. It is const;
// a test that needs a different list makes its own with our_addresses().
const local_addresses host_addresses = our_addresses();

probe_identity our_probe() { return {destination(), our_id, our_seq, &host_addresses}; }

const uint8_t sixteen_bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The defaults give exactly the packet our probe would have sent, so a row names only the field it
// wants wrong. The order of the parameters follows how often rows change them, and reaching a
// later one means spelling out those before it.
packet request_ip(uint32_t to = destination(), uint16_t id = our_id, uint16_t seq = our_seq,
                  uint8_t protocol = IPPROTO_ICMP, int option_words = 0, uint32_t from = us()) {
  return ip_packet(from, to, protocol, echo_request(id, seq), option_words, 1);
}

packet request_from(uint32_t from) {
  return request_ip(destination(), our_id, our_seq, IPPROTO_ICMP, 0, from);
}

// The source is the only part without a default, because a reply counts only if it comes from the
// traced destination. Data is taken from the front of sixteen_bytes, so data_size must not exceed
// 16.
packet reply_from(uint32_t source, uint16_t id = our_id, uint16_t seq = our_seq,
                  size_t data_size = 0, int option_words = 0) {
  return ip_packet(source, us(), IPPROTO_ICMP,
                   icmp_message(icmp_type_echo_reply, 0, id, seq, sixteen_bytes, data_size),
                   option_words);
}

// quoted_payload counts the bytes quoted after the inner IP header. The default of 8 covers
// exactly one echo header, which holds the identifier and sequence needed for a match; a row
// passing 4 stops before both of them.
packet error_from(uint32_t source, uint8_t type, uint8_t code, const packet &quoted,
                  size_t quoted_payload = 8) {
  return ip_packet(source, us(), IPPROTO_ICMP, icmp_error(type, code, quoted, quoted_payload));
}

// Takes the packet by value and changes one byte without repairing any checksum or length. When
// used on a quoted packet before error_from wraps it, the outer checksum is computed over the
// changed byte, so the row fails for its own reason and not for a bad checksum.
packet with_byte(packet p, size_t offset, uint8_t value) {
  p.bytes[offset] = value;
  return p;
}

packet flipped(packet p, size_t offset) {
  p.bytes[offset] ^= 0xff;
  return p;
}

// Changes only the number of bytes handed over, not the total length in the IP header. Growing a
// 28-byte reply to 32 thus gives a packet with four bytes behind its declared end.
packet with_size(packet p, size_t size) {
  p.size = size;
  return p;
}

// ---- raw socket form ------------------------------------------------------

struct raw_case {
  const char *name;
  packet bytes;
  // When this is false the remaining fields are not looked at, which is why refused rows fill them
  // with zeros.
  bool ours;
  uint32_t from;
  uint8_t type;
  uint8_t code;
  size_t data_size;
};

// A failing or listed case names itself rather than printing its bytes.
void PrintTo(const raw_case &c, std::ostream *out) { *out << c.name; }

// Every row is run by both RawPacket tests. Malformed rows sit just past a limit: on a 28-byte
// reply, first byte 0x44 declares a 16-byte header, below the minimum of 20, and 0x48 declares 32
// bytes, more than there are. Likewise a total length of 16 is shorter than the header and 29 is
// one byte too many. In a quoted packet 0x4f claims a 60-byte header that its quoted bytes can't
// hold.
raw_case raw_cases[] = {
    {"EchoReply", reply_from(destination()), true, destination(), 0, 0, 0},
    {"EchoReplyWithData", reply_from(destination(), our_id, our_seq, 16), true, destination(), 0,
     0, 16},
    {"EchoReplyWithIpOptions", reply_from(destination(), our_id, our_seq, 0, 2), true,
     destination(), 0, 0, 0},
    {"BytesPastTotalLengthIgnored",
     with_byte(with_size(reply_from(destination()), 32), 30, 0x55), true, destination(), 0, 0, 0},
    {"EchoReplyFromAnotherNode", reply_from(router()), false, 0, 0, 0, 0},
    {"EchoReplyOtherIdentifier", reply_from(destination(), our_id + 1), false, 0, 0, 0, 0},
    {"EchoReplyEarlierSequence", reply_from(destination(), our_id, our_seq - 1), false, 0, 0, 0, 0},
    {"EchoReplyLaterSequence", reply_from(destination(), our_id, our_seq + 1), false, 0, 0, 0, 0},
    {"EchoReplyBadChecksum", flipped(reply_from(destination()), 22), false, 0, 0, 0, 0},
    {"OwnRequestLoopedBack",
     ip_packet(address("127.0.0.1"), address("127.0.0.1"), IPPROTO_ICMP,
               echo_request(our_id, our_seq)),
     false, 0, 0, 0, 0},
    {"OwnRequestToDestination", request_ip(), false, 0, 0, 0, 0},
    {"TimeExceededInTransit", error_from(router(), icmp_type_time_exceeded, 0, request_ip()), true,
     router(), 11, 0, 0},
    {"TimeExceededReassembly", error_from(router(), icmp_type_time_exceeded, 1, request_ip()), true,
     router(), 11, 1, 0},
    {"TimeExceededQuotingMore", error_from(router(), icmp_type_time_exceeded, 0, request_ip(), 28),
     true, router(), 11, 0, 0},
    {"TimeExceededQuotingIpOptions",
     error_from(router(), icmp_type_time_exceeded, 0,
                request_ip(destination(), our_id, our_seq, IPPROTO_ICMP, 3)),
     true, router(), 11, 0, 0},
    {"NetUnreachable", error_from(router(), icmp_type_dest_unreachable, 0, request_ip()), true,
     router(), 3, 0, 0},
    {"PortUnreachableFromDestination",
     error_from(destination(), icmp_type_dest_unreachable, 3, request_ip()), true, destination(),
     3, 3, 0},
    {"ParameterProblem", error_from(router(), icmp_type_param_problem, 0, request_ip()), true,
     router(), 12, 0, 0},
    // RFC 6633: a source quench is ignored.
    {"SourceQuench", error_from(router(), icmp_type_source_quench, 0, request_ip()), false, 0, 0,
     0, 0},
    {"ErrorFromOurOwnAddress", error_from(us(), icmp_type_dest_unreachable, 1, request_ip()),
     false, 0, 0, 0, 0},
    {"ErrorFromOurLoopback",
     error_from(address("127.0.0.1"), icmp_type_time_exceeded, 0, request_ip()), false, 0, 0, 0,
     0},
    {"ErrorFromZeroAddress",
     error_from(address("0.0.0.0"), icmp_type_dest_unreachable, 1, request_ip()), false, 0, 0, 0,
     0},
    {"ErrorFromLimitedBroadcast",
     error_from(address("255.255.255.255"), icmp_type_dest_unreachable, 1, request_ip()), false,
     0, 0, 0, 0},
    {"ErrorFromOurSubnetsBroadcast",
     error_from(address("10.77.1.255"), icmp_type_time_exceeded, 0, request_ip()), false, 0, 0,
     0, 0},
    {"ErrorQuotingAnotherSource",
     error_from(router(), icmp_type_dest_unreachable, 1, request_from(address("10.77.9.9"))),
     false, 0, 0, 0, 0},
    {"ErrorQuotingOurLoopbackAsSource",
     error_from(router(), icmp_type_time_exceeded, 0, request_from(address("127.0.0.1"))), true,
     router(), 11, 0, 0},
    {"RedirectIsNoAnswer", error_from(router(), 5, 1, request_ip()), false, 0, 0, 0, 0},
    {"ErrorQuotingAnotherDestination",
     error_from(router(), icmp_type_time_exceeded, 0, request_ip(address("10.77.2.3"))), false, 0,
     0, 0, 0},
    {"ErrorQuotingUdp",
     error_from(router(), icmp_type_time_exceeded, 0,
                request_ip(destination(), our_id, our_seq, IPPROTO_UDP)),
     false, 0, 0, 0, 0},
    {"ErrorQuotingAnotherIdentifier",
     error_from(router(), icmp_type_time_exceeded, 0, request_ip(destination(), our_id + 1)), false,
     0, 0, 0, 0},
    {"ErrorQuotingEarlierSequence",
     error_from(router(), icmp_type_time_exceeded, 0,
                request_ip(destination(), our_id, our_seq - 1)),
     false, 0, 0, 0, 0},
    {"ErrorQuotingAReply",
     error_from(router(), icmp_type_time_exceeded, 0,
                ip_packet(us(), destination(), IPPROTO_ICMP,
                          icmp_message(icmp_type_echo_reply, 0, our_id, our_seq, nullptr, 0))),
     false, 0, 0, 0, 0},
    {"ErrorQuotingHalfAnEchoHeader",
     error_from(router(), icmp_type_time_exceeded, 0, request_ip(), 4), false, 0, 0, 0, 0},
    {"ErrorQuotingIhlBelowFive",
     error_from(router(), icmp_type_time_exceeded, 0, with_byte(request_ip(), 0, 0x44)), false, 0,
     0, 0, 0},
    {"ErrorQuotingIhlPastItsBytes",
     error_from(router(), icmp_type_time_exceeded, 0, with_byte(request_ip(), 0, 0x4f)), false, 0,
     0, 0, 0},
    {"ErrorQuotingIpv6Version",
     error_from(router(), icmp_type_time_exceeded, 0, with_byte(request_ip(), 0, 0x65)), false, 0,
     0, 0, 0},
    {"ErrorBadChecksum",
     flipped(error_from(router(), icmp_type_time_exceeded, 0, request_ip()), 23), false, 0,
     0, 0, 0},
    {"IhlBelowFive", with_byte(reply_from(destination()), 0, 0x44), false, 0, 0, 0, 0},
    {"IhlPastTheBytes", with_byte(reply_from(destination()), 0, 0x48), false, 0, 0, 0, 0},
    {"VersionSix", with_byte(reply_from(destination()), 0, 0x65), false, 0, 0, 0, 0},
    {"ProtocolUdp", with_byte(reply_from(destination()), 9, IPPROTO_UDP), false, 0, 0, 0, 0},
    {"TotalLengthBelowHeader", with_byte(reply_from(destination()), 3, 16), false, 0, 0, 0, 0},
    {"TotalLengthPastTheBytes", with_byte(reply_from(destination()), 3, 29), false, 0, 0, 0, 0},
};

class RawPacket : public ::testing::TestWithParam<raw_case> {};

TEST_P(RawPacket, MatchesOnlyItsOwnAnswer) {
  const raw_case &c = GetParam();
  probe_identity probe = our_probe();
  probe_answer answer = {};
  const uint8_t *bytes = at_page_end(c.bytes.bytes, c.bytes.size);
  // A null pointer makes the matcher return false, so without this check every refused row would
  // pass with no packet examined.
  ASSERT_NE(bytes, nullptr);
  // This is an assertion rather than an expectation, because after a wrong verdict the fields of
  // the answer mean nothing.
  ASSERT_EQ(match_raw_packet(bytes, c.bytes.size, &probe, &answer), c.ours);
  if (!c.ours)
    return;
  EXPECT_EQ(answer.from, c.from);
  EXPECT_EQ(answer.type, c.type);
  EXPECT_EQ(answer.code, c.code);
  // Accepted rows come from reply_from and error_from, which leave the last argument of ip_packet
  // at its default, so this number is tied to that default.
  EXPECT_EQ(answer.ttl, 61);
  EXPECT_EQ(answer.data_size, c.data_size);
  if (c.data_size > 0) {
    ASSERT_NE(answer.data, nullptr);
    EXPECT_EQ(memcmp(answer.data, sixteen_bytes, c.data_size), 0);
    // The answer points into the buffer that was passed in and owns no copy of the data. Its data
    // must lie wholly inside that buffer, and the answer is usable only as long as the buffer is.
    EXPECT_GE(answer.data, bytes);
    EXPECT_LE(answer.data + answer.data_size, bytes + c.bytes.size);
  }
}

// Cuts each packet to every length from zero to one byte short. An accepted packet must be refused
// once cut, since its IP total length then exceeds the bytes at hand.
TEST_P(RawPacket, NoPrefixIsAnAnswer) {
  const raw_case &c = GetParam();
  probe_identity probe = our_probe();
  for (size_t size = 0; size < c.bytes.size; ++size) {
    probe_answer answer = {};
    const uint8_t *bytes = at_page_end(c.bytes.bytes, size);
    ASSERT_NE(bytes, nullptr);
    // The one exception has 32 bytes but declares 28. Cuts at 28 to 31 still hold the whole packet
    // and must match, while 27 and below must not. The exception goes by the row's name, so
    // renaming the row breaks this test.
    bool bytes_past_total = strcmp(c.name, "BytesPastTotalLengthIgnored") == 0 && size >= 28;
    EXPECT_EQ(match_raw_packet(bytes, size, &probe, &answer), c.ours && bytes_past_total)
        << "cut at " << size;
  }
}

// The row's name becomes part of the test's name. GoogleTest requires such names to be unique
// within the table and to consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RawPacket, ::testing::ValuesIn(raw_cases),
                         [](const ::testing::TestParamInfo<raw_case> &p) {
                           return std::string(p.param.name);
                         });

// Altering a single byte moves the 16-bit one's complement sum by at most 255 * 256 = 65280, which
// is never a multiple of 65535, so the ICMP checksum must notice each change made here. That holds
// even for bytes the matcher has no other interest in, such as the echoed data.
TEST(RawPacketChange, AnyChangedIcmpByteMakesItNotOurs) {
  packet answers[] = {reply_from(destination(), our_id, our_seq, 16),
                      error_from(router(), icmp_type_time_exceeded, 0, request_ip(), 12)};
  probe_identity probe = our_probe();
  for (const packet &p : answers) {
    // Starts at 20 because neither packet has IP options, so the ICMP message begins there. The
    // outer header is left alone, as the ICMP checksum doesn't cover it.
    for (size_t offset = 20; offset < p.size; ++offset) {
      // The cast wraps the sum to a byte, so adding 0xff amounts to subtracting 1. None of the
      // three steps can leave the byte as it was.
      for (int delta : {1, 0x80, 0xff}) {
        packet changed = with_byte(p, offset, static_cast<uint8_t>(p.bytes[offset] + delta));
        probe_answer answer = {};
        EXPECT_FALSE(match_raw_packet(changed.bytes, changed.size, &probe, &answer))
            << "byte " << offset << " + " << delta;
      }
    }
  }
}

// Without the host's addresses only the addresses no router sends from are
// refused; with a list that missed some, a quoted source it lacks is let be.
TEST(RawPacketChange, WhatTheListOfOurAddressesDecides) {
  local_addresses partial = our_addresses();
  partial.complete = false;
  const uint32_t there = destination();
  struct {
    const local_addresses *local;
    packet bytes;
    bool ours;
    // The probe's destination for this row. The first row sets it to our own address, which lifts
    // the refusal of errors sent by ourselves.
    uint32_t to;
  } cases[] = {
      // Our own address answers for itself, traced (a local reject).
      {&host_addresses, error_from(us(), icmp_type_dest_unreachable, 3, request_ip(us())), true,
       us()},
      {nullptr, error_from(us(), icmp_type_time_exceeded, 0, request_ip()), true, there},
      {nullptr, error_from(router(), icmp_type_time_exceeded, 0, request_from(router())), true,
       there},
      {nullptr, error_from(address("0.0.0.0"), icmp_type_time_exceeded, 0, request_ip()), false,
       there},
      {nullptr, error_from(address("255.255.255.255"), icmp_type_time_exceeded, 0, request_ip()),
       false, there},
      {nullptr, error_from(router(), icmp_type_source_quench, 0, request_ip()), false, there},
      {&partial, error_from(router(), icmp_type_time_exceeded, 0, request_from(router())), true,
       there},
      {&partial, error_from(us(), icmp_type_time_exceeded, 0, request_ip()), false, there},
      {&partial, error_from(address("10.77.1.255"), icmp_type_time_exceeded, 0, request_ip()),
       false, there},
  };
  int row = 0;
  for (const auto &c : cases) {
    probe_identity probe = {c.to, our_id, our_seq, c.local};
    probe_answer answer = {};
    EXPECT_EQ(match_raw_packet(c.bytes.bytes, c.bytes.size, &probe, &answer), c.ours)
        << "row " << row;
    ++row;
  }
}

TEST(RawPacketChange, OuterTtlTosAndIpChecksumDoNotMatter) {
  probe_identity probe = our_probe();
  // Offset 8 is the TTL, 1 the type of service and 10 the upper half of the IP header checksum.
  // The header checksum isn't recomputed afterwards, and the match must succeed regardless, with
  // the TTL and type of service reported as they arrived.
  packet p = with_byte(with_byte(with_byte(reply_from(destination()), 8, 250), 1, 0x10), 10, 0);
  probe_answer answer = {};
  ASSERT_TRUE(match_raw_packet(p.bytes, p.size, &probe, &answer));
  EXPECT_EQ(answer.ttl, 250);
  EXPECT_EQ(answer.tos, 0x10);
}

TEST(RawPacketChange, NullArgumentsAreNotOurs) {
  packet p = reply_from(destination());
  probe_identity probe = our_probe();
  probe_answer answer = {};
  EXPECT_FALSE(match_raw_packet(nullptr, p.size, &probe, &answer));
  EXPECT_FALSE(match_raw_packet(p.bytes, p.size, nullptr, &answer));
  EXPECT_FALSE(match_raw_packet(p.bytes, p.size, &probe, nullptr));
}

// The generator starts from a fixed state, so a failing round comes back on every run. Most rounds
// have no expected verdict; what is checked is that the matcher survives the input and that any
// data it reports ends within it.
TEST(RawPacketChange, PseudoRandomBytesNeverFault) {
  uint8_t bytes[600];
  uint32_t state = 12345;
  probe_identity probe = our_probe();
  packet seeds[] = {reply_from(destination()),
                    error_from(router(), icmp_type_time_exceeded, 0, request_ip())};
  for (int round = 0; round < 20000; ++round) {
    const packet &seed = seeds[round % 2];
    // Each round starts again from an intact packet, so damage doesn't pile up and some inputs
    // stay close enough to valid to get past the first checks. The buffer of 600 bytes must hold
    // the larger seed.
    memcpy(bytes, seed.bytes, seed.size);
    size_t size = seed.size;
    for (int k = 0; k < 4; ++k) {
      state = state * 1103515245u + 12345u;
      // The position uses the state from bit 8 upwards and the value its top byte, because the
      // lowest bits of a generator modulo 2^32 repeat after very short cycles. Two of the four
      // writes may hit the same byte.
      bytes[(state >> 8) % seed.size] = static_cast<uint8_t>(state >> 24);
    }
    state = state * 1103515245u + 12345u;
    // The added 1 makes both extremes possible: an empty input and the full, uncut length.
    size = (state >> 8) % (seed.size + 1);
    probe_answer answer = {};
    const uint8_t *placed = at_page_end(bytes, size);
    ASSERT_NE(placed, nullptr);
    if (match_raw_packet(placed, size, &probe, &answer) && answer.data_size > 0) {
      EXPECT_LE(answer.data + answer.data_size, placed + size);
    }
  }
}

// ---- ping socket, normal queue ---------------------------------------------

struct ping_reply_case {
  const char *name;
  // Starts at the ICMP header, with no IP header before it. The sender is therefore passed
  // separately, and the answer's source can only come from there.
  packet message;
  uint32_t source;
  bool ours;
};

// A failing or listed case names itself rather than printing its bytes.
void PrintTo(const ping_reply_case &c, std::ostream *out) { *out << c.name; }

ping_reply_case ping_reply_cases[] = {
    {"EchoReply", icmp_message(icmp_type_echo_reply, 0, our_id, our_seq, nullptr, 0),
     destination(), true},
    {"EchoReplyWithData", icmp_message(icmp_type_echo_reply, 0, our_id, our_seq, sixteen_bytes, 16),
     destination(), true},
    {"FromAnotherNode", icmp_message(icmp_type_echo_reply, 0, our_id, our_seq, nullptr, 0),
     router(), false},
    {"OtherIdentifier", icmp_message(icmp_type_echo_reply, 0, our_id + 1, our_seq, nullptr, 0),
     destination(), false},
    {"EarlierSequence", icmp_message(icmp_type_echo_reply, 0, our_id, our_seq - 1, nullptr, 0),
     destination(), false},
    {"EchoRequest", echo_request(our_id, our_seq), destination(), false},
    {"Unreachable", icmp_message(icmp_type_dest_unreachable, 1, our_id, our_seq, nullptr, 0),
     destination(), false},
};

class PingReply : public ::testing::TestWithParam<ping_reply_case> {};

TEST_P(PingReply, MatchesOnlyItsOwnAnswer) {
  const ping_reply_case &c = GetParam();
  probe_identity probe = our_probe();
  probe_answer answer = {};
  const uint8_t *bytes = at_page_end(c.message.bytes, c.message.size);
  ASSERT_EQ(match_ping_reply(bytes, c.message.size, c.source, &probe, &answer), c.ours);
  if (!c.ours)
    return;
  // Accepted rows all have the destination as their sender, so the expected value is fixed here
  // rather than read from the row.
  EXPECT_EQ(answer.from, destination());
  EXPECT_EQ(answer.type, icmp_type_echo_reply);
  // Whatever follows the 8-byte echo header counts as data: the row with data has 24 bytes and
  // reports 16. Unlike the raw form, the pointer is checked even when there is no data, and must
  // then sit just behind the header.
  EXPECT_EQ(answer.data_size, c.message.size - 8);
  EXPECT_EQ(answer.data, bytes + 8);
}

TEST_P(PingReply, NoHeaderPrefixIsAnAnswer) {
  const ping_reply_case &c = GetParam();
  probe_identity probe = our_probe();
  // Stops below 8 because an echo header carries no length field. A message cut within its data
  // still has a full header, unlike a raw packet, whose IP total length gives the cut away.
  for (size_t size = 0; size < 8; ++size) {
    probe_answer answer = {};
    EXPECT_FALSE(match_ping_reply(at_page_end(c.message.bytes, size), size, c.source, &probe,
                                  &answer))
        << "cut at " << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PingReply, ::testing::ValuesIn(ping_reply_cases),
                         [](const ::testing::TestParamInfo<ping_reply_case> &p) {
                           return std::string(p.param.name);
                         });

// ---- ping socket, error queue ----------------------------------------------

struct error_record {
  uint8_t bytes[sizeof(sock_extended_err) + sizeof(sockaddr_in)];
};

error_record recverr(uint8_t origin, uint8_t type, uint8_t code, uint32_t offender,
                     sa_family_t family = AF_INET) {
  sock_extended_err e = {};
  // The same errno goes into every record, whatever its type and code, so the verdict and the
  // answer must rest on the ICMP fields.
  e.ee_errno = EHOSTUNREACH;
  e.ee_origin = origin;
  e.ee_type = type;
  e.ee_code = code;
  sockaddr_in o = {};
  o.sin_family = family;
  o.sin_addr.s_addr = offender;
  // Both parts are copied in full over the array, so no byte is left unset although the record
  // isn't initialised.
  error_record r;
  memcpy(r.bytes, &e, sizeof e);
  memcpy(r.bytes + sizeof e, &o, sizeof o);
  return r;
}

struct ping_error_case {
  const char *name;
  // The ICMP message we sent, as the error hands it back, so a match needs an echo request here
  // and not a reply.
  packet payload;
  error_record err;
  uint32_t quoted_destination;
  bool ours;
  int quoted_family = AF_INET; // of the message's name: the quoted packet's destination
};

// A failing or listed case names itself rather than printing its bytes.
void PrintTo(const ping_error_case &c, std::ostream *out) { *out << c.name; }

// Each refused row spoils one part of an otherwise matching set: the record's origin, type or
// offender, the quoted message, or the quoted destination and its family. Accepted rows must keep
// the router as offender, since the test compares the answer's source with that address directly.
ping_error_case ping_error_cases[] = {
    {"TimeExceeded", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router()), destination(), true},
    {"HostUnreachable", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_dest_unreachable, 1, router()), destination(), true},
    {"ParameterProblem", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_param_problem, 0, router()), destination(), true},
    {"LocalError", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_LOCAL, icmp_type_time_exceeded, 0, router()), destination(), false},
    {"Icmp6Origin", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP6, icmp_type_time_exceeded, 0, router()), destination(), false},
    {"Redirect", echo_request(our_id, our_seq), recverr(SO_EE_ORIGIN_ICMP, 5, 1, router()),
     destination(), false},
    {"OffenderNotIpv4", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router(), AF_UNSPEC), destination(),
     false},
    {"AnotherDestination", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router()), address("10.77.2.3"),
     false},
    {"EarlierSequence", echo_request(our_id, our_seq - 1),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router()), destination(), false},
    {"OtherIdentifier", echo_request(our_id + 1, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router()), destination(), false},
    {"PayloadIsAReply", icmp_message(icmp_type_echo_reply, 0, our_id, our_seq, nullptr, 0),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router()), destination(), false},
    {"QuotedPacketNotIpv4", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router()), destination(), false,
     AF_INET6},
    {"SourceQuench", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_source_quench, 0, router()), destination(), false},
    {"FromOurOwnAddress", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_dest_unreachable, 1, us()), destination(), false},
    {"FromZeroAddress", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_dest_unreachable, 1, address("0.0.0.0")),
     destination(), false},
    {"FromLimitedBroadcast", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, address("255.255.255.255")),
     destination(), false},
    {"FromOurSubnetsBroadcast", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, address("10.77.1.255")),
     destination(), false},
    {"QuotedPacketOfNoFamily", echo_request(our_id, our_seq),
     recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, router()), destination(), false,
     AF_UNSPEC},
};

class PingError : public ::testing::TestWithParam<ping_error_case> {};

TEST_P(PingError, MatchesOnlyItsOwnAnswer) {
  const ping_error_case &c = GetParam();
  probe_identity probe = our_probe();
  probe_answer answer = {};
  static uint8_t payload_copy[1024];
  // The copy isn't bounded by the buffer, so a row's payload may not exceed 1024 bytes.
  memcpy(payload_copy, c.payload.bytes, c.payload.size);
  const uint8_t *err = at_page_end(c.err.bytes, sizeof c.err.bytes);
  ASSERT_EQ(match_ping_error(payload_copy, c.payload.size, err, sizeof c.err.bytes,
                             c.quoted_family, c.quoted_destination, &probe, &answer),
            c.ours);
  if (!c.ours)
    return;
  sock_extended_err e;
  // Copied out because a byte array need not be aligned for the structure, so reading it through a
  // cast pointer would be undefined.
  memcpy(&e, c.err.bytes, sizeof e);
  EXPECT_EQ(answer.from, router());
  EXPECT_EQ(answer.type, e.ee_type);
  EXPECT_EQ(answer.code, e.ee_code);
  // The quoted message is our own request and not data from the answering node, so an error
  // reports none.
  EXPECT_EQ(answer.data_size, 0u);
}

// A broadcast address of ours sends no error even when it is the address
// traced (the fuzzer's find: the destination used to be let through first).
TEST(PingErrorSource, ABroadcastOfOursIsNoSourceEvenAsTheDestination) {
  probe_identity probe = our_probe();
  // Offender, quoted destination and probe destination are now all the same address, leaving the
  // broadcast rule as the only ground for refusal. A unicast address of ours is treated
  // differently: as the traced destination it may send the error.
  probe.destination = address("10.77.1.255");
  const packet payload = echo_request(our_id, our_seq);
  const error_record err =
      recverr(SO_EE_ORIGIN_ICMP, icmp_type_time_exceeded, 0, address("10.77.1.255"));
  uint8_t payload_copy[1024];
  memcpy(payload_copy, payload.bytes, payload.size);
  probe_answer answer = {};
  EXPECT_FALSE(match_ping_error(payload_copy, payload.size, err.bytes, sizeof err.bytes, AF_INET,
                                probe.destination, &probe, &answer));
}

TEST_P(PingError, NoPrefixOfEitherPartIsAnAnswer) {
  const ping_error_case &c = GetParam();
  probe_identity probe = our_probe();
  // The payload stays whole while the record is cut, so a refusal can only be due to the record.
  // Cuts run through both structures, including those where the extended error is complete but the
  // offender's address is not.
  for (size_t size = 0; size < sizeof c.err.bytes; ++size) {
    probe_answer answer = {};
    EXPECT_FALSE(match_ping_error(c.payload.bytes, c.payload.size, at_page_end(c.err.bytes, size),
                                  size, c.quoted_family, c.quoted_destination, &probe, &answer))
        << "record cut at " << size;
  }
  // Now the record stays whole and the payload is cut below the 8 bytes of an echo header.
  for (size_t size = 0; size < 8; ++size) {
    probe_answer answer = {};
    EXPECT_FALSE(match_ping_error(at_page_end(c.payload.bytes, size), size, c.err.bytes,
                                  sizeof c.err.bytes, c.quoted_family, c.quoted_destination,
                                  &probe, &answer))
        << "payload cut at " << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PingError, ::testing::ValuesIn(ping_error_cases),
                         [](const ::testing::TestParamInfo<ping_error_case> &p) {
                           return std::string(p.param.name);
                         });

// ---- status and checksum -----------------------------------------------------

struct status_case {
  uint8_t type;
  uint8_t code;
  uint32_t status;
};

// Unreachable codes 0, 6, 9 and 11 count as network failures, and 2 and 3 have statuses of their
// own. The other codes listed give host unreachable, including 200, which has no defined meaning.
// Source quench maps to a status here although the matchers refuse it. Types that are no answer,
// such as 5 and 8, give the general failure.
TEST(EchoStatus, MapsTypeAndCode) {
  const status_case cases[] = {
      {0, 0, IP_SUCCESS},
      {11, 0, IP_TTL_EXPIRED_TRANSIT},
      {11, 1, IP_TTL_EXPIRED_REASSEM},
      {3, 0, IP_DEST_NET_UNREACHABLE},
      {3, 1, IP_DEST_HOST_UNREACHABLE},
      {3, 2, IP_DEST_PROT_UNREACHABLE},
      {3, 3, IP_DEST_PORT_UNREACHABLE},
      {3, 4, IP_DEST_HOST_UNREACHABLE},
      {3, 6, IP_DEST_NET_UNREACHABLE},
      {3, 7, IP_DEST_HOST_UNREACHABLE},
      {3, 9, IP_DEST_NET_UNREACHABLE},
      {3, 10, IP_DEST_HOST_UNREACHABLE},
      {3, 11, IP_DEST_NET_UNREACHABLE},
      {3, 13, IP_DEST_HOST_UNREACHABLE},
      {3, 200, IP_DEST_HOST_UNREACHABLE},
      {12, 0, IP_PARAM_PROBLEM},
      {12, 2, IP_PARAM_PROBLEM},
      {4, 0, IP_SOURCE_QUENCH},
      {5, 0, IP_GENERAL_FAILURE},
      {8, 0, IP_GENERAL_FAILURE},
  };
  // The casts in the message are needed because a stream prints a uint8_t as a character.
  for (const status_case &c : cases)
    EXPECT_EQ(echo_status(c.type, c.code), c.status)
        << "type " << int(c.type) << " code " << int(c.code);
}

// The words 0001, f203, f4f5 and f6f7 add up to 2ddf0, which folds to ddf2 and inverts to 220d. An
// odd last byte is padded with a zero on the right, so 01 adds 0100 and the result becomes 210d.
// With no bytes the sum is 0 and inverts to ffff, and a null pointer is then allowed.
TEST(InternetChecksum, Rfc1071Example) {
  const uint8_t even[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(even, sizeof even), 0x220d);
  const uint8_t odd[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01};
  EXPECT_EQ(internet_checksum(odd, sizeof odd), 0x210d);
  EXPECT_EQ(internet_checksum(nullptr, 0), 0xffff);
}

TEST(InternetChecksum, MessageWithItsChecksumSumsToZero) {
  // With 15 bytes of data the message is 23 bytes long, so the padding of the last byte is
  // exercised both when the checksum is written and when it is verified. A message that includes
  // its own checksum sums to ffff, which inverts to 0.
  packet m = icmp_message(icmp_type_echo_request, 0, our_id, our_seq, sixteen_bytes, 15);
  EXPECT_EQ(internet_checksum(m.bytes, m.size), 0);
}

} // namespace
