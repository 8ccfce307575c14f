#include "trace/probe.h"

#include <stddef.h>
#include <string.h>

#include "common/settings.h"

// Deeper than the echo call goes, in whole pages; a write each step faults
// in every page whatever the page size.
enum { stack_to_touch = 32 * 1024, touch_step = 512 };

// Called from send_probe at the depth of the echo call, so that its frame
// covers the stack the echo call will use; never inlined, or it would not.
__attribute__((noinline)) static void touch_stack(void) {
  volatile char below[stack_to_touch];
  for (size_t at = 0; at < sizeof below; at += touch_step) below[at] = 0;
}

// The first probe would otherwise take page faults inside its timed window,
// where the echo call touches the reply buffer and the stack below this
// frame for the first time: once on each thread that traces, whose buffer
// and stack they are.
static void touch_pages_once(void) {
  static thread_local bool touched = false;
  if (touched) return;
  // Faulted in as the stack is; the echo call writes what it reads.
  for (size_t at = 0; at < reply_buffer_size; at += touch_step) reply_buffer[at] = 0;
  touch_stack();
  touched = true;
}

double probe_ms(int64_t ticks, int64_t frequency, ULONG round_trip_time) {
  // Both sums are unsigned 32-bit on purpose: that is the echo service's type.
  const ULONG plus_one = round_trip_time + 1;
  const ULONG plus_two = round_trip_time + 2;
  if (frequency == 0) return (double)plus_one;
  const double measured = (double)(ticks * 1000) / (double)frequency;
  return measured <= (double)plus_two ? measured : (double)plus_one;
}

bool status_says_unreachable(ULONG status) {
  switch (status) {
  case IP_DEST_NET_UNREACHABLE:  // also IP_DEST_NO_ROUTE
  case IP_DEST_HOST_UNREACHABLE: // also IP_DEST_ADDR_UNREACHABLE
  case IP_DEST_PROT_UNREACHABLE: // also IP_DEST_PROHIBITED
  case IP_DEST_PORT_UNREACHABLE:
  case IP_DEST_UNREACHABLE:
  case IP_DEST_SCOPE_MISMATCH:
    return true;
  default:
    return false;
  }
}

void icmp_of_status(ULONG status, bool ipv6, uint8_t *type, uint8_t *code) {
  if (ipv6) {
    *type = 1;
    switch (status) {
    case IP_DEST_NO_ROUTE: *code = 0; break;
    case IP_DEST_PROHIBITED: *code = 1; break;
    case IP_DEST_SCOPE_MISMATCH: *code = 2; break;
    case IP_DEST_PORT_UNREACHABLE: *code = 4; break;
    default: *code = 3; break; // address unreachable
    }
    return;
  }
  *type = 3;
  switch (status) {
  case IP_DEST_NET_UNREACHABLE: *code = 0; break;
  case IP_DEST_PROT_UNREACHABLE: *code = 2; break;
  case IP_DEST_PORT_UNREACHABLE: *code = 3; break;
  default: *code = 1; break; // host unreachable
  }
}

// Where a probe fails, the platform leaves why in the record's Status when
// it writes one: a send this machine refused (no route, a prohibit route).
// Anything else, a record left alone or as it was, reads as a time-out, as
// on Windows, whose GetLastError tells instead.
static void preset_timed_out(size_t status_at) {
  const ULONG status = IP_REQ_TIMED_OUT;
  memcpy(reply_buffer + status_at, &status, sizeof status);
}

static ULONG failure_status(size_t status_at) {
  ULONG status;
  memcpy(&status, reply_buffer + status_at, sizeof status);
  switch (status) {
  case IP_DEST_NET_UNREACHABLE:
  case IP_DEST_HOST_UNREACHABLE:
  case IP_DEST_PROHIBITED:
  case IP_GENERAL_FAILURE:
    return status;
  default:
    return IP_REQ_TIMED_OUT;
  }
}

static bool send_probe_ipv4(const net_address *destination, IP_OPTION_INFORMATION *options,
                            DWORD timeout, probe_result *result) {
  LARGE_INTEGER before, after;
  preset_timed_out(offsetof(ICMP_ECHO_REPLY, Status));
  QueryPerformanceCounter(&before);
  const DWORD replies =
      IcmpSendEcho(echo_handle, ipv4_of(destination), nullptr, 0, options, reply_buffer,
                   reply_buffer_size, timeout);
  QueryPerformanceCounter(&after);
  result->sent_at = before.QuadPart;
  result->ended_at = after.QuadPart;
  if (replies == 0) {
    result->status = failure_status(offsetof(ICMP_ECHO_REPLY, Status));
    return false;
  }
  ICMP_ECHO_REPLY reply;
  memcpy(&reply, reply_buffer, sizeof reply);
  result->from = ipv4_address(reply.Address);
  result->status = reply.Status;
  result->ms = probe_ms(after.QuadPart - before.QuadPart, counter_frequency,
                        reply.RoundTripTime);
  return true;
}

static bool send_probe_ipv6(const net_address *destination, IP_OPTION_INFORMATION *options,
                            DWORD timeout, probe_result *result) {
  struct sockaddr_in6 source, to;
  memset(&source, 0, sizeof source);
  source.sin6_family = AF_INET6; // the unspecified address: the route picks one
  memset(&to, 0, sizeof to);
  to.sin6_family = AF_INET6;
  memcpy(&to.sin6_addr, destination->bytes, 16);
  to.sin6_scope_id = destination->scope_id; // the link of a scoped address
  LARGE_INTEGER before, after;
  preset_timed_out(offsetof(ICMPV6_ECHO_REPLY, Status));
  QueryPerformanceCounter(&before);
  const DWORD replies =
      Icmp6SendEcho2(echo6_handle, nullptr, nullptr, nullptr, &source, &to, nullptr, 0,
                     options, reply_buffer, reply_buffer_size, timeout);
  QueryPerformanceCounter(&after);
  result->sent_at = before.QuadPart;
  result->ended_at = after.QuadPart;
  if (replies == 0 || Icmp6ParseReplies(reply_buffer, reply_buffer_size) == 0) {
    result->status = failure_status(offsetof(ICMPV6_ECHO_REPLY, Status));
    return false;
  }
  ICMPV6_ECHO_REPLY reply;
  memcpy(&reply, reply_buffer, sizeof reply);
  // Read through bytes: Windows declares the address record packed.
  uint8_t from[16];
  memcpy(from, (const uint8_t *)&reply.Address + offsetof(IPV6_ADDRESS_EX, sin6_addr),
         sizeof from);
  result->from = ipv6_address(from);
  result->status = reply.Status;
  result->ms = probe_ms(after.QuadPart - before.QuadPart, counter_frequency,
                        (ULONG)reply.RoundTripTime);
  return true;
}

bool send_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                DWORD timeout, probe_result *result) {
  touch_pages_once();
  if (destination->family == address_family_ipv6)
    return send_probe_ipv6(destination, options, timeout, result);
  return send_probe_ipv4(destination, options, timeout, result);
}
