// The room every hopscope process of one user shares: a file in a folder
// only that user can enter, mapped into each process.  Its lock is a
// process-shared robust mutex inside the mapping: taken and let go without
// a system call while nobody else holds it (a futex word in shared memory),
// and given over, not lost, when a process dies holding it.
//
// The file is input like any other: it is named after the network
// namespace and the boot it serves, so no later namespace or boot takes it
// over; the lock is waited for a fraction of a second at most; and a file
// cut short under a run costs that run its sharing, never its life.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/internal.h"
#include "platform/platform.h"

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace {

enum : uint64_t { room_format = 2 };

// The kernel's fixed inode of the initial network namespace (PROC_NET_INIT_INO):
// it lives as long as the boot, so it needs no cookie to be told apart.
const uint64_t initial_net_inode = 0xF0000098u;

const int64_t lock_wait_ns = 200 * 1000000L;
// A holder seen running (only kept off a processor by a busy machine) is
// waited for up to this long.
const int64_t running_wait_ns = 1000 * 1000000L;
const int64_t look_every_ns = 5 * 1000000L;
const int64_t open_wait_ns = 200 * 1000000L;
// A table nobody holds and nobody opened for this long tells nothing about
// any router's budget today.
const time_t stale_seconds = 3600;

const char name_prefix[] = "budgets-net";
const size_t boot_id_length = 36;

// "hopscope" in the room's first eight bytes, read and written as one word
// so that its store can release the rest of the header and its load
// acquire it.
uint64_t room_magic(void) {
  uint64_t word;
  memcpy(&word, "hopscope", sizeof word);
  return word;
}

struct alignas(64) room_header {
  uint64_t magic; // written last, once the rest is ready
  uint64_t tag;
  uint64_t size;
  uint64_t mutex_size; // the C library's layout of the lock
  uint64_t format;
  uint64_t net_inode;
  uint64_t net_cookie;
  char boot_id[40];
  uint64_t holder_pids; // the PID namespace of the lock's last taker
  pthread_mutex_t lock;
};

// The robust futex word (the kernel's ABI: owner TID, FUTEX_WAITERS,
// FUTEX_OWNER_DIED) is the first field of the C library's mutex.
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "robust futex word not first");

enum room_state_value { room_none, room_shared, room_own };

} // namespace

static room_header *shared_header = nullptr;
static size_t room_total = 0;
// Memory of the run's own, set aside at open: the room is copied into it
// and it takes the room's place when the room's lock cannot be had.
static void *own_copy = nullptr;
// Read and written atomically: the bus error handler writes it too.
static int room_state = room_none;
// Taken first by every thread of the process, so that only another process
// can keep the room's lock from a thread, and the room can be swapped for
// the run's own memory while no thread of ours is in it.
static pthread_mutex_t own_lock = PTHREAD_MUTEX_INITIALIZER;
static bool holds_shared = false; // under own_lock
static thread_local bool takes_bus_errors = false;
static uid_t real_user = 0;

static int state(void) { return __atomic_load_n(&room_state, __ATOMIC_ACQUIRE); }
static void set_state(int value) { __atomic_store_n(&room_state, value, __ATOMIC_RELEASE); }
static uint64_t net_inode = 0;
static uint64_t net_cookie = 0;
static uint64_t own_pids = 0;
static char boot_id[40];
static struct sigaction bus_before;

// A folder that is ours alone: a real folder (no link followed), owned by
// the real user, that nobody else may enter or write.
static bool ours_alone(int fd, mode_t exact) {
  struct stat seen;
  if (fstat(fd, &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != real_user) return false;
  return exact != 0 ? (seen.st_mode & 07777) == exact : (seen.st_mode & 077) == 0;
}

// Opened first, made only when missing: after the first run it is there.
// Its mode is set on the folder itself, whatever the umask of the run that
// made it took away; only the owner's bits are ever added.
static int open_folder_at(int parent, const char *name, mode_t exact) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name, flags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    fd = openat(parent, name, flags);
  }
  struct stat seen;
  if (fd >= 0 && fstat(fd, &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == real_user &&
      (seen.st_mode & 077) == 0 && (seen.st_mode & 07777) != exact)
    fchmod(fd, exact);
  if (fd >= 0 && !ours_alone(fd, exact)) {
    close(fd);
    return -1;
  }
  return fd;
}

// $XDG_RUNTIME_DIR/hopscope when that is set (the session's own folder),
// else /tmp/hopscope-UID.
static int open_room_folder(void) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    const int base = open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return -1;
    const int fd = ours_alone(base, 0) ? open_folder_at(base, "hopscope", 0700) : -1;
    close(base);
    return fd;
  }
  char name[32];
  snprintf(name, sizeof name, "/tmp/hopscope-%u", (unsigned)real_user);
  return open_folder_at(AT_FDCWD, name, 0700);
}

