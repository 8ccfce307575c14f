// Traces that do not wait for each other: the next trace starts while a
// document still owes names, and -P traces hosts at once on threads of
// their own.  The fake's routes are played by rule and its times are fixed
// per call, so every document must be byte for byte the one a run of one
// host at a time gives, whatever the threads' interleaving.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"
#include "trace/names.h"

namespace {

class parallel : public ::testing::Test {
protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { fake_reset(); }
};

const char *const routers[] = {"10.0.1.1", "10.0.2.1", "10.0.3.1"};

// Three routers that never ration, each named, the first one slowly, and
// every destination named too.
void set_up_route(int first_name_delay_ms, int echo_sleep_ms) {
  play_route(std::vector<const char *>(std::begin(routers), std::end(routers)), false);
  fake.names[address_of("10.0.1.1")] = "r1.test";
  fake.names[address_of("10.0.2.1")] = "r2&.test";
  fake.names[address_of("10.0.3.1")] = "r3.test";
  fake.name_delays[address_of("10.0.1.1")] = first_name_delay_ms;
  for (int i = 1; i <= 20; ++i) {
    const std::string host = "192.0.2." + std::to_string(i);
    if (i % 3 != 0) fake.names[address_of(host.c_str())] = "d" + std::to_string(i) + ".test";
    fake.name_delays[address_of(host.c_str())] = (i * 37) % 50;
  }
  fake.hosts["named.test"] = {AF_INET, address_of("192.0.2.19")};
  fake.echo_sleep_ms = echo_sleep_ms;
}

captured run_at_once(const char *at_once, std::vector<std::string> args, int first_delay,
                     int echo_sleep_ms) {
  fake_reset();
  set_up_route(first_delay, echo_sleep_ms);
  args.insert(args.begin(), at_once);
  args.insert(args.begin(), "-P");
  return run_with(args);
}

TEST_F(parallel, documents_come_in_argument_order_each_as_one_at_a_time_gives_it) {
  // Options between the hosts, a host that does not resolve, a name, and
  // both forms: each trace keeps the settings of its own argument.
  const std::vector<std::string> args = {
      "-c", "1", "192.0.2.1", "192.0.2.2", "-q", "192.0.2.3", "-c", "2", "-m", "3",
      "192.0.2.4", "nosuch.test", "192.0.2.5", "named.test", "-m", "30", "-n", "192.0.2.6",
      "192.0.2.7", "-c", "4", "192.0.2.8", "-j", "192.0.2.9", "nosuch2.test", "192.0.2.10",
      "192.0.2.11"};
  const captured one = run_at_once("1", args, 150, 0);
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(count_of(one.out, "<?xml"), 9);
  EXPECT_NE(one.out.find("<hostname>r1.test</hostname>"), std::string::npos);
  EXPECT_NE(one.out.find("<hostname>r2&amp;.test</hostname>"), std::string::npos);
  EXPECT_EQ(one.err, "ping: unknown host nosuch.test\nping: unknown host nosuch2.test\n");
  for (const char *at_once : {"2", "4", "64"}) {
    for (int echo_sleep : {0, 2}) {
      const captured many = run_at_once(at_once, args, 150, echo_sleep);
      EXPECT_EQ(many.status, one.status) << at_once;
      EXPECT_EQ(many.out, one.out) << at_once << " " << echo_sleep;
      // Each message in its document's turn: in the order of the arguments.
      EXPECT_EQ(many.err, one.err) << at_once;
    }
  }
}

TEST_F(parallel, the_next_trace_starts_while_a_document_still_owes_a_name) {
  const captured in_line = [] {
    fake_reset();
    set_up_route(0, 0);
    fake.thread_limit = 0;
    return run_with({"192.0.2.1", "192.0.2.2"});
  }();
  fake_reset();
  set_up_route(400, 0);
  const captured beside = run_with({"192.0.2.1", "192.0.2.2"});
  EXPECT_EQ(beside.out, in_line.out);
  // The first trace made 12 echo calls (three routers and its destination,
  // three probes each); the second began before r1's name came, so before
  // all four of the first document's names were in.
  ASSERT_GT(fake.answers_at_echo.size(), 12u);
  EXPECT_LT(fake.answers_at_echo[12], 4);
}

TEST_F(parallel, up_to_n_traces_run_at_once) {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 8; ++i) hosts.push_back("192.0.2." + std::to_string(i));
  for (int n : {1, 4}) {
    const captured run = run_at_once(std::to_string(n).c_str(), hosts, 0, 15);
    EXPECT_EQ(count_of(run.out, DOC_CLOSING), 8) << n;
    EXPECT_EQ(fake.most_echoes_in_flight, n);
  }
}

TEST_F(parallel, a_document_that_does_not_resolve_holds_up_no_other) {
  // The unknown host's document is written in its place; the hosts after
  // it are traced meanwhile, on every thread, with -n and without.
  for (const char *names : {"-n", "-z"}) {
    const captured run = run_at_once("3", {names, "192.0.2.1", "nosuch.test", "192.0.2.2"}, 0, 0);
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.out.find("<target>192.0.2.1</target>"), run.out.find("<target>192.0.2.2</target>"));
    EXPECT_EQ(count_of(run.out, DOC_CLOSING), 2);
    EXPECT_EQ(run.err, "ping: unknown host nosuch.test\n");
  }
}

TEST_F(parallel, the_resolver_pool_grows_with_the_lookups_owed_up_to_its_bound) {
  // Forty routers, each named after 300 ms: every lookup is owed at once.
  std::vector<std::string> dotted;
  for (int i = 1; i <= 40; ++i) dotted.push_back("10.0." + std::to_string(i) + ".1");
  std::vector<const char *> route;
  for (const std::string &d : dotted) route.push_back(d.c_str());
  play_route(route, false);
  for (const std::string &d : dotted) {
    fake.names[address_of(d.c_str())] = d + ".test";
    fake.name_delays[address_of(d.c_str())] = 300;
  }
  const captured run = run_with({"-m", "50", "192.0.2.1"});
  EXPECT_EQ(count_of(run.out, ".test</hostname>"), 40);
  EXPECT_EQ(std::count(fake.events.begin(), fake.events.end(), "start_thread"),
            names_resolver_threads);
  EXPECT_EQ(fake.most_lookups_in_flight, names_resolver_threads);
}

TEST_F(parallel, a_trace_that_waits_for_room_goes_on_once_the_writer_makes_it) {
  // The first document owes r1's name for 300 ms; meanwhile the second
  // trace queues far more pieces than its room holds and waits.  Once the
  // name comes and the writer writes them, it must be woken: without that
  // the run never ends (the alarm ends it).
  std::vector<std::string> args = {"192.0.2.1", "-c", "1500", "192.0.2.2"};
  alarm(60);
  const captured run = run_at_once("2", args, 300, 0);
  alarm(0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(count_of(run.out, DOC_CLOSING), 2);
  EXPECT_EQ(count_of(run.out, "<hostname>"), 8);
}

} // namespace
