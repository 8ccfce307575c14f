#include "trace/ration.h"

#include <stddef.h>
#include <string.h>

#include "common/settings.h"
#include "trace/ration_rules.h"

// The table: every responder's budget (its rules in trace/ration_rules.h),
// kept here in a layout that every process of the user shares, and the
// responder each hop last answered from.  Every value read from it is
// checked (ration_checked) before the rules use it.
enum { table_reach = 16 };

struct budget {
  uint8_t bytes[16];
  uint8_t family; // 0: a free place
  uint8_t kind;
  uint8_t rations;
  uint8_t settled;
  uint8_t burst;
  uint8_t streak;
  uint8_t mark_kind; // in what was padding: files of older runs share
  uint8_t doubted;   // (so is this)
  int32_t interval_ms;
  int32_t quick_ms;
  int64_t credit;
  int64_t credit_at;
  int64_t marked_at;
  int32_t answered_since;
  uint8_t doubted_ahead; // (and this)
  uint16_t answers;      // (and this: older runs leave it, and count none)
  int64_t spent;
  int64_t ahead_until;
};

// The layout every run of the user shares, older ones too.
static_assert(offsetof(budget, interval_ms) == 24 && offsetof(budget, answers) == 62 &&
                  offsetof(budget, spent) == 64 && sizeof(budget) == 80,
              "the stored layout");

// The responder that last answered a hop, in any trace of any run.
struct hop_memory {
  uint8_t bytes[16];
  uint8_t family;
  uint8_t kind;
};

struct ration_room {
  budget budgets[ration_table_size];
  hop_memory hops[2][256];
};

enum : uint64_t { room_version = 1 };

static ration_room own_room;
static ration_room *room = &own_room;

static int64_t clock_now(void) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
}

static ration_clock clock_at(int64_t now) {
  ration_clock clock = {now, counter_frequency};
  return clock;
}

void ration_start(void) {
  if (counter_frequency <= 0) return;
  // Counts in ticks are shared only with processes that tick alike.
  const uint64_t tag = room_version << 48 ^ (uint64_t)counter_frequency;
  void *shared = open_shared_room(sizeof(ration_room), tag);
  lock_shared_room();
  if (shared != nullptr) room = (ration_room *)shared;
  unlock_shared_room();
}

void ration_reset(void) {
  lock_shared_room();
  memset(&own_room, 0, sizeof own_room);
  room = &own_room;
  unlock_shared_room();
}

static ration_state state_of(const budget *entry) {
  ration_state state;
  state.rations = entry->rations;
  state.settled = entry->settled;
  state.burst = entry->burst;
  state.streak = entry->streak;
  state.mark_kind = entry->mark_kind;
  state.doubted = entry->doubted;
  state.doubted_ahead = entry->doubted_ahead;
  state.interval_ms = entry->interval_ms;
  state.quick_ms = entry->quick_ms;
  state.credit = entry->credit;
  state.credit_at = entry->credit_at;
  state.marked_at = entry->marked_at;
  state.answered_since = entry->answered_since;
  state.spent = entry->spent;
  state.ahead_until = entry->ahead_until;
  state.answers = entry->answers;
  return state;
}

static void store(budget *entry, const ration_state *state) {
  entry->rations = state->rations;
  entry->settled = state->settled;
  entry->burst = state->burst;
  entry->streak = state->streak;
  entry->mark_kind = state->mark_kind;
  entry->doubted = state->doubted;
  entry->doubted_ahead = state->doubted_ahead;
  entry->interval_ms = state->interval_ms;
  entry->quick_ms = state->quick_ms;
  entry->credit = state->credit;
  entry->credit_at = state->credit_at;
  entry->marked_at = state->marked_at;
  entry->answered_since = state->answered_since;
  entry->spent = state->spent;
  entry->ahead_until = state->ahead_until;
  entry->answers = state->answers;
}

static bool ipv6_entry(const budget *entry) { return entry->family == address_family_ipv6; }

// The entry's state, with the room locked: read from the table as stored
// by any process, checked, and what the checks changed stored back.
static ration_state checked_state(budget *entry, int64_t now) {
  const ration_clock clock = clock_at(now);
  const ration_state stored = state_of(entry);
  const ration_state state = ration_checked(&stored, ipv6_entry(entry), entry->kind, &clock);
  store(entry, &state);
  return state;
}

static void apply(budget *entry, const ration_event *event, int64_t now) {
  const ration_clock clock = clock_at(now);
  const ration_state before = checked_state(entry, now);
  const ration_state after = ration_next(&before, event, &clock);
  store(entry, &after);
}

