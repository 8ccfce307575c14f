/*
 * Holds the platform layer's Windows-style calls and its privilege drop to the Linux state they
 * leave: clock readings, signal outcomes, nice values, user and group ids, capability sets. Cases
 * that change process-wide state run as a body in a child, so the test process keeps its own
 * handlers, priority and identity. A body reports through child_check, and the parent then looks
 * at the failure text and at how the child ended, which for some cases must be death by a given
 * signal. The console cases share one routine and a few globals, which a body or the parent sets
 * before the signal is raised.
 */
#include <errno.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <linux/capability.h>

#include <gtest/gtest.h>

#include "child.h"
#include "platform/linux/internal.h"
#include "platform/platform.h"

namespace {

const int64_t ms = 1000000;

// ---- Windows Sockets start-up -----------------------------------------------

struct startup_case {
  // The major version is in the low byte and the minor in the high one: 0x0002 asks for 2.0, while
  // 0x0100 asks for 0.1 and is refused because its major is 0.
  WORD requested;
  int result;
  WORD version;
};

TEST(WSAStartup, AcceptsMajorVersionOneAndAbove) {
  // A version up to 2.2 is given back as asked; 3.0 and 3.3 succeed but are answered with 2.2. A
  // refused request still fills in the data, with 2.2 as its version.
  const startup_case cases[] = {
      {0x0101, 0, 0x0101}, {0x0001, 0, 0x0001}, {0x0002, 0, 0x0002},     {0x0202, 0, 0x0202},
      {0x0303, 0, 0x0202}, {0x0003, 0, 0x0202}, {0x0000, 10092, 0x0202}, {0x0100, 10092, 0x0202},
  };
  for (const startup_case &c : cases) {
    WSADATA data;
    // The filler makes a field that WSAStartup leaves alone show up: the version would read
    // 0x5a5a, the vendor pointer would not be null and the strings would have no terminator inside
    // their arrays.
    memset(&data, 0x5a, sizeof data);
    EXPECT_EQ(WSAStartup(c.requested, &data), c.result) << std::hex << c.requested;
    EXPECT_EQ(data.wVersion, c.version) << std::hex << c.requested;
    EXPECT_EQ(data.wHighVersion, 0x0202);
    EXPECT_LT(strlen(data.szDescription), sizeof data.szDescription);
    EXPECT_LT(strlen(data.szSystemStatus), sizeof data.szSystemStatus);
    EXPECT_EQ(data.lpVendorInfo, nullptr);
    // Cleanup has to return 0 after a refused start-up too, since the loop calls it for each case.
    EXPECT_EQ(WSACleanup(), 0);
  }
  EXPECT_NE(WSAStartup(0x0101, nullptr), 0);
}

// ---- counter ---------------------------------------------------------------------

TEST(Counter, CountsNanosecondsOfTheMonotonicClock) {
  LARGE_INTEGER frequency;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 1000000000);
  // Each count is held between two direct readings of CLOCK_MONOTONIC, so a counter on another
  // clock or in another unit falls outside. The monotonic_ns reading, taken earliest, ties the
  // counter to the clock the platform code itself uses.
  for (int i = 0; i < 1000; ++i) {
    int64_t before = monotonic_ns();
    timespec clock_before;
    clock_gettime(CLOCK_MONOTONIC, &clock_before);
    LARGE_INTEGER count;
    ASSERT_TRUE(QueryPerformanceCounter(&count));
    timespec clock_after;
    clock_gettime(CLOCK_MONOTONIC, &clock_after);
    EXPECT_GE(count.QuadPart, clock_before.tv_sec * 1000000000LL + clock_before.tv_nsec);
    EXPECT_LE(count.QuadPart, clock_after.tv_sec * 1000000000LL + clock_after.tv_nsec);
    EXPECT_GE(count.QuadPart, before);
  }
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
  EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
}

// ---- Sleep -----------------------------------------------------------------------

