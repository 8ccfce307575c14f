// The platform services hopscope is written against, under the names and
// shapes of the Windows interfaces it was designed for: the ICMP echo
// functions, Windows Sockets start-up, the performance counter, process
// priority, the console control handler and Sleep.
//
// On Windows they are the system's own, from its headers.  On Linux these
// declarations are ours and src/platform/linux/ implements them; the unit
// tests link a scripted fake instead.  The resolver functions (inet_addr,
// gethostbyname, gethostbyaddr, inet_ntoa, and for IPv6 inet_pton,
// inet_ntop, getaddrinfo) come from Windows Sockets or the C library as
// they are.
#ifndef HOPSCOPE_PLATFORM_H
#define HOPSCOPE_PLATFORM_H

#ifdef _WIN32

// Windows Sockets 2 headers for IPv6 addresses (sockaddr_in6, inet_pton,
// inet_ntop, getaddrinfo); the tool still asks for version 1.1 at start-up.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ipexport.h>
#include <icmpapi.h>

#else

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>

#define WINAPI

typedef int BOOL;
typedef uint8_t UCHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef void *HANDLE;
typedef void *LPVOID;
typedef uint32_t IPAddr; // network byte order

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

// ---- Windows Sockets start-up -------------------------------------------

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  USHORT iMaxSockets;
  USHORT iMaxUdpDg;
  char *lpVendorInfo;
} WSADATA, *LPWSADATA;

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);
int WSACleanup(void);

// ---- ICMP echo -----------------------------------------------------------

typedef struct ip_option_information {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  UCHAR *OptionsData;
} IP_OPTION_INFORMATION, *PIP_OPTION_INFORMATION;

typedef struct icmp_echo_reply {
  IPAddr Address;      // the node that answered
  ULONG Status;        // IP_SUCCESS, IP_TTL_EXPIRED_TRANSIT, ...
  ULONG RoundTripTime; // whole milliseconds
  USHORT DataSize;
  USHORT Reserved;
  LPVOID Data;
  IP_OPTION_INFORMATION Options;
} ICMP_ECHO_REPLY, *PICMP_ECHO_REPLY;

// Status values of an ICMP_ECHO_REPLY.
#define IP_SUCCESS 0
#define IP_BUF_TOO_SMALL 11001
#define IP_DEST_NET_UNREACHABLE 11002
#define IP_DEST_HOST_UNREACHABLE 11003
#define IP_DEST_PROT_UNREACHABLE 11004
#define IP_DEST_PORT_UNREACHABLE 11005
#define IP_PACKET_TOO_BIG 11009
#define IP_REQ_TIMED_OUT 11010
#define IP_BAD_REQ 11011
#define IP_TTL_EXPIRED_TRANSIT 11013
#define IP_TTL_EXPIRED_REASSEM 11014
#define IP_PARAM_PROBLEM 11015
#define IP_SOURCE_QUENCH 11016
#define IP_GENERAL_FAILURE 11050
// The same values under their ICMPv6 names, and the ICMPv6-only ones.
#define IP_DEST_NO_ROUTE 11002
#define IP_DEST_ADDR_UNREACHABLE 11003
#define IP_DEST_PROHIBITED 11004
#define IP_HOP_LIMIT_EXCEEDED 11013
#define IP_DEST_UNREACHABLE 11040
#define IP_TIME_EXCEEDED 11041
#define IP_DEST_SCOPE_MISMATCH 11045

HANDLE IcmpCreateFile(void);
// Closes a handle of either IcmpCreateFile or Icmp6CreateFile.
BOOL IcmpCloseHandle(HANDLE IcmpHandle);
// Sends one echo request and waits up to Timeout ms for the answer to that
// request.  Returns the number of replies stored at the start of
// ReplyBuffer (1), or 0 when none came in time or the request failed.
DWORD IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress,
                   LPVOID RequestData, WORD RequestSize,
                   PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer,
                   DWORD ReplySize, DWORD Timeout);

// ---- ICMPv6 echo ---------------------------------------------------------

typedef void *PVOID;
struct _IO_STATUS_BLOCK;
typedef void(WINAPI *PIO_APC_ROUTINE)(PVOID ApcContext, struct _IO_STATUS_BLOCK *IoStatusBlock,
                                      ULONG Reserved);

// An IPv6 address as the echo service reports it: sin6_addr holds the 16
// bytes in network order.
typedef struct _IPV6_ADDRESS_EX {
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  USHORT sin6_addr[8];
  ULONG sin6_scope_id;
} IPV6_ADDRESS_EX, *PIPV6_ADDRESS_EX;

