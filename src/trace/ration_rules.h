// The rules of one responder's budget, apart from where budgets are kept
// (trace/ration.cpp): what a probe may do now, and the state that an event
// leaves, as pure functions of the state, the event and the clock.
//
// A budget is kept the way Linux keeps it (inet_peer_xrlim_allow): as
// credit in time, at most burst intervals' worth, growing with the clock;
// each answer costs one interval.  The time is in counter ticks; burst and
// interval are learned per responder, starting from Linux's.  A state read
// from the table the user's runs share is input like any other:
// ration_checked makes every value one the rules can use.
#ifndef HOPSCOPE_TRACE_RATION_RULES_H
#define HOPSCOPE_TRACE_RATION_RULES_H

#include <stdint.h>

enum : uint8_t { kind_none = 0, kind_error = 1, kind_unreachable = 2, kind_echo = 3 };

enum {
  linux_burst = 6,
  most_burst = 32,
  least_interval_ms = 5,
  most_interval_ms = 4000,
  // A probe sent ahead of a mark waits no longer than this, or four times
  // the responder's last answer, for its answer.
  quick_least_ms = 20,
  quick_most_ms = 60000,
  // A mark that nothing confirmed for this long is dropped, and with it
  // all that was learned of that responder: a fault, or runs that
  // overlapped, slow it no longer than this.
  mark_life_ms = 60000,
  // Where probes wait for a rationing responder's token, one with more of
  // its hop still to come takes it this much later for each such probe
  // (at most ration_most_turns), and traces as far along take turns by a
  // fixed order within it: the trace nearest the end of the hop goes
  // first, so that traces at once leave a router one after another rather
  // than all at its end, and reach the next one at its pace.
  ration_turn_ms = 20,
  ration_most_turns = 4,
  // Each this many ms waited take one ms off a probe's turn.
  ration_turn_aging = 500,
  // The longest one probe waits for its tokens in all.
  most_wait_ms = 60000,
  most_answered = 1000000,
  doubt_answers = 3,
};

// A silence ends a route only once the hop stays silent at this many more
// probes: the first sent 1050 ms after the silent one (Linux's IPv4 refill,
// with its jiffies; IPv6's 100 ms and faster filters within it), the next
// 3030 ms after it, each at least 1050 ms after the one before.  The next
// covers a 2 s refill (slower routers) and Linux's "no route" errors: their
// route check takes a second's tokens even when the ICMP limit then drops
// the message, so after the first probe that asked again the router needs
// 2 s of its own.  Each is due within ration_confirm_span_ms of the first
// silence's end plus the waits of the probes between, so a hop silent for
// good ends the route within 2 x -w + 2.5 s of its first silence.  Probes
// sent ahead of a mark, whose silence is expected, count only past
// ration_most_free_tries.
enum {
  ration_confirmations = 2,
  ration_first_confirm_ms = 1050,
  ration_second_confirm_ms = 3030,
  ration_confirm_span_ms = 2430,
  ration_most_free_tries = 3,
};

// A responder seen to ration before the hop's first silence may be kept
// empty by spenders we cannot see: another user's runs, each pacing to its
// whole refill, take every token as it grows, whenever our probes come.  It
// is asked ration_shared_confirmations times more, 8 s and 20 s after the
// first silence (each at least 1050 ms after the one before), so that their
// runs can end or slow down first.
enum {
  ration_shared_confirmations = 2,
  ration_third_confirm_ms = 8000,
  ration_fourth_confirm_ms = 20000,
};

// When the next probe of a hop that was silent `tries` times may go: the
// first silent probe went at first_sent and its wait ended at first_end,
// the last at last_sent (counter ticks); reply_timeout_ms is -w.
int64_t ration_confirm_at(int tries, int64_t first_sent, int64_t last_sent, int64_t first_end,
                          int32_t reply_timeout_ms, int64_t frequency);

// How a silence found a responder empty: it may have held most of a token
// then, unless the silence came at once after an answer ahead (less than
// half); paced to our count, it says the count was wrong.
enum : uint8_t { mark_plain = 0, mark_after_ahead = 1, mark_paced = 2 };

// One responder's budget, one value.
struct ration_state {
  uint8_t rations; // seen to hold back an answer for lack of budget
  uint8_t settled; // its interval confirmed: no probe goes ahead of it
  uint8_t burst;
  uint8_t streak; // probes ahead of the mark answered in a row
  uint8_t mark_kind; // how the mark was found (mark_*)
  // A silence that a loss explains as well as a ration taught nothing yet:
  // the lesson waits for a second one (doubted: a smaller burst, soon
  // after it, before doubt_answers answers; doubted_ahead: a probe ahead
  // at half a token).
  uint8_t doubted;
  uint8_t doubted_ahead;
  int32_t interval_ms;
  int32_t quick_ms;
  int64_t credit;    // ticks' worth of tokens at credit_at
  int64_t credit_at; // counter reading
  int64_t marked_at;      // when a silence last found it empty
  int32_t answered_since; // answers since marked_at
  int64_t spent;          // ticks taken in all (it wraps), so that a late
                          // booking can tell what others took meanwhile
  int64_t ahead_until;    // a probe sent ahead of the mark waits till then
  uint16_t answers;       // answers in all, to any run (it wraps): whether
                          // it answered anyone since a silence of ours
};

