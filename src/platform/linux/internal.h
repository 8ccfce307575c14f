// Shared by the files of the Linux layer and its tests, not by the core.
#ifndef HOPSCOPE_PLATFORM_LINUX_INTERNAL_H
#define HOPSCOPE_PLATFORM_LINUX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <linux/filter.h>

#include "platform/platform.h"

// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonic_ns(void);

// Keeps other processes of the same user from reading the process or
// taking its descriptors (ptrace, pidfd_getfd); never undone.
void make_undumpable(void);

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

// Kept apart from the state, so that they stay in zeroed memory (bss) and
// are touched only as they are used.
struct echo_buffers {
  uint8_t request[8 + 65535]; // echo header and data
  uint8_t received[65536];
  union {
    cmsghdr header;
    uint8_t bytes[512];
  } control;
};

// One echo handle's state; one of these per address family (echo.cpp,
// echo6.cpp), each with its own buffers.  One handle at a time per family:
// a second open is refused while the first is open, so that a handle the
// caller holds is never replaced under it.
struct echo_socket {
  int family; // AF_INET or AF_INET6
  echo_buffers *buffers;
  int fd = -1; // while closed
  echo_kind kind = echo_kind_ping;
  uint16_t identifier = 0;
  uint16_t sequence = 0; // of the last request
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
int echo_fd_of(const echo_socket *s, HANDLE handle);
// FALSE when the handle is not this socket's.
BOOL echo_close(echo_socket *s, HANDLE handle);

// A receive into the socket's buffers, its name into `name`.
msghdr echo_message_into(echo_socket *s, void *name, socklen_t name_size, iovec *data);
// The data of the first control message of this level and type, or null.
const uint8_t *control_data(msghdr *message, int level, int type, size_t *size);
// One message off the normal queue, without waiting, into s->received and
// `name` (its source, zeroed by the caller).  Returns its size, or -1 when
// none was read (errno tells) or when its name is short or not of the
// family or it came before `sent_real` (errno untouched).  With
// `again_after_error` a receive failed by a pending socket error, which it
// clears, is tried once more at once.
ssize_t read_normal_queue(echo_socket *s, void *name, socklen_t name_size,
                          bool again_after_error, int64_t sent_real, int64_t *received_at);
// One message off a ping socket's error queue, without waiting, into
// s->received and `name` (the quoted destination); *size is -1 when none was
// read (errno tells).  Returns its IP_RECVERR or IPV6_RECVERR data, or null
// also when the name is short, it came before `sent_real`, or it has none.
const uint8_t *read_error_queue(echo_socket *s, void *name, socklen_t name_size,
                                int64_t sent_real, ssize_t *size, size_t *err_size,
                                int64_t *received_at);

// The echo header (checksum left 0) and data into s->request; returns the
// request's size.
size_t write_echo_request(echo_socket *s, uint8_t type, const void *data, size_t data_size);
// Empties the socket and sends s->request.  The hop limit and traffic class
// ride along as control data, so that a new hop costs no setsockopt call.
bool send_echo(echo_socket *s, const void *to, socklen_t to_size, size_t size,
               int hop_limit, int traffic_class, int64_t *sent_at, int64_t *sent_real);
ULONG status_of_send_error(int family, int error);

// Copies echoed data behind the reply record, as much as fits; returns the
// size stored.
size_t store_echoed(void *reply_buffer, size_t record_size, DWORD reply_size,
                    const uint8_t *data, size_t data_size);
ULONG round_trip_ms(int64_t sent_at, int64_t received_at);

#endif
