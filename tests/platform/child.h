// Running a piece of a test in a forked child: identities, signals and
// capabilities changed there never reach the test process.  The child
// reports a failure as one line of text through a pipe.
#ifndef HOPSCOPE_TESTS_PLATFORM_CHILD_H
#define HOPSCOPE_TESTS_PLATFORM_CHILD_H

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/internal.h"

struct child_result {
  int status;         // as from waitpid
  char failure[512];  // "" when the child reported none
};

inline int child_report_fd = -1;

// In the child: report a failure (the first one is kept) and go on.
inline bool child_check(bool ok, const char *format, ...) {
  if (ok || child_report_fd < 0)
    return ok;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) {
    size_t size = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (write(child_report_fd, line, size) < 0) {
    }
  }
  close(child_report_fd);
  child_report_fd = -1;
  return false;
}

// Runs body() in a child that exits 0 after it; no core dumps.
inline child_result run_in_child(void (*body)(void *), void *context) {
  child_result result = {};
  int report[2];
  if (pipe(report) != 0) {
    snprintf(result.failure, sizeof result.failure, "pipe failed");
    return result;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    snprintf(result.failure, sizeof result.failure, "fork failed");
    return result;
  }
  if (pid == 0) {
    close(report[0]);
    child_report_fd = report[1];
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    body(context);
    _exit(0);
  }
  close(report[1]);
  size_t got = 0;
  for (;;) {
    ssize_t n = read(report[0], result.failure + got, sizeof result.failure - 1 - got);
    if (n <= 0)
      break;
    got += static_cast<size_t>(n);
  }
  result.failure[got] = '\0';
  close(report[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

inline bool exited_cleanly(const child_result &r) {
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// A one-shot CLOCK_MONOTONIC timer that sends `signal_number` to the process.
inline bool signal_after(int signal_number, long milliseconds, timer_t *timer) {
  sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal_number;
  if (timer_create(CLOCK_MONOTONIC, &event, timer) != 0)
    return false;
  itimerspec when = {};
  when.it_value.tv_sec = milliseconds / 1000;
  when.it_value.tv_nsec = (milliseconds % 1000) * 1000000L;
  return timer_settime(*timer, 0, &when, nullptr) == 0;
}

inline int64_t elapsed_ns_since(int64_t start) { return monotonic_ns() - start; }

#endif
