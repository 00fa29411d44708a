// The replay guard: repeats found and answered alike, one record a body,
// bodies forgotten only once they can no longer pass the time test on either
// clock, and a full guard refusing rather than forgetting.
#include "vekreplay.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t NOW = 1'700'000'000;
constexpr int64_t WINDOW = 100;
constexpr int64_t S = 1'000'000'000;
constexpr int64_t BOOT = 5000 * S; // the monotonic clock at wall time NOW

// The clocks at wall time now, the monotonic one in step with it.
vekreplay_now at(int64_t now) {
    return {now, BOOT + (now - NOW) * S};
}

TEST(Siphash, KnownAnswers) {
    // The published vectors: key 00..0f, message 00..len-1.
    struct {
        size_t len;
        uint64_t hash;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd},  {5, 0x18765564cd99a68d},
        {6, 0xcbc9466e58fee3ce}, {7, 0xab0200f58b01d137},  {8, 0x93f5f5799a932462},
        {9, 0x9e0082df0ba9e4b0}, {15, 0xa129ca6149be45e5},
    };
    uint8_t key[16];
    uint8_t msg[16];
    for (uint8_t i = 0; i < 16; ++i) key[i] = msg[i] = i;
    for (const auto &c : cases) EXPECT_EQ(vekreplay_siphash(key, msg, c.len), c.hash) << c.len;
}

class Guard : public testing::Test {
  protected:
    void SetUp() override {
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_TRUE(vekreplay_init(key));
    }

    // Admits body at now, kept until keep_until; a NEW one gets reply.
    static vekreplay_verdict admit(const std::string &body, vekreplay_now now, int64_t keep_until,
                                   const std::string &reply = "") {
        const char *r = nullptr;
        size_t n = 0;
        const vekreplay_verdict v =
            vekreplay_admit(body.data(), body.size(), keep_until, now, &r, &n);
        if (v == VEKREPLAY_NEW) vekreplay_set_reply(reply.data(), reply.size());
        if (v == VEKREPLAY_REPEAT) last_reply = std::string(r, n);
        return v;
    }
    static vekreplay_verdict admit(const std::string &body, int64_t now, int64_t keep_until,
                                   const std::string &reply = "") {
        return admit(body, at(now), keep_until, reply);
    }
    static vekreplay_verdict admit(const std::string &body, int64_t now = NOW) {
        return admit(body, now, now + WINDOW, "reply to " + body);
    }
    static inline std::string last_reply;
};

TEST_F(Guard, RepeatGetsTheFirstReplyByteForByte) {
    const std::string body = "vekctrl command test-main-OUT1-ON 6553f100-1a-";
    const std::string reply =
        std::string("vekctrl done test-main-OUT1-ON ON 6553f100-1a-\x01\xff", 49);
    ASSERT_EQ(admit(body, NOW, NOW + WINDOW, reply), VEKREPLAY_NEW);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(admit(body, NOW + i), VEKREPLAY_REPEAT);
        EXPECT_EQ(last_reply, reply);
    }
    EXPECT_EQ(vekreplay_count(), 1u);
}

// Equal means every byte and the length; nothing is trimmed or folded.
TEST_F(Guard, OnlyEqualBodiesAreRepeats) {
    const std::string body = "vekctrl command test-main-OUT1-ON 6553f100-1a-";
    ASSERT_EQ(admit(body), VEKREPLAY_NEW);
    const std::string others[] = {
        body.substr(0, body.size() - 1),
        body + " ",
        body + '\0',
        "vekctrl command test-main-OUT1-OFF 6553f100-1a-",
        "vekctrl command test-main-OUT1-ON 6553f101-1a-",
        "Vekctrl command test-main-OUT1-ON 6553f100-1a-",
    };
    for (const std::string &o : others) EXPECT_EQ(admit(o), VEKREPLAY_NEW) << o;
    ASSERT_EQ(admit(body), VEKREPLAY_REPEAT);
    EXPECT_EQ(last_reply, "reply to " + body);
    for (const std::string &o : others) {
        ASSERT_EQ(admit(o), VEKREPLAY_REPEAT) << o;
        EXPECT_EQ(last_reply, "reply to " + o);
    }
}

