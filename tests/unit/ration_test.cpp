// Routers that ration their errors, on routes the fake plays by Linux's rule
// (fake.routers, with the counter as the clock); and answers that say the
// destination is unreachable.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "capture.h"
#include "trace/ration.h"

namespace {

const char *const destination = "192.0.2.9";

class ration : public ::testing::Test {
protected:
  void SetUp() override {
    fake_reset();
    settings.no_names = true;
    settings.hop_interval = 0;
    settings.hop_interval = 0; // as every host argument sets it
  }
};

int64_t ticks(double seconds) { return (int64_t)(seconds * (double)fake.frequency); }

struct hop_seen {
  int count;
  int times;
  std::string ip;
};

struct document_seen {
  std::vector<hop_seen> hops;
  std::string ending; // "closed", "error" or "" for neither
};

// The hops of one document as written, and how it ends.
document_seen read_document(const std::string &out) {
  document_seen doc;
  size_t at = 0;
  while ((at = out.find("\t<hop>\n", at)) != std::string::npos) {
    const size_t end = out.find("\t</hop>\n", at);
    const std::string hop = out.substr(at, end - at);
    hop_seen seen = {atoi(hop.c_str() + hop.find("<count>") + 7), count_of(hop, "<ms>"), ""};
    const size_t ip = hop.find("<ip>");
    if (ip != std::string::npos) seen.ip = hop.substr(ip + 4, hop.find("</ip>") - ip - 4);
    doc.hops.push_back(seen);
    at = end;
  }
  const std::string closing = "\t</hop>\n" DOC_CLOSING;
  if (out.size() >= strlen(ERROR_CLOSE) &&
      out.compare(out.size() - strlen(ERROR_CLOSE), std::string::npos, ERROR_CLOSE) == 0)
    doc.ending = "error";
  else if (out.size() >= closing.size() &&
           out.compare(out.size() - closing.size(), std::string::npos, closing) == 0)
    doc.ending = "closed";
  return doc;
}

size_t nonzero_sleeps() {
  size_t n = 0;
  for (DWORD ms : fake.sleeps) n += ms != 0;
  return n;
}

TEST_F(ration, ten_probes_at_rationing_routers_give_a_complete_document) {
  settings.probe_count = 10;
  settings.reply_timeout = 300;
  play_route({"10.0.1.1", "10.0.2.1"});
  captured run = trace_with(destination, "d");
  const document_seen doc = read_document(run.out);
  ASSERT_EQ(doc.ending, "closed") << run.out;
  ASSERT_EQ(doc.hops.size(), 3u) << run.out;
  for (const hop_seen &hop : doc.hops) EXPECT_EQ(hop.times, 10) << run.out;
  EXPECT_EQ(doc.hops[2].ip, destination);
  // Six errors at once, the seventh probe unanswered, one more probe for it
  // once a token had grown; then one probe at half a token, unanswered, and
  // another a token later, unanswered too, which settles the interval (the
  // first alone may have been a loss); from then on a probe waited for two
  // tokens and the next took the one kept back at once.  The destination's
  // echo replies are never limited.
  EXPECT_EQ(fake.calls.size(), 13u + 13u + 10u);
  EXPECT_EQ(fake.routers[0].errors_sent, 10);
  EXPECT_EQ(fake.routers[1].errors_sent, 10);
  // At each router the silence's re-probe, a token grown by then, waits
  // out its turn too (more of its hop to come), and the second probe at
  // half a token its own half: two waits more.
  EXPECT_EQ(nonzero_sleeps(), 12u);
  // No wait is inside a probe's window: every time is the echo call's own.
  EXPECT_EQ(count_of(run.out, "<ms>0.250</ms>"), 30);
  // Each router's four errors after its burst take four intervals, and one
  // more for the token kept back; little is lost beyond them.
  EXPECT_GE(fake.now, ticks(10.0));
  EXPECT_LT(fake.now, ticks(10.2));
}

TEST_F(ration, after_the_burst_probes_go_one_interval_apart) {
  settings.probe_count = 9;
  settings.reply_timeout = 100;
  play_route({"10.0.1.1"});
  captured run = trace_with(destination, "d");
  ASSERT_EQ(read_document(run.out).ending, "closed") << run.out;
  // Hop 1: six answers, the silence, the probe asked again once a refill's
  // time has passed since the silent one (one token is enough for it), one
  // at half a token (unanswered within its short wait), one once two
  // tokens have grown, and right after it the one it kept back, with the
  // short wait.
  ASSERT_EQ(fake.calls.size(), 11u + 9u);
  const int64_t start = fake.calls[0].at;
  for (size_t i = 1; i < 6; ++i) EXPECT_LT(fake.calls[i].at - start, ticks(0.002)) << i;
  EXPECT_GE(fake.calls[7].at - start, ticks(1.0));
  EXPECT_LT(fake.calls[7].at - start, ticks(1.07));
  EXPECT_GE(fake.calls[8].at - start, ticks(1.5));
  EXPECT_LT(fake.calls[8].timeout, 100u);
  EXPECT_GE(fake.calls[9].at - start, ticks(3.0));
  EXPECT_LT(fake.calls[9].at - start, ticks(3.05));
  EXPECT_EQ(fake.calls[9].timeout, 100u);
  EXPECT_LT(fake.calls[10].at - fake.calls[9].at, ticks(0.002));
  EXPECT_LT(fake.calls[10].timeout, 100u);
}

TEST_F(ration, the_previous_trace_names_the_router_a_hop_will_reach) {
  // Five traces through the same three rationing routers: the first probe
  // of hop 1 in the third trace meets r1 without budget, and only the
  // trace before tells which router that probe reaches.
  play_route({"10.0.1.1", "10.0.2.1", "10.0.3.1"});
  for (int i = 0; i < 5; ++i) {
    captured run = trace_with(destination, "d");
    const document_seen doc = read_document(run.out);
    EXPECT_EQ(doc.ending, "closed") << i << run.out;
    EXPECT_EQ(doc.hops.size(), 4u) << i;
  }
  // One silence in the run, r1's, made good by one more probe, and two
  // probes at half a token, a token apart; r2 and r3 regain as fast as
  // r1's pace spends.
  size_t at_ttl[4] = {0, 0, 0, 0};
  for (const fake_echo_call &call : fake.calls) ++at_ttl[call.options.Ttl - 1];
  EXPECT_EQ(std::vector<size_t>(at_ttl, at_ttl + 4), std::vector<size_t>({18, 15, 15, 15}));
  for (const fake_router &router : fake.routers) EXPECT_EQ(router.errors_sent, 15);
  // r1 must send 15 errors, 6 at once and then one a second: 9 s is the
  // least any prober could take.
  EXPECT_GE(fake.now, ticks(9.0));
  EXPECT_LT(fake.now, ticks(10.0));
}

TEST_F(ration, a_router_that_stays_silent_gets_two_more_probes) {
  settings.probe_count = 10;
  play_route({"10.0.1.1"});
  fake.routers[0].answers_left = 6;
  captured run = trace_with(destination, "d");
  std::string six;
  for (int i = 0; i < 6; ++i) six += "\t\t<ms>0.250</ms>\n";
  EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>d</target>\n"
                     "\t<hop>\n\t\t<count>1</count>\n" + six + ERROR_CLOSE);
  // One a token later, one more at twice the interval (a slower router's).
  EXPECT_EQ(fake.calls.size(), 9u);
  EXPECT_LT(fake.now, ticks(3 * 3.0 + 2.1));
}

