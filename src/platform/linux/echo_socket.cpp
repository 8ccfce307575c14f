#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/linux/internal.h"

HANDLE echo_handle_of(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO)
    return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int error = errno;
  close(fd);
  errno = error;
  return moved;
}

uint32_t echo_random_bits(void) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
    value = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(monotonic_ns());
  return value;
}

static void read_ping_group_range(char *text, size_t size) {
  text[0] = '\0';
  int fd = open("/proc/sys/net/ipv4/ping_group_range", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n < 0)
    n = 0;
  text[n] = '\0';
  for (ssize_t i = 0; i < n; ++i)
    if (text[i] == '\t' || text[i] == '\n')
      text[i] = ' ';
  while (n > 0 && text[n - 1] == ' ')
    text[--n] = '\0';
}

void describe_ping_socket_error(int error, char *why, size_t why_size) {
  if (error == EACCES) {
    char range[64];
    read_ping_group_range(range, sizeof range);
    snprintf(why, why_size, "%s (group %u is outside net.ipv4.ping_group_range %s)",
             strerror(error), static_cast<unsigned>(getegid()), range);
  } else {
    snprintf(why, why_size, "%s", strerror(error));
  }
}
