/*
 * Plays the operating system and the name resolver from tables that a test fills in the global
 * fake, and logs calls there for the test to check afterwards. An echo call takes the next
 * scripted reply, then moves a simulated clock by that reply's ticks, so timeouts and waits cost
 * no real time. IPv4 calls fall back to rule-driven routers and both families finally to the
 * destination itself. Two locks guard the shared state: fake_calls for calls made by traces, and
 * resolver_lock for the counters that resolver threads share with them. A test calls fake_reset
 * first, fills the tables, runs the program, then reads the records.
 */
#include "fake_platform.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/settings.h"
#include "trace/names.h"
#include "trace/ration.h"
#include "trace/report.h"

fake_platform fake;

// Traces on several threads (-P) call the fake at once: every call that a
// trace makes holds this while it reads or records, never while it sleeps.
static std::recursive_mutex fake_calls;
// Recursive because on_echo runs with the lock held, and its callback may enter the fake again on
// the same thread, for example through Sleep.
typedef std::lock_guard<std::recursive_mutex> fake_guard;

// The clock: fake.now on the thread that reset the fake (the test's), and a
// clock of its own on every other (a trace of -P), so that each trace's
// readings move only with its own calls, as they would one at a time.
static pthread_t test_thread = pthread_self();
// Starts at 0 in each new thread and is untouched by fake_reset, so only differences between
// readings of one thread mean anything.
static thread_local int64_t thread_now = 0;

// Returns a reference, so the same expression both reads the caller's clock and advances it, as in
// now_here() += reply.ticks.
static int64_t &now_here() {
  return pthread_equal(pthread_self(), test_thread) ? fake.now : thread_now;
}

// Declared early because fake_reset needs it, while the readings it clears are defined with the
// host lists further down.
static void forget_list_readings();

// Takes no lock, so no trace may be running when it is called. names_end_run comes before the
// assignment to fake, so that platform calls it makes are logged in the old record and do not show
// up in the fresh one.
void fake_reset() {
  test_thread = pthread_self();
  forget_list_readings();
  names_end_run();
  fake = fake_platform();
  reset_settings();
  ration_reset();
  report_reset();
  echo_handle = INVALID_HANDLE_VALUE;
  echo6_handle = INVALID_HANDLE_VALUE;
  counter_frequency = 0;
  report_out = stdout;
  message_out = stderr;
}

IPAddr address_of(const char *dotted) { return inet_addr(dotted); }

// The result is the key for names6 and the form kept in reverse_lookups6, so tests must write
// addresses as inet_ntop prints them: 2001:db8::1, not 2001:0db8::1. 64 bytes hold the longest
// such text.
std::string text_of_ipv6(const uint8_t bytes[16]) {
  char text[64];
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  return text;
}

// The colon alone chooses the family. The echo function of the other family aborts when it draws
// this reply, which stops a test whose script and probes disagree.
void script_reply(DWORD result, const char *from, ULONG round_trip_time, int64_t ticks,
                  ULONG status) {
  fake_reply reply = {result, 0, round_trip_time, ticks, status};
  if (strchr(from, ':') != nullptr) {
    reply.ipv6 = true;
    if (inet_pton(AF_INET6, from, reply.address6) != 1) abort();
  } else {
    reply.address = address_of(from);
  }
  fake.replies.push_back(reply);
}

// The clock moves 0.25 ms for each of these at the default frequency, not the whole timeout. The
// address is not reported, but its family counts: an IPv6 trace needs one with a colon here.
void script_silent_hop(const char *from) {
  for (int i = 0; i < 3; ++i) script_reply(0, from);
}

void script_status(ULONG status, const char *from) {
  script_reply(1, from, 0, 250000, status);
}

// These routers are consulted only after fake.replies has run out, and only by IPv4 probes. Tests
// may adjust single entries of fake.routers after this call.
void play_route(const std::vector<const char *> &hops, bool rations) {
  fake.routers.clear();
  for (const char *hop : hops) {
    fake_router router;
    router.address = address_of(hop);
    router.rations = rations;
    fake.routers.push_back(router);
  }
}

// Multiplies before dividing so that parts of a second survive: 250 ms at the default frequency
// gives 250000000 ticks. Even the largest DWORD of milliseconds then stays within int64_t.
static int64_t fake_ticks_of_ms(int64_t ms) { return ms * fake.frequency / 1000; }

