#include "trace/ration_rules.h"

#include <string.h>

enum {
  ipv4_interval_ms = 1000,
  ipv6_interval_ms = 100,
  // ip_error's defaults (error_burst 5 s, error_cost 1 s) on top of
  // icmp_ratelimit, both drawn from the same count: 2 at once, then one
  // every 2 s.
  route_error_burst = 2,
  route_error_interval_ms = 2000,
  // Linux counts in jiffies, as coarse as 10 ms (HZ=100): a token is taken
  // to be there once this much more has grown.
  margin_ms = 10,
};

// Split so that no product leaves 64 bits for any counter frequency below
// 9e15 and any ms a budget holds.
int64_t ration_ticks_of_ms(int64_t ms, int64_t frequency) {
  return ms / 1000 * frequency + ms % 1000 * frequency / 1000;
}

uint32_t ration_ms_of_ticks(int64_t ticks, int64_t frequency) {
  if (ticks <= 0) return 0;
  // A day at most: every wait is far below it.
  const int64_t day = frequency * 86400;
  if (ticks > day) ticks = day;
  return (uint32_t)((ticks / frequency) * 1000 + ((ticks % frequency) * 1000 + frequency - 1) / frequency);
}

int64_t ration_confirm_at(int tries, int64_t first_sent, int64_t last_sent, int64_t first_end,
                          int32_t reply_timeout_ms, int64_t frequency) {
  const int64_t after_last = last_sent + ration_ticks_of_ms(ration_first_confirm_ms, frequency);
  if (tries > ration_confirmations) {
    // Past the span: only a responder seen to ration is asked this late.
    const int64_t later =
        first_sent + ration_ticks_of_ms(tries > ration_confirmations + 1 ? ration_fourth_confirm_ms
                                                                         : ration_third_confirm_ms,
                                        frequency);
    return later > after_last ? later : after_last;
  }
  int64_t at = first_sent + ration_ticks_of_ms(ration_first_confirm_ms, frequency);
  if (tries > 1) {
    const int64_t slower = first_sent + ration_ticks_of_ms(ration_second_confirm_ms, frequency);
    at = slower > after_last ? slower : after_last;
  }
  // Never later than the span allows, whatever the waits between.
  const int64_t timeout = reply_timeout_ms > 0 ? reply_timeout_ms : 0;
  const int64_t latest = first_end + ration_ticks_of_ms(ration_confirm_span_ms, frequency) +
                         (tries > 1 ? ration_ticks_of_ms(timeout, frequency) : 0);
  return at < latest ? at : latest;
}

static int64_t ticks(int64_t ms, const ration_clock *clock) {
  return ration_ticks_of_ms(ms, clock->frequency);
}

static int64_t interval_of(const ration_state *state, int64_t frequency) {
  return ration_ticks_of_ms(state->interval_ms, frequency);
}

int64_t ration_full(const ration_state *state, int64_t frequency) {
  return state->burst * interval_of(state, frequency);
}

static int64_t credit_at(const ration_state *state, int64_t now, int64_t frequency) {
  const int64_t full = ration_full(state, frequency);
  const int64_t grown = now > state->credit_at ? now - state->credit_at : 0;
  return grown >= full - state->credit ? full : state->credit + grown;
}

int64_t ration_credit(const ration_state *state, const ration_clock *clock) {
  return credit_at(state, clock->now, clock->frequency);
}

static void set_credit(ration_state *state, int64_t credit, int64_t at, int64_t frequency) {
  const int64_t full = ration_full(state, frequency);
  state->credit = credit <= 0 ? 0 : credit < full ? credit : full;
  state->credit_at = at;
}

// The credit a probe waits for: a token and Linux's jiffy rounding, or the
// whole budget where that is less (a burst of one).
static int64_t token_need(const ration_state *state, int64_t frequency) {
  const int64_t need = interval_of(state, frequency) + ration_ticks_of_ms(margin_ms, frequency);
  const int64_t full = ration_full(state, frequency);
  return need < full ? need : full;
}