TEST_F(ration, a_router_silent_for_good_is_a_gap_once_confirmed) {
  struct gap_case {
    int hop;      // the hop whose router falls silent
    int answered; // after this many answers
  };
  // Hop 1 of the first trace knows no router; a router with half its
  // tokens or more left by our count, or none, is asked again all the same.
  const gap_case cases[] = {{1, 0}, {1, 1}, {1, 3}, {1, 6}, {2, 1}, {3, 2}};
  for (const gap_case &c : cases) {
    fake_reset();
    settings.no_names = true;
    settings.hop_interval = 0;
    settings.probe_count = 10;
    settings.reply_timeout = 300;
    play_route({"10.0.1.1", "10.0.2.1", "10.0.3.1"});
    fake.routers[c.hop - 1].answers_left = c.answered;
    captured run = trace_with(destination, "d");
    const document_seen doc = read_document(run.out);
    EXPECT_EQ(doc.ending, "error") << c.hop << "/" << c.answered;
    ASSERT_EQ(doc.hops.size(), (size_t)c.hop) << c.hop << "/" << c.answered;
    EXPECT_EQ(doc.hops.back().times, c.answered);
    // Each earlier hop: ten probes, its router's burst spent by the sixth,
    // so one silence there, one more probe for it and two at half a token;
    // the silent hop: its silence and two more probes.
    const size_t before = (size_t)((c.hop - 1) * 13 + c.answered);
    ASSERT_EQ(fake.calls.size(), before + 3) << c.hop << "/" << c.answered;
    // Within 2 x -w + 2.5 s of the first silence.
    const int64_t first_silence = fake.calls[before].at + ticks(0.3);
    EXPECT_LE(fake.now - first_silence, ticks(2 * 0.3 + 2.5)) << c.hop << "/" << c.answered;
    EXPECT_GE(fake.calls[before + 2].at - fake.calls[before].at, ticks(3.0));
  }
}