// The routers' rule: Linux's inet_peer_xrlim_allow on the fake clock.
static fake_reply played_reply(IPAddr destination, UCHAR ttl, DWORD timeout) {
  // A silence carries the whole timeout as its ticks, so the caller's clock advances as if it had
  // waited. Its status stays fake_status_by_address, so that IcmpSendEcho writes no error record.
  const fake_reply silence = {0, 0, 0, fake_ticks_of_ms(timeout), fake_status_by_address};
  if ((size_t)ttl > fake.routers.size())
    return {1, destination, 0, 250000, IP_SUCCESS};
  // TTL 1 is routers[0]. A TTL of 0 would index before the start, but IcmpSendEcho has refused it
  // by then.
  fake_router &router = fake.routers[ttl - 1];
  if (router.answers_left == 0) return silence;
  if (router.rations) {
    // A negative credit marks a router not yet asked, which starts with a full budget: burst 6
    // times 1000 ms is 6000, enough for six answers at once.
    if (router.credit_ms < 0) router.credit_ms = router.burst * router.interval_ms;
    const int64_t elapsed_ms = (now_here() - router.credit_at) * 1000 / fake.frequency;
    router.credit_ms += elapsed_ms;
    // Advances only by the whole milliseconds credited, so the remainder counts next time. After
    // 1.75 ms the credit grows by 1 and 0.75 ms stays pending; setting credit_at to the present
    // would lose it on every closely spaced probe.
    router.credit_at += fake_ticks_of_ms(elapsed_ms);
    // Caps the credit, so a long idle time never earns more than one burst.
    if (router.credit_ms > router.burst * router.interval_ms)
      router.credit_ms = router.burst * router.interval_ms;
    // An answer costs one interval. With the defaults and probes 0.25 ms apart, the seventh finds
    // a credit of 1 against the 1000 needed and gets silence.
    if (router.credit_ms < router.interval_ms) return silence;
    router.credit_ms -= router.interval_ms;
  }
  // A lost answer has already paid its token but does not raise errors_sent, so the test matches
  // again on the next probe that gets this far. With lose_after 2 and lose_count 3, answers three
  // to five are lost; then lose_after becomes -1 and the losses end.
  if (router.errors_sent == router.lose_after) {
    if (--router.lose_count <= 0) router.lose_after = -1;
    return silence;
  }
  if (router.answers_left > 0) --router.answers_left;
  ++router.errors_sent;
  return {1, router.address, 0, 250000, router.status};
}

// Replies carry no TTL and are matched to probes purely by call order: two hops with three probes
// give a a a b b b, so the trace must probe hop by hop.
void script_route(const std::vector<const char *> &hops, int probes, ULONG round_trip_time,
                  int64_t ticks) {
  for (const char *hop : hops)
    for (int i = 0; i < probes; ++i) script_reply(1, hop, round_trip_time, ticks);
}

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
  fake.events.push_back("WSAStartup");
  fake.wsa_requested = wVersionRequested;
  memset(lpWSAData, 0, sizeof *lpWSAData);
  return fake.wsa_startup_result;
}

int WSACleanup(void) {
  fake.events.push_back("WSACleanup");
  return 0;
}

HANDLE Icmp6CreateFile(void) {
  fake.events.push_back("Icmp6CreateFile");
  return fake.create6_result;
}

bool ipv6_echo_available(void) { return fake.ipv6_available; }

const char *echo6_open_error(void) {
  return "no ICMPv6 socket could be opened: Operation not permitted";
}

HANDLE IcmpCreateFile(void) {
  fake.events.push_back("IcmpCreateFile");
  return fake.create_result;
}

BOOL IcmpCloseHandle(HANDLE IcmpHandle) {
  fake.events.push_back("IcmpCloseHandle");
  // Must be tested before the push below, or the list would never be empty and the first handle
  // would not be kept.
  if (fake.closed_handles.empty()) fake.closed_handle = IcmpHandle;
  fake.closed_handles.push_back(IcmpHandle);
  return TRUE;
}

const char *echo_open_error(void) {
  return "no ICMP socket could be opened: Operation not permitted";
}

