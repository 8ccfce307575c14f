// One flow a trace: every request to a destination carries the same type,
// code and checksum (and, over IPv6, flow label) whatever its identifier and
// sequence, for a balancer that hashes the first bytes of the transport
// header.  First as the kernel would sum the requests, then as the kernel
// sends them.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network.h"
#include "platform/linux/echo_request.h"
#include "platform/linux/internal.h"
#include "platform/linux/reply_match.h"
#include "platform/linux/reply_match6.h"

namespace {

enum socket_kind { ping_socket, raw_socket };

struct flow_case {
  const char *name;
  int family;
  socket_kind kind;
};

void PrintTo(const flow_case &c, std::ostream *out) { *out << c.name; }

const flow_case flow_cases[] = {
    {"Ipv4PingSocket", AF_INET, ping_socket},
    {"Ipv4RawSocket", AF_INET, raw_socket},
    {"Ipv6PingSocket", AF_INET6, ping_socket},
    {"Ipv6RawSocket", AF_INET6, raw_socket},
};

std::string case_name(const ::testing::TestParamInfo<flow_case> &p) { return p.param.name; }

struct addresses {
  uint8_t source[16];
  uint8_t destination[16];
};

addresses addresses_of(int family, const char *source, const char *destination) {
  addresses a = {};
  EXPECT_EQ(inet_pton(family, source, a.source), 1);
  EXPECT_EQ(inet_pton(family, destination, a.destination), 1);
  return a;
}

// RFC 8200 8.1: source, destination, upper-layer length, next header.
std::vector<uint8_t> pseudo_header(const addresses &a, size_t size) {
  std::vector<uint8_t> bytes(a.source, a.source + 16);
  bytes.insert(bytes.end(), a.destination, a.destination + 16);
  const uint8_t tail[8] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8),
                           uint8_t(size), 0, 0, 0, ipv6_next_header_icmpv6};
  bytes.insert(bytes.end(), tail, tail + 8);
  return bytes;
}

// The checksum over the message, with the pseudo-header for ICMPv6: 0 over
// a message whose checksum is right.
uint16_t wire_sum(int family, const addresses &a, const uint8_t *message, size_t size) {
  std::vector<uint8_t> bytes;
  if (family == AF_INET6)
    bytes = pseudo_header(a, size);
  bytes.insert(bytes.end(), message, message + size);
  return internet_checksum(bytes.data(), bytes.size());
}

uint16_t read16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint8_t echo_request_type(int family) {
  return family == AF_INET6 ? static_cast<uint8_t>(icmp6_type_echo_request)
                            : static_cast<uint8_t>(icmp_type_echo_request);
}

// ---- the sums, for every identifier, sequence and size of data ------------------

echo_buffers model_buffers;

class FlowSum : public ::testing::TestWithParam<flow_case> {};

