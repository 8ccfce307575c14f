#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <linux/filter.h>
#include <linux/icmp.h>

#include "platform/linux/internal.h"
#include "platform/linux/reply_match.h"
#include "platform/linux/socket_wait.h"
#include "platform/platform.h"

enum socket_kind { kind_ping, kind_raw };

// One handle at a time: IcmpCreateFile refuses a second one while the first
// is open, so that a handle the caller holds is never replaced under it.
static int echo_fd = -1;
static socket_kind echo_kind = kind_ping;
static uint16_t echo_identifier;
static uint16_t echo_sequence;
static char open_error[384];

static uint8_t request[icmp_echo_header_size + 65535];
static uint8_t received[65536];
static union {
  cmsghdr header;
  uint8_t bytes[512];
} control;

int echo_socket_fd(HANDLE handle) {
  if (echo_fd < 0 || handle != echo_handle_of(echo_fd))
    return -1;
  return echo_fd;
}

static int open_ping_socket(char *why, size_t why_size) {
  int fd = above_standard_streams(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd < 0) {
    describe_ping_socket_error(errno, why, why_size);
    return -1;
  }
  // Binding to port 0 makes the kernel pick the identifier now, so that it
  // is known before the first request.
  int on = 1;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  socklen_t local_size = sizeof local;
  if (setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0 || !stamp_arrivals(fd) ||
      bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_size) != 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    close(fd);
    return -1;
  }
  echo_identifier = ntohs(local.sin_port);
  return fd;
}

static bool attach_identifier_filter(int fd, uint16_t identifier) {
  // The packet starts at its IP header.  Echo replies pass only with our
  // identifier; errors only when the echo header they quote has it.  X is
  // set so that the identifier is at X + 12 in both cases.
  sock_filter code[] = {
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),           // X = IP header size
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),            // A = ICMP type
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, icmp_type_echo_reply, 0, 4),
      BPF_STMT(BPF_MISC | BPF_TXA, 0),
      BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 8),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),                  // X = header size - 8
      BPF_STMT(BPF_JMP | BPF_JA, 5),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),            // quoted IP version, IHL
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
      BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),                  // X = both header sizes
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 12),           // A = identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

static int open_raw_socket(char *why, size_t why_size) {
  int fd = above_standard_streams(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (fd < 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    return -1;
  }
  uint16_t identifier = static_cast<uint16_t>(echo_random_bits());
  icmp_filter wanted;
  wanted.data = ~((1u << icmp_type_echo_reply) | (1u << icmp_type_dest_unreachable) |
                  (1u << icmp_type_source_quench) | (1u << icmp_type_time_exceeded) |
                  (1u << icmp_type_param_problem));
  if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &wanted, sizeof wanted) != 0 ||
      !attach_identifier_filter(fd, identifier) || !stamp_arrivals(fd)) {
    snprintf(why, why_size, "%s", strerror(errno));
    close(fd);
    return -1;
  }
  // Until the filters were attached the socket took in every ICMP message
  // the host received; the drain before each request empties it.
  echo_identifier = identifier;
  return fd;
}

HANDLE IcmpCreateFile(void) {
  // Before the socket exists: a raw socket that another process of the
  // same user can take is a raw socket for that user.
  make_undumpable();
  open_error[0] = '\0';
  if (echo_fd >= 0) {
    snprintf(open_error, sizeof open_error, "an ICMP echo handle is already open");
    return INVALID_HANDLE_VALUE;
  }
  char ping_why[160];
  char raw_why[96];
  socket_kind kind = kind_ping;
  int fd = open_ping_socket(ping_why, sizeof ping_why);
  if (fd < 0) {
    kind = kind_raw;
    fd = open_raw_socket(raw_why, sizeof raw_why);
  }
  if (fd < 0) {
    snprintf(open_error, sizeof open_error,
             "no ICMP socket could be opened: ping socket: %s; raw socket: %s", ping_why,
             raw_why);
    return INVALID_HANDLE_VALUE;
  }
  echo_fd = fd;
  echo_kind = kind;
  echo_sequence = static_cast<uint16_t>(echo_random_bits());
  memset(request, 0, echo_buffer_touched);
  memset(received, 0, echo_buffer_touched);
  memset(&control, 0, sizeof control);
  return echo_handle_of(fd);
}

const char *echo_open_error(void) { return open_error; }

BOOL IcmpCloseHandle(HANDLE IcmpHandle) {
  int fd = echo_socket_fd(IcmpHandle);
  if (fd < 0)
    return close_echo6_handle(IcmpHandle);
  close(fd);
  echo_fd = -1;
  return TRUE;
}