// Works in two locked stretches with the optional real sleep between them, so that parallel traces
// truly overlap. The second stretch logs the call, picks a reply, moves the clock and fills the
// buffer, which must have room for one ICMP_ECHO_REPLY.
DWORD IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, LPVOID RequestData,
                   WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer,
                   DWORD ReplySize, DWORD Timeout) {
  {
    fake_guard guard(fake_calls);
    fake.events.push_back("IcmpSendEcho");
    // Resolver threads change fake.answers under this lock alone. It is taken inside fake_calls
    // here; reverse_name never takes fake_calls, so the two cannot block each other.
    fake_resolver_lock();
    fake.answers_at_echo.push_back(fake.answers);
    ++fake.echoes;
    if (++fake.echoes_in_flight > fake.most_echoes_in_flight)
      fake.most_echoes_in_flight = fake.echoes_in_flight;
    fake_resolver_unlock();
  }
  if (fake.echo_sleep_ms > 0) {
    // The value goes wholly into the nanoseconds, which nanosleep accepts only below one second,
    // so echo_sleep_ms must stay under 1000.
    timespec pause = {0, fake.echo_sleep_ms * 1000000L};
    nanosleep(&pause, nullptr);
  }
  fake_resolver_lock();
  --fake.echoes_in_flight;
  fake_resolver_unlock();
  fake_guard guard(fake_calls);
  fake_echo_call call = {IcmpHandle, DestinationAddress, RequestData, RequestSize,
                         RequestOptions != nullptr, {}, ReplyBuffer, ReplySize, Timeout,
                         now_here()};
  if (RequestOptions != nullptr) call.options = *RequestOptions;
  fake.calls.push_back(call);
  // Runs after the call is logged, so the count includes it, and before any refusal, so refused
  // calls are reported too.
  if (fake.on_echo != nullptr) fake.on_echo(fake.calls.size());

  // What the real layer refuses, the fake refuses too.
  if (IcmpHandle == INVALID_HANDLE_VALUE) return 0;
  // A refused call returns before a reply is drawn, so it uses up no script entry and leaves the
  // clock alone.
  if (RequestOptions != nullptr && RequestOptions->Ttl == 0) return 0;

  fake_reply reply = {1, DestinationAddress, 0, 250000, fake_status_by_address};
  // The script goes first, then the routers, then the destination's own answer set above. Without
  // options a TTL of 128 is assumed, which passes any shorter route and reaches the destination.
  if (fake.next_reply < fake.replies.size())
    reply = fake.replies[fake.next_reply++];
  else if (!fake.routers.empty())
    reply = played_reply(DestinationAddress, RequestOptions != nullptr ? RequestOptions->Ttl : 128,
                         Timeout);
  if (reply.ipv6) abort(); // an IPv6 answer scripted for an IPv4 probe
  now_here() += reply.ticks;
  // Whatever was left in the buffer must not be taken for an answer.
  memset(ReplyBuffer, 0xA5, ReplySize);
  if (reply.result == 0) {
    // A send this machine refused: the record says why, as Linux's does.
    if (reply.status != fake_status_by_address) {
      ICMP_ECHO_REPLY record;
      memset(&record, 0, sizeof record);
      record.Status = reply.status;
      memcpy(ReplyBuffer, &record, sizeof record);
    }
    return 0;
  }
  ICMP_ECHO_REPLY record;
  memset(&record, 0, sizeof record);
  record.Address = reply.address;
  record.Status = reply.status != fake_status_by_address ? reply.status
                  : reply.address == DestinationAddress ? IP_SUCCESS
                                                        : IP_TTL_EXPIRED_TRANSIT;
  record.RoundTripTime = reply.round_trip_time;
  memcpy(ReplyBuffer, &record, sizeof record);
  return reply.result;
}

// Carries the outcome of a thread's latest Icmp6SendEcho2 to its Icmp6ParseReplies. Being per
// thread, it keeps parallel traces from seeing each other's result.
static thread_local bool last6_stored = false;

