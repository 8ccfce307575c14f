// Threads, the shared lock and condition, and the reverse lookup, from the
// Windows API.
#include <string.h>

#include "platform/platform.h"

// The resolver pool at its largest and one thread for each trace beside
// others (-P 64).  Each thread's stack is reserved at this size, not the
// executable's default, as on Linux.
enum { most_threads = 32 + 64, thread_stack_size = 512 * 1024 };

static HANDLE threads[most_threads];
static int thread_count = 0;
static SRWLOCK shared_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE shared_condition = CONDITION_VARIABLE_INIT;

static DWORD WINAPI run_work(LPVOID work) {
  reinterpret_cast<void (*)(void)>(work)();
  return 0;
}

bool start_thread(void (*work)(void)) {
  if (thread_count == most_threads) return false;
  HANDLE thread = CreateThread(nullptr, thread_stack_size, run_work, reinterpret_cast<LPVOID>(work),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  threads[thread_count++] = thread;
  return true;
}

void join_threads(void) {
  for (int i = 0; i < thread_count; ++i) {
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
  }
  thread_count = 0;
}

void lock_shared(void) { AcquireSRWLockExclusive(&shared_lock); }
void unlock_shared(void) { ReleaseSRWLockExclusive(&shared_lock); }
void wait_shared(void) { SleepConditionVariableSRW(&shared_condition, &shared_lock, INFINITE, 0); }
void wake_shared(void) { WakeAllConditionVariable(&shared_condition); }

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