static bool same_key(const budget *entry, const net_address *address, uint8_t kind) {
  uint64_t ours[2], theirs[2];
  memcpy(ours, entry->bytes, sizeof ours);
  memcpy(theirs, address->bytes, sizeof theirs);
  return ((ours[0] ^ theirs[0]) | (ours[1] ^ theirs[1])) == 0 &&
         entry->family == address->family && entry->kind == kind;
}

// Fibonacci hashing of the address folded to one word: a few instructions
// a probe.
static unsigned hash_of(const net_address *address, uint8_t kind) {
  uint64_t words[2];
  memcpy(words, address->bytes, sizeof words);
  const uint64_t folded = words[0] ^ (words[1] * 0xff51afd7ed558ccdull) ^ kind;
  return (unsigned)((folded * 0x9e3779b97f4a7c15ull) >> 32) & (ration_table_size - 1);
}

static void start_budget(budget *entry, const net_address *address, uint8_t kind, int64_t now) {
  memset(entry, 0, sizeof *entry);
  memcpy(entry->bytes, address->bytes, sizeof entry->bytes);
  entry->family = (uint8_t)address->family;
  entry->kind = kind;
  const ration_clock clock = clock_at(now);
  const ration_state state = ration_fresh(ipv6_entry(entry), kind, &clock);
  store(entry, &state);
}

// With the room locked.  A place is looked for within table_reach of the
// key's hash; without one the responder goes untracked, and its silences
// teach nothing.  The entry found is checked.
static budget *find_budget(const net_address *address, uint8_t kind, int64_t now, bool add) {
  if (address->family == 0 || kind == kind_none) return nullptr;
  const unsigned start = hash_of(address, kind);
  const ration_clock clock = clock_at(now);
  budget *place = nullptr;
  for (unsigned i = 0; i < table_reach; ++i) {
    budget *entry = &room->budgets[(start + i) & (ration_table_size - 1)];
    if (entry->family == 0) {
      if (place == nullptr) place = entry;
      break;
    }
    if (same_key(entry, address, kind)) {
      checked_state(entry, now);
      return entry;
    }
    if (place == nullptr) {
      const ration_state state = checked_state(entry, now);
      if (ration_forgettable(&state, &clock)) place = entry;
    }
  }
  if (!add || place == nullptr) return nullptr;
  start_budget(place, address, kind, now);
  return place;
}

static hop_memory *hop_of(int family, UCHAR ttl) {
  return &room->hops[family == address_family_ipv6 ? 1 : 0][ttl];
}

static net_address address_of(const hop_memory *hop) {
  net_address address;
  memset(&address, 0, sizeof address);
  // Any family byte another process stored: only ours name a responder.
  address.family = hop->family == address_family_ipv4 || hop->family == address_family_ipv6
                       ? hop->family
                       : 0;
  memcpy(address.bytes, hop->bytes, sizeof address.bytes);
  return address;
}

static uint8_t kind_of(const probe_result *result, const net_address *destination) {
  if (status_says_unreachable(result->status)) return kind_unreachable;
  if (result->status == IP_SUCCESS && same_address(&result->from, destination)) return kind_echo;
  return kind_error;
}

// What was known when a probe went out.
struct probe_plan {
  net_address responder; // family 0: nobody known at this hop
  uint8_t kind;
  ration_decision decision;
  int64_t spent;   // the responder's spent count after this probe's token
  int64_t planned_at;
  int place;       // where its budget was, to look first when booking
  bool took_also;  // a token of the same router's error budget as well
  bool short_also; // that budget had less than half left
  ration_state before; // the responder's state before the probe
};

// With the room locked: the planned responder's budget, where the plan
// found it unless it has moved since.
static budget *planned_budget(const probe_plan *plan, int64_t now) {
  if (plan->place >= 0 && same_key(&room->budgets[plan->place], &plan->responder, plan->kind)) {
    checked_state(&room->budgets[plan->place], now);
    return &room->budgets[plan->place];
  }
  return find_budget(&plan->responder, plan->kind, now, false);
}

static ration_event event_of(int kind, const probe_plan *plan, const probe_result *result) {
  ration_event event;
  memset(&event, 0, sizeof event);
  event.kind = kind;
  event.at = result->sent_at;
  event.sent_at = result->sent_at;
  event.ended_at = result->ended_at;
  event.quick = plan->decision.quick;
  event.check = plan->decision.check;
  event.streaking = plan->decision.streaking;
  event.had_token = plan->decision.had_token;
  event.short_also = plan->short_also;
  event.paced = plan->before.rations != 0;
  event.burst = plan->before.burst;
  event.tried_ahead = plan->responder.family == address_family_ipv6;
  event.credit = plan->decision.credit;
  event.spent = plan->spent;
  event.interval_ms = plan->before.interval_ms;
  event.answered_since = plan->before.answered_since;
  event.mark_kind = plan->before.mark_kind;
  event.planned_at = plan->planned_at;
  return event;
}