// Follows IcmpSendEcho but knows only the script and the destination: it uses no routers, does not
// call on_echo, and leaves a failed call's buffer without a status record.
DWORD Icmp6SendEcho2(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID,
                     struct sockaddr_in6 *SourceAddress, struct sockaddr_in6 *DestinationAddress,
                     LPVOID RequestData, WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions,
                     LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout) {
  fake_guard guard(fake_calls);
  fake.events.push_back("Icmp6SendEcho2");
  fake_echo_call call = {IcmpHandle, 0, RequestData, RequestSize, RequestOptions != nullptr,
                         {}, ReplyBuffer, ReplySize, Timeout, now_here()};
  call.ipv6 = true;
  call.has_source = SourceAddress != nullptr;
  if (RequestOptions != nullptr) call.options = *RequestOptions;
  memcpy(call.destination6, &DestinationAddress->sin6_addr, 16);
  call.scope_id = DestinationAddress->sin6_scope_id;
  fake.calls.push_back(call);
  // Cleared before the refusals below, so that a parse after a refused or silent call does not
  // report the previous answer.
  last6_stored = false;

  if (IcmpHandle == INVALID_HANDLE_VALUE || Event != nullptr || ApcRoutine != nullptr) return 0;
  if (DestinationAddress->sin6_family != AF_INET6) return 0;
  if (RequestOptions != nullptr && RequestOptions->Ttl == 0) return 0;

  fake_reply reply = {1, 0, 0, 250000, fake_status_by_address};
  reply.ipv6 = true;
  memcpy(reply.address6, call.destination6, 16);
  if (fake.next_reply < fake.replies.size()) reply = fake.replies[fake.next_reply++];
  if (!reply.ipv6) abort(); // an IPv4 answer scripted for an IPv6 probe
  now_here() += reply.ticks;
  memset(ReplyBuffer, 0xA5, ReplySize);
  if (reply.result == 0) return 0;
  ICMPV6_ECHO_REPLY record;
  memset(&record, 0, sizeof record);
  memcpy(record.Address.sin6_addr, reply.address6, 16);
  record.Status = reply.status != fake_status_by_address ? reply.status
                  : memcmp(reply.address6, call.destination6, 16) == 0 ? IP_SUCCESS
                                                                       : IP_TTL_EXPIRED_TRANSIT;
  record.RoundTripTime = reply.round_trip_time;
  memcpy(ReplyBuffer, &record, sizeof record);
  last6_stored = true;
  return reply.result;
}

DWORD Icmp6ParseReplies(LPVOID, DWORD) {
  fake_guard guard(fake_calls);
  fake.events.push_back("Icmp6ParseReplies");
  return last6_stored ? 1 : 0;
}

// A frequency of 0 makes the call fail, which lets a test play a machine without a counter.
BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency) {
  fake.events.push_back("QueryPerformanceFrequency");
  lpFrequency->QuadPart = fake.frequency;
  return fake.frequency != 0;
}

// Reading does not move the clock. Two readings with no echo or Sleep between them are equal, so
// measured times are exact.
BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount) {
  fake_guard guard(fake_calls);
  fake.events.push_back("QueryPerformanceCounter");
  lpPerformanceCount->QuadPart = now_here();
  return TRUE;
}

HANDLE GetCurrentProcess(void) { return (HANDLE)(intptr_t)-1; }

BOOL SetPriorityClass(HANDLE, DWORD dwPriorityClass) {
  fake.events.push_back("SetPriorityClass");
  fake.priority_class = dwPriorityClass;
  return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  fake.events.push_back("SetConsoleCtrlHandler");
  fake.handler = HandlerRoutine;
  fake.handler_add = Add;
  return TRUE;
}

// Returns at once and only moves the caller's clock, which is why it may hold the lock throughout.
void Sleep(DWORD dwMilliseconds) {
  fake_guard guard(fake_calls);
  fake.events.push_back("Sleep");
  fake.sleeps.push_back(dwMilliseconds);
  now_here() += fake_ticks_of_ms(dwMilliseconds);
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  fake_guard guard(fake_calls);
  *lpSystemTime = fake.system_time;
}

bool echo_answer_icmp(HANDLE, uint8_t *type, uint8_t *code) {
  fake_guard guard(fake_calls);
  if (!fake.answer_icmp) return false;
  *type = fake.answer_type;
  *code = fake.answer_code;
  return true;
}

// Looks up by the number of echo calls logged so far, so it must be asked before the next echo: an
// entry under 2 is found only between the second and third calls. The ask is recorded even when
// nothing is found.
bool echo_answer_extension(HANDLE, icmp_extension *extension) {
  fake_guard guard(fake_calls);
  fake.extension_asks.push_back(fake.calls.size());
  const auto found = fake.extensions.find(fake.calls.size());
  if (found == fake.extensions.end()) return false;
  *extension = found->second;
  return true;
}