HANDLE Icmp6CreateFile(void);
// Sends one ICMPv6 echo request to DestinationAddress with the hop limit of
// RequestOptions->Ttl and waits up to Timeout ms for its answer.  Only the
// synchronous form is provided: Event and ApcRoutine must be null.  Returns
// 1 with an ICMPV6_ECHO_REPLY at the start of ReplyBuffer, or 0.
DWORD Icmp6SendEcho2(HANDLE IcmpHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                     PVOID ApcContext, struct sockaddr_in6 *SourceAddress,
                     struct sockaddr_in6 *DestinationAddress, LPVOID RequestData,
                     WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions,
                     LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout);
// The number of replies Icmp6SendEcho2 stored in ReplyBuffer (1), or 0.
DWORD Icmp6ParseReplies(LPVOID ReplyBuffer, DWORD ReplySize);

// ---- kernel services -----------------------------------------------------

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  int64_t QuadPart;
} LARGE_INTEGER;

BOOL QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount);

#define HIGH_PRIORITY_CLASS 0x00000080

HANDLE GetCurrentProcess(void);
BOOL SetPriorityClass(HANDLE hProcess, DWORD dwPriorityClass);

#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD dwCtrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

void Sleep(DWORD dwMilliseconds);

typedef struct _SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;

// The wall-clock time now, in UTC.
void GetSystemTime(LPSYSTEMTIME lpSystemTime);

#endif

// The record Icmp6SendEcho2 stores (ICMPV6_ECHO_REPLY_LH).  mingw-w64's
// headers lack it, so it is declared here for both builds.
typedef struct icmpv6_echo_reply_lh {
  IPV6_ADDRESS_EX Address; // the node that answered
  ULONG Status;            // IP_SUCCESS, IP_TTL_EXPIRED_TRANSIT, ...
  unsigned int RoundTripTime; // whole milliseconds
} ICMPV6_ECHO_REPLY_LH, *PICMPV6_ECHO_REPLY_LH;
typedef ICMPV6_ECHO_REPLY_LH ICMPV6_ECHO_REPLY;
typedef ICMPV6_ECHO_REPLY_LH *PICMPV6_ECHO_REPLY;

// ---- ours, not the platform's ---------------------------------------------

#include <stddef.h>
#include <stdio.h>
#include <stdint.h>

// Gives up every privilege the process was started with (set-user-ID,
// set-group-ID, file capabilities) for good.  Called once the echo handle is
// open and the priority raised, before any outside input is read.  Returns
// 0, or -1 when the drop could not be made complete.  Windows has nothing
// of the kind to give up: there it only returns 0.
int drop_privileges(void);

// Why the last IcmpCreateFile returned INVALID_HANDLE_VALUE, as one line of
// text without a line end; "" when it did not fail.  On Windows, where
// IcmpCreateFile is the system's, it is the last error as drop_privileges
// found it right after the open, so it says nothing when the open worked.
const char *echo_open_error(void);

// The same for the last Icmp6CreateFile.
const char *echo6_open_error(void);

// Whether this build can trace over IPv6 at all.  The Windows build says
// no: the Wine that the Windows build is tested on implements the ICMPv6
// echo functions as stubs that fail, so that path could never be tested.
bool ipv6_echo_available(void);

// The ICMP type and code of the answer behind the last reply that handle's
// echo call stored, as they came on the wire; false where the platform
// keeps only the reply's Status (Windows), or when nothing was answered.
bool echo_answer_icmp(HANDLE handle, uint8_t *type, uint8_t *code);

// What the ICMP extension structure (RFC 4884) of an error told about the
// router that sent it: its MPLS label stack (RFC 4950) and its first
// interface information object (RFC 5837).  Of a fixed size: a longer label
// stack keeps its first entries.
enum { icmp_extension_labels = 16, icmp_extension_name_size = 64 };
// The presence bits of an interface object's c-type (RFC 5837 4.1).
enum {
  interface_has_mtu = 0x01,
  interface_has_name = 0x02,
  interface_has_address = 0x04,
  interface_has_ifindex = 0x08
};
// The interface's role, the c-type's top two bits.
enum {
  interface_role_incoming = 0,
  interface_role_sub_ip = 1,
  interface_role_outgoing = 2,
  interface_role_next_hop = 3
};
struct icmp_extension {
  uint8_t label_count; // 0: no label stack object
  // Top of the stack first, each entry as on the wire (label 20 bits,
  // traffic class 3, bottom of stack 1, TTL 8).
  uint32_t labels[icmp_extension_labels];
  bool has_interface;
  uint8_t interface_role;
  uint8_t interface_fields; // interface_has_ bits
  uint32_t ifindex;
  uint8_t address_family;   // 4 or 6
  uint8_t address[16];      // network order; IPv4 in the first four
  char name[icmp_extension_name_size]; // at most 63 bytes, NUL-terminated
  uint32_t mtu;
};

// The extension objects of the last answer that handle's echo call stored,
// read from that answer's bytes when asked (never inside the echo call):
// true with *extension filled when it carried a valid structure with a
// label stack or an interface object.  False where the platform does not
// hand the answer's bytes over (Windows), and for an answer without one.
bool echo_answer_extension(HANDLE handle, icmp_extension *extension);

