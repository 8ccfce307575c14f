// Private networks for the echo tests.  The test process moves itself into
// a network namespace of its own (unshare), and further namespaces are held
// by child processes that die with it: nothing is named, nothing is left
// behind however a test ends, and no packet can leave these namespaces.
#ifndef HOPSCOPE_TESTS_PLATFORM_NETWORK_H
#define HOPSCOPE_TESTS_PLATFORM_NETWORK_H

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

inline bool set_link_up(const char *name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq request = {};
  snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return ok;
}

// A new network namespace for the calling process, its loopback up.
inline bool enter_private_network() {
  return unshare(CLONE_NEWNET) == 0 && set_link_up("lo");
}

// Writes a sysctl of the caller's network namespace, e.g.
// write_sysctl("net/ipv4/ping_group_range", "0 2147483647").
inline bool write_sysctl(const char *name, const char *value) {
  char path[128];
  snprintf(path, sizeof path, "/proc/sys/%s", name);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  size_t size = strlen(value);
  bool ok = write(fd, value, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
}

// Forks a child that dies with the test process and runs body(ready_fd,
// context), which writes one byte, nonzero once it is ready, and does not
// return.  Returns the child's pid, or -1 (the child reaped) when it never
// got ready.
inline pid_t start_ready_child(void (*body)(int ready_fd, void *context), void *context) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    body(ready[1], context);
    _exit(1);
  }
  close(ready[1]);
  char ok = 0;
  bool got = pid > 0 && read(ready[0], &ok, 1) == 1 && ok;
  close(ready[0]);
  if (!got && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return got ? pid : -1;
}

// A child that only holds a new network namespace until it is killed (or
// the test process dies).  Returns its pid, or -1.
inline pid_t hold_network() {
  return start_ready_child(
      [](int ready_fd, void *) {
        char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        if (write(ready_fd, &ok, 1) != 1 || !ok)
          _exit(1);
        for (;;)
          pause();
      },
      nullptr);
}

inline void end_child(pid_t *pid) {
  if (*pid > 0) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
  }
  *pid = -1;
}

// Runs a shell command in the network namespace held by `holder`.
inline bool run_in_network(pid_t holder, const char *command) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/ns/net", static_cast<int>(holder));
  int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int other = open(path, O_RDONLY | O_CLOEXEC);
  bool ok = own >= 0 && other >= 0 && setns(other, CLONE_NEWNET) == 0;
  if (ok) {
    int status = system(command);
    ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (setns(own, CLONE_NEWNET) != 0)
      abort(); // the test process must never stay in another namespace
  }
  if (own >= 0)
    close(own);
  if (other >= 0)
    close(other);
  return ok;
}

inline bool run_here(const char *command) {
  int status = system(command);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif
