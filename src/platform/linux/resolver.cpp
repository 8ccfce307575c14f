#include <errno.h>
#include <netdb.h>
#include <string.h>

#include "platform/linux/internal.h"
#include "platform/platform.h"

// Room for the entry gethostbyaddr_r builds: its name, aliases and
// addresses.  A name from DNS is at most 255 bytes, but a hosts-file line
// may hold thousands of aliases, and a line that does not fit fails every
// lookup that reads past it (ERANGE): the room grows up to its bound.  One
// room per thread, in zeroed memory: only the pages a lookup writes are
// ever touched, and none is on a thread's stack.
enum { first_entry_room = 64 * 1024, most_entry_room = 1024 * 1024 };

static char entry_rooms[most_threads + 1][most_entry_room];

// The entry of a name (name not null) or of an address, built in the
// calling thread's room, grown on ERANGE up to its bound; null for none.
static struct hostent *look_up(const char *name, const void *address, int length, int type,
                               struct hostent *entry) {
  char *room = entry_rooms[thread_slot()];
  struct hostent *found = nullptr;
  int error = 0;
  int status = ERANGE;
  for (size_t room_size = first_entry_room; status == ERANGE && room_size <= most_entry_room;
       room_size *= 2)
    status = name != nullptr
                 ? gethostbyname_r(name, entry, room, room_size, &found, &error)
                 : gethostbyaddr_r(address, (socklen_t)length, type, entry, room, room_size,
                                   &found, &error);
  return status == 0 ? found : nullptr;
}

bool reverse_name(const void *address, int length, int type, char *name, size_t size) {
  struct hostent entry;
  const struct hostent *found = look_up(nullptr, address, length, type, &entry);
  if (found == nullptr || found->h_name == nullptr || size == 0) return false;
  strncpy(name, found->h_name, size - 1);
  name[size - 1] = '\0';
  return true;
}

int forward_name(const char *name, IPAddr *address) {
  struct hostent entry;
  const struct hostent *found = look_up(name, nullptr, 0, AF_INET, &entry);
  if (found == nullptr || found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr)
    return 0;
  if (found->h_addrtype != AF_INET || found->h_length != 4) return -1;
  memcpy(address, found->h_addr_list[0], sizeof *address);
  return 1;
}