TEST_F(ration, a_silence_is_no_gap_until_the_hop_stays_silent) {
  // Routers whose rule our count does not know, and losses: every route
  // whole, each silence asked again once a refill's time has passed.
  struct rule_case {
    const char *what;
    int64_t burst;
    int64_t interval_ms;
    bool rations;
    int lose_after; // an answer lost once, at r1
  };
  const rule_case cases[] = {
      {"burst of 1, 1 a second", 1, 1000, true, -1},
      {"burst of 2, 1 a second", 2, 1000, true, -1},
      {"burst of 3, 2 s refill", 3, 2000, true, -1},
      {"burst of 2, 10 a second", 2, 100, true, -1},
      {"one loss, at its first answer", 32, 5, false, 0},
      {"one loss, later", 32, 5, false, 7},
      {"one loss at a Linux router", 6, 1000, true, 2},
  };
  for (const rule_case &c : cases) {
    fake_reset();
    settings.no_names = true;
    settings.hop_interval = 0;
    settings.reply_timeout = 300;
    play_route({"10.0.1.1", "10.0.2.1"}, c.rations);
    fake.routers[0].burst = c.burst;
    fake.routers[0].interval_ms = c.interval_ms;
    fake.routers[0].lose_after = c.lose_after;
    for (int host = 0; host < 6; ++host) {
      captured run = trace_with(destination, "d");
      const document_seen doc = read_document(run.out);
      EXPECT_EQ(doc.ending, "closed") << c.what << " " << host << run.out;
    }
    EXPECT_EQ(fake.routers[0].errors_sent, 18) << c.what;
  }
}

TEST_F(ration, a_probe_sent_ahead_and_answered_by_another_router_leaves_its_budget) {
  settings.reply_timeout = 300;
  // r9 is known to ration, and rested: its whole budget is there.
  settings.probe_count = 10;
  play_route({"10.9.9.1"});
  ASSERT_EQ(read_document(trace_with(destination, "d").out).ending, "closed");
  fake.now += ticks(10.0);
  // r1 at hop 1 now, spent: its next probe goes ahead of its mark.
  settings.probe_count = 7;
  play_route({"10.0.1.1"});
  ASSERT_EQ(read_document(trace_with(destination, "d").out).ending, "closed");
  fake.now += ticks(0.6);
  // The route moves: hop 1 is r9 again.
  settings.probe_count = 6;
  play_route({"10.9.9.1"});
  fake.sleeps.clear();
  const size_t before = fake.calls.size();
  const int64_t started = fake.now;
  ASSERT_EQ(read_document(trace_with(destination, "d").out).ending, "closed");
  // The first probe went ahead, with r1's short wait; r9 answered it, and
  // its other five answers are still due at once.
  EXPECT_LT(fake.calls[before].timeout, 300u);
  EXPECT_EQ(fake.calls.size() - before, 6u + 6u);
  // (No wait for a refill: a token is counted with Linux's jiffies, and a
  // probe at a rationing router waits its turn, 100 ms at most.)
  for (DWORD ms : fake.sleeps) EXPECT_LT(ms, 100u);
  EXPECT_LT(fake.now - started, ticks(0.1));
}

