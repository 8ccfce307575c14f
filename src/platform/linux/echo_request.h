// The shared steps of one echo request, for both address families.  Inline,
// so that each family's request compiles as one piece as it did before they
// shared them: the path of every probe pays no calls for the sharing.
#ifndef HOPSCOPE_PLATFORM_LINUX_ECHO_REQUEST_H
#define HOPSCOPE_PLATFORM_LINUX_ECHO_REQUEST_H

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/linux/internal.h"
#include "platform/linux/reply_match.h"
#include "platform/linux/reply_match6.h"
#include "platform/linux/socket_wait.h"

inline int echo_fd_of(const echo_socket *s, HANDLE handle) {
  if (s->fd < 0 || handle != echo_handle_of(s->fd))
    return -1;
  return s->fd;
}

// A receive into the socket's buffers, its name into `name`.
inline msghdr echo_message_into(echo_socket *s, void *name, socklen_t name_size, iovec *data) {
  data->iov_base = s->buffers->received;
  data->iov_len = sizeof s->buffers->received;
  msghdr message = {};
  message.msg_name = name;
  message.msg_namelen = name_size;
  message.msg_iov = data;
  message.msg_iovlen = 1;
  message.msg_control = s->buffers->control;
  message.msg_controllen = sizeof s->buffers->control;
  return message;
}

inline ULONG round_trip_ms(int64_t sent_at, int64_t received_at) {
  int64_t elapsed = received_at - sent_at;
  return static_cast<ULONG>(elapsed > 0 ? elapsed / 1000000 : 0);
}

// The data of the first control message of this level and type, or null.
inline const uint8_t *control_data(msghdr *message, int level, int type, size_t *size) {
  for (cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != level || c->cmsg_type != type || c->cmsg_len < CMSG_LEN(0))
      continue;
    *size = c->cmsg_len - CMSG_LEN(0);
    return CMSG_DATA(c);
  }
  return nullptr;
}

// One message off the normal queue, without waiting, into s->received and
// `name` (its source, zeroed by the caller).  Returns its size, or -1 when
// none was read (errno tells) or when its name is short or not of the
// family or it came before the last send (`sent_real`, s->sent_at; errno
// untouched).  With `again_after_error` a receive failed by a pending
// socket error, which it clears, is tried once more at once.
inline ssize_t read_normal_queue(echo_socket *s, void *name, socklen_t name_size,
                                 bool again_after_error, int64_t sent_real, int64_t *received_at) {
  iovec data;
  msghdr message = echo_message_into(s, name, name_size, &data);
  ssize_t size = recvmsg(s->fd, &message, MSG_DONTWAIT);
  if (size < 0 && again_after_error && errno != EAGAIN && errno != EINTR) {
    message = echo_message_into(s, name, name_size, &data);
    size = recvmsg(s->fd, &message, MSG_DONTWAIT);
  }
  if (size < 0)
    return -1;
  *received_at = monotonic_ns();
  if (message.msg_namelen < name_size || static_cast<sockaddr *>(name)->sa_family != s->family ||
      arrived_before(&message, sent_real, s->sent_at, *received_at))
    return -1;
  return size;
}

// One message off a ping socket's error queue, without waiting, into
// s->received and `name` (the quoted destination); *size is -1 when none was
// read (errno tells).  Returns its IP_RECVERR or IPV6_RECVERR data, or null
// also when the name is short, it came before the last send (`sent_real`,
// s->sent_at), or it has none.
inline const uint8_t *read_error_queue(echo_socket *s, void *name, socklen_t name_size,
                                       int64_t sent_real, ssize_t *size, size_t *err_size,
                                       int64_t *received_at) {
  iovec data;
  msghdr message = echo_message_into(s, name, name_size, &data);
  *size = recvmsg(s->fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (*size < 0)
    return nullptr;
  *received_at = monotonic_ns();
  if (message.msg_namelen < name_size ||
      arrived_before(&message, sent_real, s->sent_at, *received_at))
    return nullptr;
  bool v6 = s->family == AF_INET6;
  return control_data(&message, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVERR : IP_RECVERR,
                      err_size);
}

// ---- one flow a trace ------------------------------------------------------
// Per-flow balancers hash the first four bytes of the transport header, for
// ICMP its type, code and checksum: requests whose checksum changes with the
// sequence take every path at once, and a trace would join hops of several.
// So each request carries two bytes of data first, the flow word, chosen so
// that the ICMP message sums (RFC 1071, before the complement) to the
// destination's flow sum whatever the identifier and sequence.  IPv4's
// checksum is then the complement of that sum; ICMPv6's adds a pseudo-header
// of both addresses and the length, which one trace does not change.  The
// checksum, of the destination alone, tells a forger nothing of the
// identifier and sequence that the match holds answers to.
enum { flow_word_size = 2 };

// One's-complement addition of 16-bit words (RFC 1071).
inline uint16_t ones_add(uint16_t a, uint16_t b) {
  uint32_t sum = static_cast<uint32_t>(a) + b;
  return static_cast<uint16_t>((sum & 0xffff) + (sum >> 16));
}

// A fixed function of the destination's address alone, the same in every
// run (FNV-1a, folded into 1 .. 0xfffe).  A message whose type is not 0 sums
// to 1 .. 0xffff, one value for each class modulo 0xffff: so every request
// sums to exactly this, however the kernel adds it up.
inline uint16_t flow_sum_of(const uint8_t *address, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ address[i]) * 16777619u;
  return static_cast<uint16_t>(1 + (hash ^ (hash >> 16)) % 0xfffe);
}

