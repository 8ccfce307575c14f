// The echo layer against the real kernel, in private network namespaces:
// the loopback of the test's own namespace (answered by the kernel, or by a
// scripted responder when the kernel is told to stay silent) and a chain
// source - router - destination of three namespaces.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <gtest/gtest.h>

#include <vector>

#include "child.h"
#include "network.h"
#include "packets.h"
#include "platform/linux/internal.h"
#include "platform/linux/reply_match.h"
#include "platform/platform.h"

namespace {

const int64_t ms = 1000000;

enum socket_kind { ping_socket, raw_socket };

const char *kind_name(socket_kind kind) { return kind == ping_socket ? "PingSocket" : "RawSocket"; }

void PrintTo(socket_kind kind, std::ostream *out) { *out << kind_name(kind); }

// A new namespace lets nobody open a ping socket until the range is widened.
bool allow_ping_sockets(bool allow) {
  return write_sysctl("net/ipv4/ping_group_range", allow ? "0 2147483647" : "1 0");
}

class PrivateNetwork : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(enter_private_network()) << strerror(errno);
  }
};

struct echo_result {
  DWORD count;
  ICMP_ECHO_REPLY reply;
  uint8_t data[256];
  int64_t elapsed;
};

union reply_space {
  ICMP_ECHO_REPLY record;
  uint8_t bytes[sizeof(ICMP_ECHO_REPLY) + 256];
};

echo_result send_echo(HANDLE handle, const char *to, UCHAR ttl, DWORD timeout,
                      const char *data = "") {
  static reply_space space;
  memset(&space, 0x5a, sizeof space);
  IP_OPTION_INFORMATION options = {};
  options.Ttl = ttl;
  echo_result result = {};
  int64_t start = monotonic_ns();
  result.count = IcmpSendEcho(handle, inet_addr(to), const_cast<char *>(data),
                              static_cast<WORD>(strlen(data)), &options, space.bytes,
                              sizeof space.bytes, timeout);
  result.elapsed = elapsed_ns_since(start);
  result.reply = space.record;
  if (result.count == 1 && result.reply.DataSize <= sizeof result.data &&
      result.reply.Data != nullptr) {
    const uint8_t *data_at = static_cast<const uint8_t *>(result.reply.Data);
    // The echoed data lives in the caller's buffer, right after the record.
    if (data_at >= space.bytes + sizeof space.record &&
        data_at + result.reply.DataSize <= space.bytes + sizeof space.bytes)
      memcpy(result.data, data_at, result.reply.DataSize);
    else
      result.reply.DataSize = 0xffff;
  }
  return result;
}

std::string address_text(IPAddr a) {
  in_addr in;
  in.s_addr = a;
  return inet_ntoa(in);
}

// ---- a scripted answerer on the loopback ----------------------------------------

enum answer_kind {
  reply,
  reply_other_sequence,
  reply_earlier_sequence,
  reply_other_identifier,
  reply_other_source,
  reply_other_data,
  error,
  error_about_other_destination,
  error_about_other_sequence,
  error_about_other_identifier,
  error_quoting_ipv6_version, // an IPv4 header but for its version field
};

struct step {
  answer_kind what;
  uint8_t type;
  uint8_t code;
  int delay_ms;
};

// What to send for one echo request, in order.
struct round_script {
  step steps[10];
  int count;
};

void send_to_loopback(int fd, const uint8_t *bytes, size_t size) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
    _exit(3);
}

void answer(int fd, int other_source_fd, const step &s, const uint8_t *request_ip,
            size_t header_size, size_t size) {
  uint8_t out[2048];
  const uint8_t *echo = request_ip + header_size;
  size_t echo_size = size - header_size;
  size_t out_size;
  if (s.what == error || s.what == error_about_other_destination ||
      s.what == error_about_other_sequence || s.what == error_about_other_identifier ||
      s.what == error_quoting_ipv6_version) {
    memset(out, 0, 8);
    out[0] = s.type;
    out[1] = s.code;
    memcpy(out + 8, request_ip, header_size + 8);
    if (s.what == error_about_other_destination)
      out[8 + 19] = 9; // 127.0.0.9
    if (s.what == error_about_other_sequence)
      out[8 + header_size + 7] = static_cast<uint8_t>(out[8 + header_size + 7] + 1);
    if (s.what == error_about_other_identifier)
      out[8 + header_size + 5] = static_cast<uint8_t>(out[8 + header_size + 5] + 1);
    if (s.what == error_quoting_ipv6_version)
      out[8] = static_cast<uint8_t>(0x60 | (out[8] & 0x0f));
    out_size = 8 + header_size + 8;
  } else {
    memcpy(out, echo, echo_size);
    out_size = echo_size;
    out[0] = icmp_type_echo_reply;
    if (s.what == reply_other_sequence)
      out[7] = static_cast<uint8_t>(out[7] + 1);
    if (s.what == reply_earlier_sequence)
      put16(out + 6, static_cast<uint16_t>(((out[6] << 8) | out[7]) - 1));
    if (s.what == reply_other_identifier)
      out[5] = static_cast<uint8_t>(out[5] + 1);
    if (s.what == reply_other_data)
      memset(out + 8, 'X', out_size - 8);
  }
  out[2] = out[3] = 0;
  put16(out + 2, internet_checksum(out, out_size));
  if (s.delay_ms > 0)
    usleep(static_cast<useconds_t>(s.delay_ms) * 1000);
  send_to_loopback(s.what == reply_other_source ? other_source_fd : fd, out, out_size);
}

