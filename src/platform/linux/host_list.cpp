/*
 * Opens, reads and closes a list of hosts, where the path "-" means standard input, left open at
 * the end; a signal during open or read restarts the call.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"

int open_host_list(const char *path) {
  if (strcmp(path, "-") == 0) return STDIN_FILENO;
  int list;
  do list = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  while (list < 0 && errno == EINTR);
  return list;
}

long read_host_list(int list, char *buffer, size_t size) {
  ssize_t got;
  do got = read(list, buffer, size);
  while (got < 0 && errno == EINTR);
  return (long)got;
}

void close_host_list(int list) {
  if (list != STDIN_FILENO) close(list);
}
