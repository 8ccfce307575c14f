// ICMPv6 echo: Icmp6CreateFile and Icmp6SendEcho2 over an ICMPv6 ping
// socket, or a raw ICMPv6 socket where ping sockets are not allowed.
#include <errno.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <linux/filter.h>

#include "platform/linux/internal.h"
#include "platform/linux/reply_match6.h"
#include "platform/linux/socket_wait.h"
#include "platform/platform.h"

enum socket6_kind { kind6_ping, kind6_raw };

// One handle at a time, as for IPv4.
static int echo6_fd = -1;
static socket6_kind echo6_kind = kind6_ping;
static uint16_t echo6_identifier;
static uint16_t echo6_sequence;
static char open6_error[384];

static uint8_t request6[icmp6_header_size + 65535];
static uint8_t received6[65536];
static union {
  cmsghdr header;
  uint8_t bytes[512];
} control6;

int echo6_socket_fd(HANDLE handle) {
  if (echo6_fd < 0 || handle != echo_handle_of(echo6_fd))
    return -1;
  return echo6_fd;
}

BOOL close_echo6_handle(HANDLE handle) {
  int fd = echo6_socket_fd(handle);
  if (fd < 0)
    return FALSE;
  close(fd);
  echo6_fd = -1;
  return TRUE;
}

bool ipv6_echo_available(void) { return true; }

const char *echo6_open_error(void) { return open6_error; }

static int open_ping6_socket(char *why, size_t why_size) {
  int fd = above_standard_streams(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (fd < 0) {
    describe_ping_socket_error(errno, why, why_size);
    return -1;
  }
  // As for IPv4: port 0 makes the kernel pick the identifier now.
  int on = 1;
  sockaddr_in6 local = {};
  local.sin6_family = AF_INET6;
  socklen_t local_size = sizeof local;
  if (setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0 || !stamp_arrivals(fd) ||
      bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) != 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    close(fd);
    return -1;
  }
  echo6_identifier = ntohs(local.sin6_port);
  return fd;
}

static bool attach_identifier6_filter(int fd, uint16_t identifier) {
  // A raw ICMPv6 socket's packet starts at the ICMPv6 header.  Echo replies
  // pass only with our identifier; errors only when the echo request they
  // quote (after their own 8 bytes and the 40 of the IPv6 header) has it.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0), // A = ICMPv6 type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, icmp6_type_echo_reply, 0, 2),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4), // A = identifier of a reply
      BPF_STMT(BPF_JMP | BPF_JA, 1),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, icmp6_header_size + ipv6_header_size + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

static int open_raw6_socket(char *why, size_t why_size) {
  int fd = above_standard_streams(socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6));
  if (fd < 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    return -1;
  }
  uint16_t identifier = static_cast<uint16_t>(echo_random_bits());
  icmp6_filter wanted;
  ICMP6_FILTER_SETBLOCKALL(&wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_echo_reply, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_dest_unreachable, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_packet_too_big, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_time_exceeded, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_param_problem, &wanted);
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &wanted, sizeof wanted) != 0 ||
      !attach_identifier6_filter(fd, identifier) || !stamp_arrivals(fd)) {
    snprintf(why, why_size, "%s", strerror(errno));
    close(fd);
    return -1;
  }
  // Until the filters were attached the socket took in every ICMPv6 message
  // of the host (neighbour discovery among them); the drain before each
  // request empties it.
  echo6_identifier = identifier;
  return fd;
}

HANDLE Icmp6CreateFile(void) {
  // Before the socket exists, as for IPv4.
  make_undumpable();
  open6_error[0] = '\0';
  if (echo6_fd >= 0) {
    snprintf(open6_error, sizeof open6_error, "an ICMPv6 echo handle is already open");
    return INVALID_HANDLE_VALUE;
  }
  char ping_why[160];
  char raw_why[96];
  socket6_kind kind = kind6_ping;
  int fd = open_ping6_socket(ping_why, sizeof ping_why);
  if (fd < 0) {
    kind = kind6_raw;
    fd = open_raw6_socket(raw_why, sizeof raw_why);
  }
  if (fd < 0) {
    snprintf(open6_error, sizeof open6_error,
             "no ICMPv6 socket could be opened: ping socket: %s; raw socket: %s", ping_why,
             raw_why);
    return INVALID_HANDLE_VALUE;
  }
  echo6_fd = fd;
  echo6_kind = kind;
  echo6_sequence = static_cast<uint16_t>(echo_random_bits());
  memset(request6, 0, echo_buffer_touched);
  memset(received6, 0, echo_buffer_touched);
  memset(&control6, 0, sizeof control6);
  return echo_handle_of(fd);
}

static msghdr message6_into(sockaddr_in6 *name, iovec *data) {
  data->iov_base = received6;
  data->iov_len = sizeof received6;
  msghdr message = {};
  message.msg_name = name;
  message.msg_namelen = sizeof *name;
  message.msg_iov = data;
  message.msg_iovlen = 1;
  message.msg_control = control6.bytes;
  message.msg_controllen = sizeof control6.bytes;
  return message;
}

