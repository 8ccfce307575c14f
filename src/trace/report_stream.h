// The report stream's health: every write of a document's text, by any
// writer or by the sequencer, reports its result here, and the first
// failure is kept (the reader of standard output has gone, the disk is
// full): from then on nobody gets the rest, so nothing more is traced.
#ifndef HOPSCOPE_TRACE_REPORT_STREAM_H
#define HOPSCOPE_TRACE_REPORT_STREAM_H

// result < 0 is a failed write, whose errno is kept unless one came before.
void report_written(int result);
bool report_failed(void);
// The errno of the first failure, or 0.
int report_write_error(void);
// Forgets the failure (for a new report stream).
void report_stream_reset(void);

#endif