TEST_F(ration, what_a_slower_time_taught_is_gone_within_a_minute) {
  // A router that, for a while, rationed to 2 at once and one every 2 s (a
  // fault, or another machine's traffic), then keeps Linux's rule again: a
  // run a minute later is as fast as one on a fresh table.
  settings.probe_count = 10;
  settings.reply_timeout = 300;
  const auto timed_trace = [] {
    const int64_t started = fake.now;
    EXPECT_EQ(read_document(trace_with(destination, "d").out).ending, "closed");
    return fake.now - started;
  };
  play_route({"10.0.1.1"});
  const int64_t fresh = timed_trace();
  fake_reset();
  settings.no_names = true;
  settings.hop_interval = 0;
  settings.probe_count = 10;
  settings.reply_timeout = 300;
  play_route({"10.0.1.1"});
  fake.routers[0].burst = 2;
  fake.routers[0].interval_ms = 2000;
  timed_trace();
  fake.now += ticks(61.0);
  play_route({"10.0.1.1"});
  const int64_t later = timed_trace();
  EXPECT_LE(later, fresh + ticks(0.1)) << later << " " << fresh;
}

TEST_F(ration, routers_not_seen_to_ration_are_never_slowed) {
  settings.probe_count = 10;
  play_route({"10.0.1.1", "10.0.2.1", "10.0.3.1"}, false);
  for (int i = 0; i < 20; ++i) {
    captured run = trace_with(destination, "d");
    EXPECT_EQ(read_document(run.out).ending, "closed") << i;
  }
  EXPECT_EQ(fake.calls.size(), 20u * 40u);
  EXPECT_EQ(nonzero_sleeps(), 0u);
  // Nothing reads the clock but the probes and their tokens, and nothing
  // sleeps.
  size_t readings = 0;
  for (const std::string &event : fake.events) readings += event == "QueryPerformanceCounter";
  EXPECT_EQ(readings, 3u * 20u * 40u);
}

TEST_F(ration, a_rationing_router_keeps_its_place_while_many_others_pass) {
  settings.probe_count = 10;
  settings.reply_timeout = 100;
  play_route({"10.9.9.1"});
  captured marked = trace_with(destination, "d");
  ASSERT_EQ(read_document(marked.out).ending, "closed");
  // Twice as many responders as the table has places, none seen to ration.
  settings.probe_count = 1;
  settings.hop_limit = 255;
  for (int run = 0; run < 2 * ration_table_size / 250; ++run) {
    std::vector<std::string> names;
    for (int i = 0; i < 250; ++i)
      names.push_back("10." + std::to_string(100 + run) + "." + std::to_string(i / 200) + "." +
                      std::to_string(i % 200 + 1));
    std::vector<const char *> route;
    for (const std::string &name : names) route.push_back(name.c_str());
    play_route(route);
    fake.now += ticks(2.0);
    captured passing = trace_with(destination, "d");
    EXPECT_EQ(read_document(passing.out).ending, "closed") << run;
  }
  // The marked router is still known: its probes wait for its tokens, and
  // none goes unanswered.
  fake.now += ticks(1.0);
  settings.probe_count = 10;
  play_route({"10.9.9.1"});
  const size_t before = fake.calls.size();
  captured again = trace_with(destination, "d");
  EXPECT_EQ(read_document(again.out).ending, "closed") << again.out;
  EXPECT_EQ(fake.calls.size() - before, 10u + 10u);
}

TEST_F(ration, an_unreachable_answer_spends_the_budget_too) {
  settings.probe_count = 1;
  settings.reply_timeout = 300;
  play_route({"10.0.1.1"});
  // Linux's rule for "no route": 2 at once, then one every 2 s.
  fake.routers[0].status = IP_DEST_NET_UNREACHABLE;
  fake.routers[0].burst = 2;
  fake.routers[0].interval_ms = 2000;
  for (int i = 0; i < 8; ++i) {
    captured run = trace_with(destination, "d");
    const document_seen doc = read_document(run.out);
    EXPECT_EQ(doc.ending, "closed") << i << run.out;
    ASSERT_EQ(doc.hops.size(), 1u);
    EXPECT_EQ(doc.hops[0].ip, "10.0.1.1");
  }
  // The third trace met r1 without budget and probed once more at half a
  // token (unanswered) and at a whole one, and a later one at half a token
  // again (unanswered too); every other one waited for two tokens, or took
  // the one kept back right after.  Six answers after the burst: 12 s is
  // the least, and one interval more for the token kept back.
  EXPECT_EQ(fake.calls.size(), 11u);
  EXPECT_GE(fake.now, ticks(12.0));
  EXPECT_LT(fake.now, ticks(14.5));
}

// ---- one table for every run, and budgets learned ----------------------------

// A new process of the same user: its own state gone, the shared room kept.
void start_another_run() {
  ration_reset();
  ration_start();
}

