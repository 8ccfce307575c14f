// Threads, the locks and conditions they share, and the reverse lookup, from the
// Windows API.
#include <string.h>

#include "platform/platform.h"

// The resolver pool at its largest and one thread for each trace beside
// others (-P 64).  Each thread's stack is reserved at this size, not the
// executable's default, as on Linux.
enum { most_threads = 32 + 64, thread_stack_size = 512 * 1024 };

static HANDLE threads[most_threads];
static int thread_count = 0;

static DWORD WINAPI run_work(LPVOID work) {
  reinterpret_cast<void (*)(void)>(work)();
  return 0;
}

// The traces' module and the names' one start threads each under its own
// lock, so the table has a lock of its own.
static SRWLOCK table_lock = SRWLOCK_INIT;

bool start_thread(void (*work)(void)) {
  AcquireSRWLockExclusive(&table_lock);
  HANDLE thread = thread_count == most_threads
                      ? nullptr
                      : CreateThread(nullptr, thread_stack_size, run_work,
                                     reinterpret_cast<LPVOID>(work),
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread != nullptr) threads[thread_count++] = thread;
  ReleaseSRWLockExclusive(&table_lock);
  return thread != nullptr;
}

// Called once no thread is left that starts another.
void join_threads(void) {
  AcquireSRWLockExclusive(&table_lock);
  const int count = thread_count;
  ReleaseSRWLockExclusive(&table_lock);
  for (int i = 0; i < count; ++i) {
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
  }
  AcquireSRWLockExclusive(&table_lock);
  thread_count = 0;
  ReleaseSRWLockExclusive(&table_lock);
}

static SRWLOCK locks[thread_lock_count] = {SRWLOCK_INIT, SRWLOCK_INIT, SRWLOCK_INIT};
static CONDITION_VARIABLE conditions[thread_condition_count] = {
    CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT,
    CONDITION_VARIABLE_INIT};
static SRWLOCK writer_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE writer_condition = CONDITION_VARIABLE_INIT;
static bool writer_woken = false;

void hold_lock(int lock) { AcquireSRWLockExclusive(&locks[lock]); }
void release_lock(int lock) { ReleaseSRWLockExclusive(&locks[lock]); }
void wait_condition(int condition, int lock) {
  SleepConditionVariableSRW(&conditions[condition], &locks[lock], INFINITE, 0);
}
void wake_condition(int condition) { WakeAllConditionVariable(&conditions[condition]); }

void wake_writer(void) {
  AcquireSRWLockExclusive(&writer_lock);
  writer_woken = true;
  WakeConditionVariable(&writer_condition);
  ReleaseSRWLockExclusive(&writer_lock);
}

void sleep_writer(void) {
  AcquireSRWLockExclusive(&writer_lock);
  while (!writer_woken) SleepConditionVariableSRW(&writer_condition, &writer_lock, INFINITE, 0);
  writer_woken = false;
  ReleaseSRWLockExclusive(&writer_lock);
}

// No limit of the kind: handles run out only with memory.
int free_descriptors(void) { return 1 << 20; }

// Windows Sockets keeps the entry gethostbyaddr returns per thread.
bool reverse_name(const void *address, int length, int type, char *name, size_t size) {
  const struct hostent *entry = gethostbyaddr((const char *)address, length, type);
  if (entry == nullptr || entry->h_name == nullptr || size == 0) return false;
  strncpy(name, entry->h_name, size - 1);
  name[size - 1] = '\0';
  return true;
}

int forward_name(const char *name, IPAddr *address) {
  const struct hostent *entry = gethostbyname(name);
  if (entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
    return 0;
  if (entry->h_addrtype != AF_INET || entry->h_length != 4) return -1;
  memcpy(address, entry->h_addr_list[0], sizeof *address);
  return 1;
}

// No shared room on Windows yet: each process keeps its own budgets, under
// this lock for its threads.
static SRWLOCK room_lock = SRWLOCK_INIT;

void *open_shared_room(size_t, uint64_t) { return nullptr; }
void lock_shared_room(void) { AcquireSRWLockExclusive(&room_lock); }
void unlock_shared_room(void) { ReleaseSRWLockExclusive(&room_lock); }
