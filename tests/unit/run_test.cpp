#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "capture.h"
#include "trace/report.h"

namespace {

// SetUp resets the fake once per test only. A test that makes several independent runs, such as
// one that loops over a table, has to call fake_reset itself before scripting each of them, or
// calls and events of the earlier run would be counted again.
class walk : public ::testing::Test {
protected:
  void SetUp() override { fake_reset(); }
};

// Compared byte for byte with what the program prints, on standard error after a usage mistake and
// on standard output for --help, so a change to the program's text has to be repeated here.
const char *const usage_text =
    "********************************************************\n"
    "* hopscope.exe - an XML traceroute for monitoring      *\n"
    "* Please visit http://hopscope.example.org/projects/hopscope.php for updates.*\n"
    "********************************************************\n"
    "\n"
    "This is an implementation of traceroute which presents its output as xml.\n"
    "It is intended for use behind the scenes, for instance in network monitoring\n"
    "scripts.\n"
    "\n"
    "In order to reduce ambiguity, this utility stops tracerouting (and closes the\n"
    "xml) as soon as it encounters a timeout.\n"
    "\n"
    "Usage: hopscope [-n] [-c count] [-i wait] host\n"
    "       -i sets wait in seconds\n"
    "       -n turns off name resoution\n"
    "       -c sets the number of times to probe each node\n";

// How many echo requests went to each destination, in order of first use.
std::vector<std::pair<std::string, int>> probes_by_destination() {
  // Only the last entry is compared, so the list counts unbroken runs of calls: destinations A, A,
  // B, A give {A,2}, {B,1}, {A,1}. For hosts traced one after the other this also proves that
  // their probes did not mix.
  std::vector<std::pair<std::string, int>> seen;
  for (const fake_echo_call &call : fake.calls) {
    struct in_addr in;
    in.s_addr = call.destination;
    // inet_ntoa returns a static buffer that its next call overwrites; storing the text in a
    // std::string here copies it in time.
    std::string dotted = call.ipv6 ? text_of_ipv6(call.destination6) : inet_ntoa(in);
    if (seen.empty() || seen.back().first != dotted) seen.push_back({dotted, 0});
    ++seen.back().second;
  }
  return seen;
}

// Status 2 marks a usage error. The empty event list shows that the arguments are judged before
// even WSAStartup is called.
TEST_F(walk, no_arguments_writes_the_usage_text_and_starts_nothing) {
  captured run = run_with({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, usage_text);
  EXPECT_TRUE(fake.events.empty());
}

std::string help_text() {
  captured help = capture([] {
    write_help(report_out);
    return 0;
  });
  return help.out;
}

TEST_F(walk, help_and_version_answer_on_standard_output_with_status_0_and_trace_nothing) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, help_text()},
      {{"-n", "192.0.2.1", "--help"}, help_text()},
      {{"-c", "--help"}, help_text()},
      {{"--version"}, "hopscope " HOPSCOPE_VERSION "\n"},
      {{"-c", "2", "--version", "192.0.2.1"}, "hopscope " HOPSCOPE_VERSION "\n"},
  };
  for (const auto &c : cases) {
    fake_reset();
    captured run = run_with(c.first);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.second);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fake.calls.empty());
  }
  EXPECT_STRNE(HOPSCOPE_VERSION, "");
}

// --help is our own text, not the usage text a bad value gets: the synopsis
// and a line for each option the walk knows, each with its default.  Every
// letter is walked through the parser: one that the help names takes a
// value exactly when its line shows one, and one that it does not name
// changes nothing at all, so no option can be left out of the help.
TEST_F(walk, help_names_every_option_the_walk_acts_on_and_no_other_letter_changes_a_run) {
  const std::string help = help_text();
  EXPECT_NE(help, usage_text);
  for (const char *piece : {"Usage: hopscope ", "--help | --version", "Exit status:", "  0  ",
                            "  1  ", "  2  ", "man hopscope", "hopscope.xsd",
                            "hopscope.schema.json", "share/hopscope/"})
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  const auto trace = [](const std::vector<std::string> &args) {
    fake_reset();
    script_route({"10.0.1.1", "192.0.2.1"}, 3);
    captured run = run_with(args);
    std::string calls;
    for (const fake_echo_call &call : fake.calls)
      calls += std::to_string(call.options.Ttl) + "/" + std::to_string(call.timeout) + " ";
    return std::to_string(run.status) + "|" + run.out + "|" + run.err + "|" + calls;
  };
  const std::string plain = trace({"192.0.2.1"});
  std::string named;
  for (int c = 1; c < 256; ++c) {
    const std::string letter(1, (char)c);
    const size_t line = help.find("\n  -" + letter + " ");
    if (line == std::string::npos) {
      EXPECT_EQ(trace({"-" + letter, "192.0.2.1"}), plain) << "-" << letter;
      continue;
    }
    named += letter;
    const size_t end = help.find('\n', line + 1);
    ASSERT_NE(end, std::string::npos);
    const std::string own_line = help.substr(line + 1, end - line - 1);
    EXPECT_NE(own_line.find(" ["), std::string::npos) << own_line; // its default
    const bool takes_value = own_line[5] != ' ';
    const std::string shown = takes_value ? "[-" + letter + " " : "[-" + letter + "]";
    EXPECT_LT(help.find(shown), help.find("--help")) << own_line; // in the synopsis
    // Alone at the end: a letter that takes a value misses it.
    fake_reset();
    EXPECT_EQ(run_with({"-n", "-" + letter}).status, takes_value ? 2 : 0) << own_line;
  }
  EXPECT_EQ(named, "46Pcfijmnqtwz");
}

