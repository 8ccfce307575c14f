// The report document: the only code that writes to the report stream.
// Each function writes one piece of the document with one formatted print;
// the hop trace calls them in the document's one permitted order.
#ifndef HOPSCOPE_TRACE_REPORT_H
#define HOPSCOPE_TRACE_REPORT_H

#include <stdint.h>

// Whether a piece could not be written (the reader of standard output has
// gone, the disk is full): from then on nobody gets the rest, so nothing
// more is traced.  report_write_error() is the errno of that first failure;
// report_reset() forgets it (for a new report stream).
bool report_failed(void);
int report_write_error(void);
void report_reset(void);

void report_document_opening(void);
void report_target(const char *target_text);
void report_hop_opening(int32_t hop);
void report_probe_time(double probe_ms);
void report_named_hop(const char *name, const char *dotted);
void report_unnamed_hop(const char *dotted);
void report_hop_closing(void);
void report_document_closing(void);
void report_error_close(void);

// Makes outside text fit to stand as character data in a UTF-8 XML document:
// the five markup characters become entities, tab, line feed and carriage
// return become character references (so a reader gets them back exactly),
// and every byte that is not part of a valid UTF-8 encoding of an XML
// character becomes U+FFFD.  The result lives in a buffer that the next call
// overwrites.
const char *xml_text(const char *text);

#endif