size_t write_unlocked(const char *bytes, size_t size, FILE *stream) {
  return fwrite(bytes, 1, size, stream);
}

long write_some(int descriptor, const char *bytes, size_t size) {
  return (long)write(descriptor, bytes, size);
}

// Ends the whole process without flushing stdio or running exit handlers, so a test can reach it
// only in a child process.
void end_by_console_event(void) { _exit(130); }

// Continues after a partial write: if 4 of 10 bytes go out, the next round offers the other 6. On
// an error it gives up silently, as there is no result to report it with.
void write_descriptor(int descriptor, const char *bytes, size_t size) {
  while (size > 0) {
    const ssize_t done = write(descriptor, bytes, size);
    if (done <= 0) return;
    bytes += done;
    size -= (size_t)done;
  }
}

// Drops nothing; the logged event lets a test check what happened before and after it.
int drop_privileges(void) {
  fake.events.push_back("drop_privileges");
  return fake.drop_result;
}

// The resolver: these definitions in the test program take the place of the
// C library's.
static struct hostent entry;
static char entry_name[1100];
static IPAddr entry_address;
static char *entry_list[2];

static struct hostent *make_entry(const char *name, int addrtype, IPAddr address) {
  // Stops short of the last byte, which static storage starts at zero, so a longer name is cut but
  // still terminated. Each lookup overwrites the previous entry.
  strncpy(entry_name, name, sizeof entry_name - 1);
  entry_address = address;
  entry_list[0] = (char *)&entry_address;
  entry_list[1] = nullptr;
  entry.h_name = entry_name;
  entry.h_aliases = nullptr;
  entry.h_addrtype = addrtype;
  entry.h_length = 4;
  entry.h_addr_list = entry_list;
  return &entry;
}

struct hostent *gethostbyname(const char *name) {
  auto found = fake.hosts.find(name);
  if (found == fake.hosts.end()) return nullptr;
  return make_entry(name, found->second.addrtype, found->second.address);
}

// Gives 1 for an IPv4 host, 0 for an unknown name and -1 for a known name of another family. The
// address is written only with 1.
int forward_name(const char *name, IPAddr *address) {
  fake_guard guard(fake_calls);
  fake.forward_lookups.push_back(name);
  auto found = fake.hosts.find(name);
  if (found == fake.hosts.end()) return 0;
  if (found->second.addrtype != AF_INET) return -1;
  *address = found->second.address;
  return 1;
}

// Threads: real ones, so that the resolver answers while the trace goes on.
static pthread_t fake_threads[64];
static int fake_thread_count = 0;
// Not recursive: a thread that holds it must release it before calling anything that takes it,
// IcmpSendEcho and reverse_name included.
static pthread_mutex_t resolver_lock = PTHREAD_MUTEX_INITIALIZER;

void fake_resolver_lock() { pthread_mutex_lock(&resolver_lock); }
void fake_resolver_unlock() { pthread_mutex_unlock(&resolver_lock); }

static void *run_work(void *work) {
  reinterpret_cast<void (*)(void)>(work)();
  return nullptr;
}

// A thread that has finished still counts as running, and keeps its slot, until join_threads. The
// attempt is logged even when it is refused.
bool start_thread(void (*work)(void)) {
  fake_guard guard(fake_calls);
  fake.events.push_back("start_thread");
  if (fake.threads_running >= fake.thread_limit || fake_thread_count == 64) return false;
  if (pthread_create(&fake_threads[fake_thread_count], nullptr, run_work,
                     reinterpret_cast<void *>(work)) != 0)
    return false;
  ++fake_thread_count;
  ++fake.threads_running;
  return true;
}

// Joins without holding fake_calls, because a thread that needed that lock to finish would
// otherwise never end.
void join_threads(void) {
  fake.events.push_back("join_threads");
  for (int i = 0; i < fake_thread_count; ++i) pthread_join(fake_threads[i], nullptr);
  fake_thread_count = 0;
  fake.threads_running = 0;
}

static pthread_mutex_t room_lock = PTHREAD_MUTEX_INITIALIZER;

