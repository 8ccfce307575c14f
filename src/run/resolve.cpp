#include <string.h>

#include "run/run.h"
#include "common/settings.h"

// The first IPv6 address of a name.  getaddrinfo rather than gethostbyname2,
// which Windows Sockets lack; no AI_ADDRCONFIG, so that the answer does not
// depend on which addresses this host happens to have.
static bool resolve_ipv6_name(const char *text, net_address *target) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM; // one entry per address
  struct addrinfo *found = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool resolved = false;
  for (const struct addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET6 || entry->ai_addr == nullptr ||
        entry->ai_addrlen < sizeof(struct sockaddr_in6))
      continue;
    struct sockaddr_in6 address;
    memcpy(&address, entry->ai_addr, sizeof address);
    *target = ipv6_address((const uint8_t *)&address.sin6_addr);
    resolved = true;
    break;
  }
  freeaddrinfo(found);
  return resolved;
}

bool resolve_target(const char *text, net_address *target, const char **why) {
  *why = "unknown host";
  const IPAddr numeric = inet_addr(text);
  if (numeric != INADDR_NONE) {
    *target = ipv4_address(numeric);
    return true;
  }
  uint8_t literal[16];
  if (inet_pton(AF_INET6, text, literal) == 1) {
    *target = ipv6_address(literal);
    return true;
  }

  if (settings.ipv6_names) return resolve_ipv6_name(text, target);
  // gethostbyname's answer, made safe for the traces that resolve their
  // hosts beside each other (-P).
  IPAddr address;
  const int found = forward_name(text, &address);
  if (found == 0) {
    // A name with no IPv4 address is traced over IPv6 when it has one.
    return resolve_ipv6_name(text, target);
  }
  if (found < 0) {
    *why = "not in the AF_INET domain";
    return false;
  }
  // The all-ones address is the failure value: no document, status 1, and
  // nothing to tell.
  if (address == INADDR_NONE) {
    *why = nullptr;
    return false;
  }
  *target = ipv4_address(address);
  return true;
}