void responder(int ready_fd, const round_script *rounds, int round_count) {
  alarm(20);
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  int other = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  sockaddr_in other_address = {};
  other_address.sin_family = AF_INET;
  other_address.sin_addr.s_addr = inet_addr("127.0.0.2");
  if (fd < 0 || other < 0 ||
      bind(other, reinterpret_cast<sockaddr *>(&other_address), sizeof other_address) != 0)
    _exit(2);
  char ok = 1;
  if (write(ready_fd, &ok, 1) != 1)
    _exit(2);
  for (int r = 0; r < round_count; ++r) {
    uint8_t request_ip[2048];
    ssize_t size;
    size_t header_size;
    for (;;) {
      size = recv(fd, request_ip, sizeof request_ip, 0);
      if (size < 28)
        continue;
      header_size = static_cast<size_t>(request_ip[0] & 0x0f) * 4;
      if (request_ip[header_size] == icmp_type_echo_request && request_ip[19] == 1)
        break;
    }
    for (int i = 0; i < rounds[r].count; ++i)
      answer(fd, other, rounds[r].steps[i], request_ip, header_size, static_cast<size_t>(size));
  }
  _exit(0);
}

struct responder_script {
  const round_script *rounds;
  int round_count;
};

pid_t start_responder(const round_script *rounds, int round_count) {
  responder_script script = {rounds, round_count};
  return start_ready_child(
      [](int ready_fd, void *context) {
        auto *given = static_cast<responder_script *>(context);
        responder(ready_fd, given->rounds, given->round_count);
      },
      &script);
}

// ---- a flood of strangers --------------------------------------------------------

struct flood_plan {
  bool errors;      // time exceeded quoting the request, else echo replies
  int senders;      // processes sending at once
  int milliseconds; // how long they send
  int gap_us;       // between two messages of a sender; 0: as fast as it goes
};

// Builds one message of the flood from the request: a reply, or a time
// exceeded quoting it, with the request's identifier and another sequence.
size_t flood_message(uint8_t *out, bool errors, const uint8_t *request_ip, size_t header_size,
                     uint16_t sequence) {
  size_t size;
  if (errors) {
    memset(out, 0, 8);
    out[0] = icmp_type_time_exceeded;
    memcpy(out + 8, request_ip, header_size + 8);
    put16(out + 8 + header_size + 6, sequence);
    size = 8 + header_size + 8;
  } else {
    memcpy(out, request_ip + header_size, 8);
    out[0] = icmp_type_echo_reply;
    put16(out + 6, sequence);
    size = 8;
  }
  out[2] = out[3] = 0;
  put16(out + 2, internet_checksum(out, size));
  return size;
}

