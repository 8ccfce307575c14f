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

#include "platform/linux/echo_request.h"
#include "platform/linux/internal.h"
#include "platform/linux/reply_match.h"
#include "platform/linux/socket_wait.h"
#include "platform/platform.h"

// One state per open handle, so that each trace that runs beside others has
// its own socket, identifier and buffers, and no answer is taken by another.
static echo_buffers buffers4[most_echo_handles];
static local_addresses locals4[most_echo_handles];
static echo_socket echo4[most_echo_handles];
static const char *last_open_error4 = "";

static echo_socket *echo4_of(HANDLE handle) { return echo_socket_of(echo4, handle); }

int echo_socket_fd(HANDLE handle) {
  echo_socket *s = echo4_of(handle);
  return s != nullptr ? s->fd : -1;
}

bool attach_icmp_filters(int fd, uint16_t identifier) {
  icmp_filter wanted;
  wanted.data = ~((1u << icmp_type_echo_reply) | (1u << icmp_type_dest_unreachable) |
                  (1u << icmp_type_time_exceeded) | (1u << icmp_type_param_problem));
  if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &wanted, sizeof wanted) != 0)
    return false;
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
  return attach_socket_filter(fd, code, sizeof code / sizeof code[0]);
}

HANDLE IcmpCreateFile(void) {
  return echo_open_one(echo4, buffers4, locals4, AF_INET, &last_open_error4);
}

const char *echo_open_error(void) { return last_open_error4; }

bool echo_answer_icmp(HANDLE handle, uint8_t *type, uint8_t *code) {
  const echo_socket *s = echo4_of(handle);
  if (s != nullptr) return echo_socket_answer(s, type, code);
  return echo6_answer_icmp(handle, type, code);
}

bool echo_answer_extension(HANDLE handle, icmp_extension *extension) {
  const echo_socket *s = last_answered_socket;
  if (s != nullptr && echo_fd_of(s, handle) >= 0) return echo_socket_extension(s, extension);
  s = echo4_of(handle);
  if (s != nullptr) return echo_socket_extension(s, extension);
  return echo6_answer_extension(handle, extension);
}

BOOL IcmpCloseHandle(HANDLE IcmpHandle) {
  echo_socket *s = echo4_of(IcmpHandle);
  if (s != nullptr && echo_close(s, IcmpHandle))
    return TRUE;
  return close_echo6_handle(IcmpHandle);
}

// The raw socket's source is the packet's own, read again from its IP
// header by the match.
static bool read_raw(echo_socket *s, const probe_identity *probe, int64_t sent_real, probe_answer *answer,
                     int64_t *received_at) {
  sockaddr_in source = {};
  ssize_t size =
      read_normal_queue(s, &source, sizeof source, false, sent_real, received_at);
  if (size < 0)
    return false;
  if (!match_raw_packet(s->buffers->received, static_cast<size_t>(size), probe, answer) &&
      !(read_local_addresses_again(s) &&
        match_raw_packet(s->buffers->received, static_cast<size_t>(size), probe, answer)))
    return false;
  s->answer_bytes = answer->type == icmp_type_echo_reply ? answer_bytes_none : answer_bytes_packet;
  s->answer_size = static_cast<size_t>(size);
  return true;
}

// Read again at once after a pending socket error, before errors streaming
// in can set another.
static bool read_ping_reply(echo_socket *s, const probe_identity *probe, int64_t sent_real,
                            probe_answer *answer, int64_t *received_at) {
  sockaddr_in source = {};
  ssize_t size = read_normal_queue(s, &source, sizeof source, true, sent_real, received_at);
  if (size < 0 || !match_ping_reply(s->buffers->received, static_cast<size_t>(size),
                                    source.sin_addr.s_addr, probe, answer))
    return false;
  s->answer_bytes = answer_bytes_none;
  return true;
}

static bool read_ping_error(echo_socket *s, const probe_identity *probe, int64_t sent_real,
                            probe_answer *answer, int64_t *received_at,
                            bool clear_when_empty = true) {
  sockaddr_in quoted_destination = {};
  ssize_t size;
  size_t err_size;
  const uint8_t *err = read_error_queue(s, &quoted_destination, sizeof quoted_destination,
                                        sent_real, &size, &err_size, received_at);
  if (size < 0 && errno == EAGAIN && clear_when_empty)
    clear_socket_error(s->fd); // an error without a message would poll forever
  if (err == nullptr ||
      !match_ping_error(s->buffers->received, static_cast<size_t>(size), err, err_size,
                        quoted_destination.sin_family, quoted_destination.sin_addr.s_addr,
                        probe, answer))
    return false;
  s->answer_bytes = answer_bytes_quote;
  s->answer_size = static_cast<size_t>(size);
  s->answer_error = err;
  return true;
}

