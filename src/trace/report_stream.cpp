/*
 * Latches the errno of the first failed write in one atomic, where 0 means no failure, until a
 * reset.
 */
#include "trace/report_stream.h"

#include <errno.h>

static int write_error = 0; // atomic: any thread may read it

void report_written(int result) {
  if (result < 0 && report_write_error() == 0) {
    // Storing 0 would read as no failure, so EIO replaces it.
    const int error = errno != 0 ? errno : EIO;
    int none = 0;
    // If two threads fail together, only one swap from 0 succeeds.
    __atomic_compare_exchange_n(&write_error, &none, error, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
}

bool report_failed(void) { return report_write_error() != 0; }

int report_write_error(void) { return __atomic_load_n(&write_error, __ATOMIC_SEQ_CST); }

void report_stream_reset(void) { __atomic_store_n(&write_error, 0, __ATOMIC_SEQ_CST); }
