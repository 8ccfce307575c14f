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

#include "platform/linux/echo_request.h"
#include "platform/linux/internal.h"
#include "platform/linux/reply_match6.h"
#include "platform/linux/socket_wait.h"
#include "platform/platform.h"

// One state per open handle, as for IPv4.
static echo_buffers buffers6[most_echo_handles];
static local_addresses locals6[most_echo_handles];
static echo_socket echo6[most_echo_handles];
static const char *last_open_error6 = "";

static echo_socket *echo6_of(HANDLE handle) { return echo_socket_of(echo6, handle); }

int echo6_socket_fd(HANDLE handle) {
  echo_socket *s = echo6_of(handle);
  return s != nullptr ? s->fd : -1;
}

BOOL close_echo6_handle(HANDLE handle) {
  echo_socket *s = echo6_of(handle);
  return s != nullptr && echo_close(s, handle);
}

bool ipv6_echo_available(void) { return true; }

const char *echo6_open_error(void) { return last_open_error6; }

bool echo6_answer_icmp(HANDLE handle, uint8_t *type, uint8_t *code) {
  const echo_socket *s = echo6_of(handle);
  return s != nullptr && echo_socket_answer(s, type, code);
}

bool echo6_answer_extension(HANDLE handle, icmp_extension *extension) {
  const echo_socket *s = echo6_of(handle);
  return s != nullptr && echo_socket_extension(s, extension);
}

bool attach_icmp6_filters(int fd, uint16_t identifier) {
  icmp6_filter wanted;
  ICMP6_FILTER_SETBLOCKALL(&wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_echo_reply, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_dest_unreachable, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_packet_too_big, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_time_exceeded, &wanted);
  ICMP6_FILTER_SETPASS(icmp6_type_param_problem, &wanted);
  if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &wanted, sizeof wanted) != 0)
    return false;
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
  return attach_socket_filter(fd, code, sizeof code / sizeof code[0]);
}

HANDLE Icmp6CreateFile(void) {
  return echo_open_one(echo6, buffers6, locals6, AF_INET6, &last_open_error6);
}

// The normal queue: echo replies (ping socket), every answer (raw socket).
// Anything the kernel stamped before the send answers no request of ours.
// On a ping socket the read fails, and clears it, while a socket error is
// pending: the packet stays for the next read.
static bool read6_packet(echo_socket *s, const probe6_identity *probe, int64_t sent_real, probe6_answer *answer,
                         int64_t *received_at) {
  sockaddr_in6 source = {};
  ssize_t size =
      read_normal_queue(s, &source, sizeof source, false, sent_real, received_at);
  if (size < 0)
    return false;
  const uint8_t *from = reinterpret_cast<const uint8_t *>(&source.sin6_addr);
  if (!match6_packet(s->buffers->received, static_cast<size_t>(size), from, probe, answer) &&
      !(read_local_addresses_again(s) &&
        match6_packet(s->buffers->received, static_cast<size_t>(size), from, probe, answer)))
    return false;
  // A ping socket's normal queue has echo replies only.
  s->answer_bytes = answer->type == icmp6_type_echo_reply || s->kind == echo_kind_ping
                        ? answer_bytes_none
                        : answer_bytes_message;
  s->answer_size = static_cast<size_t>(size);
  return true;
}

// A ping socket's error queue, where time exceeded and unreachable arrive.
static bool read6_error(echo_socket *s, const probe6_identity *probe, int64_t sent_real, probe6_answer *answer,
                        int64_t *received_at) {
  sockaddr_in6 quoted_destination = {};
  ssize_t size;
  size_t err_size;
  const uint8_t *err = read_error_queue(s, &quoted_destination, sizeof quoted_destination,
                                        sent_real, &size, &err_size, received_at);
  if (err == nullptr ||
      !match6_ping_error(s->buffers->received, static_cast<size_t>(size), err, err_size,
                         quoted_destination.sin6_family,
                         reinterpret_cast<const uint8_t *>(&quoted_destination.sin6_addr),
                         probe, answer))
    return false;
  s->answer_bytes = answer_bytes_quote;
  s->answer_size = static_cast<size_t>(size);
  s->answer_error = err;
  return true;
}

