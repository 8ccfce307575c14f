// Shared by the files of the Linux layer and its tests, not by the core.
#ifndef HOPSCOPE_PLATFORM_LINUX_INTERNAL_H
#define HOPSCOPE_PLATFORM_LINUX_INTERNAL_H

#include <stdint.h>

#include "platform/platform.h"

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns(void);

// The socket behind an open echo handle, or -1.
int echo_socket_fd(HANDLE handle);

#endif