TEST(Sleep, SleepsAtLeastTheWholeTime) {
  Sleep(0);
  for (DWORD wanted : {1u, 15u, 120u}) {
    int64_t start = monotonic_ns();
    Sleep(wanted);
    // Only the lower bound is checked: a scheduler may wake a sleeper late by any amount, but
    // never early by contract.
    EXPECT_GE(elapsed_ns_since(start), static_cast<int64_t>(wanted) * ms) << wanted;
  }
}

// Written inside a signal handler and read by the code it interrupts, hence volatile sig_atomic_t.
volatile sig_atomic_t routine_calls = 0;
volatile sig_atomic_t last_event = -1;
// What test_routine returns. A body sets it before raising: TRUE swallows the signal, FALSE lets
// its default action follow.
BOOL routine_answer = TRUE;
// Write end of the parent's pipe, or -1 when no one is listening. It must be set before the child
// starts, which then inherits both the number and the open descriptor.
int event_pipe = -1;

BOOL WINAPI test_routine(DWORD event) {
  routine_calls = routine_calls + 1;
  last_event = static_cast<sig_atomic_t>(event);
  char byte = static_cast<char>('0' + event);
  // write may be called from a signal handler, unlike stdio. A failed write is passed over here,
  // and the parent notices it by reading no byte.
  if (event_pipe >= 0 && write(event_pipe, &byte, 1) < 0) {
  }
  errno = EBADF; // the handler must give the interrupted code its errno back
  return routine_answer;
}

void sleep_through_signal(void *) {
  routine_answer = TRUE;
  child_check(SetConsoleCtrlHandler(test_routine, TRUE) == TRUE, "handler not installed");
  timer_t timer;
  // The routine has to be in place before the timer is armed, or SIGINT would end the child. A
  // handled signal interrupts a kernel sleep, so Sleep must go on waiting for the rest of its 250
  // ms.
  child_check(signal_after(SIGINT, 40, &timer), "no timer");
  int64_t start = monotonic_ns();
  Sleep(250);
  int64_t slept = elapsed_ns_since(start);
  child_check(routine_calls == 1, "routine called %d times", int(routine_calls));
  child_check(slept >= 250 * ms, "Sleep(250) ended after %lld ns", (long long)slept);
}

TEST(Sleep, SwallowedSignalDoesNotShortenIt) {
  child_result r = run_in_child(sleep_through_signal, nullptr);
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_STREQ(r.failure, "");
}

// ---- console control ---------------------------------------------------------

struct console_case {
  int signal_number;
  DWORD event;
  BOOL handled;
};

// GoogleTest finds this by overload and uses it to show the parameter.
void PrintTo(const console_case &c, std::ostream *out) {
  *out << "SIG" << sigabbrev_np(c.signal_number) << (c.handled ? ", handled" : ", not handled");
}

void raise_console_signal(void *context) {
  const console_case *c = static_cast<const console_case *>(context);
  routine_answer = c->handled;
  child_check(SetConsoleCtrlHandler(test_routine, TRUE) == TRUE, "handler not installed");
  errno = 0;
  // raise returns only after the handler has run in this thread, so the checks below can follow
  // without waiting.
  raise(c->signal_number);
  // Only a handled signal comes back here.
  child_check(errno == 0, "errno changed to %d by the handler", errno);
  child_check(routine_calls == 1, "routine called %d times", int(routine_calls));
}

class ConsoleSignal : public ::testing::TestWithParam<console_case> {};

TEST_P(ConsoleSignal, RoutineSeesEventAndDecides) {
  console_case c = GetParam();
  int events[2];
  ASSERT_EQ(pipe(events), 0);
  event_pipe = events[1];
  child_result r = run_in_child(raise_console_signal, &c);
  event_pipe = -1;
  // The parent's write end must be closed before the read. With a writer still open, an empty pipe
  // would block the read for good; now it returns 0 and the count check fails.
  close(events[1]);
  // There is room for more than one byte, so a second call of the routine gives n == 2 and fails.
  // For an unhandled signal this is the only count, as the child dies before its own check.
  char seen[8] = {};
  ssize_t n = read(events[0], seen, sizeof seen);
  close(events[0]);
  ASSERT_EQ(n, 1) << "routine calls seen by the parent";
  EXPECT_EQ(seen[0], static_cast<char>('0' + c.event));
  if (c.handled) {
    EXPECT_TRUE(exited_cleanly(r));
    EXPECT_STREQ(r.failure, "");
  } else {
    // The child must die of the very signal it raised, as it would have without a routine, rather
    // than exit with a status.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << "status " << r.status;
    EXPECT_EQ(WTERMSIG(r.status), c.signal_number);
  }
}