// Waits for one echo request, then floods the loopback as the plan says.
void flooder(int ready_fd, const flood_plan *plan) {
  alarm(20);
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0)
    _exit(2);
  char ok = 1;
  if (write(ready_fd, &ok, 1) != 1)
    _exit(2);
  uint8_t request_ip[2048];
  size_t header_size;
  for (;;) {
    ssize_t size = recv(fd, request_ip, sizeof request_ip, 0);
    if (size < 28)
      continue;
    header_size = static_cast<size_t>(request_ip[0] & 0x0f) * 4;
    if (request_ip[header_size] == icmp_type_echo_request)
      break;
  }
  uint16_t sequence = static_cast<uint16_t>((request_ip[header_size + 6] << 8) |
                                            request_ip[header_size + 7]);
  int64_t until = monotonic_ns() + plan->milliseconds * ms;
  for (int k = 0; k < plan->senders; ++k) {
    if (fork() != 0)
      continue;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A socket of its own that takes in nothing: no lock shared with the
    // other senders, no queue of its own messages.
    int out = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    const uint32_t none = ~0u; // ICMP_FILTER (1 at SOL_RAW): a set bit drops that type
    if (out < 0 || setsockopt(out, SOL_RAW, 1, &none, sizeof none) != 0)
      _exit(2);
    enum { batch = 64 };
    static uint8_t messages[batch][128];
    static iovec data[batch];
    static mmsghdr headers[batch];
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    for (int i = 0; i < batch; ++i) {
      // Far from the requests to come, which count up from the first.
      uint16_t other = static_cast<uint16_t>(sequence + 30000 + k * batch + i);
      data[i] = {messages[i], flood_message(messages[i], plan->errors, request_ip, header_size,
                                            other)};
      headers[i].msg_hdr.msg_name = &to;
      headers[i].msg_hdr.msg_namelen = sizeof to;
      headers[i].msg_hdr.msg_iov = &data[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    if (plan->gap_us == 0) {
      while (monotonic_ns() < until)
        sendmmsg(out, headers, batch, 0);
      _exit(0);
    }
    for (int64_t next = monotonic_ns(); next < until; next += plan->gap_us * 1000) {
      int64_t now;
      while ((now = monotonic_ns()) < next) {
      }
      if (now > next + plan->gap_us * 1000)
        next = now; // behind after a pause: no burst to catch up
      sendmmsg(out, headers + (next / 1000) % batch, 1, 0);
    }
    _exit(0);
  }
  while (wait(nullptr) > 0) {
  }
  _exit(0);
}

pid_t start_flooder(const flood_plan *plan) {
  return start_ready_child(
      [](int ready_fd, void *context) { flooder(ready_fd, static_cast<flood_plan *>(context)); },
      const_cast<flood_plan *>(plan));
}

// ---- the layer on each kind of socket ---------------------------------------------

class Echo : public PrivateNetwork, public ::testing::WithParamInterface<socket_kind> {
protected:
  HANDLE handle = INVALID_HANDLE_VALUE;
  pid_t helper = -1;

  void SetUp() override {
    PrivateNetwork::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(allow_ping_sockets(GetParam() == ping_socket));
    handle = IcmpCreateFile();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << echo_open_error();
    EXPECT_STREQ(echo_open_error(), "");
    int type = 0;
    socklen_t size = sizeof type;
    ASSERT_EQ(getsockopt(echo_socket_fd(handle), SOL_SOCKET, SO_TYPE, &type, &size), 0);
    ASSERT_EQ(type, GetParam() == ping_socket ? SOCK_DGRAM : SOCK_RAW);
  }

  void TearDown() override {
    end_child(&helper);
    if (handle != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(IcmpCloseHandle(handle));
    }
  }

  void start(const round_script *rounds, int round_count) {
    ASSERT_TRUE(write_sysctl("net/ipv4/icmp_echo_ignore_all", "1"));
    helper = start_responder(rounds, round_count);
    ASSERT_GT(helper, 0);
  }

  // The responder's own exit tells whether it saw every request it expected.
  void expect_responder_done() {
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    helper = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "responder status " << status;
  }
};

TEST_P(Echo, LoopbackAnswersEveryProbe) {
  for (UCHAR ttl : {UCHAR(64), UCHAR(1), UCHAR(2), UCHAR(255), UCHAR(64)}) {
    echo_result r = send_echo(handle, "127.0.0.1", ttl, 2000);
    ASSERT_EQ(r.count, 1u) << "ttl " << int(ttl);
    EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
    EXPECT_EQ(address_text(r.reply.Address), "127.0.0.1");
    EXPECT_EQ(r.reply.DataSize, 0);
    // Only a raw socket sees the answer's IP header; a ping socket says 0.
    EXPECT_EQ(r.reply.Options.Ttl, GetParam() == raw_socket ? 64 : 0);
    EXPECT_LE(static_cast<int64_t>(r.reply.RoundTripTime) * ms, r.elapsed);
  }
}

TEST_P(Echo, EchoedDataIsStoredAfterTheRecord) {
  const char *data = "hopscope echo data, 32 bytes ok!";
  echo_result r = send_echo(handle, "127.0.0.1", 64, 2000, data);
  ASSERT_EQ(r.count, 1u);
  ASSERT_EQ(r.reply.DataSize, strlen(data));
  EXPECT_EQ(memcmp(r.data, data, strlen(data)), 0);
}

TEST_P(Echo, RefusedRequestsReturnZero) {
  static reply_space space;
  IP_OPTION_INFORMATION ttl_zero = {};
  EXPECT_EQ(IcmpSendEcho(handle, inet_addr("127.0.0.1"), nullptr, 0, &ttl_zero, space.bytes,
                         sizeof space.bytes, 1000),
            0u);
  IP_OPTION_INFORMATION ttl_64 = {};
  ttl_64.Ttl = 64;
  EXPECT_EQ(IcmpSendEcho(handle, inet_addr("127.0.0.1"), nullptr, 0, &ttl_64, space.bytes,
                         sizeof(ICMP_ECHO_REPLY) + 7, 1000),
            0u);
  EXPECT_EQ(IcmpSendEcho(handle, inet_addr("127.0.0.1"), nullptr, 4, &ttl_64, space.bytes,
                         sizeof space.bytes, 1000),
            0u);
  EXPECT_EQ(IcmpSendEcho(INVALID_HANDLE_VALUE, inet_addr("127.0.0.1"), nullptr, 0, &ttl_64,
                         space.bytes, sizeof space.bytes, 1000),
            0u);
  EXPECT_EQ(IcmpSendEcho(nullptr, inet_addr("127.0.0.1"), nullptr, 0, &ttl_64, space.bytes,
                         sizeof space.bytes, 1000),
            0u);
  // And none of that spoils the next good request.
  echo_result r = send_echo(handle, "127.0.0.1", 64, 2000);
  EXPECT_EQ(r.count, 1u);
}

TEST_P(Echo, NoRouteFailsTheSend) {
  echo_result r = send_echo(handle, "10.99.0.1", 64, 1000);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_DEST_NET_UNREACHABLE));
}

TEST_P(Echo, SilentDestinationTimesOut) {
  ASSERT_TRUE(write_sysctl("net/ipv4/icmp_echo_ignore_all", "1"));
  echo_result r = send_echo(handle, "127.0.0.1", 64, 300);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_REQ_TIMED_OUT));
  EXPECT_GE(r.elapsed, 300 * ms);
}

volatile sig_atomic_t swallowed = 0;

BOOL WINAPI swallow(DWORD) {
  swallowed = swallowed + 1;
  return TRUE;
}

