// Budgets of failed hash tests and the pacing of report lines, on a clock the
// test steps by hand.
#include "veklimit.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t S = VEKLIMIT_SECOND;
constexpr int64_t T0 = 5000 * S; // a monotonic clock some time after boot
constexpr uint32_t A = 0x0a000001, B = 0x0a000002, C = 0x0a000003;

// Tries to examine one failing datagram from addr at now: true when the
// budget let it through (and it was charged).
bool fail_one(veklimit &l, uint32_t addr, int64_t now) {
    veklimit_budget *b = veklimit_budget_of(&l, addr, now);
    if (!veklimit_allows(&l, b, now)) return false;
    veklimit_charge(&l, b, now);
    return true;
}

// A flood from addr: one datagram every step from `from` for `span`; the
// number examined.
int flood(veklimit &l, uint32_t addr, int64_t from, int64_t span, int64_t step) {
    int examined = 0;
    for (int64_t t = from; t < from + span; t += step) examined += fail_one(l, addr, t);
    return examined;
}

// However the failures come, no more than the rate per second get through,
// beyond one full budget at the start.
TEST(LimitBudget, AtMostTheRateASecond) {
    struct {
        uint32_t rate;
        int64_t step; // between datagrams of the flood
    } cases[] = {
        {10, S / 1000}, {10, S / 7},        {10, 1},     {3, S / 100},
        {1, S / 50},    {1000, S / 100000}, {7, S / 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", step " << c.step);
        veklimit l;
        veklimit_init(&l, c.rate);
        const int64_t span = c.step == 1 ? S / 1000 : 20 * S;
        const int examined = flood(l, A, T0, span, c.step);
        const int64_t sent = span / c.step;
        const int64_t most = c.rate + static_cast<int64_t>(c.rate) * span / S;
        EXPECT_LE(examined, most);
        // A slower flood is examined whole; a fast one gets nearly the rate.
        EXPECT_GE(examined, std::min<int64_t>(sent, most - 1));
    }
}

TEST(LimitBudget, BurstThenRefillAtTheRate) {
    veklimit l;
    veklimit_init(&l, 10);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(fail_one(l, A, T0)) << i;
    EXPECT_FALSE(fail_one(l, A, T0));
    EXPECT_FALSE(fail_one(l, A, T0 + S / 10 - 1));
    EXPECT_TRUE(fail_one(l, A, T0 + S / 10));
    EXPECT_FALSE(fail_one(l, A, T0 + S / 10));
    // Refused datagrams are not charged: after a second the budget is full.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(fail_one(l, A, T0 + S / 10 + S)) << i;
    EXPECT_FALSE(fail_one(l, A, T0 + S / 10 + S));
}

// Unknown senders share one budget, whatever address they use.
TEST(LimitBudget, UnknownSourcesShareOne) {
    veklimit l;
    veklimit_init(&l, 4);
    EXPECT_TRUE(fail_one(l, A, T0));
    EXPECT_TRUE(fail_one(l, B, T0));
    EXPECT_TRUE(fail_one(l, C, T0));
    EXPECT_TRUE(fail_one(l, A, T0));
    EXPECT_FALSE(fail_one(l, B, T0));
    EXPECT_EQ(veklimit_budget_of(&l, A, T0), veklimit_budget_of(&l, B, T0));
}

TEST(LimitBudget, KnownSourceKeepsItsOwnFor100Seconds) {
    veklimit l;
    veklimit_init(&l, 5);
    veklimit_known(&l, A, T0);
    EXPECT_EQ(flood(l, B, T0, S, S / 1000), 5 + 5 - 1);
    // The flood took the shared budget; A still has its own.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(fail_one(l, A, T0 + S)) << i;
    EXPECT_FALSE(fail_one(l, A, T0 + S));

    EXPECT_NE(veklimit_budget_of(&l, A, T0 + VEKLIMIT_KNOWN_FOR),
              veklimit_budget_of(&l, B, T0 + VEKLIMIT_KNOWN_FOR));
    EXPECT_EQ(veklimit_budget_of(&l, A, T0 + VEKLIMIT_KNOWN_FOR + 1),
              veklimit_budget_of(&l, B, T0 + VEKLIMIT_KNOWN_FOR + 1));
}

// A later valid request extends the time but does not refill the budget, so
// a known source cannot buy failures with valid requests.
TEST(LimitBudget, ValidRequestExtendsButDoesNotRefill) {
    veklimit l;
    veklimit_init(&l, 3);
    veklimit_known(&l, A, T0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail_one(l, A, T0));
    veklimit_known(&l, A, T0 + 1);
    EXPECT_FALSE(fail_one(l, A, T0 + 1));
    veklimit_known(&l, A, T0 + 90 * S);
    EXPECT_NE(veklimit_budget_of(&l, A, T0 + 150 * S), &l.shared);
}

// With every slot taken by a source still known, a newcomer (who may have
// forged its address) draws on the shared budget and takes no one's slot;
// a slot whose time is over is free again.
TEST(LimitBudget, FullTableKeepsEveryLiveSlot) {
    veklimit l;
    veklimit_init(&l, 2);
    for (uint32_t i = 0; i < VEKLIMIT_KNOWN; ++i) veklimit_known(&l, 0x0b000000 + i, T0 + i);
    const int64_t now = T0 + VEKLIMIT_KNOWN;
    veklimit_known(&l, A, now);
    veklimit_known(&l, B, now);
    for (uint32_t i = 0; i < VEKLIMIT_KNOWN; ++i)
        EXPECT_NE(veklimit_budget_of(&l, 0x0b000000 + i, now), &l.shared) << i;
    EXPECT_EQ(veklimit_budget_of(&l, A, now), &l.shared);

    const int64_t later = T0 + VEKLIMIT_KNOWN_FOR + 1; // the first slot's time is over
    veklimit_known(&l, A, later);
    EXPECT_NE(veklimit_budget_of(&l, A, later), &l.shared);
    EXPECT_EQ(veklimit_budget_of(&l, 0x0b000000, later), &l.shared);
    EXPECT_NE(veklimit_budget_of(&l, 0x0b000001, later), &l.shared);
    veklimit_known(&l, B, later);
    EXPECT_EQ(veklimit_budget_of(&l, B, later), &l.shared);
}

TEST(LimitReport, OneLineASecondWithTheCountHeldBack) {
    veklimit_report r{};
    uint64_t held = 99;
    ASSERT_TRUE(veklimit_report_due(&r, T0, &held));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(veklimit_report_flush(&r, T0 + 2 * S, &held)) << "nothing held back";
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(veklimit_report_due(&r, T0 + i * S / 5 - 1, &held));
    ASSERT_TRUE(veklimit_report_due(&r, T0 + S, &held));
    EXPECT_EQ(held, 4u);

    EXPECT_FALSE(veklimit_report_due(&r, T0 + S + 1, &held));
    EXPECT_FALSE(veklimit_report_due(&r, T0 + S + 2, &held));
    EXPECT_FALSE(veklimit_report_flush(&r, T0 + 2 * S - 1, &held));
    ASSERT_TRUE(veklimit_report_flush(&r, T0 + 2 * S, &held));
    EXPECT_EQ(held, 2u);
    EXPECT_FALSE(veklimit_report_flush(&r, T0 + 10 * S, &held)) << "reported once";
    EXPECT_FALSE(veklimit_report_due(&r, T0 + 3 * S - 1, &held)) << "a flushed line counts";
}

} // namespace
