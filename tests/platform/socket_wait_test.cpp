// The pieces every echo socket shares, on UDP sockets of the loopback in a
// private network namespace: a datagram to a port nobody listens on comes
// back as an ICMP port unreachable, which IP_RECVERR queues on the error
// queue and also leaves as the socket's pending error, as on a ping socket.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "network.h"
#include "platform/linux/internal.h"
#include "platform/linux/socket_wait.h"

namespace {

const int64_t ms = 1000000;

class SocketWait : public ::testing::Test {
protected:
  int fd = -1;       // bound to 127.0.0.1:listen_port, IP_RECVERR, stamped
  int sender = -1;   // sends to fd
  sockaddr_in own = {};
  sockaddr_in closed = {}; // where nobody listens

  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(enter_private_network()) << strerror(errno);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_GE(sender, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on), 0);
    ASSERT_TRUE(stamp_arrivals(fd));
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    socklen_t size = sizeof own;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&own), &size), 0);
    closed = own;
    closed.sin_port = htons(static_cast<uint16_t>(ntohs(own.sin_port) ^ 0x4000));
    // The kernel turns arrival stamps on for the first socket that asks
    // from a work queue; until then a message is stamped as it is read.
    bool stamped = false;
    for (int i = 0; i < 1000 && !stamped; ++i) {
      datagram_to_us();
      usleep(1000);
      ASSERT_TRUE(receive(0, clocks_now(), &stamped));
    }
    ASSERT_TRUE(stamped);
  }

  void TearDown() override {
    if (fd >= 0)
      close(fd);
    if (sender >= 0)
      close(sender);
  }

  void datagram_to_us() {
    ASSERT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr *>(&own), sizeof own), 1);
  }

  msghdr to_closed_port(iovec *data) {
    static char byte = 'y';
    *data = {&byte, 1};
    msghdr message = {};
    message.msg_name = &closed;
    message.msg_namelen = sizeof closed;
    message.msg_iov = data;
    message.msg_iovlen = 1;
    return message;
  }

  // An error queued and pending, as an ICMP error leaves a ping socket.
  // (The error pending from the last one would fail this send: it is read
  // first.)
  void leave_an_error() {
    int pending;
    socklen_t size = sizeof pending;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size);
    iovec data;
    msghdr message = to_closed_port(&data);
    ASSERT_EQ(sendmsg(fd, &message, 0), 1);
    pollfd watch = {fd, 0, 0};
    ASSERT_EQ(poll(&watch, 1, 2000), 1);
    ASSERT_TRUE(watch.revents & POLLERR);
  }

  // The two clocks in the order a send reads them.
  struct clocks {
    int64_t real;
    int64_t monotonic;
  };
  static clocks clocks_now() {
    clocks now;
    now.real = realtime_ns();
    now.monotonic = monotonic_ns();
    return now;
  }

  bool receive(int flags, clocks since, bool *earlier) {
    char bytes[64];
    union {
      cmsghdr header;
      uint8_t bytes[512];
    } control;
    iovec data = {bytes, sizeof bytes};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    if (recvmsg(fd, &message, flags | MSG_DONTWAIT) < 0)
      return false;
    *earlier = arrived_before(&message, since.real, since.monotonic, monotonic_ns());
    return true;
  }
};

TEST_F(SocketWait, ArrivalsAreStampedOnBothQueues) {
  for (int flags : {0, static_cast<int>(MSG_ERRQUEUE)}) {
    clocks before = clocks_now();
    if (flags == 0)
      datagram_to_us();
    else
      leave_an_error();
    usleep(2000);
    clocks after = clocks_now();
    bool earlier = false;
    ASSERT_TRUE(receive(flags, after, &earlier)) << "flags " << flags << ": " << strerror(errno);
    EXPECT_TRUE(earlier) << "flags " << flags;
    if (flags == 0)
      datagram_to_us();
    else
      leave_an_error();
    ASSERT_TRUE(receive(flags, before, &earlier)) << "flags " << flags;
    EXPECT_FALSE(earlier) << "flags " << flags;
  }
}

