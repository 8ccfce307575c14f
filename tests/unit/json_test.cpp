// The JSON Lines form: one line per host argument, each hop whole, and why
// the route ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capture.h"
#include "trace/names.h"

namespace {

// Scripts the answers of a fake platform, runs whole traces against it and compares the JSON text
// they write, mostly byte for byte. Replies are queued in the order in which the probes use them
// up, so a test has to work out which reply meets which probe. The tests share the globals fake
// and settings, and fake_reset puts both back: a second scenario inside one test must reset first,
// then set its options and its script, then run. trace_with runs one trace with the options in
// settings, while run_with takes command-line arguments and can cover several hosts.
class json : public ::testing::Test {
protected:
  void SetUp() override {
    fake_reset();
    settings.json = true;
  }
};

// An answer from this address ends a route as reached. Some tests leave the last hop out of their
// script, because the fake answers from the traced address once the script is used up.
const char *const destination = "192.0.2.9";
// The pieces are joined as adjacent string literals, so target and address must be literals
// themselves. The family is turned into text by the preprocessor and must be written as a bare
// digit, 4 or 6. The text stops inside the open hops array: what follows has to supply the hops,
// the closing bracket and the end.
#define HEAD(target, address, family)                                                       \
  "{\"target\":\"" target "\",\"address\":\"" address "\",\"family\":" #family              \
  ",\"source\":\"198.18.0.1\",\"started\":\"2026-12-25T13:04:05.006Z\",\"hops\":["
// The fake's clock stands still: the end time is the start time.
#define ENDED ",\"ended\":\"2026-12-25T13:04:05.006Z\"}\n"

TEST_F(json, a_route_is_one_line_with_its_hops_its_names_and_why_it_ended) {
  fake.names[address_of("10.0.1.1")] = "r1.test";
  settings.probe_count = 2;
  // The last argument is the round trip in nanoseconds: 1234567 ns is 1.234567 ms, which the line
  // shows rounded to three decimals as 1.235.
  script_route({"10.0.1.1", "10.0.2.1", destination}, 2, 0, 1234567);
  captured run = trace_with(destination, "dest.test");
  // Only hop 1 was given a name. The destination's hop has a null name although the target is
  // dest.test, so the text the user typed is never passed off as a looked-up name.
  EXPECT_EQ(run.out, HEAD("dest.test", "192.0.2.9", 4)
            "{\"hop\":1,\"ms\":[1.235,1.235],\"name\":\"r1.test\",\"address\":\"10.0.1.1\",\"lost\":0},"
            "{\"hop\":2,\"ms\":[1.235,1.235],\"name\":null,\"address\":\"10.0.2.1\",\"lost\":0},"
            "{\"hop\":3,\"ms\":[1.235,1.235],\"name\":null,\"address\":\"192.0.2.9\",\"lost\":0}],"
            "\"end\":\"reached\"" ENDED);
}

// One way for a route to end. The replies are the route's, then the one from last if there is one,
// then a silence if status is 0. Only the tail of the line is compared, so what comes before the
// last hop is left to other tests.
struct end_case {
  const char *what;
  bool ipv6;
  int32_t hop_limit;
  std::vector<const char *> route; // one router a hop, answering every probe
  const char *last;                // the last answer: from whom ...
  ULONG status;                    // ... with what Status (0: no answer at all)
  int answer_type;                 // the ICMP type and code the platform kept, or -1
  int answer_code;
  const char *tail; // the line's end, from the last hop on
};

TEST_F(json, every_end_is_told_with_the_last_hop) {
  // The Status is mapped to an ICMP type and code only where the platform kept none: in the second
  // row the kept 3 and 13 win over the host-unreachable Status. In the hop-limit row the limit of
  // 3 ends the trace after hop 2, so the third router never shows; its Status is there only
  // because 0 would script a silence.
  const end_case cases[] = {
      {"a router's net unreachable", false, 30, {"10.0.1.1"}, "10.0.2.1",
       IP_DEST_NET_UNREACHABLE, -1, -1,
       "{\"hop\":2,\"ms\":[0.250],\"name\":null,\"address\":\"10.0.2.1\",\"lost\":0}],"
       "\"end\":\"unreachable\",\"icmp\":{\"type\":3,\"code\":0}" ENDED},
      {"the destination refuses echo: the code as it came", false, 30, {"10.0.1.1"},
       "192.0.2.9", IP_DEST_HOST_UNREACHABLE, 3, 13,
       "{\"hop\":2,\"ms\":[0.250],\"name\":null,\"address\":\"192.0.2.9\",\"lost\":0}],"
       "\"end\":\"unreachable\",\"icmp\":{\"type\":3,\"code\":13}" ENDED},
      {"a port unreachable mapped back from the Status", false, 30, {}, "10.0.1.1",
       IP_DEST_PORT_UNREACHABLE, -1, -1,
       "{\"hop\":1,\"ms\":[0.250],\"name\":null,\"address\":\"10.0.1.1\",\"lost\":0}],"
       "\"end\":\"unreachable\",\"icmp\":{\"type\":3,\"code\":3}" ENDED},
      {"an IPv6 prohibit route", true, 30, {"2001:db8:1::1"}, "2001:db8:2::1",
       IP_DEST_PROHIBITED, -1, -1,
       "{\"hop\":2,\"ms\":[0.250],\"name\":null,\"address\":\"2001:db8:2::1\",\"lost\":0}],"
       "\"end\":\"unreachable\",\"icmp\":{\"type\":1,\"code\":1}" ENDED},
      {"a gap: the hop without an answer, with the times it had", false, 30, {"10.0.1.1"},
       "10.0.2.1", 0, -1, -1,
       "{\"hop\":2,\"ms\":[0.250],\"name\":null,\"address\":null,\"lost\":3}],\"end\":\"gap\"" ENDED},
      {"a gap at the hop's first probe", false, 30, {"10.0.1.1"}, nullptr, 0, -1, -1,
       "{\"hop\":2,\"ms\":[],\"name\":null,\"address\":null,\"lost\":3}],\"end\":\"gap\"" ENDED},
      {"the hop limit", false, 3, {"10.0.1.1", "10.0.2.1", "10.0.3.1"}, nullptr,
       IP_TTL_EXPIRED_TRANSIT, -1, -1,
       "{\"hop\":2,\"ms\":[0.250,0.250],\"name\":null,\"address\":\"10.0.2.1\",\"lost\":0}],"
       "\"end\":\"hop-limit\"" ENDED},
  };
  for (const end_case &c : cases) {
    fake_reset();
    settings.json = true;
    settings.no_names = true;
    // With two probes to a hop, a tail with a single time shows that an unreachable answer ends
    // the trace at once, without the hop's second probe.
    settings.probe_count = 2;
    settings.hop_limit = c.hop_limit;
    script_route(c.route, 2);
    // The route used two replies for each router, so this one meets the first probe of the next
    // hop. It must be queued before the silence below: in the first gap row hop 2 then has one
    // time and three lost probes, while without it the times are empty.
    if (c.last != nullptr) script_reply(1, c.last, 0, 250000, c.status);
    if (c.status == 0) script_silent_hop(c.ipv6 ? "2001:db8::ff" : "10.0.0.255");
    // Where a row has -1 the reset has left answer_icmp off, and the type and code in the line
    // have to be derived from the Status.
    if (c.answer_type >= 0) {
      fake.answer_icmp = true;
      fake.answer_type = (uint8_t)c.answer_type;
      fake.answer_code = (uint8_t)c.answer_code;
    }
    captured run = trace_with(c.ipv6 ? "2001:db8::9" : destination, "d");
    // Stops here if the line is shorter than the tail. The subtraction below is unsigned and would
    // wrap to a huge offset, at which substr throws.
    ASSERT_GE(run.out.size(), strlen(c.tail)) << c.what;
    EXPECT_EQ(run.out.substr(run.out.size() - strlen(c.tail)), c.tail) << c.what;
    EXPECT_EQ(count_of(run.out, "\n"), 1) << c.what;
    // The tail does not reach back to the family, so it is looked for by itself. The comma makes
    // sure that the number ends there.
    EXPECT_EQ(run.out.find(c.ipv6 ? "\"family\":6," : "\"family\":4,") != std::string::npos, true)
        << c.what;
  }
}

// A lost probe is sent again, so each hop still gets its three times and lost counts the extra
// sends. Hop 1 uses four replies: answer, lost, answer, answer. Hop 2 uses five: lost, answer,
// answer, lost, answer. No hop has three losses in a row, which would end the route as a gap.
TEST_F(json, every_hop_counts_its_probes_that_got_no_answer) {
  settings.no_names = true;
  // Hop 1: its second probe lost once; hop 2: its first and its third.
  script_route({"10.0.1.1"}, 1);
  // A result of 0 stands for a probe that got no answer; the address then plays no part in the
  // expected line.
  script_reply(0, "0.0.0.0");
  script_route({"10.0.1.1"}, 2);
  script_reply(0, "0.0.0.0");
  script_route({"10.0.2.1"}, 2);
  script_reply(0, "0.0.0.0");
  script_route({"10.0.2.1"}, 1);
  captured run = trace_with(destination, "d");
  EXPECT_EQ(run.out, HEAD("d", "192.0.2.9", 4)
            "{\"hop\":1,\"ms\":[0.250,0.250,0.250],\"name\":null,\"address\":\"10.0.1.1\",\"lost\":1},"
            "{\"hop\":2,\"ms\":[0.250,0.250,0.250],\"name\":null,\"address\":\"10.0.2.1\",\"lost\":2},"
            "{\"hop\":3,\"ms\":[0.250,0.250,0.250],\"name\":null,\"address\":\"192.0.2.9\",\"lost\":0}],"
            "\"end\":\"reached\"" ENDED);
}

// Quiet leaves the ms key out altogether instead of writing an empty array, which would look like
// a hop whose probes all went unanswered. The lost count stays.
TEST_F(json, quiet_hops_have_no_times) {
  settings.quiet = true;
  settings.no_names = true;
  settings.probe_count = 1;
  script_route({"10.0.1.1", destination}, 1);
  captured run = trace_with(destination, "d");
  EXPECT_EQ(run.out, HEAD("d", "192.0.2.9", 4)
            "{\"hop\":1,\"name\":null,\"address\":\"10.0.1.1\",\"lost\":0},"
            "{\"hop\":2,\"name\":null,\"address\":\"192.0.2.9\",\"lost\":0}],\"end\":\"reached\"" ENDED);
  fake_reset();
  settings.json = true;
  settings.quiet = true;
  settings.no_names = true;
  // The silent probe and the two that confirm it make the lost count 3.
  script_silent_hop("10.0.1.1");
  run = trace_with(destination, "d");
  EXPECT_EQ(run.out, HEAD("d", "192.0.2.9", 4)
            "{\"hop\":1,\"name\":null,\"address\":null,\"lost\":3}],\"end\":\"gap\"" ENDED);
}

TEST_F(json, every_host_argument_has_its_line_in_order_the_unresolved_too) {
  // Turns the IPv6 host into one that cannot be traced, so the run meets two kinds of failure
  // between two hosts that work. Neither failure may stop the hosts after it, yet the exit status
  // must still be 1.
  fake.ipv6_available = false;
  captured run =
      run_with({"-j", "-n", "-c", "1", "192.0.2.1", "nosuch.test", "2001:db8::1", "192.0.2.2"});
  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines;
  // Cuts the output at each newline and drops whatever follows the last one, so a final line
  // without its newline would leave three pieces and fail the count below.
  for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(run.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << run.out;
  // Searching backwards from position 0 can match only at the very start, so this asks whether the
  // line begins with the text.
  EXPECT_EQ(lines[0].rfind("{\"target\":\"192.0.2.1\",", 0), 0u);
  EXPECT_EQ(lines[1], "{\"target\":\"nosuch.test\",\"error\":\"unknown host\"}");
  EXPECT_EQ(lines[2],
            "{\"target\":\"2001:db8::1\",\"error\":\"IPv6, which this system cannot trace\"}");
  EXPECT_EQ(lines[3].rfind("{\"target\":\"192.0.2.2\",", 0), 0u);
  // The messages stay as they were.
  EXPECT_EQ(run.err, "ping: unknown host nosuch.test\n"
                     "ping: host 2001:db8::1 is IPv6, which this system cannot trace\n");
}

TEST_F(json, outside_text_is_escaped_as_json_requires) {
  // Each pair is the raw text and the JSON string expected for it, quotes included. Quotes,
  // backslashes and control characters below 0x20 are escaped; the slash, 0x7F, markup and valid
  // UTF-8 pass unchanged. Bytes that are not valid UTF-8 are replaced one for one, so six bad
  // bytes give six replacement characters.
  const std::pair<const char *, const char *> cases[] = {
      {"r1.example", "\"r1.example\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {"\x01\x1F\x7F", "\"\\u0001\\u001f\x7F\""},
      {"caf\xC3\xA9 \xF0\x9D\x84\x9E \xEF\xBF\xBE", "\"caf\xC3\xA9 \xF0\x9D\x84\x9E \xEF\xBF\xBE\""},
      {"\xFF\xC0\xAF\xED\xA0\x80x", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                    "\xEF\xBF\xBD\xEF\xBF\xBDx\""},
      {"end\xC3", "\"end\xEF\xBF\xBD\""},
      {"<b>&amp;</b>", "\"<b>&amp;</b>\""},
  };
  for (const auto &c : cases) {
    // Names are remembered by address within a run, and each case gives the same address another
    // name. What the previous case looked up must not answer for this one.
    names_end_run();
    fake_reset();
    settings.json = true;
    settings.probe_count = 1;
    fake.names[address_of(destination)] = c.first;
    captured run = trace_with(destination, c.first);
    EXPECT_EQ(run.out.rfind(std::string("{\"target\":") + c.second + ",", 0), 0u) << run.out;
    // The same text reaches the line by two ways, as the target and as a looked-up name, and both
    // must be escaped alike. The comma after it shows that the string ends where it should.
    EXPECT_NE(run.out.find(std::string("\"name\":") + c.second + ","), std::string::npos)
        << run.out;
  }
}

// Every byte value, alone and in company, in a target and in a name: every
// line must parse.
TEST_F(json, every_line_parses_whatever_the_outside_text) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  std::string all;
  // Starts at 1 because the target is passed as a C string, which a zero byte would end. That
  // makes 255 lines, the count the script below insists on.
  for (int b = 1; b < 256; ++b) {
    // The y cannot continue a UTF-8 sequence, so a byte from 0x80 up always stands as a bad one
    // and is replaced alone. The last two bytes begin a sequence that never finishes, and each
    // becomes its own replacement character. For b = 0x41 the text reads back as x, A, y and two
    // replacements.
    const std::string text = std::string("x") + (char)b + "y\xE2\x82";
    names_end_run();
    fake_reset();
    settings.json = true;
    settings.probe_count = 1;
    fake.names[address_of(destination)] = text;
    all += trace_with(destination, text.c_str()).out;
  }
  // mkstemp writes the chosen name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/hopscope-json-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
  close(fd);
  // The program stands in single quotes for the shell and so uses only double quotes itself. The
  // slice drops the empty piece after the last newline. Decoding is strict, and json.loads refuses
  // raw control characters inside strings, so a missing escape or a bad byte raises an error and
  // gives a nonzero exit status.
  const std::string check =
      std::string("python3 -c 'import json,sys\n"
                  "lines = open(sys.argv[1], \"rb\").read().split(b\"\\n\")[:-1]\n"
                  "assert len(lines) == 255\n"
                  "for i, l in enumerate(lines):\n"
                  "  o = json.loads(l.decode(\"utf-8\"))\n"
                  "  assert o[\"target\"] == o[\"hops\"][0][\"name\"]\n"
                  "  assert o[\"target\"][0] == \"x\" and o[\"target\"][2:] == \"y\\ufffd\\ufffd\"\n"
                  "  assert i + 1 < 128 and ord(o[\"target\"][1]) == i + 1 "
                  "or i + 1 >= 128 and o[\"target\"][1] == \"\\ufffd\"\n' ") +
      path;
  EXPECT_EQ(system(check.c_str()), 0);
  unlink(path);
}

// Called at each probe with the number sent so far, counting from 1. After the second probe the
// minute is 4 + 2 = 6, so the clock reads 13:06:05.987, while the start was taken before the first
// probe and stays at 13:04:05.006.
void clock_moves_on(size_t calls) {
  fake.system_time.wMinute = (WORD)(4 + calls);
  fake.system_time.wMilliseconds = 987;
}

// "ended" is when the trace ended, not when it began, also for a line cut
// short; "source" is where the route to the destination leaves from, of
// the destination's family, null where there is none.  The XML form has
// no place for a source and asks for none.
TEST_F(json, a_route_tells_when_it_ended_and_where_its_probes_left_from) {
  fake.on_echo = clock_moves_on;
  script_route({"10.0.1.1", destination}, 1);
  settings.probe_count = 1;
  settings.no_names = true;
  captured run = trace_with(destination, "d");
  EXPECT_EQ(run.out, HEAD("d", "192.0.2.9", 4)
            "{\"hop\":1,\"ms\":[0.250],\"name\":null,\"address\":\"10.0.1.1\",\"lost\":0},"
            "{\"hop\":2,\"ms\":[0.250],\"name\":null,\"address\":\"192.0.2.9\",\"lost\":0}],"
            "\"end\":\"reached\",\"ended\":\"2026-12-25T13:06:05.987Z\"}\n");
  // One lookup for the whole trace, not one for each hop or probe.
  EXPECT_EQ(fake.source_lookups, std::vector<std::string>({"192.0.2.9"}));

  const std::pair<const char *, const char *> sources[] = {
      {"", "\"source\":null,"}, {"203.0.113.7", "\"source\":\"203.0.113.7\","}};
  for (const auto &c : sources) {
    fake_reset();
    fake.source4 = c.first;
    captured unrouted = run_with({"-j", "-n", "-m", "1", destination});
    // The search text runs from the family to the started key, so it also fixes the order of the
    // keys around the source.
    EXPECT_NE(unrouted.out.find(std::string("\"family\":4,") + c.second + "\"started\""),
              std::string::npos)
        << unrouted.out;
  }

  fake_reset();
  script_route({"2001:db8:1::1", "2001:db8::9"}, 1);
  captured six = run_with({"-j", "-n", "-c", "1", "2001:db8::9"});
  EXPECT_NE(six.out.find("\"family\":6,\"source\":\"2001:db8:ff::1\","), std::string::npos)
      << six.out;
  EXPECT_EQ(fake.source_lookups, std::vector<std::string>({"2001:db8::9"}));

  fake_reset();
  script_route({"10.0.1.1", destination}, 1);
  run_with({"-n", "-c", "1", destination});
  EXPECT_TRUE(fake.source_lookups.empty());

  // Cut short by a signal at hop 2: the time of the signal.
  fake_reset();
  // The clock has to move before the handler is called, because the handler writes the end time
  // while it runs.
  fake.on_echo = [](size_t calls) {
    clock_moves_on(calls);
    if (calls == 2) fake.handler(CTRL_C_EVENT);
  };
  script_route({"10.0.1.1", destination}, 1);
  run = run_with({"-j", "-n", "-c", "1", destination});
  EXPECT_NE(run.out.find("\"end\":\"interrupted\",\"ended\":\"2026-12-25T13:06:05.987Z\"}\n"),
            std::string::npos)
      << run.out;
}

void interrupt_now(size_t) { fake.handler(CTRL_C_EVENT); }
// The probe, counted from 1, at which the signal comes. It must be set before the trace starts; 0
// matches no probe.
size_t interrupt_at = 0;
void interrupt_at_call(size_t calls) {
  if (calls == interrupt_at) interrupt_now(calls);
}

// The handler completes the line on the descriptor; the process would then
// end by the signal, so only the first line counts here.
TEST_F(json, a_signal_during_a_trace_completes_its_line_with_the_finished_hops) {
  // Hop 1 takes probes 1 to 3, so the fifth falls inside hop 2. That hop is not finished and must
  // be missing from the line.
  interrupt_at = 5; // hop 2's second probe
  fake.on_echo = interrupt_at_call;
  script_route({"10.0.1.1"}, 3);
  captured run = run_with({"-j", "-n", "192.0.2.1"});
  // Keeps the newline. If there were none, npos + 1 would wrap to 0 and give an empty string,
  // which fails the comparison.
  const std::string first = run.out.substr(0, run.out.find('\n') + 1);
  EXPECT_EQ(first, HEAD("192.0.2.1", "192.0.2.1", 4)
            "{\"hop\":1,\"ms\":[0.250,0.250,0.250],\"name\":null,\"address\":\"10.0.1.1\",\"lost\":0}],"
            "\"end\":\"interrupted\"" ENDED);

  // Before any hop has closed; and inside a hop whose times fill its buffer.
  const std::pair<size_t, const char *> more[] = {
      {2, HEAD("192.0.2.1", "192.0.2.1", 4) "],\"end\":\"interrupted\"" ENDED},
      {4000, "],\"name\":null,\"address\":null}],\"end\":\"interrupted\"" ENDED}};
  for (const auto &m : more) {
    fake_reset();
    interrupt_at = m.first;
    fake.on_echo = interrupt_at_call;
    // With 5000 probes to a hop, probe 4000 is still in hop 1, and some of its times have already
    // been written out. The handler cannot take them back, so it closes the array and the hop with
    // a null name and address.
    run = run_with({"-j", "-n", "-c", "5000", "192.0.2.1"});
    const std::string line = run.out.substr(0, run.out.find('\n') + 1);
    const std::string tail = m.second;
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << m.first;
    // Here the whole line is known: the open hop had written nothing yet, so the hops array must
    // be empty.
    if (m.first == 2) {
      EXPECT_EQ(line, tail);
    }
  }

  // The XML document is cut as it always was: the handler adds nothing.
  fake_reset();
  interrupt_at = 2;
  fake.on_echo = interrupt_at_call;
  run = run_with({"-n", "192.0.2.1"});
  EXPECT_EQ(count_of(run.out, "<?xml"), 1);
  EXPECT_EQ(count_of(run.out, "interrupted"), 0);
}

} // namespace