// Kept through keep_until (a body dated ahead of the clock is kept longer),
// forgotten after it.
TEST_F(Guard, ForgetsOnlyPastKeepUntil) {
    ASSERT_EQ(admit("now", NOW, NOW + WINDOW), VEKREPLAY_NEW);
    ASSERT_EQ(admit("ahead", NOW, NOW + 2 * WINDOW), VEKREPLAY_NEW);
    EXPECT_EQ(admit("now", NOW + WINDOW), VEKREPLAY_REPEAT);
    EXPECT_EQ(admit("now", NOW + WINDOW + 1), VEKREPLAY_NEW);
    EXPECT_EQ(admit("ahead", NOW + 2 * WINDOW), VEKREPLAY_REPEAT);
    EXPECT_EQ(admit("ahead", NOW + 2 * WINDOW + 1), VEKREPLAY_NEW);
}

// A body the guard holds never takes a second record, even past its time
// while an older record that outlives it keeps it held: a repeat of it is
// answered from the one record, which no sequence of repeats multiplies.
TEST_F(Guard, AHeldBodyNeverTakesASecondRecord) {
    ASSERT_EQ(admit("long", NOW, NOW + 2 * WINDOW), VEKREPLAY_NEW);
    ASSERT_EQ(admit("short", NOW, NOW + 10, "first reply"), VEKREPLAY_NEW);
    for (int64_t t = NOW; t < NOW + 2 * WINDOW; t += 7) {
        ASSERT_EQ(admit("short", t), VEKREPLAY_REPEAT) << t - NOW << " s on";
        ASSERT_EQ(last_reply, "first reply");
        ASSERT_EQ(admit("long", t), VEKREPLAY_REPEAT);
    }
    EXPECT_EQ(vekreplay_count(), 2u);
    // Once the oldest is forgotten, so is everything past its time.
    EXPECT_EQ(admit("short", NOW + 2 * WINDOW + 1), VEKREPLAY_NEW);
    EXPECT_EQ(vekreplay_count(), 1u);
}

// A step of the wall clock either way forgets nothing early: the monotonic
// clock keeps a body through a step ahead, the wall clock through a step back.
TEST_F(Guard, ClockStepsForgetNothingEarly) {
    // Ahead 1000 s: a body admitted then forgets nothing older, so after the
    // step back the first is still a repeat.
    ASSERT_EQ(admit("first", at(NOW), NOW + WINDOW), VEKREPLAY_NEW);
    ASSERT_EQ(admit("ahead", {NOW + 1000, BOOT + S}, NOW + 1000 + WINDOW), VEKREPLAY_NEW);
    EXPECT_EQ(admit("first", {NOW + 2, BOOT + 2 * S}, NOW + 2 + WINDOW), VEKREPLAY_REPEAT);
    // Back 1000 s, 50 s on: kept past its 100 s on the monotonic clock for
    // as long as the wall clock says it could pass the time test.
    ASSERT_TRUE(vekreplay_init(std::array<uint8_t, 16>{}.data()));
    ASSERT_EQ(admit("first", at(NOW), NOW + WINDOW), VEKREPLAY_NEW);
    const auto back = [](int64_t s) { return vekreplay_now{NOW - 1000 + s, BOOT + s * S}; };
    ASSERT_EQ(admit("other", back(50), NOW - 1000 + 50 + WINDOW), VEKREPLAY_NEW);
    EXPECT_EQ(admit("first", back(900), NOW - 100 + WINDOW), VEKREPLAY_REPEAT);
    EXPECT_EQ(admit("first", back(1100), NOW + 100 + WINDOW), VEKREPLAY_REPEAT);
    // Past its time on both: forgotten.
    EXPECT_EQ(admit("first", back(1101), NOW + 101 + WINDOW), VEKREPLAY_NEW);
}

