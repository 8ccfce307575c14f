#include <string.h>

#include "platform/platform.h"

// A datagram socket connected to the destination, which sends nothing:
// its name is the address the route to it leaves from.  IPv4 only, as the
// Windows build traces.
bool route_source(int family, const uint8_t *destination, uint32_t, uint8_t *source) {
  if (family == 6) return false;
  const SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
  if (probe == INVALID_SOCKET) return false;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  memcpy(&to.sin_addr, destination, 4);
  struct sockaddr_in from;
  memset(&from, 0, sizeof from);
  int from_length = sizeof from;
  const bool found = connect(probe, (const struct sockaddr *)&to, sizeof to) == 0 &&
                     getsockname(probe, (struct sockaddr *)&from, &from_length) == 0 &&
                     from.sin_family == AF_INET;
  if (found) memcpy(source, &from.sin_addr, 4);
  closesocket(probe);
  return found;
}
