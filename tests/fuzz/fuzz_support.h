// What both reply matchers' fuzz targets use: an invariant check that stops
// the run at once, and inputs copied into heap blocks of exactly their size,
// so that ASan sees any read past them.
#ifndef HOPSCOPE_TESTS_FUZZ_FUZZ_SUPPORT_H
#define HOPSCOPE_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// FUZZ_TARGET names the target in the message of a failed check.
#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      fprintf(stderr, "%s: invariant failed at line %d: %s\n", FUZZ_TARGET, __LINE__, \
              #condition);                                                               \
      abort();                                                                           \
    }                                                                                    \
  } while (0)

namespace {

struct block {
  uint8_t *bytes;
  size_t size;
};

inline block copy_of(const uint8_t *bytes, size_t size) {
  block b = {new uint8_t[size], size};
  if (size > 0)
    memcpy(b.bytes, bytes, size);
  return b;
}

inline void release(block b) { delete[] b.bytes; }

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

} // namespace

#endif
