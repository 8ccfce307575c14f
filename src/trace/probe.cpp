#include "trace/probe.h"

#include "common/settings.h"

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

bool send_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                probe_result *result) {
  LARGE_INTEGER before, after;
  QueryPerformanceCounter(&before);
  const DWORD replies =
      IcmpSendEcho(echo_handle, ipv4_of(destination), nullptr, 0, options, reply_buffer,
                   reply_buffer_size, (DWORD)settings.reply_timeout);
  QueryPerformanceCounter(&after);
  result->sent_at = before.QuadPart;
  result->ended_at = after.QuadPart;
  if (replies == 0) return false;
  const ICMP_ECHO_REPLY *reply = &reply_buffer[0];
  result->from = ipv4_address(reply->Address);
  result->status = reply->Status;
  result->ms = probe_ms(after.QuadPart - before.QuadPart, counter_frequency,
                        reply->RoundTripTime);
  return true;
}