static msghdr message_into(sockaddr_in *name, iovec *data) {
  data->iov_base = received;
  data->iov_len = sizeof received;
  msghdr message = {};
  message.msg_name = name;
  message.msg_namelen = sizeof *name;
  message.msg_iov = data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  return message;
}

static bool read_raw(int fd, const probe_identity *probe, int64_t sent_real,
                     probe_answer *answer, int64_t *received_at) {
  sockaddr_in source;
  iovec data;
  msghdr message = message_into(&source, &data);
  ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
  if (size < 0)
    return false;
  *received_at = monotonic_ns();
  if (arrived_before(&message, sent_real))
    return false;
  return match_raw_packet(received, static_cast<size_t>(size), probe, answer);
}

static bool read_ping_reply(int fd, const probe_identity *probe, int64_t sent_real,
                            probe_answer *answer, int64_t *received_at) {
  sockaddr_in source = {};
  iovec data;
  msghdr message = message_into(&source, &data);
  // Fails, and clears it, when a socket error is pending: the packet stays,
  // and is read at once, before errors streaming in can set another.
  ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT);
  if (size < 0 && errno != EAGAIN && errno != EINTR) {
    message = message_into(&source, &data);
    size = recvmsg(fd, &message, MSG_DONTWAIT);
  }
  if (size < 0)
    return false;
  *received_at = monotonic_ns();
  if (message.msg_namelen < sizeof source || source.sin_family != AF_INET ||
      arrived_before(&message, sent_real))
    return false;
  return match_ping_reply(received, static_cast<size_t>(size), source.sin_addr.s_addr, probe,
                          answer);
}

static bool read_ping_error(int fd, const probe_identity *probe, int64_t sent_real,
                            probe_answer *answer, int64_t *received_at,
                            bool clear_when_empty = true) {
  sockaddr_in quoted_destination = {};
  iovec data;
  msghdr message = message_into(&quoted_destination, &data);
  ssize_t size = recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (size < 0) {
    if (errno == EAGAIN && clear_when_empty)
      clear_socket_error(fd); // an error without a message would poll forever
    return false;
  }
  *received_at = monotonic_ns();
  if (message.msg_namelen < sizeof quoted_destination || arrived_before(&message, sent_real))
    return false;
  for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR || c->cmsg_len < CMSG_LEN(0))
      continue;
    return match_ping_error(received, static_cast<size_t>(size), CMSG_DATA(c),
                            c->cmsg_len - CMSG_LEN(0), quoted_destination.sin_family,
                            quoted_destination.sin_addr.s_addr, probe, answer);
  }
  return false;
}

static bool read_answer(int fd, int events, const probe_identity *probe, int64_t sent_real,
                        probe_answer *answer, int64_t *received_at) {
  if (echo_kind == kind_raw) {
    if (events & POLLERR)
      clear_socket_error(fd);
    return (events & POLLIN) && read_raw(fd, probe, sent_real, answer, received_at);
  }
  // The error queue first: a pending socket error would make the normal
  // receive fail instead of returning the packet.
  if ((events & POLLERR) && read_ping_error(fd, probe, sent_real, answer, received_at))
    return true;
  return (events & POLLIN) && read_ping_reply(fd, probe, sent_real, answer, received_at);
}

// On a route of namespaces or a LAN the answer is often queued before
// sendto returns: one read without waiting then saves the poll.  The error
// queue first, where time-exceeded answers (most probes) arrive.
static bool read_at_once(int fd, const probe_identity *probe, int64_t sent_real,
                         probe_answer *answer, int64_t *received_at) {
  if (echo_kind == kind_raw)
    return read_raw(fd, probe, sent_real, answer, received_at);
  return read_ping_error(fd, probe, sent_real, answer, received_at, false) ||
         read_ping_reply(fd, probe, sent_real, answer, received_at);
}

static bool wait_for_answer(int fd, const probe_identity *probe, int64_t sent_real,
                            int64_t deadline, probe_answer *answer, int64_t *received_at) {
  if (read_at_once(fd, probe, sent_real, answer, received_at))
    return true;
  for (;;) {
    int events = wait_for_socket(fd, deadline);
    if (events <= 0)
      return false;
    if (read_answer(fd, events, probe, sent_real, answer, received_at))
      return true;
  }
}

