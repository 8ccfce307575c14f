// The ICMPv6 echo layer against the real kernel, on the loopback of a
// private network namespace, through each kind of socket.
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "network.h"
#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace {

// Nanoseconds in a millisecond: times here come from monotonic_ns(), so a bound of 300 * ms is
// 300000000.
const int64_t ms = 1000000;

enum socket_kind { ping_socket, raw_socket };

// The result becomes part of a gtest test name, which may hold only letters, digits and
// underscores.
const char *kind_name(socket_kind kind) { return kind == ping_socket ? "PingSocket" : "RawSocket"; }

// One block of memory seen two ways: the layer fills it as bytes, the tests read the record by
// field, and 256 bytes are left for what follows it.
union reply_space {
  ICMPV6_ECHO_REPLY record;
  uint8_t bytes[sizeof(ICMPV6_ECHO_REPLY) + 256];
};

// Copied out of the static buffer in send_echo6, so one result outlives the next call. count is
// what the send returned and parsed what Icmp6ParseReplies made of the same buffer.
struct echo6_result {
  DWORD count;
  DWORD parsed;
  ICMPV6_ECHO_REPLY reply;
  std::string data; // what follows the record
  int64_t elapsed;
};

sockaddr_in6 address6(const char *text) {
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

std::string text_of(const ICMPV6_ECHO_REPLY &reply) {
  char text[64];
  inet_ntop(AF_INET6, reply.Address.sin6_addr, text, sizeof text);
  return text;
}

// Sends one probe and waits for its outcome. The buffer is static, so calls must not overlap, and
// data must fit in the 256 bytes after the record because its full length is read back from there.
echo6_result send_echo6(HANDLE handle, const char *to, UCHAR hop_limit, DWORD timeout,
                        const char *data = "", DWORD reply_size = sizeof(reply_space)) {
  static reply_space space;
  // A field that is never written then reads as 0x5a bytes instead of a plausible zero, and
  // nothing from the previous call can pass for a new answer.
  memset(&space, 0x5a, sizeof space);
  IP_OPTION_INFORMATION options = {};
  options.Ttl = hop_limit;
  sockaddr_in6 source = address6("::");
  sockaddr_in6 destination = address6(to);
  echo6_result result = {};
  int64_t start = monotonic_ns();
  result.count = Icmp6SendEcho2(handle, nullptr, nullptr, nullptr, &source, &destination,
                                const_cast<char *>(data), static_cast<WORD>(strlen(data)),
                                &options, space.bytes, reply_size, timeout);
  // Taken before parsing, so the time covers the send and the wait alone.
  result.elapsed = monotonic_ns() - start;
  result.parsed = Icmp6ParseReplies(space.bytes, reply_size);
  result.reply = space.record;
  // Copied whatever the count, so it means echoed data only when count is 1.
  result.data.assign(reinterpret_cast<const char *>(space.bytes) + sizeof space.record,
                     strlen(data));
  return result;
}

// Every test runs once for each socket kind, on a handle opened in SetUp after the namespace is
// set up for that kind.
class Echo6 : public ::testing::TestWithParam<socket_kind> {
protected:
  HANDLE handle = INVALID_HANDLE_VALUE;

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(enter_private_network()) << strerror(errno);
    // The range decides which kind gets opened, so it must be written before Icmp6CreateFile. "0
    // 2147483647" admits every group to ping sockets; "1 0" is an empty range, which leaves only
    // the raw socket. The setting lives under ipv4 but governs IPv6 ping sockets too.
    ASSERT_TRUE(write_sysctl("net/ipv4/ping_group_range",
                             GetParam() == ping_socket ? "0 2147483647" : "1 0"));
    handle = Icmp6CreateFile();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << echo6_open_error();
    EXPECT_STREQ(echo6_open_error(), "");
    int type = 0;
    socklen_t size = sizeof type;
    ASSERT_EQ(getsockopt(echo6_socket_fd(handle), SOL_SOCKET, SO_TYPE, &type, &size), 0);
    // Without this check both parameters could run on the same kind of socket and still pass.
    ASSERT_EQ(type, GetParam() == ping_socket ? SOCK_DGRAM : SOCK_RAW);
  }

  void TearDown() override {
    // After a skip or a failed open the handle is still invalid and there is nothing to close.
    if (handle != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(IcmpCloseHandle(handle));
    }
  }
};

TEST_P(Echo6, LoopbackAnswersEveryProbe) {
  for (UCHAR hop_limit : {UCHAR(64), UCHAR(1), UCHAR(255)}) {
    echo6_result r = send_echo6(handle, "::1", hop_limit, 2000);
    ASSERT_EQ(r.count, 1u) << "hop limit " << int(hop_limit);
    EXPECT_EQ(r.parsed, 1u);
    EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
    EXPECT_EQ(text_of(r.reply), "::1");
    // RoundTripTime is in whole milliseconds: a reported 1 requires that the call took at least
    // 1000000 ns.
    EXPECT_LE(static_cast<int64_t>(r.reply.RoundTripTime) * ms, r.elapsed);
  }
}

TEST_P(Echo6, EchoedDataIsStoredAfterTheRecord) {
  const char *data = "hopscope echo data over IPv6";
  echo6_result r = send_echo6(handle, "::1", 64, 2000, data);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.data, data);
}

