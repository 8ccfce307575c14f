#include "run/run.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include "common/settings.h"
#include "trace/names.h"
#include "trace/ration.h"
#include "trace/report.h"
#include "trace/trace.h"

// Set to 1 by any trace, on any thread.
static int exit_status = 0;

static void fail_run(void) { __atomic_store_n(&exit_status, 1, __ATOMIC_SEQ_CST); }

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
  if (event == CTRL_C_EVENT && !tracing) return TRUE;
  return report_interrupted() ? TRUE : FALSE;
}

// Wine's IcmpCloseHandle reads through the handle it is given, even an
// invalid one; the IPv6 handle is often that.
static void close_ipv6_handle(void) {
  if (echo6_handle != INVALID_HANDLE_VALUE) IcmpCloseHandle(echo6_handle);
  echo6_handle = INVALID_HANDLE_VALUE;
}

static bool told_no_socket = false;
static bool told_no_socket6 = false;

// Whether this call is the first to tell: traces on several threads may
// find the same missing socket at once.
static bool first_to_tell(bool *told) { return !__atomic_exchange_n(told, true, __ATOMIC_SEQ_CST); }

// Whether the host can be traced here: false, with why, for an IPv6 host
// where IPv6 echo is not available at all.  A missing socket is told
// once per family and the host still traced: every probe fails and the
// document shows a timeout at hop 1; the message and the exit status keep
// a missing privilege from reading as an outage.
static bool can_trace(const net_address *target, const char **why) {
  const bool ipv6 = target->family == address_family_ipv6;
  if (ipv6 && !ipv6_echo_available()) {
    *why = "IPv6, which this system cannot trace";
    return false;
  }
  const HANDLE handle = ipv6 ? echo6_handle : echo_handle;
  if (handle == INVALID_HANDLE_VALUE) fail_run();
  if (!ipv6 && handle == INVALID_HANDLE_VALUE && first_to_tell(&told_no_socket))
    fprintf(message_out, "%s: %s\n", "ping", echo_open_error());
  if (ipv6 && handle == INVALID_HANDLE_VALUE && first_to_tell(&told_no_socket6))
    fprintf(message_out, "%s: %s\n", "ping", echo6_open_error());
  return true;
}

// One host argument, on whichever thread traces it: resolved, then traced
// or told as not traced (in its document's turn, so that the messages
// keep the order of the arguments).
static void trace_host(const char *argument) {
  net_address target;
  const char *why = nullptr;
  if (!resolve_target(argument, &target, &why) || !can_trace(&target, &why)) {
    fail_run();
    report_unresolved(argument, why != nullptr ? why : "unknown host", why != nullptr);
    return;
  }
  trace_route(&target, argument);
}

// ---- traces beside each other (-P) ----------------------------------------
// Slot 0 is the main thread's, which traces one host at a time in line.
// Slots 1 to most_parallel are threads, each with its own echo handles
// (slot 1 shares the main thread's, which never traces meanwhile), started
// as they are needed and given one host at a time.  Under the traces' lock:
// the jobs, the threads' count and stopping.

struct trace_job {
  const char *argument;
  run_settings settings; // as they stood at the host argument
  bool given;            // handed over and not yet taken
  bool busy;             // from handing over until its trace is done
};

static HANDLE slot_handles[most_parallel + 1];
static HANDLE slot_handles6[most_parallel + 1];
static int slots_open = 0; // slots 1 to slots_open have their handles
static trace_job jobs[most_parallel + 1];
static int trace_threads = 0;   // started: slots 1 to trace_threads
static int threads_claimed = 0; // how many have taken their slot
static bool traces_stopping = false;
static uint64_t hosts_taken = 0; // host arguments taken so far, each a document

