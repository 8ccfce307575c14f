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

// Whether text is an IPv4 address as inet_addr reads it (dotted, with the
// shorter and other-base forms it takes), which resolve_target traces over
// IPv4 without any lookup; its address into *address unless that is null.
// 255.255.255.255 is not one: it reads as inet_addr's failure value.
bool read_ipv4_literal(const char *text, IPAddr *address);

// Fills target with the address of an IPv4 address (what inet_addr takes),
// an IPv6 literal (what inet_pton takes, or with a scope: fe80::1%eth1) or
// a host name.  A name resolves to its IPv4 address, or to its IPv6 one
// when it has none; with settings.ipv6_names (-6) to its IPv6 address only.
// An IPv4-mapped IPv6 address becomes the IPv4 one.  Returns false when it
// has none, or when it cannot be traced (the limited broadcast, a multicast
// or the unspecified address), *why then the reason in a few words, as the
// message "ping: host TEXT is WHY" gives it ("unknown host" has its own).
bool resolve_target(const char *text, net_address *target, const char **why);

BOOL WINAPI console_break_handler(DWORD event);

// An option the walk knows: its letter, the name of its value (nullptr for
// a letter alone), whether that value is a number, and for --help what it
// does and its default.  The walk ignores every letter not in the table.
struct command_option {
  char letter;
  const char *value;
  bool numeric;
  const char *effect;
  const char *default_text;
};
extern const command_option command_options[];
extern const int command_option_count;
// The table's entry for the letter, or nullptr.
const command_option *find_option(char letter);

// The usage text that a bad option value gets, on message_out (and
// write_usage_to(out) elsewhere); it stays as it always was.
void write_usage(void);
void write_usage_to(FILE *out);
// --help: the synopsis, every option of the table with its default, the
// exit statuses and where the manual and the schemas are.
void write_help(FILE *out);
// "hopscope VERSION" on one line, for --version.
void write_version(FILE *out);

#endif
