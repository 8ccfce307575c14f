#include "trace/trace.h"

#include <string.h>

#include "run/settings.h"
#include "trace/report.h"

double probe_ms(int64_t ticks, int64_t frequency, ULONG round_trip_time) {
  // Both sums are unsigned 32-bit on purpose: that is the echo service's type.
  const ULONG plus_one = round_trip_time + 1;
  const ULONG plus_two = round_trip_time + 2;
  if (frequency == 0) return (double)plus_one;
  const double measured = (double)(ticks * 1000) / (double)frequency;
  return measured <= (double)plus_two ? measured : (double)plus_one;
}

void write_hop_identity(IPAddr hop_address) {
  struct in_addr address;
  address.s_addr = hop_address;
  const char *dotted = inet_ntoa(address);
  if (settings.no_names) {
    report_unnamed_hop(dotted);
    return;
  }
  const struct hostent *entry = gethostbyaddr((const char *)&address, 4, AF_INET);
  if (entry != nullptr && entry->h_name != nullptr)
    report_named_hop(entry->h_name, dotted);
  else
    report_unnamed_hop(dotted);
}

void trace_route(IPAddr destination, const char *target_text) {
  report_document_opening();
  report_target(target_text);

  const int32_t probes = settings.probe_count > 0 ? settings.probe_count : 3;
  IP_OPTION_INFORMATION options;
  memset(&options, 0, sizeof options);

  for (int32_t hop = 1; hop < settings.hop_limit; ++hop) {
    report_hop_opening(hop);
    options.Ttl = (UCHAR)(hop & 0xFF);
    bool have_address = false;
    IPAddr hop_address = 0;

    for (int32_t probe = 0; probe < probes; ++probe) {
      LARGE_INTEGER before, after;
      // The two readings bracket the echo call and nothing else.
      QueryPerformanceCounter(&before);
      const DWORD replies =
          IcmpSendEcho(echo_handle, destination, nullptr, 0, &options, reply_buffer,
                       reply_buffer_size, (DWORD)settings.reply_timeout);
      QueryPerformanceCounter(&after);
      if (replies == 0) {
        report_error_close();
        return;
      }
      const ICMP_ECHO_REPLY *reply = &reply_buffer[0];
      if (!have_address) {
        hop_address = reply->Address;
        have_address = true;
      }
      const double ms = probe_ms(after.QuadPart - before.QuadPart, counter_frequency,
                                 reply->RoundTripTime);
      if (!settings.quiet) report_probe_time(ms);
    }

    if (have_address) write_hop_identity(hop_address);
    report_hop_closing();
    if (have_address && hop_address == destination) break;
    Sleep((DWORD)settings.hop_interval * 1000u);
  }
  report_document_closing();
}
