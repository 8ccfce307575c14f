// Shared by the files of the Linux layer and its tests, not by the core.
#ifndef HOPSCOPE_PLATFORM_LINUX_INTERNAL_H
#define HOPSCOPE_PLATFORM_LINUX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <linux/filter.h>

#include "platform/linux/local_addresses.h"
#include "platform/platform.h"

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns(void);

// Keeps other processes of the same user from reading the process or
// taking its descriptors (ptrace, pidfd_getfd); never undone.
void make_undumpable(void);

// Threads of start_thread: at most this many at once, each with a stack of
// its own size, whatever RLIMIT_STACK the caller set (a small limit would
// let a deep frame jump the guard into a neighbour's stack).
// The resolver pool at its largest and one thread for each trace beside
// others (-P 64).
enum { most_threads = 32 + 64, thread_stack_size = 512 * 1024, thread_guard_size = 64 * 1024 };

// The calling thread's slot: 1 to most_threads for a thread of
// start_thread, 0 for any other.  Per-thread rooms are indexed by it.
int thread_slot(void);

// The socket behind an open echo handle, or -1.
int echo_socket_fd(HANDLE handle);
// The same for an open ICMPv6 echo handle.
int echo6_socket_fd(HANDLE handle);
// Closes an open ICMPv6 echo handle (IcmpCloseHandle takes both kinds).
BOOL close_echo6_handle(HANDLE handle);

// ---- what the IPv4 and IPv6 echo sockets share when they are opened ------
// (echo_socket.cpp; around each request they share socket_wait.h)

// The handle of an echo socket: fd + 1, so that a socket on descriptor 0 is
// not a null handle.
HANDLE echo_handle_of(int fd);

// Moves a new socket above the standard streams: opened while one of them is
// closed, it would take that stream's number, and the report or the messages
// would go into the socket.  Returns the descriptor, or -1 with errno set.
int above_standard_streams(int fd);

// How much of an echo socket's send and receive buffers a request without
// data and its answer use.  Touched when the socket is opened, so that the
// first timed request takes no page fault there; the rest of the buffers,
// only for requests with data, is left alone (every page touched costs
// start-up time and memory).
enum { echo_buffer_touched = 4096 };

// 32 random bits for identifiers and first sequence numbers.
uint32_t echo_random_bits(void);

// Why a ping socket could not be opened: strerror(error), and for EACCES
// the group and net.ipv4.ping_group_range (which governs ICMPv6 ping
// sockets too).
void describe_ping_socket_error(int error, char *why, size_t why_size);

enum echo_kind { echo_kind_ping, echo_kind_raw };

// What an answer's bytes are, as an extension is read from them.
enum echo_answer_bytes {
  answer_bytes_none,    // an echo reply, or nothing kept
  answer_bytes_packet,  // a raw IPv4 socket's packet, IP header first
  answer_bytes_message, // a raw ICMPv6 socket's message
  answer_bytes_quote    // a ping socket's error: the quote without its IP header
};

// Kept apart from the state, so that they stay in zeroed memory (bss) and
// are touched only as they are used.
struct alignas(64) echo_buffers {
  uint8_t received[65536];
  alignas(cmsghdr) uint8_t control[512];
  uint8_t request[8 + 2 + 65535]; // echo header, flow word and data
};

// Handles open at once per address family: one for each trace that runs
// beside others (-P), each its own socket.
enum { most_echo_handles = 64 };

// One echo handle's state; a fixed table of them per address family
// (echo.cpp, echo6.cpp), each with its own buffers.  A handle the caller
// holds is never replaced under it: an open takes a closed entry.
struct echo_socket {
  int family = 0; // AF_INET or AF_INET6
  echo_buffers *buffers = nullptr;
  local_addresses *local = nullptr; // the host's addresses of the family, read at open
  bool local_read_for_request = false; // read again during the current request
  int fd = -1; // while closed
  echo_kind kind = echo_kind_ping;
  uint16_t identifier = 0;
  uint16_t sequence = 0; // of the last request
  // monotonic_ns read right before the last request went out: with its
  // realtime reading (sent_real), what tells an answer from an earlier
  // arrival across a step of the realtime clock.
  int64_t sent_at = 0;
  // The last answer's ICMP type and code, once a request was answered.
  bool answered = false;
  uint8_t answer_type = 0;
  uint8_t answer_code = 0;
  // Where the last answer's bytes lie, for echo_answer_extension: what
  // buffers->received holds (its first answer_size bytes) and, for a ping
  // socket's error, its IP_RECVERR data in buffers->control.  Only noted
  // during the request; read when asked, before the next one.
  uint8_t answer_bytes = 0; // an echo_answer_bytes
  size_t answer_size = 0;
  const uint8_t *answer_error = nullptr;
  char open_error[384] = "";
};

// The raw socket's kernel filters for each family (its ICMP type filter and
// a BPF program passing only what carries our identifier).
bool attach_icmp_filters(int fd, uint16_t identifier);
bool attach_icmp6_filters(int fd, uint16_t identifier);
bool attach_socket_filter(int fd, sock_filter *code, size_t count);

// Opens the family's ping socket, or else its raw socket; sets open_error
// and returns INVALID_HANDLE_VALUE when neither opens.
HANDLE echo_open(echo_socket *s);
// echo_open on the first closed entry of the family's table (of
// most_echo_handles, with as many buffers and address lists); *last_error
// then points to why the open failed, or to "".
HANDLE echo_open_one(echo_socket *table, echo_buffers *buffers, local_addresses *locals,
                     int family, const char **last_error);
// The entry of the family's table that handle is open on, or null.
echo_socket *echo_socket_of(echo_socket *table, HANDLE handle);
// FALSE when the handle is not this socket's.
BOOL echo_close(echo_socket *s, HANDLE handle);
// The ICMPv6 half of echo_answer_icmp.
bool echo6_answer_icmp(HANDLE handle, uint8_t *type, uint8_t *code);
// What echo_answer_icmp gives for this socket.
bool echo_socket_answer(const echo_socket *s, uint8_t *type, uint8_t *code);
// The socket of this thread's last answered request, which
// echo_answer_extension is asked about next: found without a search of the
// tables.
extern thread_local const echo_socket *last_answered_socket;
// The ICMPv6 half of echo_answer_extension, and what it gives for a socket.
bool echo6_answer_extension(HANDLE handle, icmp_extension *extension);
bool echo_socket_extension(const echo_socket *s, icmp_extension *extension);

// The Status for a request whose send failed with this errno.
ULONG status_of_send_error(int family, int error);

#endif
