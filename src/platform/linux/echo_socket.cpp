#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <linux/errqueue.h>

#include "platform/linux/echo_request.h"
#include "platform/linux/icmp_extension.h"
#include "platform/linux/internal.h"
#include "platform/linux/socket_wait.h"

// Linux 5.9's, for C libraries whose headers lack them.
#ifndef IP_RECVERR_RFC4884
#define IP_RECVERR_RFC4884 26
#endif
#ifndef IPV6_RECVERR_RFC4884
#define IPV6_RECVERR_RFC4884 31
#endif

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

// Drawn from the kernel a few at a time: an open takes two or three draws
// (identifier or port, first sequence), one system call between them.
uint32_t echo_random_bits(void) {
  enum { pool_size = 8 };
  static thread_local uint32_t pool[pool_size];
  static thread_local int left = 0;
  if (left == 0) {
    if (getrandom(pool, sizeof pool, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof pool))
      return static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(monotonic_ns());
    left = pool_size;
  }
  const uint32_t value = pool[--left];
  pool[left] = 0; // a value handed out is not kept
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

// A ping socket's identifier is its local port.  Left to the kernel
// (port 0) it is handed out in sequence, so that whoever saw one run knows
// the next run's; a random one leaves an off-path forger to guess it and
// the sequence together.  Ping sockets are made with SO_REUSEADDR set,
// which lets a bind share a port another ping socket holds (and the first
// of them takes the other's replies): it is cleared first, so that the
// port is ours alone.  A port another socket holds is tried again with
// other bits; only when every try clashes does the kernel pick.
static bool bind_random_identifier(int fd, int family, uint16_t *identifier) {
  int off = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0)
    return false;
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } local;
  bool v6 = family == AF_INET6;
  socklen_t local_size = v6 ? sizeof local.v6 : sizeof local.v4;
  enum { identifier_tries = 16 };
  bool bound = false;
  for (int attempt = 0; attempt <= identifier_tries && !bound; ++attempt) {
    uint16_t port = 0; // the last try: the kernel's pick
    while (attempt < identifier_tries && port == 0)
      port = static_cast<uint16_t>(echo_random_bits());
    memset(&local, 0, sizeof local);
    local.any.sa_family = static_cast<sa_family_t>(family);
    if (v6)
      local.v6.sin6_port = htons(port);
    else
      local.v4.sin_port = htons(port);
    bound = bind(fd, &local.any, local_size) == 0;
    if (!bound && errno != EADDRINUSE)
      return false;
  }
  if (!bound || getsockname(fd, &local.any, &local_size) != 0)
    return false;
  *identifier = ntohs(v6 ? local.v6.sin6_port : local.v4.sin_port);
  return true;
}

// A ping socket refused is told (why, from socket_error) only if the raw
// socket fails too: as root the raw one opens, and the group range is never
// read.
static int open_ping_socket(echo_socket *s, char *why, size_t why_size, int *socket_error) {
  bool v6 = s->family == AF_INET6;
  int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  *socket_error = 0;
  int fd = above_standard_streams(socket(s->family, SOCK_DGRAM | SOCK_CLOEXEC, protocol));
  if (fd < 0) {
    *socket_error = errno;
    return -1;
  }
  int on = 1;
  bool ok = v6 ? setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) == 0
               : setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) == 0;
  // Where the quote ends, for the extension after it: without it (before
  // Linux 5.9) only the old layout is found.
  if (ok) {
    if (v6)
      setsockopt(fd, SOL_IPV6, IPV6_RECVERR_RFC4884, &on, sizeof on);
    else
      setsockopt(fd, SOL_IP, IP_RECVERR_RFC4884, &on, sizeof on);
  }
  if (!ok || !stamp_arrivals(fd) || !bind_random_identifier(fd, s->family, &s->identifier)) {
    snprintf(why, why_size, "%s", strerror(errno));
    close(fd);
    return -1;
  }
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