// The credit a probe at a responder seen to ration waits for: a token
// besides its own, within the whole budget.
static bool keeps_reserve(const ration_state *state) {
  return state->rations && state->burst >= 2;
}

static int64_t reserve_need(const ration_state *state, int64_t frequency) {
  const int64_t need = token_need(state, frequency);
  if (!keeps_reserve(state)) return need;
  const int64_t reserve = need + interval_of(state, frequency);
  const int64_t full = ration_full(state, frequency);
  return reserve < full ? reserve : full;
}

// The credit that lets the token kept back go: what the wait for two left,
// which at a burst of two is its last token.
static int64_t check_need(const ration_state *state, int64_t frequency) {
  const int64_t need = token_need(state, frequency);
  const int64_t left = reserve_need(state, frequency) - interval_of(state, frequency);
  return left < need ? left : need;
}

// Ticks taken since a probe's own token, by the spent counts then and now;
// the count wraps, and another process may have stored anything.
static int64_t taken_since(const ration_state *state, int64_t spent_then, int64_t frequency) {
  const int64_t taken = (int64_t)((uint64_t)state->spent - (uint64_t)spent_then);
  const int64_t full = ration_full(state, frequency);
  return taken < -full ? -full : taken > full ? full : taken;
}

// What a probe planned at this credit draws from the count: a token, or
// what there was of one.  A probe sent without one draws nothing, so that
// its silence is not taken for a token spent by someone else.
static int64_t drawn_at(const ration_state *state, int64_t credit, int64_t frequency) {
  const int64_t interval = interval_of(state, frequency);
  return credit <= 0 ? 0 : credit < interval ? credit : interval;
}

// Takes one token by our count, whether or not there is one; returns the
// credit before.  Another process may have booked a later time already.
static int64_t take_token(ration_state *state, int64_t at, int64_t frequency) {
  if (at < state->credit_at) at = state->credit_at;
  const int64_t credit = credit_at(state, at, frequency);
  set_credit(state, credit - interval_of(state, frequency), at, frequency);
  state->spent = (int64_t)((uint64_t)state->spent + (uint64_t)drawn_at(state, credit, frequency));
  return credit;
}

// A silence found it empty at `at` (booked after the wait for the answer,
// `now`): what grew since, less what every probe took since.
static void found_empty(ration_state *state, int64_t at, int64_t taken, int64_t now,
                        uint8_t kind, int64_t frequency) {
  // Another silence, later than this one, has told it already.
  if (state->rations && at <= state->marked_at) return;
  set_credit(state, (now - at) - taken, now, frequency);
  state->rations = 1;
  state->marked_at = at;
  state->answered_since = 0;
  state->mark_kind = kind;
}

ration_state ration_fresh(bool ipv6, uint8_t kind, const ration_clock *clock) {
  ration_state state;
  memset(&state, 0, sizeof state);
  state.burst = (uint8_t)(kind == kind_unreachable && !ipv6 ? (int)route_error_burst
                                                            : (int)linux_burst);
  state.interval_ms = ipv6                        ? ipv6_interval_ms
                      : kind == kind_unreachable ? route_error_interval_ms
                                                  : ipv4_interval_ms;
  state.quick_ms = quick_least_ms;
  set_credit(&state, ration_full(&state, clock->frequency), clock->now, clock->frequency);
  return state;
}

