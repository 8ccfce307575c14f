// The reverse lookups of one run.  Each distinct address is looked up at
// most once, on a pool of resolver threads, while the traces go on probing;
// failures are kept as well as names.  The pool grows with the lookups that
// are owed, keeping one thread spare, up to a fixed bound, so that every
// owed lookup is in flight at once and a silent DNS server costs one
// timeout for all of them.  The cache is of fixed size: once it is full, a new address is
// looked up in line, as it comes.  Any trace may ask, on any thread.
#ifndef HOPSCOPE_TRACE_NAMES_H
#define HOPSCOPE_TRACE_NAMES_H

#include "common/address.h"

enum { names_none = -1, names_cache_size = 1024, names_resolver_threads = 32 };

// The ticket of address's lookup, started now unless this run has asked
// for it before.  The first call starts the first resolver thread.
// names_none when the cache is full or no thread could be started at all.
int names_ask(const net_address *address);

// Whether the lookup behind ticket has come back, and waiting until it has.
// Each answer also wakes the writer (platform.h).
bool names_answered(int ticket);
void names_wait(int ticket);

// The address behind ticket, and once it is answered the name found, or
// nullptr when there was none.
const net_address *names_address(int ticket);
const char *names_found(int ticket);

// Looks address up on the calling thread: the name, or nullptr.  The name
// lives in a buffer of the thread's that its next call overwrites.
const char *names_look_up_now(const net_address *address);

// At most this many resolver threads from now on, and at least one: each
// lookup holds a descriptor or two while it runs (the hosts file, a socket
// to the name server), and the system may have few left.
void names_bound_threads(int most);

// The end of a run: the resolver threads stop, every other thread started
// (the traces' ones, which must have been told to stop) is waited for, and
// every name is forgotten.
void names_end_run(void);

#endif