// The TTL and TOS ride along with each request as control data, so that a
// new hop costs no setsockopt call (IP_TTL and IP_TOS control messages are
// taken by ping and raw sockets alike).
static bool send_echo_request(int fd, size_t size, IPAddr destination, int ttl, int tos,
                              int64_t *sent_at, int64_t *sent_real) {
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  iovec data = {request, size};
  union {
    cmsghdr header;
    uint8_t bytes[CMSG_SPACE(sizeof(int)) * 2];
  } options = {};
  msghdr message = {};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  size_t used = 0;
  if (ttl > 0 || tos != 0) {
    message.msg_control = options.bytes;
    message.msg_controllen = sizeof options.bytes;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    if (ttl > 0) {
      c->cmsg_level = SOL_IP;
      c->cmsg_type = IP_TTL;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
      used += CMSG_SPACE(sizeof(int));
      c = CMSG_NXTHDR(&message, c);
    }
    if (tos != 0) {
      c->cmsg_level = SOL_IP;
      c->cmsg_type = IP_TOS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &tos, sizeof tos);
      used += CMSG_SPACE(sizeof(int));
    }
    message.msg_controllen = used;
  }
  // What is queued now came before this request: none of it answers it.
  drain_socket(fd);
  return send_request(fd, &message, sent_at, sent_real);
}

static ULONG status_of_send_error(int error) {
  switch (error) {
  case ENETUNREACH:
    return IP_DEST_NET_UNREACHABLE;
  case EHOSTUNREACH:
    return IP_DEST_HOST_UNREACHABLE;
  default:
    return IP_GENERAL_FAILURE;
  }
}

// On failure the record, where it fits, still tells why (as GetLastError
// would on Windows): IP_REQ_TIMED_OUT, IP_BUF_TOO_SMALL, ...
static DWORD fail(ICMP_ECHO_REPLY *reply, DWORD reply_size, ULONG status) {
  if (reply != nullptr && reply_size >= sizeof *reply) {
    memset(reply, 0, sizeof *reply);
    reply->Status = status;
  }
  return 0;
}

DWORD IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, LPVOID RequestData,
                   WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions,
                   LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout) {
  ICMP_ECHO_REPLY *reply = static_cast<ICMP_ECHO_REPLY *>(ReplyBuffer);
  // Room for the record, the echoed data and an ICMP error's 8 bytes.
  if (reply == nullptr ||
      ReplySize < sizeof *reply + icmp_echo_header_size + RequestSize)
    return fail(reply, ReplySize, IP_BUF_TOO_SMALL);
  int fd = echo_socket_fd(IcmpHandle);
  int ttl = RequestOptions != nullptr ? RequestOptions->Ttl : -1;
  int tos = RequestOptions != nullptr ? RequestOptions->Tos : 0;
  if (fd < 0 || ttl == 0 || (RequestSize > 0 && RequestData == nullptr))
    return fail(reply, ReplySize, IP_BAD_REQ);
  ++echo_sequence;
  probe_identity probe = {DestinationAddress, echo_identifier, echo_sequence};
  request[0] = icmp_type_echo_request;
  request[1] = 0;
  request[2] = 0;
  request[3] = 0;
  request[4] = static_cast<uint8_t>(probe.identifier >> 8);
  request[5] = static_cast<uint8_t>(probe.identifier);
  request[6] = static_cast<uint8_t>(probe.sequence >> 8);
  request[7] = static_cast<uint8_t>(probe.sequence);
  if (RequestSize > 0)
    memcpy(request + icmp_echo_header_size, RequestData, RequestSize);
  size_t request_size = icmp_echo_header_size + static_cast<size_t>(RequestSize);
  uint16_t checksum = internet_checksum(request, request_size);
  request[2] = static_cast<uint8_t>(checksum >> 8);
  request[3] = static_cast<uint8_t>(checksum);

  int64_t sent_at;
  int64_t sent_real;
  if (!send_echo_request(fd, request_size, DestinationAddress, ttl, tos, &sent_at, &sent_real))
    return fail(reply, ReplySize, status_of_send_error(errno));
  probe_answer answer;
  int64_t received_at;
  if (!wait_for_answer(fd, &probe, sent_real, sent_at + static_cast<int64_t>(Timeout) * 1000000,
                       &answer, &received_at))
    return fail(reply, ReplySize, IP_REQ_TIMED_OUT);

  uint8_t *stored = static_cast<uint8_t *>(ReplyBuffer) + sizeof *reply;
  size_t room = ReplySize - sizeof *reply;
  size_t stored_size = answer.data_size < room ? answer.data_size : room;
  if (stored_size > 0xffff)
    stored_size = 0xffff;
  if (stored_size > 0)
    memcpy(stored, answer.data, stored_size);
  int64_t elapsed = received_at - sent_at;
  memset(reply, 0, sizeof *reply);
  reply->Address = answer.from;
  reply->Status = echo_status(answer.type, answer.code);
  reply->RoundTripTime = static_cast<ULONG>(elapsed > 0 ? elapsed / 1000000 : 0);
  reply->DataSize = static_cast<USHORT>(stored_size);
  reply->Data = stored;
  reply->Options.Ttl = answer.ttl;
  reply->Options.Tos = answer.tos;
  return 1;
}
