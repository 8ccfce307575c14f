// Names looked up beside the probing: the resolver here answers on real
// threads, late and out of order, and every document must still be the one
// that lookups in line give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "trace/names.h"

namespace {

class names : public ::testing::Test {
protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { fake_reset(); }
};

const char *const destination = "192.0.2.9";
const char *const route[] = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", destination};

void name_the_route() {
  fake.names[address_of("10.0.1.1")] = "r1.test";
  fake.names[address_of("10.0.2.1")] = "r2&<\"'.test"; // escaped when it is written
  // 10.0.3.1 has no name.
  fake.names[address_of("10.0.4.1")] = "r4.test";
  fake.names[address_of(destination)] = "dest.test";
}

struct route_case {
  const char *what;
  std::vector<int> delays; // ms for each of the five addresses of the route
  int echo_sleep_ms;       // real time per probe, so that names come mid-trace
  int32_t probes;
  int unanswered_at; // index into the replies of a probe that gets no answer, or -1
};

// What a resolver in line gives: no thread can be started, so every
// lookup is made where the hop is named, and the trace waits for it.
captured in_line(const route_case &c, bool json) {
  fake_reset();
  settings.json = json;
  fake.thread_limit = 0;
  name_the_route();
  settings.probe_count = c.probes;
  script_route(std::vector<const char *>(std::begin(route), std::end(route)), c.probes);
  if (c.unanswered_at >= 0) fake.replies[c.unanswered_at].result = 0;
  return trace_with(destination, "d");
}

captured beside(const route_case &c, bool json) {
  fake_reset();
  settings.json = json;
  name_the_route();
  for (size_t i = 0; i < c.delays.size(); ++i) fake.name_delays[address_of(route[i])] = c.delays[i];
  fake.echo_sleep_ms = c.echo_sleep_ms;
  settings.probe_count = c.probes;
  script_route(std::vector<const char *>(std::begin(route), std::end(route)), c.probes);
  if (c.unanswered_at >= 0) fake.replies[c.unanswered_at].result = 0;
  return trace_with(destination, "d");
}

TEST_F(names, late_and_out_of_order_answers_give_the_document_of_lookups_in_line) {
  const route_case cases[] = {
      {"the first hop answers last", {150, 0, 60, 10, 30}, 0, 3, -1},
      {"answers land between probes", {25, 0, 40, 1, 5}, 3, 3, -1},
      {"every answer at once", {0, 0, 0, 0, 0}, 0, 3, -1},
      {"alternate slow and quick", {0, 60, 0, 60, 0}, 2, 2, -1},
      {"an unanswered probe with names owed", {80, 40, 0, 0, 0}, 0, 3, 7},
      {"more pieces than are ever held at once", {200, 0, 0, 0, 0}, 0, 5000, -1},
  };
  for (bool json : {false, true}) {
    for (const route_case &c : cases) {
      const captured expected = in_line(c, json);
      ASSERT_NE(expected.out.find(json ? "\"name\":\"r1.test\""
                                       : "<hostname>r1.test</hostname>"),
                std::string::npos)
          << c.what;
      const captured got = beside(c, json);
      EXPECT_EQ(got.out, expected.out) << c.what << (json ? " (JSON)" : "");
    }
  }
}

TEST_F(names, the_trace_goes_on_while_a_name_is_owed) {
  // (the reply index whose hop stays silent, or -1; the probes sent)
  const std::pair<int, size_t> stops[] = {{-1, 15}, {7, 10}};
  for (const auto &stop : stops) {
    fake_reset();
    name_the_route();
    fake.name_delays[address_of("10.0.1.1")] = 200;
    script_route(std::vector<const char *>(std::begin(route), std::end(route)), 3);
    if (stop.first >= 0) {
      // The silence and both probes that confirm it.
      fake.replies[stop.first].result = 0;
      fake.replies.insert(fake.replies.begin() + stop.first, 2, fake.replies[stop.first]);
    }
    captured run = trace_with(destination, "d");
    // Every probe, to the stop at the destination or at the gap, was sent
    // before the name of hop 1 came back: the stops need addresses only.
    ASSERT_EQ(fake.answers_at_echo.size(), stop.second) << stop.first;
    EXPECT_LT(fake.answers_at_echo.back(), 5) << stop.first;
    EXPECT_NE(run.out.find("<hostname>r1.test</hostname>\n\t\t<ip>10.0.1.1</ip>"),
              std::string::npos);
    EXPECT_EQ(run.out.substr(run.out.size() - strlen(DOC_CLOSING)), DOC_CLOSING);
    EXPECT_EQ(count_of(run.out, "<ip>error</ip>"), stop.first >= 0 ? 1 : 0);
  }
}

TEST_F(names, a_lookup_starts_at_the_first_answer_of_its_hop) {
  name_the_route();
  fake.echo_sleep_ms = 50;
  script_route({"10.0.1.1", destination}, 3);
  trace_with(destination, "d");
  fake_resolver_lock();
  const size_t at = fake.echoes_at_lookup[address_of("10.0.1.1")];
  fake_resolver_unlock();
  // Asked while the hop's second probe was out, not after its third.
  EXPECT_GE(at, 1u);
  EXPECT_LT(at, 3u);
}

TEST_F(names, each_address_is_looked_up_once_a_run_names_and_failures_alike) {
  name_the_route();
  fake.name_delays[address_of("10.0.3.1")] = 30; // a failure that comes late
  const char *other = "192.0.2.10";
  fake.names[address_of(other)] = "other.test";
  // Three hosts behind the same routers, the first twice.
  for (const char *host : {destination, other, destination})
    script_route({"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", host}, 3);
  captured run = run_with({destination, other, destination});
  EXPECT_EQ(run.status, 0);
  std::vector<IPAddr> asked = fake.reverse_lookups;
  std::sort(asked.begin(), asked.end());
  std::vector<IPAddr> once;
  for (const char *a : {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", destination, other})
    once.push_back(address_of(a));
  std::sort(once.begin(), once.end());
  EXPECT_EQ(asked, once);
  EXPECT_EQ(count_of(run.out, "<hostname>!Unknown!</hostname>\n\t\t<ip>10.0.3.1</ip>"), 3);
  EXPECT_EQ(count_of(run.out, "<hostname>r2&amp;&lt;&quot;&apos;.test</hostname>"), 3);
  EXPECT_EQ(count_of(run.out, "<hostname>dest.test</hostname>"), 2);
  EXPECT_EQ(count_of(run.out, "<hostname>other.test</hostname>"), 1);
  // A new run asks again.
  fake.replies.clear();
  fake.next_reply = 0;
  fake_resolver_lock();
  fake.reverse_lookups.clear();
  fake_resolver_unlock();
  run_with({"-c", "1", destination});
  EXPECT_EQ(fake.reverse_lookups, std::vector<IPAddr>({address_of(destination)}));
}

// More distinct addresses than the cache holds, over five traces of 250
// hops and one probe each; those at the cache's end answer late, and those
// past it, looked up in line, must still come after them.
TEST_F(names, a_full_cache_still_names_every_hop_in_order) {
  const int traces = 5, hops = 250;
  static_assert(traces * hops > names_cache_size + 200, "past the end of the cache");
  std::vector<std::string> dotted;
  for (int i = 0; i < traces * hops; ++i)
    dotted.push_back("10." + std::to_string(i / hops) + "." + std::to_string(i % hops) + ".1");
  auto script = [&](bool late) {
    settings.probe_count = 1;
    settings.hop_limit = hops + 1;
    for (int i = 0; i < traces * hops; ++i) {
      const IPAddr a = address_of(dotted[i].c_str());
      if (i % 3 != 0) fake.names[a] = "n" + std::to_string(i) + ".test";
      if (late && i >= names_cache_size - 8 && i < names_cache_size) fake.name_delays[a] = 40;
      script_reply(1, dotted[i].c_str());
    }
  };
  auto all_traces = [&]() {
    std::string out;
    fake.next_reply = 0;
    for (int t = 0; t < traces; ++t) out += trace_with(destination, "d").out;
    return out;
  };
  fake.thread_limit = 0;
  script(false);
  const std::string expected = all_traces();
  fake_reset();
  script(true);
  EXPECT_EQ(all_traces(), expected);
  EXPECT_EQ(count_of(expected, "<hop>"), traces * hops);
  EXPECT_NE(expected.find("<hostname>n1201.test</hostname>"), std::string::npos);
  // Once more in the same run: the remembered ones are not asked again,
  // the others are.
  EXPECT_EQ(all_traces(), expected);
  fake_resolver_lock();
  std::map<IPAddr, int> times;
  for (IPAddr a : fake.reverse_lookups) ++times[a];
  fake_resolver_unlock();
  int wrong = 0;
  for (int i = 0; i < traces * hops; ++i)
    wrong += times[address_of(dotted[i].c_str())] != (i < names_cache_size ? 1 : 2);
  EXPECT_EQ(wrong, 0);
}

TEST_F(names, threads_start_at_the_first_lookup_after_the_privileges_are_gone) {
  fake.names[address_of(destination)] = "dest.test";
  run_with({"-n", destination, destination});
  EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "start_thread"), 0);
  fake_reset();
  fake.names[address_of(destination)] = "dest.test";
  captured run = run_with({destination});
  EXPECT_NE(run.out.find("<hostname>dest.test</hostname>"), std::string::npos);
  const auto first = [&](const char *event) {
    return std::find(fake.events.begin(), fake.events.end(), event) - fake.events.begin();
  };
  // One address owed at a time: the first thread, and the spare it starts
  // when it takes the lookup (the pool grows with what is owed).
  EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "start_thread"), 2);
  EXPECT_LT(first("drop_privileges"), first("start_thread"));
  EXPECT_LT(first("IcmpSendEcho"), first("start_thread"));
  // The run stops its threads before it shuts the sockets down.
  EXPECT_LT(first("join_threads"), first("WSACleanup"));
}