// The first open fixes the size and zeroes the memory; later opens get the same words with their
// contents. The size is rounded up to whole 8-byte words, so 20 bytes take 3 words.
void *open_shared_room(size_t size, uint64_t) {
  ++fake.room_opens;
  if (fake.room_refused) return nullptr;
  if (fake.room.empty()) fake.room.assign((size + 7) / 8, 0);
  return fake.room.data();
}

void lock_shared_room(void) {
  pthread_mutex_lock(&room_lock);
  ++fake.room_locks;
}

void unlock_shared_room(void) { pthread_mutex_unlock(&room_lock); }

int free_descriptors(void) { return 4096; }

// Runs on resolver threads: records the question under the lock, waits without it so that lookups
// can overlap, then counts the answer. The name buffer is left untouched when nothing is found.
bool reverse_name(const void *address, int length, int type, char *name, size_t size) {
  const char *found = nullptr;
  int delay = 0;
  fake_resolver_lock();
  if (++fake.lookups_in_flight > fake.most_lookups_in_flight)
    fake.most_lookups_in_flight = fake.lookups_in_flight;
  if (length == 4 && type == AF_INET) {
    IPAddr v4;
    memcpy(&v4, address, 4);
    fake.reverse_lookups.push_back(v4);
    fake.echoes_at_lookup[v4] = fake.echoes;
    auto known = fake.names.find(v4);
    // The pointer is used after the lock is released, so a test must not change this table while
    // lookups may be running.
    if (known != fake.names.end()) found = known->second.c_str();
    auto late = fake.name_delays.find(v4);
    if (late != fake.name_delays.end()) delay = late->second;
  } else if (length == 16 && type == AF_INET6) {
    const std::string key = text_of_ipv6((const uint8_t *)address);
    fake.reverse_lookups6.push_back(key);
    auto known = fake.names6.find(key);
    if (known != fake.names6.end()) found = known->second.c_str();
  }
  fake_resolver_unlock();
  if (delay > 0) {
    // Split because the nanoseconds must stay below one second: 1500 ms becomes 1 s and 500000000
    // ns.
    timespec pause = {delay / 1000, (delay % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
  }
  if (found != nullptr) {
    strncpy(name, found, size - 1);
    name[size - 1] = '\0';
  }
  fake_resolver_lock();
  // Counted only after the delay and the copy, so answers_at_echo shows what the resolver had
  // finished by each echo. An unknown name counts as an answer too.
  ++fake.answers;
  --fake.lookups_in_flight;
  fake_resolver_unlock();
  return found != nullptr;
}

// getaddrinfo and freeaddrinfo for AF_INET6 only, from fake.hosts6, into
// static storage.
static thread_local struct addrinfo entries6[4];
// Per thread, so parallel lookups do not overwrite each other. A result holds until the same
// thread's next lookup.
static thread_local struct sockaddr_in6 addresses6[4];

int getaddrinfo(const char *node, const char *, const struct addrinfo *hints,
                struct addrinfo **res) {
  fake_guard guard(fake_calls);
  fake.ipv6_lookups.push_back(node != nullptr ? node : "");
  *res = nullptr;
  if (node == nullptr || hints == nullptr || hints->ai_family != AF_INET6) return EAI_FAMILY;
  if (hints->ai_flags & AI_NUMERICHOST) {
    // A literal, with a scope that is an interface's name or number.
    const std::string text = node;
    const size_t mark = text.find('%');
    memset(&entries6[0], 0, sizeof entries6[0]);
    memset(&addresses6[0], 0, sizeof addresses6[0]);
    addresses6[0].sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, text.substr(0, mark).c_str(), &addresses6[0].sin6_addr) != 1)
      return EAI_NONAME;
    if (mark != std::string::npos) {
      const std::string scope = text.substr(mark + 1);
      // The interface table is tried first, so a name made of digits wins over its numeric
      // reading. With eth0 listed as 3, fe80::1%eth0 gets scope 3; fe80::1%7 gets 7 unless 7 is
      // itself listed; an empty or unknown scope fails.
      auto known = fake.interfaces.find(scope);
      if (known != fake.interfaces.end())
        addresses6[0].sin6_scope_id = known->second;
      else if (!scope.empty() && scope.find_first_not_of("0123456789") == std::string::npos)
        addresses6[0].sin6_scope_id = (uint32_t)strtoul(scope.c_str(), nullptr, 10);
      else
        return EAI_NONAME;
    }
    entries6[0].ai_family = AF_INET6;
    entries6[0].ai_socktype = hints->ai_socktype;
    entries6[0].ai_addr = (struct sockaddr *)&addresses6[0];
    entries6[0].ai_addrlen = sizeof addresses6[0];
    *res = &entries6[0];
    return 0;
  }
  auto found = fake.hosts6.find(node);
  if (found == fake.hosts6.end() || found->second.empty()) return EAI_NONAME;
  // At most four addresses fit the static entries; further ones in the table are left out.
  size_t count = found->second.size() < 4 ? found->second.size() : 4;
  for (size_t i = 0; i < count; ++i) {
    memset(&entries6[i], 0, sizeof entries6[i]);
    memset(&addresses6[i], 0, sizeof addresses6[i]);
    addresses6[i].sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, found->second[i].c_str(), &addresses6[i].sin6_addr) != 1) abort();
    entries6[i].ai_family = AF_INET6;
    entries6[i].ai_socktype = hints->ai_socktype;
    entries6[i].ai_addr = (struct sockaddr *)&addresses6[i];
    entries6[i].ai_addrlen = sizeof addresses6[i];
    entries6[i].ai_next = i + 1 < count ? &entries6[i + 1] : nullptr;
  }
  *res = &entries6[0];
  return 0;
}

