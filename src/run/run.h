// Run control: the command line, start-up and shut-down of the platform
// services, and the exit status.
#ifndef HOPSCOPE_RUN_RUN_H
#define HOPSCOPE_RUN_RUN_H

#include <stdint.h>
#include <stdio.h>

#include "common/address.h"
#include "platform/platform.h"

// Walks argv from left to right, tracing every host argument with the
// settings the options before it made.  Returns the exit status: 0, 1 when
// a host did not resolve or the platform could not start, 2 after the
// usage text.
int run_hopscope(int argc, char **argv);

// Flushes and closes the report stream; a document that could not be
// written makes a run that would have ended with 0 end with 1.
int finish_report(int exit_status);

// Reads an option value the way "%d" scans it (leading white space, a sign,
// digits up to the first other character), refusing a value outside the
// 32-bit range.  Returns false when no number can be read.
bool read_option_value(const char *text, int32_t *value);

// Fills target with the address of a dotted IPv4 address, an IPv6 literal
// (what inet_pton takes) or a host name.  A name resolves to its IPv4
// address, or to its IPv6 one when it has none; with settings.ipv6_names
// (-6) to its IPv6 address only.  Returns false when it has none, *why
// then the reason in a few words ("unknown host"), or nullptr for
// 255.255.255.255, the IPv4 failure value, which is not told.
bool resolve_target(const char *text, net_address *target, const char **why);

BOOL WINAPI console_break_handler(DWORD event);

// The usage text, on message_out; write_usage_to(out) for --help.
void write_usage(void);
void write_usage_to(FILE *out);
// "hopscope VERSION" on one line, for --version.
void write_version(FILE *out);

#endif