static void trace_beside_others(void) {
  hold_lock(lock_traces);
  const int slot = ++threads_claimed;
  release_lock(lock_traces);
  report_use_slot(slot);
  echo_handle = slot_handles[slot];
  echo6_handle = slot_handles6[slot];
  hold_lock(lock_traces);
  for (;;) {
    while (!jobs[slot].given && !traces_stopping)
      wait_condition(condition_host_given, lock_traces);
    if (!jobs[slot].given) break;
    jobs[slot].given = false;
    settings = jobs[slot].settings;
    const char *argument = jobs[slot].argument;
    release_lock(lock_traces);
    trace_host(argument);
    hold_lock(lock_traces);
    jobs[slot].busy = false;
    // The main thread may be waiting for a free slot.
    wake_writer();
  }
  release_lock(lock_traces);
}

// Hands the host to a free slot once fewer than settings.parallel traces
// run, writing what is due meanwhile.  False when no thread could be
// started at all: the host is then traced in line.
static bool hand_to_slot(const char *argument) {
  int slot = 0;
  for (;;) {
    report_write_due();
    if (report_failed()) return true; // nobody gets it: nothing is traced
    hold_lock(lock_traces);
    int running = 0;
    slot = 0;
    for (int i = 1; i <= trace_threads; ++i) {
      if (jobs[i].busy)
        ++running;
      else if (slot == 0)
        slot = i;
    }
    if (running < settings.parallel && running < slots_open) {
      if (slot == 0 && trace_threads < slots_open && start_thread(trace_beside_others))
        slot = ++trace_threads;
      if (slot != 0) break;
      if (running == 0) {
        release_lock(lock_traces);
        return false;
      }
    }
    release_lock(lock_traces);
    // A trace that ends meanwhile wakes the writer: the wake-up is kept.
    report_wait();
  }
  jobs[slot].busy = true;
  release_lock(lock_traces);
  // Announced before its trace can put anything: the documents go out in
  // the order of the host arguments.
  report_announce(slot);
  hold_lock(lock_traces);
  jobs[slot].argument = argument;
  jobs[slot].settings = settings;
  jobs[slot].given = true;
  wake_condition(condition_host_given);
  release_lock(lock_traces);
  return true;
}

// Waits for every trace to end and every document to be written; the
// threads then stop, and are waited for with the resolver threads.
static void finish_traces(void) {
  for (;;) {
    hold_lock(lock_traces);
    bool running = false;
    for (int i = 1; i <= trace_threads && !running; ++i) running = jobs[i].busy;
    release_lock(lock_traces);
    if (!running) break;
    report_wait();
  }
  hold_lock(lock_traces);
  traces_stopping = true;
  wake_condition(condition_host_given);
  release_lock(lock_traces);
  report_drain();
  names_end_run();
  if (trace_threads > 0) join_threads(); // when no resolver thread did it
  trace_threads = 0;
  threads_claimed = 0;
  traces_stopping = false;
}

// Descriptors given back when the system ran out of them for the slots:
// the name lookups and the shared budgets need a few of their own.
enum { descriptors_spared = 2 };

// What an open error says after its first "...: ", the part that is the why.
static const char *open_error_why(const char *error) {
  const char *colon = strstr(error, ": ");
  return colon != nullptr ? colon + 2 : error;
}

// Slot 1 takes the main thread's handles; slots 2 up get their own, with
// every family the main thread has.  A slot that cannot have them is not
// used, nor any after it: the run traces with the slots it has, at fewer
// at once, and says so.  Without any socket of the main thread's there is
// nothing to keep apart: every slot traces as the main thread would.
// A slot's handles of either family may be missing (a family no host
// wants, or a run without sockets), and Wine's IcmpCloseHandle reads
// through what it is given.
static void close_slot(int slot) {
  if (slot_handles[slot] != INVALID_HANDLE_VALUE) IcmpCloseHandle(slot_handles[slot]);
  if (slot_handles6[slot] != INVALID_HANDLE_VALUE) IcmpCloseHandle(slot_handles6[slot]);
}

