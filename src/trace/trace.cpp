#include "trace/trace.h"

#include <string.h>

#include "common/settings.h"
#include "trace/ration.h"
#include "trace/report.h"

void write_hop_identity(const net_address *hop_address) {
  char text[64];
  strncpy(text, address_text(hop_address), sizeof text - 1);
  text[sizeof text - 1] = '\0';
  if (settings.no_names) {
    report_unnamed_hop(text);
    return;
  }
  const bool ipv6 = hop_address->family == address_family_ipv6;
  const struct hostent *entry = gethostbyaddr((const char *)hop_address->bytes, ipv6 ? 16 : 4,
                                              ipv6 ? AF_INET6 : AF_INET);
  if (entry != nullptr && entry->h_name != nullptr)
    report_named_hop(entry->h_name, text);
  else
    report_unnamed_hop(text);
}

void trace_route(const net_address *destination, const char *target_text) {
  report_document_opening();
  report_target(target_text);

  const int32_t probes = settings.probe_count > 0 ? settings.probe_count : 3;
  IP_OPTION_INFORMATION options;
  memset(&options, 0, sizeof options);

  for (int32_t hop = 1; hop < settings.hop_limit; ++hop) {
    if (report_failed()) return; // nobody gets the rest: no probe for it
    report_hop_opening(hop);
    options.Ttl = (UCHAR)(hop & 0xFF);
    bool have_address = false;
    bool unreachable = false;
    net_address hop_address;
    memset(&hop_address, 0, sizeof hop_address);

    for (int32_t probe = 0; probe < probes; ++probe) {
      probe_result result;
      if (!send_rationed_probe(destination, &options, &result)) {
        report_error_close();
        return;
      }
      if (!have_address) {
        hop_address = result.from;
        have_address = true;
      }
      if (!settings.quiet) report_probe_time(result.ms);
      // The network declares the route unreachable: neither a loop nor a gap.
      unreachable = status_says_unreachable(result.status);
      if (unreachable) break;
    }

    if (have_address) write_hop_identity(&hop_address);
    report_hop_closing();
    if (unreachable) break;
    if (have_address && same_address(&hop_address, destination)) break;
    Sleep((DWORD)settings.hop_interval * 1000u);
  }
  report_document_closing();
}
