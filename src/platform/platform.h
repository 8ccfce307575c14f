// The platform services hopscope is written against, under the names and
// shapes of the Windows interfaces it was designed for: the ICMP echo
// functions, Windows Sockets start-up, the performance counter, process
// priority, the console control handler and Sleep.
//
// On Windows they are the system's own, from its headers.  On Linux these
// declarations are ours and src/platform/linux/ implements them; the unit
// tests link a scripted fake instead.  The resolver functions (inet_addr,
// gethostbyname, gethostbyaddr, inet_ntoa) come from Windows Sockets 1.1 or
// the C library as they are.
#ifndef HOPSCOPE_PLATFORM_H
#define HOPSCOPE_PLATFORM_H

#ifdef _WIN32

// Windows Sockets 1.1 (wsock32), as the tool asks for that version.
#include <winsock.h>
#include <windows.h>
#include <ipexport.h>
#include <icmpapi.h>

// Windows Sockets 1.1 names no second family; the value is the system's.
#ifndef AF_INET6
#define AF_INET6 23
#endif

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
BOOL IcmpCloseHandle(HANDLE IcmpHandle);
// Sends one echo request and waits up to Timeout ms for the answer to that
// request.  Returns the number of replies stored at the start of
// ReplyBuffer (1), or 0 when none came in time or the request failed.
DWORD IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress,
                   LPVOID RequestData, WORD RequestSize,
                   PIP_OPTION_INFORMATION RequestOptions, LPVOID ReplyBuffer,
                   DWORD ReplySize, DWORD Timeout);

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

#endif

// ---- ours, not the platform's ---------------------------------------------

#include <stddef.h>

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

// Threads for the reverse lookups, and the one lock and condition they
// share with the thread that traces.  A fixed number of threads, started
// once the privileges are gone, each running work() until it returns.
// start_thread returns false when no thread could be made (or the table of
// them is full); join_threads waits for every thread started to return.
bool start_thread(void (*work)(void));
void join_threads(void);
// wait_shared is called with the lock held: it lets the lock go, sleeps
// until wake_shared (or spuriously), and takes the lock again.
// wake_shared wakes every thread that waits.
void lock_shared(void);
void unlock_shared(void);
void wait_shared(void);
void wake_shared(void);

// The reverse lookup that gethostbyaddr makes (address of length bytes,
// type AF_INET or AF_INET6), safe on several threads at once: true with the
// entry's h_name copied into name (cut to size - 1 bytes), false when there
// is no entry.
bool reverse_name(const void *address, int length, int type, char *name, size_t size);

#endif