static void open_slot_handles(int32_t slots, bool ipv6) {
  slot_handles[1] = echo_handle;
  slot_handles6[1] = echo6_handle;
  const bool want4 = echo_handle != INVALID_HANDLE_VALUE;
  const bool want6 = ipv6 && echo6_handle != INVALID_HANDLE_VALUE;
  slots_open = slots;
  if (!want4 && !want6) {
    for (int i = 2; i <= slots; ++i) slot_handles[i] = slot_handles6[i] = INVALID_HANDLE_VALUE;
    return;
  }
  int32_t opened = 1;
  const char *why = nullptr;
  while (opened < slots) {
    const HANDLE handle = want4 ? IcmpCreateFile() : INVALID_HANDLE_VALUE;
    if (want4 && handle == INVALID_HANDLE_VALUE) why = open_error_why(echo_open_error());
    const HANDLE handle6 = want6 && why == nullptr ? Icmp6CreateFile() : INVALID_HANDLE_VALUE;
    if (want6 && why == nullptr && handle6 == INVALID_HANDLE_VALUE)
      why = open_error_why(echo6_open_error());
    if (why != nullptr) {
      if (handle != INVALID_HANDLE_VALUE) IcmpCloseHandle(handle);
      if (handle6 != INVALID_HANDLE_VALUE) IcmpCloseHandle(handle6);
      break;
    }
    ++opened;
    slot_handles[opened] = handle;
    slot_handles6[opened] = handle6;
  }
  if (why == nullptr) return;
  for (int spared = 0; spared < descriptors_spared && opened > 1; ++spared, --opened)
    close_slot(opened);
  slots_open = opened;
  fprintf(message_out, "%s: no more than %d traces at once, not %d: %s\n", "ping", (int)opened,
          (int)slots, why);
}

static void close_slot_handles(void) {
  for (int i = 2; i <= slots_open; ++i) close_slot(i);
  slots_open = 0;
}

// --help and --version, wherever they stand, answer instead of a run.
static bool answered_at_once(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      write_help(report_out);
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

enum argument_kind { argument_option, argument_ignored, argument_host, argument_bad_value };

// How the walk reads argv[*index]: a host, a letter it does not know, or an
// option of the table (usage.cpp), whose value (for the letters that take
// one) is read into *value, or for -f left in argv, with *index moved onto
// it; a value that is missing or bad ends the run with the usage text.
static argument_kind read_argument(int argc, char **argv, int *index, int32_t *value) {
  const char *argument = argv[*index];
  if (argument[0] != '-') return argument_host;
  const command_option *option = find_option(argument[1]);
  if (option == nullptr) return argument_ignored;
  if (option->value == nullptr) return argument_option;
  if (!option->numeric) {
    if (*index + 1 >= argc) return argument_bad_value;
    ++*index;
    return argument_option;
  }
  if (!take_option_value(argc, argv, index, value)) return argument_bad_value;
  // More traces at once than there are rooms for is refused like a bad value.
  if (argument[1] == 'P' && *value > most_parallel) return argument_bad_value;
  return argument_option;
}

// What the run will need, read before the privileges go, from the
// arguments alone and as the walk reads them (up to a value it refuses,
// where the walk stops): whether a host may be traced over IPv6 (every host
// but an IPv4 literal may: a name can have IPv6 addresses only, and after -6
// resolves to one; so may any host of a -f file, which is read only after
// the privileges are gone), since an ICMPv6 raw socket cannot be opened
// later and a run without such a host does without it; and the most hosts
// any -P lets be traced at once, each with sockets of its own; and how
// many descriptors the walk itself opens for a while (a -f file, and with
// -j the socket that finds each route's source), which the lookups leave.
static void scan_arguments(int argc, char **argv, bool *ipv6, int32_t *at_once, int *walk_opens) {
  *ipv6 = false;
  *at_once = 1;
  *walk_opens = 0;
  bool file = false;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    int32_t value = 0;
    switch (read_argument(argc, argv, &i, &value)) {
    case argument_bad_value: return;
    case argument_ignored: break;
    case argument_option:
      if (argument[1] == 'P' && value > *at_once) *at_once = value;
      if (argument[1] == 'f') *ipv6 = file = true;
      if (argument[1] == 'j') json = true;
      *walk_opens = (file ? 1 : 0) + (json ? 1 : 0);
      break;
    case argument_host:
      if (!read_ipv4_literal(argv[i], nullptr)) *ipv6 = true;
      break;
    }
  }
}

