#include "fake_platform.h"

#include <string.h>

#include "common/settings.h"
#include "trace/report.h"

fake_platform fake;

void fake_reset() {
  fake = fake_platform();
  reset_settings();
  report_reset();
  echo_handle = INVALID_HANDLE_VALUE;
  counter_frequency = 0;
  report_out = stdout;
  message_out = stderr;
}

IPAddr address_of(const char *dotted) { return inet_addr(dotted); }

void script_reply(DWORD result, const char *from, ULONG round_trip_time, int64_t ticks) {
  fake.replies.push_back({result, address_of(from), round_trip_time, ticks});
}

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

HANDLE IcmpCreateFile(void) {
  fake.events.push_back("IcmpCreateFile");
  return fake.create_result;
}

BOOL IcmpCloseHandle(HANDLE IcmpHandle) {
  fake.events.push_back("IcmpCloseHandle");
  fake.closed_handle = IcmpHandle;
  return TRUE;
}

const char *echo_open_error(void) {
  return "no ICMP socket could be opened: Operation not permitted";
}

DWORD IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, LPVOID RequestData,
                   WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer,
                   DWORD ReplySize, DWORD Timeout) {
  fake.events.push_back("IcmpSendEcho");
  fake_echo_call call = {IcmpHandle, DestinationAddress, RequestData, RequestSize,
                         RequestOptions != nullptr, {}, ReplyBuffer, ReplySize, Timeout};
  if (RequestOptions != nullptr) call.options = *RequestOptions;
  fake.calls.push_back(call);

  // What the real layer refuses, the fake refuses too.
  if (IcmpHandle == INVALID_HANDLE_VALUE) return 0;
  if (RequestOptions != nullptr && RequestOptions->Ttl == 0) return 0;

  fake_reply reply = {1, DestinationAddress, 0, 250000};
  if (fake.next_reply < fake.replies.size()) reply = fake.replies[fake.next_reply++];
  fake.now += reply.ticks;
  // Whatever was left in the buffer must not be taken for an answer.
  memset(ReplyBuffer, 0xA5, ReplySize);
  if (reply.result == 0) return 0;
  ICMP_ECHO_REPLY record;
  memset(&record, 0, sizeof record);
  record.Address = reply.address;
  record.Status = reply.address == DestinationAddress ? IP_SUCCESS : IP_TTL_EXPIRED_TRANSIT;
  record.RoundTripTime = reply.round_trip_time;
  memcpy(ReplyBuffer, &record, sizeof record);
  return reply.result;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency) {
  fake.events.push_back("QueryPerformanceFrequency");
  lpFrequency->QuadPart = fake.frequency;
  return fake.frequency != 0;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount) {
  fake.events.push_back("QueryPerformanceCounter");
  lpPerformanceCount->QuadPart = fake.now;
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

void Sleep(DWORD dwMilliseconds) {
  fake.events.push_back("Sleep");
  fake.sleeps.push_back(dwMilliseconds);
}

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

struct hostent *gethostbyaddr(const void *addr, socklen_t len, int type) {
  IPAddr address = 0;
  if (len == 4 && type == AF_INET) memcpy(&address, addr, 4);
  fake.reverse_lookups.push_back(address);
  auto found = fake.names.find(address);
  if (len != 4 || type != AF_INET || found == fake.names.end()) return nullptr;
  return make_entry(found->second.c_str(), AF_INET, address);
}
