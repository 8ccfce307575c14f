// The timed windows of a run, with the real program and echo layer on the
// loopback of a private network namespace: between the two counter
// readings of a probe, the first one included, the process takes no page
// fault (its reply buffer, stack and the echo layer's buffers are touched
// before).  The counter readings are caught at link time (--wrap
// of the C++ name of QueryPerformanceCounter), each noting the process's
// minor faults.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "child.h"
#include "network.h"
#include "platform/platform.h"
#include "run/run.h"

// __real_ and __wrap_ before the mangled name of QueryPerformanceCounter.
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22 // Linux 5.14
#endif

extern "C" BOOL __real__Z23QueryPerformanceCounterP14_LARGE_INTEGER(LARGE_INTEGER *count);

namespace {

long faults_at[16];
int readings = 0;

long minor_faults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

} // namespace

// A probe reads the counter three times: for its token, then right before
// and right after the echo call.
extern "C" BOOL __wrap__Z23QueryPerformanceCounterP14_LARGE_INTEGER(LARGE_INTEGER *count) {
  // Read after the counter on the way in, before it on the way out, so
  // that the window holds the echo call alone.
  const int at = readings++;
  if (at % 3 != 2) {
    BOOL ok = __real__Z23QueryPerformanceCounterP14_LARGE_INTEGER(count);
    faults_at[at % 16] = minor_faults();
    return ok;
  }
  faults_at[at % 16] = minor_faults();
  return __real__Z23QueryPerformanceCounterP14_LARGE_INTEGER(count);
}

namespace {

// Maps the process's code, so that a window counts only faults on the data
// the probe touches.  (A forked child has none of its code mapped yet.)
void map_all_code() {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!child_check(maps != nullptr, "no /proc/self/maps"))
    return;
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start, end;
    char modes[8];
    if (sscanf(line, "%lx-%lx %7s", &start, &end, modes) == 3 && modes[2] == 'x' &&
        strstr(line, "[v") == nullptr)
      madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_READ);
  }
  fclose(maps);
}

// A whole run in a child made for it, where every page is written for the
// first time (copy on write) as in a process that has just started.
void run_once(void *) {
  map_all_code();
  report_out = fopen("/dev/null", "w");
  char *argv[] = {const_cast<char *>("hopscope"), const_cast<char *>("-n"),
                  const_cast<char *>("-c"), const_cast<char *>("3"),
                  const_cast<char *>("127.0.0.1"), nullptr};
  readings = 0;
  int status = run_hopscope(5, argv);
  if (!child_check(status == 0, "status %d", status) ||
      !child_check(readings == 9, "%d counter readings", readings))
    return;
  for (int probe = 0; probe < 3; ++probe)
    child_check(faults_at[3 * probe + 2] == faults_at[3 * probe + 1],
                "probe %d: %ld page faults in its window", probe,
                faults_at[3 * probe + 2] - faults_at[3 * probe + 1]);
}

TEST(ProbeWindow, TheFirstProbeTakesNoPageFaultInItsWindow) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_TRUE(enter_private_network()) << strerror(errno);
  ASSERT_TRUE(write_sysctl("net/ipv4/ping_group_range", "0 2147483647"));
  // The runs' shared budgets in a folder of this test's own.
  char runtime[] = "/tmp/hopscope-window-test-XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  for (int round = 0; round < 3; ++round) {
    child_result r = run_in_child(run_once, nullptr);
    EXPECT_TRUE(exited_cleanly(r)) << "status " << r.status;
    EXPECT_STREQ(r.failure, "");
  }
  const std::string remove = std::string("rm -rf '") + runtime + "'";
  EXPECT_EQ(system(remove.c_str()), 0);
}

} // namespace