// A host argument, from the command line or a -f file, where it stands:
// traced, in line or beside the others, with the settings as they stand.
// What every host does first, traced or not: false once nobody gets the
// report any more (no host is traced, but the options are still read, so
// that a usage error still says so).
static bool begin_host(void) {
  tracing = 1;
  settings.hop_interval = 0;
  if (report_failed()) return false;
  ++hosts_taken;
  return true;
}

static void take_host(const char *argument) {
  if (!begin_host()) return;
  // Once traces run beside each other, every later host goes to them, so
  // that the documents stay in order.
  if ((settings.parallel > 1 || trace_threads > 0) && hand_to_slot(argument)) return;
  report_announce(0);
  trace_host(argument);
}

// ---- hosts from a file (-f) -------------------------------------------------
// Read as it comes, a piece at a time, so that the first host is traced
// while a pipe's writer is still writing and a list of any length takes
// the same memory.  Each host is copied into one of a ring of rooms, where
// its text stays until its document is written (the documents keep
// pointers to it); a room is taken again only after that.

// Longer than any host name: NI_MAXHOST less its terminating NUL.
enum { longest_host = 1024, host_rooms = 256, list_piece = 64 * 1024 };
// What an overlong line's message and document show of it.
enum { overlong_shown = 64 };

static char list_text[list_piece];
static char host_room[host_rooms][longest_host + 4];
static uint64_t room_document[host_rooms]; // the run's document number that used it
static int next_room = 0;
static uint64_t documents_before = 0; // report_documents_written() at the run's start

// Until the run's first documents, up to number, are written (or nobody
// gets the report any more), writing what is due meanwhile.
static void wait_for_documents(uint64_t number) {
  while (!report_failed() && report_documents_written() - documents_before < number)
    report_wait();
}

// The next room, once the document that used it last is written.
static char *free_room(void) {
  const int room = next_room;
  next_room = (next_room + 1) % host_rooms;
  wait_for_documents(room_document[room]);
  room_document[room] = hosts_taken + 1;
  return host_room[room];
}

// In its turn, after the documents of every host before it, as the
// messages of hosts not traced are.
static void tell_unreadable(const char *path) {
  const int error = errno;
  fail_run();
  wait_for_documents(hosts_taken);
  fprintf(message_out, "%s: cannot read hosts from %s: %s\n", "ping", path, strerror(error));
}

struct list_line {
  char text[longest_host + 1];
  size_t length;
  size_t blanks;  // blanks seen after the text, kept only if more text follows
  bool started;   // past the leading blanks
  bool comment;   // its first character is '#'
  bool overlong;  // longer than longest_host: the rest is skipped
  bool nul;       // holds a NUL byte, which no host name can
};

static list_line line;

static void start_line(void) {
  line.length = 0;
  line.blanks = 0;
  line.started = false;
  line.comment = false;
  line.overlong = false;
  line.nul = false;
}

// A line of the file is over: its host, if it has one, is taken.
static void end_line(void) {
  if (!line.started || line.comment) return;
  char *room = free_room();
  if (line.overlong) {
    // Cut where a character starts, so that the text stays whole UTF-8.
    size_t shown = line.length < (size_t)overlong_shown ? line.length : (size_t)overlong_shown;
    while (shown > 0 && shown < line.length && ((unsigned char)line.text[shown] & 0xC0) == 0x80)
      --shown;
    memcpy(room, line.text, shown);
    memcpy(room + shown, "...", 4);
  } else {
    memcpy(room, line.text, line.length);
    room[line.length] = '\0';
  }
  if (line.overlong || line.nul) {
    if (!begin_host()) return;
    fail_run();
    // In its turn, after the documents of the hosts before it.
    report_announce(0);
    report_unresolved(room, line.nul ? "unknown host" : "longer than a host name can be", true);
    return;
  }
  take_host(room);
}

