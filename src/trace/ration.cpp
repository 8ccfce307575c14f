#include "trace/ration.h"

#include <string.h>

#include "common/settings.h"

// A budget is kept the way Linux keeps it (inet_peer_xrlim_allow): as
// credit in time, at most burst intervals' worth, growing with the clock;
// each answer costs one interval.  Here the time is in counter ticks, and
// burst and interval are learned per responder, starting from Linux's.
enum {
  linux_burst = 6,
  ipv4_interval_ms = 1000,
  ipv6_interval_ms = 100,
  // ip_error's defaults (error_burst 5 s, error_cost 1 s) on top of
  // icmp_ratelimit, both drawn from the same count: 2 at once, then one
  // every 2 s.
  route_error_burst = 2,
  route_error_interval_ms = 2000,
  most_burst = 32,
  // Linux counts in jiffies, as coarse as 10 ms (HZ=100): a token is taken
  // to be there once this much more has grown.
  margin_ms = 10,
  least_interval_ms = 5,
  most_interval_ms = 4000,
  // A silence ends the route only once the hop stays silent at this many
  // more probes: the first sent 1050 ms after the silent one (Linux's IPv4
  // refill, with its jiffies; IPv6's 100 ms and faster filters within it),
  // the next 2500 ms after it (a 2 s refill: Linux's "no route" errors,
  // slower routers), each at least 1050 ms after the one before.  Each
  // starts within confirm_span_ms of the first silence's end plus the waits
  // of the probes between, so a hop silent for good ends the route within
  // 2 x -w + 2.5 s of its first silence.
  confirmations = 2,
  first_confirm_ms = 1050,
  second_confirm_ms = 2500,
  confirm_span_ms = 2400,
  // Probes sent ahead of a mark, unanswered, before a silence counts.
  most_free_tries = 3,
  // The longest one probe waits for its tokens in all.
  most_wait_ms = 60000,
  // A probe sent ahead of a mark waits no longer than this, or four times
  // the responder's last answer, for its answer.
  quick_least_ms = 20,
  // A mark that nothing confirmed for this long is dropped.
  mark_life_ms = 600000,
  table_reach = 16,
};

enum : uint8_t { kind_none = 0, kind_error = 1, kind_unreachable = 2, kind_echo = 3 };

struct budget {
  uint8_t bytes[16];
  uint8_t family; // 0: a free place
  uint8_t kind;
  uint8_t rations; // seen to hold back an answer for lack of budget
  uint8_t settled; // its interval confirmed: no probe goes ahead of it
  uint8_t burst;
  uint8_t streak; // probes ahead of the mark answered in a row
  int32_t interval_ms;
  int32_t quick_ms;
  int64_t credit;    // ticks' worth of tokens at credit_at
  int64_t credit_at; // counter reading
  int64_t marked_at;     // when a silence last found it empty
  int32_t answered_since; // answers since marked_at
  int64_t spent;          // ticks taken in all, so that a late booking
                          // can tell what others took meanwhile
  int64_t ahead_until;    // a probe sent ahead of the mark waits till then
};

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

static int64_t ticks_of_ms(int64_t ms) { return ms * counter_frequency / 1000; }

static int64_t clock_now(void) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return now.QuadPart;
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

static int64_t interval_of(const budget *entry) { return ticks_of_ms(entry->interval_ms); }
static int64_t full_of(const budget *entry) { return entry->burst * interval_of(entry); }

// The credit a probe waits for: a token and Linux's jiffy rounding, or the
// whole budget where that is less.
static int64_t token_need(const budget *entry) {
  const int64_t need = interval_of(entry) + ticks_of_ms(margin_ms);
  return need < full_of(entry) ? need : full_of(entry);
}

static int64_t credit_now(const budget *entry, int64_t now) {
  const int64_t full = full_of(entry);
  const int64_t grown = now > entry->credit_at ? now - entry->credit_at : 0;
  return grown >= full - entry->credit ? full : entry->credit + grown;
}

static void set_credit(budget *entry, int64_t credit, int64_t at) {
  const int64_t full = full_of(entry);
  entry->credit = credit <= 0 ? 0 : credit < full ? credit : full;
  entry->credit_at = at;
}

// Takes one token by our count, whether or not there is one; returns the
// credit before.  Another process may have booked a later time already.
static int64_t take_token(budget *entry, int64_t at) {
  if (at < entry->credit_at) at = entry->credit_at;
  const int64_t credit = credit_now(entry, at);
  set_credit(entry, credit - interval_of(entry), at);
  entry->spent += interval_of(entry);
  return credit;
}

