#include "veklimit.h"

#include "vekconf.h"

#include <algorithm>

void veklimit_init(veklimit *l, uint32_t rate) {
    *l = veklimit{};
    const int64_t n = std::clamp<int64_t>(rate, 1, VEKCONF_MAX_RATE);
    // Rounded up, so that no second holds more than rate failures.
    l->cost = (VEKLIMIT_SECOND + n - 1) / n;
    l->burst = n * l->cost;
}

veklimit_budget *veklimit_budget_of(veklimit *l, uint32_t addr, int64_t now) {
    for (veklimit_source &s : l->known)
        if (s.addr == addr && s.known_until != 0 && now <= s.known_until) return &s.budget;
    return &l->shared;
}

bool veklimit_allows(const veklimit *l, const veklimit_budget *b, int64_t now) {
    const int64_t debt = std::max(b->busy_until, now) - now;
    return debt + l->cost <= l->burst;
}

void veklimit_charge(const veklimit *l, veklimit_budget *b, int64_t now) {
    b->busy_until = std::max(b->busy_until, now) + l->cost;
}

void veklimit_known(veklimit *l, uint32_t addr, int64_t now) {
    veklimit_source *slot = nullptr;
    for (veklimit_source &s : l->known) {
        const bool live = s.known_until != 0 && now <= s.known_until;
        if (live && s.addr == addr) {
            // Its budget goes on as it was: a valid request does not refill it.
            s.known_until = now + VEKLIMIT_KNOWN_FOR;
            return;
        }
        if (!live && !slot) slot = &s;
    }
    // A live slot is never given up for a newcomer, who may have forged its
    // source address: with none free, it draws on the shared budget.
    if (slot) *slot = veklimit_source{addr, now + VEKLIMIT_KNOWN_FOR, veklimit_budget{}};
}

bool veklimit_report_due(veklimit_report *r, int64_t now, uint64_t *held) {
    if (now < r->next) {
        ++r->held;
        return false;
    }
    *held = r->held;
    r->held = 0;
    r->next = now + VEKLIMIT_SECOND;
    return true;
}

bool veklimit_report_flush(veklimit_report *r, int64_t now, uint64_t *held) {
    if (r->held == 0 || now < r->next) return false;
    *held = r->held;
    r->held = 0;
    r->next = now + VEKLIMIT_SECOND;
    return true;
}