ration_state ration_checked(const ration_state *stored, bool ipv6, uint8_t kind,
                            const ration_clock *clock) {
  const int64_t now = clock->now;
  const int64_t ahead = now + ticks(most_wait_ms, clock);
  if (stored->burst < 1 || stored->burst > most_burst || stored->interval_ms < least_interval_ms ||
      stored->interval_ms > most_interval_ms || stored->quick_ms < quick_least_ms ||
      stored->credit_at > ahead || stored->marked_at > ahead || stored->ahead_until > ahead)
    return ration_fresh(ipv6, kind, clock);
  ration_state state = *stored;
  state.rations = state.rations != 0;
  state.settled = state.settled != 0;
  state.doubted = state.doubted != 0;
  state.doubted_ahead = state.doubted_ahead != 0;
  if (state.mark_kind > mark_paced) state.mark_kind = mark_plain;
  if (state.quick_ms > quick_most_ms) state.quick_ms = quick_most_ms;
  if (state.answered_since < 0) state.answered_since = 0;
  if (state.answered_since > most_answered) state.answered_since = most_answered;
  const int64_t full = ration_full(&state, clock->frequency);
  if (state.credit < 0) state.credit = 0;
  if (state.credit > full) state.credit = full;
  // Long enough ago to have grown full: full now, and no sum with the old
  // time can leave 64 bits.
  if (state.credit_at < now - full) set_credit(&state, full, now, clock->frequency);
  const int64_t life = ticks(mark_life_ms, clock);
  // Linux's rule again once a mark is old: the next silence teaches anew.
  // While runs still draw on the budget (not full again), it is counted
  // at Linux's pace from what they took, not found full: those waiting for
  // it would all go at once and meet it empty.
  if (state.rations && state.marked_at < now - life) {
    ration_state again = ration_fresh(ipv6, kind, clock);
    again.answers = state.answers;
    const int64_t credit = credit_at(&state, now, clock->frequency);
    if (credit >= full) return again;
    // Settled: its answers since the old mark say nothing of the time since
    // this one, so no probe goes ahead to teach a faster refill from them.
    again.rations = 1;
    again.settled = 1;
    again.marked_at = now;
    again.spent = state.spent;
    set_credit(&again, credit, now, clock->frequency);
    return again;
  }
  if (state.marked_at < now - life) state.marked_at = now - life;
  if (state.ahead_until < now - life) state.ahead_until = 0;
  return state;
}

bool ration_forgettable(const ration_state *state, const ration_clock *clock) {
  if (state->rations && clock->now - state->marked_at < ticks(mark_life_ms, clock)) return false;
  return ration_credit(state, clock) == ration_full(state, clock->frequency);
}

// A probe sent without a whole token, waiting only the responder's quick
// wait: its answer or silence says whether the budget was counted right.
static void go_ahead(ration_decision *decision, const ration_state *state) {
  decision->quick = true;
  decision->streaking = state->streak > 0;
  if ((uint32_t)state->quick_ms < decision->timeout_ms)
    decision->timeout_ms = (uint32_t)state->quick_ms;
}

// Right after our own token, the one kept back: whether it is still there
// tells whether another took it.  Within a jiffy's margin of it (a burst's
// last token), the probe waits for the margin alone.
static bool take_kept(ration_decision *decision, const ration_state *state, int64_t turn,
                      const ration_clock *clock) {
  const int64_t right_after = state->credit_at + interval_of(state, clock->frequency) / 2;
  if (!keeps_reserve(state) || clock->now >= right_after || clock->now < state->ahead_until)
    return false;
  const int64_t full = ration_full(state, clock->frequency);
  int64_t check = check_need(state, clock->frequency) + turn;
  if (check > full) check = full;
  if (decision->credit >= check) {
    decision->had_token = true;
    decision->check = true;
    if ((uint32_t)state->quick_ms < decision->timeout_ms)
      decision->timeout_ms = (uint32_t)state->quick_ms;
    return true;
  }
  if (clock->now + (check - decision->credit) >= right_after) return false;
  decision->wait_ms = ration_ms_of_ticks(check - decision->credit, clock->frequency);
  return true;
}

