// Rate limits on a monotonic clock in nanoseconds: budgets of failed hash
// tests, per known source and shared by everyone else, and the pacing of
// report lines. Pure: the caller reads the clock and passes it in.
#pragma once

#include <cstdint>

inline constexpr int64_t VEKLIMIT_SECOND = 1'000'000'000;
// How long a source that sent a valid request keeps a budget of its own.
inline constexpr int64_t VEKLIMIT_KNOWN_FOR = 100 * VEKLIMIT_SECOND;
enum { VEKLIMIT_KNOWN = 64 };

// A token bucket kept as the time at which it is full again (the generic
// cell rate algorithm): one integer, no refill step.
struct veklimit_budget {
    int64_t busy_until;
};

struct veklimit_source {
    uint32_t addr;
    int64_t known_until; // 0: a free slot
    veklimit_budget budget;
};

struct veklimit {
    int64_t cost;  // nanoseconds per failure: a second / rate, rounded up
    int64_t burst; // rate * cost: a full bucket
    veklimit_budget shared;
    veklimit_source known[VEKLIMIT_KNOWN];
};

// Budgets of rate failures a second (1 to VEKCONF_MAX_RATE), all full.
void veklimit_init(veklimit *l, uint32_t rate);

// The budget a datagram from addr draws on: addr's own while it is known
// (a valid request within VEKLIMIT_KNOWN_FOR), else the shared one.
veklimit_budget *veklimit_budget_of(veklimit *l, uint32_t addr, int64_t now);
// True when b has room for one more failure: the datagram may be examined.
bool veklimit_allows(const veklimit *l, const veklimit_budget *b, int64_t now);
// Takes one failure out of b.
void veklimit_charge(const veklimit *l, veklimit_budget *b, int64_t now);

// addr sent a valid request at now: it keeps (or gets) a budget of its own
// for VEKLIMIT_KNOWN_FOR, unless every slot is held by another source still
// known, none of which ever loses its slot to a newcomer.
void veklimit_known(veklimit *l, uint32_t addr, int64_t now);

// At most one report line a second about some kind of dropped datagram.
struct veklimit_report {
    int64_t next;  // no line before this time
    uint64_t held; // drops not reported since the last line
};

// A drop at now: true when a line is due, with *held the drops held back since
// the last line (and no longer counted); false when this one is held back.
bool veklimit_report_due(veklimit_report *r, int64_t now, uint64_t *held);
// True when drops were held back and a line is due again: *held is their count.
bool veklimit_report_flush(veklimit_report *r, int64_t now, uint64_t *held);