// The normal queue: echo replies (ping socket), every answer (raw socket).
// Anything the kernel stamped before the send answers no request of ours.
static bool read6_packet(int fd, const probe6_identity *probe, int64_t sent_real,
                         probe6_answer *answer, int64_t *received_at) {
  sockaddr_in6 source = {};
  iovec data;
  msghdr message = message6_into(&source, &data);
  // On a ping socket this fails, and clears it, while a socket error is
  // pending: the packet stays for the next read.
  ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
  if (size < 0)
    return false;
  *received_at = monotonic_ns();
  if (message.msg_namelen < sizeof source || source.sin6_family != AF_INET6 ||
      arrived_before(&message, sent_real))
    return false;
  return match6_packet(received6, static_cast<size_t>(size),
                       reinterpret_cast<const uint8_t *>(&source.sin6_addr), probe, answer);
}

// A ping socket's error queue, where time exceeded and unreachable arrive.
static bool read6_error(int fd, const probe6_identity *probe, int64_t sent_real,
                        probe6_answer *answer, int64_t *received_at) {
  sockaddr_in6 quoted_destination = {};
  iovec data;
  msghdr message = message6_into(&quoted_destination, &data);
  ssize_t size = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (size < 0)
    return false;
  *received_at = monotonic_ns();
  if (message.msg_namelen < sizeof quoted_destination || arrived_before(&message, sent_real))
    return false;
  for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_IPV6 || c->cmsg_type != IPV6_RECVERR || c->cmsg_len < CMSG_LEN(0))
      continue;
    return match6_ping_error(received6, static_cast<size_t>(size), CMSG_DATA(c),
                             c->cmsg_len - CMSG_LEN(0), quoted_destination.sin6_family,
                             reinterpret_cast<const uint8_t *>(&quoted_destination.sin6_addr),
                             probe, answer);
  }
  return false;
}

// Everything queued now, on both queues.  The error queue is read first and
// on every wait, where time exceeded and unreachable arrive.  A pending
// socket error (which every ICMPv6 error also leaves) fails one normal read,
// which clears it; the loop then reads on.  Bounded, like the drain.
static bool read6_queued(int fd, const probe6_identity *probe, int64_t sent_real,
                         probe6_answer *answer, int64_t *received_at) {
  if (echo6_kind == kind6_ping) {
    for (int i = 0; i < 4096; ++i) {
      errno = 0;
      if (read6_error(fd, probe, sent_real, answer, received_at))
        return true;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
    }
  }
  for (int i = 0; i < 4096; ++i) {
    errno = 0;
    if (read6_packet(fd, probe, sent_real, answer, received_at))
      return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
  }
  return false;
}

// On a route of namespaces or a LAN the answer is often queued before the
// send returns: one read without waiting saves the poll.  The deadline ends
// the wait whatever keeps arriving (wait_for_socket).
static bool wait6_for_answer(int fd, const probe6_identity *probe, int64_t sent_real,
                             int64_t deadline, probe6_answer *answer, int64_t *received_at) {
  for (;;) {
    if (read6_queued(fd, probe, sent_real, answer, received_at))
      return true;
    if (wait_for_socket(fd, deadline) <= 0)
      return false;
  }
}

// The hop limit and traffic class ride along with each request as control
// data, as IPV6_HOPLIMIT and IPV6_TCLASS (taken by ping and raw sockets), so
// that a new hop costs no setsockopt call.
static bool send6_request(int fd, size_t size, const sockaddr_in6 *to, int hop_limit,
                          int traffic_class, int64_t *sent_at, int64_t *sent_real) {
  iovec data = {request6, size};
  union {
    cmsghdr header;
    uint8_t bytes[CMSG_SPACE(sizeof(int)) * 2];
  } options = {};
  msghdr message = {};
  message.msg_name = const_cast<sockaddr_in6 *>(to);
  message.msg_namelen = sizeof *to;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = options.bytes;
  message.msg_controllen = sizeof options.bytes;
  size_t used = 0;
  cmsghdr *c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_IPV6;
  c->cmsg_type = IPV6_HOPLIMIT;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &hop_limit, sizeof hop_limit);
  used += CMSG_SPACE(sizeof(int));
  if (traffic_class != 0) {
    c = CMSG_NXTHDR(&message, c);
    c->cmsg_level = SOL_IPV6;
    c->cmsg_type = IPV6_TCLASS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &traffic_class, sizeof traffic_class);
    used += CMSG_SPACE(sizeof(int));
  }
  message.msg_controllen = used;
  // A send failed by an earlier answer's pending error is retried there; a
  // failure of the route itself (no route, prohibit, blackhole) is not.
  return send_request(fd, &message, sent_at, sent_real);
}