struct ration_clock {
  int64_t now;       // counter reading
  int64_t frequency; // ticks a second, above 0
};

enum ration_event_kind {
  ration_took,      // a probe went with a token by our count, at `at`
  ration_went_ahead, // a probe went ahead of the mark, waiting timeout_ms
  ration_gave_back, // a token taken for a probe that another answered
  ration_answered,  // the probe's answer came from this responder
  ration_silent,    // the probe got no answer
};

// What happened, with what was known when the probe went out.
struct ration_event {
  int kind;
  int64_t at;       // ration_took, ration_gave_back: when
  int64_t sent_at;  // ration_answered, ration_silent: the probe's readings
  int64_t planned_at; // when its plan read the credit (0: as it was sent)
  int64_t ended_at;
  uint32_t timeout_ms; // ration_went_ahead
  bool expected;    // ration_answered: the responder the probe was planned for
  bool quick;       // sent ahead of the mark
  bool streaking;   // at once after another such probe was answered
  bool had_token;   // by our count
  bool check;       // it took the token kept for spenders we do not see
  bool short_also;  // the router's error budget had less than half left
  bool paced;       // planned once the responder was seen to ration
  int burst;        // the burst our count had then
  bool tried_ahead; // its responder is tried ahead before any mark (IPv6)
  int64_t credit;   // the responder's credit before the probe
  int64_t spent;    // its spent count after the probe's token
  int32_t interval_ms;    // ration_silent: the interval it was paced to (0: as now),
  int32_t answered_since; // the answers since the mark then,
  uint8_t mark_kind;      // and how that mark was found
  int tries;        // ration_silent: silences of this probe before
  double ms;        // ration_answered: the time reported
};

// What a probe to this responder may do now.
struct ration_decision {
  int64_t credit;     // before the probe
  bool had_token;
  bool quick;         // goes ahead of the mark
  bool streaking;
  bool check;         // takes the token kept back, waiting the quick wait
  uint32_t wait_ms;   // 0: it goes now
  uint32_t timeout_ms; // its wait for the answer
};

int64_t ration_ticks_of_ms(int64_t ms, int64_t frequency);
uint32_t ration_ms_of_ticks(int64_t ticks, int64_t frequency);

// A responder never seen: Linux's rule for its family and kind, full.
ration_state ration_fresh(bool ipv6, uint8_t kind, const ration_clock *clock);
// A stored state made safe to use: a rule no run of ours would have
// learned, or times ahead of every clock (a room kept across a reboot),
// start again; every other value is brought within its range.
ration_state ration_checked(const ration_state *stored, bool ipv6, uint8_t kind,
                            const ration_clock *clock);
int64_t ration_full(const ration_state *state, int64_t frequency);
int64_t ration_credit(const ration_state *state, const ration_clock *clock);
// Never seen to hold back, or long ago, and full again: its place may go.
bool ration_forgettable(const ration_state *state, const ration_clock *clock);

// A responder seen to ration may be drawn on by spenders we cannot see
// (another user's runs, each with a table of its own), whose probes at an
// empty router cost it nothing and so tell us nothing.  A probe there waits
// for two tokens, leaving one for them; the probe right after it takes
// that one with the quick wait, and its silence says another took it: our
// count is set to what is left, at no cost to the interval.  The rate is
// the router's refill all the same.
//
// A probe planned now, waiting for its token only when may_wait (and for
// one token alone when asked_again: a silence is confirmed in its time); its
// answer waited for up to timeout_ms.  ahead_unmarked: a responder never
// seen to ration is tried ahead too once our count has no token for it
// (IPv6, whose refill is a small part of any -w), one probe at a time; the
// others wait for what it shows, or for their token.  turn_ms: how much
// later than its tokens it takes them from a rationing responder
// (ration_turn).
ration_decision ration_decide(const ration_state *state, bool may_wait, bool asked_again,
                              uint32_t timeout_ms, uint32_t turn_ms, bool ahead_unmarked,
                              const ration_clock *clock);
// The turn of a probe with later_probes of its hop still to come, its
// trace's place in a fixed order among those as far along, that has
// waited waited_ms for its tokens so far.
uint32_t ration_turn(int later_probes, uint32_t order, int64_t waited_ms);
// The wait for a token alone (none when it is not known to ration, or
// without may_wait), whether there was one, and whether less than half the
// budget is left: for a budget drawn on beside another's.
uint32_t ration_token_wait(const ration_state *state, bool may_wait, const ration_clock *clock,
                           bool *had_token, bool *short_half);
// The state an event leaves.
ration_state ration_next(const ration_state *state, const ration_event *event,
                         const ration_clock *clock);
// What a hop that stayed silent taught, taken back: its pace as it was.
ration_state ration_without_lessons(const ration_state *state, const ration_state *before);
// How many more probes a hop's silence is asked again by, its responder's
// state `before` the first silent probe (none known: zeroed).
int ration_confirmations_of(const ration_state *before);
// The same, once its latest probe found it `latest`: a responder that
// rations and has answered others since its last mark (runs at once that
// pace to it, spending what grows), or that answered anyone since the
// hop's first silence (answered_meanwhile: it is not silent, others spend
// what grows), is asked as long as one seen to ration.
int ration_confirmations_now(const ration_state *before, const ration_state *latest,
                             bool answered_meanwhile);

#endif