uint32_t ration_turn(int later_probes, uint32_t order, int64_t waited_ms) {
  const int turns = later_probes <= 0                 ? 0
                    : later_probes < ration_most_turns ? later_probes
                                                       : (int)ration_most_turns;
  const int64_t turn = (int64_t)turns * ration_turn_ms + order % ration_turn_ms;
  // A probe that has waited long comes first, whatever its place: none
  // waits its whole 60 s while others keep coming ahead of it.
  const int64_t aged = turn - (waited_ms > 0 ? waited_ms / ration_turn_aging : 0);
  return aged > 0 ? (uint32_t)aged : 0;
}

ration_decision ration_decide(const ration_state *state, bool may_wait, bool asked_again,
                              uint32_t timeout_ms, uint32_t turn_ms, bool ahead_unmarked,
                              const ration_clock *clock) {
  ration_decision decision;
  memset(&decision, 0, sizeof decision);
  decision.timeout_ms = timeout_ms;
  const int64_t interval = interval_of(state, clock->frequency);
  int64_t need =
      asked_again ? token_need(state, clock->frequency) : reserve_need(state, clock->frequency);
  decision.credit = ration_credit(state, clock);
  decision.had_token = decision.credit >= need;
  // A rationing responder's token goes to the probe whose turn comes
  // first; never past the whole budget, which a burst of one would never
  // reach.
  const int64_t turn = state->rations && may_wait ? ticks(turn_ms, clock) : 0;
  if (turn > 0) {
    const int64_t full = ration_full(state, clock->frequency);
    need += turn;
    if (need > full) need = full;
    if (decision.had_token && decision.credit < need) {
      decision.wait_ms = ration_ms_of_ticks(need - decision.credit, clock->frequency);
      return decision;
    }
  }
  if (decision.had_token || !may_wait) return decision;
  // A silence asked again with no token by Linux's count would be asked
  // of an empty router: it waits for one, whatever the router was seen to
  // do (runs at once spend what grows; a stalled process books late).
  if (asked_again && !state->rations && !ahead_unmarked) {
    decision.wait_ms = ration_ms_of_ticks(need - decision.credit, clock->frequency);
    return decision;
  }
  if (!state->rations) {
    // Never seen to ration, and out of tokens by Linux's count, where a
    // refill is far shorter than any -w (IPv6's 100 ms): the probe goes at
    // once with a short wait, so that a router that rations as counted
    // costs a few ms rather than -w, and one that does not shows it.  While
    // another is out ahead, the rest wait for what it shows, or the token.
    if (!ahead_unmarked) return decision;
    if (clock->now >= state->ahead_until) {
      go_ahead(&decision, state);
    } else {
      const int64_t until_ahead = state->ahead_until - clock->now;
      const int64_t until_token = need - decision.credit;
      decision.wait_ms = ration_ms_of_ticks(until_ahead < until_token ? until_ahead : until_token,
                                            clock->frequency);
    }
    return decision;
  }
  // Half a token is worth trying while the interval is not yet known: an
  // answer shows the mark too slow.  Only clearly short of a token: at a
  // whole one, rounding alone may let an answer through.  After such an
  // answer the next goes at once: tokens that grew while we waited are
  // spent, and a responder that does not ration shows it.  One probe ahead
  // at a time, whichever process sends it.
  const int64_t half = interval / 2;
  const bool may_go_ahead = !state->settled && decision.credit < interval * 3 / 4 &&
                            clock->now >= state->ahead_until;
  if (may_go_ahead && (decision.credit >= half || state->streak > 0)) {
    go_ahead(&decision, state);
  } else if (!asked_again && take_kept(&decision, state, turn, clock)) {
  } else {
    decision.wait_ms =
        ration_ms_of_ticks((may_go_ahead ? half : need) - decision.credit, clock->frequency);
  }
  return decision;
}

uint32_t ration_token_wait(const ration_state *state, bool may_wait, const ration_clock *clock,
                           bool *had_token, bool *short_half) {
  const int64_t credit = ration_credit(state, clock);
  const int64_t need = token_need(state, clock->frequency);
  *had_token = credit >= need;
  *short_half = credit * 2 < ration_full(state, clock->frequency);
  if (!state->rations || *had_token || !may_wait) return 0;
  return ration_ms_of_ticks(need - credit, clock->frequency);
}