// A silence found it empty at `at` (a booking made after the wait for the
// answer): what grew since, less what every probe took since.
static void found_empty(budget *entry, int64_t at, int64_t taken_since, int64_t now) {
  // Another silence, later than this one, has told it already.
  if (entry->rations && at <= entry->marked_at) return;
  set_credit(entry, (now - at) - taken_since, now);
  entry->rations = 1;
  entry->marked_at = at;
  entry->answered_since = 0;
}

// A responder never seen to hold back, whose budget grew full again, is
// the same as one never seen.
static bool forgettable(const budget *entry, int64_t now) {
  if (entry->rations && now - entry->marked_at < ticks_of_ms(mark_life_ms)) return false;
  return credit_now(entry, now) == full_of(entry);
}

static void start_budget(budget *entry, const net_address *address, uint8_t kind, int64_t now) {
  memset(entry, 0, sizeof *entry);
  memcpy(entry->bytes, address->bytes, sizeof entry->bytes);
  entry->family = (uint8_t)address->family;
  entry->kind = kind;
  const bool ipv6 = address->family == address_family_ipv6;
  entry->burst = kind == kind_unreachable && !ipv6 ? route_error_burst : linux_burst;
  entry->interval_ms = ipv6                        ? ipv6_interval_ms
                       : kind == kind_unreachable ? route_error_interval_ms
                                                   : ipv4_interval_ms;
  entry->quick_ms = quick_least_ms;
  set_credit(entry, full_of(entry), now);
}