// Gives the tool's standard output its buffer before anything is written:
// whole lines to a terminal, whole buffers elsewhere, as the C library would
// choose, but in a buffer of our own, so that no allocation (and none of
// the system calls behind it) is made for it.
void prepare_standard_output(void);

// fwrite without the stream's lock, for the report: only the thread that
// writes the report ever touches its stream (no signal handler does), and
// the lock would be most of the cost of a probe's small piece.
size_t write_unlocked(const char *bytes, size_t size, FILE *stream);

// Writes size bytes straight to descriptor, bypassing every buffer; safe in
// a signal handler.  What could not be written is lost.
void write_descriptor(int descriptor, const char *bytes, size_t size);

// The local address that packets to a destination leave from, as the
// routing table chooses it: family 4 or 6, the destination's bytes (4 or
// 16, network order) and its scope; the source's bytes into source.  False
// when no route leads there or the platform cannot tell.
bool route_source(int family, const uint8_t *destination, uint32_t scope_id, uint8_t *source);

// A list of host arguments (-f), read as it comes.  open_host_list opens
// path for reading ("-": standard input) and returns its descriptor, or -1
// with errno set; called as the real user, after drop_privileges.
// read_host_list reads up to size bytes, waiting only until some are there
// (a pipe's writer may write one line at a time): the count, 0 at the
// end, or -1 with errno set.  close_host_list leaves standard input open.
int open_host_list(const char *path);
long read_host_list(int list, char *buffer, size_t size);
void close_host_list(int list);

// One write(2) of up to size bytes: how many went, or -1 with errno (EINTR
// when a signal came before any did).
long write_some(int descriptor, const char *bytes, size_t size);

// Ends the process as the console event that the handler last answered
// TRUE to, putting its end off (a write under way), would have ended it.
void end_by_console_event(void);

// Threads for the reverse lookups and for the traces that run beside each
// other (-P): a fixed table of threads, started once the privileges are
// gone, each running work() until it returns, with every signal blocked,
// so that Ctrl+C and the rest reach the main thread.  start_thread returns
// false when no thread could be made (or the table of them is full);
// join_threads waits for every thread started to return.
bool start_thread(void (*work)(void));
void join_threads(void);

// The locks the threads share, one for each module whose state they share,
// and the conditions waited for under them, one for each thing waited for.
// wait_condition is called with its lock held: it lets the lock go, sleeps
// until wake_condition (or spuriously), and takes the lock again;
// wake_condition wakes every thread that waits for that condition.
enum thread_lock { lock_report, lock_names, lock_traces, thread_lock_count };
enum thread_condition {
  condition_report_room,     // a trace waits for room in the report (lock_report)
  condition_lookup_asked,    // a resolver thread waits for a lookup (lock_names)
  condition_lookup_answered, // a caller waits for a lookup's answer (lock_names)
  condition_host_given,      // a trace thread waits for its host (lock_traces)
  thread_condition_count
};
void hold_lock(int lock);
void release_lock(int lock);
void wait_condition(int condition, int lock);
void wake_condition(int condition);

// The writer's wake-up.  The main thread writes the report and hands the
// hosts out, and sleeps until a trace has queued a piece, a lookup has come
// back or a trace has ended, whichever module it was: sleep_writer returns
// once wake_writer has been called since it last returned.  wake_writer is
// called by any thread, with or without a lock held; a wake-up that comes
// between the writer's last look and its sleep is kept, not lost.
void wake_writer(void);
void sleep_writer(void);

// A small room of memory that every hopscope process of this user in this
// network namespace shares, for the budgets of the routers they all probe.
// open_shared_room maps it (size bytes, zero on first use) and returns it,
// or nullptr when it cannot be had safely (then the caller keeps its own);
// tag names the layout, and a room made under another tag or size is not
// used.  Called once, after drop_privileges.  lock_shared_room and
// unlock_shared_room hold the room, or without one the caller's own, for a
// short update; safe across threads and processes, and without a system
// call while nobody else holds it.
void *open_shared_room(size_t size, uint64_t tag);
void lock_shared_room(void);
void unlock_shared_room(void);

// How many more descriptors the process may open now: counted where the
// limit is a few thousand or less, and a large number above that (or where
// the system has no such limit).
int free_descriptors(void);

// The reverse lookup that gethostbyaddr makes (address of length bytes,
// type AF_INET or AF_INET6), safe on several threads at once: true with the
// entry's h_name copied into name (cut to size - 1 bytes), false when there
// is no entry.
bool reverse_name(const void *address, int length, int type, char *name, size_t size);

// What gethostbyname finds for name, safe on several threads at once: 1
// with its first address in *address, -1 when its entry is not of AF_INET
// with 4-byte addresses, 0 when there is no entry or no address.
int forward_name(const char *name, IPAddr *address);

#endif
