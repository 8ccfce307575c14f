#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/linux/internal.h"
#include "platform/linux/socket_wait.h"

HANDLE echo_handle_of(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

uint32_t echo_random_bits(void) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
    value = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(monotonic_ns());
  return value;
}

static void read_ping_group_range(char *text, size_t size) {
  text[0] = '\0';
  int fd = open("/proc/sys/net/ipv4/ping_group_range", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n < 0)
    n = 0;
  text[n] = '\0';
  for (ssize_t i = 0; i < n; ++i)
    if (text[i] == '\t' || text[i] == '\n')
      text[i] = ' ';
  while (n > 0 && text[n - 1] == ' ')
    text[--n] = '\0';
}

void describe_ping_socket_error(int error, char *why, size_t why_size) {
  if (error == EACCES) {
    char range[64];
    read_ping_group_range(range, sizeof range);
    snprintf(why, why_size, "%s (group %u is outside net.ipv4.ping_group_range %s)",
             strerror(error), static_cast<unsigned>(getegid()), range);
  } else {
    snprintf(why, why_size, "%s", strerror(error));
  }
}

static int open_ping_socket(echo_socket *s, char *why, size_t why_size) {
  bool v6 = s->family == AF_INET6;
  int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  int fd = above_standard_streams(socket(s->family, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  if (fd < 0) {
    describe_ping_socket_error(errno, why, why_size);
    return -1;
  }
  // Binding to port 0 makes the kernel pick the identifier now, so that it
  // is known before the first request.
  int on = 1;
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } local = {};
  local.any.sa_family = static_cast<sa_family_t>(s->family);
  socklen_t local_size = v6 ? sizeof local.v6 : sizeof local.v4;
  bool ok = v6 ? setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) == 0
               : setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) == 0;
  if (!ok || !stamp_arrivals(fd) || bind(fd, &local.any, local_size) != 0 ||
      getsockname(fd, &local.any, &local_size) != 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    close(fd);
    return -1;
  }
  s->identifier = ntohs(v6 ? local.v6.sin6_port : local.v4.sin_port);
  return fd;
}

