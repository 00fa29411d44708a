// The replay guard: repeats found and answered alike, one record a body,
// bodies forgotten only once they can no longer pass the time test on either
// clock, and a full guard refusing rather than forgetting.
#include "temp_files.h"
#include "vekerr.h"
#include "vekreplay.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
    // A guard with nothing in it, on a file of its own.
    void SetUp() override {
        std::remove(path.c_str());
        ASSERT_TRUE(reopen());
    }
    // The guard opened again on its file, as a restarted daemon does (with a
    // key of its own); *note the line about the file, if any.
    bool reopen(vekreplay_now now = at(NOW), std::string *note = nullptr) {
        static uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ++key[0];
        vekerr n{}, err{};
        const bool ok = vekreplay_open(path.c_str(), key, now, &n, &err);
        if (note) *note = ok ? n.text : err.text;
        return ok;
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
    vektest::temp_dir dir;
    const std::string path = dir.file("vekctrl.replay");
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
    SetUp();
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

// A restart: every record is there again with its reply, under the new
// run's key; one admitted but never given its reply is held without one.
TEST_F(Guard, ARestartKeepsEveryRecordAndItsReply) {
    ASSERT_EQ(admit("now", NOW, NOW + WINDOW, "reply to now"), VEKREPLAY_NEW);
    ASSERT_EQ(admit("ahead", NOW, NOW + 2 * WINDOW, std::string("\0\x01reply", 7)), VEKREPLAY_NEW);
    const char *r = nullptr;
    size_t n = 0;
    ASSERT_EQ(vekreplay_admit("unanswered", 10, NOW + WINDOW, at(NOW + 1), &r, &n), VEKREPLAY_NEW);
    std::string note;
    ASSERT_TRUE(reopen(at(NOW + 2), &note));
    EXPECT_EQ(note, "");
    EXPECT_EQ(vekreplay_count(), 3u);
    EXPECT_EQ(admit("now", NOW + 2), VEKREPLAY_REPEAT);
    EXPECT_EQ(last_reply, "reply to now");
    EXPECT_EQ(admit("ahead", NOW + 2), VEKREPLAY_REPEAT);
    EXPECT_EQ(last_reply, std::string("\0\x01reply", 7));
    EXPECT_EQ(admit("unanswered", NOW + 2), VEKREPLAY_REPEAT);
    EXPECT_EQ(last_reply, "") << "no reply was kept";
    EXPECT_EQ(admit("new", NOW + 2), VEKREPLAY_NEW);
    ASSERT_TRUE(reopen(at(NOW + 3)));
    EXPECT_EQ(vekreplay_count(), 4u) << "and again";
    EXPECT_EQ(admit("ahead", NOW + 2 * WINDOW + 2), VEKREPLAY_REPEAT)
        << "held a second longer for each second the guard was closed";
    EXPECT_EQ(admit("ahead", NOW + 2 * WINDOW + 3), VEKREPLAY_NEW) << "past its time";
}

// Killed at once after its stores, with no sync and no exit of its own: the
// records are in the page cache, and the next daemon finds them.
TEST_F(Guard, AKilledDaemonLosesNoRecord) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 1000; ++i) {
            const std::string body = "body " + std::to_string(i);
            const char *r = nullptr;
            size_t n = 0;
            if (vekreplay_admit(body.data(), body.size(), NOW + WINDOW, at(NOW), &r, &n) !=
                VEKREPLAY_NEW)
                _exit(1);
            if (i < 999) vekreplay_set_reply(body.data(), body.size());
        }
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(reopen(at(NOW + 1)));
    EXPECT_EQ(vekreplay_count(), 1000u);
    for (int i = 0; i < 999; i += 37) {
        const std::string body = "body " + std::to_string(i);
        ASSERT_EQ(admit(body, NOW + 1), VEKREPLAY_REPEAT) << i;
        EXPECT_EQ(last_reply, body) << i;
    }
    EXPECT_EQ(admit("body 999", NOW + 1), VEKREPLAY_REPEAT);
    EXPECT_EQ(last_reply, "");
}

// Across a restart a record is held on the monotonic clock for as long as it
// had left when the file was last written to, counted from the new start:
// the old clock's readings mean nothing after a reboot, and a wall clock
// stepped ahead meanwhile forgets nothing early.
TEST_F(Guard, ARestartHoldsARecordAsLongAsItHadLeft) {
    ASSERT_EQ(admit("first", at(NOW), NOW + WINDOW), VEKREPLAY_NEW);
    ASSERT_EQ(admit("later", at(NOW + 40), NOW + 40 + WINDOW), VEKREPLAY_NEW); // written at 40 s
    const int64_t boot = 7 * S;        // another boot's monotonic clock
    const int64_t wall = NOW + 100000; // stepped far ahead
    ASSERT_TRUE(reopen({wall, boot}));
    EXPECT_EQ(vekreplay_count(), 2u);
    EXPECT_EQ(admit("first", {wall, boot + 60 * S}, wall + WINDOW), VEKREPLAY_REPEAT)
        << "60 s were left";
    EXPECT_EQ(admit("x", {wall, boot + 61 * S}, wall + WINDOW), VEKREPLAY_NEW);
    EXPECT_EQ(admit("first", {wall, boot + 61 * S}, wall + WINDOW), VEKREPLAY_NEW)
        << "forgotten once its 60 s are over";
    EXPECT_EQ(admit("later", {wall, boot + 100 * S}, wall + WINDOW), VEKREPLAY_REPEAT);
}