namespace {

// Zeroing the structure first leaves it without an interface. The entries keep their order, which
// is also the order in the mpls array, and must fit the room in labels.
icmp_extension label_stack(std::vector<uint32_t> entries) {
  icmp_extension e;
  memset(&e, 0, sizeof e);
  for (uint32_t entry : entries) e.labels[e.label_count++] = entry;
  return e;
}

// The fields mask alone decides which keys are written; the other arguments are stored whether or
// not their bit is set. With fields 0 only the role appears.
icmp_extension interface_of(uint8_t role, uint8_t fields, uint32_t ifindex, const char *address,
                            const char *name, uint32_t mtu) {
  icmp_extension e;
  memset(&e, 0, sizeof e);
  e.has_interface = true;
  e.interface_role = role;
  e.interface_fields = fields;
  e.ifindex = ifindex;
  e.mtu = mtu;
  if (address != nullptr) {
    e.address_family = inet_pton(AF_INET6, address, e.address) == 1 ? 6 : 4;
    if (e.address_family == 4) inet_pton(AF_INET, address, e.address);
  }
  if (name != nullptr) snprintf(e.name, sizeof e.name, "%s", name);
  return e;
}

// An entry holds the label in its top 20 bits, then 3 bits of tc, 1 bit of s and 8 bits of ttl.
// This one is the last of a stack, with s set.
const uint32_t bottom_label = 24001u << 12 | 0u << 9 | 1u << 8 | 1u;
// The largest value in each field but s, so a shift or mask that is off by a bit would show in the
// output.
const uint32_t top_label = 1048575u << 12 | 7u << 9 | 0u << 8 | 255u;

} // namespace

