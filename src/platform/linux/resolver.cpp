#include <errno.h>
#include <netdb.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "platform/linux/internal.h"
#include "platform/platform.h"

// Room for the entry gethostbyaddr_r builds: its name, aliases and
// addresses.  A name from DNS is at most 255 bytes, and every entry it
// gives fits the room each thread has; only a hosts-file line with
// thousands of aliases needs more (ERANGE), and for that the calling thread
// takes the one wide room, which grows up to its bound, under its own lock.
// In zeroed memory: only the pages a lookup writes are ever touched, and
// none is on a thread's stack.
enum { thread_entry_room = 64 * 1024, most_entry_room = 1024 * 1024 };

static char entry_rooms[most_threads + 1][thread_entry_room];
static char wide_room[most_entry_room];
static pthread_mutex_t wide_room_lock = PTHREAD_MUTEX_INITIALIZER;

// What a lookup keeps of the entry, copied out of the room it was built in.
struct entry_copy {
  char *name;       // reverse: room for the name
  size_t name_size;
  IPAddr *address;  // forward: the first address
  int outcome;      // 1 found, 0 none, -1 (forward) not an IPv4 entry
};

static void copy_entry(const struct hostent *found, entry_copy *copy) {
  copy->outcome = 0;
  if (found == nullptr) return;
  if (copy->name != nullptr) {
    if (found->h_name == nullptr || copy->name_size == 0) return;
    strncpy(copy->name, found->h_name, copy->name_size - 1);
    copy->name[copy->name_size - 1] = '\0';
    copy->outcome = 1;
    return;
  }
  if (found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) return;
  if (found->h_addrtype != AF_INET || found->h_length != 4) {
    copy->outcome = -1;
    return;
  }
  memcpy(copy->address, found->h_addr_list[0], sizeof *copy->address);
  copy->outcome = 1;
}

// The lookup may also fail for want of a descriptor (its socket to the
// name server, /etc/hosts, the NSS modules): the calling thread then waits
// and asks again, since the descriptors of other lookups come back, rather
// than take the name as missing.
enum { descriptor_retries = 50, descriptor_wait_ms = 100 };

static int build_entry(const char *name, const void *address, int length, int type,
                       struct hostent *entry, char *room, size_t room_size,
                       struct hostent **found) {
  int error = 0;
  for (int attempt = 0;; ++attempt) {
    errno = 0;
    const int status = name != nullptr
                           ? gethostbyname_r(name, entry, room, room_size, found, &error)
                           : gethostbyaddr_r(address, (socklen_t)length, type, entry, room,
                                             room_size, found, &error);
    const bool short_of_descriptors =
        (status == EMFILE || status == ENFILE || errno == EMFILE || errno == ENFILE) &&
        *found == nullptr;
    if (!short_of_descriptors || attempt == descriptor_retries) return status;
    const timespec pause = {0, descriptor_wait_ms * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

// The entry of a name (name not null) or of an address, built in the
// calling thread's room, or on ERANGE in the wide room, and copied out.
static void look_up(const char *name, const void *address, int length, int type,
                    entry_copy *copy) {
  struct hostent entry;
  struct hostent *found = nullptr;
  int status = build_entry(name, address, length, type, &entry, entry_rooms[thread_slot()],
                           thread_entry_room, &found);
  if (status != ERANGE) {
    copy_entry(status == 0 ? found : nullptr, copy);
    return;
  }
  pthread_mutex_lock(&wide_room_lock);
  for (size_t room_size = 2 * thread_entry_room; status == ERANGE && room_size <= most_entry_room;
       room_size *= 2)
    status = build_entry(name, address, length, type, &entry, wide_room, room_size, &found);
  copy_entry(status == 0 ? found : nullptr, copy);
  pthread_mutex_unlock(&wide_room_lock);
}

bool reverse_name(const void *address, int length, int type, char *name, size_t size) {
  entry_copy copy = {name, size, nullptr, 0};
  look_up(nullptr, address, length, type, &copy);
  return copy.outcome == 1;
}

int forward_name(const char *name, IPAddr *address) {
  entry_copy copy = {nullptr, 0, address, 0};
  look_up(name, nullptr, 0, AF_INET, &copy);
  return copy.outcome;
}