TEST_F(ration, runs_one_after_another_pace_themselves_as_one_run_does) {
  // (the room is offered, traces that close)
  // Without it, each run meets r1 empty at once: a silence, asked again.
  const std::pair<bool, int> cases[] = {{true, 5}, {false, 5}};
  for (const auto &c : cases) {
    fake_reset();
    settings.no_names = true;
    settings.hop_interval = 0;
    counter_frequency = fake.frequency;
    fake.room_refused = !c.first;
    play_route({"10.0.1.1", "10.0.2.1", "10.0.3.1"});
    int closed = 0;
    for (int i = 0; i < 5; ++i) {
      start_another_run();
      captured run = trace_with(destination, "d");
      closed += read_document(run.out).ending == "closed";
    }
    EXPECT_EQ(closed, c.second) << c.first;
    EXPECT_EQ(fake.room_opens, 5) << c.first;
    if (!c.first) continue;
    // As one run of five hosts: 15 errors from r1, 6 at once and then one a
    // second, the one silence that teaches it, and two probes at half a
    // token, a token apart.
    size_t at_ttl[4] = {0, 0, 0, 0};
    for (const fake_echo_call &call : fake.calls) ++at_ttl[call.options.Ttl - 1];
    EXPECT_EQ(std::vector<size_t>(at_ttl, at_ttl + 4), std::vector<size_t>({18, 15, 15, 15}));
    EXPECT_LT(fake.now, ticks(3.0 + 9.0 + 0.5));
  }
}

TEST_F(ration, a_send_this_machine_refused_teaches_no_router_anything) {
  // Run after run, a host whose send this machine refuses (no route here)
  // after one whose first hop rations, ten probes a hop: the refusals are
  // no silences of that router, nor kept from an answer by other runs at
  // it, so the refused hop is asked again twice, within 2 x -w + 2.5 s.
  counter_frequency = fake.frequency;
  settings.reply_timeout = 2000;
  settings.probe_count = 10;
  play_route({"10.0.1.1"});
  for (int i = 0; i < 4; ++i) {
    start_another_run();
    trace_with(destination, "d");
    const size_t before = fake.calls.size();
    const int64_t started = fake.now;
    for (int k = 0; k < 3; ++k) script_reply(0, "0.0.0.0", 0, 0, IP_DEST_NET_UNREACHABLE);
    captured run = trace_with("192.0.2.99", "refused");
    const document_seen doc = read_document(run.out);
    EXPECT_EQ(doc.ending, "error") << i << run.out;
    ASSERT_EQ(doc.hops.size(), 1u) << i;
    EXPECT_EQ(doc.hops[0].times, 0) << i;
    EXPECT_EQ(fake.calls.size() - before, 3u) << i;
    EXPECT_LE(fake.now - started, ticks(2 * 2.0 + 2.5)) << i;
  }
}

TEST_F(ration, a_room_left_by_an_earlier_boot_holds_up_no_probe) {
  // A room on a disk folder outlives a reboot, and the counter starts
  // again near zero: every time the room holds then lies in the future.
  counter_frequency = fake.frequency;
  fake.now = ticks(3600.0 * 24 * 30); // a month of uptime
  settings.probe_count = 10;
  settings.reply_timeout = 300;
  start_another_run();
  play_route({"10.0.1.1", "10.0.2.1"});
  ASSERT_EQ(read_document(trace_with(destination, "d").out).ending, "closed");
  // The host boots again; its routers' budgets are full.
  fake.now = ticks(20.0);
  play_route({"10.0.1.1", "10.0.2.1"});
  fake.sleeps.clear();
  start_another_run();
  const int64_t started = fake.now;
  captured run = trace_with(destination, "d");
  EXPECT_EQ(read_document(run.out).ending, "closed") << run.out;
  // As a first run would: each router's four errors past its burst, and
  // the token it keeps back; no wait longer than two tokens' time.
  EXPECT_LT(fake.now - started, ticks(10.2));
  for (DWORD ms : fake.sleeps) EXPECT_LE(ms, 2100u);
}