TEST_F(json, a_hop_tells_what_the_extension_of_its_first_answer_carried) {
  settings.no_names = true;
  settings.probe_count = 2;
  script_route({"10.0.1.1", "10.0.2.1", destination}, 2);
  // The mask 0x0f sets all four field bits, so ifindex, address, name and mtu are all expected.
  icmp_extension both = interface_of(interface_role_incoming, 0x0f, 2, "10.0.1.1", "west", 1500);
  both.label_count = 2;
  both.labels[0] = top_label;
  both.labels[1] = bottom_label;
  fake.extensions[1] = both; // hop 1's first answer
  fake.extensions[2] = label_stack({bottom_label}); // its second: not the hop's
  fake.extensions[4] = label_stack({bottom_label}); // hop 2's second only
  captured run = trace_with(destination, "d");
  EXPECT_EQ(run.out, HEAD("d", "192.0.2.9", 4)
            "{\"hop\":1,\"ms\":[0.250,0.250],\"name\":null,\"address\":\"10.0.1.1\","
            "\"mpls\":[{\"label\":1048575,\"tc\":7,\"s\":0,\"ttl\":255},"
            "{\"label\":24001,\"tc\":0,\"s\":1,\"ttl\":1}],"
            "\"interface\":{\"role\":\"incoming\",\"ifindex\":2,\"address\":\"10.0.1.1\","
            "\"name\":\"west\",\"mtu\":1500},\"lost\":0},"
            "{\"hop\":2,\"ms\":[0.250,0.250],\"name\":null,\"address\":\"10.0.2.1\",\"lost\":0},"
            "{\"hop\":3,\"ms\":[0.250,0.250],\"name\":null,\"address\":\"192.0.2.9\",\"lost\":0}],"
            "\"end\":\"reached\"" ENDED);
  // Asked once a hop, right after its first answer, unless that is an
  // echo reply.
  EXPECT_EQ(fake.extension_asks, (std::vector<size_t>{1, 3}));

  // The XML document stays as it is.
  fake_reset();
  settings.no_names = true;
  settings.probe_count = 2;
  script_route({"10.0.1.1", "10.0.2.1", destination}, 2);
  const captured plain = trace_with(destination, "d");
  fake_reset();
  settings.no_names = true;
  settings.probe_count = 2;
  script_route({"10.0.1.1", "10.0.2.1", destination}, 2);
  // With two probes to a hop, 1, 3 and 5 are the first answers of the three hops, the ones a JSON
  // trace would draw on.
  fake.extensions[1] = both;
  fake.extensions[3] = both;
  fake.extensions[5] = both;
  const captured extended = trace_with(destination, "d");
  EXPECT_EQ(extended.out, plain.out);
  EXPECT_TRUE(fake.extension_asks.empty()); // the XML form never asks
  EXPECT_EQ(count_of(plain.out, "<hop>"), 3);
}

