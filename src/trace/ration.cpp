#include "trace/ration.h"

#include <string.h>

#include "common/settings.h"

// A router's budget is kept the way Linux keeps it (inet_peer_xrlim_allow):
// as credit in time, at most burst intervals' worth, growing with the clock;
// each error costs one interval.  Here the time is in counter ticks.
enum { ration_burst = 6, ipv4_interval_ms = 1000, ipv6_interval_ms = 100 };
// Linux counts in jiffies, as coarse as 10 ms (HZ=100): a token is taken to
// be there once this much more has grown.
enum { ration_margin_ms = 10 };

struct ration_entry {
  net_address router;
  int64_t credit;    // ticks' worth of tokens at credit_at
  int64_t credit_at; // counter reading
  bool rations;      // seen to hold back an error for lack of budget
};

static ration_entry table[ration_table_size];
static int table_used;
// By time-to-live: the router that last answered that hop, in this trace
// or an earlier one of the run.
static net_address hop_router[256];

void ration_reset(void) {
  memset(table, 0, sizeof table);
  table_used = 0;
  memset(hop_router, 0, sizeof hop_router);
}

static int64_t ticks_of_ms(int64_t ms) { return ms * counter_frequency / 1000; }

static int64_t interval_of(const ration_entry *entry) {
  return ticks_of_ms(entry->router.family == address_family_ipv6 ? ipv6_interval_ms
                                                                 : ipv4_interval_ms);
}

static int64_t credit_now(const ration_entry *entry, int64_t now) {
  const int64_t full = ration_burst * interval_of(entry);
  const int64_t grown = now > entry->credit_at ? now - entry->credit_at : 0;
  return grown >= full - entry->credit ? full : entry->credit + grown;
}

static ration_entry *find_router(const net_address *router) {
  if (router->family == 0) return nullptr;
  for (int i = 0; i < table_used; ++i)
    if (same_address(&table[i].router, router)) return &table[i];
  return nullptr;
}

// A router seen for the first time starts with a full budget.  When the
// table is full, a router not known to ration whose budget has grown full
// again is the same as one never seen, and gives up its place; without such
// a place the newcomer goes untracked, and its silences are gaps.
static ration_entry *add_router(const net_address *router, int64_t now) {
  ration_entry *entry = nullptr;
  if (table_used < ration_table_size) {
    entry = &table[table_used++];
  } else {
    for (int i = 0; i < ration_table_size && entry == nullptr; ++i)
      if (!table[i].rations &&
          credit_now(&table[i], now) == ration_burst * interval_of(&table[i]))
        entry = &table[i];
    if (entry == nullptr) return nullptr;
  }
  memset(entry, 0, sizeof *entry);
  entry->router = *router;
  entry->credit = ration_burst * interval_of(entry);
  entry->credit_at = now;
  return entry;
}

static bool has_token(const ration_entry *entry, int64_t now) {
  return credit_now(entry, now) >= interval_of(entry) + ticks_of_ms(ration_margin_ms);
}

// The table is shared by every trace of the run, each on its own thread
// with -P: it is read and booked under the shared lock, never held across a
// probe or a sleep.
static void wait_for_token(UCHAR ttl) {
  // Sleep never returns early; the rounds only guard against a clock that
  // does not move.
  for (int round = 0; round < 3; ++round) {
    lock_shared();
    const ration_entry *entry = find_router(&hop_router[ttl]);
    if (entry == nullptr || !entry->rations) {
      unlock_shared();
      return;
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const bool ready = has_token(entry, now.QuadPart);
    const int64_t missing =
        interval_of(entry) + ticks_of_ms(ration_margin_ms) - credit_now(entry, now.QuadPart);
    unlock_shared();
    if (ready) return;
    Sleep((DWORD)((missing * 1000 + counter_frequency - 1) / counter_frequency));
  }
}

// Books one probe's outcome.  Returns true for a silence while the likely
// router's budget was spent.
static bool book(UCHAR ttl, bool answered, const probe_result *result) {
  if (answered) {
    hop_router[ttl] = result->from;
    if (result->status == IP_SUCCESS) return false;
    ration_entry *entry = find_router(&result->from);
    if (entry == nullptr) entry = add_router(&result->from, result->ended_at);
    if (entry == nullptr) return false;
    // It sent, so it had a token; our count can only have been short.
    const int64_t credit = credit_now(entry, result->ended_at) - interval_of(entry);
    entry->credit = credit > 0 ? credit : 0;
    entry->credit_at = result->ended_at;
    return false;
  }
  ration_entry *entry = find_router(&hop_router[ttl]);
  if (entry == nullptr || has_token(entry, result->sent_at)) return false;
  entry->rations = true;
  return true;
}

static bool book_shared(UCHAR ttl, bool answered, const probe_result *result) {
  lock_shared();
  const bool spent = book(ttl, answered, result);
  unlock_shared();
  return spent;
}

bool send_rationed_probe(const net_address *destination, IP_OPTION_INFORMATION *options,
                         probe_result *result) {
  // Without a counter there is no clock to count budgets by.
  if (counter_frequency <= 0) return send_probe(destination, options, result);
  const UCHAR ttl = options->Ttl;
  wait_for_token(ttl);
  bool answered = send_probe(destination, options, result);
  if (book_shared(ttl, answered, result)) {
    wait_for_token(ttl);
    answered = send_probe(destination, options, result);
    book_shared(ttl, answered, result);
  }
  return answered;
}