TEST_P(FlowSum, TheChecksumStaysOverEverySequenceAndRun) {
  const flow_case c = GetParam();
  const bool v6 = c.family == AF_INET6;
  const addresses a = v6 ? addresses_of(AF_INET6, "fd00:77:1::1", "fd00:77:4::2")
                         : addresses_of(AF_INET, "10.77.1.1", "10.77.4.2");
  const uint16_t flow_sum = flow_sum_of(a.destination, v6 ? 16 : 4);
  // Across the wrap of the sequence, and both halves of its range.
  const uint16_t sequences[] = {65532, 65533, 65534, 65535, 0, 1, 2, 32767, 32768};
  // Identifiers of several runs (for a ping socket its bound port).
  const uint16_t identifiers[] = {1, 0x4a21, 0x8000, 0xfffe, 0xffff};
  const char data[] = "\xff\xff\x00\x01 echo data of odd size";
  for (size_t data_size : {size_t(0), size_t(1), size_t(2), size_t(5), sizeof data - 1}) {
    // One checksum for every request to this destination with this much data.
    bool first = true;
    uint16_t checksum = 0;
    for (uint16_t identifier : identifiers) {
      for (uint16_t sequence : sequences) {
        SCOPED_TRACE(::testing::Message() << "data " << data_size << " identifier "
                                          << identifier << " sequence " << sequence);
        echo_socket s;
        s.family = c.family;
        s.kind = c.kind == raw_socket ? echo_kind_raw : echo_kind_ping;
        s.buffers = &model_buffers;
        s.identifier = identifier;
        s.sequence = sequence;
        memset(model_buffers.request, 0x5a, 256);
        const size_t size = write_flow_request(&s, a.destination, data, data_size);
        uint8_t *m = model_buffers.request;
        ASSERT_EQ(size, 8 + 2 + data_size);
        // Still the echo request the destination answers, the caller's data
        // after the flow word.
        EXPECT_EQ(m[0], echo_request_type(c.family));
        EXPECT_EQ(m[1], 0);
        EXPECT_EQ(read16(m + 4), identifier);
        EXPECT_EQ(read16(m + 6), sequence);
        EXPECT_EQ(memcmp(m + 10, data, data_size), 0);
        // The kernel writes the checksum but where a raw ICMP socket sends
        // ours; the message sums to the flow sum either way.
        const bool ours = !v6 && c.kind == raw_socket;
        uint16_t sent;
        if (ours) {
          sent = read16(m + 2);
          EXPECT_EQ(wire_sum(c.family, a, m, size), 0) << "a checksum the destination drops";
        } else {
          EXPECT_EQ(read16(m + 2), 0);
          sent = wire_sum(c.family, a, m, size);
        }
        if (!v6) {
          EXPECT_EQ(sent, static_cast<uint16_t>(~flow_sum));
        }
        if (first)
          checksum = sent;
        first = false;
        EXPECT_EQ(sent, checksum);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FlowSum, ::testing::ValuesIn(flow_cases), case_name);

// Pinned: a balancer puts a destination on the same path in every run of
// every build, whatever the run's random identifier.
TEST(FlowSumOf, IsAFixedFunctionOfTheDestination) {
  struct pinned {
    int family;
    const char *address;
    uint16_t sum;
  };
  const pinned cases[] = {
      {AF_INET, "10.77.4.2", 43257},    {AF_INET, "192.0.2.1", 55768},
      {AF_INET, "0.0.0.0", 21933},      {AF_INET6, "fd00:77:4::2", 1523},
      {AF_INET6, "2001:db8::1", 18280}, {AF_INET6, "::", 17217},
  };
  for (const pinned &p : cases) {
    uint8_t address[16];
    ASSERT_EQ(inet_pton(p.family, p.address, address), 1);
    EXPECT_EQ(flow_sum_of(address, p.family == AF_INET6 ? 16 : 4), p.sum) << p.address;
  }
}

// Destinations side by side spread over the balancer's paths, as other
// traffic to them does, and no sum is one the message cannot reach.
TEST(FlowSumOf, SpreadsNeighbouringDestinations) {
  std::vector<bool> seen(65536, false);
  int distinct = 0;
  int odd = 0;
  for (uint32_t host = 0; host < 1024; ++host) {
    uint32_t address = htonl(0x0a4d0000u + host); // 10.77.0.0 upwards
    uint16_t sum = flow_sum_of(reinterpret_cast<const uint8_t *>(&address), 4);
    EXPECT_NE(sum, 0);
    EXPECT_NE(sum, 0xffff);
    if (!seen[sum])
      ++distinct;
    seen[sum] = true;
    odd += sum & 1;
  }
  EXPECT_GE(distinct, 1000);
  EXPECT_GT(odd, 400);
  EXPECT_LT(odd, 624);
}

// ---- as the kernel sends them ------------------------------------------------------

struct captured {
  uint32_t label; // IPv6 flow label; 0 for IPv4
  uint8_t type;
  uint8_t code;
  uint16_t checksum;
  uint16_t identifier;
  uint16_t sequence;
  bool valid; // the checksum verifies
};

// A packet socket on the loopback: every packet as it went on the wire
// (only one of every protocol sees those sent).  -1 when it cannot be had.
int open_capture() {
  const uint16_t protocol = htons(ETH_P_ALL);
  int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  sockaddr_ll at = {};
  at.sll_family = AF_PACKET;
  at.sll_protocol = protocol;
  at.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The next echo request sent, within a second.
bool next_request(int fd, int family, captured *out) {
  const bool v6 = family == AF_INET6;
  for (;;) {
    pollfd watch = {fd, POLLIN, 0};
    if (poll(&watch, 1, 1000) != 1)
      return false;
    uint8_t packet[2048];
    sockaddr_ll from = {};
    socklen_t from_size = sizeof from;
    ssize_t size =
        recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &from_size);
    if (size < 0 || from.sll_pkttype != PACKET_OUTGOING ||
        from.sll_protocol != htons(v6 ? ETH_P_IPV6 : ETH_P_IP))
      continue;
    const size_t header =
        v6 ? size_t(ipv6_header_size) : static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (static_cast<size_t>(size) < header + 8)
      continue;
    const uint8_t *m = packet + header;
    const size_t message_size = static_cast<size_t>(size) - header;
    if (m[0] != echo_request_type(family))
      continue;
    addresses a = {};
    if (v6) {
      memcpy(a.source, packet + 8, 16);
      memcpy(a.destination, packet + 24, 16);
    }
    out->label = v6 ? ((packet[1] & 0x0fu) << 16 | packet[2] << 8 | packet[3]) : 0;
    out->type = m[0];
    out->code = m[1];
    out->checksum = read16(m + 2);
    out->identifier = read16(m + 4);
    out->sequence = read16(m + 6);
    out->valid = wire_sum(family, a, m, message_size) == 0;
    return true;
  }
}

echo_buffers kernel_buffers;
local_addresses kernel_locals;

class KernelFlow : public ::testing::TestWithParam<flow_case> {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(enter_private_network()) << strerror(errno);
    ASSERT_TRUE(write_sysctl("net/ipv4/ping_group_range",
                             GetParam().kind == ping_socket ? "0 2147483647" : "1 0"));
  }

  // One run: a socket of its own, requests from a sequence just short of
  // the wrap, each captured as sent.
  void run(int requests, std::vector<captured> *sent) {
    const flow_case c = GetParam();
    const bool v6 = c.family == AF_INET6;
    int capture = open_capture();
    ASSERT_GE(capture, 0) << strerror(errno);
    echo_socket s;
    s.family = c.family;
    s.buffers = &kernel_buffers;
    s.local = &kernel_locals;
    HANDLE handle = echo_open(&s);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << s.open_error;
    ASSERT_EQ(s.kind, c.kind == raw_socket ? echo_kind_raw : echo_kind_ping);
    sockaddr_in to4 = {};
    sockaddr_in6 to6 = {};
    to4.sin_family = AF_INET;
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to6.sin6_family = AF_INET6;
    to6.sin6_addr = in6addr_loopback;
    const uint8_t *destination = v6 ? reinterpret_cast<const uint8_t *>(&to6.sin6_addr)
                                    : reinterpret_cast<const uint8_t *>(&to4.sin_addr);
    s.sequence = static_cast<uint16_t>(65535 - requests / 2);
    for (int i = 0; i < requests; ++i) {
      ++s.sequence;
      size_t size = write_flow_request(&s, destination, nullptr, 0);
      int64_t sent_at, sent_real;
      ASSERT_TRUE(send_echo(&s, v6 ? static_cast<const void *>(&to6) : &to4,
                            v6 ? sizeof to6 : sizeof to4, size, 64, 0, &sent_at, &sent_real))
          << strerror(errno);
      captured got;
      ASSERT_TRUE(next_request(capture, c.family, &got)) << "request " << i << " not seen";
      EXPECT_EQ(got.identifier, s.identifier);
      EXPECT_EQ(got.sequence, s.sequence);
      sent->push_back(got);
    }
    EXPECT_TRUE(echo_close(&s, handle));
    close(capture);
  }
};

TEST_P(KernelFlow, EveryRequestOfEveryRunIsOneFlow) {
  const flow_case c = GetParam();
  std::vector<captured> first, second;
  run(8, &first);
  run(4, &second); // another run: another socket, another identifier
  ASSERT_EQ(first.size(), 8u);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(first[3].sequence, 65535);
  EXPECT_EQ(first[4].sequence, 0);
  const captured &one = first[0];
  if (c.family == AF_INET) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(one.checksum,
              static_cast<uint16_t>(~flow_sum_of(reinterpret_cast<const uint8_t *>(&loopback), 4)));
  }
  for (const std::vector<captured> *sent : {&first, &second}) {
    for (const captured &r : *sent) {
      SCOPED_TRACE(::testing::Message() << "sequence " << r.sequence);
      EXPECT_TRUE(r.valid);
      EXPECT_EQ(r.type, one.type);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.checksum, one.checksum);
      EXPECT_EQ(r.identifier, (*sent)[0].identifier);
      // Automatic labels are on in a new namespace; the socket turns them off.
      EXPECT_EQ(r.label, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KernelFlow, ::testing::ValuesIn(flow_cases), case_name);

} // namespace