TEST_F(json, an_interface_has_its_role_and_only_the_fields_its_object_carries) {
  // The keys are matched inside the complete object of hop 1, so a field written without its bit
  // would break the match. The ifindex 4294967295 shows that the number is printed unsigned.
  const struct {
    icmp_extension extension;
    const char *keys;
  } cases[] = {
      {interface_of(interface_role_incoming, 0, 0, nullptr, nullptr, 0),
       "\"interface\":{\"role\":\"incoming\"}"},
      {interface_of(interface_role_sub_ip, interface_has_ifindex, 4294967295u, nullptr, nullptr, 0),
       "\"interface\":{\"role\":\"sub-ip\",\"ifindex\":4294967295}"},
      {interface_of(interface_role_outgoing, interface_has_address, 0, "2001:db8::1", nullptr, 0),
       "\"interface\":{\"role\":\"outgoing\",\"address\":\"2001:db8::1\"}"},
      {interface_of(interface_role_next_hop, interface_has_mtu, 0, nullptr, nullptr, 9000),
       "\"interface\":{\"role\":\"next-hop\",\"mtu\":9000}"},
      {interface_of(interface_role_incoming, interface_has_address | interface_has_name, 0,
                    "10.9.8.7", "ge-0/0/1.0", 0),
       "\"interface\":{\"role\":\"incoming\",\"address\":\"10.9.8.7\",\"name\":\"ge-0/0/1.0\"}"},
      // Named as a DNS name is: escaped, and bytes that are not UTF-8 as U+FFFD.
      {interface_of(interface_role_incoming, interface_has_name, 0, nullptr,
                    "a\"b\\c\x01\xff\xc3\xa9", 0),
       "\"interface\":{\"role\":\"incoming\",\"name\":\"a\\\"b\\\\c\\u0001\xEF\xBF\xBD\xc3\xa9\"}"},
      {interface_of(interface_role_incoming, interface_has_name, 0, nullptr, "", 0),
       "\"interface\":{\"role\":\"incoming\",\"name\":\"\"}"},
      {label_stack({5u << 12 | 3u << 9 | 1u << 8 | 64u}),
       "\"mpls\":[{\"label\":5,\"tc\":3,\"s\":1,\"ttl\":64}]"},
  };
  for (const auto &c : cases) {
    fake_reset();
    settings.json = true;
    settings.no_names = true;
    settings.probe_count = 1;
    script_route({"10.0.1.1", destination}, 1);
    fake.extensions[1] = c.extension;
    const captured run = trace_with(destination, "d");
    const std::string hop = std::string("{\"hop\":1,\"ms\":[0.250],\"name\":null,\"address\":\"10.0.1.1\",") +
                            c.keys + ",\"lost\":0},";
    EXPECT_NE(run.out.find(hop), std::string::npos) << c.keys << "\n" << run.out;
  }
}

