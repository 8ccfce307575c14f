// Shared by the files of the Linux layer and its tests, not by the core.
#ifndef HOPSCOPE_PLATFORM_LINUX_INTERNAL_H
#define HOPSCOPE_PLATFORM_LINUX_INTERNAL_H

#include <stdint.h>

#include "platform/platform.h"

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns(void);

// Keeps other processes of the same user from reading the process or
// taking its descriptors (ptrace, pidfd_getfd); never undone.
void make_undumpable(void);

// The socket behind an open echo handle, or -1.
int echo_socket_fd(HANDLE handle);

#endif