static bool read_answer(echo_socket *s, int events, const probe_identity *probe, int64_t sent_real,
                        probe_answer *answer, int64_t *received_at) {
  if (s->kind == echo_kind_raw) {
    if (events & POLLERR)
      clear_socket_error(s->fd);
    return (events & POLLIN) && read_raw(s, probe, sent_real, answer, received_at);
  }
  // The error queue first: a pending socket error would make the normal
  // receive fail instead of returning the packet.
  if ((events & POLLERR) && read_ping_error(s, probe, sent_real, answer, received_at))
    return true;
  return (events & POLLIN) && read_ping_reply(s, probe, sent_real, answer, received_at);
}

// On a route of namespaces or a LAN the answer is often queued before
// sendto returns: one read without waiting then saves the poll.  The error
// queue first, where time-exceeded answers (most probes) arrive.
static bool read_at_once(echo_socket *s, const probe_identity *probe, int64_t sent_real,
                         probe_answer *answer, int64_t *received_at) {
  if (s->kind == echo_kind_raw)
    return read_raw(s, probe, sent_real, answer, received_at);
  return read_ping_error(s, probe, sent_real, answer, received_at, false) ||
         read_ping_reply(s, probe, sent_real, answer, received_at);
}

// At the deadline what is queued already is read to its end, on both
// queues: a thread woken late on a loaded machine, or behind others'
// packets on a raw socket, must not take an answer that came in time for a
// silence (the responder spent its budget on it).  The error queue to its
// end first: late errors of earlier probes may lie ahead of ours while the
// normal queue is empty.  Bounded, so that a flood ends it.
static bool read_queued_at_deadline(echo_socket *s, const probe_identity *probe,
                                    int64_t sent_real, probe_answer *answer,
                                    int64_t *received_at) {
  if (s->kind == echo_kind_ping) {
    for (int i = 0; i < 4096; ++i) {
      errno = 0;
      if (read_ping_error(s, probe, sent_real, answer, received_at, false))
        return true;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
    }
  }
  for (int i = 0; i < 4096; ++i) {
    errno = 0;
    const bool read = s->kind == echo_kind_raw
                          ? read_raw(s, probe, sent_real, answer, received_at)
                          : read_ping_reply(s, probe, sent_real, answer, received_at);
    if (read)
      return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return false;
  }
  return false;
}

static bool wait_for_answer(echo_socket *s, const probe_identity *probe, int64_t sent_real,
                            int64_t deadline, probe_answer *answer, int64_t *received_at) {
  if (read_at_once(s, probe, sent_real, answer, received_at))
    return true;
  for (;;) {
    int events = wait_for_socket(s->fd, deadline);
    if (events == 0)
      return read_queued_at_deadline(s, probe, sent_real, answer, received_at);
    if (events < 0)
      return false;
    if (read_answer(s, events, probe, sent_real, answer, received_at))
      return true;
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
  echo_socket *s = echo4_of(IcmpHandle);
  int ttl = RequestOptions != nullptr ? RequestOptions->Ttl : -1;
  int tos = RequestOptions != nullptr ? RequestOptions->Tos : 0;
  if (s == nullptr || ttl == 0 || (RequestSize > 0 && RequestData == nullptr))
    return fail(reply, ReplySize, IP_BAD_REQ);
  ++s->sequence;
  probe_identity probe = {DestinationAddress, s->identifier, s->sequence, s->local};
  size_t request_size = write_flow_request(
      s, reinterpret_cast<const uint8_t *>(&DestinationAddress), RequestData, RequestSize);

  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = DestinationAddress;
  int64_t sent_at;
  int64_t sent_real;
  if (!send_echo(s, &to, sizeof to, request_size, ttl, tos, &sent_at, &sent_real))
    return fail(reply, ReplySize, status_of_send_error(AF_INET, errno));
  probe_answer answer;
  int64_t received_at;
  if (!wait_for_answer(s, &probe, sent_real, sent_at + static_cast<int64_t>(Timeout) * 1000000,
                       &answer, &received_at))
    return fail(reply, ReplySize, IP_REQ_TIMED_OUT);

  size_t echoed_size;
  const uint8_t *echoed = echoed_data(answer.data, answer.data_size, &echoed_size);
  size_t stored_size = store_echoed(ReplyBuffer, sizeof *reply, ReplySize, echoed, echoed_size);
  memset(reply, 0, sizeof *reply);
  reply->Address = answer.from;
  reply->Status = echo_status(answer.type, answer.code);
  s->answered = true;
  last_answered_socket = s;
  s->answer_type = answer.type;
  s->answer_code = answer.code;
  reply->RoundTripTime = round_trip_ms(sent_at, received_at);
  reply->DataSize = static_cast<USHORT>(stored_size);
  reply->Data = static_cast<uint8_t *>(ReplyBuffer) + sizeof *reply;
  reply->Options.Ttl = answer.ttl;
  reply->Options.Tos = answer.tos;
  return 1;
}
