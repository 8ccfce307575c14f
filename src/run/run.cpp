#include "run/run.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "common/settings.h"
#include "trace/names.h"
#include "trace/ration.h"
#include "trace/report.h"
#include "trace/trace.h"

static int exit_status = 0;

bool read_option_value(const char *text, int32_t *value) {
  const unsigned char *p = (const unsigned char *)text;
  while (isspace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!isdigit(*p)) return false;
  // Accumulated as a negative number, whose range is the wider one.
  int64_t magnitude = 0;
  for (; isdigit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > (int64_t)INT32_MAX + 1) return false;
  }
  if (!negative && magnitude > INT32_MAX) return false;
  *value = (int32_t)(negative ? -magnitude : magnitude);
  return true;
}

BOOL WINAPI console_break_handler(DWORD event) {
  // Ctrl+C before any trace has begun is swallowed; during a trace, and for
  // every other event, the default action ends the process.
  if (event == CTRL_C_EVENT && !settings.tracing) return TRUE;
  return FALSE;
}

// Wine's IcmpCloseHandle reads through the handle it is given, even an
// invalid one; the IPv6 handle is often that.
static void close_ipv6_handle(void) {
  if (echo6_handle != INVALID_HANDLE_VALUE) IcmpCloseHandle(echo6_handle);
  echo6_handle = INVALID_HANDLE_VALUE;
}

static bool told_no_socket = false;
static bool told_no_socket6 = false;

// Whether the host can be traced here: false, after saying so, for an IPv6
// host where IPv6 echo is not available at all.  A missing socket is told
// once per family and the host still traced: every probe fails and the
// document shows a timeout at hop 1, and the message keeps a missing
// privilege from reading as an outage.
static bool can_trace(const net_address *target, const char *argument) {
  const bool ipv6 = target->family == address_family_ipv6;
  if (ipv6 && !ipv6_echo_available()) {
    fprintf(message_out, "%s: host %s is IPv6, which this system cannot trace\n", "ping",
            argument);
    return false;
  }
  if (!ipv6 && echo_handle == INVALID_HANDLE_VALUE && !told_no_socket) {
    fprintf(message_out, "%s: %s\n", "ping", echo_open_error());
    told_no_socket = true;
  }
  if (ipv6 && echo6_handle == INVALID_HANDLE_VALUE && !told_no_socket6) {
    fprintf(message_out, "%s: %s\n", "ping", echo6_open_error());
    told_no_socket6 = true;
  }
  return true;
}

// Takes the value of the option at argv[*index], moving *index onto it.
static bool take_option_value(int argc, char **argv, int *index, int32_t *value) {
  if (*index + 1 >= argc || !read_option_value(argv[*index + 1], value)) return false;
  ++*index;
  return true;
}

int run_hopscope(int argc, char **argv) {
  if (argc <= 1) {
    write_usage();
    return 2;
  }

  WSADATA wsa_data;
  if (WSAStartup(0x0101, &wsa_data) != 0) {
    fprintf(message_out, "%s: You must use Winsock 1.1 or compatible\n", "ping");
    return 1;
  }
  echo_handle = IcmpCreateFile();
  // Only where IPv6 can be traced: on Windows the IPv4 open's last error is
  // the one that echo_open_error reports, and nothing may overwrite it.
  if (ipv6_echo_available()) echo6_handle = Icmp6CreateFile();
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  // The sockets are open and the priority raised: nothing after this needs
  // a privilege, and nothing before it has read outside input.
  if (drop_privileges() != 0) {
    fprintf(message_out, "%s: cannot drop privileges: %s\n", "ping", strerror(errno));
    IcmpCloseHandle(echo_handle);
    close_ipv6_handle();
    WSACleanup();
    return 1;
  }
  LARGE_INTEGER frequency;
  frequency.QuadPart = 0;
  QueryPerformanceFrequency(&frequency);
  counter_frequency = frequency.QuadPart;
  // Only now, as the real user: the budgets shared with the user's other runs.
  ration_start();
  SetConsoleCtrlHandler(console_break_handler, TRUE);

  exit_status = 0;
  told_no_socket = false;
  told_no_socket6 = false;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (argument[0] == '-') {
      int32_t value = 0;
      switch (argument[1]) {
      case 'c':
      case 'i':
      case 'm':
      case 'w':
        if (!take_option_value(argc, argv, &i, &value)) {
          names_end_run();
          write_usage();
          return 2;
        }
        if (argument[1] == 'c') settings.probe_count = value < 0 ? -1 : value;
        if (argument[1] == 'i') settings.hop_interval = value < 0 ? 1 : value;
        if (argument[1] == 'm') settings.hop_limit = value < 0 ? 30 : value;
        if (argument[1] == 'w') settings.reply_timeout = value < 0 ? 3000 : value;
        break;
      case '4': settings.ipv6_names = false; break;
      case '6': settings.ipv6_names = true; break;
      case 'n': settings.no_names = true; break;
      case 'q': settings.quiet = true; break;
      case 't': settings.tracing = 1; break;
      default: break; // -z and every other letter change nothing
      }
      continue;
    }

    settings.tracing = 1;
    settings.hop_interval = 0;
    net_address target;
    if (!resolve_target(argument, &target) || !can_trace(&target, argument)) {
      exit_status = 1;
      continue;
    }
    trace_route(&target, argument);
    if (report_failed()) break; // the report cannot be written: stop tracing
  }

  names_end_run();
  IcmpCloseHandle(echo_handle);
  close_ipv6_handle();
  WSACleanup();
  return exit_status;
}

int finish_report(int status) {
  // errno is cleared first: when an earlier write failed and nothing was left
  // to flush, its value says nothing about standard output.
  errno = 0;
  bool failed = fflush(report_out) != 0 || ferror(report_out) != 0 || report_failed();
  int error = report_write_error() != 0 ? report_write_error() : errno;
  // A stream that was closed before we started and never written to fails
  // its close with EBADF; nothing was lost, so that is no failure.
  if (fclose(report_out) != 0 && !failed && errno != EBADF) {
    failed = true;
    error = errno;
  }
  report_out = nullptr;
  report_reset();
  if (!failed) return status;
  fprintf(message_out, "%s: cannot write the report to standard output: %s\n", "ping",
          error != 0 ? strerror(error) : "write error");
  return status == 0 ? 1 : status;
}
