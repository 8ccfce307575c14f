/*
 * Reads the host list through C runtime descriptors, where 0 stands for standard input.
 */
#include <fcntl.h>
#include <io.h>
#include <string.h>

#include "platform/platform.h"

int open_host_list(const char *path) {
  if (strcmp(path, "-") == 0) return 0;
  // Binary mode hands over CR LF pairs and Ctrl+Z bytes unchanged.
  return _open(path, _O_RDONLY | _O_BINARY);
}

long read_host_list(int list, char *buffer, size_t size) {
  // _read takes at most INT_MAX bytes at once.
  const unsigned int most = size > 1u << 30 ? 1u << 30 : (unsigned int)size;
  return (long)_read(list, buffer, most);
}

void close_host_list(int list) {
  if (list != 0) _close(list);
}