// The echo header (checksum left 0), the flow word that brings the message
// to `flow_sum`, and the data into s->request; returns the request's size.
// The identifier written is the socket's: on a ping socket the kernel
// writes the same, its bound port.
inline size_t write_echo_request(echo_socket *s, uint8_t type, uint16_t flow_sum,
                                 const void *data, size_t data_size) {
  uint8_t *request = s->buffers->request;
  request[0] = type;
  request[1] = 0;
  request[2] = 0;
  request[3] = 0;
  request[4] = static_cast<uint8_t>(s->identifier >> 8);
  request[5] = static_cast<uint8_t>(s->identifier);
  request[6] = static_cast<uint8_t>(s->sequence >> 8);
  request[7] = static_cast<uint8_t>(s->sequence);
  uint8_t *after_flow = request + icmp_echo_header_size + flow_word_size;
  uint16_t rest = ones_add(ones_add(static_cast<uint16_t>(type << 8), s->identifier), s->sequence);
  if (data_size > 0) {
    memcpy(after_flow, data, data_size);
    rest = ones_add(rest, static_cast<uint16_t>(~internet_checksum(after_flow, data_size)));
  }
  const uint16_t flow_word = ones_add(flow_sum, static_cast<uint16_t>(~rest));
  request[8] = static_cast<uint8_t>(flow_word >> 8);
  request[9] = static_cast<uint8_t>(flow_word);
  return icmp_echo_header_size + flow_word_size + data_size;
}

// The request to `destination` (network order, 4 or 16 bytes by the
// socket's family) into s->request, one flow with every other request to
// it; returns its size.  The kernel writes the checksum of ICMPv6 (RFC 4443
// 2.3) and of a ping socket; a raw ICMP socket sends ours, the complement
// of the sum.
inline size_t write_flow_request(echo_socket *s, const uint8_t *destination, const void *data,
                                 size_t data_size) {
  const bool v6 = s->family == AF_INET6;
  const uint16_t flow_sum = flow_sum_of(destination, v6 ? 16 : 4);
  const uint8_t type = v6 ? static_cast<uint8_t>(icmp6_type_echo_request)
                          : static_cast<uint8_t>(icmp_type_echo_request);
  const size_t size = write_echo_request(s, type, flow_sum, data, data_size);
  if (!v6 && s->kind == echo_kind_raw) {
    const uint16_t checksum = static_cast<uint16_t>(~flow_sum);
    s->buffers->request[2] = static_cast<uint8_t>(checksum >> 8);
    s->buffers->request[3] = static_cast<uint8_t>(checksum);
  }
  return size;
}

// The data an echo reply carries after the flow word: the caller's.
inline const uint8_t *echoed_data(const uint8_t *data, size_t size, size_t *caller_size) {
  const size_t flow_size = flow_word_size;
  const size_t skipped = size < flow_size ? size : flow_size;
  *caller_size = size - skipped;
  return data + skipped;
}

inline void put_int_option(cmsghdr *c, int level, int type, int value) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &value, sizeof value);
}

// Empties the socket and sends s->request.  The hop limit and traffic class
// ride along as control data, so that a new hop costs no setsockopt call.
// IP_TTL, IP_TOS, IPV6_HOPLIMIT and IPV6_TCLASS are taken by ping and raw
// sockets alike.  Without a TTL an IPv4 request leaves the socket's own;
// IPv6 always sends its hop limit, -1 for the route's.
inline bool send_echo(echo_socket *s, const void *to, socklen_t to_size, size_t size,
                      int hop_limit, int traffic_class, int64_t *sent_at, int64_t *sent_real) {
  bool v6 = s->family == AF_INET6;
  iovec data = {s->buffers->request, size};
  union {
    cmsghdr header;
    uint8_t bytes[CMSG_SPACE(sizeof(int)) * 2];
  } options = {};
  msghdr message = {};
  message.msg_name = const_cast<void *>(to);
  message.msg_namelen = to_size;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  bool with_hop_limit = v6 || hop_limit > 0;
  if (with_hop_limit || traffic_class != 0) {
    message.msg_control = options.bytes;
    message.msg_controllen = sizeof options.bytes;
    size_t used = 0;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    if (with_hop_limit) {
      put_int_option(c, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_HOPLIMIT : IP_TTL, hop_limit);
      used += CMSG_SPACE(sizeof(int));
      c = CMSG_NXTHDR(&message, c);
    }
    if (traffic_class != 0) {
      put_int_option(c, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TCLASS : IP_TOS, traffic_class);
      used += CMSG_SPACE(sizeof(int));
    }
    message.msg_controllen = used;
  }
  // What is queued now came before this request: none of it answers it.
  drain_socket(s->fd);
  s->local_read_for_request = false;
  bool sent = send_request(s->fd, &message, sent_at, sent_real);
  s->sent_at = *sent_at;
  return sent;
}

// An answer the match refused may quote a source address that the host
// took since its addresses were read: they are read again, once a request,
// and true tells that the answer is worth matching again.
inline bool read_local_addresses_again(echo_socket *s) {
  if (s->kind != echo_kind_raw || s->local_read_for_request)
    return false;
  s->local_read_for_request = true;
  const int error = errno; // the callers read on until EAGAIN
  read_local_addresses(s->family, s->local);
  errno = error;
  return true;
}

// Copies echoed data behind the reply record, as much as fits; returns the
// size stored.
inline size_t store_echoed(void *reply_buffer, size_t record_size, DWORD reply_size,
                           const uint8_t *data, size_t data_size) {
  size_t room = reply_size - record_size;
  size_t stored_size = data_size < room ? data_size : room;
  if (stored_size > 0xffff)
    stored_size = 0xffff; // the record's DataSize is 16 bits
  if (stored_size > 0)
    memcpy(static_cast<uint8_t *>(reply_buffer) + record_size, data, stored_size);
  return stored_size;
}

#endif