TEST_F(SocketWait, DrainEmptiesBothQueuesAndThePendingError) {
  for (int i = 0; i < 3; ++i) {
    datagram_to_us();
    leave_an_error();
  }
  drain_socket(fd);
  char byte;
  EXPECT_LT(recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(recv(fd, &byte, 1, MSG_DONTWAIT | MSG_ERRQUEUE), 0);
  EXPECT_EQ(errno, EAGAIN);
  int error = -1;
  socklen_t size = sizeof error;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size), 0);
  EXPECT_EQ(error, 0);
}

TEST_F(SocketWait, SendOutlastsAnErrorLeftByAnEarlierOne) {
  leave_an_error();
  iovec data;
  msghdr message = to_closed_port(&data);
  int64_t sent_at = 0;
  int64_t sent_real = 0;
  int64_t before = monotonic_ns();
  ASSERT_TRUE(send_request(fd, &message, &sent_at, &sent_real)) << strerror(errno);
  EXPECT_GE(sent_at, before);
  EXPECT_LE(sent_at, monotonic_ns());
  EXPECT_GT(sent_real, 0);
}

TEST_F(SocketWait, SendThatFailsForItsOwnReasonFails) {
  sockaddr_in nowhere = {};
  nowhere.sin_family = AF_INET;
  nowhere.sin_addr.s_addr = inet_addr("10.99.0.1"); // no route in this namespace
  nowhere.sin_port = htons(9);
  iovec data;
  msghdr message = to_closed_port(&data);
  message.msg_name = &nowhere;
  int64_t sent_at, sent_real;
  EXPECT_FALSE(send_request(fd, &message, &sent_at, &sent_real));
  EXPECT_EQ(errno, ENETUNREACH);
}

TEST_F(SocketWait, WaitEndsAtTheDeadlineWhateverIsQueued) {
  datagram_to_us();
  usleep(2000);
  EXPECT_EQ(wait_for_socket(fd, monotonic_ns() - 1), 0);
  EXPECT_EQ(wait_for_socket(fd, monotonic_ns() + 1000 * ms), POLLIN);
  char byte;
  ASSERT_EQ(recv(fd, &byte, 1, 0), 1);
  int64_t start = monotonic_ns();
  EXPECT_EQ(wait_for_socket(fd, start + 100 * ms), 0);
  EXPECT_GE(monotonic_ns() - start, 100 * ms);
  leave_an_error();
  EXPECT_EQ(wait_for_socket(fd, monotonic_ns() + 1000 * ms), POLLERR);
}

// The clocks as a stepped realtime clock leaves them: a send at monotonic
// 100 s, realtime 1000 s plus the steps before it; an arrival `arrival`
// after the send (negative: before it), stamped with the realtime clock as
// it then was; a read 5 ms after the send.
TEST(ArrivalStamp, AStepOfTheRealtimeClockNeverMakesAnAnswerOlderThanItsRequest) {
  const int64_t s = 1000 * ms;
  struct step_case {
    const char *what;
    int64_t arrival;      // after the send, on the monotonic clock
    int64_t step_before;  // realtime step between the send and the arrival
    int64_t step_after;   // between the arrival and the read
    bool earlier;
  };
  const step_case cases[] = {
      {"an answer, no step", 1 * ms, 0, 0, false},
      {"an earlier arrival, no step", -1 * ms, 0, 0, true},
      {"an answer, the clock stepped back before it came", 1 * ms, -10 * s, 0, false},
      {"an answer, the clock stepped back before it was read", 1 * ms, 0, -10 * s, false},
      {"an answer, the clock stepped forward before it came", 1 * ms, 10 * s, 0, false},
      {"an answer, the clock stepped forward before it was read", 1 * ms, 0, 10 * s, false},
      {"an earlier arrival, the clock stepped forward after the send", -1 * ms, 0, 10 * s, true},
      {"an answer 1 us after the send, the clock stepped back by 2 us", 1000, -2000, 0, false},
  };
  for (const step_case &c : cases) {
    const int64_t sent_at = 100 * s;
    const int64_t sent_real = 1000 * s;
    // The stamp is on the clock as it ran at the arrival: before the send a
    // message is stamped without the steps that came later.
    const int64_t stamp = sent_real + c.arrival + (c.arrival > 0 ? c.step_before : 0);
    const int64_t read_at = sent_at + 5 * ms;
    const int64_t read_real = sent_real + 5 * ms + c.step_before + c.step_after;
    EXPECT_EQ(stamped_before(stamp, sent_real, sent_at, read_at, read_real), c.earlier) << c.what;
  }
}

} // namespace
