// A scripted stand-in for the platform layer and the resolver: echo replies
// and counter readings are played back from a script, names come from
// tables, and every call is recorded.
#ifndef HOPSCOPE_TESTS_FAKE_PLATFORM_H
#define HOPSCOPE_TESTS_FAKE_PLATFORM_H

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

// A scripted reply's Status when none is given: IP_SUCCESS from the
// destination, IP_TTL_EXPIRED_TRANSIT from anyone else.
enum : ULONG { fake_status_by_address = 0xFFFFFFFFu };

struct fake_reply {
  DWORD result;          // what IcmpSendEcho returns
  IPAddr address;        // the node that answered (IPv4)
  ULONG round_trip_time; // the service's whole milliseconds
  int64_t ticks;         // how far the counter moves during the call
  ULONG status;          // the reply's Status, or fake_status_by_address
  bool ipv6 = false;     // answered over IPv6, from address6
  uint8_t address6[16] = {};
};

// A route played by rule rather than by script, once the script has run out:
// hop k is routers[k - 1], and a hop past the last router reaches the
// destination, whose echo replies are never limited.  A router that rations
// keeps Linux's budget for us on the fake clock (burst errors at once, then
// one per interval_ms) and stays silent without a token; a silence lasts the
// call's whole Timeout, an answer 0.25 ms.
struct fake_router {
  IPAddr address;
  bool rations = true;
  ULONG status = IP_TTL_EXPIRED_TRANSIT; // what it answers with
  int answers_left = -1;                 // then silent for good; -1: never
  int lose_after = -1; // the answer after this many is lost once; -1: none
  int lose_count = 1;  // (or this many times in a row)
  int64_t interval_ms = 1000;
  int64_t burst = 6;
  int64_t credit_ms = -1;   // its budget as Linux counts it, at credit_at; -1: full
  int64_t credit_at = 0;    // fake.now
  int errors_sent = 0;
};

struct fake_echo_call {
  HANDLE handle;
  IPAddr destination;
  LPVOID request_data;
  WORD request_size;
  bool has_options;
  IP_OPTION_INFORMATION options;
  LPVOID reply_buffer;
  DWORD reply_size;
  DWORD timeout;
  int64_t at; // the fake clock when the call began
  bool ipv6 = false; // Icmp6SendEcho2, to destination6
  uint8_t destination6[16] = {};
  bool has_source = false;
  uint32_t scope_id = 0; // the destination's sin6_scope_id
};

struct fake_host {
  int addrtype;
  IPAddr address;
};

// What getaddrinfo(AF_INET6) finds for a name: its IPv6 addresses as text.
typedef std::vector<std::string> fake_ipv6_host;

struct fake_platform {
  // Played back in order; once it runs out, the destination itself answers.
  std::vector<fake_reply> replies;
  size_t next_reply = 0;
  std::vector<fake_router> routers;
  std::vector<fake_echo_call> calls;
  // Every platform call by name, in order ("QueryPerformanceCounter", ...).
  std::vector<std::string> events;

  int wsa_startup_result = 0;
  WORD wsa_requested = 0;
  HANDLE create_result = (HANDLE)(intptr_t)0x5151;
  HANDLE create6_result = (HANDLE)(intptr_t)0x6161;
  bool ipv6_available = true;
  HANDLE closed_handle = nullptr; // the first handle closed
  std::vector<HANDLE> closed_handles;
  int64_t frequency = 1000000000;
  int64_t now = 0;
  DWORD priority_class = 0;
  PHANDLER_ROUTINE handler = nullptr;
  BOOL handler_add = FALSE;
  int drop_result = 0;
  std::vector<DWORD> sleeps;
  SYSTEMTIME system_time = {2026, 12, 5, 25, 13, 4, 5, 6}; // GetSystemTime
  // What echo_answer_icmp gives: with answer_icmp false, nothing (as on
  // Windows), so that the type and code come from the Status.
  bool answer_icmp = false;
  uint8_t answer_type = 0;
  uint8_t answer_code = 0;
  // What echo_answer_extension gives after the echo call of that number
  // (1 for the first, as fake.calls counts them); none for any other.
  std::map<size_t, icmp_extension> extensions;
  std::vector<size_t> extension_asks; // the number of the last echo call at each ask