// With the room locked.  A place is looked for within table_reach of the
// key's hash; without one the responder goes untracked, and its silences
// are gaps.
static budget *find_budget(const net_address *address, uint8_t kind, int64_t now, bool add) {
  if (address->family == 0 || kind == kind_none) return nullptr;
  const unsigned start = hash_of(address, kind);
  budget *place = nullptr;
  for (unsigned i = 0; i < table_reach; ++i) {
    budget *entry = &room->budgets[(start + i) & (ration_table_size - 1)];
    if (entry->family == 0) {
      if (place == nullptr) place = entry;
      break;
    }
    if (same_key(entry, address, kind)) {
      // The room is shared: a rule no run of ours would have learned is
      // started again, and so is a budget whose times lie ahead of every
      // clock, as those of a room kept on disk across a reboot do (the
      // counter starts again at the boot): left, they would hold each
      // probe for the longest wait until the new uptime caught up.
      const int64_t ahead = now + ticks_of_ms(most_wait_ms);
      if (entry->burst < 1 || entry->burst > most_burst ||
          entry->interval_ms < least_interval_ms || entry->interval_ms > most_interval_ms ||
          entry->quick_ms < quick_least_ms || entry->credit_at > ahead ||
          entry->marked_at > ahead || entry->ahead_until > ahead)
        start_budget(entry, address, kind, now);
      if (entry->rations && now - entry->marked_at >= ticks_of_ms(mark_life_ms))
        entry->rations = 0;
      return entry;
    }
    if (place == nullptr && forgettable(entry, now)) place = entry;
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
  address.family = hop->family;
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
  bool quick;        // sent ahead of its responder's mark
  bool streaking;    // at once after another such probe was answered
  bool had_token;    // by our count
  int64_t credit;    // the responder's credit before this probe
  int64_t spent;     // the responder's spent count after this probe's token
  int place;         // where its budget was, to look first when booking
  bool took_also;    // a token of the same router's error budget as well
  bool short_also;   // that budget had less than half left
  DWORD timeout;     // ms to wait for its answer
};

static DWORD ms_of_ticks(int64_t ticks) {
  return (DWORD)((ticks * 1000 + counter_frequency - 1) / counter_frequency);
}

// With the room locked: the planned responder's budget, where the plan
// found it unless it has moved since.
static budget *planned_budget(const probe_plan *plan, int64_t now) {
  if (plan->place >= 0 && same_key(&room->budgets[plan->place], &plan->responder, plan->kind))
    return &room->budgets[plan->place];
  return find_budget(&plan->responder, plan->kind, now, false);
}

// Takes the probe's token, or returns how many ms to wait for it first.
static DWORD plan_probe(const net_address *destination, UCHAR ttl, bool may_wait,
                        probe_plan *plan) {
  const int64_t now = clock_now();
  DWORD wait = 0;
  lock_shared_room();
  hop_memory *hop = hop_of(destination->family, ttl);
  memset(plan, 0, sizeof *plan);
  plan->timeout = (DWORD)settings.reply_timeout;
  plan->responder = address_of(hop);
  plan->kind = hop->kind;
  budget *entry = find_budget(&plan->responder, plan->kind, now, false);
  if (entry == nullptr) plan->responder.family = 0;
  plan->place = entry != nullptr ? (int)(entry - room->budgets) : -1;
  if (entry != nullptr) {
    const int64_t interval = interval_of(entry);
    plan->credit = credit_now(entry, now);
    // A budget of one token holds no more than the token.
    const int64_t need = token_need(entry);
    plan->had_token = plan->credit >= need;
    if (entry->rations && !plan->had_token && may_wait) {
      // Half a token is worth trying while the interval is not yet known:
      // an answer shows the mark too slow.  Only clearly short of a token:
      // at a whole one, rounding alone may let an answer through.  After
      // such an answer the next goes at once: tokens that grew while we
      // waited are spent, and a responder that does not ration shows it.
      const int64_t ahead = interval / 2;
      // One probe ahead at a time, whichever process sends it.
      const bool may_go_ahead = !entry->settled && plan->credit < interval * 3 / 4 &&
                                now >= entry->ahead_until;
      if (may_go_ahead && (plan->credit >= ahead || entry->streak > 0)) {
        plan->quick = true;
        plan->streaking = entry->streak > 0;
        if ((DWORD)entry->quick_ms < plan->timeout) plan->timeout = (DWORD)entry->quick_ms;
        entry->ahead_until = now + ticks_of_ms(plan->timeout + margin_ms);
      } else {
        wait = ms_of_ticks((may_go_ahead ? ahead : need) - plan->credit);
      }
    }
    // Linux draws every ICMP error to one peer from one bucket
    // (icmp_ratelimit), and "no route" errors from a second one besides: an
    // unreachable answer needs a token of the router's error budget too.
    budget *also = plan->kind == kind_unreachable && wait == 0 && !plan->quick
                       ? find_budget(&plan->responder, kind_error, now, false)
                       : nullptr;
    if (also != nullptr) {
      const int64_t also_credit = credit_now(also, now);
      const bool also_token = also_credit >= token_need(also);
      if (also->rations && !also_token && may_wait)
        wait = ms_of_ticks(token_need(also) - also_credit);
      plan->had_token = plan->had_token && also_token;
      plan->short_also = also_credit * 2 < full_of(also);
      plan->took_also = wait == 0;
      if (plan->took_also) take_token(also, now);
    }
    if (wait == 0 && !plan->quick) take_token(entry, now);
    plan->spent = entry->spent;
  }
  unlock_shared_room();
  return wait;
}

static void book_answer(const probe_plan *plan, const net_address *destination, UCHAR ttl,
                        const probe_result *result) {
  const uint8_t kind = kind_of(result, destination);
  lock_shared_room();
  hop_memory *hop = hop_of(destination->family, ttl);
  memcpy(hop->bytes, result->from.bytes, sizeof hop->bytes);
  hop->family = (uint8_t)result->from.family;
  hop->kind = kind;
  const bool expected = plan->responder.family != 0 && plan->kind == kind &&
                        same_address(&plan->responder, &result->from);
  if (plan->responder.family != 0 && !expected) {
    // The token was taken from someone else: given back; a probe sent
    // ahead took none, and only its turn ahead is over.
    budget *other = planned_budget(plan, result->sent_at);
    if (other != nullptr && plan->quick) {
      other->ahead_until = 0;
    } else if (other != nullptr) {
      const int64_t at =
          result->sent_at > other->credit_at ? result->sent_at : other->credit_at;
      set_credit(other, credit_now(other, at) + interval_of(other), at);
      other->spent -= interval_of(other);
    }
  }
  if (kind == kind_unreachable && !(expected && plan->took_also)) {
    budget *also = find_budget(&result->from, kind_error, result->sent_at, false);
    if (also != nullptr) take_token(also, result->sent_at);
  }
  budget *entry = expected ? planned_budget(plan, result->sent_at) : nullptr;
  if (entry == nullptr) entry = find_budget(&result->from, kind, result->sent_at, true);
  if (entry != nullptr) {
    const int64_t interval = interval_of(entry);
    const int64_t credit = expected ? plan->credit : take_token(entry, result->sent_at);
    // What a probe sent ahead teaches is about the responder it was sent
    // ahead of; another one's answer is booked as any answer.
    const bool ahead = plan->quick && expected;
    if (ahead) {
      entry->ahead_until = 0;
      // A token before our count gave it one: since it was found empty, it
      // gave these answers at no more than its interval each.  Never below
      // half the old one at a step: a partial token may have been there.
      const int64_t since_ms =
          (result->sent_at - entry->marked_at) * 1000 / counter_frequency;
      int64_t next = since_ms / (entry->answered_since + 1);
      if (next < entry->interval_ms / 2) next = entry->interval_ms / 2;
      if (next < least_interval_ms) next = least_interval_ms;
      if (next < entry->interval_ms) entry->interval_ms = (int32_t)next;
      // More answers in a row than its whole burst: it does not ration at
      // the pace of our probes.
      if (entry->streak < 255) ++entry->streak;
      if (entry->streak > entry->burst) {
        entry->interval_ms = least_interval_ms;
        entry->streak = 0;
      }
      if (entry->interval_ms <= least_interval_ms) entry->rations = 0;
      set_credit(entry, 0, result->ended_at);
    } else if (credit * 4 < interval * 3) {
      // An answer well beyond our count: it holds more than we thought, or
      // (past the largest burst we believe) refills faster.
      if (entry->burst < most_burst)
        ++entry->burst;
      else
        entry->interval_ms = entry->interval_ms / 2 > least_interval_ms
                                 ? entry->interval_ms / 2
                                 : least_interval_ms;
      set_credit(entry, 0, result->ended_at);
    }
    if (!ahead) entry->streak = 0;
    if (entry->answered_since < 1000000) ++entry->answered_since;
    const int64_t answer_ms = (int64_t)result->ms * 4 + margin_ms;
    entry->quick_ms = (int32_t)(answer_ms > (int64_t)quick_least_ms ? answer_ms
                                                                     : (int64_t)quick_least_ms);
  }
  unlock_shared_room();
}

// What a silence taught a budget before the hop was found to stay silent:
// given back then, for a fault teaches nothing about its pace.
struct lessons_kept {
  bool kept;
  net_address responder;
  uint8_t kind;
  uint8_t burst;
  uint8_t rations;
  uint8_t settled;
  int32_t interval_ms;
  int64_t marked_at;
};

static void keep_lessons(const probe_plan *plan, lessons_kept *kept) {
  memset(kept, 0, sizeof *kept);
  if (plan->responder.family == 0) return;
  lock_shared_room();
  const budget *entry = planned_budget(plan, clock_now());
  if (entry != nullptr) {
    kept->kept = true;
    kept->responder = plan->responder;
    kept->kind = plan->kind;
    kept->burst = entry->burst;
    kept->rations = entry->rations;
    kept->settled = entry->settled;
    kept->interval_ms = entry->interval_ms;
    kept->marked_at = entry->marked_at;
  }
  unlock_shared_room();
}

static void give_back_lessons(const lessons_kept *kept) {
  if (!kept->kept) return;
  lock_shared_room();
  budget *entry = find_budget(&kept->responder, kept->kind, clock_now(), false);
  if (entry != nullptr) {
    entry->burst = kept->burst;
    entry->rations = kept->rations;
    entry->settled = kept->settled;
    entry->interval_ms = kept->interval_ms;
    entry->marked_at = kept->marked_at;
  }
  unlock_shared_room();
}

// A silence: what it teaches the responder's budget.  Returns whether the
// probe was one sent ahead of the responder's mark, whose silence says the
// mark is about right rather than anything about the route.
static bool book_silence(const probe_plan *plan, const probe_result *result, int tries) {
  if (plan->responder.family == 0) return false;
  bool ahead = false;
  lock_shared_room();
  budget *entry = planned_budget(plan, result->sent_at);
  if (entry == nullptr) {
    // Untracked: nothing to learn.
  } else if (plan->quick) {
    // At once after an answer ahead: empty now, the tokens that grew while
    // we waited spent.  At half a token: the interval is about right.
    if (plan->streaking)
      found_empty(entry, result->sent_at, entry->spent - plan->spent, result->ended_at);
    else
      entry->settled = 1;
    entry->streak = 0;
    entry->ahead_until = 0;
    ahead = true;
  } else {
    bool empty = true;
    if (plan->had_token) {
      const int64_t interval = interval_of(entry) > 0 ? interval_of(entry) : 1;
      // What others took since this probe's token.
      const int64_t left = plan->credit - (entry->spent - plan->spent);
      if (tries == 0 && !entry->rations) {
        if ((left / interval >= entry->burst && !plan->short_also) ||
            (entry->burst >= most_burst && entry->interval_ms <= least_interval_ms)) {
          // Its whole budget was left by every count, or it has answered
          // far beyond any rationing router's rule: a loss, or traffic we
          // do not see.  The hop's next probe tells.
          empty = false;
        } else {
          // Empty after fewer answers than we gave it.
          const int64_t tokens = plan->credit / interval;
          entry->burst = (uint8_t)(entry->burst - tokens > 1 ? entry->burst - tokens : 1);
        }
      } else if (tries == 0) {
        // Paced to its mark and still empty: it refills more slowly.  A
        // probe that asks a silence again teaches nothing more: a hop
        // silent for good would slow its router down.
        entry->interval_ms =
            entry->interval_ms * 2 < most_interval_ms ? entry->interval_ms * 2 : most_interval_ms;
        entry->settled = 1;
      }
    }
    if (empty) found_empty(entry, result->sent_at, entry->spent - plan->spent, result->ended_at);
  }
  unlock_shared_room();
  return ahead;
}

// The latest a silent hop's next probe is due, before any wait for its token.
static int64_t confirm_latest(int tries, int64_t first_end) {
  return first_end + ticks_of_ms(confirm_span_ms) +
         (int64_t)(tries - 1) * ticks_of_ms(settings.reply_timeout);
}

// When the next probe of a silent hop may go: once any plausible ration has
// refilled since the silent probe was sent (counter ticks), and never later
// than the confirmations' span allows.
static int64_t confirm_at(int tries, int64_t first_sent, int64_t last_sent, int64_t first_end) {
  int64_t at = first_sent + ticks_of_ms(first_confirm_ms);
  if (tries > 1) {
    const int64_t slower = first_sent + ticks_of_ms(second_confirm_ms);
    const int64_t again = last_sent + ticks_of_ms(first_confirm_ms);
    at = slower > again ? slower : again;
  }
  const int64_t latest = confirm_latest(tries, first_end);
  return at < latest ? at : latest;
}


bool send_rationed_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                         probe_result *result, int *unanswered) {
  *unanswered = 0;
  const UCHAR ttl = options->Ttl;
  // Without a counter there is no clock to count budgets by: the hop is
  // asked again after each refill's time all the same.
  if (counter_frequency <= 0) {
    for (;;) {
      if (send_probe(destination, options, (DWORD)settings.reply_timeout, result)) return true;
      if (++*unanswered > confirmations) return false;
      Sleep(*unanswered == 1 ? first_confirm_ms : second_confirm_ms - first_confirm_ms);
    }
  }
  int tries = 0; // silences of this hop's probe so far
  int free_tries = 0;
  int64_t waited_ms = 0;
  int64_t first_sent = 0, first_end = 0, last_sent = 0;
  lessons_kept kept;
  memset(&kept, 0, sizeof kept);
  for (;;) {
    if (tries > 0) {
      const int64_t at = confirm_at(tries, first_sent, last_sent, first_end);
      const int64_t now = clock_now();
      if (at > now) Sleep(ms_of_ticks(at - now));
    }
    probe_plan plan;
    DWORD wait;
    // The wait for tokens is bounded; past it the probe goes without one.
    // A probe asked again waits for its token as any other: runs at once
    // do not spend each other's.
    while ((wait = plan_probe(destination, ttl, waited_ms < most_wait_ms, &plan)) > 0) {
      if (wait > most_wait_ms - waited_ms) wait = (DWORD)(most_wait_ms - waited_ms);
      Sleep(wait);
      waited_ms += wait;
    }
    if (send_probe(destination, options, plan.timeout, result)) {
      book_answer(&plan, destination, ttl, result);
      *unanswered = tries;
      return true;
    }
    // Probes sent ahead of a mark are bounded too, whatever other runs do.
    const bool counted = !plan.quick || free_tries >= most_free_tries;
    if (counted && tries == 0) keep_lessons(&plan, &kept);
    if (book_silence(&plan, result, tries) && !counted) {
      ++free_tries;
      continue;
    }
    if (tries == 0) {
      first_sent = result->sent_at;
      first_end = result->ended_at;
    }
    last_sent = result->sent_at;
    if (++tries > confirmations) {
      give_back_lessons(&kept);
      *unanswered = tries;
      return false;
    }
  }
}
