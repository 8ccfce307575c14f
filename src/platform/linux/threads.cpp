#include <pthread.h>
#include <signal.h>

#include "platform/platform.h"

// The resolver pool at its largest and one thread for each trace beside
// others (-P 64).
enum { most_threads = 32 + 64 };

static pthread_t threads[most_threads];
static int thread_count = 0;
static pthread_mutex_t shared_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t shared_condition = PTHREAD_COND_INITIALIZER;

static void *run_work(void *work) {
  reinterpret_cast<void (*)(void)>(work)();
  return nullptr;
}

bool start_thread(void (*work)(void)) {
  if (thread_count == most_threads) return false;
  // Every signal stays with the thread that traces, as it did when there
  // was no other: the new thread starts with all of them blocked.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int error = pthread_create(&threads[thread_count], nullptr, run_work,
                                   reinterpret_cast<void *>(work));
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error != 0) return false;
  ++thread_count;
  return true;
}

void join_threads(void) {
  for (int i = 0; i < thread_count; ++i) pthread_join(threads[i], nullptr);
  thread_count = 0;
}

void lock_shared(void) { pthread_mutex_lock(&shared_lock); }
void unlock_shared(void) { pthread_mutex_unlock(&shared_lock); }
void wait_shared(void) { pthread_cond_wait(&shared_condition, &shared_lock); }
void wake_shared(void) { pthread_cond_broadcast(&shared_condition); }
