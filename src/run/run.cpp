#include "run/run.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "common/settings.h"
#include "trace/names.h"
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
  report_interrupted();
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
// document shows a timeout at hop 1; the message and the exit status keep
// a missing privilege from reading as an outage.
static bool can_trace(const net_address *target, const char *argument, const char **why) {
  const bool ipv6 = target->family == address_family_ipv6;
  if (ipv6 && !ipv6_echo_available()) {
    fprintf(message_out, "%s: host %s is IPv6, which this system cannot trace\n", "ping",
            argument);
    *why = "IPv6, which this system cannot trace";
    return false;
  }
  const HANDLE handle = ipv6 ? echo6_handle : echo_handle;
  if (handle == INVALID_HANDLE_VALUE) exit_status = 1;
  if (!ipv6 && handle == INVALID_HANDLE_VALUE && !told_no_socket) {
    fprintf(message_out, "%s: %s\n", "ping", echo_open_error());
    told_no_socket = true;
  }
  if (ipv6 && handle == INVALID_HANDLE_VALUE && !told_no_socket6) {
    fprintf(message_out, "%s: %s\n", "ping", echo6_open_error());
    told_no_socket6 = true;
  }
  return true;
}

// --help and --version, wherever they stand, answer instead of a run.
static bool answered_at_once(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      write_usage_to(report_out);
      return true;
    }
    if (strcmp(argv[i], "--version") == 0) {
      write_version(report_out);
      return true;
    }
  }
  return false;
}

// Takes the value of the option at argv[*index], moving *index onto it.
static bool take_option_value(int argc, char **argv, int *index, int32_t *value) {
  if (*index + 1 >= argc || !read_option_value(argv[*index + 1], value)) return false;
  ++*index;
  return true;
}

enum argument_kind { argument_option, argument_host, argument_bad_value };

// How the walk reads argv[*index]: a host, or an option, whose value (for
// the letters that take one) is read into *value with *index moved onto it;
// a value that is missing or bad ends the run with the usage text.
static argument_kind read_argument(int argc, char **argv, int *index, int32_t *value) {
  const char *argument = argv[*index];
  if (argument[0] != '-') return argument_host;
  switch (argument[1]) {
  case 'c':
  case 'i':
  case 'm':
  case 'w':
    return take_option_value(argc, argv, index, value) ? argument_option : argument_bad_value;
  default:
    return argument_option;
  }
}

// Whether a host that the walk will reach may be traced over IPv6: every
// host but an IPv4 literal may (a name can have IPv6 addresses only, and
// after -6 resolves to one).  Read before the privileges go, the arguments
// alone, as the walk reads them: an ICMPv6 raw socket cannot be opened
// later, and a run without such a host does without it.
static bool may_trace_ipv6(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    int32_t value = 0;
    switch (read_argument(argc, argv, &i, &value)) {
    case argument_bad_value: return false; // the walk stops there
    case argument_option: break;
    case argument_host:
      if (!read_ipv4_literal(argv[i], nullptr)) return true;
      break;
    }
  }
  return false;
}

int run_hopscope(int argc, char **argv) {
  if (argc <= 1) {
    write_usage();
    return 2;
  }
  if (answered_at_once(argc, argv)) return 0;

  WSADATA wsa_data;
  if (WSAStartup(0x0101, &wsa_data) != 0) {
    fprintf(message_out, "%s: You must use Winsock 1.1 or compatible\n", "ping");
    return 1;
  }
  echo_handle = IcmpCreateFile();
  // Only where IPv6 can be traced, and only for a run that may trace it: on
  // Windows the IPv4 open's last error is the one that echo_open_error
  // reports, and nothing may overwrite it.
  if (ipv6_echo_available() && may_trace_ipv6(argc, argv)) echo6_handle = Icmp6CreateFile();
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  // The sockets are open and the priority raised: nothing after this needs
  // a privilege, and nothing before it has read outside input beyond the
  // arguments' text (may_trace_ipv6 parses them, and looks nothing up).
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
  SetConsoleCtrlHandler(console_break_handler, TRUE);

  exit_status = 0;
  told_no_socket = false;
  told_no_socket6 = false;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    int32_t value = 0;
    const argument_kind kind = read_argument(argc, argv, &i, &value);
    if (kind == argument_bad_value) {
      names_end_run();
      write_usage();
      return 2;
    }
    if (kind == argument_option) {
      switch (argument[1]) {
      case 'c': settings.probe_count = value < 0 ? -1 : value; break;
      case 'i': settings.hop_interval = value < 0 ? 1 : value; break;
      case 'm': settings.hop_limit = value < 0 ? 30 : value; break;
      case 'w': settings.reply_timeout = value < 0 ? 3000 : value; break;
      case '4': settings.ipv6_names = false; break;
      case '6': settings.ipv6_names = true; break;
      case 'n': settings.no_names = true; break;
      case 'q': settings.quiet = true; break;
      case 'j': settings.json = true; break;
      case 't': settings.tracing = 1; break;
      default: break; // -z and every other letter change nothing
      }
      continue;
    }

    settings.tracing = 1;
    settings.hop_interval = 0;
    // Nobody gets the report any more: no host is traced, but the options
    // are still read, so that a usage error still says so.
    if (report_failed()) continue;
    net_address target;
    const char *why = nullptr;
    if (!resolve_target(argument, &target, &why) || !can_trace(&target, argument, &why)) {
      exit_status = 1;
      report_unresolved(argument, why);
      continue;
    }
    trace_route(&target, argument);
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
