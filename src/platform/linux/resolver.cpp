#include <errno.h>
#include <netdb.h>
#include <string.h>

#include "platform/platform.h"

// Room for the entry gethostbyaddr_r builds: its name, aliases and
// addresses.  gethostbyaddr grows its own buffer; ours is fixed, and far
// larger than any DNS answer (a name is at most 255 bytes) or hosts line.
enum { entry_room = 64 * 1024 };

bool reverse_name(const void *address, int length, int type, char *name, size_t size) {
  char room[entry_room];
  struct hostent entry;
  struct hostent *found = nullptr;
  int error = 0;
  const int status = gethostbyaddr_r(address, (socklen_t)length, type, &entry, room,
                                     sizeof room, &found, &error);
  if (status != 0 || found == nullptr || found->h_name == nullptr || size == 0) return false;
  strncpy(name, found->h_name, size - 1);
  name[size - 1] = '\0';
  return true;
}

int forward_name(const char *name, IPAddr *address) {
  char room[entry_room];
  struct hostent entry;
  struct hostent *found = nullptr;
  int error = 0;
  if (gethostbyname_r(name, &entry, room, sizeof room, &found, &error) != 0 || found == nullptr ||
      found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr)
    return 0;
  if (found->h_addrtype != AF_INET || found->h_length != 4) return -1;
  memcpy(address, found->h_addr_list[0], sizeof *address);
  return 1;
}