TEST_P(Echo, SwallowedSignalKeepsTheWholeWait) {
  ASSERT_TRUE(write_sysctl("net/ipv4/icmp_echo_ignore_all", "1"));
  swallowed = 0;
  ASSERT_TRUE(SetConsoleCtrlHandler(swallow, TRUE));
  timer_t timer;
  ASSERT_TRUE(signal_after(SIGINT, 60, &timer));
  echo_result r = send_echo(handle, "127.0.0.1", 64, 400);
  timer_delete(timer);
  EXPECT_TRUE(SetConsoleCtrlHandler(swallow, FALSE));
  EXPECT_EQ(swallowed, 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(r.elapsed, 400 * ms);
}

TEST_P(Echo, EachHandleIsItsOwnSocketUpToTheBound) {
  // One handle per trace that runs beside others: 64 at once, the 65th
  // refused, and a closed one opens again.
  std::vector<HANDLE> more;
  for (int i = 1; i < most_echo_handles; ++i) {
    HANDLE another = IcmpCreateFile();
    ASSERT_NE(another, INVALID_HANDLE_VALUE) << i << " " << echo_open_error();
    EXPECT_NE(echo_socket_fd(another), echo_socket_fd(handle));
    more.push_back(another);
  }
  EXPECT_EQ(IcmpCreateFile(), INVALID_HANDLE_VALUE);
  EXPECT_NE(strstr(echo_open_error(), "no more than 64"), nullptr) << echo_open_error();
  ASSERT_TRUE(IcmpCloseHandle(more.back()));
  EXPECT_FALSE(IcmpCloseHandle(more.back()));
  EXPECT_EQ(send_echo(more.back(), "127.0.0.1", 64, 500).count, 0u);
  more.back() = IcmpCreateFile();
  ASSERT_NE(more.back(), INVALID_HANDLE_VALUE) << echo_open_error();
  EXPECT_STREQ(echo_open_error(), "");

  // Requests on several handles at once, each from its own thread: every
  // one gets its own answer, none is taken by another handle.
  struct worker {
    HANDLE handle;
    pthread_t thread;
    int answered;
  };
  worker workers[8];
  for (int i = 0; i < 8; ++i) workers[i] = {i == 0 ? handle : more[i], pthread_t(), 0};
  auto run = [](void *arg) -> void * {
    worker *w = static_cast<worker *>(arg);
    alignas(ICMP_ECHO_REPLY) uint8_t space[sizeof(ICMP_ECHO_REPLY) + 64];
    for (int n = 0; n < 50; ++n) {
      IP_OPTION_INFORMATION options = {};
      options.Ttl = 64;
      if (IcmpSendEcho(w->handle, inet_addr("127.0.0.1"), nullptr, 0, &options, space,
                       sizeof space, 2000) == 1 &&
          reinterpret_cast<ICMP_ECHO_REPLY *>(space)->Status == IP_SUCCESS)
        ++w->answered;
    }
    return nullptr;
  };
  for (worker &w : workers) ASSERT_EQ(pthread_create(&w.thread, nullptr, run, &w), 0);
  for (worker &w : workers) pthread_join(w.thread, nullptr);
  for (const worker &w : workers) EXPECT_EQ(w.answered, 50);
  for (HANDLE h : more) EXPECT_TRUE(IcmpCloseHandle(h));
}

TEST_P(Echo, AnswersThatAreNotOursAreSkipped) {
  const round_script rounds[] = {{{{reply_other_sequence, 0, 0, 0},
                                   {reply_earlier_sequence, 0, 0, 0},
                                   {reply_other_identifier, 0, 0, 0},
                                   {reply_other_source, 0, 0, 0},
                                   {error_about_other_destination, icmp_type_time_exceeded, 0, 0},
                                   {error_about_other_sequence, icmp_type_time_exceeded, 0, 0},
                                   {error_about_other_identifier, icmp_type_time_exceeded, 0, 0},
                                   {error_about_other_destination, icmp_type_dest_unreachable, 1, 0},
                                   {reply, 0, 0, 100},
                                   {reply_other_data, 0, 0, 0}},
                                  10}};
  start(rounds, 1);
  echo_result r = send_echo(handle, "127.0.0.1", 64, 3000, "the real one");
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
  EXPECT_EQ(address_text(r.reply.Address), "127.0.0.1");
  ASSERT_EQ(r.reply.DataSize, strlen("the real one"));
  EXPECT_EQ(memcmp(r.data, "the real one", r.reply.DataSize), 0);
  EXPECT_GE(r.reply.RoundTripTime, 100u);
  expect_responder_done();
}

TEST_P(Echo, OnlyAnswersThatAreNotOursTimeOut) {
  const round_script rounds[] = {{{{reply_other_sequence, 0, 0, 0},
                                   {reply_earlier_sequence, 0, 0, 30},
                                   {reply_other_source, 0, 0, 30},
                                   {error_about_other_sequence, icmp_type_time_exceeded, 0, 30},
                                   {error_about_other_destination, icmp_type_time_exceeded, 0, 30}},
                                  5}};
  start(rounds, 1);
  echo_result r = send_echo(handle, "127.0.0.1", 64, 400);
  EXPECT_EQ(r.count, 0u);
  EXPECT_GE(r.elapsed, 400 * ms);
  expect_responder_done();
}

TEST_P(Echo, LateReplyDoesNotAnswerTheNextProbe) {
  const round_script rounds[] = {{{{reply, 0, 0, 200}}, 1}, {{{reply, 0, 0, 100}}, 1}};
  start(rounds, 2);
  EXPECT_EQ(send_echo(handle, "127.0.0.1", 64, 50, "first").count, 0u);
  echo_result r = send_echo(handle, "127.0.0.1", 64, 3000, "second");
  ASSERT_EQ(r.count, 1u);
  ASSERT_EQ(r.reply.DataSize, strlen("second"));
  EXPECT_EQ(memcmp(r.data, "second", r.reply.DataSize), 0);
  expect_responder_done();
}

TEST_P(Echo, LateErrorDoesNotSpoilTheNextProbe) {
  const round_script rounds[] = {{{{error, icmp_type_time_exceeded, 0, 150}}, 1},
                                 {{{reply_earlier_sequence, 0, 0, 0}, {reply, 0, 0, 0}}, 2}};
  start(rounds, 2);
  EXPECT_EQ(send_echo(handle, "127.0.0.1", 64, 30).count, 0u);
  Sleep(300); // the error for the first probe has come in by now
  echo_result r = send_echo(handle, "127.0.0.1", 64, 3000, "after");
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
  ASSERT_EQ(r.reply.DataSize, strlen("after"));
  expect_responder_done();
}

TEST_P(Echo, OtherIdentifiersNeverReachTheSocket) {
  int spy = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(spy, 0);
  ASSERT_EQ(send_echo(handle, "127.0.0.1", 64, 2000).count, 1u);
  uint8_t request_ip[2048];
  ssize_t size = 0;
  size_t header_size = 0;
  for (int i = 0; i < 8; ++i) {
    size = recv(spy, request_ip, sizeof request_ip, MSG_DONTWAIT);
    ASSERT_GE(size, 28) << "our request was not seen";
    header_size = static_cast<size_t>(request_ip[0] & 0x0f) * 4;
    if (request_ip[header_size] == icmp_type_echo_request)
      break;
  }
  ASSERT_EQ(request_ip[header_size], icmp_type_echo_request);

  pollfd watch = {echo_socket_fd(handle), POLLIN, 0};
  answer(spy, spy, {reply_other_identifier, 0, 0, 0}, request_ip, header_size,
         static_cast<size_t>(size));
  answer(spy, spy, {error_about_other_identifier, icmp_type_time_exceeded, 0, 0}, request_ip,
         header_size, static_cast<size_t>(size));
  EXPECT_EQ(poll(&watch, 1, 200), 0) << "revents " << watch.revents;
  // The same with our identifier does arrive (and is skipped by IcmpSendEcho).
  answer(spy, spy, {reply, 0, 0, 0}, request_ip, header_size, static_cast<size_t>(size));
  EXPECT_EQ(poll(&watch, 1, 2000), 1);
  close(spy);
}

TEST_P(Echo, AStreamOfStrangersEndsTheWaitAtItsDeadline) {
  // Replies with our identifier that answer nothing, faster than they can
  // be read, for far longer than the wait.
  ASSERT_TRUE(write_sysctl("net/ipv4/icmp_echo_ignore_all", "1"));
  static const flood_plan plan = {false, 8, 5000, 0};
  helper = start_flooder(&plan);
  ASSERT_GT(helper, 0);
  echo_result r = send_echo(handle, "127.0.0.1", 64, 200);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_REQ_TIMED_OUT));
  EXPECT_GE(r.elapsed, 200 * ms);
  EXPECT_LT(r.elapsed, 2000 * ms);
}