// Has nothing to release, since getaddrinfo above hands out static storage, and the C library's
// version must not be given those pointers.
void freeaddrinfo(struct addrinfo *) {}

// Lists of hosts: descriptor 0 is standard input, 100 + n the n-th open.
struct fake_list_reading {
  std::string path;
  size_t piece = 0;
  size_t at = 0;
};
// Closing a list removes nothing here, so an index, and the descriptor made from it, stays valid
// until fake_reset.
static std::vector<fake_list_reading> fake_readings;

int open_host_list(const char *path) {
  fake_guard guard(fake_calls);
  fake.events.push_back(std::string("open_host_list ") + path);
  if (fake.host_lists.count(path) == 0) {
    errno = ENOENT;
    return -1;
  }
  fake_readings.push_back(fake_list_reading());
  fake_readings.back().path = path;
  ++fake.host_lists_open;
  // Standard input takes an index as well: if it is opened first, the next file gets 101.
  return strcmp(path, "-") == 0 ? 0 : 100 + (int)fake_readings.size() - 1;
}

long read_host_list(int list, char *buffer, size_t size) {
  fake_guard guard(fake_calls);
  fake.events.push_back("read_host_list");
  fake_list_reading *reading = nullptr;
  // Runs to the end without stopping at a match, so when standard input was opened more than once
  // the latest reading is used.
  for (fake_list_reading &r : fake_readings)
    if ((list == 0 && r.path == "-") || (list >= 100 && &r == &fake_readings[list - 100]))
      reading = &r;
  if (reading == nullptr) {
    errno = EBADF;
    return -1;
  }
  const std::vector<std::string> &pieces = fake.host_lists[reading->path];
  if (reading->piece >= pieces.size()) return 0;
  const std::string &piece = pieces[reading->piece];
  // A read never crosses into the next piece: a 10-byte piece read 4 bytes at a time gives 4, 4
  // and 2. Pieces must not be empty, because a result of 0 means end of file to the reader.
  const size_t n = std::min(size, piece.size() - reading->at);
  memcpy(buffer, piece.data() + reading->at, n);
  reading->at += n;
  if (reading->at == piece.size()) {
    ++reading->piece;
    reading->at = 0;
  }
  return (long)n;
}

void close_host_list(int) {
  fake_guard guard(fake_calls);
  fake.events.push_back("close_host_list");
  --fake.host_lists_open;
}

static void forget_list_readings() { fake_readings.clear(); }

// Writes 4 or 16 bytes to source, depending on the family, and returns false when the test has set
// no source address for it. The destination is recorded either way.
bool route_source(int family, const uint8_t *destination, uint32_t, uint8_t *source) {
  fake_guard guard(fake_calls);
  char text[64];
  inet_ntop(family == 6 ? AF_INET6 : AF_INET, destination, text, sizeof text);
  fake.source_lookups.push_back(text);
  const std::string &given = family == 6 ? fake.source6 : fake.source4;
  return !given.empty() &&
         inet_pton(family == 6 ? AF_INET6 : AF_INET, given.c_str(), source) == 1;
}
