#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <linux/capability.h>

#include "platform/linux/internal.h"
#include "platform/platform.h"

int64_t monotonic_ns(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- Windows Sockets start-up ---------------------------------------------

enum { wsa_fault = 10014, wsa_version_not_supported = 10092 };
enum { wsa_highest_version = 0x0202 };

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  if (lpWSAData == nullptr)
    return wsa_fault;
  // The low byte is the major version, the high byte the minor one.
  unsigned major = wVersionRequested & 0xffu;
  unsigned minor = wVersionRequested >> 8;
  memset(lpWSAData, 0, sizeof *lpWSAData);
  lpWSAData->wHighVersion = wsa_highest_version;
  if (major < 1) {
    lpWSAData->wVersion = wsa_highest_version;
    return wsa_version_not_supported;
  }
  bool above_highest = major > 2 || (major == 2 && minor > 2);
  lpWSAData->wVersion = above_highest ? static_cast<WORD>(wsa_highest_version)
                                      : wVersionRequested;
  snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription,
           "hopscope sockets on Linux");
  snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
  lpWSAData->iMaxSockets = 32767;
  lpWSAData->iMaxUdpDg = 65507;
  return 0;
}

int WSACleanup(void) { return 0; }

// ---- performance counter --------------------------------------------------

BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency) {
  if (lpFrequency == nullptr)
    return FALSE;
  lpFrequency->QuadPart = 1000000000;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount) {
  if (lpPerformanceCount == nullptr)
    return FALSE;
  lpPerformanceCount->QuadPart = monotonic_ns();
  return TRUE;
}

// ---- priority -------------------------------------------------------------

enum { high_priority_nice = -10 };

HANDLE GetCurrentProcess(void) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass) {
  if (hProcess != GetCurrentProcess() || dwPriorityClass != HIGH_PRIORITY_CLASS)
    return FALSE;
  errno = 0;
  int nice_now = getpriority(PRIO_PROCESS, 0);
  if (nice_now == -1 && errno != 0)
    return FALSE;
  if (nice_now <= high_priority_nice)
    return TRUE; // already at least that high: never lower it
  return setpriority(PRIO_PROCESS, 0, high_priority_nice) == 0 ? TRUE : FALSE;
}

// ---- console control ------------------------------------------------------

static const int console_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
enum { console_signal_count = sizeof console_signals / sizeof console_signals[0] };

// One routine at a time; adding a different one while it is set is refused.
static PHANDLER_ROUTINE volatile console_routine = nullptr;
static struct sigaction console_previous[console_signal_count];
static bool console_installed[console_signal_count];

static DWORD console_event(int signal_number) {
  switch (signal_number) {
  case SIGINT:
    return CTRL_C_EVENT;
  case SIGQUIT:
    return CTRL_BREAK_EVENT;
  case SIGHUP:
    return CTRL_CLOSE_EVENT;
  default:
    return CTRL_SHUTDOWN_EVENT;
  }
}

// Ignored by whoever started us: our handler is set only until the old
// action is back.  The kernel writes the old action before it delivers any
// signal, so it is there to read.
static bool ignored_before(int signal_number) {
  for (int i = 0; i < console_signal_count; ++i)
    if (console_signals[i] == signal_number)
      return !console_installed[i] && console_previous[i].sa_handler == SIG_IGN;
  return false;
}

static volatile sig_atomic_t last_console_signal = 0;

static void end_by_signal(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal_number);
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);
}

void end_by_console_event(void) {
  const int signal_number = last_console_signal;
  if (signal_number != 0) end_by_signal(signal_number);
  _exit(128 + signal_number);
}

static void on_console_signal(int signal_number) {
  if (ignored_before(signal_number)) return;
  int saved_errno = errno;
  last_console_signal = signal_number;
  PHANDLER_ROUTINE routine = console_routine;
  if (routine == nullptr || !routine(console_event(signal_number))) {
    // Not handled: end by this very signal, so that the parent's wait
    // status shows it.  It stays blocked until the mask is lifted.
    end_by_signal(signal_number);
  }
  errno = saved_errno;
}

static BOOL install_console_handler(PHANDLER_ROUTINE routine) {
  if (console_routine != nullptr)
    return console_routine == routine ? TRUE : FALSE;
  console_routine = routine;
  struct sigaction action = {};
  action.sa_handler = on_console_signal;
  sigemptyset(&action.sa_mask);
  for (int s : console_signals)
    sigaddset(&action.sa_mask, s);
  action.sa_flags = 0; // no SA_RESTART: the waits resume themselves
  for (int i = 0; i < console_signal_count; ++i) {
    // One call sets ours and reads what was there.  A signal ignored by
    // whoever started us (nohup, a background job) stays ignored: it is put
    // back, and until then the handler ignores it too.
    if (sigaction(console_signals[i], &action, &console_previous[i]) != 0)
      return FALSE;
    if (console_previous[i].sa_handler == SIG_IGN) {
      sigaction(console_signals[i], &console_previous[i], nullptr);
      continue;
    }
    console_installed[i] = true;
  }
  return TRUE;
}

