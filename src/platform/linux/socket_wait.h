// What every echo socket does around one request, whatever its address
// family or kind: empty the socket before the send, send despite errors
// left by earlier requests, tell what came in before the send, and wait no
// longer than the deadline.  Each takes the socket's descriptor and nothing
// of the family, so ICMP and ICMPv6 sockets share them.
#ifndef HOPSCOPE_PLATFORM_LINUX_SOCKET_WAIT_H
#define HOPSCOPE_PLATFORM_LINUX_SOCKET_WAIT_H

#include <stdint.h>
#include <sys/socket.h>

// CLOCK_REALTIME in nanoseconds: the clock of the kernel's receive stamps.
int64_t realtime_ns(void);

// Has the kernel stamp every message the socket receives, error queue
// included, with its time of arrival (SO_TIMESTAMPNS).
bool stamp_arrivals(int fd);

// Whether a message received with its control data came in before the
// request that was sent once the clocks read sent_real (realtime_ns) and
// then sent_at (monotonic_ns): then it cannot answer that request.  read_at
// is monotonic_ns read right after the receive.  A message without a stamp
// is taken as not earlier.
bool arrived_before(const msghdr *message, int64_t sent_real, int64_t sent_at, int64_t read_at);

// The rule behind arrived_before, on a kernel stamp (realtime ns) and the
// clock readings: at the send, realtime then monotonic; at the read,
// monotonic then realtime.  The stamp is on the realtime clock, which NTP
// or a resumed virtual machine may step; the stamp is earlier only when it
// is before the send both on the realtime clock as it ran at the send and
// as it runs at the read, so that a step between the two never makes an
// answer look older than its request.
bool stamped_before(int64_t stamp, int64_t sent_real, int64_t sent_at, int64_t read_at,
                    int64_t read_real);

// Reads and throws away everything already queued on the socket, on its
// receive queue and its error queue, and clears a pending socket error, so
// that nothing there can be taken for the answer to the next request.
// Bounded, for a socket that is flooded faster than it can be read.
void drain_socket(int fd);

// Reads and clears a pending socket error (SO_ERROR).
void clear_socket_error(int fd);

// Sends the request.  A ping socket with IP_RECVERR turns every ICMP error
// it receives into a pending socket error as well, and the next send fails
// with it (EHOSTUNREACH, ...) although that request is fine: such a send is
// retried at once, a bounded number of times.  A send
// that fails for its own reason fails at once, errno telling why.  On
// success *sent_at (CLOCK_MONOTONIC) and *sent_real (realtime_ns) hold the
// times read right before the send that went out.
bool send_request(int fd, const msghdr *message, int64_t *sent_at, int64_t *sent_real);

// Waits until the socket has something to read (POLLIN) or an error
// queued (POLLERR), or until the deadline (CLOCK_MONOTONIC ns) has passed.
// Returns the events, or 0 once the deadline has passed, whatever is queued
// then, or -1 when the socket cannot be waited on.  A caller that reads in a
// loop asks again after each message that is not its answer, so a stream of
// such messages ends the wait at the deadline all the same.
int wait_for_socket(int fd, int64_t deadline);

#endif