// How long after its plan read the credit the probe went: a stalled
// process sends late.
static int64_t late_after_plan(const ration_event *event) {
  return event->planned_at > 0 && event->planned_at < event->sent_at
             ? event->sent_at - event->planned_at
             : 0;
}

static void learn_from_answer(ration_state *state, const ration_event *event, int64_t frequency) {
  const int64_t interval = interval_of(state, frequency);
  const int64_t credit =
      event->expected ? event->credit : take_token(state, event->sent_at, frequency);
  // What a probe sent ahead teaches is about the responder it was sent
  // ahead of; another one's answer is booked as any answer.
  const bool ahead = event->quick && event->expected;
  if (ahead) {
    state->ahead_until = 0;
    state->doubted_ahead = 0;
    // A token before our count gave it one: since it was found empty, it
    // refilled these answers and this one.  Found empty, it may still have
    // held most of a token: a mark found by a silence alone bounds the
    // interval by the answers between (none: it teaches nothing, half a
    // token had grown).  One found at once after an answer ahead held less
    // than half, so an answer at half a token since is a faster refill.
    // Never below half the old one at a step.
    const int64_t since = event->sent_at > state->marked_at ? event->sent_at - state->marked_at : 0;
    const int64_t since_ms = since / frequency * 1000 + since % frequency * 1000 / frequency;
    const int64_t refills =
        (int64_t)state->answered_since + (state->mark_kind == mark_after_ahead ? 1 : 0);
    int64_t next = refills > 0 ? since_ms / refills : state->interval_ms;
    if (next < state->interval_ms / 2) next = state->interval_ms / 2;
    if (next < least_interval_ms) next = least_interval_ms;
    if (next < state->interval_ms) state->interval_ms = (int32_t)next;
    // More answers in a row than its whole burst: it does not ration at
    // the pace of our probes.  One sent long after its plan (a stalled
    // process) found a token that may have lain there that long: the next
    // probe does not go at once on its word.
    if (late_after_plan(event) * 4 >= interval)
      state->streak = 0;
    else if (state->streak < 255)
      ++state->streak;
    if (state->streak > state->burst) {
      state->interval_ms = least_interval_ms;
      state->streak = 0;
    }
    if (state->interval_ms <= least_interval_ms) state->rations = 0;
    set_credit(state, 0, event->ended_at, frequency);
  } else if (event->expected && credit * 4 < interval * 3) {
    // An answer well beyond our count: it holds more than we thought, or
    // (past the largest burst we believe) refills faster.  Only for a probe
    // planned by the count: one sent blind may be booked after the probes
    // of others planned later took their tokens (a stalled process), and
    // was paid for by the router all the same.
    if (state->burst < most_burst)
      ++state->burst;
    else
      state->interval_ms = state->interval_ms / 2 > least_interval_ms ? state->interval_ms / 2
                                                                      : least_interval_ms;
    set_credit(state, 0, event->ended_at, frequency);
  }
  if (!ahead) state->streak = 0;
  if (state->answered_since < most_answered) ++state->answered_since;
  state->answers = (uint16_t)(state->answers + 1);
  // A time another process could not have stored, but the reply's own: a
  // double cast to an integer only within range.
  const double most = (double)quick_most_ms;
  const double ms = event->ms > 0 ? (event->ms < most ? event->ms : most) : 0;
  int64_t answer_ms = (int64_t)ms * 4 + margin_ms;
  if (answer_ms < quick_least_ms) answer_ms = quick_least_ms;
  if (answer_ms > quick_most_ms) answer_ms = quick_most_ms;
  state->quick_ms = (int32_t)answer_ms;
}