const console_case console_cases[] = {
    {SIGINT, CTRL_C_EVENT, TRUE},         {SIGINT, CTRL_C_EVENT, FALSE},
    {SIGQUIT, CTRL_BREAK_EVENT, TRUE},    {SIGQUIT, CTRL_BREAK_EVENT, FALSE},
    {SIGHUP, CTRL_CLOSE_EVENT, TRUE},     {SIGHUP, CTRL_CLOSE_EVENT, FALSE},
    {SIGTERM, CTRL_SHUTDOWN_EVENT, TRUE}, {SIGTERM, CTRL_SHUTDOWN_EVENT, FALSE},
};

INSTANTIATE_TEST_SUITE_P(Table, ConsoleSignal, ::testing::ValuesIn(console_cases),
                         [](const ::testing::TestParamInfo<console_case> &p) {
                           // Each signal is in the table twice, so the suffix keeps the test names
                           // unique: INTHandled and INTNotHandled.
                           return std::string(sigabbrev_np(p.param.signal_number)) +
                                  (p.param.handled ? "Handled" : "NotHandled");
                         });

void removed_routine_is_not_called(void *) {
  child_check(SetConsoleCtrlHandler(test_routine, TRUE) == TRUE, "not installed");
  child_check(SetConsoleCtrlHandler(test_routine, FALSE) == TRUE, "not removed");
  raise(SIGTERM);
  child_check(false, "survived SIGTERM after removal");
}

TEST(ConsoleControl, RemovingTheRoutineRestoresTheDefault) {
  child_result r = run_in_child(removed_routine_is_not_called, nullptr);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  EXPECT_STREQ(r.failure, "");
}

void inherited_ignore_stays(void *) {
  // The ignore must come before the install, as for a program started with SIGHUP already ignored.
  // Had the install replaced it, the raise would call the routine.
  signal(SIGHUP, SIG_IGN);
  child_check(SetConsoleCtrlHandler(test_routine, TRUE) == TRUE, "not installed");
  raise(SIGHUP);
  child_check(routine_calls == 0, "routine called for an ignored SIGHUP");
}

TEST(ConsoleControl, SignalIgnoredAtStartStaysIgnored) {
  child_result r = run_in_child(inherited_ignore_stays, nullptr);
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_STREQ(r.failure, "");
}

BOOL WINAPI other_routine(DWORD) { return TRUE; }

void one_routine_at_a_time(void *) {
  child_check(SetConsoleCtrlHandler(test_routine, TRUE) == TRUE, "not installed");
  // Adding the same routine again succeeds but must not register it twice: the single SIGINT below
  // has to give one call, not two.
  child_check(SetConsoleCtrlHandler(test_routine, TRUE) == TRUE, "same routine refused");
  child_check(SetConsoleCtrlHandler(other_routine, TRUE) == FALSE, "second routine accepted");
  child_check(SetConsoleCtrlHandler(other_routine, FALSE) == FALSE, "unknown routine removed");
  routine_answer = TRUE;
  raise(SIGINT);
  child_check(routine_calls == 1, "first routine called %d times", int(routine_calls));
}

TEST(ConsoleControl, OneRoutineAtATime) {
  child_result r = run_in_child(one_routine_at_a_time, nullptr);
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_STREQ(r.failure, "");
}

void null_routine_ignores_ctrl_c(void *) {
  child_check(SetConsoleCtrlHandler(nullptr, TRUE) == TRUE, "not ignored");
  raise(SIGINT);
  child_check(SetConsoleCtrlHandler(nullptr, FALSE) == TRUE, "not restored");
  raise(SIGINT);
  // Reached only if SIGINT is still ignored after the restore; normally the second raise ends the
  // child.
  child_check(false, "survived SIGINT after restoring it");
}