TEST_P(Echo6, RefusedRequestsReturnZeroAndParseToNothing) {
  static reply_space space;
  IP_OPTION_INFORMATION hop_zero = {};
  IP_OPTION_INFORMATION hop_64 = {};
  hop_64.Ttl = 64;
  sockaddr_in6 source = address6("::");
  sockaddr_in6 loopback = address6("::1");
  sockaddr_in6 wrong_family = loopback;
  // The address bytes stay those of ::1, so the family alone is what gets refused.
  wrong_family.sin6_family = AF_INET;
  int event = 0;
  // Each row spoils one thing in an otherwise good request, so `why` names the sole cause. The
  // last buffer holds the record plus 7 bytes, one short of the 8 needed.
  struct refused {
    const char *why;
    HANDLE handle;
    HANDLE event;
    sockaddr_in6 *destination;
    IP_OPTION_INFORMATION *options;
    DWORD reply_size;
    ULONG status;
  } cases[] = {
      {"hop limit 0", handle, nullptr, &loopback, &hop_zero, sizeof space, IP_BAD_REQ},
      {"an event", handle, &event, &loopback, &hop_64, sizeof space, IP_BAD_REQ},
      {"no destination", handle, nullptr, nullptr, &hop_64, sizeof space, IP_BAD_REQ},
      {"not an IPv6 address", handle, nullptr, &wrong_family, &hop_64, sizeof space, IP_BAD_REQ},
      {"an invalid handle", INVALID_HANDLE_VALUE, nullptr, &loopback, &hop_64, sizeof space,
       IP_BAD_REQ},
      {"a buffer without room for an error's 8 bytes", handle, nullptr, &loopback, &hop_64,
       sizeof(ICMPV6_ECHO_REPLY) + 7, IP_BUF_TOO_SMALL},
  };
  for (const refused &c : cases) {
    // Refilled for each row: several in succession expect IP_BAD_REQ, and a status left by the row
    // before would hide one that was not written.
    memset(&space, 0x5a, sizeof space);
    EXPECT_EQ(Icmp6SendEcho2(c.handle, c.event, nullptr, nullptr, &source, c.destination,
                             nullptr, 0, c.options, space.bytes, c.reply_size, 1000),
              0u)
        << c.why;
    EXPECT_EQ(space.record.Status, c.status) << c.why;
    EXPECT_EQ(Icmp6ParseReplies(space.bytes, c.reply_size), 0u) << c.why;
  }
  // And none of that spoils the next good request.
  EXPECT_EQ(send_echo6(handle, "::1", 64, 2000).count, 1u);
}

TEST_P(Echo6, NoRouteFailsTheSend) {
  echo6_result r = send_echo6(handle, "2001:db8::1", 64, 1000);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.parsed, 0u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_DEST_NET_UNREACHABLE));
  // Half the timeout of 1000 ms: the failure has to come from the send itself, not from waiting
  // for an answer.
  EXPECT_LT(r.elapsed, 500 * ms);
}

TEST_P(Echo6, SilentDestinationTimesOut) {
  ASSERT_TRUE(write_sysctl("net/ipv6/icmp/echo_ignore_all", "1"));
  echo6_result r = send_echo6(handle, "::1", 64, 300);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.parsed, 0u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_REQ_TIMED_OUT));
  EXPECT_GE(r.elapsed, 300 * ms);
  // Answers are turned on again to show that a timeout leaves the handle usable.
  ASSERT_TRUE(write_sysctl("net/ipv6/icmp/echo_ignore_all", "0"));
  EXPECT_EQ(send_echo6(handle, "::1", 64, 2000).count, 1u);
}

TEST_P(Echo6, HandlesOfEachFamilyUpToTheBound) {
  // 64 ICMPv6 handles at once, each its own socket; the 65th is refused.
  HANDLE more[most_echo_handles - 1];
  for (HANDLE &another : more) {
    another = Icmp6CreateFile();
    ASSERT_NE(another, INVALID_HANDLE_VALUE) << echo6_open_error();
    EXPECT_NE(echo6_socket_fd(another), echo6_socket_fd(handle));
  }
  EXPECT_EQ(Icmp6CreateFile(), INVALID_HANDLE_VALUE);
  EXPECT_NE(strstr(echo6_open_error(), "no more than 64"), nullptr) << echo6_open_error();
  // A handle from the middle of the set still gets its own answer while the bound is reached.
  EXPECT_EQ(send_echo6(more[7], "::1", 64, 2000).count, 1u);
  for (HANDLE another : more) EXPECT_TRUE(IcmpCloseHandle(another));
  // The IPv4 handle is another matter, and closing it leaves this one open.
  HANDLE v4 = IcmpCreateFile();
  ASSERT_NE(v4, INVALID_HANDLE_VALUE) << echo_open_error();
  EXPECT_NE(v4, handle);
  EXPECT_TRUE(IcmpCloseHandle(v4));
  EXPECT_EQ(send_echo6(handle, "::1", 64, 2000).count, 1u);
  EXPECT_TRUE(IcmpCloseHandle(handle));
  // A second close of the same handle must be refused.
  EXPECT_FALSE(IcmpCloseHandle(handle));
  // Opened again because TearDown expects its close to succeed; this also shows that closing frees
  // a place and that a good open clears the earlier error text.
  handle = Icmp6CreateFile();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << echo6_open_error();
  EXPECT_STREQ(echo6_open_error(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Echo6, ::testing::Values(ping_socket, raw_socket),
                         [](const ::testing::TestParamInfo<socket_kind> &p) {
                           return std::string(kind_name(p.param));
                         });

} // namespace