// What a guard file's bytes are, for crafting damaged ones: the header's
// fields and each record's, at their offsets.
namespace layout {
constexpr size_t RECORDS_AT = 64, RECORD = 40;
constexpr size_t LAYOUT_RECORDS = 16, FIRST = 32, NEXT = 36;
constexpr size_t OFF = 24, BODY_LEN = 32;
constexpr size_t SIZE = RECORDS_AT + RECORD * VEKREPLAY_RECORDS + VEKREPLAY_ARENA;
} // namespace layout

template <typename T> void poke(std::string &file, size_t at, T v) {
    memcpy(file.data() + at, &v, sizeof v);
}

// Whatever is found at the file's name, start-up neither crashes nor
// follows, waits for or alters what is not the guard's own: a damaged file
// gives the guard what is sound of it, with one line, and is replaced by a
// sound one; anything else is refused with one line and left as it is.
TEST_F(Guard, DamagedOrForeignFilesAtItsName) {
    ASSERT_EQ(admit("one", NOW), VEKREPLAY_NEW);
    ASSERT_EQ(admit("two", NOW), VEKREPLAY_NEW);
    ASSERT_EQ(admit("three", NOW), VEKREPLAY_NEW);
    const std::string sound = vektest::read_file(path);
    ASSERT_EQ(sound.size(), layout::SIZE);
    const auto with = [&sound](auto change) {
        std::string f = sound;
        change(f);
        return f;
    };
    const std::string other = dir.file("other");
    const struct {
        const char *what;
        std::string content; // the regular file written there, mode 0600
        void (*make)(const std::string &path, const std::string &other); // or this
        std::string line; // the note or, when refused, the error
        bool refused;
        size_t kept;
    } cases[] = {
        {"sound", sound, nullptr, "", false, 3},
        {"empty", "", nullptr, "damaged (empty)", false, 0},
        {"cut short", sound.substr(0, 4096), nullptr, "damaged (4096 bytes, not ", false, 0},
        {"a byte longer", sound + "x", nullptr, "damaged (more than 4849728 bytes)", false, 0},
        {"another layout",
         with([](std::string &f) { poke<uint32_t>(f, layout::LAYOUT_RECORDS, 8); }), nullptr,
         "damaged (laid out for another build)", false, 0},
        {"a count past the records", with([](std::string &f) {
             poke<uint32_t>(f, layout::FIRST, 5);
             poke<uint32_t>(f, layout::NEXT, 5 + VEKREPLAY_RECORDS + 1);
         }),
         nullptr, "damaged (a count of 16385 records)", false, 0},
        {"the counters wrapped", with([](std::string &f) {
             poke<uint32_t>(f, layout::FIRST, 0xffffffffu);
             poke<uint32_t>(f, layout::NEXT, 2);
         }),
         nullptr, "damaged (1 of its 3 records unsound)", false, 2},
        {"a body past the end", with([](std::string &f) {
             poke<uint32_t>(f, layout::RECORDS_AT + layout::RECORD + layout::OFF,
                            VEKREPLAY_ARENA - 2);
         }),
         nullptr, "damaged (1 of its 3 records unsound)", false, 2},
        {"an empty body",
         with([](std::string &f) { poke<uint16_t>(f, layout::RECORDS_AT + layout::BODY_LEN, 0); }),
         nullptr, "damaged (1 of its 3 records unsound)", false, 2},
        {"one body twice", with([](std::string &f) {
             const size_t second = layout::RECORDS_AT + layout::RECORD;
             f.replace(second, layout::RECORD, f.substr(layout::RECORDS_AT, layout::RECORD));
         }),
         nullptr, "damaged (1 of its 3 records unsound)", false, 2},
        {"someone else's file", "OUT1 on\ncrc32 12345678\n", nullptr,
         "not a replay guard file (it does not begin with \"vekctrl replay 1\"): refused", true, 0},
        {"a link to a guard file", "",
         [](const std::string &p, const std::string &o) {
             vektest::write_file(o, vektest::read_file(p), 0600);
             std::remove(p.c_str());
             ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
         },
         "a symbolic link: refused", true, 0},
        {"a FIFO", "",
         [](const std::string &p, const std::string &) {
             std::remove(p.c_str());
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
         },
         "not a regular file: refused", true, 0},
        {"a directory", "",
         [](const std::string &p, const std::string &) {
             std::remove(p.c_str());
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         },
         "not a regular file: refused", true, 0},
        {"writable by others", "",
         [](const std::string &p, const std::string &) { ASSERT_EQ(chmod(p.c_str(), 0666), 0); },
         "others than its owner may write it: refused", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(path.c_str());
        rmdir(path.c_str());
        std::remove(other.c_str());
        vektest::write_file(path, c.make ? sound : c.content, 0600);
        if (c.make) c.make(path, other);
        struct stat before {};
        lstat(path.c_str(), &before);
        std::string line;
        EXPECT_EQ(reopen(at(NOW + 1), &line), !c.refused);
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        if (c.line.empty()) {
            EXPECT_EQ(line, "");
        }
        EXPECT_EQ(line.find('\n'), std::string::npos);
        if (c.refused) {
            struct stat after {};
            lstat(path.c_str(), &after);
            EXPECT_EQ(after.st_ino, before.st_ino) << "left as it was";
            EXPECT_EQ(after.st_mode, before.st_mode);
            if (c.make == nullptr) {
                EXPECT_EQ(vektest::read_file(path), c.content);
            }
            if (vektest::exists(other)) {
                EXPECT_EQ(vektest::read_file(other), sound) << "a link's target untouched";
            }
            continue;
        }
        EXPECT_EQ(vekreplay_count(), c.kept);
        ASSERT_TRUE(reopen(at(NOW + 1), &line));
        EXPECT_EQ(line, "") << "replaced by a sound file";
        EXPECT_EQ(vekreplay_count(), c.kept);
    }
}

} // namespace