TEST(ConsoleControl, NullRoutineIgnoresCtrlCUntilRestored) {
  child_result r = run_in_child(null_routine_ignores_ctrl_c, nullptr);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGINT);
  EXPECT_STREQ(r.failure, "");
}

// ---- priority --------------------------------------------------------------------

void raise_priority(void *) {
  // Starting from nice 0 makes a negative value below the work of SetPriorityClass, not something
  // inherited from the test runner.
  child_check(setpriority(PRIO_PROCESS, 0, 0) == 0, "cannot reset nice");
  child_check(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS) == TRUE, "refused");
  errno = 0;
  int nice_now = getpriority(PRIO_PROCESS, 0);
  child_check(nice_now < 0, "nice is %d", nice_now);
  // Already higher than that: left alone.
  child_check(setpriority(PRIO_PROCESS, 0, -15) == 0, "cannot set -15");
  child_check(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS) == TRUE, "refused");
  child_check(getpriority(PRIO_PROCESS, 0) == -15, "priority lowered to %d",
              getpriority(PRIO_PROCESS, 0));
}

TEST(Priority, HighClassRaisesSchedulingPriority) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  child_result r = run_in_child(raise_priority, nullptr);
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_STREQ(r.failure, "");
}

void refuse_priority(void *) {
  if (geteuid() == 0) {
    // The group goes first, because giving up user 0 also gives up the right to change groups.
    // With all three user ids non-zero the kernel clears the capabilities, among them the one to
    // raise priority.
    child_check(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0,
                "cannot become nobody");
  }
  // An unprivileged process may lower its nice value to 20 minus this limit. With 0 that is 20,
  // above the highest nice value of 19, so no raise is allowed.
  rlimit no_nice = {0, 0};
  setrlimit(RLIMIT_NICE, &no_nice);
  errno = 0;
  int nice_before = getpriority(PRIO_PROCESS, 0);
  child_check(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS) == FALSE,
              "raised without permission");
  child_check(getpriority(PRIO_PROCESS, 0) == nice_before, "priority changed");
}

TEST(Priority, RefusalReturnsFalse) {
  child_result r = run_in_child(refuse_priority, nullptr);
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_STREQ(r.failure, "");
}

TEST(Priority, OnlyTheCurrentProcessAndTheHighClass) {
  EXPECT_FALSE(SetPriorityClass(nullptr, HIGH_PRIORITY_CLASS));
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x20));
}

// ---- dropping privileges -------------------------------------------------------

struct identity_case {
  const char *name;
  uid_t uid[3]; // real, effective, saved
  gid_t gid[3];
  bool extra_groups;
  // Holds CAP_NET_RAW without being root, as a program with a file capability does.
  bool keep_net_raw;
};

// A failing or listed case names itself rather than printing its bytes.
void PrintTo(const identity_case &c, std::ostream *out) { *out << c.name; }

// In each case all ids must end as the real one: the first starts with effective and saved user 0
// and must finish with 65534 three times. RealRoot has no other id to fall back to, so there the
// capabilities themselves must go.
const identity_case identity_cases[] = {
    {"SetUserIdRootRunByNobody", {65534, 0, 0}, {65534, 65534, 65534}, true, false},
    {"SetGroupIdRunByNobody", {65534, 65534, 65534}, {65534, 42, 42}, false, false},
    {"FileCapabilityRunByNobody", {65534, 65534, 65534}, {65534, 65534, 65534}, false, true},
    {"PlainUser", {65534, 65534, 65534}, {65534, 65534, 65534}, false, false},
    {"RealRoot", {0, 0, 0}, {0, 0, 0}, true, false},
};

bool set_capabilities(uint32_t permitted_and_effective) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Only the low 32 capabilities can be asked for; the second word and the inheritable sets stay
  // zero, so the call also removes whatever is not in the mask. CAP_NET_RAW is number 13, giving
  // 0x2000.
  data[0].permitted = data[0].effective = permitted_and_effective;
  return syscall(SYS_capset, &header, data) == 0;
}

bool capabilities_empty() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // A failed query counts as not empty, so it fails the caller's check instead of passing it.
  if (syscall(SYS_capget, &header, data) != 0)
    return false;
  for (const __user_cap_data_struct &d : data)
    if (d.permitted != 0 || d.effective != 0 || d.inheritable != 0)
      return false;
  return true;
}