// Twice the interval the probe was paced to: the silences of other probes
// paced alike, booked after, slow it no further.  Still tried ahead at half
// a token, so that a pace a lost answer taught is soon taken back.
static void slow_down(ration_state *state, const ration_event *event) {
  const int32_t paced = event->interval_ms > 0 ? event->interval_ms : state->interval_ms;
  const int32_t slower = paced < most_interval_ms / 2 ? paced * 2 : (int32_t)most_interval_ms;
  if (slower > state->interval_ms) state->interval_ms = slower;
  state->settled = 1;
  state->doubted_ahead = 0;
}

// A responder tried ahead (IPv6, whose refill each router sets, and the
// probes of a few refills cost less than one -w) that gave nothing since
// its mark to a probe paced to that mark, one that waited for the token
// kept back too: it refills at less than half our pace, whoever else may
// spend there.
static bool slower_refill(const ration_state *state, const ration_event *event) {
  return event->tried_ahead && event->paced && event->tries == 0 && state->rations &&
         state->answered_since == 0 && state->marked_at < event->sent_at;
}

static void learn_from_silence(ration_state *state, const ration_event *event, int64_t frequency) {
  const int64_t taken = taken_since(state, event->spent, frequency);
  if (event->quick) {
    // At once after an answer ahead: empty now, the tokens that grew while
    // we waited spent.  At half a token: the interval is about right, once
    // a second such probe, a token later, says so too (the answer to the
    // first may have been lost after the router spent its token on it).
    if (event->streaking || !state->rations) {
      // Less than half a token held only if it went soon after that answer
      // (by the count, set to none then, and the time since its plan): a
      // process that stalls in between sends it later.
      const bool at_once = event->streaking && (event->credit + late_after_plan(event)) * 4 <
                                                    interval_of(state, frequency);
      found_empty(state, event->sent_at, taken, event->ended_at,
                  at_once ? mark_after_ahead : mark_plain, frequency);
      state->ahead_until = 0;
    } else if (state->doubted_ahead) {
      state->settled = 1;
      state->ahead_until = 0;
    } else {
      state->doubted_ahead = 1;
      state->ahead_until = event->sent_at + interval_of(state, frequency);
    }
    state->streak = 0;
    return;
  }
  if (event->check) {
    // Another spender took the token kept back: what is left now.
    if (slower_refill(state, event)) slow_down(state, event);
    found_empty(state, event->sent_at, taken, event->ended_at, mark_plain, frequency);
    return;
  }
  // A probe with its token silent, after one ahead was: the interval is
  // not too slow.  (Linux's "no route" errors spend the error budget's
  // token even when the ICMP budget then holds the answer back: probes
  // ahead there cost the router time.)
  if (state->doubted_ahead) {
    state->settled = 1;
    state->doubted_ahead = 0;
  }
  bool empty = true;
  uint8_t kind = mark_plain;
  if (event->had_token) {
    const int64_t interval = interval_of(state, frequency) > 0 ? interval_of(state, frequency) : 1;
    const int64_t left = event->credit - taken;
    if (event->tries == 0 && !state->rations &&
        ((left / interval >= state->burst && !event->short_also) ||
         (state->burst >= most_burst && state->interval_ms <= least_interval_ms))) {
      // Its whole budget was left by every count, or it has answered far
      // beyond any rationing router's rule: a loss, or traffic we do not
      // see.  The hop's next probe tells.
      empty = false;
    } else if (event->tries == 0 && state->rations && event->paced &&
               event->credit < reserve_need(state, frequency)) {
      // Paced to our count and still empty.  Paced to the mark itself, or
      // again within a burst of answers after such a silence set the count
      // anew: it refills more slowly, twice the interval the probe was
      // paced to (probes of other runs, planned at that pace and booked
      // after, slow it no further).  Once the count has carried on since a
      // mark, a first such silence is a count gone wrong (spenders we do
      // not see, the order runs book in, a lost answer): the mark sets it
      // anew, and the next probes paced to it tell.  A probe that asks a
      // silence again teaches nothing more: a hop silent for good would
      // slow its router; nor does one planned before any mark, whose
      // silence another's told first (runs or traces at once past a burst
      // smaller than Linux's): it tells the burst, below.
      kind = mark_paced;
      if (event->answered_since == 0 ||
          (event->mark_kind == mark_paced && event->answered_since < state->burst))
        slow_down(state, event);
    } else if (slower_refill(state, event)) {
      slow_down(state, event);
    } else if (event->tries == 0 &&
               (!state->rations || !event->paced || left >= 2 * interval)) {
      // Empty after fewer answers than we gave it: a smaller burst, once a
      // second such silence comes soon after (a lost answer explains one as
      // well).  Two at least: another user's probes empty a router just
      // so, and a burst of one keeps no token back for them.  (Empty with
      // a token kept back as well, it was drawn on by another spender, or
      // refills at less than half our pace: the count starts again from
      // empty, and the token kept back shows which as the probes go on.)
      // Counted from the burst the probe was planned by, and never more
      // than another's silence taught; the answers since a mark set after
      // such a probe went clear nothing of it.
      if (state->doubted && (state->answered_since < doubt_answers || !event->paced)) {
        const int64_t tokens = event->credit / interval;
        const int64_t planned = event->burst > 0 ? event->burst : state->burst;
        const int64_t burst = planned - tokens > 2 ? planned - tokens : 2;
        if (burst < state->burst) state->burst = (uint8_t)burst;
        state->doubted = 0;
      } else {
        state->doubted = 1;
      }
    }
  }
  if (empty) found_empty(state, event->sent_at, taken, event->ended_at, kind, frequency);
}

