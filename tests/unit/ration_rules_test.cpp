// The rules of a responder's budget, one row a rule: a state, the events
// that come, and the state (or the decision) they leave.  The clock ticks
// in nanoseconds; times in a row are milliseconds.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <utility>
#include <vector>

#include "trace/ration_rules.h"

namespace {

const int64_t frequency = 1000000000;

int64_t ms(double value) { return (int64_t)(value * 1000000.0); }

ration_clock at(double when_ms) { return ration_clock{ms(when_ms), frequency}; }

enum field {
  burst,
  interval_ms,
  rations,
  settled,
  streak,
  credit, // ms of it
  credit_at,
  marked_at,
  answered_since,
  spent, // ticks
  ahead_until,
  quick_ms,
  mark_kind,
  doubted,
  doubted_ahead,
  credit_now, // expected only: the credit at the row's last clock, ms
};

typedef std::vector<std::pair<field, int64_t>> fields;

void set(ration_state *state, field which, int64_t value) {
  switch (which) {
  case burst: state->burst = (uint8_t)value; break;
  case interval_ms: state->interval_ms = (int32_t)value; break;
  case rations: state->rations = (uint8_t)value; break;
  case settled: state->settled = (uint8_t)value; break;
  case streak: state->streak = (uint8_t)value; break;
  case credit: state->credit = value == INT64_MIN || value == INT64_MAX ? value : ms((double)value); break;
  case credit_at: state->credit_at = value == INT64_MIN || value == INT64_MAX ? value : ms((double)value); break;
  case marked_at: state->marked_at = ms((double)value); break;
  case answered_since: state->answered_since = (int32_t)value; break;
  case spent: state->spent = value; break;
  case ahead_until: state->ahead_until = ms((double)value); break;
  case quick_ms: state->quick_ms = (int32_t)value; break;
  case mark_kind: state->mark_kind = (uint8_t)value; break;
  case doubted: state->doubted = (uint8_t)value; break;
  case doubted_ahead: state->doubted_ahead = (uint8_t)value; break;
  case credit_now: break;
  }
}

int64_t get(const ration_state *state, field which, const ration_clock *clock) {
  switch (which) {
  case burst: return state->burst;
  case interval_ms: return state->interval_ms;
  case rations: return state->rations;
  case settled: return state->settled;
  case streak: return state->streak;
  case credit: return state->credit / ms(1);
  case credit_at: return state->credit_at / ms(1);
  case marked_at: return state->marked_at / ms(1);
  case answered_since: return state->answered_since;
  case spent: return state->spent;
  case ahead_until: return state->ahead_until / ms(1);
  case quick_ms: return state->quick_ms;
  case mark_kind: return state->mark_kind;
  case doubted: return state->doubted;
  case doubted_ahead: return state->doubted_ahead;
  case credit_now: return ration_credit(state, clock) / ms(1);
  }
  return 0;
}

// A probe's events, as the table books them.
ration_event took(double when) {
  ration_event event;
  memset(&event, 0, sizeof event);
  event.kind = ration_took;
  event.at = ms(when);
  return event;
}

// For a probe planned with this credit (ms): a whole token by default.
ration_event gave_back(double when, double credit_ms = 1000) {
  ration_event event = took(when);
  event.kind = ration_gave_back;
  event.credit = ms(credit_ms);
  return event;
}

// An answer to a probe sent at `when` that waited `ms` for it, planned
// with this credit (ms); quick: sent ahead of the mark.
ration_event answered(double when, double credit_ms, bool quick = false, bool expected = true,
                      double answer_ms = 0.25) {
  ration_event event = took(when);
  event.kind = ration_answered;
  event.sent_at = ms(when);
  event.ended_at = ms(when + answer_ms);
  event.expected = expected;
  event.quick = quick;
  event.had_token = credit_ms >= 1010;
  event.credit = ms(credit_ms);
  event.ms = answer_ms;
  return event;
}

// No answer to a probe sent at `when`, after a wait of 300 ms.
ration_event silent(double when, double credit_ms, bool had_token, int tries = 0,
                    bool quick = false, bool streaking = false, int64_t spent_then = 0) {
  ration_event event = took(when);
  event.kind = ration_silent;
  event.sent_at = ms(when);
  event.ended_at = ms(when + 300);
  event.had_token = had_token;
  event.credit = ms(credit_ms);
  event.tries = tries;
  event.quick = quick;
  event.streaking = streaking;
  event.spent = spent_then;
  event.paced = true;
  return event;
}

// The same event, its plan read the credit `ms_before` its probe went.
ration_event planned_before(ration_event event, double ms_before) {
  event.planned_at = event.sent_at - ms(ms_before);
  return event;
}

// A silence of a probe paced at interval_ms (0: the responder's now),
// planned with this many answers since a mark found this way.
ration_event paced_silent(double when, double credit_ms, int32_t interval_ms,
                          int32_t answered_since, uint8_t kind = mark_plain) {
  ration_event event = silent(when, credit_ms, true);
  event.interval_ms = interval_ms;
  event.answered_since = answered_since;
  event.mark_kind = kind;
  return event;
}

struct rule_row {
  const char *rule;
  bool ipv6;
  uint8_t kind;
  fields start;       // set on Linux's fresh state at time 0
  std::vector<ration_event> events;
  double end_ms;      // the clock after the events
  fields expected;
};

TEST(ration_rules, each_rule_leaves_its_state) {
  const int64_t two = ms(2000); // two IPv4 intervals, as spent ticks
  const rule_row rows[] = {
      {"an IPv4 router starts as Linux: 6 at once, then one a second", false, kind_error, {}, {},
       0, {{burst, 6}, {interval_ms, 1000}, {credit, 6000}, {rations, 0}}},
      {"an IPv4 router's no-route errors: 2 at once, then one every 2 s", false,
       kind_unreachable, {}, {}, 0, {{burst, 2}, {interval_ms, 2000}, {credit, 4000}}},
      {"an IPv6 router: 6 at once, then one each 100 ms", true, kind_error, {}, {}, 0,
       {{burst, 6}, {interval_ms, 100}, {credit, 600}}},
      {"a token costs one interval, and its ticks are counted", false, kind_error, {},
       {took(0), took(0)}, 0, {{credit, 4000}, {spent, two}}},
      {"the credit grows with the clock", false, kind_error, {{credit, 0}},
       {}, 2500, {{credit_now, 2500}}},
      {"no more than the burst", false, kind_error, {{credit, 0}}, {}, 60000,
       {{credit_now, 6000}}},
      {"a booking earlier than the last counts from the last", false, kind_error, {},
       {took(100), took(50)}, 100, {{credit, 4000}, {credit_at, 100}}},
      {"a token given back for another router's answer", false, kind_error, {{credit, 0}},
       {gave_back(0)}, 0, {{credit, 1000}, {spent, -ms(1000)}}},
      {"a probe sent without a token by our count draws nothing from it", false, kind_error,
       {{credit, 0}}, {took(0)}, 0, {{credit, 0}, {spent, 0}}},
      {"nor gives anything back", false, kind_error, {{credit, 0}}, {gave_back(0, 0)}, 0,
       {{credit, 0}, {spent, 0}}},
      {"part of a token: that part", false, kind_error, {{credit, 400}}, {took(0)}, 0,
       {{credit, 0}, {spent, ms(400)}}},
      {"an answer well beyond our count: one more in its burst", false, kind_error,
       {{credit, 0}}, {answered(0, 0)}, 0, {{burst, 7}, {interval_ms, 1000}}},
      {"beyond the largest burst: it refills twice as fast", false, kind_error,
       {{burst, most_burst}, {credit, 0}}, {answered(0, 0)}, 0,
       {{burst, most_burst}, {interval_ms, 500}}},
      {"an answer to a probe sent blind teaches no burst: booked late, others took since",
       false, kind_error, {{credit, 0}}, {answered(0, 0, false, false)}, 0,
       {{burst, 6}, {interval_ms, 1000}, {credit, 0}}},
      {"an answer at a token by our count teaches nothing", false, kind_error, {},
       {answered(0, 6000)}, 0, {{burst, 6}, {interval_ms, 1000}, {streak, 0}}},
      {"an answer ahead of a mark found at once after another: the interval it showed", false,
       kind_error, {{rations, 1}, {marked_at, 0}, {credit, 0}, {mark_kind, mark_after_ahead}},
       {answered(600, 600, true)}, 600,
       {{interval_ms, 600}, {streak, 1}, {rations, 1}, {credit, 0}}},
      {"an answer ahead of a mark found by a silence alone: most of a token may have been left",
       false, kind_error, {{rations, 1}, {marked_at, 0}, {credit, 0}},
       {answered(600, 600, true)}, 600,
       {{interval_ms, 1000}, {streak, 1}, {rations, 1}, {credit, 0}}},
      {"with answers between: no faster than they show", false, kind_error,
       {{rations, 1}, {marked_at, 0}, {answered_since, 2}}, {answered(1800, 600, true)}, 1800,
       {{interval_ms, 900}}},
      {"never below half the interval at a step", false, kind_error,
       {{rations, 1}, {marked_at, 0}, {answered_since, 3}}, {answered(600, 600, true)}, 600,
       {{interval_ms, 500}}},
      {"more answers ahead in a row than its burst: it does not ration", false, kind_error,
       {{rations, 1}, {streak, 6}}, {answered(600, 600, true)}, 600,
       {{interval_ms, least_interval_ms}, {rations, 0}, {streak, 0}}},
      {"an answer ahead from another router: booked as any answer", false, kind_error,
       {{rations, 1}, {marked_at, 0}}, {answered(600, 600, true, false)}, 600,
       {{interval_ms, 1000}, {streak, 0}, {credit, 5000}, {rations, 1}}},
      {"an answer's time sets the wait ahead: four times it", false, kind_error, {},
       {answered(0, 6000, false, true, 12.0)}, 0, {{quick_ms, 58}}},
      {"a silence with the whole budget left teaches nothing", false, kind_error, {},
       {silent(0, 6000, true)}, 300, {{burst, 6}, {rations, 0}, {credit, 6000}}},
      {"a silence after two answers: empty, its burst doubted (a loss as likely)", false,
       kind_error, {{credit, 4000}}, {silent(0, 4000, true)}, 300,
       {{burst, 6}, {rations, 1}, {marked_at, 0}, {credit, 300}, {doubted, 1}}},
      {"a second one soon after, two tokens short: a burst of two", false, kind_error,
       {{rations, 1}, {marked_at, -5000}, {doubted, 1}, {answered_since, 2}, {credit, 4010}},
       {silent(0, 4010, true)}, 300,
       {{burst, 2}, {rations, 1}, {marked_at, 0}, {credit, 300}, {doubted, 0}}},
      {"a second one after one answer of six: a burst of two at least", false, kind_error,
       {{doubted, 1}, {credit, 5000}}, {silent(0, 5000, true)}, 300,
       {{burst, 2}, {rations, 1}, {doubted, 0}}},
      {"a doubt answered doubt_answers times since: doubted anew, no lesson", false,
       kind_error, {{doubted, 1}, {answered_since, doubt_answers}, {credit, 4000}},
       {silent(0, 4000, true)}, 300, {{burst, 6}, {doubted, 1}, {rations, 1}}},
      {"two silences with the whole budget left teach nothing", false, kind_error,
       {{doubted, 1}}, {silent(0, 6000, true), silent(400, 6000, true)}, 700,
       {{burst, 6}, {rations, 0}, {doubted, 1}}},
      {"a silence with one token and none kept back: a slower refill", false, kind_error,
       {{rations, 1}, {credit, 1010}, {doubted_ahead, 1}}, {silent(0, 1010, true)}, 300,
       {{interval_ms, 2000}, {settled, 1}, {doubted_ahead, 0}, {rations, 1}}},
      {"a silence with a token kept back as well: counted from empty, the pace kept", false,
       kind_error, {{rations, 1}, {credit, 2010}, {marked_at, -5000}}, {silent(0, 2010, true)}, 300,
       {{interval_ms, 1000}, {settled, 0}, {rations, 1}, {credit, 300}, {marked_at, 0}}},
      {"a silence at the token kept back: another took it, counted from empty", false,
       kind_error, {{rations, 1}, {settled, 1}, {credit, 1010}, {marked_at, -5000}},
       {[] {
         ration_event event = silent(0, 1010, true);
         event.check = true;
         return event;
       }()},
       300, {{interval_ms, 1000}, {settled, 1}, {credit, 300}, {marked_at, 0}}},
      {"a silence paced to a count carried on since the mark: the count set anew, no slower",
       false, kind_error, {{rations, 1}, {marked_at, -5000}, {credit, 1010}},
       {paced_silent(0, 1010, 1000, 3)}, 300,
       {{interval_ms, 1000}, {settled, 0}, {rations, 1}, {marked_at, 0}, {credit, 300},
        {mark_kind, mark_paced}}},
      {"again within a burst of answers after that: a slower refill", false, kind_error,
       {{rations, 1}, {credit, 1010}, {mark_kind, mark_paced}},
       {paced_silent(0, 1010, 1000, 2, mark_paced)}, 300, {{interval_ms, 2000}, {settled, 1}}},
      {"past a burst of answers: the count set anew again", false, kind_error,
       {{rations, 1}, {credit, 1010}, {mark_kind, mark_paced}},
       {paced_silent(0, 1010, 1000, 6, mark_paced)}, 300, {{interval_ms, 1000}, {settled, 0}}},
      {"paced at an interval slowed since: twice the one it was paced to, no more", false,
       kind_error, {{rations, 1}, {settled, 1}, {interval_ms, 2000}, {credit, 2010}},
       {paced_silent(0, 1010, 1000, 0)}, 300, {{interval_ms, 2000}, {settled, 1}}},
      {"a silence planned before the mark another's set: its burst, no slower refill", true,
       kind_error, {{rations, 1}, {credit, 150}, {doubted, 1}, {answered_since, 5}}, {[] {
         ration_event event = silent(0, 150, true);
         event.paced = false;
         event.burst = 6;
         return event;
       }()},
       300, {{burst, 5}, {interval_ms, 100}, {settled, 0}, {rations, 1}}},
      {"IPv6, nothing answered since the mark, the token kept back silent too: slower", true,
       kind_error, {{rations, 1}, {settled, 1}, {marked_at, 0}, {credit, 110}}, {[] {
         ration_event event = silent(200, 110, true);
         event.check = true;
         event.tried_ahead = true;
         event.interval_ms = 100;
         return event;
       }()},
       500, {{interval_ms, 200}, {rations, 1}}},
      {"IPv4 alike: another spender may have taken it, no slower", false, kind_error,
       {{rations, 1}, {settled, 1}, {marked_at, 0}, {credit, 1010}}, {[] {
         ration_event event = silent(2000, 1010, true);
         event.check = true;
         event.interval_ms = 1000;
         return event;
       }()},
       2300, {{interval_ms, 1000}, {rations, 1}}},
      {"a silence asked again teaches no slower refill", false, kind_error,
       {{rations, 1}, {credit, 1010}}, {silent(0, 1010, true, 1)}, 300,
       {{interval_ms, 1000}, {settled, 0}, {rations, 1}}},
      {"a silence without a token marks it empty", false, kind_error, {{credit, 200}},
       {silent(0, 200, false)}, 300, {{rations, 1}, {credit, 300}, {burst, 6}}},
      {"what others took since the probe's token is not there", false, kind_error,
       {{credit, 0}, {spent, ms(2000)}}, {silent(0, 0, false, 0, false, false, ms(1000))}, 300,
       {{rations, 1}, {credit, 0}}},
      {"a silence ahead, just after an answer ahead: empty now", false, kind_error,
       {{rations, 1}, {marked_at, -5000}, {streak, 2}}, {silent(0, 700, false, 0, true, true)},
       300, {{marked_at, 0}, {credit, 300}, {streak, 0}, {settled, 0}}},
      {"a silence ahead at once after an answer ahead: it held less than half", false,
       kind_error, {{rations, 1}, {marked_at, -5000}, {streak, 1}},
       {silent(0, 200, false, 0, true, true)}, 300, {{mark_kind, mark_after_ahead}}},
      {"sent long after its plan (a stalled process): it may have held most of a token",
       false, kind_error, {{rations, 1}, {marked_at, -5000}, {streak, 1}},
       {planned_before(silent(1000, 100, false, 0, true, true), 300)}, 1300,
       {{mark_kind, mark_plain}, {marked_at, 1000}}},
      {"a silence ahead at half a token, once: none ahead till the next token's half",
       false, kind_error, {{rations, 1}, {ahead_until, 400}},
       {silent(0, 600, false, 0, true, false)}, 300,
       {{settled, 0}, {doubted_ahead, 1}, {ahead_until, 1000}, {interval_ms, 1000}}},
      {"a second one: the interval is about right", false, kind_error,
       {{rations, 1}, {doubted_ahead, 1}, {ahead_until, 400}},
       {silent(0, 600, false, 0, true, false)}, 300,
       {{settled, 1}, {ahead_until, 0}, {interval_ms, 1000}}},
      {"a probe with its token silent after one ahead was: settled too", false, kind_error,
       {{rations, 1}, {marked_at, -5000}, {doubted_ahead, 1}, {credit, 1010}},
       {silent(0, 1010, true, 1)}, 300, {{settled, 1}, {doubted_ahead, 0}, {interval_ms, 1000}}},
      {"an answer ahead takes the doubt back", false, kind_error,
       {{rations, 1}, {marked_at, 0}, {doubted_ahead, 1}, {credit, 0}},
       {answered(600, 600, true)}, 600, {{doubted_ahead, 0}}},
      {"a silence ahead where none was seen: it rations as counted", true, kind_error,
       {{credit, 0}}, {silent(0, 0, false, 0, true, false)}, 300,
       {{rations, 1}, {marked_at, 0}, {settled, 0}}},
      {"a probe ahead holds the next one back", false, kind_error, {},
       {[] {
         ration_event event = took(0);
         event.kind = ration_went_ahead;
         event.timeout_ms = 20;
         return event;
       }()},
       0, {{ahead_until, 30}}},
  };
  for (const rule_row &row : rows) {
    const ration_clock start = at(0);
    ration_state state = ration_fresh(row.ipv6, row.kind, &start);
    for (const auto &change : row.start) set(&state, change.first, change.second);
    for (const ration_event &event : row.events) {
      const ration_clock clock = at((double)(event.ended_at > event.at ? event.ended_at : event.at) /
                                    (double)ms(1));
      state = ration_next(&state, &event, &clock);
    }
    const ration_clock end = at(row.end_ms);
    for (const auto &want : row.expected)
      EXPECT_EQ(get(&state, want.first, &end), want.second) << row.rule << " (field " << want.first
                                                            << ")";
  }
}

struct decide_row {
  const char *rule;
  bool ipv6; // tried ahead before any mark
  fields start;
  bool may_wait;
  double now_ms;
  bool had_token;
  bool quick;
  uint32_t wait_ms;
  uint32_t timeout_ms;
  bool check = false;       // takes the token kept back
  bool asked_again = false; // the probe confirms a silence
  int later = 0; // probes of its hop still to come
};

TEST(ration_rules, each_rule_decides_what_a_probe_does) {
  const decide_row rows[] = {
      {"with its budget, at once", false, {}, true, 0, true, false, 0, 300},
      {"never seen to ration: at once, token or not", false, {{credit, 0}}, true, 0, false, false, 0,
       300},
      {"marked and short of two tokens: waits for them, one to keep back", false,
       {{rations, 1}, {settled, 1}, {credit, 0}}, true, 0, false, false, 2010, 300},
      {"unless it may not wait", false, {{rations, 1}, {settled, 1}, {credit, 0}}, false, 0, false,
       false, 0, 300},
      {"a burst of one: its one token is enough", false, {{rations, 1}, {burst, 1}, {credit, 1000}},
       true, 0, true, false, 0, 300},
      {"half a token, the interval unknown: one probe ahead, a short wait", false, {{rations, 1}, {credit, 600}}, true, 0, false, true, 0, 20},
      {"settled: never ahead", false, {{rations, 1}, {settled, 1}, {credit, 0}}, true, 600, false,
       false, 1410, 300},
      {"one ahead at a time", false, {{rations, 1}, {credit, 600}, {ahead_until, 10}}, true, 0, false,
       false, 1410, 300},
      {"right after its own token, the one kept back: at once, with the short wait", false,
       {{rations, 1}, {settled, 1}, {credit, 1500}}, true, 100, true, false, 0, 20, true},
      {"a jiffy short of the one kept back: waits for the jiffy alone", false,
       {{rations, 1}, {settled, 1}, {credit, 1000}}, true, 0, false, false, 10, 300},
      {"half an interval after its own token: waits for two again", false,
       {{rations, 1}, {settled, 1}, {credit, 1000}}, true, 500, false, false, 510, 300},
      {"a burst of two: the first probe waits for both", false,
       {{rations, 1}, {settled, 1}, {burst, 2}, {credit, 0}}, true, 600, false, false, 1400, 300},
      {"a burst of two: its last token right after the first", false,
       {{rations, 1}, {settled, 1}, {burst, 2}, {credit, 1000}}, true, 0, true, false, 0, 20, true},
      {"a silence asked again: one token is enough", false,
       {{rations, 1}, {settled, 1}, {credit, 1010}}, true, 0, true, false, 0, 300, false, true},
      {"a silence asked again: never the token kept back", false,
       {{rations, 1}, {settled, 1}, {credit, 500}}, true, 0, false, false, 510, 300, false, true},
      {"short of half a token: waits for half", false, {{rations, 1}, {credit, 200}}, true, 0, false,
       false, 300, 300},
      {"after an answer ahead, the next goes at once", false, {{rations, 1}, {credit, 0}, {streak, 1}},
       true, 0, false, true, 0, 20},
      {"IPv6, never seen to ration, no token by our count: ahead, a short wait", true,
       {{credit, 0}}, true, 0, false, true, 0, 20},
      {"IPv4: at once with its whole wait", false, {{credit, 0}}, true, 0, false, false, 0, 300},
      {"IPv4, a silence asked again with no token by Linux's count: waits for one", false,
       {{credit, 0}}, true, 0, false, false, 1010, 300, false, true},
      {"IPv6 with a probe ahead out: waits for what it shows", true,
       {{credit, 0}, {ahead_until, 10}}, true, 0, false, false, 10, 300},
      {"IPv6 with a probe ahead out: or for the token, if that comes first", true,
       {{credit, 995}, {ahead_until, 100}}, true, 0, false, false, 15, 300},
      {"two tokens, more of its hop to come: one nearer its hop's end goes first", false,
       {{rations, 1}, {settled, 1}, {credit, 2015}}, true, 0, true, false, 35, 300, false, false,
       2},
      {"at most four turns later", false, {{rations, 1}, {settled, 1}, {credit, 2010}}, true, 0,
       true, false, 80, 300, false, false, 9},
      {"the last of its hop: at once", false, {{rations, 1}, {settled, 1}, {credit, 2015}}, true,
       0, true, false, 0, 300, false, false, 0},
      {"short of its tokens, more to come: its turn on top", false,
       {{rations, 1}, {settled, 1}, {credit, 0}}, true, 0, false, false, 2050, 300, false, false,
       2},
      {"asked again: one token and its turn", false, {{rations, 1}, {settled, 1}, {credit, 1015}},
       true, 0, true, false, 35, 300, false, true, 2},
      {"never seen to ration: no turn", false, {{credit, 1015}}, true, 0, true, false, 0, 300,
       false, false, 2},
      {"a burst of one: never past its whole budget", false,
       {{rations, 1}, {settled, 1}, {burst, 1}, {credit, 1000}}, true, 0, true, false, 0, 300,
       false, false, 2},
  };
  for (const decide_row &row : rows) {
    const ration_clock start = at(0);
    ration_state state = ration_fresh(false, kind_error, &start);
    for (const auto &change : row.start) set(&state, change.first, change.second);
    const ration_clock now = at(row.now_ms);
    const ration_decision decision =
        ration_decide(&state, row.may_wait, row.asked_again, 300,
                      ration_turn(row.later, 0, 0), row.ipv6, &now);
    EXPECT_EQ(decision.had_token, row.had_token) << row.rule;
    EXPECT_EQ(decision.check, row.check) << row.rule;
    EXPECT_EQ(decision.quick, row.quick) << row.rule;
    EXPECT_EQ(decision.wait_ms, row.wait_ms) << row.rule;
    EXPECT_EQ(decision.timeout_ms, row.timeout_ms) << row.rule;
  }
}

TEST(ration_rules, a_stored_state_is_input_every_value_checked) {
  // Whatever another process of the user, or the user, left in the table:
  // a rule no run would learn starts again; every other value is brought
  // within its range, so that no sum, product or division of the rules
  // breaks (the sanitizer build runs this too).
  struct stored_row {
    const char *what;
    fields stored;
    fields expected;
  };
  const stored_row rows[] = {
      {"no burst", {{burst, 0}}, {{burst, 6}, {credit, 6000}}},
      {"a burst past any router's", {{burst, 200}}, {{burst, 6}}},
      {"a negative interval", {{interval_ms, -1}}, {{interval_ms, 1000}}},
      {"the largest interval", {{interval_ms, INT32_MAX}}, {{interval_ms, 1000}}},
      {"no wait ahead", {{quick_ms, 0}}, {{quick_ms, quick_least_ms}}},
      {"a wait ahead of a day", {{quick_ms, INT32_MAX}}, {{quick_ms, quick_most_ms}}},
      {"times ahead of every clock", {{credit_at, INT64_MAX}, {rations, 1}},
       {{rations, 0}, {credit, 6000}}},
      {"a huge negative credit", {{credit, INT64_MIN}}, {{credit, 0}}},
      {"a credit past the burst", {{credit, INT64_MAX}}, {{credit, 6000}}},
      {"a credit time long past", {{credit_at, INT64_MIN}, {credit, 0}},
       {{credit, 6000}, {credit_at, 1000000}}},
      {"a count of -1 answers", {{answered_since, -1}}, {{answered_since, 0}}},
      {"a count past any run's", {{answered_since, INT32_MAX}}, {{answered_since, most_answered}}},
      {"flags of any byte", {{rations, 0x80}, {settled, 0xff}, {marked_at, 999000}},
       {{rations, 1}, {settled, 1}}},
      {"a mark older than its life: Linux's rule again", {{rations, 1}, {marked_at, 900000},
       {burst, 2}, {interval_ms, 2000}}, {{rations, 0}, {burst, 6}, {interval_ms, 1000}}},
      {"a mark within its life stays", {{rations, 1}, {marked_at, 950000}, {burst, 2}},
       {{rations, 1}, {burst, 2}}},
      {"a mark older than its life, its budget still drawn on: Linux's pace, the count kept",
       {{rations, 1}, {marked_at, 900000}, {burst, 2}, {interval_ms, 2000}, {credit, 1500},
        {settled, 0}, {answered_since, 40}},
       {{rations, 1}, {burst, 6}, {interval_ms, 1000}, {settled, 1}, {credit, 1500},
        {marked_at, 1000000}, {answered_since, 0}}},
  };
  for (const stored_row &row : rows) {
    const ration_clock start = at(0);
    ration_state stored = ration_fresh(false, kind_error, &start);
    stored.credit_at = ms(1000000); // stored at the clock's time
    for (const auto &change : row.stored) set(&stored, change.first, change.second);
    const ration_clock now = at(1000000);
    const ration_state state = ration_checked(&stored, false, kind_error, &now);
    for (const auto &want : row.expected)
      EXPECT_EQ(get(&state, want.first, &now), want.second) << row.what;
    // And the rules run on it, each event, without a fault.
    const ration_event events[] = {took(1000000),
                                   answered(1000000, 0, true),
                                   answered(1000000, 0),
                                   silent(1000000, 6000, true),
                                   silent(1000000, 0, false, 1, true, true, INT64_MIN),
                                   gave_back(1000000)};
    ration_state after = state;
    for (const ration_event &event : events) {
      after = ration_next(&after, &event, &now);
      EXPECT_GE(after.credit, 0) << row.what;
      EXPECT_LE(after.credit, ration_full(&after, frequency)) << row.what;
      EXPECT_GE(after.burst, 1) << row.what;
      EXPECT_GE(after.interval_ms, (int32_t)least_interval_ms) << row.what;
      const ration_decision decision = ration_decide(&after, true, false, 300, 40, true, &now);
      EXPECT_LE(decision.wait_ms, (uint32_t)(most_burst * most_interval_ms)) << row.what;
    }
  }
}

TEST(ration_rules, a_spent_count_at_its_limit_wraps) {
  const ration_clock now = at(0);
  ration_state state = ration_fresh(false, kind_error, &now);
  state.spent = INT64_MAX;
  const ration_event event = took(0);
  state = ration_next(&state, &event, &now);
  EXPECT_EQ((uint64_t)state.spent, (uint64_t)INT64_MAX + (uint64_t)ms(1000));
}

TEST(ration_rules, a_silent_hop_is_asked_again_at_its_times) {
  // (silences so far, -w, the last silent probe's send): when the next goes.
  struct confirm_row {
    int tries;
    int32_t reply_timeout_ms;
    double last_sent_ms;
    double at_ms;
  };
  // The first silent probe went at 0; its wait ended at -w.
  const confirm_row rows[] = {
      {1, 300, 0, 1050},       // a 1 s refill has grown since it went
      {1, 3000, 0, 1050},      // (already past when its long wait ends)
      {2, 300, 1050, 3030},    // "no route": 2 s more after the first asked again
      {2, 1000, 2200, 3250},   // but never within 1050 ms of the one before
      {2, 300, 5000, 3030},    // and never past the span, whatever the waits
      // A responder seen to ration, asked past the span: others' runs may
      // keep it empty that long.
      {3, 300, 3030, 8000},    // 8 s after the first
      {3, 3000, 7500, 8550},   // never within 1050 ms of the one before
      {4, 300, 8000, 20000},   // and 20 s after it
      {4, 3000, 19500, 20550},
  };
  for (const confirm_row &row : rows) {
    const int64_t first_end = ms(row.reply_timeout_ms);
    EXPECT_EQ(ration_confirm_at(row.tries, 0, ms(row.last_sent_ms), first_end,
                                row.reply_timeout_ms, frequency),
              ms(row.at_ms))
        << row.tries << " " << row.reply_timeout_ms << " " << row.last_sent_ms;
  }
  // A hop silent for good: its last probe ends within 2 x -w + 2.5 s of
  // the first silence, for any -w.
  for (int32_t timeout : {0, 300, 1000, 3000, 300000}) {
    const int64_t first_end = ms(timeout);
    const int64_t second = ration_confirm_at(1, 0, 0, first_end, timeout, frequency);
    const int64_t second_sent = second > first_end ? second : first_end;
    const int64_t second_end = second_sent + ms(timeout);
    int64_t third = ration_confirm_at(2, 0, second_sent, first_end, timeout, frequency);
    if (third < second_end) third = second_end;
    EXPECT_LE(third + ms(timeout) - first_end, ms(2.0 * timeout + 2500)) << timeout;
  }
}

TEST(ration_rules, a_silence_at_a_responder_seen_to_ration_is_asked_again_longer) {
  // Nobody known, a responder that never held back, and one that did
  // (another user's runs at it, which pace to its whole refill, take every
  // token as it grows for as long as they last).
  const ration_clock now = at(0);
  ration_state unknown;
  memset(&unknown, 0, sizeof unknown);
  EXPECT_EQ(ration_confirmations_of(&unknown), 2);
  ration_state state = ration_fresh(false, kind_error, &now);
  EXPECT_EQ(ration_confirmations_of(&state), 2);
  const ration_event event = silent(0, 1000, true);
  state = ration_next(&state, &event, &now);
  ASSERT_EQ(state.rations, 1);
  EXPECT_EQ(ration_confirmations_of(&state), 4);
  // One that rations and answers others since its mark, at a later probe
  // of the hop: as long.
  ration_state fresh = ration_fresh(false, kind_error, &now);
  ration_state answering = state;
  answering.answered_since = 3;
  EXPECT_EQ(ration_confirmations_now(&fresh, &answering, false), 4);
  EXPECT_EQ(ration_confirmations_now(&fresh, &state, false), 2);
  EXPECT_EQ(ration_confirmations_now(&fresh, &fresh, false), 2);
  EXPECT_EQ(ration_confirmations_now(&fresh, &fresh, true), 4);
  // What a hop that stayed silent taught is given back; its mark only
  // while nobody else is answered.
  ration_state taught = answering;
  taught.interval_ms = 2000;
  taught.settled = 1;
  ration_state back = ration_without_lessons(&taught, &fresh);
  EXPECT_EQ(back.interval_ms, 1000);
  EXPECT_EQ(back.settled, 0);
  EXPECT_EQ(back.rations, 1);
  taught.answered_since = 0;
  back = ration_without_lessons(&taught, &fresh);
  EXPECT_EQ(back.rations, 0);
}

// Linux's budget for one peer (inet_peer_xrlim_allow) in ms jiffies: 6 at
// once, then one a second; a probe it refuses costs it nothing.
struct linux_peer {
  int64_t tokens;
  int64_t last;
};

bool peer_allows(linux_peer *peer, int64_t now) {
  const int64_t jiffy = now / ms(1) * ms(1);
  int64_t tokens = peer->tokens + (jiffy - peer->last);
  if (tokens > ms(6000)) tokens = ms(6000);
  peer->last = jiffy;
  const bool allowed = tokens >= ms(1000);
  peer->tokens = allowed ? tokens - ms(1000) : tokens;
  return allowed;
}

// A hop's silences as the probe loop counts them: free tries for probes
// sent ahead or at the token kept back, then its confirmations.
struct hop_silences {
  int tries, free_tries;
  bool asking; // waits for the time to ask a silence again
  int64_t first_sent, first_end, last_sent;
};

// Whether the hop's next probe waits for its time to ask again: then *now
// moves to it.
bool waits_to_ask(hop_silences *h, int64_t *now, uint32_t timeout_ms) {
  if (!h->asking) return false;
  h->asking = false;
  const int64_t at = ration_confirm_at(h->tries, h->first_sent, h->last_sent, h->first_end,
                                       (int32_t)timeout_ms, frequency);
  if (at <= *now) return false;
  *now = at;
  return true;
}

// A silence of the probe sent at `sent`: whether the hop has now stayed
// silent past its confirmations.
bool stays_silent(hop_silences *h, bool free_probe, int64_t sent, int64_t ended,
                  int confirmations) {
  if (free_probe && h->free_tries < ration_most_free_tries) {
    ++h->free_tries;
    return false;
  }
  if (h->tries == 0) {
    h->first_sent = sent;
    h->first_end = ended;
  }
  h->last_sent = sent;
  h->asking = true;
  return ++h->tries > confirmations;
}

// What a probe planned now by `decision` at the responder's state `before`
// carries to its booking, as the table's probe loop fills it; it goes now
// unless the caller sends it later.
ration_event planned_event(const ration_decision *decision, const ration_state *before,
                           int64_t spent, int64_t now) {
  ration_event event;
  memset(&event, 0, sizeof event);
  event.at = now;
  event.planned_at = now;
  event.sent_at = now;
  event.quick = decision->quick;
  event.check = decision->check;
  event.streaking = decision->streaking;
  event.had_token = decision->had_token;
  event.credit = decision->credit;
  event.spent = spent;
  event.interval_ms = before->interval_ms;
  event.answered_since = before->answered_since;
  event.mark_kind = before->mark_kind;
  event.timeout_ms = decision->timeout_ms;
  return event;
}

// A probe planned at `state` now: false while it waits for its tokens (then
// *now moves past the wait); else its token is taken, or its turn ahead
// booked, as the table does when the probe goes.
bool plan_at(ration_state *state, bool asked_again, uint32_t timeout_ms, uint32_t turn_ms,
             int64_t *now, const ration_clock *clock, ration_decision *decision) {
  *decision = ration_decide(state, true, asked_again, timeout_ms, turn_ms, false, clock);
  if (decision->wait_ms > 0) {
    *now += ms(decision->wait_ms);
    return false;
  }
  ration_event event;
  memset(&event, 0, sizeof event);
  event.kind = decision->quick ? ration_went_ahead : ration_took;
  event.at = *now;
  event.timeout_ms = decision->timeout_ms;
  *state = ration_next(state, &event, clock);
  return true;
}

// One user's run through that router: its own budget, probes one after
// another as trace/ration.cpp sends them, each silence asked again at its
// times until the hop's silence ends the route.
struct spender {
  ration_state state;
  bool known; // the hop has answered it before
  int64_t now;
  int left;   // probes still to send
  bool cut;   // a route ended at a gap
  hop_silences hop;
  ration_state seen;
  bool seen_yet;
};

const uint32_t reply_timeout_ms = 3000;

void spender_step(spender *s, linux_peer *peer) {
  const ration_clock start = {s->now, frequency};
  if (waits_to_ask(&s->hop, &s->now, reply_timeout_ms)) return;
  ration_decision decision;
  memset(&decision, 0, sizeof decision);
  decision.timeout_ms = reply_timeout_ms;
  ration_state before;
  memset(&before, 0, sizeof before);
  if (s->known) {
    before = s->state;
    if (!plan_at(&s->state, s->hop.tries > 0, reply_timeout_ms, 0, &s->now, &start, &decision))
      return;
  }
  if (!s->seen_yet) s->seen = before;
  s->seen_yet = true;
  ration_event event = planned_event(&decision, &before, s->state.spent, s->now);
  if (peer_allows(peer, s->now)) {
    event.kind = ration_answered;
    event.ended_at = s->now + ms(0.25);
    event.expected = s->known;
    event.ms = 0.25;
    const ration_clock end = {event.ended_at, frequency};
    if (!s->known) s->state = ration_fresh(false, kind_error, &end);
    s->known = true;
    s->state = ration_next(&s->state, &event, &end);
    s->now = event.ended_at + ms(0.5);
    --s->left;
    s->hop.tries = s->hop.free_tries = 0;
    s->seen_yet = false;
    return;
  }
  event.kind = ration_silent;
  event.ended_at = s->now + ms(decision.timeout_ms);
  event.tries = s->hop.tries;
  const ration_clock end = {event.ended_at, frequency};
  if (s->known) s->state = ration_next(&s->state, &event, &end);
  const int64_t sent = s->now;
  s->now = event.ended_at + ms(0.5);
  if (stays_silent(&s->hop, event.quick || event.check, sent, event.ended_at,
                   ration_confirmations_of(&s->seen))) {
    s->cut = true;
    s->left = 0;
  }
}

// Two users' runs at once through one router, each with a table of its own:
// neither sees the other's tokens, and a refused probe costs the router
// nothing.  Whichever starts first must leave the other a token, or pacing
// to the router's whole refill it keeps it empty for as long as it has
// probes, longer than a hop nobody has seen answer is asked.
TEST(ration_rules, two_spenders_that_cannot_see_each_other_both_get_through) {
  for (int offset_ms = 0; offset_ms <= 40; offset_ms += 4) {
    linux_peer peer = {ms(6000), -ms(60000)};
    spender users[2];
    memset(users, 0, sizeof users);
    users[1].now = ms(offset_ms);
    for (spender &s : users) s.left = 15;
    for (;;) {
      spender *next = nullptr;
      for (spender &s : users)
        if (s.left > 0 && (next == nullptr || s.now < next->now)) next = &s;
      if (next == nullptr) break;
      spender_step(next, &peer);
    }
    for (const spender &s : users) {
      EXPECT_FALSE(s.cut) << offset_ms;
      // 30 answers, 6 at once and then one a second: 24 s is the least.
      EXPECT_LT(s.now, ms(2 * 24000)) << offset_ms;
    }
  }
}

TEST(ration_rules, a_hop_silent_for_good_teaches_its_router_nothing) {
  // A black hole behind a router: the hop's first silence and the two that
  // confirm it, with the router as other runs left it; once the gap is
  // confirmed, what they taught is given back, so that the router's other
  // routes go at its pace once the fault is gone.
  struct hole_row {
    const char *before;
    fields start;
  };
  const hole_row rows[] = {
      {"fresh", {}},
      {"fresh, two tokens spent", {{credit, 4000}}},
      {"marked and paced", {{rations, 1}, {settled, 1}, {marked_at, -5000}, {credit, 1010}}},
      {"marked, a silence doubted just before",
       {{rations, 1}, {marked_at, -5000}, {doubted, 1}, {answered_since, 1}, {credit, 1010}}},
      {"marked, a paced silence just before",
       {{rations, 1}, {marked_at, -5000}, {mark_kind, mark_paced}, {answered_since, 1},
        {credit, 1010}}},
      {"a probe ahead doubted", {{rations, 1}, {marked_at, -5000}, {doubted_ahead, 1}}},
      {"a burst of two learned", {{rations, 1}, {marked_at, -5000}, {burst, 2}, {credit, 2000}}},
  };
  const field kept[] = {burst, interval_ms, rations, settled, marked_at, mark_kind, doubted,
                        doubted_ahead};
  for (const hole_row &row : rows) {
    const ration_clock start = at(0);
    ration_state before = ration_fresh(false, kind_error, &start);
    for (const auto &change : row.start) set(&before, change.first, change.second);
    const double credit_ms = (double)(ration_credit(&before, &start) / ms(1));
    const ration_event events[] = {silent(0, credit_ms,
                                          ration_credit(&before, &start) >= ms(1010)),
                                   silent(1050, 0, false, 1), silent(2500, 0, false, 2)};
    ration_state state = before;
    for (const ration_event &event : events) {
      const ration_clock clock = at((double)event.ended_at / (double)ms(1));
      state = ration_next(&state, &event, &clock);
    }
    const ration_state back = ration_without_lessons(&state, &before);
    const ration_clock end = at(2800);
    for (field which : kept)
      EXPECT_EQ(get(&back, which, &end), get(&before, which, &end))
          << row.before << " (field " << which << ")";
  }
}

// One run of many through one router, all sharing one table, as the
// processes of one user do: each plans its probe (and takes its token) when
// it goes, and books its answer or its silence when the reply or -w comes,
// so that others plan and book in between.
struct crowd_run {
  int64_t now;      // when its next step is due
  bool booking;     // the next step books the probe out
  bool sending;     // the next step sends it
  int left;         // probes still to send, 3 a hop
  uint32_t order;   // its place among runs as far along
  bool cut;         // its route ended at a gap
  hop_silences hop;
  ration_state seen;
  bool seen_yet;
  ration_event event; // the probe out
  ration_state before;
  uint32_t stalls;    // where its process stalls next (a loaded machine)
  bool watching;      // the hop's silence is asked again, and its router
  uint16_t answers;   // had answered this many in all when it began
};

// How long a run's process stalls at its next step, up to most_us: a
// loaded machine runs each process late, by turns.
int64_t stall_of(crowd_run *r, int64_t most_us) {
  if (most_us <= 0) return 0;
  r->stalls = r->stalls * 1103515245u + 12345u;
  return ms((double)((r->stalls >> 8) % (uint32_t)most_us) / 1000.0);
}

struct crowd_table {
  ration_state state;
  bool known; // the hop has answered someone
};

void crowd_send(crowd_run *r, linux_peer *peer, int64_t stall_us);

void crowd_step(crowd_run *r, crowd_table *table, linux_peer *peer, uint32_t timeout_ms,
                int64_t stall_us = 0) {
  if (r->sending) {
    crowd_send(r, peer, stall_us);
    return;
  }
  const ration_clock clock = {r->now, frequency};
  if (r->booking) {
    r->booking = false;
    ration_event event = r->event;
    if (event.kind == ration_answered) {
      if (!table->known) table->state = ration_fresh(false, kind_error, &clock);
      table->known = true;
      table->state = ration_next(&table->state, &event, &clock);
      r->now += ms(0.5);
      --r->left;
      r->hop.tries = r->hop.free_tries = 0;
      r->seen_yet = false;
      r->watching = false;
      return;
    }
    event.tries = r->hop.tries;
    if (event.expected) table->state = ration_next(&table->state, &event, &clock);
    r->now += ms(0.5);
    const bool free_probe = event.quick || event.check;
    if (event.expected && !r->watching &&
        !(free_probe && r->hop.free_tries < ration_most_free_tries)) {
      r->watching = true;
      r->answers = r->before.answers;
    }
    const bool meanwhile = r->watching && table->state.answers != r->answers;
    if (stays_silent(&r->hop, free_probe, event.sent_at, event.ended_at,
                     ration_confirmations_now(&r->seen, &r->before, meanwhile))) {
      r->cut = true;
      r->left = 0;
    }
    return;
  }
  if (waits_to_ask(&r->hop, &r->now, timeout_ms)) return;
  ration_decision decision;
  memset(&decision, 0, sizeof decision);
  decision.timeout_ms = timeout_ms;
  ration_state before;
  memset(&before, 0, sizeof before);
  const bool known = table->known;
  if (known) {
    before = table->state;
    if (!plan_at(&table->state, r->hop.tries > 0, timeout_ms,
                 ration_turn((r->left - 1) % 3, r->order, 0), &r->now, &clock, &decision))
      return;
  }
  if (!r->seen_yet) r->seen = before;
  r->seen_yet = true;
  r->before = before;
  ration_event &event = r->event;
  event = planned_event(&decision, &before, table->state.spent, r->now);
  event.expected = known;
  // Its token taken, the process may stall before the probe goes.
  r->now += stall_of(r, stall_us);
  event.sent_at = r->now;
  r->sending = true;
}

// The probe goes out: the router answers or not; the process may stall
// before it books what came.
void crowd_send(crowd_run *r, linux_peer *peer, int64_t stall_us) {
  ration_event &event = r->event;
  r->sending = false;
  if (peer_allows(peer, r->now)) {
    event.kind = ration_answered;
    event.ended_at = r->now + ms(0.25);
    event.ms = 0.25;
  } else {
    event.kind = ration_silent;
    event.ended_at = r->now + ms(event.timeout_ms);
  }
  r->now = event.ended_at + stall_of(r, stall_us);
  r->booking = true;
}

// Ten runs started together through one Linux router, one table between
// them: they spend its burst before anything is known, meet it empty, and
// must learn its refill as it is, not a faster one from a part of a token
// left, nor a slower one from probes booked after others'.  Every route
// whole, and the router's answers at about its pace, also on a loaded
// machine where each process stalls between its steps (up to 600 ms):
// answers booked after the tokens of probes planned later, a probe sent
// long after its plan.
TEST(ration_rules, runs_started_together_at_one_table_all_get_through) {
  for (int64_t stall_us : {0, 5000, 30000, 100000, 300000, 600000})
  for (uint32_t timeout_ms : {1500u, 3000u}) {
    for (int spread_us = 0; spread_us <= 900; spread_us += 100) {
      linux_peer peer = {ms(6000), -ms(60000)};
      crowd_table table;
      memset(&table, 0, sizeof table);
      crowd_run runs[10];
      memset(runs, 0, sizeof runs);
      for (int i = 0; i < 10; ++i) {
        runs[i].now = ms(spread_us / 1000.0 * i);
        runs[i].left = 3;
        runs[i].order = (uint32_t)(i * 7);
        runs[i].stalls = (uint32_t)(i * 7919 + spread_us);
      }
      for (;;) {
        crowd_run *next = nullptr;
        for (crowd_run &r : runs)
          if ((r.left > 0 || r.booking || r.sending) && (next == nullptr || r.now < next->now))
            next = &r;
        if (next == nullptr) break;
        crowd_step(next, &table, &peer, timeout_ms, stall_us);
      }
      int64_t end = 0;
      for (const crowd_run &r : runs) {
        EXPECT_FALSE(r.cut) << timeout_ms << " " << spread_us << " stall " << stall_us;
        if (r.now > end) end = r.now;
      }
      // 30 answers, 6 at once and then one a second: 24 s is the least.
      EXPECT_LT(end, ms(24000 * 1.5)) << timeout_ms << " " << spread_us << " stall " << stall_us;
    }
  }
}

TEST(ration_rules, a_probe_that_waited_long_takes_its_turn_first) {
  // (probes of its hop to come, its place, ms waited): its turn.
  EXPECT_EQ(ration_turn(0, 0, 0), 0u);
  EXPECT_EQ(ration_turn(2, 7, 0), 47u);
  EXPECT_EQ(ration_turn(9, 19, 0), 99u);
  EXPECT_EQ(ration_turn(2, 7, 1000), 45u);
  EXPECT_EQ(ration_turn(9, 19, 10000), 79u);
  EXPECT_EQ(ration_turn(9, 19, 60000), 0u);
}

TEST(ration_rules, times_convert_without_overflow) {
  EXPECT_EQ(ration_ticks_of_ms(INT32_MAX, frequency), (int64_t)INT32_MAX * 1000000);
  EXPECT_EQ(ration_ms_of_ticks(-5, frequency), 0u);
  EXPECT_EQ(ration_ms_of_ticks(1, frequency), 1u);
  EXPECT_EQ(ration_ms_of_ticks(INT64_MAX, frequency), 86400000u);
}

} // namespace
