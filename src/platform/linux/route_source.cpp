#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

// A datagram socket connected to the destination: connecting sends nothing,
// it only makes the kernel choose the route and the source address that an
// ICMP echo request to the same destination leaves with.
bool route_source(int family, const uint8_t *destination, uint32_t scope_id, uint8_t *source) {
  struct sockaddr_storage to;
  memset(&to, 0, sizeof to);
  socklen_t length;
  if (family == 6) {
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&to;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(9); // any port: nothing is sent
    memcpy(&in6->sin6_addr, destination, 16);
    in6->sin6_scope_id = scope_id;
    length = sizeof *in6;
  } else {
    struct sockaddr_in *in = (struct sockaddr_in *)&to;
    in->sin_family = AF_INET;
    in->sin_port = htons(9);
    memcpy(&in->sin_addr, destination, 4);
    length = sizeof *in;
  }
  const int probe = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  bool found = false;
  struct sockaddr_storage from;
  socklen_t from_length = sizeof from;
  if (connect(probe, (const struct sockaddr *)&to, length) == 0 &&
      getsockname(probe, (struct sockaddr *)&from, &from_length) == 0) {
    if (family == 6 && from.ss_family == AF_INET6) {
      memcpy(source, &((const struct sockaddr_in6 *)&from)->sin6_addr, 16);
      found = true;
    } else if (family != 6 && from.ss_family == AF_INET) {
      memcpy(source, &((const struct sockaddr_in *)&from)->sin_addr, 4);
      found = true;
    }
  }
  const int saved = errno;
  close(probe);
  errno = saved;
  return found;
}