ration_state ration_next(const ration_state *before, const ration_event *event,
                         const ration_clock *clock) {
  ration_state state = *before;
  const int64_t frequency = clock->frequency;
  switch (event->kind) {
  case ration_took: take_token(&state, event->at, frequency); break;
  case ration_went_ahead:
    state.ahead_until = clock->now + ticks((int64_t)event->timeout_ms + margin_ms, clock);
    break;
  case ration_gave_back:
    if (event->quick) {
      // A probe sent ahead took no token: only its turn ahead is over.
      state.ahead_until = 0;
    } else {
      // What the probe drew, by the credit it was planned at.
      const int64_t at = event->at > state.credit_at ? event->at : state.credit_at;
      const int64_t drawn = drawn_at(&state, event->credit, frequency);
      set_credit(&state, credit_at(&state, at, frequency) + drawn, at, frequency);
      state.spent = (int64_t)((uint64_t)state.spent - (uint64_t)drawn);
    }
    break;
  case ration_answered: learn_from_answer(&state, event, frequency); break;
  case ration_silent: learn_from_silence(&state, event, frequency); break;
  default: break;
  }
  return state;
}

// Rationing, and answering others since its last mark: it is alive, and
// runs pace to it.
static bool answers_others(const ration_state *state) {
  return state->rations && state->answered_since > 0;
}

ration_state ration_without_lessons(const ration_state *state, const ration_state *before) {
  ration_state back = *state;
  back.burst = before->burst;
  back.settled = before->settled;
  back.interval_ms = before->interval_ms;
  // Its mark stays while it answers others: without it every probe that
  // waits for its budget would go at once and meet it empty.
  if (answers_others(state)) return back;
  back.rations = before->rations;
  back.marked_at = before->marked_at;
  back.mark_kind = before->mark_kind;
  back.doubted = before->doubted;
  back.doubted_ahead = before->doubted_ahead;
  return back;
}

int ration_confirmations_of(const ration_state *before) {
  return ration_confirmations + (before->rations ? (int)ration_shared_confirmations : 0);
}

int ration_confirmations_now(const ration_state *before, const ration_state *latest,
                             bool answered_meanwhile) {
  if (answered_meanwhile) return ration_confirmations + (int)ration_shared_confirmations;
  return ration_confirmations_of(answers_others(latest) ? latest : before);
}