// Linux labels each IPv6 flow with a hash of its addresses, protocol, ICMP
// type and code under a key drawn at boot: the label stays for a trace, but
// changes with a reboot, and a balancer that hashes it would move a
// monitored route.  With automatic labels off for the socket every request
// carries label 0 (RFC 6437: unlabelled), in every run.  Where the host
// forces them (net.ipv6.auto_flowlabels=3), or the option is unknown, the
// kernel's own label stays, still one for the whole trace.
static void keep_flow_label_zero(int fd) {
  int off = 0;
  (void)setsockopt(fd, IPPROTO_IPV6, IPV6_AUTOFLOWLABEL, &off, sizeof off);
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
  int ping_error = 0;
  int fd = open_ping_socket(s, ping_why, sizeof ping_why, &ping_error);
  if (fd < 0) {
    kind = echo_kind_raw;
    fd = open_raw_socket(s, raw_why, sizeof raw_why);
  }
  if (fd < 0) {
    if (ping_error != 0) describe_ping_socket_error(ping_error, ping_why, sizeof ping_why);
    snprintf(s->open_error, sizeof s->open_error,
             "no %s socket could be opened: ping socket: %s; raw socket: %s", protocol, ping_why,
             raw_why);
    return INVALID_HANDLE_VALUE;
  }
  if (s->family == AF_INET6)
    keep_flow_label_zero(fd);
  s->fd = fd;
  s->kind = kind;
  read_local_addresses(s->family, s->local);
  s->sequence = static_cast<uint16_t>(echo_random_bits());
  memset(s->buffers->request, 0, echo_buffer_touched);
  memset(s->buffers->received, 0, echo_buffer_touched);
  memset(s->buffers->control, 0, sizeof s->buffers->control);
  return echo_handle_of(fd);
}

HANDLE echo_open_one(echo_socket *table, echo_buffers *buffers, local_addresses *locals,
                     int family, const char **last_error) {
  static char full[2][96];
  const int index = family == AF_INET6 ? 1 : 0;
  for (int i = 0; i < most_echo_handles; ++i) {
    echo_socket *s = &table[i];
    if (s->fd >= 0)
      continue;
    s->family = family;
    s->buffers = &buffers[i];
    s->local = &locals[i];
    HANDLE handle = echo_open(s);
    *last_error = s->open_error;
    return handle;
  }
  snprintf(full[index], sizeof full[index], "no more than %d %s echo handles may be open",
           static_cast<int>(most_echo_handles), family == AF_INET6 ? "ICMPv6" : "ICMP");
  *last_error = full[index];
  return INVALID_HANDLE_VALUE;
}

echo_socket *echo_socket_of(echo_socket *table, HANDLE handle) {
  // The first entry first: a run that traces one host at a time uses no other.
  for (int i = 0; i < most_echo_handles; ++i)
    if (echo_fd_of(&table[i], handle) >= 0)
      return &table[i];
  return nullptr;
}

BOOL echo_close(echo_socket *s, HANDLE handle) {
  int fd = echo_fd_of(s, handle);
  if (fd < 0)
    return FALSE;
  close(fd);
  s->fd = -1;
  s->answered = false;
  return TRUE;
}

bool echo_socket_answer(const echo_socket *s, uint8_t *type, uint8_t *code) {
  if (!s->answered) return false;
  *type = s->answer_type;
  *code = s->answer_code;
  return true;
}

thread_local const echo_socket *last_answered_socket = nullptr;

bool echo_socket_extension(const echo_socket *s, icmp_extension *extension) {
  if (!s->answered || s->answer_bytes == answer_bytes_none) return false;
  const uint8_t *bytes = s->buffers->received;
  const size_t size = s->answer_size;
  if (s->answer_bytes == answer_bytes_packet) return icmp_extension_of_packet(bytes, size, extension);
  if (s->answer_bytes == answer_bytes_message)
    return icmp6_extension_of_message(bytes, size, extension);
  sock_extended_err error;
  memcpy(&error, s->answer_error, sizeof error);
  return icmp_extension_of_quote(bytes, size, error.ee_rfc4884.len, s->family == AF_INET6,
                                 s->answer_type, extension);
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
