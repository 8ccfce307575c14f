/*
 * Runs whole traces against a fake of the Windows ICMP, clock, sleep and resolver calls, then
 * checks both the XML text written and the calls recorded on the way. A test changes the shared
 * `settings`, queues answers with the script helpers, calls `trace_with`, and compares the
 * captured output and the lists kept in `fake`. The order matters: `fake_reset` clears what an
 * earlier run left behind, so settings and scripts have to come after it. Answers are used up in
 * the order they were queued, one for each echo call. The conversion from counter ticks to
 * milliseconds is also tested directly through `probe_ms`, without a trace.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "capture.h"

namespace {

class trace : public ::testing::Test {
protected:
  // The fake and the settings are globals, so each test has to start from a reset. Tests that loop
  // over several cases call `fake_reset` again inside the loop, because otherwise the calls and
  // settings of one case would carry over into the next.
  void SetUp() override { fake_reset(); }
};

const char *const destination = "192.0.2.9";

// Builds the text expected for one complete hop, so that whole documents can be compared with a
// single equality. An empty `ms` list gives a hop with no time lines, which is the layout expected
// in quiet mode.
std::string hop_text(int count, const std::vector<const char *> &ms, const char *name,
                     const char *ip) {
  std::string text = "\t<hop>\n\t\t<count>" + std::to_string(count) + "</count>\n";
  for (const char *m : ms) text += std::string("\t\t<ms>") + m + "</ms>\n";
  text += std::string("\t\t<hostname>") + name + "</hostname>\n\t\t<ip>" + ip + "</ip>\n\t</hop>\n";
  return text;
}

TEST_F(trace, hop_limit_of_one_or_less_tries_no_hop) {
  // The limit is exclusive: hops run from 1 while they stay below it, so 1 already leaves nothing
  // to try. INT32_MIN checks that the lowest value behaves like the other negative ones.
  for (int32_t limit : {1, 0, -3, INT32_MIN}) {
    fake_reset();
    settings.hop_limit = limit;
    captured run = trace_with(destination, "example");
    // Even with no hop the document is complete: opening, target and the normal closing, not the
    // error one.
    EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>example</target>\n" DOC_CLOSING)
        << "limit " << limit;
    EXPECT_TRUE(fake.calls.empty());
  }
}

TEST_F(trace, hop_limit_of_two_tries_only_hop_one_whatever_answers) {
  settings.hop_limit = 2;
  settings.no_names = true;
  // Six answers are queued but only the three of hop 1 are used, so the stop comes from the limit
  // and not from a lack of answers.
  script_route({"10.0.1.1", "10.0.2.1"}, 3);
  captured run = trace_with(destination, "d");
  EXPECT_EQ(count_of(run.out, "<count>"), 1);
  EXPECT_EQ(fake.calls.size(), 3u);
  // The size is checked first because the subtraction is unsigned: with output shorter than the
  // closing it would wrap, and `compare` would throw instead of failing the expectation.
  EXPECT_TRUE(run.out.size() > strlen(DOC_CLOSING) &&
              run.out.compare(run.out.size() - strlen(DOC_CLOSING), std::string::npos,
                              DOC_CLOSING) == 0);
}

TEST_F(trace, route_of_four_hops_is_written_exactly_and_stops_at_the_destination) {
  fake.names[address_of("10.0.1.1")] = "r1.test";
  fake.names[address_of("10.0.2.1")] = "r2.test";
  fake.names[address_of(destination)] = "dest.test";
  // 10.0.3.1 has no name.
  script_route({"10.0.1.1", "10.0.2.1", "10.0.3.1", destination}, 3, 0, 1234567);
  script_route({"10.0.9.9"}, 3); // never asked for: hop 5 is not tried
  captured run = trace_with(destination, "dest.test");

  // The fake clock advances 1234567 ticks per probe. At a billion ticks a second that is 1.234567
  // ms, printed as 1.235. The scripted round trip is 0, so the measured time is within the 2 ms
  // allowance and is kept.
  const std::vector<const char *> ms = {"1.235", "1.235", "1.235"};
  EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>dest.test</target>\n" +
                         hop_text(1, ms, "r1.test", "10.0.1.1") +
                         hop_text(2, ms, "r2.test", "10.0.2.1") +
                         hop_text(3, ms, "!Unknown!", "10.0.3.1") +
                         hop_text(4, ms, "dest.test", destination) + DOC_CLOSING);
  // Four hops of three probes each. A thirteenth call would mean that the trace went on past the
  // destination.
  EXPECT_EQ(fake.calls.size(), 12u);
  // A pause of hop_interval seconds after every hop but the last.
  EXPECT_EQ(fake.sleeps, std::vector<DWORD>({1000, 1000, 1000}));
}

TEST_F(trace, every_echo_call_carries_the_same_request_with_the_hop_as_ttl) {
  settings.probe_count = 2;
  settings.reply_timeout = 1234;
  script_route({"10.0.1.1", "10.0.2.1", destination}, 2);
  trace_with(destination, "d");
  ASSERT_EQ(fake.calls.size(), 6u);
  for (size_t i = 0; i < fake.calls.size(); ++i) {
    const fake_echo_call &call = fake.calls[i];
    EXPECT_EQ(call.handle, fake.create_result);
    EXPECT_EQ(call.destination, address_of(destination));
    EXPECT_EQ(call.request_data, nullptr);
    EXPECT_EQ(call.request_size, 0);
    // An ASSERT, since the option fields below mean nothing when the call carried no options.
    ASSERT_TRUE(call.has_options);
    // With two probes a hop, calls 0 and 1 have TTL 1, calls 2 and 3 have TTL 2, and calls 4 and 5
    // have TTL 3.
    EXPECT_EQ(call.options.Ttl, i / 2 + 1);
    EXPECT_EQ(call.options.Tos, 0);
    EXPECT_EQ(call.options.Flags, 0);
    EXPECT_EQ(call.options.OptionsSize, 0);
    EXPECT_EQ(call.options.OptionsData, nullptr);
    EXPECT_EQ(call.reply_buffer, (void *)reply_buffer);
    EXPECT_EQ(call.reply_size, 10000u);
    EXPECT_EQ(call.timeout, 1234u);
  }
}

TEST_F(trace, the_counter_is_read_right_before_and_right_after_each_echo_call) {
  // The destination answers at hop 1, so the whole trace is three probes and the event list stays
  // short enough to compare in full.
  script_route({destination}, 3);
  trace_with(destination, "d");
  std::vector<std::string> timed;
  // The pause and the start of the resolver threads come between probes.
  for (const std::string &event : fake.events)
    if (event != "Sleep" && event != "start_thread") timed.push_back(event);
  // The first reading is the budgets' (the token is taken before the probe
  // goes out); the two around the echo call are the probe's.
  const std::vector<std::string> one = {"QueryPerformanceCounter", "QueryPerformanceCounter",
                                        "IcmpSendEcho", "QueryPerformanceCounter"};
  std::vector<std::string> expected;
  // Three probes of four events give twelve entries. Comparing the whole list also catches an
  // extra counter reading or anything slipped in between a reading and the echo call, which would
  // distort the measured time.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(timed, expected);
}

TEST_F(trace, a_silent_first_hop_closes_the_document_at_hop_one) {
  // The timeout is 300 ms, and each scripted silence moves the fake clock by the same 0.3 s, so
  // the time spent waiting is part of the intervals checked below.
  settings.reply_timeout = 300;
  // Each silent probe waits out its -w.
  for (int i = 0; i < 3; ++i) script_reply(0, "0.0.0.0", 0, (int64_t)fake.frequency * 3 / 10);
  captured run = trace_with(destination, "d");
  EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>d</target>\n"
                                 "\t<hop>\n\t\t<count>1</count>\n" ERROR_CLOSE);
  // The silence and the two probes that confirm it, spaced for a 1 s refill
  // and for "no route" errors (3 s in all: the first probe that asked again
  // took a second's tokens), all within 2 x -w + 2.5 s of the first silence.
  ASSERT_EQ(fake.calls.size(), 3u);
  // The first silence ends 0.3 s after the first call. The upper bound is 2 x 0.3 + 2.5 = 3.1 s
  // after that, so the trace must be over by 3.4 s. As the third probe itself waits 0.3 s, it has
  // to start between 3.0 and 3.1 s after the first call.
  const int64_t second = (int64_t)fake.frequency;
  EXPECT_GE(fake.calls[1].at - fake.calls[0].at, second * 105 / 100);
  EXPECT_GE(fake.calls[2].at - fake.calls[0].at, second * 3);
  EXPECT_LE(fake.now - (fake.calls[0].at + second * 3 / 10), second * 31 / 10);
  // No address ever answered, so there is nothing to look up.
  EXPECT_TRUE(fake.reverse_lookups.empty());
}

TEST_F(trace, a_silence_answered_when_asked_again_is_no_gap) {
  // (silences in a row at hop 6's second probe, the document's end): one
  // lost answer, or two, are a hop's probe asked again; three are a gap.
  const std::pair<int, bool> cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto &c : cases) {
    fake_reset();
    settings.no_names = true;
    // The script is laid out by call: fifteen answers for hops 1 to 5, one for hop 6, then the
    // silences, then two answers that finish hop 6 and three for hop 7. Calls after the end of the
    // script are answered by the destination, which makes hop 8 the last.
    script_route({"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.5.1"}, 3, 0, 2000000);
    script_reply(1, "10.0.6.1", 0, 2000000);
    for (int i = 0; i < c.first; ++i) script_reply(0, "0.0.0.0");
    script_route({"10.0.6.1", "10.0.6.1", "10.0.7.1", "10.0.7.1", "10.0.7.1"}, 1);
    captured run = trace_with(destination, "d");
    // Asking again must continue the same document and not start a new one.
    EXPECT_EQ(count_of(run.out, "<?xml"), 1);
    if (c.second) {
      // The hop as if nothing was lost: its three times, then the rest.
      EXPECT_EQ(count_of(run.out, "<hop>"), 8) << c.first;
      EXPECT_EQ(count_of(run.out, "<ip>10.0.6.1</ip>"), 1) << c.first;
      // 16 answers before the silences, the silences themselves, 5 scripted answers after them and
      // 3 from the destination at hop 8: 25 calls for one silence, 26 for two.
      EXPECT_EQ(fake.calls.size(), 16u + (size_t)c.first + 5u + 3u) << c.first;
      EXPECT_EQ(run.out.find(ERROR_CLOSE), std::string::npos) << c.first;
      continue;
    }
    // The time of hop 6's first probe is already written when the gap is found, so it stays in the
    // document, and the hop is closed with no name or address of its own.
    const std::string tail = "\t<hop>\n\t\t<count>6</count>\n\t\t<ms>2.000</ms>\n" ERROR_CLOSE;
    ASSERT_GE(run.out.size(), tail.size());
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
    EXPECT_EQ(count_of(run.out, "<hop>"), 6);
    // Fifteen times from five full hops plus the single one of hop 6. The calls are 16 answered
    // and 3 silent, so the five answers still queued are not asked for.
    EXPECT_EQ(count_of(run.out, "<ms>"), 16);
    EXPECT_EQ(fake.calls.size(), 19u);
  }
}

TEST_F(trace, quiet_leaves_out_every_probe_time_and_nothing_else) {
  settings.quiet = true;
  fake.names[address_of("10.0.1.1")] = "r1.test";
  script_route({"10.0.1.1", destination}, 3);
  captured run = trace_with(destination, "d");
  // The empty lists drop the time lines only; count, name, address and their order must stay as
  // they are without quiet.
  EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>d</target>\n" +
                         hop_text(1, {}, "r1.test", "10.0.1.1") +
                         hop_text(2, {}, "!Unknown!", destination) + DOC_CLOSING);
}

TEST_F(trace, no_names_never_asks_the_resolver) {
  settings.no_names = true;
  // The name is there to be found, so "!Unknown!" for this address shows that the setting was
  // obeyed and not that the lookup failed.
  fake.names[address_of("10.0.1.1")] = "r1.test";
  script_route({"10.0.1.1", destination}, 1);
  captured run = trace_with(destination, "d");
  EXPECT_EQ(count_of(run.out, "<hostname>!Unknown!</hostname>"), 2);
  EXPECT_TRUE(fake.reverse_lookups.empty());
}

TEST_F(trace, only_the_first_answer_of_a_hop_names_it_and_decides_the_stop) {
  fake.names[address_of("10.0.1.1")] = "r1.test";
  fake.names[address_of(destination)] = "dest.test";
  // Hop 1: first from a router, then from the destination: no stop.
  script_reply(1, "10.0.1.1");
  script_reply(1, destination);
  script_reply(1, destination);
  // Hop 2: first from the destination, then from a router: the stop.
  script_reply(1, destination);
  script_reply(1, "10.0.1.1");
  script_reply(1, "10.0.1.1");
  captured run = trace_with(destination, "d");
  EXPECT_EQ(count_of(run.out, "<hop>"), 2);
  // All three times stay in hop 1 although two of the answers came from another address; only the
  // name and the address are taken from the first. 0.250 is the time the fake gives when a script
  // sets none.
  EXPECT_NE(run.out.find("<count>1</count>\n\t\t<ms>0.250</ms>\n\t\t<ms>0.250</ms>\n\t\t<ms>"
                         "0.250</ms>\n\t\t<hostname>r1.test</hostname>\n\t\t<ip>10.0.1.1</ip>"),
            std::string::npos);
  EXPECT_NE(run.out.find("<hostname>dest.test</hostname>\n\t\t<ip>192.0.2.9</ip>\n\t</hop>\n"
                         "</traceroute>"),
            std::string::npos);
  // The lookups run on several threads, so in no fixed order.
  std::vector<IPAddr> asked = fake.reverse_lookups;
  std::sort(asked.begin(), asked.end());
  std::vector<IPAddr> expected = {address_of("10.0.1.1"), address_of(destination)};
  std::sort(expected.begin(), expected.end());
  // Two entries and no more: the later answers of a hop, which came from other addresses, must not
  // cause lookups. Sorting keeps duplicates, so a repeated lookup would fail here.
  EXPECT_EQ(asked, expected);
}

TEST_F(trace, default_limit_tries_twenty_nine_hops) {
  settings.probe_count = 1;
  // No answer comes from the destination, and more are queued than can be used, so only the limit
  // can end the trace.
  for (int hop = 1; hop <= 40; ++hop) script_reply(1, "10.0.0.1");
  captured run = trace_with(destination, "d");
  EXPECT_EQ(fake.calls.size(), 29u);
  EXPECT_NE(run.out.find("<count>29</count>"), std::string::npos);
  EXPECT_EQ(run.out.find("<count>30</count>"), std::string::npos);
  EXPECT_EQ(run.out.substr(run.out.size() - strlen(DOC_CLOSING)), DOC_CLOSING);
}

// No time-to-live goes past 255: a larger limit ends after hop 255 as the
// limit does, with the document's own closing.
TEST_F(trace, a_hop_limit_above_256_ends_after_hop_255_as_at_the_limit) {
  // 256 is the largest limit that the exclusive rule handles by itself, since it ends at hop 255.
  // The larger ones need the separate stop: the TTL field is one byte, so hop 256 would go out as
  // 0.
  for (int32_t limit : {256, 257, 300, INT32_MAX}) {
    fake_reset();
    settings.probe_count = 1;
    settings.hop_limit = limit;
    settings.no_names = true;
    for (int hop = 1; hop <= 300; ++hop) script_reply(1, "10.0.0.1");
    captured run = trace_with(destination, "d");
    ASSERT_EQ(fake.calls.size(), 255u) << limit;
    // Checks that the TTL climbs from 1 to 255 without a repeat or a wrap.
    for (size_t i = 0; i < fake.calls.size(); ++i)
      EXPECT_EQ(fake.calls[i].options.Ttl, i + 1) << limit;
    const std::string tail = "\t\t<count>255</count>\n"
                             "\t\t<ms>0.250</ms>\n"
                             "\t\t<hostname>!Unknown!</hostname>\n"
                             "\t\t<ip>10.0.0.1</ip>\n"
                             "\t</hop>\n" DOC_CLOSING;
    EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << limit;
    EXPECT_EQ(run.out.find("<ip>error</ip>"), std::string::npos) << limit;
  }
}

TEST_F(trace, probe_count_of_zero_or_less_means_three) {
  for (int32_t count : {0, -1, INT32_MIN}) {
    fake_reset();
    settings.probe_count = count;
    // Nothing is scripted, so the destination answers at hop 1 and the number of calls is exactly
    // the number of probes in one hop.
    trace_with(destination, "d");
    EXPECT_EQ(fake.calls.size(), 3u) << count;
  }
  fake_reset();
  settings.probe_count = 7;
  captured run = trace_with(destination, "d");
  EXPECT_EQ(fake.calls.size(), 7u);
  EXPECT_EQ(count_of(run.out, "<ms>"), 7);
}

// One row for `probe_ms`: the ticks counted around the call, the counter's ticks per second, the
// whole milliseconds reported by the reply, and the result expected in milliseconds.
struct timing_case {
  int64_t ticks;
  int64_t frequency;
  ULONG round_trip_time;
  double expected;
};

TEST(probe_time, measured_time_stands_while_within_two_ms_of_the_round_trip) {
  const timing_case cases[] = {
      {2500000, 1000000000, 1, 2.5},      // 2.5 ms measured, RTT 1: within RTT + 2
      {3000000, 1000000000, 1, 3.0},      // exactly RTT + 2 still stands
      {3100000, 1000000000, 1, 2.0},      // beyond: RTT + 1
      {3000001, 1000000000, 1, 2.0},      // a nanosecond beyond
      {123456, 1000000000, 0, 0.123456},  // sub-millisecond
      {0, 1000000000, 0, 0.0},
      {25, 10000, 1, 2.5},                // a coarse counter, same rule
      {999999999, 1000000000, 0, 1.0},    // a stalled call: RTT + 1
      {5000000, 0, 7, 8.0},               // no counter: RTT + 1 always
      {0, 0, 0, 1.0},
      {0, 0, 0xFFFFFFFFu, 0.0},           // the sum wraps in 32 bits
      {500000, 1000000000, 0xFFFFFFFEu, 4294967295.0}, // RTT + 2 wraps to 0
  };
  // The additions to the round trip have to be done in 32 bits before the comparison. In the last
  // row 0.5 ms is measured and 0xFFFFFFFE + 2 wraps to 0, so the measured time is too large and
  // the result is 0xFFFFFFFE + 1 = 4294967295. A frequency of 0 must take the fallback before any
  // division.
  for (const timing_case &c : cases)
    EXPECT_DOUBLE_EQ(probe_ms(c.ticks, c.frequency, c.round_trip_time), c.expected)
        << c.ticks << " ticks at " << c.frequency << " Hz, RTT " << c.round_trip_time;
}

TEST_F(trace, probe_times_are_printed_with_three_decimals) {
  // 12345600 ticks are 12.3456 ms, under the 12 + 2 allowed, and round up to 12.346. The 400 ticks
  // of the third probe are 0.0004 ms and print as 0.000, which is still a valid time.
  script_reply(1, "10.0.1.1", 12, 12345600);
  script_reply(1, "10.0.1.1", 2, 2000000);
  script_reply(1, "10.0.1.1", 0, 400);
  // The answers come from a router, so the limit is what keeps the trace to this one hop.
  settings.hop_limit = 2;
  settings.no_names = true;
  captured run = trace_with(destination, "d");
  EXPECT_NE(run.out.find("<ms>12.346</ms>\n\t\t<ms>2.000</ms>\n\t\t<ms>0.000</ms>\n"),
            std::string::npos);
}

TEST_F(trace, two_traces_write_two_complete_documents) {
  settings.no_names = true;
  script_route({"10.0.1.1", destination}, 1);
  // Both routes are queued before either trace runs. The first trace must use exactly its own two
  // answers, or the second would begin with the wrong one and its hop count would be off.
  script_route({"10.0.1.1", "198.51.100.7"}, 1);
  settings.probe_count = 1;
  captured first = trace_with(destination, "a");
  captured second = trace_with("198.51.100.7", "b");
  for (const captured &run : {first, second}) {
    // `rfind` with position 0 can only match at the very start, so this tests for a prefix.
    EXPECT_EQ(run.out.rfind(DOC_OPENING, 0), 0u);
    EXPECT_EQ(run.out.substr(run.out.size() - strlen(DOC_CLOSING)), DOC_CLOSING);
    EXPECT_EQ(count_of(run.out, "<hop>"), 2);
  }
}

const char *const destination6 = "2001:db8:9::9";

// The address pairs cover the rules for short forms: lower case without leading zeros, a lone zero
// group that stays while the longer run is shortened, the first of two equally long runs being the
// one shortened, and a mapped IPv4 address kept in dotted form.
TEST_F(trace, an_ipv6_route_is_written_in_the_same_layout_with_rfc_5952_addresses) {
  // The hops as scripted (in long forms) and as the document must show them.
  const char *const hops[][2] = {
      {"2001:0DB8:0001:0000:0000:0000:0000:0001", "2001:db8:1::1"},
      {"2001:db8:0:2:0:0:0:1", "2001:db8:0:2::1"},
      {"2001:db8:0:0:3:0:0:1", "2001:db8::3:0:0:1"},
      {"fe80:0:0:0:0:0:0:4", "fe80::4"},
      {"::ffff:192.0.2.5", "::ffff:192.0.2.5"},
      {"2001:db8:9:0:0:0:0:9", destination6},
  };
  // Names are keyed by the short form, so they are found only if the address reaches the resolver
  // intact, however it was spelled in the script.
  fake.names6["2001:db8:1::1"] = "r1.six.test";
  fake.names6["fe80::4"] = "r4.six.test";
  fake.names6[destination6] = "dest.six.test";
  for (const auto &hop : hops) script_route({hop[0]}, 3, 0, 1234567);
  captured run = trace_with(destination6, "dest.six.test");

  const std::vector<const char *> ms = {"1.235", "1.235", "1.235"};
  EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>dest.six.test</target>\n" +
                         hop_text(1, ms, "r1.six.test", hops[0][1]) +
                         hop_text(2, ms, "!Unknown!", hops[1][1]) +
                         hop_text(3, ms, "!Unknown!", hops[2][1]) +
                         hop_text(4, ms, "r4.six.test", hops[3][1]) +
                         hop_text(5, ms, "!Unknown!", hops[4][1]) +
                         hop_text(6, ms, "dest.six.test", destination6) + DOC_CLOSING);
  // Each hop's address looked up once, as 16 bytes of AF_INET6 (on
  // several threads, so in no fixed order).
  std::vector<std::string> looked_up;
  for (const auto &hop : hops) looked_up.push_back(hop[1]);
  std::vector<std::string> asked = fake.reverse_lookups6;
  std::sort(asked.begin(), asked.end());
  std::sort(looked_up.begin(), looked_up.end());
  EXPECT_EQ(asked, looked_up);
  // The IPv4 list must stay empty: even the mapped address of hop 5 is looked up as IPv6.
  EXPECT_TRUE(fake.reverse_lookups.empty());
}

TEST_F(trace, every_ipv6_echo_call_is_synchronous_with_the_hop_as_hop_limit_and_timed_alone) {
  settings.probe_count = 2;
  settings.reply_timeout = 1234;
  settings.no_names = true;
  script_route({"2001:db8:1::1", "2001:db8:2::1", destination6}, 2);
  trace_with(destination6, "d");
  ASSERT_EQ(fake.calls.size(), 6u);
  uint8_t wanted[16];
  ASSERT_EQ(inet_pton(AF_INET6, destination6, wanted), 1);
  for (size_t i = 0; i < fake.calls.size(); ++i) {
    const fake_echo_call &call = fake.calls[i];
    EXPECT_TRUE(call.ipv6);
    // IPv6 probes go out on their own handle, not on the one opened for IPv4.
    EXPECT_EQ(call.handle, fake.create6_result);
    // Compares the raw 16 bytes, so the check doesn't depend on how an address is printed.
    EXPECT_EQ(memcmp(call.destination6, wanted, 16), 0);
    EXPECT_TRUE(call.has_source);
    EXPECT_EQ(call.request_data, nullptr);
    EXPECT_EQ(call.request_size, 0);
    ASSERT_TRUE(call.has_options);
    EXPECT_EQ(call.options.Ttl, i / 2 + 1);
    EXPECT_EQ(call.options.Tos, 0);
    EXPECT_EQ(call.reply_buffer, (LPVOID)reply_buffer);
    EXPECT_EQ(call.reply_size, 10000u);
    EXPECT_EQ(call.timeout, 1234u);
  }
  // The counter readings bracket the echo call; the replies are parsed after.
  std::vector<std::string> probing;
  for (const std::string &event : fake.events)
    if (event != "Sleep") probing.push_back(event);
  // The first reading is the budgets'.
  ASSERT_GE(probing.size(), 5u);
  // Only the first probe is compared. Parsing must come after the second reading, or its cost
  // would count as part of the round trip.
  EXPECT_EQ(std::vector<std::string>(probing.begin(), probing.begin() + 5),
            std::vector<std::string>({"QueryPerformanceCounter", "QueryPerformanceCounter",
                                      "Icmp6SendEcho2", "QueryPerformanceCounter",
                                      "Icmp6ParseReplies"}));
}

TEST_F(trace, an_unanswered_ipv6_probe_closes_the_document_at_its_hop) {
  settings.no_names = true;
  script_route({"2001:db8:1::1"}, 3);
  // One answer before the silence shows that a time already obtained for the hop is kept when the
  // document is closed with the error ending.
  script_reply(1, "2001:db8:2::1");
  script_silent_hop("::");
  captured run = trace_with(destination6, "d");
  EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>d</target>\n" +
                         hop_text(1, {"0.250", "0.250", "0.250"}, "!Unknown!", "2001:db8:1::1") +
                         "\t<hop>\n\t\t<count>2</count>\n\t\t<ms>0.250</ms>\n" ERROR_CLOSE);
}

TEST_F(trace, an_ipv6_hop_that_matches_the_destination_in_its_first_bytes_only_is_not_the_destination) {
  // Only the whole 16 bytes name the destination.
  settings.no_names = true;
  // The first address differs from the destination only in its last byte, and the second has the
  // same first 13 bytes. Comparing too few bytes would stop the trace at hop 1 or 2 instead of 3.
  script_route({"2001:db8:9::1", "2001:db8:9::9:0", destination6}, 1);
  settings.probe_count = 1;
  captured run = trace_with(destination6, "d");
  EXPECT_EQ(count_of(run.out, "<count>"), 3);
}

} // namespace
