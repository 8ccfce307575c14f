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

void write_hop_identity(const net_address *hop_address, const icmp_extension *extension) {
  if (settings.no_names) {
    report_named_hop(nullptr, hop_address, extension);
    return;
  }
  const int ticket = names_ask(hop_address);
  if (ticket != names_none) {
    report_hop_name(ticket, extension);
    return;
  }
  // No room left to remember it: looked up in line, each time.
  report_named_hop(names_look_up_now(hop_address), hop_address, extension);
}

// The ICMP type and code of an unreachable answer: as they came where the
// platform keeps them, else read back from the reply's Status.
static void unreachable_icmp(const net_address *destination, ULONG status, uint8_t *type,
                             uint8_t *code) {
  const bool ipv6 = destination->family == address_family_ipv6;
  const HANDLE handle = ipv6 ? echo6_handle : echo_handle;
  if (!echo_answer_icmp(handle, type, code)) icmp_of_status(status, ipv6, type, code);
}

void trace_route(const net_address *destination, const char *target_text) {
  report_trace_opening(target_text, destination);

  const int32_t probes = settings.probe_count > 0 ? settings.probe_count : 3;
  IP_OPTION_INFORMATION options;
  memset(&options, 0, sizeof options);

  // No time-to-live goes past 255: a larger limit ends there as at the limit.
  for (int32_t hop = 1; hop < settings.hop_limit && hop <= max_time_to_live; ++hop) {
    if (report_failed()) return; // nobody gets the rest: no probe for it
    report_hop_opening(hop);
    options.Ttl = (UCHAR)hop;
    bool have_address = false;
    bool have_extension = false;
    icmp_extension extension;
    bool unreachable = false;
    net_address hop_address;
    memset(&hop_address, 0, sizeof hop_address);
    ULONG status = IP_SUCCESS;
    int32_t lost = 0;

    for (int32_t probe = 0; probe < probes; ++probe) {
      if (report_failed()) return; // a write failed meanwhile, on another trace's document
      probe_result result;
      int unanswered = 0;
      const bool answered = send_rationed_probe(destination, &options, probes - probe - 1, &result,
                                                  &unanswered);
      lost += unanswered;
      if (!answered) {
        report_hop_lost(lost);
        report_trace_end(report_end_gap, 0, 0);
        return;
      }
      if (!have_address) {
        hop_address = result.from;
        have_address = true;
        ask_name(&hop_address);
        // Read from the answer's bytes now, before the next probe's answer
        // takes their place; only the JSON form tells it, and an echo reply
        // carries none.
        const bool ipv6 = destination->family == address_family_ipv6;
        have_extension = settings.json && result.status != IP_SUCCESS &&
                         echo_answer_extension(ipv6 ? echo6_handle : echo_handle, &extension);
      }
      if (!settings.quiet) report_probe_time(result.ms);
      // The network declares the route unreachable: neither a loop nor a gap.
      status = result.status;
      unreachable = status_says_unreachable(status);
      if (unreachable) break;
    }

    report_hop_lost(lost);
    if (have_address) write_hop_identity(&hop_address, have_extension ? &extension : nullptr);
    report_hop_closing();
    if (unreachable) {
      uint8_t type = 0, code = 0;
      unreachable_icmp(destination, status, &type, &code);
      report_trace_end(report_end_unreachable, type, code);
      return;
    }
    if (have_address && same_address(&hop_address, destination)) {
      report_trace_end(report_end_reached, 0, 0);
      return;
    }
    Sleep((DWORD)settings.hop_interval * 1000u);
  }
  report_trace_end(report_end_hop_limit, 0, 0);
}
