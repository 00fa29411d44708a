// vekweb's sessions and login limits on a clock the test moves.
#include "vekweb_auth.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using clock_type = vekweb_auth::clock;

// Session a lives from 0 to just before 10 s, b from 5 s to just before 15 s. Each call is given
// its time, so nothing here waits.
TEST(vekweb_auth_test, ASessionLastsItsLifetimeAndNoLongerAndLogoutEndsIt) {
    // libsodium must be initialised before use; it returns 0 the first time, 1 if that was already
    // done and -1 on failure.
    ASSERT_GE(sodium_init(), 0);
    vekweb_auth auth(10s, 5);
    const clock_type::time_point t0{};
    const std::string a = auth.open(t0), b = auth.open(t0 + 5s);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(auth.valid(a, t0 + 9s));
    EXPECT_FALSE(auth.valid(a, t0 + 10s));
    EXPECT_FALSE(auth.valid(a, t0 + 1s)) << "an expired session does not come back";
    EXPECT_TRUE(auth.valid(b, t0 + 14s));
    auth.close(b);
    // At 6 s b would be well within its lifetime, so only the close can explain the refusal.
    EXPECT_FALSE(auth.valid(b, t0 + 6s));
    for (const std::string &bad : {std::string(), a.substr(0, 63), a + "0", std::string(64, '0')})
        EXPECT_FALSE(auth.valid(bad, t0)) << bad;
}

// One login more than the table holds pushes out the oldest session. It is checked a second before
// its hour is up, so it was dropped and did not expire; the last one, opened later, is still good
// at the full hour.
TEST(vekweb_auth_test, AFloodOfLoginsKeepsTheNewestSessions) {
    vekweb_auth auth(1h, 5);
    const clock_type::time_point t0{};
    const std::string first = auth.open(t0);
    std::string last;
    for (size_t i = 1; i <= vekweb_auth::max_sessions; ++i)
        last = auth.open(t0 + std::chrono::seconds(i));
    EXPECT_FALSE(auth.valid(first, t0 + 1h - 1s));
    EXPECT_TRUE(auth.valid(last, t0 + 1h));
}

TEST(vekweb_auth_test, FailedLoginsWaitForTheWindowPerAddress) {
    vekweb_auth auth(1h, 3);
    const clock_type::time_point t0{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(auth.may_try("192.0.2.1", t0 + std::chrono::seconds(i)));
        auth.failed("192.0.2.1", t0 + std::chrono::seconds(i));
    }
    // Failures at 0, 1 and 2 s use up the limit of 3. At 59 s all of them still count; at 60 s the
    // first is a full minute old and a try is allowed again.
    EXPECT_FALSE(auth.may_try("192.0.2.1", t0 + 59s));
    EXPECT_TRUE(auth.may_try("192.0.2.2", t0 + 59s));
    EXPECT_TRUE(auth.may_try("192.0.2.1", t0 + 60s));
    // A success forgets the failures before it.
    auth.failed("192.0.2.3", t0);
    auth.failed("192.0.2.3", t0);
    auth.succeeded("192.0.2.3");
    auth.failed("192.0.2.3", t0);
    auth.failed("192.0.2.3", t0);
    // Four failures in all, but only two since the success, which is below the limit of 3.
    EXPECT_TRUE(auth.may_try("192.0.2.3", t0));
}

TEST(vekweb_auth_test, AFloodOfAddressesBuysNoMoreGuesses) {
    vekweb_auth auth(1h, 3);
    const clock_type::time_point t0{};
    for (size_t i = 0; i < vekweb_auth::max_addresses; ++i)
        auth.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
    // Every address beyond the table counts together.
    int tries = 0;
    // The table is full, so these hundred new addresses share one count: three get a try and the
    // other 97 are refused, until the failures at 1 s are a minute old at 61 s.
    for (int i = 0; i < 100; ++i) {
        const std::string who = "172.16.0." + std::to_string(i);
        if (!auth.may_try(who, t0 + 1s)) continue;
        ++tries;
        auth.failed(who, t0 + 1s);
    }
    EXPECT_EQ(tries, 3);
    EXPECT_TRUE(auth.may_try("172.16.0.200", t0 + 61s));
}

TEST(vekweb_auth_test, TheHashIsArgon2idAndChecksOnlyItsPassword) {
    const std::string hash = vekweb_auth_hash("correct horse");
    // rfind() with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_TRUE(vekweb_auth_check(hash, "correct horse"));
    for (const char *wrong : {"", "correct horse ", "Correct horse", "correct"})
        EXPECT_FALSE(vekweb_auth_check(hash, wrong)) << wrong;
    EXPECT_NE(vekweb_auth_hash("correct horse"), hash) << "salted";
    // A hash that cannot be decoded counts as a wrong password.
    EXPECT_FALSE(vekweb_auth_check("$argon2id$v=19$m=1,t=1,p=1$broken", "x"));
}

} // namespace