// The first line is 56 asterisks and a newline, 57 characters, so the title line starts at offset
// 57. Its closing asterisk is then at index 55 and its newline at 56, in line with the border
// above.
TEST_F(walk, usage_title_line_closes_in_column_56) {
  std::string title = std::string(usage_text).substr(57, 57);
  EXPECT_EQ(title.size(), 57u);
  EXPECT_EQ(title[55], '*');
  EXPECT_EQ(title[56], '\n');
}

TEST_F(walk, options_alone_start_and_stop_the_services_in_order_and_write_nothing) {
  captured run = run_with({"-n"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // The whole list is compared, so an extra, missing or swapped step fails. The order that matters
  // most is IcmpCreateFile before drop_privileges, and the handle closed before WSACleanup.
  // Icmp6CreateFile is absent because no host was given.
  EXPECT_EQ(fake.events,
            std::vector<std::string>({"WSAStartup", "IcmpCreateFile", "SetPriorityClass",
                                      "drop_privileges", "QueryPerformanceFrequency",
                                      "SetConsoleCtrlHandler", "IcmpCloseHandle",
                                      "WSACleanup"}));
  // Version 1.1, with one half of the word in each byte, as the start-up error message also asks
  // for.
  EXPECT_EQ(fake.wsa_requested, 0x0101);
  EXPECT_EQ(fake.priority_class, (DWORD)HIGH_PRIORITY_CLASS);
  EXPECT_EQ(fake.handler, &console_break_handler);
  EXPECT_EQ(fake.handler_add, TRUE);
  // One handle is closed, once, and it is the one that the fake's create call gave out.
  EXPECT_EQ(fake.closed_handles, std::vector<HANDLE>({fake.create_result}));
}

// The ICMPv6 echo handle is opened, before the privileges go, only when a
// host that the walk reaches is not an IPv4 literal; option values are
// skipped as the walk skips them, and a bad one ends the walk.
TEST_F(walk, the_icmpv6_handle_is_opened_only_for_a_run_that_may_trace_ipv6) {
  struct open_case {
    std::vector<std::string> args;
    bool opened;
  };
  const open_case cases[] = {
      {{"-n"}, false},
      {{"192.0.2.1", "127.1"}, false},
      {{"-6", "-c", "5", "192.0.2.1"}, false},
      {{"-c", "2001:db8::1", "192.0.2.1"}, false}, // a value: it reads as 2001
      {{"-n", "-c", "7x", "192.0.2.1"}, false},
      {{"-", "-z", "192.0.2.1", "-w"}, false},
      {{"192.0.2.1", "-i", "x", "2001:db8::1"}, false}, // the walk ends at -i
      {{"2001:db8::1"}, true},
      {{"192.0.2.1", "six.test"}, true},
      {{"-c", "-5", "four.test"}, true},
      {{"-cq", "3", "192.0.2.1", "-m", "7x", "::1"}, true},
      // A file may hold any host, and is read only after the privileges go.
      {{"-f", "192.0.2.1"}, true},
      {{"-f", "-", "192.0.2.1"}, true},
      {{"192.0.2.1", "-w", "x", "-f", "-"}, false},
  };
  for (const open_case &c : cases) {
    fake_reset();
    fake.hosts["four.test"] = {AF_INET, address_of("192.0.2.4")};
    fake.hosts6["six.test"] = {"2001:db8::6"};
    run_with(c.args);
    std::string shown;
    for (const std::string &arg : c.args) shown += "[" + arg + "] ";
    const auto at = [](const char *event) {
      return std::find(fake.events.begin(), fake.events.end(), event) - fake.events.begin();
    };
    const bool opened = at("Icmp6CreateFile") < (long)fake.events.size();
    EXPECT_EQ(opened, c.opened) << shown;
    if (opened) {
      EXPECT_LT(at("Icmp6CreateFile"), at("drop_privileges")) << shown;
    }
    const int closes = (int)std::count(fake.events.begin(), fake.events.end(), "IcmpCloseHandle");
    if (at("WSACleanup") < (long)fake.events.size()) {
      EXPECT_EQ(closes, opened ? 2 : 1) << shown;
    }
  }
}

// After a failed start-up nothing else is called, not even WSACleanup, so the event list ends with
// the failed call itself.
TEST_F(walk, failed_socket_start_up_ends_the_run_with_status_one) {
  fake.wsa_startup_result = 10092;
  captured run = run_with({"192.0.2.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "ping: You must use Winsock 1.1 or compatible\n");
  EXPECT_EQ(fake.events, std::vector<std::string>({"WSAStartup"}));
}

TEST_F(walk, privileges_that_cannot_be_dropped_stop_the_run_before_any_host) {
  fake.drop_result = -1;
  captured run = run_with({"192.0.2.1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(run.err.rfind("ping: cannot drop privileges", 0), 0u);
  EXPECT_TRUE(fake.calls.empty());
}

// One command line and its expected outcome. Hosts that come before a bad option are traced all
// the same, so probes can be filled while status is 2 and usage is true.
struct walk_case {
  std::vector<std::string> args;
  int status;
  std::vector<std::pair<std::string, int>> probes; // per traced destination
  bool usage;
};

TEST_F(walk, options_apply_to_the_hosts_after_them) {
  const walk_case cases[] = {
      {{"-c", "5", "192.0.2.1", "192.0.2.2"}, 0, {{"192.0.2.1", 5}, {"192.0.2.2", 5}}, false},
      {{"192.0.2.1", "-c", "5", "192.0.2.2"}, 0, {{"192.0.2.1", 3}, {"192.0.2.2", 5}}, false},
      {{"-c", "0", "192.0.2.1"}, 0, {{"192.0.2.1", 3}}, false},
      {{"-c", "-4", "192.0.2.1"}, 0, {{"192.0.2.1", 3}}, false},
      {{"-c", "2", "-c", "-4", "192.0.2.1"}, 0, {{"192.0.2.1", 3}}, false},
      {{"-count", "2", "192.0.2.1"}, 0, {{"192.0.2.1", 2}}, false},
      {{"-c", " +7x", "192.0.2.1"}, 0, {{"192.0.2.1", 7}}, false},
      {{"-", "-x", "-C", "-z", "192.0.2.1"}, 0, {{"192.0.2.1", 3}}, false},
      {{"-c"}, 2, {}, true},
      {{"-c", "abc", "192.0.2.1"}, 2, {}, true},
      {{"-c5", "h.test"}, 2, {}, true}, // the value of -c5 is the next argument
      {{"-c5", "192.0.2.1", "192.0.2.2"}, 0, {{"192.0.2.2", 192}}, false},
      {{"-m", "", "192.0.2.1"}, 2, {}, true},
      {{"-w", "2147483648", "192.0.2.1"}, 2, {}, true},
      {{"-i", "-2147483649", "192.0.2.1"}, 2, {}, true},
      {{"192.0.2.1", "-w", "x", "192.0.2.2"}, 2, {{"192.0.2.1", 3}}, true},
      {{"192.0.2.1", "-i"}, 2, {{"192.0.2.1", 3}}, true},
      {{"-P", "0", "192.0.2.1"}, 0, {{"192.0.2.1", 3}}, false},
      {{"-P", "-5", "-c", "2", "192.0.2.1"}, 0, {{"192.0.2.1", 2}}, false},
      {{"-P", "64", "192.0.2.1"}, 0, {{"192.0.2.1", 3}}, false},
      {{"-P", "65", "192.0.2.1"}, 2, {}, true},
      {{"-P", "x", "192.0.2.1"}, 2, {}, true},
      {{"-P", "4", "192.0.2.1", "-P", "65", "192.0.2.2"}, 2, {{"192.0.2.1", 3}}, true},
  };
  for (const walk_case &c : cases) {
    fake_reset();
    captured run = run_with(c.args);
    std::string shown;
    for (const std::string &arg : c.args) shown += "[" + arg + "] ";
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(probes_by_destination(), c.probes) << shown;
    EXPECT_EQ(run.err, c.usage ? usage_text : "") << shown;
    // Each traced host gets an XML document of its own, so the number of declarations equals the
    // number of destinations.
    EXPECT_EQ(count_of(run.out, "<?xml"), (int)c.probes.size()) << shown;
    // A usage exit leaves the walk without the shut-down steps.
    EXPECT_EQ(fake.closed_handle == nullptr, c.usage) << shown;
  }
}

// Settings are global and keep their values after the run, which is why the hop limit can be read
// here once run_with has returned.
TEST_F(walk, option_values_reach_the_trace) {
  captured run = run_with({"-w", "250", "-m", "3", "-i", "5", "192.0.2.1"});
  ASSERT_FALSE(fake.calls.empty());
  EXPECT_EQ(fake.calls[0].timeout, 250u);
  EXPECT_EQ(settings.hop_limit, 3);

  fake_reset();
  // Negative values are accepted but select the defaults, a timeout of 3000 and a hop limit of 30.
  run_with({"-w", "-1", "-m", "-5", "192.0.2.1"});
  EXPECT_EQ(fake.calls[0].timeout, 3000u);
  EXPECT_EQ(settings.hop_limit, 30);

  fake_reset();
  // A hop limit of 1 leaves no hop to probe: the document has no hop element and no echo call is
  // made.
  run = run_with({"-m", "1", "192.0.2.1"});
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(count_of(run.out, "<hop>"), 0);
}

TEST_F(walk, a_host_argument_clears_the_hop_interval_so_no_trace_pauses) {
  // A route of three hops has two gaps between them, hence two recorded sleeps. Both are 0
  // although -i asked for 5, because reaching the host argument sets hop_interval back to 0 before
  // its trace starts.
  script_route({"10.0.1.1", "10.0.2.1", "192.0.2.1"}, 3);
  run_with({"-i", "5", "-n", "192.0.2.1"});
  EXPECT_EQ(fake.sleeps, std::vector<DWORD>({0, 0}));
  EXPECT_EQ(settings.hop_interval, 0);
}

TEST_F(walk, flags_hold_for_every_later_host) {
  fake.names[address_of("192.0.2.1")] = "one.test";
  fake.names[address_of("192.0.2.2")] = "two.test";
  // Flags add up and are never taken back. The first host shows its name and three times, the
  // second its name without times because of -q, and the third has neither, since -q still holds
  // and -n now does too. The only three ms elements therefore come from the first host.
  captured run = run_with({"192.0.2.1", "-q", "192.0.2.2", "-n", "192.0.2.1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, "<?xml"), 3);
  EXPECT_EQ(count_of(run.out, "<ms>"), 3);
  EXPECT_EQ(count_of(run.out, "<hostname>one.test</hostname>"), 1);
  EXPECT_EQ(count_of(run.out, "<hostname>two.test</hostname>"), 1);
  EXPECT_EQ(count_of(run.out, "<hostname>!Unknown!</hostname>"), 1);
}

// Only n counts in -nq: the name is missing, but the three times are still written, which q would
// have suppressed.
TEST_F(walk, combined_letters_act_as_the_first_alone) {
  fake.names[address_of("192.0.2.1")] = "one.test";
  captured run = run_with({"-nq", "192.0.2.1"});
  EXPECT_EQ(count_of(run.out, "<ms>"), 3);
  EXPECT_EQ(count_of(run.out, "!Unknown!"), 1);
}

// A host that fails to resolve gets a line on standard error and no document, and the walk goes on
// to the next. One failure is enough for status 1, even though router.test is traced in full. The
// table gives six.test a family other than AF_INET, which draws a message of its own.
TEST_F(walk, names_resolve_and_failures_are_told_and_counted) {
  fake.hosts["router.test"] = {AF_INET, address_of("192.0.2.5")};
  fake.hosts["six.test"] = {AF_INET6, address_of("192.0.2.6")};
  captured run = run_with({"-n", "nosuch.test", "router.test", "six.test"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ping: unknown host nosuch.test\n"
                     "ping: host six.test is not in the AF_INET domain\n");
  EXPECT_EQ(count_of(run.out, "<?xml"), 1);
  EXPECT_NE(run.out.find("<target>router.test</target>"), std::string::npos);
  EXPECT_EQ(probes_by_destination(),
            (std::vector<std::pair<std::string, int>>{{"192.0.2.5", 3}}));
}

// Destinations that no route leads to one host by are refused before any
// probe, each with its line; the hosts after them are traced as usual.
TEST_F(walk, broadcast_multicast_and_unspecified_destinations_are_refused_by_name) {
  struct refused_case {
    const char *host;
    const char *kind;
  };
  const refused_case cases[] = {
      {"255.255.255.255", "the broadcast address"},
      {"bcast.test", "the broadcast address"},
      {"::ffff:255.255.255.255", "the broadcast address"},
      {"224.0.0.1", "a multicast address"},
      {"239.255.255.250", "a multicast address"},
      {"ff02::1", "a multicast address"},
      {"FF05::1:3", "a multicast address"},
      {"0.0.0.0", "the unspecified address"},
      {"0", "the unspecified address"},
      {"::", "the unspecified address"},
      {"::ffff:0.0.0.0", "the unspecified address"},
  };
  for (const refused_case &c : cases) {
    fake_reset();
    // As the C library's gethostbyname gives it: inet_addr cannot.
    fake.hosts["255.255.255.255"] = {AF_INET, INADDR_NONE};
    fake.hosts["bcast.test"] = {AF_INET, INADDR_NONE};
    // The ordinary host after the refused one shows that a refusal does not end the walk; its
    // document and its three probes are the only ones expected.
    captured run = run_with({"-n", c.host, "192.0.2.1"});
    EXPECT_EQ(run.status, 1) << c.host;
    EXPECT_EQ(run.err, std::string("ping: host ") + c.host + " is " + c.kind +
                           ", which cannot be traced\n")
        << c.host;
    EXPECT_EQ(count_of(run.out, "<?xml"), 1) << c.host;
    EXPECT_EQ(probes_by_destination(),
              (std::vector<std::pair<std::string, int>>{{"192.0.2.1", 3}}))
        << c.host;
  }
  // Their neighbours are traced.
  for (const char *host : {"223.255.255.255", "240.0.0.1", "0.0.0.1", "::1", "fe80::1"}) {
    fake_reset();
    captured run = run_with({"-n", host});
    EXPECT_EQ(run.status, 0) << host;
    EXPECT_EQ(run.err, "") << host;
    EXPECT_EQ(count_of(run.out, "<?xml"), 1) << host;
  }
}

// A scoped literal keeps its scope to the echo call; the document shows the
// target as typed and the address as inet_ntop writes it.
TEST_F(walk, a_scoped_ipv6_address_is_sent_with_its_scope) {
  // A null ip marks a host that must be turned away before any echo call; scope_id is then not
  // looked at.
  struct scope_case {
    const char *host;
    int status;
    uint32_t scope_id;
    const char *ip;
    const char *err;
  };
  // A scope may be an interface name, looked up in the fake's table, or a number, so %veth1 and %7
  // both arrive as 7. Without a scope the echo call gets 0. An unknown interface, or a scope on an
  // IPv4 address, makes the whole text an unknown host.
  const scope_case cases[] = {
      {"fe80::be%veth1", 0, 7, "fe80::be", ""},
      {"FE80::BE%veth2", 0, 9, "fe80::be", ""},
      {"fe80::be%7", 0, 7, "fe80::be", ""},
      {"fe80::be", 0, 0, "fe80::be", ""},
      {"fe80::be%nosuch", 1, 0, nullptr, "ping: unknown host fe80::be%nosuch\n"},
      {"192.0.2.1%veth1", 1, 0, nullptr, "ping: unknown host 192.0.2.1%veth1\n"},
  };
  for (const scope_case &c : cases) {
    fake_reset();
    fake.interfaces["veth1"] = 7;
    fake.interfaces["veth2"] = 9;
    captured run = run_with({"-n", c.host});
    EXPECT_EQ(run.status, c.status) << c.host;
    EXPECT_EQ(run.err, c.err) << c.host;
    if (c.ip == nullptr) {
      EXPECT_TRUE(fake.calls.empty()) << c.host;
      continue;
    }
    // The exact count also keeps the loop below from passing on an empty list.
    ASSERT_EQ(fake.calls.size(), 3u) << c.host;
    for (const fake_echo_call &call : fake.calls) {
      EXPECT_TRUE(call.ipv6) << c.host;
      EXPECT_EQ(call.scope_id, c.scope_id) << c.host;
    }
    EXPECT_NE(run.out.find(std::string("\t<target>") + c.host + "</target>\n"),
              std::string::npos)
        << c.host;
    EXPECT_NE(run.out.find(std::string("\t\t<ip>") + c.ip + "</ip>\n"), std::string::npos)
        << c.host;
  }
}

TEST_F(walk, an_ipv4_mapped_address_is_traced_over_ipv4) {
  // The second form carries the address in hexadecimal: c000 is 192.0 and 202 is 2.2, so it means
  // 192.0.2.2. The target keeps the text as typed while the ip element shows plain IPv4.
  captured run = run_with({"-n", "::ffff:192.0.2.1", "::FFFF:c000:202"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(probes_by_destination(),
            (std::vector<std::pair<std::string, int>>{{"192.0.2.1", 3}, {"192.0.2.2", 3}}));
  for (const fake_echo_call &call : fake.calls) EXPECT_FALSE(call.ipv6);
  EXPECT_NE(run.out.find("\t<target>::ffff:192.0.2.1</target>\n"), std::string::npos);
  EXPECT_NE(run.out.find("\t\t<ip>192.0.2.1</ip>\n"), std::string::npos);
  EXPECT_NE(run.out.find("\t<target>::FFFF:c000:202</target>\n"), std::string::npos);
  EXPECT_NE(run.out.find("\t\t<ip>192.0.2.2</ip>\n"), std::string::npos);
}

TEST_F(walk, a_trace_that_times_out_leaves_the_status_at_zero) {
  script_silent_hop();
  captured run = run_with({"192.0.2.1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, "<ip>error</ip>"), 1);
}

TEST_F(walk, a_target_with_markup_is_shown_as_typed_in_a_well_formed_document) {
  // The C library reads "192.0.2.1 <b>&" as 192.0.2.1.
  captured run = run_with({"-n", "192.0.2.1 <b>&'\""});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\t<target>192.0.2.1 &lt;b&gt;&amp;&apos;&quot;</target>\n"),
            std::string::npos);
}

// A run that could trace nothing fails: the status says so as well as stderr.
TEST_F(walk, without_an_icmp_socket_every_trace_ends_at_hop_one_stderr_says_why_once_and_status_is_1) {
  // The first run has no host, so a missing handle harms nothing and is not mentioned. The second
  // has two: both still get a document that ends at hop one, but the reason is printed once, not
  // once per host.
  fake.create_result = INVALID_HANDLE_VALUE;
  captured run = run_with({"-n"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0); // nothing to trace

  fake_reset();
  fake.create_result = INVALID_HANDLE_VALUE;
  run = run_with({"192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ping: no ICMP socket could be opened: Operation not permitted\n");
  EXPECT_EQ(count_of(run.out, "<count>1</count>\n" ERROR_CLOSE), 2);
}

TEST_F(walk, ctrl_c_is_swallowed_only_until_tracing_begins) {
  run_with({"-n"});
  ASSERT_NE(fake.handler, nullptr);
  EXPECT_EQ(fake.handler(CTRL_C_EVENT), TRUE);
  for (DWORD other : {CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT})
    EXPECT_EQ(fake.handler(other), FALSE) << other;

  fake_reset();
  run_with({"-t"});
  EXPECT_EQ(fake.handler(CTRL_C_EVENT), FALSE);

  fake_reset();
  run_with({"nosuch.test"}); // a host argument sets it even when it fails
  EXPECT_EQ(fake.handler(CTRL_C_EVENT), FALSE);

  // So does a -f, which stands for hosts, also one that holds none.
  for (const char *file : {"empty", "missing"}) {
    fake_reset();
    fake.host_lists["empty"] = {"# no host yet\n"};
    run_with({"-f", file});
    EXPECT_EQ(fake.handler(CTRL_C_EVENT), FALSE) << file;
  }
}

// When ok is false, value is not compared; the caller's variable must then keep what it held.
struct value_case {
  const char *text;
  bool ok;
  int32_t value;
};

TEST(option_value, reads_like_scanf_d_within_32_bits) {
  // Reading is decimal and stops at the first character that does not fit: "0x10" gives 0 and "
  // 7x" gives 7. At least one digit is needed, so "-" and "+-3" fail. The limits are exact:
  // 2147483647 passes and 2147483648 fails instead of wrapping round.
  const value_case cases[] = {
      {"7", true, 7},           {" 7x", true, 7},       {"+3", true, 3},
      {"-4", true, -4},         {"\t\n 12", true, 12},  {"007", true, 7},
      {"0x10", true, 0},        {"-0", true, 0},        {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},                 {"", false, 0},
      {" ", false, 0},          {"abc", false, 0},      {"x7", false, 0},
      {"-", false, 0},          {"+", false, 0},        {"+-3", false, 0},
      {"2147483648", false, 0}, {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const value_case &c : cases) {
    // A start value that no successful case yields, so a write on failure would show.
    int32_t value = 12345;
    EXPECT_EQ(read_option_value(c.text, &value), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(value, c.ok ? c.value : 12345) << "[" << c.text << "]";
  }
}

// The whole program with standard output a pipe whose reader has gone and
// SIGPIPE ignored, as a monitoring script that stopped reading leaves it.
captured run_into_closed_pipe(const std::vector<std::string> &args, bool buffered) {
  int ends[2];
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(pipe(ends), 0);
  // With the only read end closed, a write to the other end fails with EPIPE.
  close(ends[0]);
  // With its default action SIGPIPE would kill the test process at the first failed write;
  // ignored, it leaves the error to the writer. The former handler is put back before returning.
  void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
  captured result;
  message_out = tmpfile();
  report_out = fdopen(ends[1], "w");
  // setvbuf has to come before any output on the stream. Unbuffered, each piece meets the closed
  // pipe at once; buffered, the failure shows only at a flush.
  if (!buffered) setvbuf(report_out, nullptr, _IONBF, 0);
  std::vector<std::string> all = args;
  // The program name goes in before the pointers below are taken, since an insertion moves the
  // strings and would leave those pointers dangling.
  all.insert(all.begin(), "hopscope");
  std::vector<char *> argv;
  for (std::string &arg : all) argv.push_back(&arg[0]);
  // The closing null follows the convention for argv and is not part of the count, which comes
  // from the strings.
  argv.push_back(nullptr);
  // finish_report turns the walk's status into the final one, so a lost report can fail a run that
  // otherwise went well.
  result.status = finish_report(run_hopscope((int)all.size(), argv.data()));
  result.err = read_back(message_out);
  report_out = stdout;
  message_out = stderr;
  signal(SIGPIPE, previous);
  return result;
}

// Echo calls begun once a write had failed.
int echoes_after_failure = 0;
// Installed as the fake's echo hook. It adds one for a call that begins when report_failed is
// already true, and ignores its argument.
void count_after_failure(size_t) { echoes_after_failure += report_failed() ? 1 : 0; }

TEST_F(walk, a_report_nobody_reads_stops_the_tracing_after_its_first_failed_write) {
  // Without names, so that nothing is held back and every piece is written
  // as it comes: a document that owes names lets the next traces go on
  // until its names come, and only then meets the closed pipe.
  for (const char *at_once : {"1", "4"}) {
  std::vector<std::string> hosts = {"-P", at_once, "-n", "-c", "50"};
  for (int i = 1; i <= 200; ++i) hosts.push_back("192.0.2." + std::to_string(i));
  for (bool buffered : {false, true}) {
    fake_reset();
    echoes_after_failure = 0;
    fake.on_echo = count_after_failure;
    captured run = run_into_closed_pipe(hosts, buffered);
    // One at a time the trace sees the failure before its next probe; with
    // -P 4 a trace between its look and its echo call may send one more.
    EXPECT_LE(echoes_after_failure, at_once[0] == '1' ? 0 : 4) << buffered;
    EXPECT_EQ(run.status, 1) << buffered;
    EXPECT_EQ(run.err, "ping: cannot write the report to standard output: Broken pipe\n")
        << buffered;
    // Unbuffered, the first piece fails: one at a time, not one probe;
    // with -P 4, only what the traces already begun sent before the main
    // thread's first write.  Buffered, the first hop's flush fails.
    // Hosts probed at all: with -P 4 the traces' probes interleave, so the
    // runs of probes outnumber the hosts.
    std::set<std::string> probed;
    for (const auto &run_of_probes : probes_by_destination()) probed.insert(run_of_probes.first);
    const size_t traced = probed.size();
    if (!buffered && at_once[0] == '1') {
      EXPECT_EQ(fake.calls.size(), 0u);
    }
    // With -P 4 the fake's probes, which take no time, can outrun the main
    // thread's writing by many hosts before the first flush: what counts
    // there is that no trace probes once the failure is seen.
    EXPECT_LT(traced, at_once[0] == '1' ? 30u : 200u) << buffered << at_once;
    // The services are still shut down.
    ASSERT_GE(fake.events.size(), 2u);
    EXPECT_EQ(fake.events[fake.events.size() - 2], "IcmpCloseHandle");
    EXPECT_EQ(fake.events.back(), "WSACleanup");
  }
  }
}

TEST(report_stream, a_report_that_cannot_be_written_fails_the_run) {
  // Linux answers each write to this device with "no space left". The short text first sits in the
  // stream's buffer, so the failure comes to light when finish_report flushes it.
  FILE *full = fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  message_out = tmpfile();
  report_out = full;
  fputs("<?xml version=\"1.0\"?>\n", report_out);
  EXPECT_EQ(finish_report(0), 1);
  EXPECT_EQ(read_back(message_out),
            "ping: cannot write the report to standard output: No space left on device\n");

  // A status that already tells of a failure is kept: 2 stays 2 and does not become 1.
  for (int status : {1, 2}) {
    message_out = tmpfile();
    report_out = fopen("/dev/full", "w");
    fputs("x\n", report_out);
    EXPECT_EQ(finish_report(status), status);
    fclose(message_out);
  }

  // Standard output closed by the caller: a run that wrote nothing ends well,
  // one that wrote a document does not.
  for (bool wrote : {false, true}) {
    message_out = tmpfile();
    // The duplicate gives the stream a descriptor of its own. Closing it underneath the stream
    // imitates a caller that closed standard output, and leaves message_out usable for the error
    // text.
    report_out = fdopen(dup(fileno(message_out)), "w");
    ASSERT_NE(report_out, nullptr);
    close(fileno(report_out));
    if (wrote) fputs("<?xml version=\"1.0\"?>\n", report_out);
    EXPECT_EQ(finish_report(0), wrote ? 1 : 0);
    EXPECT_EQ(read_back(message_out),
              wrote ? "ping: cannot write the report to standard output: Bad file descriptor\n"
                    : "");
  }

  // The good case for comparison: a writable stream leaves status 0 alone and prints nothing.
  message_out = tmpfile();
  report_out = tmpfile();
  fputs("<?xml version=\"1.0\"?>\n", report_out);
  EXPECT_EQ(finish_report(0), 0);
  EXPECT_EQ(read_back(message_out), "");
  report_out = stdout;
  message_out = stderr;
}

// Which family each host is traced over, with the names of these tables.
TEST_F(walk, the_family_of_a_host_follows_its_text_its_addresses_and_the_options_before_it) {
  struct family_case {
    std::vector<std::string> args;
    int status;
    std::vector<std::pair<std::string, int>> probes;
    std::string err;
  };
  // The two options are not alike. With -6 a name must have an IPv6 address, so four.test is
  // unknown; with -4, six.test is still traced over IPv6 for want of an IPv4 address. Without
  // either, IPv4 goes first, as both.test shows. The later option replaces the earlier, and
  // neither touches a literal.
  const family_case cases[] = {
      {{"2001:db8::9"}, 0, {{"2001:db8::9", 3}}, ""},
      {{"2001:DB8:0:0:0:0:0:9"}, 0, {{"2001:db8::9", 3}}, ""},
      {{"::ffff:192.0.2.1"}, 0, {{"192.0.2.1", 3}}, ""},
      {{"six.test"}, 0, {{"2001:db8::6", 3}}, ""},
      {{"both.test"}, 0, {{"192.0.2.5", 3}}, ""},
      {{"-6", "both.test"}, 0, {{"2001:db8::5", 3}}, ""},
      {{"-6", "both.test", "-4", "both.test"}, 0, {{"2001:db8::5", 3}, {"192.0.2.5", 3}}, ""},
      {{"-6", "-c", "2", "six.test", "both.test"}, 0, {{"2001:db8::6", 2}, {"2001:db8::5", 2}}, ""},
      {{"-6", "192.0.2.1", "2001:db8::9"}, 0, {{"192.0.2.1", 3}, {"2001:db8::9", 3}}, ""},
      {{"-4", "six.test"}, 0, {{"2001:db8::6", 3}}, ""},
      {{"-6", "four.test", "six.test"}, 1, {{"2001:db8::6", 3}}, "ping: unknown host four.test\n"},
      {{"none.test", "2001:db8::9"}, 1, {{"2001:db8::9", 3}}, "ping: unknown host none.test\n"},
      {{"-6", "none.test"}, 1, {}, "ping: unknown host none.test\n"},
      {{"2001:db8::g", "1:2:3:4:5:6:7:8:9"}, 1, {},
       "ping: unknown host 2001:db8::g\nping: unknown host 1:2:3:4:5:6:7:8:9\n"},
  };
  for (const family_case &c : cases) {
    fake_reset();
    fake.hosts["both.test"] = {AF_INET, address_of("192.0.2.5")};
    fake.hosts["four.test"] = {AF_INET, address_of("192.0.2.4")};
    // Two addresses, of which the first is to be traced; a probe to 2001:db8::55 would fail the
    // comparison.
    fake.hosts6["both.test"] = {"2001:db8::5", "2001:db8::55"};
    fake.hosts6["six.test"] = {"2001:db8::6"};
    captured run = run_with(c.args);
    std::string shown;
    for (const std::string &arg : c.args) shown += "[" + arg + "] ";
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(probes_by_destination(), c.probes) << shown;
    EXPECT_EQ(run.err, c.err) << shown;
    EXPECT_EQ(count_of(run.out, "<?xml"), (int)c.probes.size()) << shown;
    // An echo call must use the handle of its own family; the wrong one would not show in the
    // document.
    for (const fake_echo_call &call : fake.calls)
      EXPECT_EQ(call.handle, call.ipv6 ? fake.create6_result : fake.create_result) << shown;
  }
}

TEST_F(walk, literals_and_names_with_ipv4_addresses_never_ask_for_ipv6_ones) {
  fake.hosts["four.test"] = {AF_INET, address_of("192.0.2.4")};
  // four.test has an IPv4 address, which settles the matter before any IPv6 lookup. Under -6
  // below, the name is looked up but the literal before it is not.
  run_with({"192.0.2.1", "2001:db8::1", "four.test"});
  EXPECT_TRUE(fake.ipv6_lookups.empty());
  fake_reset();
  run_with({"-6", "2001:db8::1", "six.test"});
  EXPECT_EQ(fake.ipv6_lookups, std::vector<std::string>({"six.test"}));
}

TEST_F(walk, the_target_is_the_ipv6_text_as_typed) {
  captured run = run_with({"-n", "2001:DB8:0::9"});
  EXPECT_NE(run.out.find("\t<target>2001:DB8:0::9</target>\n"), std::string::npos);
  EXPECT_NE(run.out.find("\t\t<ip>2001:db8::9</ip>\n"), std::string::npos);
}

TEST_F(walk, without_an_icmpv6_socket_only_ipv6_traces_end_at_hop_one_and_stderr_says_so_once) {
  // With only an IPv4 literal the ICMPv6 handle is never asked for, so its failure stays unnoticed
  // and the status is 0.
  fake.create6_result = INVALID_HANDLE_VALUE;
  captured run = run_with({"192.0.2.1"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, "<ip>192.0.2.1</ip>"), 1);

  fake_reset();
  fake.create6_result = INVALID_HANDLE_VALUE;
  // The IPv4 hosts stand on both sides of the IPv6 ones to show that the failure neither spreads
  // nor stops the walk. Both IPv6 hosts get a document that ends at hop one, but they share a
  // single message.
  run = run_with({"192.0.2.1", "2001:db8::1", "2001:db8::2", "192.0.2.2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ping: no ICMPv6 socket could be opened: Operation not permitted\n");
  EXPECT_EQ(count_of(run.out, "<count>1</count>\n" ERROR_CLOSE), 2);
  EXPECT_EQ(count_of(run.out, "<ip>192.0.2.2</ip>"), 1);
}

TEST_F(walk, a_build_without_ipv6_echo_declines_ipv6_hosts_and_traces_the_others) {
  // Unlike a handle that fails to open, this turns each IPv6 host away with its own line and no
  // document, whether it is a literal or a name. The ICMPv6 handle is not even tried, as the last
  // loop checks.
  fake.ipv6_available = false;
  fake.hosts6["six.test"] = {"2001:db8::6"};
  captured run = run_with({"2001:db8::1", "192.0.2.1", "six.test"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "ping: host 2001:db8::1 is IPv6, which this system cannot trace\n"
                     "ping: host six.test is IPv6, which this system cannot trace\n");
  EXPECT_EQ(count_of(run.out, "<?xml"), 1);
  EXPECT_EQ(probes_by_destination(),
            (std::vector<std::pair<std::string, int>>{{"192.0.2.1", 3}}));
  for (const std::string &event : fake.events) EXPECT_NE(event, "Icmp6CreateFile");
}

} // namespace
