// The room every hopscope process of one user shares: a file in a folder
// only that user can enter, mapped into each process.  Its lock is a
// process-shared robust mutex inside the mapping: taken and let go without
// a system call while nobody else holds it (a futex word in shared memory),
// and given over, not lost, when a process dies holding it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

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
  pthread_mutex_t lock;
};

} // namespace

static room_header *shared_header = nullptr;
static pthread_mutex_t own_lock = PTHREAD_MUTEX_INITIALIZER;
// Set while this thread holds its own lock in place of a room's lock that
// can no longer be taken (its holder died and nobody made it whole).
static thread_local bool holds_own_lock = false;
static uid_t real_user = 0;

// A folder that is ours alone: a real folder (no link followed), owned by
// the real user, that nobody else may enter or write.
static bool ours_alone(int fd, mode_t exact) {
  struct stat seen;
  if (fstat(fd, &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != real_user) return false;
  return exact != 0 ? (seen.st_mode & 07777) == exact : (seen.st_mode & 077) == 0;
}

// Opened first, made only when missing: after the first run it is there.
static int open_folder_at(int parent, const char *name, mode_t exact) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name, flags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    fd = openat(parent, name, flags);
  }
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

// Routers of another network namespace are other routers, even at the
// same addresses: each namespace has its own file.
static void room_name(char *name, size_t size) {
  struct stat net;
  const unsigned long long inode =
      stat("/proc/self/ns/net", &net) == 0 ? (unsigned long long)net.st_ino : 0;
  snprintf(name, size, "budgets-net%llu", inode);
}

static bool file_is_ours(int fd, off_t *size) {
  struct stat seen;
  if (fstat(fd, &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != real_user ||
      (seen.st_mode & 077) != 0 || seen.st_nlink != 1)
    return false;
  *size = seen.st_size;
  return true;
}

static bool set_up_header(room_header *header, size_t size, uint64_t tag) {
  if (__atomic_load_n(&header->magic, __ATOMIC_ACQUIRE) == room_magic())
    return header->tag == tag && header->size == size &&
           header->mutex_size == sizeof(pthread_mutex_t);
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
  __atomic_store_n(&header->magic, room_magic(), __ATOMIC_RELEASE);
  return true;
}

static void *map_room(int fd, size_t total) {
  return mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

void *open_shared_room(size_t size, uint64_t tag) {
  if (shared_header != nullptr) return shared_header + 1;
  real_user = getuid();
  const int folder = open_room_folder();
  if (folder < 0) return nullptr;
  char name[48];
  room_name(name, sizeof name);
  const int fd = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(folder);
  if (fd < 0) return nullptr;
  const size_t total = sizeof(room_header) + size;
  void *mapped = MAP_FAILED;
  off_t length = 0;
  if (file_is_ours(fd, &length)) {
    if (length == (off_t)total) mapped = map_room(fd, total);
    // A room set up before (its magic is written last) needs no file lock;
    // the file lock only guards the first setting up, the updates take the
    // mutex inside.
    const bool set_up = mapped != MAP_FAILED &&
                        __atomic_load_n(&((room_header *)mapped)->magic, __ATOMIC_ACQUIRE) ==
                            room_magic();
    bool locked = false;
    if (set_up) {
      // The load that found the magic acquired the header written before it.
    } else if (flock(fd, LOCK_EX) == 0) {
      locked = true;
      // Room is taken for the whole file at once: a file shorter than its
      // mapping would end the process at the first touch past its end.
      if (mapped == MAP_FAILED && length == 0 && posix_fallocate(fd, 0, (off_t)total) == 0)
        mapped = map_room(fd, total);
    } else if (mapped != MAP_FAILED) {
      munmap(mapped, total);
      mapped = MAP_FAILED;
    }
    if (mapped != MAP_FAILED && !set_up_header((room_header *)mapped, size, tag)) {
      munmap(mapped, total);
      mapped = MAP_FAILED;
    }
    if (locked) flock(fd, LOCK_UN);
  }
  close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  shared_header = (room_header *)mapped;
  return shared_header + 1;
}

void lock_shared_room(void) {
  if (shared_header != nullptr) {
    const int taken = pthread_mutex_lock(&shared_header->lock);
    // A holder that died mid-update leaves at worst one budget miscounted.
    if (taken == EOWNERDEAD) pthread_mutex_consistent(&shared_header->lock);
    if (taken == 0 || taken == EOWNERDEAD) return;
  }
  pthread_mutex_lock(&own_lock);
  holds_own_lock = true;
}

void unlock_shared_room(void) {
  if (holds_own_lock) {
    holds_own_lock = false;
    pthread_mutex_unlock(&own_lock);
    return;
  }
  pthread_mutex_unlock(&shared_header->lock);
}