// Full by count: every body still found, a new one refused, until the oldest
// is past its time.
TEST_F(Guard, FullByCountRefusesAndForgetsNothing) {
    for (uint32_t i = 0; i < VEKREPLAY_RECORDS; ++i)
        ASSERT_EQ(admit("body " + std::to_string(i), NOW + (i == 0 ? 0 : 1)), VEKREPLAY_NEW) << i;
    EXPECT_EQ(admit("one more", NOW + 1), VEKREPLAY_FULL);
    EXPECT_EQ(admit("one more", NOW + 1), VEKREPLAY_FULL);
    for (uint32_t i = 0; i < VEKREPLAY_RECORDS; i += 997)
        EXPECT_EQ(admit("body " + std::to_string(i), NOW + 1), VEKREPLAY_REPEAT) << i;
    EXPECT_EQ(admit("body 0", NOW + WINDOW), VEKREPLAY_REPEAT);
    EXPECT_EQ(admit("one more", NOW + WINDOW + 1), VEKREPLAY_NEW) << "the first is past its time";
    EXPECT_EQ(admit("another", NOW + WINDOW + 1), VEKREPLAY_FULL);
}

// Full by bytes: the longest bodies fill the arena before the count is reached.
TEST_F(Guard, FullByBytesRefusesAndForgetsNothing) {
    std::vector<std::string> bodies;
    for (int i = 0;; ++i) {
        std::string body(VEKREPLAY_BODY_MAX, 'a' + i % 26);
        memcpy(body.data(), &i, sizeof i);
        const vekreplay_verdict v = admit(body, NOW, NOW + WINDOW, std::string(600, 'r'));
        if (v == VEKREPLAY_FULL) break;
        ASSERT_EQ(v, VEKREPLAY_NEW);
        bodies.push_back(body);
    }
    EXPECT_GT(bodies.size(), VEKREPLAY_ARENA / (VEKREPLAY_BODY_MAX + 600) - 2);
    EXPECT_LT(bodies.size(), VEKREPLAY_RECORDS);
    for (const std::string &b : bodies) {
        ASSERT_EQ(admit(b, NOW), VEKREPLAY_REPEAT);
        ASSERT_EQ(last_reply, std::string(600, 'r'));
    }
}

// Steady traffic at 150 requests a second through both rings many times
// over: every body within its time found with its own reply, every one past it
// new again. With short bodies the guard never fills; with longer ones the
// arena runs full, and only the bodies refused on arrival are unknown.
TEST_F(Guard, RingsWrapWithoutLosingOrMixingRecords) {
    constexpr int PER_SECOND = 150;
    constexpr int SECONDS = 1200;
    for (const int spread : {200, 560}) {
        SCOPED_TRACE(spread);
        SetUp();
        std::string body;
        auto body_of = [&body, spread](int n) -> const std::string & {
            // Lengths vary, so the arena wraps at odd places.
            body.assign(20 + static_cast<size_t>(n * 7919 % spread),
                        static_cast<char>('a' + n % 26));
            body += std::to_string(n);
            return body;
        };
        std::vector<bool> refused;
        int n = 0;
        for (int s = 0; s < SECONDS; ++s) {
            const int64_t now = NOW + s;
            for (int k = 0; k < PER_SECOND; ++k, ++n) {
                const vekreplay_verdict v =
                    admit(body_of(n), now, now + WINDOW, "reply " + std::to_string(n));
                ASSERT_NE(v, VEKREPLAY_REPEAT) << n;
                refused.push_back(v == VEKREPLAY_FULL);
            }
            // Ones admitted just now, 100 s ago and in between.
            for (const int back : {1, 2, PER_SECOND * 37 + 5, PER_SECOND * 99,
                                   PER_SECOND * static_cast<int>(WINDOW)}) {
                const int m = n - back;
                if (m < 0 || refused[static_cast<size_t>(m)]) continue;
                ASSERT_EQ(admit(body_of(m), now), VEKREPLAY_REPEAT) << m;
                ASSERT_EQ(last_reply, "reply " + std::to_string(m)) << m;
            }
        }
        const auto full = std::count(refused.begin(), refused.end(), true);
        if (spread == 200)
            EXPECT_EQ(full, 0);
        else
            EXPECT_GT(full, 1000) << "the arena should have run full";
        EXPECT_EQ(admit(body_of(n - PER_SECOND * (WINDOW + 2)), NOW + SECONDS), VEKREPLAY_NEW);
    }
}