TEST_F(json, extensions_wait_with_their_hops_while_a_name_is_owed) {
  // More hops than the room for extensions waiting at once, each its own,
  // behind a name of hop 1 that comes late: every hop keeps its own.
  enum { hops = 40 };
  // Owns the text that route only points to. It has to be filled before any pointer is taken,
  // since a vector that grows moves its strings and would leave the pointers dangling.
  std::vector<std::string> routers;
  for (int k = 1; k < hops; ++k) routers.push_back("10.0." + std::to_string(k) + ".1");
  std::vector<const char *> route;
  for (const std::string &r : routers) route.push_back(r.c_str());
  route.push_back(destination);
  settings.probe_count = 1;
  settings.hop_limit = 64;
  fake.names[address_of("10.0.1.1")] = "r1.test";
  fake.name_delays[address_of("10.0.1.1")] = 100;
  script_route(route, 1);
  // With one probe to a hop, probe k belongs to hop k, and its label is k as well. The
  // destination, hop 40, gets none, which leaves 39 label stacks.
  for (uint32_t k = 1; k < hops; ++k) fake.extensions[k] = label_stack({k << 12 | 1u << 8 | 1u});
  const captured run = trace_with(destination, "d");
  EXPECT_EQ(count_of(run.out, "\"mpls\""), hops - 1) << run.out;
  for (int k = 1; k < hops; ++k) {
    const std::string hop = "\"address\":\"" + routers[k - 1] + "\",\"mpls\":[{\"label\":" +
                            std::to_string(k) + ",\"tc\":0,\"s\":1,\"ttl\":1}],\"lost\":0}";
    EXPECT_NE(run.out.find(hop), std::string::npos) << k;
  }
  EXPECT_NE(run.out.find("\"name\":\"r1.test\",\"address\":\"10.0.1.1\",\"mpls\""),
            std::string::npos);
}
