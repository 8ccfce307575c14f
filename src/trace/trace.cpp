#include "trace/trace.h"

#include <string.h>

#include "common/settings.h"
#include "trace/names.h"
#include "trace/ration.h"
#include "trace/report.h"

enum { max_time_to_live = 255 };

// A hop's name is asked for as soon as its address is known, so that it is
// looked up while the hop's other probes go out.
static void ask_name(const net_address *hop_address) {
  if (!settings.no_names) names_ask(hop_address);
}

void write_hop_identity(const net_address *hop_address) {
  char text[64];
  strncpy(text, address_text(hop_address), sizeof text - 1);
  text[sizeof text - 1] = '\0';
  if (settings.no_names) {
    report_unnamed_hop(text);
    return;
  }
  const int ticket = names_ask(hop_address);
  if (ticket != names_none) {
    report_hop_name(ticket);
    return;
  }
  // No room left to remember it: looked up in line, each time.
  const char *name = names_look_up_now(hop_address);
  if (name != nullptr)
    report_named_hop(name, text);
  else
    report_unnamed_hop(text);
}

void trace_route(const net_address *destination, const char *target_text) {
  report_document_opening();
  report_target(target_text);

  const int32_t probes = settings.probe_count > 0 ? settings.probe_count : 3;
  IP_OPTION_INFORMATION options;
  memset(&options, 0, sizeof options);

  // No time-to-live goes past 255: a larger limit ends there as at the limit.
  for (int32_t hop = 1; hop < settings.hop_limit && hop <= max_time_to_live; ++hop) {
    if (report_failed()) return; // nobody gets the rest: no probe for it
    report_hop_opening(hop);
    options.Ttl = (UCHAR)hop;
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
        ask_name(&hop_address);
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