TEST_F(ration, every_table_operation_holds_the_lock) {
  counter_frequency = fake.frequency;
  ration_start();
  settings.probe_count = 10;
  play_route({"10.0.1.1"});
  const long before = fake.room_locks;
  captured run = trace_with(destination, "d");
  ASSERT_EQ(read_document(run.out).ending, "closed");
  // Each probe locks to take its token and to book its outcome, and each
  // wait locks again to look: never more than a few times a probe.
  const long locks = fake.room_locks - before;
  EXPECT_GE(locks, 2 * (long)fake.calls.size());
  EXPECT_LE(locks, 2 * (long)fake.calls.size() + 2 * (long)nonzero_sleeps());
}

TEST_F(ration, a_room_that_holds_nonsense_neither_stalls_nor_stops_a_trace) {
  counter_frequency = fake.frequency;
  ration_start();
  settings.probe_count = 10;
  settings.reply_timeout = 300;
  play_route({"10.0.1.1", "10.0.2.1"});
  ASSERT_EQ(read_document(trace_with(destination, "d").out).ending, "closed");
  // Whatever another process of the user may have left in the room: every
  // byte after each router's key (its address and family) overwritten.
  for (uint8_t fill : {(uint8_t)0xFF, (uint8_t)0x80, (uint8_t)0x00}) {
    uint8_t *bytes = (uint8_t *)fake.room.data();
    const size_t size = fake.room.size() * sizeof fake.room[0];
    int found = 0;
    for (const char *router : {"10.0.1.1", "10.0.2.1"}) {
      uint8_t key[17] = {};
      const IPAddr address = address_of(router);
      memcpy(key, &address, 4);
      key[16] = address_family_ipv4;
      // The budgets come first in the room: the first place that holds the
      // key is the router's budget (the hops' memory holds it too).
      for (size_t at = 0; at + 64 <= size; at += 8)
        if (memcmp(bytes + at, key, sizeof key) == 0 && bytes[at + 17] == 1) {
          memset(bytes + at + 18, fill, 40);
          ++found;
          break;
        }
    }
    ASSERT_EQ(found, 2);
    fake.sleeps.clear();
    captured run = trace_with(destination, "d");
    EXPECT_EQ(read_document(run.out).ending, "closed") << (int)fill << run.out;
    for (DWORD ms : fake.sleeps) EXPECT_LE(ms, 4100u) << (int)fill;
  }
}

TEST_F(ration, budgets_fit_routers_that_ration_otherwise) {
  struct rule_case {
    const char *what;
    int64_t interval_ms;
    int64_t burst;
    bool destination; // the destination rations its echo replies
  };
  const rule_case cases[] = {
      {"2 s refill", 2000, 6, false},
      {"250 ms refill", 250, 6, false},
      {"burst of 5, 10 a second", 100, 5, false},
      {"echo replies, 6 at once and then 1 a second", 1000, 6, true},
  };
  for (const rule_case &c : cases) {
    fake_reset();
    settings.no_names = true;
    settings.hop_interval = 0;
    settings.probe_count = 10;
    settings.reply_timeout = 500;
    play_route({"10.0.1.1", destination});
    fake.routers[1].status = IP_SUCCESS;
    fake.routers[1].rations = c.destination;
    fake_router &rationing = fake.routers[c.destination ? 1 : 0];
    rationing.interval_ms = c.interval_ms;
    rationing.burst = c.burst;
    for (int host = 0; host < 3; ++host) {
      captured run = trace_with(destination, "d");
      const document_seen doc = read_document(run.out);
      EXPECT_EQ(doc.ending, "closed") << c.what << " " << host << run.out;
    }
    EXPECT_EQ(rationing.errors_sent, 30) << c.what;
    // The least any prober could take is the answers after the burst, one
    // interval each; a few silences that teach the rule come on top.
    const double least = (double)((30 - c.burst) * c.interval_ms) / 1000.0;
    EXPECT_LT(fake.now, ticks(least * 1.25 + 3 * 0.5 + 1.0)) << c.what;
  }
}

TEST_F(ration, one_lost_error_at_routers_that_do_not_ration_costs_little) {
  // (answers before the loss, documents that close): early on, or once r2
  // has answered far beyond any rationing router's rule, its silence is
  // asked again and answered: no gap.
  const std::pair<int, int> cases[] = {{10, 30}, {80, 30}};
  for (const auto &c : cases) {
    fake_reset();
    settings.no_names = true;
    settings.hop_interval = 0;
    settings.probe_count = 3;
    settings.reply_timeout = 1000;
    play_route({"10.0.1.1", "10.0.2.1", "10.0.3.1"}, false);
    fake.routers[1].lose_after = c.first;
    int closed = 0;
    for (int host = 0; host < 30; ++host) {
      captured run = trace_with(destination, "d");
      closed += read_document(run.out).ending == "closed";
    }
    EXPECT_EQ(closed, c.second) << c.first;
    // The lost answer's own wait and its refill's time, then little: not a
    // second for every later probe to r2 (that would be 50 s).
    EXPECT_LT(fake.now, ticks(1.0 + 1.05 + 2.0)) << c.first;
  }
}

