#include <pthread.h>

#include "platform/platform.h"

// The locks and conditions of the modules, and the writer's kept wake-up:
// the same in the tool and in the unit tests, whose fake platform links
// this file as it is.
static pthread_mutex_t locks[thread_lock_count] = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
static pthread_cond_t conditions[thread_condition_count] = {
    PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER,
    PTHREAD_COND_INITIALIZER};
static pthread_mutex_t writer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t writer_condition = PTHREAD_COND_INITIALIZER;
static bool writer_woken = false;

void hold_lock(int lock) { pthread_mutex_lock(&locks[lock]); }
void release_lock(int lock) { pthread_mutex_unlock(&locks[lock]); }
void wait_condition(int condition, int lock) {
  pthread_cond_wait(&conditions[condition], &locks[lock]);
}
void wake_condition(int condition) { pthread_cond_broadcast(&conditions[condition]); }

void wake_writer(void) {
  pthread_mutex_lock(&writer_lock);
  writer_woken = true;
  pthread_cond_signal(&writer_condition);
  pthread_mutex_unlock(&writer_lock);
}

void sleep_writer(void) {
  pthread_mutex_lock(&writer_lock);
  while (!writer_woken) pthread_cond_wait(&writer_condition, &writer_lock);
  writer_woken = false;
  pthread_mutex_unlock(&writer_lock);
}
