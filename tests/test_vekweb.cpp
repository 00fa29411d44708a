// vekweb's sessions and login limits on a clock the test moves.
#include "vekweb_auth.h"
#include "vekweb_conf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>

#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;
using clock_type = vekweb_auth::clock;

TEST(vekweb_auth_test, ASessionLastsItsLifetimeAndNoLongerAndLogoutEndsIt) {
    // sodium_init gives 0 the first time, 1 if already done and -1 on failure.
    ASSERT_GE(sodium_init(), 0);
    vekweb_auth auth(10s, 5);
    const clock_type::time_point t0{};
    // With a lifetime of 10 s, a ends at 10 s and b at 15 s.
    const std::string a = auth.open(t0), b = auth.open(t0 + 5s);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(auth.valid(a, t0 + 9s));
    EXPECT_FALSE(auth.valid(a, t0 + 10s));
    // The clock is turned back to a time when the session was still good, so this holds only if
    // the refusal at 10 s removed it.
    EXPECT_FALSE(auth.valid(a, t0 + 1s)) << "an expired session does not come back";
    EXPECT_TRUE(auth.valid(b, t0 + 14s));
    auth.close(b);
    // 6 s lies inside b's lifetime, so only the close can explain the refusal.
    EXPECT_FALSE(auth.valid(b, t0 + 6s));
    for (const std::string &bad : {std::string(), a.substr(0, 63), a + "0", std::string(64, '0')})
        EXPECT_FALSE(auth.valid(bad, t0)) << bad;
}

TEST(vekweb_auth_test, AFloodOfLoginsKeepsTheNewestSessions) {
    vekweb_auth auth(1h, 5);
    const clock_type::time_point t0{};
    const std::string first = auth.open(t0);
    std::string last;
    // Together with first this opens one session more than the table holds, so one has to go.
    for (size_t i = 1; i <= vekweb_auth::max_sessions; ++i)
        last = auth.open(t0 + std::chrono::seconds(i));
    // One second before its lifetime ends, so first was pushed out, not expired.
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
    EXPECT_FALSE(auth.may_try("192.0.2.1", t0 + 59s));
    EXPECT_TRUE(auth.may_try("192.0.2.2", t0 + 59s));
    // The window runs from the first failure, at 0 s: the last one, at 2 s, is only 58 s old here.
    EXPECT_TRUE(auth.may_try("192.0.2.1", t0 + 60s));
    // A success forgets the failures before it.
    auth.failed("192.0.2.3", t0);
    auth.failed("192.0.2.3", t0);
    auth.succeeded("192.0.2.3");
    auth.failed("192.0.2.3", t0);
    auth.failed("192.0.2.3", t0);
    // Four failures at one instant would pass the limit of 3; only the two after the success
    // count.
    EXPECT_TRUE(auth.may_try("192.0.2.3", t0));
}

TEST(vekweb_auth_test, AFloodOfAddressesBuysNoMoreGuesses) {
    vekweb_auth auth(1h, 3);
    const clock_type::time_point t0{};
    // Fills the table with distinct addresses: i = 257 gives 10.0.1.1.
    for (size_t i = 0; i < vekweb_auth::max_addresses; ++i)
        auth.failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
    // Every address beyond the table counts together.
    int tries = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string who = "172.16.0." + std::to_string(i);
        // Counted singly, all 100 new addresses would get a try. Sharing one count, they are
        // refused after the third failure.
        if (!auth.may_try(who, t0 + 1s)) continue;
        ++tries;
        auth.failed(who, t0 + 1s);
    }
    EXPECT_EQ(tries, 3);
    // The shared failures were at 1 s, so their 60 s window is over at 61 s.
    EXPECT_TRUE(auth.may_try("172.16.0.200", t0 + 61s));
}

TEST(vekweb_auth_test, TheHashIsArgon2idAndChecksOnlyItsPassword) {
    // The check gets nothing but this string and the password, so the salt that makes two hashes
    // differ has to travel inside it.
    const std::string hash = vekweb_auth_hash("correct horse");
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_TRUE(vekweb_auth_check(hash, "correct horse"));
    for (const char *wrong : {"", "correct horse ", "Correct horse", "correct"})
        EXPECT_FALSE(vekweb_auth_check(hash, wrong)) << wrong;
    EXPECT_NE(vekweb_auth_hash("correct horse"), hash) << "salted";
    EXPECT_FALSE(vekweb_auth_check("$argon2id$v=19$m=1,t=1,p=1$broken", "x"));
}

// Tries IPv4 first; inet_pton returns 0 for text of another form, and the same storage is then
// filled as IPv6. Text that is neither fails the test. The port stays 0.
sockaddr_storage address(const char *text) {
    sockaddr_storage s{};
    if (auto *in = reinterpret_cast<sockaddr_in *>(&s);
        inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
        in6->sin6_family = AF_INET6;
    }
    return s;
}

std::string client(const char *text) {
    const sockaddr_storage s = address(text);
    return vekweb_auth_client(reinterpret_cast<const sockaddr *>(&s));
}

TEST(vekweb_auth_test, AClientIsItsIPv4AddressOrItsIPv6Slash64) {
    // The first four groups make the /64, so ::1 becomes the all-zero prefix.
    const struct {
        const char *address, *client;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"}, // the same client over a dual-stack socket
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto &c : cases) EXPECT_EQ(client(c.address), c.client) << c.address;
    EXPECT_EQ(vekweb_auth_client(nullptr), "?");
}