TEST_F(ration, answers_lost_while_a_silence_is_asked_again_teach_its_router_nothing) {
  // r2 rations by Linux's rule and loses its answer after `lose_after`
  // (having spent its token on it), and again at the probe that asks the
  // silence again: the hop's third probe is answered, and r2 is paced as
  // before, at one a second, for every later probe.
  struct loss_case {
    int lose_after;
    int lose_count;
  };
  const loss_case cases[] = {{4, 1}, {4, 2}, {14, 1}, {14, 2}, {24, 2}};
  for (const loss_case &c : cases) {
    fake_reset();
    settings.no_names = true;
    settings.hop_interval = 0;
    settings.probe_count = 3;
    settings.reply_timeout = 1000;
    play_route({"10.0.1.1", "10.0.2.1", "10.0.3.1"});
    fake.routers[1].lose_after = c.lose_after;
    fake.routers[1].lose_count = c.lose_count;
    int closed = 0;
    for (int host = 0; host < 10; ++host) {
      captured run = trace_with(destination, "d");
      closed += read_document(run.out).ending == "closed";
    }
    EXPECT_EQ(closed, 10) << c.lose_after << "x" << c.lose_count;
    EXPECT_EQ(fake.routers[1].errors_sent, 30) << c.lose_after << "x" << c.lose_count;
    // 30 errors from each router, 6 at once and then one a second: 24 s is
    // the least; the losses' own waits and a few seconds come on top, not a
    // slower pace for the rest of the run.
    EXPECT_LT(fake.now, ticks(24.0 + 3 * 1.0 + 4.0)) << c.lose_after << "x" << c.lose_count;
  }
}

TEST_F(ration, an_ipv6_probe_never_waits_on_an_ipv4_routers_budget) {
  settings.probe_count = 10;
  play_route({"10.0.1.1"});
  captured four = trace_with(destination, "d");
  ASSERT_EQ(read_document(four.out).ending, "closed");
  // r1 is now known to ration and has no token left; hop 1 of an IPv6
  // trace is another router.
  const size_t sleeps = nonzero_sleeps();
  settings.probe_count = 3;
  script_route({"2001:db8:1::1", "2001:db8:9::9"}, 3);
  captured six = trace_with("2001:db8:9::9", "d6");
  EXPECT_EQ(read_document(six.out).ending, "closed") << six.out;
  EXPECT_EQ(nonzero_sleeps(), sleeps);
}

// ---- unreachable answers, scripted ------------------------------------------

std::string hop_text(int count, int times, const char *ip) {
  std::string text = "\t<hop>\n\t\t<count>" + std::to_string(count) + "</count>\n";
  for (int i = 0; i < times; ++i) text += "\t\t<ms>0.250</ms>\n";
  return text + "\t\t<hostname>!Unknown!</hostname>\n\t\t<ip>" + ip + "</ip>\n\t</hop>\n";
}

class unreachable : public ration {};

