// The echo socket never takes the number of a closed standard stream: if it
// did, the report (or the messages) would be written into the socket.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "child.h"
#include "network.h"
#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace {

// Each case sets which kind of ICMP socket the kernel will grant, closes standard streams, opens
// an echo handle and checks the descriptor behind it, then sends one echo over loopback. All of
// this runs in a child process, because the closed streams would otherwise be the test runner's
// own. The parent only reads back the child's failure text and wait status, and the fixture first
// moves the test into a private network namespace.
enum socket_kind { ping_socket, raw_socket };

struct streams_case {
  socket_kind kind;
  bool all_three; // stdin, stdout and stderr closed; else stdout alone
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// streams_case.
void PrintTo(const streams_case &c, std::ostream *out) {
  *out << (c.kind == ping_socket ? "ping socket" : "raw socket")
       << (c.all_three ? ", all streams closed" : ", stdout closed");
}

// GoogleTest accepts only letters, digits and underscores here, and the names must be unique
// within the suite.
std::string case_name(const ::testing::TestParamInfo<streams_case> &info) {
  return std::string(info.param.kind == ping_socket ? "PingSocket" : "RawSocket") +
         (info.param.all_three ? "AllStreamsClosed" : "StdoutClosed");
}

bool is_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

void open_with_streams_closed(void *context) {
  const streams_case &c = *static_cast<const streams_case *>(context);
  // The range "1 0" is empty, so no group may open a ping socket and a raw one is left; the other
  // range admits groups 0 to 2147483647.
  if (!child_check(write_sysctl("net/ipv4/ping_group_range",
                                c.kind == ping_socket ? "0 2147483647" : "1 0"),
                   "cannot set ping_group_range: %s", strerror(errno)))
    return;
  if (c.all_three)
    close(STDIN_FILENO);
  // The kernel hands out the lowest free descriptor, so the next one opened would be 1 here, or 0
  // when stdin is closed too.
  close(STDOUT_FILENO);
  if (c.all_three)
    close(STDERR_FILENO);

  HANDLE handle = IcmpCreateFile();
  if (!child_check(handle != INVALID_HANDLE_VALUE, "IcmpCreateFile failed: %s",
                   echo_open_error()))
    return;
  int fd = echo_socket_fd(handle);
  child_check(fd > STDERR_FILENO, "the echo socket is descriptor %d", fd);
  // The closed numbers must also be free again afterwards, not left occupied by a placeholder.
  child_check(is_closed(STDOUT_FILENO), "descriptor 1 is open after IcmpCreateFile");
  if (c.all_three)
    child_check(is_closed(STDIN_FILENO) && is_closed(STDERR_FILENO),
                "descriptor 0 or 2 is open after IcmpCreateFile");
  // Plain dup() drops FD_CLOEXEC, so the flag is checked on the final descriptor.
  int flags = fcntl(fd, F_GETFD);
  child_check(flags >= 0 && (flags & FD_CLOEXEC) != 0, "the echo socket is not close-on-exec");
  int type = 0;
  socklen_t size = sizeof type;
  // Without this, a raw case could pass on a ping socket.
  child_check(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                  type == (c.kind == ping_socket ? SOCK_DGRAM : SOCK_RAW),
              "socket type %d", type);

  // The socket still does its work on its new number.
  union {
    // The record member gives the byte buffer the alignment the reply needs.
    ICMP_ECHO_REPLY record;
    uint8_t bytes[sizeof(ICMP_ECHO_REPLY) + 64];
  } space;
  IP_OPTION_INFORMATION options = {};
  options.Ttl = 64;
  DWORD count = IcmpSendEcho(handle, inet_addr("127.0.0.1"), nullptr, 0, &options, &space,
                             sizeof space, 2000);
  child_check(count == 1 && space.record.Status == IP_SUCCESS &&
                  space.record.Address == inet_addr("127.0.0.1"),
              "echo to 127.0.0.1: count %u status %u", static_cast<unsigned>(count),
              static_cast<unsigned>(space.record.Status));
  child_check(IcmpCloseHandle(handle) == TRUE, "IcmpCloseHandle failed");
}

class StandardStreams : public ::testing::TestWithParam<streams_case> {
protected:
  void SetUp() override {
    // ping_group_range belongs to the network namespace, so the child's write leaves the host's
    // setting alone.
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_TRUE(enter_private_network()) << strerror(errno);
  }
};

TEST_P(StandardStreams, EchoSocketTakesNoStandardStreamNumber) {
  streams_case c = GetParam();
  child_result r = run_in_child(open_with_streams_closed, &c);
  EXPECT_STREQ(r.failure, "");
  EXPECT_TRUE(exited_cleanly(r)) << "wait status " << r.status;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StandardStreams,
                         ::testing::Values(streams_case{ping_socket, false},
                                           streams_case{ping_socket, true},
                                           streams_case{raw_socket, false},
                                           streams_case{raw_socket, true}),
                         case_name);

} // namespace