TEST(vekweb_auth_test, FailedLoginsOfOneSlash64CountTogether) {
    vekweb_auth auth(1h, 3);
    const clock_type::time_point t0{};
    // An attacker given a /64 takes a fresh address for each guess.
    int tries = 0;
    for (unsigned i = 1; i <= 100; ++i) {
        char text[64];
        // The suffix is hexadecimal, ::1 to ::64, so the addresses all differ but share one
        // prefix.
        snprintf(text, sizeof text, "2001:db8:0:1::%x", i);
        if (!auth.may_try(client(text), t0)) continue;
        ++tries;
        auth.failed(client(text), t0);
    }
    EXPECT_EQ(tries, 3);
    EXPECT_TRUE(auth.may_try(client("2001:db8:0:2::1"), t0)) << "another /64";
}

TEST(vekweb_auth_test, AClientHoldsAtMostItsConnections) {
    vekweb_auth auth(1h, 3);
    // may_connect only asks and connected does the counting, so each slot needs both calls.
    for (int i = 0; i < vekweb_auth::max_connections; ++i) {
        ASSERT_TRUE(auth.may_connect("192.0.2.1")) << i;
        auth.connected("192.0.2.1");
    }
    EXPECT_FALSE(auth.may_connect("192.0.2.1"));
    EXPECT_TRUE(auth.may_connect("192.0.2.2"));
    auth.disconnected("192.0.2.1");
    EXPECT_TRUE(auth.may_connect("192.0.2.1"));
    auth.disconnected("192.0.2.9"); // never connected: nothing to undo
    EXPECT_TRUE(auth.may_connect("192.0.2.9"));
}

// The results, waited for on the checker's descriptor as the loop does.
std::vector<vekweb_auth_checker::result> wait_results(vekweb_auth_checker &c, size_t n) {
    std::vector<vekweb_auth_checker::result> all;
    // At most 100 waits of 100 ms. If time runs out the list is short, so callers check its size.
    for (int i = 0; i < 100 && all.size() < n; ++i) {
        pollfd p{c.fd(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        // One take can bring several results, whose order is kept.
        for (const auto &r : c.take()) all.push_back(r);
    }
    return all;
}

TEST(vekweb_auth_test, TheCheckerAnswersOffTheCallersThreadAndRefusesPastItsCapacity) {
    vekweb_auth_checker checker(vekweb_auth_hash("correct horse"), 2);
    vekerr err;
    ASSERT_TRUE(checker.start(&err)) << err.text;
    // Only the addresses matter, as tags that tell the results apart.
    int a = 0, b = 0, c = 0;
    EXPECT_TRUE(checker.submit(&a, "correct horse"));
    EXPECT_TRUE(checker.submit(&b, "wrong horse"));
    // A check holds its place until its result is taken, not just until it is finished, so this
    // refusal does not depend on how fast the worker is.
    EXPECT_FALSE(checker.submit(&c, "correct horse")) << "two held already";
    const auto results = wait_results(checker, 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].tag, &a);
    // checked says the password was really tried, ok whether it matched.
    EXPECT_TRUE(results[0].checked && results[0].ok);
    EXPECT_EQ(results[1].tag, &b);
    EXPECT_TRUE(results[1].checked && !results[1].ok);
    EXPECT_TRUE(checker.submit(&c, "correct horse")) << "room again once taken";
    EXPECT_EQ(wait_results(checker, 1).size(), 1u);
}

TEST(vekweb_auth_test, AtStopTheChecksQueuedAreGivenBackUnchecked) {
    vekweb_auth_checker checker(vekweb_auth_hash("correct horse"), 8);
    vekerr err;
    ASSERT_TRUE(checker.start(&err)) << err.text;
    int tags[8];
    for (int &t : tags) ASSERT_TRUE(checker.submit(&t, "guess"));
    checker.stop();
    const auto results = checker.take();
    ASSERT_EQ(results.size(), 8u) << "every check comes back, so that no connection stays held";
    // Earlier checks may have run before the stop, so only the last in the queue is looked at.
    EXPECT_FALSE(results.back().checked);
    EXPECT_FALSE(checker.submit(&tags[0], "guess")) << "stopped";
}

// A file's text is shown in a refusal, and a refusal is one line on the
// journal and --check's output, whatever bytes the file holds.
TEST(vekweb_conf_test, ARefusalIsOneLineWhateverTheFileHolds) {
    // Some control bytes stand raw in the text; others appear only once TOML decodes an escape, as
    // \t in the password_file row. The views carry a length, so a NUL does not end the text.
    const struct {
        std::string_view text;
        const char *shown; // in the refusal
    } cases[] = {
        {"[web]\nlogin_failures = fal\n[web]\n", "saw 'fal\\x0a'"},
        {"[web]\nlogin_failures = tru\r\n", "saw 'tru\\x0d'"},
        {"[web]\nlogin_failures = f\x1b[2J\n", "saw 'f\\x1b'"},
        {"[web]\npassword_file = \"no\\tsuch\"\n", "no\\x09such"},
        {"[web]\ncert_file = \"a\\u001b[2J\"\nkey_file = \"k\"\n", "a\\x1b[2J"},
        {"[web]\nlisten = \"127.0.0.1\"\n[[daemon]]\nserver = \"main\"\nkey_file = \"\\r\"\n",
         "\\x0d"},
        {std::string_view("[web]\nport = 80\0\n", 18), ""},
    };
    for (const auto &c : cases) {
        vekweb_conf conf;
        vekerr err{};
        ASSERT_FALSE(vekweb_conf_parse(c.text, "web.toml", &conf, &err)) << c.text;
        const std::string_view line(err.text);
        EXPECT_EQ(line.rfind("web.toml:", 0), 0u) << line;
        EXPECT_EQ(line.find_first_of("\t\n\r\x1b\x7f"), std::string_view::npos) << line;
        // An empty shown is found in any line, so that row tests only the refusal and its form.
        EXPECT_NE(line.find(c.shown), std::string_view::npos) << line;
    }
}

} // namespace