TEST_P(Echo, AFloodOfErrorsFailsNoRequest) {
  // On a ping socket each error quoting our identifier is also a pending
  // socket error, which would fail the next send.  The kernel answers every
  // request meanwhile.  An error every 20 us, which leaves a send room to go
  // out between two errors, into a queue with room for a long stall of the
  // reader (the sanitizers on a busy machine of two cores), so that no
  // answer is lost for want of room.
  static const flood_plan plan = {true, 1, 1500, 20};
  int room = 16 << 20;
  ASSERT_EQ(setsockopt(echo_socket_fd(handle), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room),
            0);
  helper = start_flooder(&plan);
  ASSERT_GT(helper, 0);
  ASSERT_EQ(send_echo(handle, "127.0.0.1", 64, 2000).count, 1u); // starts the flood
  Sleep(100);
  int64_t start = monotonic_ns();
  int sent = 0;
  while (sent < 20000 && elapsed_ns_since(start) < 300 * ms) {
    echo_result r = send_echo(handle, "127.0.0.1", 64, 2000);
    ASSERT_EQ(r.count, 1u) << "request " << sent << ", status " << r.reply.Status;
    EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
    ++sent;
  }
  EXPECT_GT(sent, 1);
}

struct forged_error {
  uint8_t type;
  uint8_t code;
  ULONG status;
  bool raw_only;
};