// Everything queued now, on both queues.  The error queue is read first and
// on every wait, where time exceeded and unreachable arrive.  A pending
// socket error (which every ICMPv6 error also leaves) fails one normal read,
// which clears it; the loop then reads on.  Bounded, like the drain.
static bool read6_queued(echo_socket *s, const probe6_identity *probe, int64_t sent_real, probe6_answer *answer,
                         int64_t *received_at) {
  if (s->kind == echo_kind_ping) {
    for (int i = 0; i < 4096; ++i) {
      errno = 0;
      if (read6_error(s, probe, sent_real, answer, received_at))
        return true;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
    }
  }
  for (int i = 0; i < 4096; ++i) {
    errno = 0;
    if (read6_packet(s, probe, sent_real, answer, received_at))
      return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
  }
  return false;
}

// On a route of namespaces or a LAN the answer is often queued before the
// send returns: one read without waiting saves the poll.  The deadline ends
// the wait whatever keeps arriving (wait_for_socket).
static bool wait6_for_answer(echo_socket *s, const probe6_identity *probe, int64_t sent_real,
                             int64_t deadline, probe6_answer *answer, int64_t *received_at) {
  for (;;) {
    if (read6_queued(s, probe, sent_real, answer, received_at))
      return true;
    const int events = wait_for_socket(s->fd, deadline);
    // At the deadline what is queued already is read to its end (as for
    // IPv4): an answer that came in time is no silence for a thread woken
    // late.
    if (events == 0)
      return read6_queued(s, probe, sent_real, answer, received_at);
    if (events < 0)
      return false;
  }
}

// What the last Icmp6SendEcho2 of this thread stored, for its
// Icmp6ParseReplies: traces on other threads make their own calls between.
static thread_local const void *stored_buffer = nullptr;
static thread_local DWORD stored_replies = 0;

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
  echo_socket *s = echo6_of(IcmpHandle);
  int hop_limit = RequestOptions != nullptr ? RequestOptions->Ttl : -1;
  int traffic_class = RequestOptions != nullptr ? RequestOptions->Tos : 0;
  if (s == nullptr || Event != nullptr || ApcRoutine != nullptr || DestinationAddress == nullptr ||
      DestinationAddress->sin6_family != AF_INET6 || hop_limit == 0 ||
      (RequestSize > 0 && RequestData == nullptr))
    return fail6(reply, ReplySize, IP_BAD_REQ);
  ++s->sequence;
  probe6_identity probe;
  memcpy(probe.destination, &DestinationAddress->sin6_addr, 16);
  probe.identifier = s->identifier;
  probe.sequence = s->sequence;
  probe.data_size = flow_word_size + RequestSize;
  probe.local = s->local;
  size_t request_size = write_flow_request(s, probe.destination, RequestData, RequestSize);

  sockaddr_in6 to = {};
  to.sin6_family = AF_INET6;
  to.sin6_addr = DestinationAddress->sin6_addr;
  to.sin6_scope_id = DestinationAddress->sin6_scope_id;
  int64_t sent_at, sent_real;
  if (!send_echo(s, &to, sizeof to, request_size, hop_limit, traffic_class, &sent_at,
                 &sent_real))
    return fail6(reply, ReplySize, status_of_send_error(AF_INET6, errno));
  probe6_answer answer;
  int64_t received_at;
  if (!wait6_for_answer(s, &probe, sent_real, sent_at + static_cast<int64_t>(Timeout) * 1000000,
                        &answer, &received_at))
    return fail6(reply, ReplySize, IP_REQ_TIMED_OUT);

  size_t echoed_size;
  const uint8_t *echoed = echoed_data(answer.data, answer.data_size, &echoed_size);
  store_echoed(ReplyBuffer, sizeof *reply, ReplySize, echoed, echoed_size);
  memset(reply, 0, sizeof *reply);
  memcpy(reply->Address.sin6_addr, answer.from, 16);
  reply->Status = echo6_status(answer.type, answer.code);
  s->answered = true;
  last_answered_socket = s;
  s->answer_type = answer.type;
  s->answer_code = answer.code;
  reply->RoundTripTime = round_trip_ms(sent_at, received_at);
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