TEST_F(unreachable, ends_the_route_at_its_hop_with_the_answer_kept) {
  struct stop_case {
    const char *what;
    int hop;        // where the unreachable answer comes
    int earlier;    // probes of that hop answered with time exceeded before it
    const char *from;
    ULONG status;
  };
  const stop_case cases[] = {
      {"router, first probe", 3, 0, "10.0.3.1", IP_DEST_NET_UNREACHABLE},
      {"router, second probe", 2, 1, "10.0.2.1", IP_DEST_HOST_UNREACHABLE},
      {"router, last probe", 2, 2, "10.0.2.1", IP_DEST_PROHIBITED},
      {"router at hop 1", 1, 0, "10.0.1.1", IP_DEST_UNREACHABLE},
      {"destination, first probe", 3, 0, destination, IP_DEST_PORT_UNREACHABLE},
      {"destination, later probe", 3, 1, destination, IP_DEST_PROT_UNREACHABLE},
      {"scope", 2, 0, "10.0.2.1", IP_DEST_SCOPE_MISMATCH},
  };
  for (const stop_case &c : cases) {
    for (bool quiet : {false, true}) {
      fake_reset();
      settings.no_names = true;
      settings.quiet = quiet;
      const std::vector<const char *> routers = {"10.0.1.1", "10.0.2.1", "10.0.3.1"};
      std::string expected = DOC_OPENING "<traceroute>\n\t<target>d</target>\n";
      for (int hop = 1; hop < c.hop; ++hop) {
        script_route({routers[hop - 1]}, 3);
        expected += hop_text(hop, quiet ? 0 : 3, routers[hop - 1]);
      }
      for (int i = 0; i < c.earlier; ++i) script_reply(1, c.from);
      script_status(c.status, c.from);
      // Never asked for: no later probe of the hop, no later hop.
      script_route({"10.0.9.9", destination}, 3);
      expected += hop_text(c.hop, quiet ? 0 : c.earlier + 1, c.from) + DOC_CLOSING;
      captured run = trace_with(destination, "d");
      EXPECT_EQ(run.out, expected) << c.what << (quiet ? ", quiet" : "");
      EXPECT_EQ(fake.calls.size(), (size_t)(3 * (c.hop - 1) + c.earlier + 1)) << c.what;
    }
  }
}

TEST_F(unreachable, names_the_node_of_the_hop_as_any_hop) {
  settings.no_names = false;
  fake.names[address_of("10.0.1.1")] = "r1.test";
  script_status(IP_DEST_NET_UNREACHABLE, "10.0.1.1");
  captured run = trace_with(destination, "d");
  EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>d</target>\n"
                                 "\t<hop>\n\t\t<count>1</count>\n\t\t<ms>0.250</ms>\n"
                                 "\t\t<hostname>r1.test</hostname>\n\t\t<ip>10.0.1.1</ip>\n"
                                 "\t</hop>\n" DOC_CLOSING);
  EXPECT_EQ(fake.reverse_lookups, std::vector<IPAddr>({address_of("10.0.1.1")}));
}

TEST_F(unreachable, other_answers_go_on_as_before) {
  for (ULONG status : {(ULONG)IP_TTL_EXPIRED_TRANSIT, (ULONG)IP_TTL_EXPIRED_REASSEM,
                       (ULONG)IP_PARAM_PROBLEM, (ULONG)IP_SOURCE_QUENCH,
                       (ULONG)IP_TIME_EXCEEDED, (ULONG)IP_GENERAL_FAILURE}) {
    fake_reset();
    settings.no_names = true;
    for (int i = 0; i < 3; ++i) script_status(status, "10.0.1.1");
    script_route({destination}, 3);
    captured run = trace_with(destination, "d");
    EXPECT_EQ(run.out, DOC_OPENING "<traceroute>\n\t<target>d</target>\n" +
                           hop_text(1, 3, "10.0.1.1") + hop_text(2, 3, destination) +
                           DOC_CLOSING)
        << status;
  }
}

TEST(status, says_unreachable_for_every_unreachable_status_and_no_other) {
  const ULONG yes[] = {IP_DEST_NET_UNREACHABLE, IP_DEST_HOST_UNREACHABLE,
                       IP_DEST_PROT_UNREACHABLE, IP_DEST_PORT_UNREACHABLE,
                       IP_DEST_NO_ROUTE,        IP_DEST_ADDR_UNREACHABLE,
                       IP_DEST_PROHIBITED,      IP_DEST_UNREACHABLE,
                       IP_DEST_SCOPE_MISMATCH};
  const ULONG no[] = {IP_SUCCESS,          IP_BUF_TOO_SMALL,      IP_REQ_TIMED_OUT,
                      IP_BAD_REQ,          IP_TTL_EXPIRED_TRANSIT, IP_TTL_EXPIRED_REASSEM,
                      IP_PARAM_PROBLEM,    IP_SOURCE_QUENCH,       IP_HOP_LIMIT_EXCEEDED,
                      IP_TIME_EXCEEDED,    IP_GENERAL_FAILURE,     11001,
                      11006,               11039,                  11046};
  for (ULONG s : yes) EXPECT_TRUE(status_says_unreachable(s)) << s;
  for (ULONG s : no) EXPECT_FALSE(status_says_unreachable(s)) << s;
}

} // namespace