// Takes the probe's token, or returns how many ms to wait for it first.
static DWORD plan_probe(const net_address *destination, UCHAR ttl, int64_t waited_ms,
                        bool asked_again, int later_probes, probe_plan *plan) {
  const bool may_wait = waited_ms < most_wait_ms;
  const int64_t now = clock_now();
  const ration_clock clock = clock_at(now);
  DWORD wait = 0;
  lock_shared_room();
  hop_memory *hop = hop_of(destination->family, ttl);
  memset(plan, 0, sizeof *plan);
  plan->decision.timeout_ms = (uint32_t)settings.reply_timeout;
  plan->planned_at = now;
  plan->responder = address_of(hop);
  plan->kind = hop->kind;
  budget *entry = find_budget(&plan->responder, plan->kind, now, false);
  if (entry == nullptr) plan->responder.family = 0;
  plan->place = entry != nullptr ? (int)(entry - room->budgets) : -1;
  if (entry != nullptr) {
    plan->before = state_of(entry);
    const uint32_t turn = ration_turn(later_probes, hash_of(destination, kind_echo), waited_ms);
    plan->decision = ration_decide(&plan->before, may_wait, asked_again,
                                   (uint32_t)settings.reply_timeout, turn, ipv6_entry(entry),
                                   &clock);
    wait = plan->decision.wait_ms;
    ration_event event;
    memset(&event, 0, sizeof event);
    event.at = now;
    if (plan->decision.quick) {
      event.kind = ration_went_ahead;
      event.timeout_ms = plan->decision.timeout_ms;
      apply(entry, &event, now);
    }
    // Linux draws every ICMP error to one peer from one bucket
    // (icmp_ratelimit), and "no route" errors from a second one besides: an
    // unreachable answer needs a token of the router's error budget too.
    budget *also = plan->kind == kind_unreachable && wait == 0 && !plan->decision.quick
                       ? find_budget(&plan->responder, kind_error, now, false)
                       : nullptr;
    if (also != nullptr) {
      const ration_state also_state = state_of(also);
      bool also_token = false;
      wait = ration_token_wait(&also_state, may_wait, &clock, &also_token, &plan->short_also);
      plan->decision.had_token = plan->decision.had_token && also_token;
      plan->took_also = wait == 0;
      event.kind = ration_took;
      if (plan->took_also) apply(also, &event, now);
    }
    event.kind = ration_took;
    if (wait == 0 && !plan->decision.quick) apply(entry, &event, now);
    plan->spent = entry->spent;
  }
  unlock_shared_room();
  return wait;
}

static void book_answer(const probe_plan *plan, const net_address *destination, UCHAR ttl,
                        const probe_result *result) {
  const uint8_t kind = kind_of(result, destination);
  const int64_t at = result->sent_at;
  lock_shared_room();
  hop_memory *hop = hop_of(destination->family, ttl);
  memcpy(hop->bytes, result->from.bytes, sizeof hop->bytes);
  hop->family = (uint8_t)result->from.family;
  hop->kind = kind;
  const bool expected = plan->responder.family != 0 && plan->kind == kind &&
                        same_address(&plan->responder, &result->from);
  if (plan->responder.family != 0 && !expected) {
    // The token was taken from someone else: given back.
    budget *other = planned_budget(plan, at);
    const ration_event event = event_of(ration_gave_back, plan, result);
    if (other != nullptr) apply(other, &event, at);
  }
  if (kind == kind_unreachable && !(expected && plan->took_also)) {
    budget *also = find_budget(&result->from, kind_error, at, false);
    const ration_event event = event_of(ration_took, plan, result);
    if (also != nullptr) apply(also, &event, at);
  }
  budget *entry = expected ? planned_budget(plan, at) : nullptr;
  if (entry == nullptr) entry = find_budget(&result->from, kind, at, true);
  if (entry != nullptr) {
    ration_event event = event_of(ration_answered, plan, result);
    event.expected = expected;
    event.ms = result->ms;
    apply(entry, &event, at);
  }
  unlock_shared_room();
}

// A silence: what it teaches the responder's budget.  Returns whether the
// probe was one sent ahead of the responder's mark, or one that took the
// token kept back, whose silence says how the budget stands rather than
// anything about the route.
static bool book_silence(const probe_plan *plan, const probe_result *result, int tries) {
  if (plan->responder.family == 0) return false;
  lock_shared_room();
  budget *entry = planned_budget(plan, result->sent_at);
  if (entry != nullptr) {
    ration_event event = event_of(ration_silent, plan, result);
    event.tries = tries;
    apply(entry, &event, result->ended_at);
  }
  unlock_shared_room();
  return plan->decision.quick || plan->decision.check;
}