TEST_P(Echo, ErrorsQuotingTheProbeAnswerIt) {
  // The kernel passes a reassembly time-out (time exceeded, code 1) to no
  // ping socket: only a raw socket sees it.
  const forged_error errors[] = {
      {icmp_type_time_exceeded, 0, IP_TTL_EXPIRED_TRANSIT, false},
      {icmp_type_time_exceeded, 1, IP_TTL_EXPIRED_REASSEM, true},
      {icmp_type_dest_unreachable, 0, IP_DEST_NET_UNREACHABLE, false},
      {icmp_type_dest_unreachable, 1, IP_DEST_HOST_UNREACHABLE, false},
      {icmp_type_dest_unreachable, 2, IP_DEST_PROT_UNREACHABLE, false},
      {icmp_type_dest_unreachable, 3, IP_DEST_PORT_UNREACHABLE, false},
      {icmp_type_dest_unreachable, 13, IP_DEST_HOST_UNREACHABLE, false},
      {icmp_type_param_problem, 0, IP_PARAM_PROBLEM, false},
  };
  round_script rounds[sizeof errors / sizeof errors[0]];
  int count = 0;
  for (const forged_error &e : errors)
    if (!e.raw_only || GetParam() == raw_socket)
      rounds[count++] = {{{error, e.type, e.code, 0}}, 1};
  start(rounds, count);
  for (const forged_error &e : errors) {
    if (e.raw_only && GetParam() != raw_socket)
      continue;
    echo_result r = send_echo(handle, "127.0.0.1", 64, 3000);
    ASSERT_EQ(r.count, 1u) << "type " << int(e.type) << " code " << int(e.code);
    EXPECT_EQ(r.reply.Status, e.status) << "type " << int(e.type) << " code " << int(e.code);
    EXPECT_EQ(address_text(r.reply.Address), "127.0.0.1");
    EXPECT_EQ(r.reply.DataSize, 0);
  }
  expect_responder_done();
}

// RFC 6633: a source quench is ignored, and the wait goes on for the reply.
TEST_P(Echo, SourceQuenchIsNoAnswer) {
  const round_script rounds[] = {
      {{{error, icmp_type_source_quench, 0, 0}, {reply, 0, 0, 50}}, 2}};
  start(rounds, 1);
  echo_result r = send_echo(handle, "127.0.0.1", 64, 3000);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
  expect_responder_done();
}

INSTANTIATE_TEST_SUITE_P(Kinds, Echo, ::testing::Values(ping_socket, raw_socket),
                         [](const ::testing::TestParamInfo<socket_kind> &p) {
                           return std::string(kind_name(p.param));
                         });

// The quoted IP header never reaches a ping socket: the kernel reads it
// itself and queues the error whatever its version field says, so only the
// raw path can tell, and only the raw socket is held to it.
class RawEcho : public Echo {};

TEST_P(RawEcho, ErrorQuotingAnotherIpVersionIsNoAnswer) {
  const round_script rounds[] = {{{{error_quoting_ipv6_version, icmp_type_time_exceeded, 0, 0},
                                   {reply, 0, 0, 50}},
                                  2}};
  start(rounds, 1);
  echo_result r = send_echo(handle, "127.0.0.1", 64, 3000);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
  expect_responder_done();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RawEcho, ::testing::Values(raw_socket),
                         [](const ::testing::TestParamInfo<socket_kind> &p) {
                           return std::string(kind_name(p.param));
                         });

// ---- source - router - destination ------------------------------------------------

class Chain : public Echo {
protected:
  pid_t router = -1;
  pid_t destination = -1;

  void SetUp() override {
    Echo::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    router = hold_network();
    destination = hold_network();
    ASSERT_GT(router, 0);
    ASSERT_GT(destination, 0);
    char command[1024];
    snprintf(command, sizeof command,
             "set -e\n"
             "ip link add hs0 type veth peer name hs1 netns %d\n"
             "ip link add hs2 type veth peer name hs3 netns %d\n"
             "ip link set hs2 netns %d\n"
             "ip addr add 10.77.1.1/24 dev hs0\n"
             "ip link set hs0 up\n"
             "ip route add 10.77.2.0/24 via 10.77.1.2\n"
             "ip route add 10.77.3.0/24 via 10.77.1.2\n",
             router, destination, router);
    ASSERT_TRUE(run_here(command));
    ASSERT_TRUE(run_in_network(router,
                               "set -e\n"
                               "ip link set lo up\n"
                               "ip addr add 10.77.1.2/24 dev hs1\n"
                               "ip addr add 10.77.2.1/24 dev hs2\n"
                               "ip link set hs1 up\n"
                               "ip link set hs2 up\n"
                               "ip route add 10.77.3.0/24 via 10.77.2.2\n"
                               "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=0 "
                               "net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=100000\n"
                               "printf '%s\\n' 'table ip lab {' 'chain forward {'"
                               " 'type filter hook forward priority 0; policy accept;'"
                               " 'ip daddr 10.77.3.1 reject with icmp type net-unreachable'"
                               " 'ip daddr 10.77.3.2 reject with icmp type host-unreachable'"
                               " 'ip daddr 10.77.3.3 reject with icmp type prot-unreachable'"
                               " 'ip daddr 10.77.3.4 reject with icmp type port-unreachable'"
                               " 'ip daddr 10.77.3.5 reject with icmp type admin-prohibited'"
                               " '}' '}' | nft -f -\n"));
    ASSERT_TRUE(run_in_network(destination,
                               "set -e\n"
                               "ip link set lo up\n"
                               "ip addr add 10.77.2.2/24 dev hs3\n"
                               "ip link set hs3 up\n"
                               "ip route add 10.77.1.0/24 via 10.77.2.1\n"
                               "sysctl -qw net.ipv4.icmp_ratelimit=0\n"));
  }