// What the last Icmp6SendEcho2 stored, for Icmp6ParseReplies.
static const void *stored_buffer = nullptr;
static DWORD stored_replies = 0;

static ULONG status_of_send_error(int error) {
  switch (error) {
  case ENETUNREACH:
    return IP_DEST_NET_UNREACHABLE;
  case EHOSTUNREACH:
    return IP_DEST_HOST_UNREACHABLE;
  case EACCES:
    return IP_DEST_PROHIBITED; // a prohibit route
  default:
    return IP_GENERAL_FAILURE;
  }
}

// On failure the record, where it fits, still tells why (as GetLastError
// would on Windows).
static DWORD fail6(ICMPV6_ECHO_REPLY *reply, DWORD reply_size, ULONG status) {
  if (reply != nullptr && reply_size >= sizeof *reply) {
    memset(reply, 0, sizeof *reply);
    reply->Status = status;
  }
  stored_buffer = reply;
  stored_replies = 0;
  return 0;
}

DWORD Icmp6SendEcho2(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                     PVOID ApcContext, struct sockaddr_in6 *SourceAddress,
                     struct sockaddr_in6 *DestinationAddress, LPVOID RequestData,
                     WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions,
                     LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout) {
  (void)ApcContext;
  (void)SourceAddress; // the route picks the source, as for IPv4
  ICMPV6_ECHO_REPLY *reply = static_cast<ICMPV6_ECHO_REPLY *>(ReplyBuffer);
  if (reply == nullptr ||
      ReplySize < sizeof *reply + icmp6_header_size + RequestSize)
    return fail6(reply, ReplySize, IP_BUF_TOO_SMALL);
  int fd = echo6_socket_fd(IcmpHandle);
  int hop_limit = RequestOptions != nullptr ? RequestOptions->Ttl : -1;
  int traffic_class = RequestOptions != nullptr ? RequestOptions->Tos : 0;
  if (fd < 0 || Event != nullptr || ApcRoutine != nullptr || DestinationAddress == nullptr ||
      DestinationAddress->sin6_family != AF_INET6 || hop_limit == 0 ||
      (RequestSize > 0 && RequestData == nullptr))
    return fail6(reply, ReplySize, IP_BAD_REQ);
  ++echo6_sequence;
  probe6_identity probe;
  memcpy(probe.destination, &DestinationAddress->sin6_addr, 16);
  probe.identifier = echo6_identifier;
  probe.sequence = echo6_sequence;
  request6[0] = icmp6_type_echo_request;
  request6[1] = 0;
  request6[2] = 0; // the kernel fills in the checksum (RFC 4443 2.3)
  request6[3] = 0;
  request6[4] = static_cast<uint8_t>(probe.identifier >> 8);
  request6[5] = static_cast<uint8_t>(probe.identifier);
  request6[6] = static_cast<uint8_t>(probe.sequence >> 8);
  request6[7] = static_cast<uint8_t>(probe.sequence);
  if (RequestSize > 0)
    memcpy(request6 + icmp6_header_size, RequestData, RequestSize);
  size_t request_size = icmp6_header_size + static_cast<size_t>(RequestSize);

  sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_addr = DestinationAddress->sin6_addr;
  to.sin6_scope_id = DestinationAddress->sin6_scope_id;
  // What is queued now answers no request still to be sent.
  drain_socket(fd);
  int64_t sent_at, sent_real;
  if (!send6_request(fd, request_size, &to, hop_limit, traffic_class, &sent_at, &sent_real))
    return fail6(reply, ReplySize, status_of_send_error(errno));
  probe6_answer answer;
  int64_t received_at;
  if (!wait6_for_answer(fd, &probe, sent_real, sent_at + static_cast<int64_t>(Timeout) * 1000000,
                        &answer, &received_at))
    return fail6(reply, ReplySize, IP_REQ_TIMED_OUT);

  uint8_t *stored = static_cast<uint8_t *>(ReplyBuffer) + sizeof *reply;
  size_t room = ReplySize - sizeof *reply;
  size_t stored_size = answer.data_size < room ? answer.data_size : room;
  if (stored_size > 0)
    memcpy(stored, answer.data, stored_size);
  int64_t elapsed = received_at - sent_at;
  memset(reply, 0, sizeof *reply);
  memcpy(reply->Address.sin6_addr, answer.from, 16);
  reply->Status = echo6_status(answer.type, answer.code);
  reply->RoundTripTime = static_cast<unsigned int>(elapsed > 0 ? elapsed / 1000000 : 0);
  stored_buffer = reply;
  stored_replies = 1;
  return 1;
}

DWORD Icmp6ParseReplies(LPVOID ReplyBuffer, DWORD ReplySize) {
  if (ReplyBuffer == nullptr || ReplySize < sizeof(ICMPV6_ECHO_REPLY) ||
      ReplyBuffer != stored_buffer)
    return 0;
  return stored_replies;
}
