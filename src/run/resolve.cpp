#include <string.h>

#include "run/run.h"
#include "common/settings.h"

IPAddr resolve_target(const char *text) {
  const IPAddr numeric = inet_addr(text);
  if (numeric != INADDR_NONE) return numeric;

  const struct hostent *entry = gethostbyname(text);
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
    fprintf(message_out, "%s: unknown host %s\n", "ping", text);
    return INADDR_NONE;
  }
  if (entry->h_addrtype != AF_INET || entry->h_length != 4) {
    fprintf(message_out, "%s: host %s is not in the AF_INET domain\n", "ping", text);
    return INADDR_NONE;
  }
  IPAddr address;
  memcpy(&address, entry->h_addr_list[0], sizeof address);
  return address;
}