  void TearDown() override {
    end_child(&router);
    end_child(&destination);
    Echo::TearDown();
  }
};

TEST_P(Chain, EachHopAnswersInTurn) {
  for (int round = 0; round < 3; ++round) {
    echo_result first = send_echo(handle, "10.77.2.2", 1, 2000);
    ASSERT_EQ(first.count, 1u);
    EXPECT_EQ(first.reply.Status, static_cast<ULONG>(IP_TTL_EXPIRED_TRANSIT));
    EXPECT_EQ(address_text(first.reply.Address), "10.77.1.2");
    EXPECT_EQ(first.reply.Options.Ttl, GetParam() == raw_socket ? 64 : 0);

    for (UCHAR ttl : {UCHAR(2), UCHAR(3), UCHAR(64)}) {
      echo_result last = send_echo(handle, "10.77.2.2", ttl, 2000);
      ASSERT_EQ(last.count, 1u) << "ttl " << int(ttl);
      EXPECT_EQ(last.reply.Status, static_cast<ULONG>(IP_SUCCESS));
      EXPECT_EQ(address_text(last.reply.Address), "10.77.2.2");
      EXPECT_EQ(last.reply.Options.Ttl, GetParam() == raw_socket ? 63 : 0);
    }
  }
}

TEST_P(Chain, RejectedProbesTellWhy) {
  struct rejected {
    const char *to;
    ULONG status;
  };
  const rejected cases[] = {
      {"10.77.3.1", IP_DEST_NET_UNREACHABLE},  {"10.77.3.2", IP_DEST_HOST_UNREACHABLE},
      {"10.77.3.3", IP_DEST_PROT_UNREACHABLE}, {"10.77.3.4", IP_DEST_PORT_UNREACHABLE},
      {"10.77.3.5", IP_DEST_HOST_UNREACHABLE},
  };
  for (const rejected &c : cases) {
    echo_result r = send_echo(handle, c.to, 64, 2000);
    ASSERT_EQ(r.count, 1u) << c.to;
    EXPECT_EQ(r.reply.Status, c.status) << c.to;
    EXPECT_EQ(address_text(r.reply.Address), "10.77.1.2") << c.to;
  }
  // Errors never end up answering a later echo.
  echo_result r = send_echo(handle, "10.77.2.2", 64, 2000);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(r.reply.Status, static_cast<ULONG>(IP_SUCCESS));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Chain, ::testing::Values(ping_socket, raw_socket),
                         [](const ::testing::TestParamInfo<socket_kind> &p) {
                           return std::string(kind_name(p.param));
                         });

// ---- who may open which socket ------------------------------------------------------

struct opener_case {
  const char *name;
  bool ping_allowed;
  uid_t uid[3]; // as the process starts: real, effective, saved
  bool opens;
  int socket_type;
};

// A failing or listed case names itself rather than printing its bytes.
void PrintTo(const opener_case &c, std::ostream *out) { *out << c.name; }

const opener_case opener_cases[] = {
    {"NobodyWithPingRange", true, {65534, 65534, 65534}, true, SOCK_DGRAM},
    {"NobodyWithoutPingRange", false, {65534, 65534, 65534}, false, 0},
    {"SetUserIdRootWithoutPingRange", false, {65534, 0, 0}, true, SOCK_RAW},
    {"SetUserIdRootWithPingRange", true, {65534, 0, 0}, true, SOCK_DGRAM},
    {"RootWithoutPingRange", false, {0, 0, 0}, true, SOCK_RAW},
};

void open_drop_and_echo(void *context) {
  const opener_case *c = static_cast<const opener_case *>(context);
  if (c->uid[0] != 0)
    child_check(setresgid(65534, 65534, 65534) == 0, "setresgid");
  child_check(setresuid(c->uid[0], c->uid[1], c->uid[2]) == 0, "setresuid");

  HANDLE handle = IcmpCreateFile();
  const char *why = echo_open_error();
  if (!c->opens) {
    child_check(handle == INVALID_HANDLE_VALUE, "opened");
    child_check(strstr(why, "ping socket") != nullptr && strstr(why, "raw socket") != nullptr &&
                    strstr(why, "ping_group_range") != nullptr,
                "message: %s", why);
    child_check(strchr(why, '\n') == nullptr, "line end in: %s", why);
    return;
  }
  if (!child_check(handle != INVALID_HANDLE_VALUE, "not opened: %s", why))
    return;
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS); // the tool's order
  child_check(drop_privileges() == 0, "drop_privileges");
  int type = 0;
  socklen_t size = sizeof type;
  getsockopt(echo_socket_fd(handle), SOL_SOCKET, SO_TYPE, &type, &size);
  child_check(type == c->socket_type, "socket type %d", type);
  // Sending, and changing the TTL, still work with no privilege left.
  for (UCHAR ttl : {UCHAR(64), UCHAR(5)}) {
    echo_result r = send_echo(handle, "127.0.0.1", ttl, 2000);
    child_check(r.count == 1 && r.reply.Status == IP_SUCCESS, "echo with ttl %d: %u/%u", ttl,
                unsigned(r.count), unsigned(r.reply.Status));
  }
  IcmpCloseHandle(handle);
}