TEST_F(names, ipv6_addresses_are_keyed_and_asked_by_all_sixteen_bytes) {
  net_address a, b, v4;
  memset(&a, 0, sizeof a);
  a.family = address_family_ipv6;
  const uint8_t prefix[4] = {0xfd, 0x00, 0x02, 0x10};
  memcpy(a.bytes, prefix, 4);
  b = a;
  a.bytes[15] = 1;
  b.bytes[15] = 2;
  v4 = ipv4_address(address_of("253.0.2.16"));
  fake.names6[text_of_ipv6(a.bytes)] = "a6.test";
  const int ta = names_ask(&a), tb = names_ask(&b), t4 = names_ask(&v4);
  ASSERT_NE(ta, names_none);
  EXPECT_NE(ta, tb);
  EXPECT_NE(ta, t4);
  EXPECT_EQ(names_ask(&a), ta);
  for (int t : {ta, tb, t4}) names_wait(t);
  EXPECT_STREQ(names_found(ta), "a6.test");
  EXPECT_EQ(names_found(tb), nullptr);
  fake_resolver_lock();
  std::vector<std::string> asked = fake.reverse_lookups6;
  fake_resolver_unlock();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, std::vector<std::string>({text_of_ipv6(a.bytes), text_of_ipv6(b.bytes)}));
}

} // namespace
