#include <pthread.h>
#include <signal.h>

#include "platform/linux/internal.h"
#include "platform/platform.h"

struct thread_start {
  void (*work)(void);
  int slot;
};

static pthread_t threads[most_threads];
static thread_start starts[most_threads];
static int thread_count = 0;
static thread_local int own_slot = 0;

int thread_slot(void) { return own_slot; }

static void *run_work(void *start) {
  const thread_start *s = static_cast<const thread_start *>(start);
  own_slot = s->slot;
  s->work();
  return nullptr;
}

// The table of threads: the traces' module and the names' one start
// threads each under its own lock, so the table has a lock of its own.
static pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

static bool start_thread_held(void (*work)(void));

bool start_thread(void (*work)(void)) {
  pthread_mutex_lock(&table_lock);
  const bool started = start_thread_held(work);
  pthread_mutex_unlock(&table_lock);
  return started;
}

static bool start_thread_held(void (*work)(void)) {
  if (thread_count == most_threads) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  bool ready = pthread_attr_setstacksize(&attributes, thread_stack_size) == 0 &&
               pthread_attr_setguardsize(&attributes, thread_guard_size) == 0;
  thread_start *start = &starts[thread_count];
  start->work = work;
  start->slot = thread_count + 1;
  // Every signal stays with the thread that traces, as it did when there
  // was no other: the new thread starts with all of them blocked.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int error =
      ready ? pthread_create(&threads[thread_count], &attributes, run_work, start) : -1;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) return false;
  ++thread_count;
  return true;
}

// Called once no thread is left that starts another.
void join_threads(void) {
  pthread_mutex_lock(&table_lock);
  const int count = thread_count;
  pthread_mutex_unlock(&table_lock);
  for (int i = 0; i < count; ++i) pthread_join(threads[i], nullptr);
  pthread_mutex_lock(&table_lock);
  thread_count = 0;
  pthread_mutex_unlock(&table_lock);
}

