// Preloaded into hopscope by the allocation test: counts every heap
// allocation the process makes and writes the counts, at exit, to the file
// named by HOPSCOPE_ALLOC_COUNT_FILE as "malloc N calloc N realloc N
// memalign N new N elsewhere N", where elsewhere counts those of every kind
// made on threads other than the process's first.  glibc's own entry points
// do the work, so that nothing here allocates or recurses.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *old, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static unsigned long mallocs, callocs, reallocs, memaligns, news, elsewhere;

static void count(unsigned long *counter) {
  __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
  if (syscall(SYS_gettid) != getpid())
    __atomic_add_fetch(&elsewhere, 1, __ATOMIC_RELAXED);
}

void *malloc(size_t size) {
  count(&mallocs);
  return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
  count(&callocs);
  return __libc_calloc(n, size);
}

void *realloc(void *old, size_t size) {
  count(&reallocs);
  return __libc_realloc(old, size);
}

void *memalign(size_t alignment, size_t size) {
  count(&memaligns);
  return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
  count(&memaligns);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
  count(&memaligns);
  if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
    return EINVAL;
  void *p = __libc_memalign(alignment, size);
  if (p == NULL)
    return ENOMEM;
  *out = p;
  return 0;
}

// operator new and new[] (size_t), should a C++ runtime be linked: counted
// apart from malloc, not through it.
static void *counted_new(size_t size) {
  count(&news);
  void *p = __libc_malloc(size != 0 ? size : 1);
  if (p == NULL)
    abort();
  return p;
}

void *_Znwm(size_t size) { return counted_new(size); }
void *_Znam(size_t size) { return counted_new(size); }

__attribute__((destructor)) static void report(void) {
  const char *path = getenv("HOPSCOPE_ALLOC_COUNT_FILE");
  if (path == NULL)
    return;
  char line[200];
  int n = snprintf(line, sizeof line,
                   "malloc %lu calloc %lu realloc %lu memalign %lu new %lu elsewhere %lu\n",
                   mallocs, callocs, reallocs, memaligns, news, elsewhere);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || n <= 0)
    return;
  ssize_t written = write(fd, line, (size_t)n);
  (void)written;
  close(fd);
}