bool attach_socket_filter(int fd, sock_filter *code, size_t count) {
  sock_fprog program = {static_cast<unsigned short>(count), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

static int open_raw_socket(echo_socket *s, char *why, size_t why_size) {
  bool v6 = s->family == AF_INET6;
  int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  int fd = above_standard_streams(socket(s->family, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (fd < 0) {
    snprintf(why, why_size, "%s", strerror(errno));
    return -1;
  }
  uint16_t identifier = static_cast<uint16_t>(echo_random_bits());
  bool filtered = v6 ? attach_icmp6_filters(fd, identifier) : attach_icmp_filters(fd, identifier);
  if (!filtered || !stamp_arrivals(fd)) {
    snprintf(why, why_size, "%s", strerror(errno));
    close(fd);
    return -1;
  }
  // Until the filters were attached the socket took in every message of its
  // protocol that the host received (for ICMPv6, neighbour discovery among
  // them); the drain before each request empties it.
  s->identifier = identifier;
  return fd;
}

HANDLE echo_open(echo_socket *s) {
  // Before the socket exists: a raw socket that another process of the
  // same user can take is a raw socket for that user.
  make_undumpable();
  const char *protocol = s->family == AF_INET6 ? "ICMPv6" : "ICMP";
  s->open_error[0] = '\0';
  if (s->fd >= 0) {
    snprintf(s->open_error, sizeof s->open_error, "an %s echo handle is already open", protocol);
    return INVALID_HANDLE_VALUE;
  }
  char ping_why[160];
  char raw_why[96];
  echo_kind kind = echo_kind_ping;
  int fd = open_ping_socket(s, ping_why, sizeof ping_why);
  if (fd < 0) {
    kind = echo_kind_raw;
    fd = open_raw_socket(s, raw_why, sizeof raw_why);
  }
  if (fd < 0) {
    snprintf(s->open_error, sizeof s->open_error,
             "no %s socket could be opened: ping socket: %s; raw socket: %s", protocol, ping_why,
             raw_why);
    return INVALID_HANDLE_VALUE;
  }
  s->fd = fd;
  s->kind = kind;
  s->sequence = static_cast<uint16_t>(echo_random_bits());
  memset(s->buffers->request, 0, echo_buffer_touched);
  memset(s->buffers->received, 0, echo_buffer_touched);
  memset(&s->buffers->control, 0, sizeof s->buffers->control);
  return echo_handle_of(fd);
}

int echo_fd_of(const echo_socket *s, HANDLE handle) {
  if (s->fd < 0 || handle != echo_handle_of(s->fd))
    return -1;
  return s->fd;
}

BOOL echo_close(echo_socket *s, HANDLE handle) {
  int fd = echo_fd_of(s, handle);
  if (fd < 0)
    return FALSE;
  close(fd);
  s->fd = -1;
  return TRUE;
}

msghdr echo_message_into(echo_socket *s, void *name, socklen_t name_size, iovec *data) {
  data->iov_base = s->buffers->received;
  data->iov_len = sizeof s->buffers->received;
  msghdr message = {};
  message.msg_name = name;
  message.msg_namelen = name_size;
  message.msg_iov = data;
  message.msg_iovlen = 1;
  message.msg_control = s->buffers->control.bytes;
  message.msg_controllen = sizeof s->buffers->control.bytes;
  return message;
}

const uint8_t *control_data(msghdr *message, int level, int type, size_t *size) {
  for (cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != level || c->cmsg_type != type || c->cmsg_len < CMSG_LEN(0))
      continue;
    *size = c->cmsg_len - CMSG_LEN(0);
    return CMSG_DATA(c);
  }
  return nullptr;
}

ssize_t read_normal_queue(echo_socket *s, void *name, socklen_t name_size,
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
      arrived_before(&message, sent_real))
    return -1;
  return size;
}

const uint8_t *read_error_queue(echo_socket *s, void *name, socklen_t name_size,
                                int64_t sent_real, ssize_t *size, size_t *err_size,
                                int64_t *received_at) {
  iovec data;
  msghdr message = echo_message_into(s, name, name_size, &data);
  *size = recvmsg(s->fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  if (*size < 0)
    return nullptr;
  *received_at = monotonic_ns();
  if (message.msg_namelen < name_size || arrived_before(&message, sent_real))
    return nullptr;
  bool v6 = s->family == AF_INET6;
  return control_data(&message, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_RECVERR : IP_RECVERR,
                      err_size);
}

size_t write_echo_request(echo_socket *s, uint8_t type, const void *data, size_t data_size) {
  uint8_t *request = s->buffers->request;
  request[0] = type;
  request[1] = 0;
  request[2] = 0;
  request[3] = 0;
  request[4] = static_cast<uint8_t>(s->identifier >> 8);
  request[5] = static_cast<uint8_t>(s->identifier);
  request[6] = static_cast<uint8_t>(s->sequence >> 8);
  request[7] = static_cast<uint8_t>(s->sequence);
  if (data_size > 0)
    memcpy(request + 8, data, data_size);
  return 8 + data_size;
}

static void put_int_option(cmsghdr *c, int level, int type, int value) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &value, sizeof value);
}

// IP_TTL, IP_TOS, IPV6_HOPLIMIT and IPV6_TCLASS are taken by ping and raw
// sockets alike.  Without a TTL an IPv4 request leaves the socket's own;
// IPv6 always sends its hop limit, -1 for the route's.
bool send_echo(echo_socket *s, const void *to, socklen_t to_size, size_t size,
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
  return send_request(s->fd, &message, sent_at, sent_real);
}

ULONG status_of_send_error(int family, int error) {
  switch (error) {
  case ENETUNREACH:
    return IP_DEST_NET_UNREACHABLE;
  case EHOSTUNREACH:
    return IP_DEST_HOST_UNREACHABLE;
  case EACCES:
    // a prohibit route, on IPv6
    return family == AF_INET6 ? IP_DEST_PROHIBITED : IP_GENERAL_FAILURE;
  default:
    return IP_GENERAL_FAILURE;
  }
}

size_t store_echoed(void *reply_buffer, size_t record_size, DWORD reply_size,
                    const uint8_t *data, size_t data_size) {
  size_t room = reply_size - record_size;
  size_t stored_size = data_size < room ? data_size : room;
  if (stored_size > 0xffff)
    stored_size = 0xffff; // the record's DataSize is 16 bits
  if (stored_size > 0)
    memcpy(static_cast<uint8_t *>(reply_buffer) + record_size, data, stored_size);
  return stored_size;
}

ULONG round_trip_ms(int64_t sent_at, int64_t received_at) {
  int64_t elapsed = received_at - sent_at;
  return static_cast<ULONG>(elapsed > 0 ? elapsed / 1000000 : 0);
}