// Runs a shell that exits 0 only if its permitted and effective sets are
// empty: an exec after the drop, which as root would otherwise be given
// every capability in the bounding set.
static bool exec_gains_nothing(void) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c",
          "grep -Eq '^CapPrm:[[:space:]]+0+$' /proc/self/status && "
          "grep -Eq '^CapEff:[[:space:]]+0+$' /proc/self/status",
          (char *)nullptr);
    // If the shell cannot be started the child exits 127, which the parent reads as a failure.
    // _exit keeps the copy from running the test program's exit handlers.
    _exit(127);
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void become_and_drop(void *context) {
  const identity_case *c = static_cast<const identity_case *>(context);
  const gid_t groups[] = {4, 27};
  if (c->extra_groups)
    child_check(setgroups(2, groups) == 0, "setgroups");
  // Groups and group ids are set while the user is still root; after setresuid the kernel would
  // refuse them.
  child_check(setresgid(c->gid[0], c->gid[1], c->gid[2]) == 0, "setresgid");
  if (c->keep_net_raw)
    child_check(prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0, "keepcaps");
  child_check(setresuid(c->uid[0], c->uid[1], c->uid[2]) == 0, "setresuid");
  // PR_SET_KEEPCAPS saves only the permitted set across the change of user and the effective one
  // is cleared. This call makes CAP_NET_RAW effective again and drops the rest.
  if (c->keep_net_raw)
    child_check(set_capabilities(1u << CAP_NET_RAW), "capset CAP_NET_RAW");

  child_check(drop_privileges() == 0, "drop_privileges failed");
  // The second call starts with nothing left to give up and must still succeed.
  child_check(drop_privileges() == 0, "a second drop_privileges failed");

  uid_t u[3];
  gid_t g[3];
  getresuid(&u[0], &u[1], &u[2]);
  getresgid(&g[0], &g[1], &g[2]);
  for (int i = 0; i < 3; ++i) {
    child_check(u[i] == c->uid[0], "uid %d is %u", i, unsigned(u[i]));
    child_check(g[i] == c->gid[0], "gid %d is %u", i, unsigned(g[i]));
  }
  if (c->uid[0] != 0) {
    child_check(setuid(0) != 0, "setuid(0) worked again");
    // Going back to the starting effective user must fail, except where it equals the real one: a
    // change to 65534 by user 65534 is allowed and regains nothing.
    child_check(seteuid(c->uid[1]) != 0 || c->uid[1] == c->uid[0], "effective uid came back");
  }
  if (c->gid[1] != c->gid[0])
    child_check(setegid(c->gid[1]) != 0, "effective gid came back");
  if (c->extra_groups)
    child_check(getgroups(0, nullptr) == 0, "%d supplementary groups left",
                getgroups(0, nullptr));
  child_check(capabilities_empty(), "capabilities left");
  // What the bounding set would guard, no new privileges keeps: a program
  // run from here, as root too, starts with no capability at all.
  child_check(exec_gains_nothing(), "a program run after the drop holds capabilities");
  child_check(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1, "no_new_privs not set");
  // Opening a raw socket takes CAP_NET_RAW, so this must fail even for RealRoot, whose user id is
  // still 0.
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  child_check(raw < 0, "a raw socket can still be opened");
}

class DropPrivileges : public ::testing::TestWithParam<identity_case> {};

TEST_P(DropPrivileges, NothingComesBack) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to take on the starting identity";
  identity_case c = GetParam();
  child_result r = run_in_child(become_and_drop, &c);
  EXPECT_TRUE(exited_cleanly(r));
  EXPECT_STREQ(r.failure, "");
}

INSTANTIATE_TEST_SUITE_P(Table, DropPrivileges, ::testing::ValuesIn(identity_cases),
                         [](const ::testing::TestParamInfo<identity_case> &p) {
                           // The case name becomes part of the test name, so it must be unique and
                           // made of letters and digits only.
                           return std::string(p.param.name);
                         });

} // namespace