static BOOL remove_console_handler(PHANDLER_ROUTINE routine) {
  if (console_routine == nullptr || console_routine != routine)
    return FALSE;
  for (int i = 0; i < console_signal_count; ++i) {
    if (console_installed[i])
      sigaction(console_signals[i], &console_previous[i], nullptr);
    console_installed[i] = false;
  }
  console_routine = nullptr;
  return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  if (HandlerRoutine == nullptr) {
    // As on Windows: no routine and TRUE ignores CTRL+C, FALSE restores it.
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = Add ? SIG_IGN : (console_installed[0] ? on_console_signal : SIG_DFL);
    return sigaction(SIGINT, &action, nullptr) == 0 ? TRUE : FALSE;
  }
  return Add ? install_console_handler(HandlerRoutine) : remove_console_handler(HandlerRoutine);
}

// ---- Sleep ----------------------------------------------------------------

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0)
    return;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(dwMilliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// The civil date by arithmetic (H. Hinnant's days-to-civil): gmtime_r would
// read the time zone files once, and allocate, on the first call.
void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = static_cast<int64_t>(now.tv_sec);
  int64_t days = seconds / 86400;
  int64_t of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  const int64_t weekday = (days % 7 + 11) % 7; // 1970-01-01 was a Thursday
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_index = (5 * day_of_year + 2) / 153; // March is 0
  const int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  lpSystemTime->wYear = static_cast<WORD>(year);
  lpSystemTime->wMonth = static_cast<WORD>(month);
  lpSystemTime->wDayOfWeek = static_cast<WORD>(weekday);
  lpSystemTime->wDay = static_cast<WORD>(day);
  lpSystemTime->wHour = static_cast<WORD>(of_day / 3600);
  lpSystemTime->wMinute = static_cast<WORD>(of_day / 60 % 60);
  lpSystemTime->wSecond = static_cast<WORD>(of_day % 60);
  lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

// A buffer chosen before main (stdbuf does so) is kept.
void prepare_standard_output(void) {
  static char buffer[BUFSIZ];
  if (__fbufsize(stdout) != 0) return;
  setvbuf(stdout, buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof buffer);
}

size_t write_unlocked(const char *bytes, size_t size, FILE *stream) {
  return fwrite_unlocked(bytes, 1, size, stream);
}

int free_descriptors(void) {
  enum { counted_up_to = 4096 };
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > counted_up_to)
    return counted_up_to;
  int free = 0;
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++free;
  return free;
}

long write_some(int descriptor, const char *bytes, size_t size) {
  return static_cast<long>(write(descriptor, bytes, size));
}

void write_descriptor(int descriptor, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t done = write(descriptor, bytes, size);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
}

// ---- privileges -----------------------------------------------------------

static bool read_capabilities(__user_cap_data_struct *data) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

static bool capabilities_empty() {
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (!read_capabilities(data))
    return false;
  for (const __user_cap_data_struct &d : data)
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0)
      return false;
  return true;
}

// Once is enough: only a change of user ids sets it back, and the privilege
// drop checks it after its own.
void make_undumpable(void) {
  static bool done = false;
  if (!__atomic_load_n(&done, __ATOMIC_ACQUIRE) && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
}

int drop_privileges(void) {
  // Emptied capability sets would otherwise leave the process open to
  // ptrace and pidfd_getfd by its own user, socket and all.
  make_undumpable();
  uid_t real_uid, effective_uid, saved_uid;
  gid_t real_gid, effective_gid, saved_gid;
  if (getresuid(&real_uid, &effective_uid, &saved_uid) != 0 ||
      getresgid(&real_gid, &effective_gid, &saved_gid) != 0)
    return -1;
  // The groups first, while we may still change them.
  if (effective_uid == 0 && getgroups(0, nullptr) != 0 && setgroups(0, nullptr) != 0)
    return -1;
  if (setresgid(real_gid, real_gid, real_gid) != 0 ||
      setresuid(real_uid, real_uid, real_uid) != 0)
    return -1;

  // Empty sets also drop the ambient ones.  The open echo socket needs no
  // capability to send, receive or set IP_TTL.  The bounding set is left as
  // it is: it only limits what an exec may gain, and with no new privileges
  // an exec gains nothing (the kernel keeps its permitted set within ours,
  // which is empty, for root and set-user-ID files alike), so emptying it
  // would cost a system call per capability for no added protection.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0)
    return -1;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;

  // The caller reports strerror(errno): a check that fails says EPERM.
  if (getresuid(&real_uid, &effective_uid, &saved_uid) != 0 ||
      getresgid(&real_gid, &effective_gid, &saved_gid) != 0)
    return -1;
  bool stuck = effective_uid == real_uid && saved_uid == real_uid &&
               effective_gid == real_gid && saved_gid == real_gid;
  if (stuck && real_uid != 0)
    stuck = setuid(0) != 0 && seteuid(0) != 0 && (real_gid == 0 || setegid(0) != 0);
  if (!stuck || !capabilities_empty() ||
      prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0 || prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
