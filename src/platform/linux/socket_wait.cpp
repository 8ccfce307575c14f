#include "platform/linux/socket_wait.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>

#include "platform/linux/internal.h"

enum {
  drain_limit = 4096,      // messages read and thrown away before one send
  send_attempts = 64,      // sends tried, at least, while earlier errors fail them
  unexplained_retries = 3, // sends tried again after a failure with no error queued
};
// Sends are also tried for at least this long: a burst of errors lasts.
static const int64_t send_retry_ns = 20 * 1000000;

int64_t realtime_ns(void) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool stamp_arrivals(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

bool stamped_before(int64_t stamp, int64_t sent_real, int64_t sent_at, int64_t read_at,
                    int64_t read_real) {
  if (stamp >= sent_real)
    return false;
  // The offset between the clocks as read at the read errs high (monotonic
  // is read first), so that the stamp is never taken for later than it was.
  return stamp - (read_real - read_at) < sent_at;
}

bool arrived_before(const msghdr *message, int64_t sent_real, int64_t sent_at, int64_t read_at) {
  msghdr *m = const_cast<msghdr *>(message);
  for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
        c->cmsg_len < CMSG_LEN(sizeof(timespec)))
      continue;
    timespec stamp;
    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    const int64_t at = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    // The realtime clock is read again only for a stamp that looks early.
    return at < sent_real && stamped_before(at, sent_real, sent_at, read_at, realtime_ns());
  }
  return false;
}

void clear_socket_error(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
}

// One message off the queue, cut to a few bytes: only its removal matters.
static bool discard_one(int fd, int flags) {
  uint8_t bytes[64];
  uint8_t control[64];
  iovec data = {bytes, sizeof bytes};
  msghdr message = {};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  return recvmsg(fd, &message, flags | MSG_DONTWAIT | MSG_TRUNC) >= 0;
}

void drain_socket(int fd) {
  // One poll says whether anything is there at all, which is most often
  // not: then it is the only system call.  A pending socket error shows as
  // POLLERR, with or without a message on the error queue; it also fails
  // (and is cleared by) a receive on the normal queue.  A non-blocking
  // receive that fails would see one queue only, and costs no less.
  for (int steps = 0; steps < drain_limit;) {
    pollfd watch = {fd, POLLIN, 0};
    if (poll(&watch, 1, 0) <= 0 || (watch.revents & (POLLIN | POLLERR)) == 0)
      return;
    ++steps;
    if (watch.revents & POLLERR) {
      while (steps < drain_limit && discard_one(fd, MSG_ERRQUEUE))
        ++steps;
      clear_socket_error(fd);
    }
    if (watch.revents & POLLIN) {
      while (steps < drain_limit && discard_one(fd, 0))
        ++steps;
    }
  }
}

bool send_request(int fd, const msghdr *message, int64_t *sent_at, int64_t *sent_real) {
  // From the first attempt's reading: no clock read of its own.
  int64_t retry_until = 0;
  int unexplained = 0;
  for (int attempt = 0; attempt < send_attempts || *sent_at < retry_until; ++attempt) {
    *sent_real = realtime_ns();
    *sent_at = monotonic_ns();
    if (attempt == 0) retry_until = *sent_at + send_retry_ns;
    if (sendmsg(fd, message, 0) >= 0)
      return true;
    int error = errno;
    if (error == EINTR)
      continue;
    // The failed send took the pending error with it.  The messages on the
    // error queue are what left it, and taking one off sets the error again
    // from the next: all of them go (they are older than this request, which
    // never went out), and the send is tried again at once, before the next
    // such message can come in.  A reader that stalled while errors streamed
    // in thus needs one retry, not one per message.  The kernel queues the
    // message before it sets the error, so the one behind a failure may
    // already have been drained: a failure with the queue empty is tried
    // again too, a few times, which costs a send that fails for its own
    // reason (no route) only microseconds.
    int drained = 0;
    while (drained < drain_limit && discard_one(fd, MSG_ERRQUEUE))
      ++drained;
    if (drained == 0 && ++unexplained > unexplained_retries) {
      errno = error;
      return false;
    }
    if (drained > 0)
      clear_socket_error(fd);
    errno = error;
  }
  return false;
}

int wait_for_socket(int fd, int64_t deadline) {
  pollfd watch = {fd, POLLIN, 0};
  for (;;) {
    int64_t left = deadline - monotonic_ns();
    if (left <= 0)
      return 0;
    timespec wait = {static_cast<time_t>(left / 1000000000),
                     static_cast<long>(left % 1000000000)};
    int ready = ppoll(&watch, 1, &wait, nullptr);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (ready == 0)
      continue; // the deadline is checked above
    int events = watch.revents & (POLLIN | POLLERR);
    return events != 0 ? events : -1; // POLLNVAL, POLLHUP: nothing will come
  }
}