// A ping socket's identifier is its local port.  The kernel hands ports out
// in sequence (60163, 60165, 60167 for runs one after another, the IPv6
// socket taking the ones between): a forger who saw one run would know the
// next.  Opened one after another, each handle of either family is bound
// to an identifier of its own, and they are not a run of near neighbours.
TEST_F(PrivateNetwork, PingSocketIdentifiersAreNotHandedOutInSequence) {
  ASSERT_TRUE(allow_ping_sockets(true));
  enum { opens = 12 };
  int identifiers[opens];
  for (int i = 0; i < opens; ++i) {
    bool v6 = i % 2 == 1;
    HANDLE handle = v6 ? Icmp6CreateFile() : IcmpCreateFile();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << (v6 ? echo6_open_error() : echo_open_error());
    int fd = v6 ? echo6_socket_fd(handle) : echo_socket_fd(handle);
    int type = 0;
    socklen_t type_size = sizeof type;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size), 0);
    ASSERT_EQ(type, SOCK_DGRAM);
    sockaddr_storage local = {};
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size), 0);
    identifiers[i] = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                              : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    EXPECT_NE(identifiers[i], 0);
    // The port is this handle's alone: a ping socket made with the
    // kernel's default SO_REUSEADDR may not share it.
    int other = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC,
                       v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP));
    ASSERT_GE(other, 0) << strerror(errno);
    EXPECT_NE(bind(other, reinterpret_cast<sockaddr *>(&local), size), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(other);
    // Answered on it: the kernel writes the bound port into each request.
    if (!v6) {
      EXPECT_EQ(send_echo(handle, "127.0.0.1", 64, 2000).count, 1u);
    }
    EXPECT_TRUE(IcmpCloseHandle(handle));
  }
  int near = 0;
  for (int i = 1; i < opens; ++i) {
    int step = (identifiers[i] - identifiers[i - 1] + 65536) % 65536;
    if (step < 64 || step > 65536 - 64)
      ++near;
  }
  // Random identifiers make even one near step rare (1 in 500).
  EXPECT_LE(near, 2) << "identifiers " << ::testing::PrintToString(identifiers);
}

// The host's own addresses, as the matchers are given them: every address
// of the family, and for IPv4 each subnet's broadcast address, which the
// kernel routes as broadcast though `ip addr add` gave the interface none.
TEST_F(PrivateNetwork, LocalAddressesListEveryAddressAndBroadcast) {
  ASSERT_TRUE(run_here("ip addr add 10.77.9.1/24 dev lo\n"
                       "ip addr add 10.77.8.1/32 dev lo\n"
                       "ip -6 addr add fd00:77:9::1/64 dev lo nodad\n"));
  static local_addresses local;
  read_local_addresses(AF_INET, &local);
  EXPECT_TRUE(local.complete);
  const uint32_t listed[] = {inet_addr("127.0.0.1"), inet_addr("10.77.9.1"),
                             inet_addr("10.77.8.1")};
  for (uint32_t a : listed)
    EXPECT_TRUE(is_local_address(&local, reinterpret_cast<const uint8_t *>(&a), 4))
        << address_text(a);
  const uint32_t broadcast[] = {inet_addr("10.77.9.255"), inet_addr("127.255.255.255")};
  for (uint32_t a : broadcast)
    EXPECT_TRUE(is_local_broadcast(&local, reinterpret_cast<const uint8_t *>(&a)))
        << address_text(a);
  const uint32_t neither[] = {inet_addr("10.77.9.2"), inet_addr("10.77.8.255")};
  for (uint32_t a : neither) {
    EXPECT_FALSE(is_local_address(&local, reinterpret_cast<const uint8_t *>(&a), 4));
    EXPECT_FALSE(is_local_broadcast(&local, reinterpret_cast<const uint8_t *>(&a)));
  }
  read_local_addresses(AF_INET6, &local);
  EXPECT_TRUE(local.complete);
  uint8_t six[16];
  for (const char *text : {"::1", "fd00:77:9::1"}) {
    ASSERT_EQ(inet_pton(AF_INET6, text, six), 1);
    EXPECT_TRUE(is_local_address(&local, six, 16)) << text;
  }
  EXPECT_EQ(local.broadcast_count, 0);
}

class Opener : public PrivateNetwork, public ::testing::WithParamInterface<opener_case> {};

TEST_P(Opener, PicksTheSocketThisIdentityMayOpen) {
  opener_case c = GetParam();
  ASSERT_TRUE(allow_ping_sockets(c.ping_allowed));
  child_result r = run_in_child(open_drop_and_echo, &c);
  EXPECT_TRUE(exited_cleanly(r)) << "status " << r.status;
  EXPECT_STREQ(r.failure, "");
}

INSTANTIATE_TEST_SUITE_P(Table, Opener, ::testing::ValuesIn(opener_cases),
                         [](const ::testing::TestParamInfo<opener_case> &p) {
                           return std::string(p.param.name);
                         });

} // namespace
