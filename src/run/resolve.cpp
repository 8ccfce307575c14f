#include <string.h>

#include "run/run.h"
#include "common/settings.h"

// The first IPv6 address of a name, or of a scoped literal (fe80::1%eth1)
// with AI_NUMERICHOST, with its scope.  getaddrinfo rather than
// gethostbyname2, which Windows Sockets lack; no AI_ADDRCONFIG, so that the
// answer does not depend on which addresses this host happens to have.
static bool resolve_ipv6_name(const char *text, int flags, net_address *target) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM; // one entry per address
  hints.ai_flags = flags;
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
    target->scope_id = address.sin6_scope_id;
    resolved = true;
    break;
  }
  freeaddrinfo(found);
  return resolved;
}

bool read_ipv4_literal(const char *text, IPAddr *address) {
  const IPAddr numeric = inet_addr(text);
  if (numeric == INADDR_NONE) return false;
  if (address != nullptr) *address = numeric;
  return true;
}

// The address of the host argument, whatever it is; false, with why, when
// there is none.
static bool find_address(const char *text, net_address *target, const char **why) {
  *why = "unknown host";
  IPAddr numeric;
  if (read_ipv4_literal(text, &numeric)) {
    *target = ipv4_address(numeric);
    return true;
  }
  uint8_t literal[16];
  if (inet_pton(AF_INET6, text, literal) == 1) {
    *target = ipv6_address(literal);
    return true;
  }
  // A scoped literal is no name: it never goes to the name service.
  if (strchr(text, '%') != nullptr) {
    return resolve_ipv6_name(text, AI_NUMERICHOST, target);
  }

  if (settings.ipv6_names) return resolve_ipv6_name(text, 0, target);
  // gethostbyname's answer, made safe for the traces that resolve their
  // hosts beside each other (-P).
  IPAddr address;
  const int found = forward_name(text, &address);
  // A name with no IPv4 address is traced over IPv6 when it has one.
  if (found == 0) return resolve_ipv6_name(text, 0, target);
  if (found < 0) {
    *why = "not in the AF_INET domain";
    return false;
  }
  *target = ipv4_address(address);
  return true;
}

enum { traceable, broadcast_address, multicast_address, unspecified_address };

// Whether no route leads to one host by the address, and which kind it is.
static int untraceable_kind(const net_address *address) {
  const uint8_t *b = address->bytes;
  if (address->family == address_family_ipv6) {
    static const uint8_t unspecified[16] = {0};
    if (b[0] == 0xff) return multicast_address;
    if (memcmp(b, unspecified, sizeof unspecified) == 0) return unspecified_address;
    return traceable;
  }
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return broadcast_address;
  if ((b[0] & 0xf0) == 224) return multicast_address;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return unspecified_address;
  return traceable;
}

bool resolve_target(const char *text, net_address *target, const char **why) {
  net_address found;
  memset(&found, 0, sizeof found);
  if (!find_address(text, &found, why)) return false;
  // Every IPv4 peer traces a mapped address as the IPv4 host it names.
  found = unmapped_address(&found);
  // "ping: host TEXT is WHY" is the message.
  static const char *const kind_why[] = {"", "the broadcast address, which cannot be traced",
                                         "a multicast address, which cannot be traced",
                                         "the unspecified address, which cannot be traced"};
  const int kind = untraceable_kind(&found);
  if (kind != traceable) {
    *why = kind_why[kind];
    return false;
  }
  *target = found;
  return true;
}