// The responder's answers in all now, to any run: false when it has none
// in the table.
static bool answers_now(const probe_plan *plan, uint16_t *answers) {
  if (plan->responder.family == 0) return false;
  const int64_t now = clock_now();
  lock_shared_room();
  const budget *entry = planned_budget(plan, now);
  if (entry != nullptr) *answers = entry->answers;
  unlock_shared_room();
  return entry != nullptr;
}

// What a hop that stayed silent taught its responder, given back: a fault
// teaches nothing about a router's pace.
static void give_back_lessons(const probe_plan *first) {
  if (first->responder.family == 0) return;
  const int64_t now = clock_now();
  lock_shared_room();
  budget *entry = planned_budget(first, now);
  if (entry != nullptr) {
    const ration_state state = state_of(entry);
    const ration_state back = ration_without_lessons(&state, &first->before);
    store(entry, &back);
  }
  unlock_shared_room();
}

bool send_rationed_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                         int later_probes, probe_result *result, int *unanswered) {
  *unanswered = 0;
  const UCHAR ttl = options->Ttl;
  // Without a counter there is no clock to count budgets by: the hop is
  // asked again after each refill's time all the same.
  if (counter_frequency <= 0) {
    for (;;) {
      if (send_probe(destination, options, (DWORD)settings.reply_timeout, result)) return true;
      if (++*unanswered > ration_confirmations) return false;
      Sleep(*unanswered == 1 ? ration_first_confirm_ms
                             : ration_second_confirm_ms - ration_first_confirm_ms);
    }
  }
  int tries = 0; // silences of this hop's probe so far
  int free_tries = 0;
  int64_t waited_ms = 0;
  int64_t first_sent = 0, first_end = 0, last_sent = 0;
  probe_plan first; // the plan of the hop's first silent probe
  memset(&first, 0, sizeof first);
  // The responder as this probe found it, before its own silences taught
  // anything: what sets how long a silence is asked again.
  ration_state seen;
  bool seen_yet = false;
  // The hop's responder and its answers in all when it was first known to
  // be asked again: an answer since, to any run, says it is not silent.
  probe_plan watched;
  bool watching = false;
  for (;;) {
    if (tries > 0) {
      const int64_t at = ration_confirm_at(tries, first_sent, last_sent, first_end,
                                           settings.reply_timeout, counter_frequency);
      const int64_t now = clock_now();
      if (at > now) Sleep(ration_ms_of_ticks(at - now, counter_frequency));
    }
    probe_plan plan;
    DWORD wait;
    // The wait for tokens is bounded; past it the probe goes without one.
    // A probe asked again waits for its token as any other: runs at once
    // do not spend each other's.
    while ((wait = plan_probe(destination, ttl, waited_ms, tries > 0, later_probes, &plan)) > 0) {
      if (wait > most_wait_ms - waited_ms) wait = (DWORD)(most_wait_ms - waited_ms);
      Sleep(wait);
      waited_ms += wait;
    }
    if (!seen_yet) seen = plan.before;
    seen_yet = true;
    if (send_probe(destination, options, plan.decision.timeout_ms, result)) {
      book_answer(&plan, destination, ttl, result);
      *unanswered = tries;
      return true;
    }
    // A probe this machine refused never reached a responder: it teaches
    // none anything, and no other run's traffic kept it from an answer.
    const bool refused_here = result->status != IP_REQ_TIMED_OUT;
    // Probes sent ahead of a mark, and those that took the token kept
    // back, are bounded too, whatever other runs do.
    const bool counted = refused_here || !(plan.decision.quick || plan.decision.check) ||
                         free_tries >= ration_most_free_tries;
    if (!refused_here) {
      if (counted && tries == 0) first = plan;
      if (book_silence(&plan, result, tries) && !counted) {
        ++free_tries;
        continue;
      }
    }
    if (tries == 0) {
      first_sent = result->sent_at;
      first_end = result->ended_at;
    }
    last_sent = result->sent_at;
    if (!refused_here && plan.responder.family != 0 &&
        !(watching && watched.kind == plan.kind &&
          same_address(&watched.responder, &plan.responder))) {
      watched = plan;
      watching = true;
    }
    uint16_t answers = 0;
    const bool answered_meanwhile = watching && !refused_here && answers_now(&watched, &answers) &&
                                    answers != watched.before.answers;
    const int confirmations =
        refused_here ? (int)ration_confirmations
                     : ration_confirmations_now(&seen, &plan.before, answered_meanwhile);
    if (++tries > confirmations) {
      give_back_lessons(&first);
      *unanswered = tries;
      return false;
    }
  }
}