// Random traffic against a model of what must be remembered: bodies of any
// length, kept for various times, the clock jumping ahead. Every live body is
// found with its reply, none is found twice as new, and a refusal comes only
// when the records or the bytes are truly (nearly) all taken.
TEST_F(Guard, AgreesWithAModelUnderRandomTraffic) {
    struct kept {
        std::string body, reply;
        int64_t keep_until;
    };
    std::deque<kept> model; // in order of admission, as the guard forgets
    std::mt19937 rng(1962);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    int64_t now = NOW;
    size_t used = 0; // bytes of the bodies and replies kept
    int fresh = 0, full = 0;
    for (int op = 0; op < 200000; ++op) {
        now += pick(0, 999) == 0 ? pick(1, 30) : 0;
        while (!model.empty() && model.front().keep_until < now) {
            used -= model.front().body.size() + model.front().reply.size();
            model.pop_front();
        }
        std::string body;
        if (!model.empty() && pick(0, 3) == 0) {
            body = model[static_cast<size_t>(pick(0, static_cast<int>(model.size()) - 1))].body;
        } else {
            body = std::to_string(fresh++) + ":" +
                   std::string(static_cast<size_t>(pick(0, 9) == 0 ? pick(1, 2040) : pick(1, 120)),
                               'b');
        }
        // A body held, within its time or not, is the one to find.
        const kept *known = nullptr;
        for (const kept &k : model)
            if (k.body == body) known = &k;
        const int64_t keep_until = now + pick(0, 200);
        const char *r = nullptr;
        size_t n = 0;
        const vekreplay_verdict v =
            vekreplay_admit(body.data(), body.size(), keep_until, at(now), &r, &n);
        if (known) {
            ASSERT_EQ(v, VEKREPLAY_REPEAT) << op;
            ASSERT_EQ(std::string(r, n), known->reply) << op;
            continue;
        }
        ASSERT_NE(v, VEKREPLAY_REPEAT) << op;
        if (v == VEKREPLAY_FULL) {
            ++full;
            // The free bytes lie in at most two pieces, neither big enough, or
            // one piece and a gap at the end too short for a record earlier.
            const size_t need = body.size() + VEKREPLAY_REPLY_MAX;
            const size_t slack = VEKREPLAY_BODY_MAX + VEKREPLAY_REPLY_MAX + 1;
            ASSERT_TRUE(model.size() == VEKREPLAY_RECORDS || VEKREPLAY_ARENA - used < need + slack)
                << op << ": refused with " << model.size() << " records, " << used << " bytes";
            continue;
        }
        const std::string reply(static_cast<size_t>(pick(0, 600)), static_cast<char>('r' + op % 7));
        vekreplay_set_reply(reply.data(), reply.size());
        model.push_back({body, reply, keep_until});
        used += body.size() + reply.size();
    }
    EXPECT_GT(full, 0) << "the traffic should have filled the guard at times";
}

TEST_F(Guard, RefusesBodiesItCannotHold) {
    EXPECT_EQ(admit(""), VEKREPLAY_FULL);
    EXPECT_EQ(admit(std::string(VEKREPLAY_BODY_MAX + 1, 'x')), VEKREPLAY_FULL);
    EXPECT_EQ(admit(std::string(VEKREPLAY_BODY_MAX, 'x')), VEKREPLAY_NEW);
    EXPECT_EQ(vekreplay_count(), 1u);
}

} // namespace