  std::map<std::string, fake_host> hosts; // for gethostbyname and forward_name
  std::vector<std::string> forward_lookups; // names given to forward_name, in order
  std::map<std::string, fake_ipv6_host> hosts6; // for getaddrinfo(AF_INET6)
  std::vector<std::string> ipv6_lookups;     // names given to getaddrinfo
  // The interfaces a scoped literal (fe80::1%name) may name, with AI_NUMERICHOST.
  std::map<std::string, uint32_t> interfaces;

  // The reverse resolver, which runs on real threads: the names it knows
  // (IPv6 ones by their inet_ntop text), how long it takes to answer for
  // each address (milliseconds of real time), and, under
  // fake_resolver_lock, every address it was asked about and how many
  // answers it has given.
  std::map<IPAddr, std::string> names;
  std::map<std::string, std::string> names6;
  std::map<IPAddr, int> name_delays;
  std::vector<IPAddr> reverse_lookups;
  std::vector<std::string> reverse_lookups6;
  int answers = 0;
  // Per echo call: how many answers the resolver had given by then; and
  // per address asked, how many echo calls had been made when it was.
  std::vector<int> answers_at_echo;
  std::map<IPAddr, size_t> echoes_at_lookup;
  size_t echoes = 0;
  int echo_sleep_ms = 0; // real time each echo call takes
  // How many IPv4 echo calls, and how many reverse lookups, were under way
  // at once at most (under fake_resolver_lock).
  int echoes_in_flight = 0;
  int most_echoes_in_flight = 0;
  int lookups_in_flight = 0;
  int most_lookups_in_flight = 0;
  // Called at the start of each IPv4 echo call with the calls made so far
  // (this one included): a signal that comes while a probe waits.
  void (*on_echo)(size_t calls) = nullptr;
  int thread_limit = 64; // start_thread fails once this many are running
  int threads_running = 0;

  // What route_source gives for each family ("": no route), and the
  // destinations it was asked about, as text.
  std::string source4 = "198.18.0.1";
  std::string source6 = "2001:db8:ff::1";
  std::vector<std::string> source_lookups;

  // The files -f may open, by path ("-": standard input): each read gives
  // the next piece, cut to the reader's size.  Opening a path not here fails
  // with ENOENT.  Every open and read is in events.
  std::map<std::string, std::vector<std::string>> host_lists;
  int host_lists_open = 0; // opened and not yet closed

  // The room open_shared_room offers, in memory: it outlives ration_reset,
  // as the file outlives a process, until the next fake_reset.
  bool room_refused = false;
  std::vector<uint64_t> room;
  int room_opens = 0;
  long room_locks = 0;
};

// Taken by the fake resolver while it records; take it to read the records
// while threads may run.
void fake_resolver_lock();
void fake_resolver_unlock();

extern fake_platform fake;

// Fresh fake, initial settings, and the report and message streams back on
// standard output and standard error.
void fake_reset();

IPAddr address_of(const char *dotted);
// An address's text as the fake records it: dotted for IPv4, inet_ntop's for IPv6.
std::string text_of_ipv6(const uint8_t bytes[16]);

// n probes a hop, every one answered by that hop's router.  An address with
// a colon is an IPv6 one: the reply comes from Icmp6SendEcho2.
void script_route(const std::vector<const char *> &hops, int probes, ULONG round_trip_time = 0,
                  int64_t ticks = 250000);
void script_reply(DWORD result, const char *from, ULONG round_trip_time = 0,
                  int64_t ticks = 250000, ULONG status = fake_status_by_address);
// A hop silent for good: its probe and every probe that confirms the
// silence unanswered.
void script_silent_hop(const char *from = "0.0.0.0");
// One answer with this Status.
void script_status(ULONG status, const char *from);
// The route that fake.routers plays: one router a hop.
void play_route(const std::vector<const char *> &hops, bool rations = true);

#endif
