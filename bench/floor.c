/* The floor: the same probes as a 3-probe trace, with the least user-space
 * work that can send them one at a time.  Not a tool: the benchmark runs it
 * beside hopscope and traceroute to show how much of a trace's wall time is
 * the kernel forwarding the packets, which no tracer can remove.
 *
 *   floor [-r] [-s] PROBES HOPS DEST
 *
 * -r: a raw socket instead of a ping socket; -s: never sleep, spin on
 * non-blocking reads until the answer is there (shows what waking up from
 * a sleep costs).
 *
 * For each TTL 1..HOPS it sends PROBES echo requests without data, each
 * after the previous one's answer, and stops after the hop that the
 * destination answers.  It reads first without waiting (on a namespace
 * route the answer is queued before sendto returns) and polls only when
 * nothing is there yet.  Prints "HOP ADDRESS US US US" lines, microseconds
 * from before sendto to after the answer's read.  Built static, -O2.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/errqueue.h>
#include <linux/icmp.h>

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static uint16_t checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

static uint8_t buffer[2048];
static char control[512];

/* 1: time exceeded or other error from *from; 2: echo reply; 0: nothing yet. */
static int read_answer(int fd, int raw, uint16_t id, uint16_t seq, uint32_t *from) {
  struct sockaddr_in name;
  struct iovec iov = {buffer, sizeof buffer};
  struct msghdr m = {&name, sizeof name, &iov, 1, control, sizeof control, 0};
  for (;;) {
    ssize_t n;
    if (!raw) {
      n = recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
      if (n >= 8) {
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
          struct sock_extended_err *e = (struct sock_extended_err *)CMSG_DATA(c);
          struct sockaddr_in *off = (struct sockaddr_in *)SO_EE_OFFENDER(e);
          if (e->ee_origin == SO_EE_ORIGIN_ICMP && ntohs(*(uint16_t *)(buffer + 6)) == seq) {
            *from = off->sin_addr.s_addr;
            return 1;
          }
        }
        continue;
      }
      m.msg_namelen = sizeof name;
      m.msg_controllen = sizeof control;
      n = recvmsg(fd, &m, MSG_DONTWAIT);
      if (n >= 8 && buffer[0] == ICMP_ECHOREPLY && ntohs(*(uint16_t *)(buffer + 6)) == seq) {
        *from = name.sin_addr.s_addr;
        return 2;
      }
      if (n >= 0) continue;
      if (errno != EAGAIN) { /* a pending error without its message */
        int err; socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        continue;
      }
      return 0;
    }
    n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return 0;
    size_t h = (size_t)(buffer[0] & 15) * 4;
    if ((size_t)n < h + 8) continue;
    const uint8_t *icmp = buffer + h;
    if (icmp[0] == ICMP_ECHOREPLY) {
      if (ntohs(*(uint16_t *)(icmp + 4)) == id && ntohs(*(uint16_t *)(icmp + 6)) == seq) {
        memcpy(from, buffer + 12, 4);
        return 2;
      }
    } else if ((size_t)n >= h + 8 + 20 + 8) {
      const uint8_t *q = icmp + 8;
      const uint8_t *qe = q + (q[0] & 15) * 4;
      if (qe + 8 <= buffer + n && ntohs(*(uint16_t *)(qe + 4)) == id &&
          ntohs(*(uint16_t *)(qe + 6)) == seq) {
        memcpy(from, buffer + 12, 4);
        return 1;
      }
    }
  }
}

int main(int argc, char **argv) {
  int raw = 0, spin = 0, a = 1;
  for (; a < argc && argv[a][0] == '-'; ++a) {
    if (strcmp(argv[a], "-r") == 0) raw = 1;
    else if (strcmp(argv[a], "-s") == 0) spin = 1;
    else break;
  }
  if (argc - a != 3) {
    fprintf(stderr, "usage: floor [-r] [-s] PROBES HOPS DEST\n");
    return 2;
  }
  int probes = atoi(argv[a]), hops = atoi(argv[a + 1]);
  struct sockaddr_in to = {0};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[a + 2], &to.sin_addr) != 1 || probes < 1 || probes > 10)
    return 2;
  int fd = raw ? socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)
               : socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  int on = 1;
  if (fd < 0 || (!raw && setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) != 0)) {
    perror("floor: socket");
    return 1;
  }
  uint16_t id = (uint16_t)getpid(), seq = 0;
  static char out[64 * 1024];
  size_t used = 0;
  for (int ttl = 1; ttl <= hops; ++ttl) {
    setsockopt(fd, SOL_IP, IP_TTL, &ttl, sizeof ttl);
    uint32_t from = 0;
    int kind = 0;
    used += (size_t)snprintf(out + used, sizeof out - used, "%d", ttl);
    for (int p = 0; p < probes; ++p) {
      uint8_t req[8] = {ICMP_ECHO, 0, 0, 0, (uint8_t)(id >> 8), (uint8_t)id, 0, 0};
      ++seq;
      req[6] = (uint8_t)(seq >> 8);
      req[7] = (uint8_t)seq;
      uint16_t sum = checksum(req, sizeof req);
      req[2] = (uint8_t)(sum >> 8);
      req[3] = (uint8_t)sum;
      int64_t start = now_ns();
      if (sendto(fd, req, sizeof req, 0, (struct sockaddr *)&to, sizeof to) < 0) {
        perror("floor: sendto");
        return 1;
      }
      int64_t give_up = start + 3000000000LL;
      while ((kind = read_answer(fd, raw, id, seq, &from)) == 0) {
        if (spin) {
          if (now_ns() > give_up) break;
          continue;
        }
        struct pollfd w = {fd, POLLIN, 0};
        if (poll(&w, 1, 3000) == 0) break;
      }
      int64_t us = (now_ns() - start) / 1000;
      if (p == 0) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from, text, sizeof text);
        used += (size_t)snprintf(out + used, sizeof out - used, " %s", kind ? text : "*");
      }
      used += (size_t)snprintf(out + used, sizeof out - used, kind ? " %lld" : " *",
                               (long long)us);
    }
    used += (size_t)snprintf(out + used, sizeof out - used, "\n");
    if (kind == 2 || from == to.sin_addr.s_addr) break;
  }
  return write(1, out, used) == (ssize_t)used ? 0 : 1;
}