static bool is_boot_id(const char *text, size_t length) {
  if (length != boot_id_length) return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The namespace's inode is handed out again once it is gone; its cookie
// never is within a boot, and the boot id tells boots apart.  Without a
// cookie only the initial namespace, which outlives every other, shares.
static bool read_identity(void) {
  struct stat seen;
  if (stat("/proc/self/ns/net", &seen) != 0) return false;
  net_inode = (uint64_t)seen.st_ino;
  own_pids = stat("/proc/self/ns/pid", &seen) == 0 ? (uint64_t)seen.st_ino : 0;
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  const bool have_cookie = probe >= 0 &&
                           getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0 &&
                           length == sizeof cookie && cookie != 0;
  if (probe >= 0) close(probe);
  if (!have_cookie) {
    if (net_inode != initial_net_inode) return false;
    cookie = 0;
  }
  net_cookie = cookie;
  const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[64];
  const ssize_t got = read(fd, text, sizeof text);
  close(fd);
  if (got < (ssize_t)boot_id_length || !is_boot_id(text, boot_id_length)) return false;
  memcpy(boot_id, text, boot_id_length);
  boot_id[boot_id_length] = '\0';
  return true;
}

static void room_name(char *name, size_t size) {
  snprintf(name, size, "%s%llu-%llu-%s", name_prefix, (unsigned long long)net_inode,
           (unsigned long long)net_cookie, boot_id);
}

// Reads digits at *at: false unless there is at least one.
static bool read_number(const char **at, uint64_t *value) {
  const char *p = *at;
  uint64_t n = 0;
  while (*p >= '0' && *p <= '9' && p - *at < 20) n = n * 10 + (uint64_t)(*p++ - '0');
  if (p == *at) return false;
  *at = p;
  *value = n;
  return true;
}

// Whether an entry of the folder is a table of ours that nobody will use
// again: of another boot, of a namespace gone (its inode now ours under
// another cookie), of an earlier layout named by the inode alone, or one
// nobody opened for stale_seconds.  Anything not named like a table is
// not ours to judge.
static bool name_is_stale(const char *name, const char *own_name, time_t modified, time_t now) {
  if (strncmp(name, name_prefix, sizeof name_prefix - 1) != 0 || strcmp(name, own_name) == 0)
    return false;
  const char *at = name + sizeof name_prefix - 1;
  uint64_t inode = 0, cookie = 0;
  if (!read_number(&at, &inode)) return false;
  if (*at == '\0') return true;
  if (*at++ != '-' || !read_number(&at, &cookie) || *at++ != '-' ||
      !is_boot_id(at, strlen(at)))
    return false;
  if (strcmp(at, boot_id) != 0) return true;
  if (inode == net_inode && cookie != net_cookie) return true;
  return now - modified > stale_seconds || modified - now > stale_seconds;
}

// Removes stale tables from the folder: only regular files of ours with
// one link, never through a link, and only while nobody holds them (a run
// holds its table shared for as long as it has it mapped).
static void remove_stale_tables(int folder, const char *own_name) {
  const time_t now = time(nullptr);
  alignas(8) static char entries[8192];
  for (;;) {
    const long got = syscall(SYS_getdents64, folder, entries, sizeof entries);
    if (got <= 0) return;
    for (long at = 0; at < got;) {
      struct entry_head {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
      } head;
      memcpy(&head, entries + at, sizeof head);
      const char *name = entries + at + offsetof(entry_head, type) + 1;
      at += head.length;
      struct stat seen;
      if (head.type != DT_REG && head.type != DT_UNKNOWN) continue;
      if (fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
          seen.st_uid != real_user || seen.st_nlink != 1 ||
          !name_is_stale(name, own_name, seen.st_mtime, now))
        continue;
      const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat held;
      if (fstat(fd, &held) == 0 && held.st_ino == seen.st_ino && held.st_dev == seen.st_dev &&
          flock(fd, LOCK_EX | LOCK_NB) == 0)
        unlinkat(folder, name, 0);
      close(fd);
    }
  }
}

static bool file_is_ours(int fd, off_t *size) {
  struct stat seen;
  if (fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != real_user ||
      (seen.st_mode & 077) != 0 || seen.st_nlink != 1)
    return false;
  *size = seen.st_size;
  return true;
}

// The file lock, tried until open_wait_ns have passed: whoever holds it
// against us (a run setting the table up, a sweep) is done in microseconds
// unless it is stopped, and a stopped one is not waited for.
static bool take_file_lock(int fd, int how) {
  const int64_t until = monotonic_ns() + open_wait_ns;
  for (;;) {
    if (flock(fd, how | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (monotonic_ns() >= until) return false;
    const timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

static bool header_fits(const room_header *header, size_t size, uint64_t tag) {
  return header->tag == tag && header->size == size &&
         header->mutex_size == sizeof(pthread_mutex_t) && header->format == room_format &&
         header->net_inode == net_inode && header->net_cookie == net_cookie &&
         memcmp(header->boot_id, boot_id, sizeof boot_id) == 0;
}

static bool set_up_header(room_header *header, size_t size, uint64_t tag) {
  if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) == room_magic())
    return header_fits(header, size, tag);
  // Only a file never set up is all zero.
  if (header->magic != 0) return false;
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(&header->lock, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!made) return false;
  header->tag = tag;
  header->size = size;
  header->mutex_size = sizeof(pthread_mutex_t);
  header->format = room_format;
  header->net_inode = net_inode;
  header->net_cookie = net_cookie;
  memcpy(header->boot_id, boot_id, sizeof boot_id);
  __atomic_store_n(&header->magic, room_magic(), __ATOMIC_RELEASE);
  return true;
}

// A fault in the room is the file cut short under us (truncated, or a hole
// the file system has no room for): the rest of the run keeps its budgets
// in memory of its own, put in the room's place, and the access that
// faulted runs again there.  Any other SIGBUS is the one it always was.
static void on_bus_error(int signal_number, siginfo_t *info, void *context) {
  char *start = (char *)__atomic_load_n(&shared_header, __ATOMIC_ACQUIRE);
  char *at = (char *)info->si_addr;
  if (info->si_code > 0 && start != nullptr && at >= start && at < start + room_total) {
    mmap(start, room_total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    set_state(room_own);
    return;
  }
  if ((bus_before.sa_flags & SA_SIGINFO) != 0) {
    bus_before.sa_sigaction(signal_number, info, context);
    return;
  }
  if (bus_before.sa_handler != SIG_DFL && bus_before.sa_handler != SIG_IGN) {
    bus_before.sa_handler(signal_number);
    return;
  }
  sigaction(SIGBUS, &bus_before, nullptr);
  // A fault comes again once we return; a signal sent is sent again.
  if (info->si_code <= 0) raise(signal_number);
}

static bool watch_bus_errors(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGBUS, &action, &bus_before) == 0;
}

// Maps the table of fd, under fd's file lock, and sets it up when new:
// true with the room mapped at shared_header and held shared.
static bool map_table(int fd, size_t size, uint64_t tag) {
  const size_t total = sizeof(room_header) + size;
  off_t length = 0;
  if (!file_is_ours(fd, &length)) return false;
  // A run setting a new table up holds it exclusively till it is ready.
  bool exclusive = length != (off_t)total;
  if (!take_file_lock(fd, exclusive ? LOCK_EX : LOCK_SH)) return false;
  // Taken from its folder while we waited: not the table any more.
  if (!file_is_ours(fd, &length)) return false;
  if (length == 0 && exclusive) {
    // Room for the whole file at once: a full file system says so here,
    // not at some later touch of the mapping.
    if (posix_fallocate(fd, 0, (off_t)total) != 0) return false;
    length = (off_t)total;
  } else if (length == (off_t)total) {
    // Holes in a table made elsewhere are filled now, where a full file
    // system is an error, not a fault.
    if (fallocate(fd, 0, 0, (off_t)total) != 0 && errno != EOPNOTSUPP) return false;
  }
  if (length != (off_t)total) return false;
  void *mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return false;
  room_total = total;
  __atomic_store_n(&shared_header, (room_header *)mapped, __ATOMIC_RELEASE);
  room_header *header = (room_header *)mapped;
  const bool set_up = __atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) == room_magic();
  if (!set_up && !exclusive) {
    // Sized but never set up: its maker died in between.
    exclusive = take_file_lock(fd, LOCK_EX);
  }
  bool fits = (set_up || exclusive) && set_up_header(header, size, tag);
  // Held shared for as long as the mapping lasts (it keeps the open file,
  // and so its lock, after the descriptor is closed): the sweep leaves it.
  if (fits && exclusive) fits = take_file_lock(fd, LOCK_SH);
  if (!fits || state() == room_own) {
    __atomic_store_n(&shared_header, (room_header *)nullptr, __ATOMIC_RELEASE);
    munmap(mapped, total);
    return false;
  }
  return true;
}

void *open_shared_room(size_t size, uint64_t tag) {
  if (shared_header != nullptr) return shared_header + 1;
  real_user = getuid();
  if (!read_identity()) return nullptr;
  const int folder = open_room_folder();
  if (folder < 0) return nullptr;
  char name[128];
  room_name(name, sizeof name);
  remove_stale_tables(folder, name);
  const size_t total = sizeof(room_header) + size;
  own_copy = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (own_copy == MAP_FAILED || !watch_bus_errors()) {
    if (own_copy != MAP_FAILED) munmap(own_copy, total);
    own_copy = nullptr;
    close(folder);
    return nullptr;
  }
  set_state(room_shared);
  bool mapped = false;
  // Twice at most: a table swept from the folder while we opened it is
  // made again.
  for (int attempt = 0; attempt < 2 && !mapped; ++attempt) {
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(folder, name, flags | O_CREAT | O_EXCL, 0600);
    // The mode is the table's own, whatever the umask.
    if (fd >= 0) fchmod(fd, 0600);
    if (fd < 0 && errno == EEXIST) fd = openat(folder, name, flags);
    if (fd < 0) break;
    mapped = map_table(fd, size, tag);
    // When it was last opened, for the sweep's judgement.
    if (mapped) futimens(fd, nullptr);
    // The mapping needs no descriptor: the run keeps none of the table's.
    close(fd);
  }
  close(folder);
  if (!mapped) {
    set_state(room_none);
    sigaction(SIGBUS, &bus_before, nullptr);
    munmap(own_copy, total);
    own_copy = nullptr;
    return nullptr;
  }
  return shared_header + 1;
}

// The holder of the room's lock no longer exists: not in a PID namespace
// we cannot see into, not merely stopped.
static bool holder_is_gone(int word) {
  const pid_t holder = word & FUTEX_TID_MASK;
  if (holder == 0 || shared_header->holder_pids != own_pids || own_pids == 0) return false;
  return kill(holder, 0) != 0 && errno == ESRCH;
}

// Does for a lock whose holder is gone what the kernel does at a holder's
// death: marks the owner dead, so that the next taker gets EOWNERDEAD.
static void free_dead_lock(int word) {
  const int dead = FUTEX_OWNER_DIED | (word & FUTEX_WAITERS);
  __atomic_compare_exchange_n((int *)&shared_header->lock, &word, dead, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
}

// Tried, not waited on in the kernel: a holder is in for microseconds, so
// polling costs nothing, and the wait is bounded whatever the holder does.
// Whether the holder is on a processor or waiting for one: the state
// letter of /proc/TID/stat is R.  A stopped, frozen or traced holder is not.
static bool holder_is_running(int word) {
  const pid_t holder = word & FUTEX_TID_MASK;
  if (holder == 0 || shared_header->holder_pids != own_pids || own_pids == 0) return false;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)holder);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char *end = strrchr(text, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'R';
}

static bool take_room_lock(void) {
  pthread_mutex_t *lock = &shared_header->lock;
  int taken = pthread_mutex_trylock(lock);
  const int64_t started = taken == EBUSY ? monotonic_ns() : 0;
  int64_t next_look = started + look_every_ns;
  // Whether the holder runs is read from /proc at the pace of the other
  // looks, not on every lap of the wait.
  bool holder_runs = true;
  while (taken == EBUSY) {
    const int64_t now = monotonic_ns();
    if (now >= next_look) {
      next_look = now + look_every_ns;
      const int word = __atomic_load_n((int *)lock, __ATOMIC_ACQUIRE);
      if (holder_is_gone(word)) free_dead_lock(word);
      if (now - started >= lock_wait_ns) holder_runs = holder_is_running(word);
    }
    if (now - started >= lock_wait_ns && (now - started >= running_wait_ns || !holder_runs))
      break;
    const timespec pause = {0, 50000};
    nanosleep(&pause, nullptr);
    taken = pthread_mutex_trylock(lock);
  }
  // A holder that died mid-update leaves at worst one budget miscounted.
  if (taken == EOWNERDEAD) taken = pthread_mutex_consistent(lock);
  if (taken != 0) return false;
  shared_header->holder_pids = own_pids;
  return true;
}

// The room's lock cannot be had (its holder is stopped, or the lock was
// spoilt): the run keeps a copy of the room as its own from now on.
static void leave_shared_room(void) {
  memcpy(own_copy, shared_header, room_total);
  mremap(own_copy, room_total, room_total, MREMAP_MAYMOVE | MREMAP_FIXED, shared_header);
  set_state(room_own);
}

void lock_shared_room(void) {
  // A fault blocked is a fault that kills: the room's faults are caught
  // on every thread that touches the room, trace threads included (they
  // start with every signal blocked).
  if (!takes_bus_errors && state() != room_none) {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    takes_bus_errors = true;
  }
  pthread_mutex_lock(&own_lock);
  if (state() != room_shared) return;
  if (take_room_lock()) {
    holds_shared = true;
    return;
  }
  if (state() == room_shared) leave_shared_room();
}

void unlock_shared_room(void) {
  if (holds_shared) {
    holds_shared = false;
    // Into memory of our own when the file was cut meanwhile: refused
    // there, and harmless.
    pthread_mutex_unlock(&shared_header->lock);
  }
  pthread_mutex_unlock(&own_lock);
}
