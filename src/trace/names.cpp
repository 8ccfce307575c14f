#include "trace/names.h"

#include <string.h>

#include "platform/platform.h"

// NI_MAXHOST: room for any name DNS can give.
enum { name_room = 1025 };
enum { entry_asked, entry_found, entry_missing };

struct name_entry {
  net_address address;
  int state;
  size_t name_at; // in name_pool, once found
};

// Under the names' lock: the entries (added below cache_used, each with its
// address set before it is handed on), each entry's state, the queue of
// tickets waiting for a thread, the names kept so far, the threads and
// stopping.  A name is kept once and never changes in the run, so that an
// answered entry is read without the lock.  The pool has room for the
// longest name of every entry, but a run touches only as much of it as its
// names take.
static name_entry cache[names_cache_size];
static int cache_used = 0;
static char name_pool[names_cache_size * name_room];
static size_t pool_used = 0;
static int jobs[names_cache_size];
static int jobs_first = 0;
static int jobs_count = 0;
static bool stopping = false;
static int threads_started = 0;
static int threads_free = 0; // started and not busy with a lookup
static int threads_bound = names_resolver_threads;

static bool look_up(const net_address *address, char *name) {
  if (address->family == address_family_ipv6)
    return reverse_name(address->bytes, 16, AF_INET6, name, name_room);
  return reverse_name(address->bytes, 4, AF_INET, name, name_room);
}

static void resolve_jobs(void);

// With the lock held: one more resolver thread, up to the bound; none once
// the run ends, whose threads are being waited for.
static void grow_resolvers(void) {
  if (stopping || threads_started >= threads_bound || !start_thread(resolve_jobs)) return;
  ++threads_started;
  ++threads_free;
}

static void resolve_jobs(void) {
  hold_lock(lock_names);
  for (;;) {
    while (jobs_count == 0 && !stopping) wait_condition(condition_lookup_asked, lock_names);
    if (jobs_count == 0) break;
    // Always one thread spare while the pool may grow, so that a lookup
    // asked while every other thread waits on its own is never queued
    // behind them; started here rather than by the trace, whose thread
    // then does exactly what it did with a fixed pool.
    if (--threads_free == 0) grow_resolvers();
    name_entry *entry = &cache[jobs[jobs_first]];
    jobs_first = (jobs_first + 1) % names_cache_size;
    if (--jobs_count == 0) jobs_first = 0;
    release_lock(lock_names);
    char name[name_room];
    const bool found = look_up(&entry->address, name);
    hold_lock(lock_names);
    if (found) {
      const size_t length = strlen(name) + 1;
      memcpy(name_pool + pool_used, name, length);
      entry->name_at = pool_used;
      pool_used += length;
    }
    entry->state = found ? entry_found : entry_missing;
    ++threads_free;
    // Those who wait for this answer: callers of names_wait, and the writer,
    // whose document may be held for it.
    wake_condition(condition_lookup_answered);
    wake_writer();
  }
  release_lock(lock_names);
}

int names_ask(const net_address *address) {
  hold_lock(lock_names);
  for (int ticket = 0; ticket < cache_used; ++ticket)
    if (same_address(&cache[ticket].address, address)) {
      release_lock(lock_names);
      return ticket;
    }
  if (cache_used < names_cache_size && threads_started == 0) grow_resolvers();
  if (cache_used == names_cache_size || threads_started == 0) {
    release_lock(lock_names);
    return names_none;
  }
  const int ticket = cache_used++;
  name_entry *entry = &cache[ticket];
  entry->address = *address;
  entry->state = entry_asked;
  entry->name_at = 0;
  jobs[(jobs_first + jobs_count) % names_cache_size] = ticket;
  ++jobs_count;
  wake_condition(condition_lookup_asked);
  release_lock(lock_names);
  return ticket;
}

bool names_answered(int ticket) {
  hold_lock(lock_names);
  const bool answered = cache[ticket].state != entry_asked;
  release_lock(lock_names);
  return answered;
}

void names_wait(int ticket) {
  hold_lock(lock_names);
  while (cache[ticket].state == entry_asked)
    wait_condition(condition_lookup_answered, lock_names);
  release_lock(lock_names);
}

const net_address *names_address(int ticket) { return &cache[ticket].address; }

const char *names_found(int ticket) {
  // A kept name never changes or moves: only the state needs the lock.
  hold_lock(lock_names);
  const char *name =
      cache[ticket].state == entry_found ? name_pool + cache[ticket].name_at : nullptr;
  release_lock(lock_names);
  return name;
}

const char *names_look_up_now(const net_address *address) {
  static thread_local char name[name_room];
  return look_up(address, name) ? name : nullptr;
}

void names_bound_threads(int most) {
  threads_bound = most < 1 ? 1 : most > names_resolver_threads ? names_resolver_threads : most;
}

void names_end_run(void) {
  hold_lock(lock_names);
  const bool started = threads_started > 0;
  stopping = true;
  wake_condition(condition_lookup_asked);
  release_lock(lock_names);
  if (started) join_threads();
  stopping = false;
  threads_started = 0;
  threads_free = 0;
  cache_used = 0;
  pool_used = 0;
  jobs_first = 0;
  jobs_count = 0;
}