static void add_to_line(char c) {
  if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
    if (line.started) ++line.blanks;
    return;
  }
  if (!line.started) {
    line.started = true;
    line.comment = c == '#';
  }
  if (line.comment || line.overlong) return;
  if (line.length + line.blanks + 1 > longest_host) {
    line.overlong = true;
    return;
  }
  for (; line.blanks > 0; --line.blanks) line.text[line.length++] = ' ';
  if (c == '\0') line.nul = true;
  line.text[line.length++] = c;
}

// Every host of the file at path ("-": standard input), in its order.
static void take_hosts_from(const char *path) {
  const int list = open_host_list(path);
  if (list < 0) {
    tell_unreadable(path);
    return;
  }
  start_line();
  for (;;) {
    const long got = read_host_list(list, list_text, sizeof list_text);
    if (got < 0) {
      tell_unreadable(path);
      break;
    }
    if (got == 0) {
      end_line(); // a last line without its line end
      break;
    }
    for (long i = 0; i < got && !report_failed(); ++i) {
      if (list_text[i] == '\n') {
        end_line();
        start_line();
      } else {
        add_to_line(list_text[i]);
      }
    }
    if (report_failed()) break;
  }
  close_host_list(list);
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
  bool may_need_ipv6 = false;
  int32_t at_once = 1;
  int walk_opens = 0;
  scan_arguments(argc, argv, &may_need_ipv6, &at_once, &walk_opens);
  const bool open_ipv6 = ipv6_echo_available() && may_need_ipv6;
  if (open_ipv6) echo6_handle = Icmp6CreateFile();
  slots_open = 0;
  if (at_once > 1) open_slot_handles(at_once, open_ipv6);
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  // The sockets are open and the priority raised: nothing after this needs
  // a privilege, and nothing before it has read outside input beyond the
  // arguments' text (scan_arguments parses them, and looks nothing up).
  if (drop_privileges() != 0) {
    fprintf(message_out, "%s: cannot drop privileges: %s\n", "ping", strerror(errno));
    IcmpCloseHandle(echo_handle);
    close_ipv6_handle();
    close_slot_handles();
    WSACleanup();
    return 1;
  }
  LARGE_INTEGER frequency;
  frequency.QuadPart = 0;
  QueryPerformanceFrequency(&frequency);
  counter_frequency = frequency.QuadPart;
  // Only now, as the real user: the budgets shared with the user's other runs.
  ration_start();
  // Every descriptor the run keeps is open now; one is left for the
  // lookups of the targets' names, and those the walk opens.
  names_bound_threads(free_descriptors() - 1 - walk_opens);
  SetConsoleCtrlHandler(console_break_handler, TRUE);

  exit_status = 0;
  hosts_taken = 0;
  next_room = 0;
  memset(room_document, 0, sizeof room_document);
  documents_before = report_documents_written();
  told_no_socket = false;
  told_no_socket6 = false;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    int32_t value = 0;
    const argument_kind kind = read_argument(argc, argv, &i, &value);
    if (kind == argument_bad_value) {
      finish_traces();
      write_usage();
      return 2;
    }
    if (kind == argument_ignored) continue;
    if (kind == argument_option) {
      switch (argument[1]) {
      case 'c': settings.probe_count = value < 0 ? -1 : value; break;
      case 'i': settings.hop_interval = value < 0 ? 1 : value; break;
      case 'm': settings.hop_limit = value < 0 ? 30 : value; break;
      case 'w': settings.reply_timeout = value < 0 ? 3000 : value; break;
      case 'P': settings.parallel = value <= 0 ? 1 : value; break;
      case '4': settings.ipv6_names = false; break;
      case '6': settings.ipv6_names = true; break;
      case 'n': settings.no_names = true; break;
      case 'q': settings.quiet = true; break;
      case 'j': settings.json = true; break;
      case 't': tracing = 1; break;
      case 'f':
        // It stands for hosts: Ctrl+C ends the run while the file is waited for.
        tracing = 1;
        take_hosts_from(argv[i]);
        break;
      default: break; // -z changes nothing
      }
      continue;
    }
    take_host(argument);
  }

  finish_traces();
  close_slot_handles();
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
