// Relay boards: active-low outputs and the switched outputs' states kept
// across restarts, on the real daemon and the simulated GPIO.
#include "harness.h"
#include "simbank.h"
#include "vekerr.h"
#include "vekfd.h"
#include "vekstatefile.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

using namespace sys;

namespace {

// The output GPIOs in the table's order: switched outputs 4 to 7, indicators 8 to 11.
constexpr unsigned OUTPUTS[] = {4, 5, 6, 7, 8, 9, 10, 11};

std::string levels(const temp_dir &dir) {
    std::string s;
    for (unsigned gpio : OUTPUTS) s += static_cast<char>('0' + sim_get(dir, gpio));
    return s;
}

// Polls until the eight outputs read want ("01000000": GPIO 4 low, 5 high...).
bool wait_levels(const temp_dir &dir, const std::string &want, milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (levels(dir) != want) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::string body_of(const std::string &datagram) {
    return datagram.substr(0, datagram.size() - 4);
}

// The pin as after a power cut: an input that the board's pull-up holds high.
void unplug(const temp_dir &dir, unsigned gpio) {
    simbank bank;
    vekerr err{};
    ASSERT_TRUE(bank.open(dir.file("vekctrl-gpio.sim").c_str(), &err)) << err.text;
    bank.set(gpio, &simbank_pin::drive, SIMBANK_HIGH);
    bank.set(gpio, &simbank_pin::mode, 0);
    bank.set(gpio, &simbank_pin::level, 0);
}

std::string state_text(std::initializer_list<int32_t> on) {
    vekstatefile_states s{};
    int i = 0;
    for (int32_t v : on) s.state[i++] = v;
    char text[512];
    return std::string(text, vekstatefile_format(s, text, sizeof text));
}

void shut_down(server &d) {
    peer p;
    EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
    EXPECT_EQ(d.wait_exit(), 0);
}

struct active_low_case {
    const char *name;
    std::vector<std::string> env;
    bool feedback; // every feedback input held active
    std::string at_start;
    const char *device, *command;
    const char *reply;
    std::string after;
};

void PrintTo(const active_low_case &c, std::ostream *os) {
    *os << c.name;
}

class ActiveLow : public testing::TestWithParam<active_low_case> {};

// The pins are inverted; the reply and the log are those of any board.
TEST_P(ActiveLow, PinsAreInvertedAndNothingElseIs) {
    const active_low_case &c = GetParam();
    temp_dir dir;
    if (c.feedback)
        for (unsigned gpio = 20; gpio < 24; ++gpio) sim_set(dir, gpio, 0);
    server d(dir, {}, c.env);
    ASSERT_TRUE(d.wait_ready());
    EXPECT_TRUE(wait_levels(dir, c.at_start)) << levels(dir);

    peer p;
    const std::string req = request("main", c.device, c.command);
    p.send(req);
    const auto reply = p.recv();
    ASSERT_TRUE(reply);
    const auto body = reply_body(*reply);
    ASSERT_TRUE(body);
    // "vekctrl RESULT ADDRESS STATE TIME": the result and the state.
    std::vector<std::string> words;
    for (size_t at = 0; at != std::string::npos;) {
        const size_t space = body->find(' ', at);
        words.push_back(body->substr(at, space == std::string::npos ? space : space - at));
        at = space == std::string::npos ? space : space + 1;
    }
    ASSERT_EQ(words.size(), 5u) << *body;
    EXPECT_EQ(words[1] + " " + words[3], c.reply);
    EXPECT_TRUE(wait_levels(dir, c.after)) << levels(dir);
    EXPECT_EQ(wait_lines(dir.file("vekctrl.txt"), 2),
              (std::vector<std::string>{body_of(req), *reply}));
    shut_down(d);
    EXPECT_EQ(without_key_warning(d.err()), "");
}

const active_low_case active_low_cases[] = {
    {"Default", {}, true, "00001111", "OUT1", "ON", "done ON", "10001111"},
    {"OneOutputOn",
     {"VEKCTRL_ACTIVE_LOW=OUT1"},
     true,
     "10001111",
     "OUT1",
     "ON",
     "done ON",
     "00001111"},
    {"OtherDevice",
     {"VEKCTRL_ACTIVE_LOW=OUT1"},
     true,
     "10001111",
     "OUT2",
     "ON",
     "done ON",
     "11001111"},
    {"ListWithBlanksOff",
     {"VEKCTRL_ACTIVE_LOW= OUT2 ,OUT4"},
     true,
     "01011111",
     "OUT4",
     "OFF",
     "done OFF",
     "01011111"},
    {"AllPing",
     {"VEKCTRL_ACTIVE_LOW=all"},
     true,
     "11111111",
     "OUT3",
     "PING",
     "done OFF",
     "11111111"},
    {"AllOnWithoutFeedback",
     {"VEKCTRL_ACTIVE_LOW=all"},
     false,
     "11110000",
     "OUT3",
     "ON",
     "ERR2 UNDEFINED",
     "11010000"},
    // An indicator on (its feedback active) is low.
    {"IndicatorsWithFeedback",
     {"VEKCTRL_INDICATOR_ACTIVE_LOW=OUT1,OUT3"},
     true,
     "00000101",
     "OUT3",
     "ON",
     "done ON",
     "00100101"},
    {"IndicatorsWithoutFeedback",
     {"VEKCTRL_INDICATOR_ACTIVE_LOW=all"},
     false,
     "00001111",
     "OUT1",
     "OFF",
     "ERR2 UNDEFINED",
     "00001111"},
    {"Both",
     {"VEKCTRL_ACTIVE_LOW=all", "VEKCTRL_INDICATOR_ACTIVE_LOW=all"},
     true,
     "11110000",
     "OUT2",
     "ON",
     "done ON",
     "10110000"},
};

INSTANTIATE_TEST_SUITE_P(Settings, ActiveLow, testing::ValuesIn(active_low_cases),
                         [](const testing::TestParamInfo<active_low_case> &i) {
                             return std::string(i.param.name);
                         });

// Samples two pins of the bank file from its own mapping as fast as it can,
// from before the daemon starts, and counts the low readings.
class sampler {
  public:
    sampler(const temp_dir &dir, unsigned a, unsigned b) {
        vekerr err{};
        if (!bank_.open(dir.file("vekctrl-gpio.sim").c_str(), &err))
            throw std::runtime_error(err.text);
        thread_ = std::thread([this, a, b] {
            while (!stop_) {
                idle_ = paused_.load();
                if (idle_) continue;
                lows_ += (bank_.read(a) == 0) + (bank_.read(b) == 0);
                ++samples_;
            }
        });
    }
    // The test's own changes to the pins are not sampled: a reading races
    // with them (mode, then level).
    void pause() {
        paused_ = true;
        while (!idle_) std::this_thread::yield();
    }
    void resume() {
        paused_ = false;
        while (idle_) std::this_thread::yield();
    }
    ~sampler() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    unsigned long lows() const { return lows_; }
    unsigned long samples() const { return samples_; }

  private:
    simbank bank_;
    std::thread thread_;
    std::atomic<bool> stop_{false}, paused_{false}, idle_{false};
    std::atomic<unsigned long> lows_{0}, samples_{0};
};

// The board's inputs are pulled up: before the daemon drives them, the pins
// read high, and no moment of start-up, restart or stop may pull them low.
TEST(ActiveLowStart, AnActiveLowOutputNeverReadsLow) {
    temp_dir dir;
    sim_set(dir, 4, 1); // makes the bank file; the board's pull-ups
    sim_set(dir, 8, 1);
    // A stop that drives the outputs "low" drives them off: these high.
    const std::vector<std::string> env = {
        "VEKCTRL_ACTIVE_LOW=OUT1", "VEKCTRL_INDICATOR_ACTIVE_LOW=OUT1", "VEKCTRL_STOP_OUTPUTS=low"};
    sampler s(dir, 4, 8);
    // Daemons one after the other, each ended one way or the other; each way
    // more than once, as the sampler may miss a glitch of a few stores.
    int n = 0;
    for (const bool kill : {false, true, true, false, true, false}) {
        SCOPED_TRACE(testing::Message() << "daemon " << ++n);
        s.pause();
        unplug(dir, 4);
        unplug(dir, 8);
        unplug(dir, 11); // the last pin start-up makes, which wait_ready looks at
        s.resume();
        server d(dir, {}, env);
        ASSERT_TRUE(d.wait_ready());
        peer p;
        EXPECT_EQ(order(p, "main", "OUT1", "OFF"), "ERR2 UNDEFINED");
        if (kill) continue; // SIGKILL as d ends
        shut_down(d);
        EXPECT_EQ(sim_get(dir, 4), 1);
        EXPECT_EQ(sim_get(dir, 5), 0) << "active high: low is off";
    }
    EXPECT_EQ(s.lows(), 0u) << "of " << s.samples() << " samples";
    EXPECT_GT(s.samples(), 1000u);

    // The sampler does see the pin low once the relay is switched on.
    server d(dir, {}, env);
    ASSERT_TRUE(d.wait_ready());
    peer p;
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "ERR2 UNDEFINED");
    ASSERT_TRUE(sim_wait(dir, 4, 0));
    // The sampler may not have read the pin since it went low: give it time.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (s.lows() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    s.finish();
    EXPECT_GT(s.lows(), 0u);
}

class Restore : public testing::Test {
  protected:
    // The outputs of an earlier daemon are made inputs first: start-up must
    // drive them again, and wait_ready sees when it has.
    void start(std::vector<std::string> env = {"VEKCTRL_START=restore"}) {
        if (exists(dir.file("vekctrl-gpio.sim"))) {
            simbank bank;
            ASSERT_TRUE(bank.open(dir.file("vekctrl-gpio.sim").c_str(), nullptr));
            for (unsigned gpio : OUTPUTS) bank.set(gpio, &simbank_pin::mode, 0);
        }
        d.emplace(dir, std::vector<std::string>{}, std::move(env));
        ASSERT_TRUE(d->wait_ready());
    }
    std::string state() const { return read_file(dir.file("vekctrl.state")); }
    ino_t inode() const {
        struct stat st {};
        stat(dir.file("vekctrl.state").c_str(), &st);
        return st.st_ino;
    }

    temp_dir dir;
    std::optional<server> d;
    peer p;
};

const char *const missing_line = "vekctrl: state file vekctrl.state: cannot open: No such file or "
                                 "directory: every switched output starts off\n";

TEST_F(Restore, StatesOutliveARestartFromTheirFirstMoment) {
    start();
    EXPECT_EQ(without_key_warning(d->err()), missing_line);
    EXPECT_EQ(order(p, "main", "OUT2", "ON"), "ERR2 UNDEFINED"); // stands all the same
    EXPECT_EQ(order(p, "main", "OUT4", "ON"), "ERR2 UNDEFINED");
    EXPECT_EQ(order(p, "main", "OUT4", "OFF"), "ERR2 UNDEFINED");
    EXPECT_EQ(order(p, "main", "OUT3", "ON"), "ERR2 UNDEFINED");
    shut_down(*d);
    EXPECT_EQ(state(), state_text({0, 1, 1, 0}));
    EXPECT_FALSE(exists(dir.file("vekctrl.state.tmp")));

    // OUT2's ON is a high pin from its first moment, and so is OUT1's OFF
    // when OUT1 is active low; OUT3's restored ON is then a low pin.
    sim_set(dir, 21, 0); // OUT2's feedback active
    unplug(dir, 4);
    unplug(dir, 5);
    sampler s(dir, 4, 5);
    start({"VEKCTRL_START=restore", "VEKCTRL_ACTIVE_LOW=OUT1,OUT3"});
    EXPECT_TRUE(wait_levels(dir, "11000100")) << levels(dir);
    s.finish();
    EXPECT_EQ(s.lows(), 0u) << "GPIO 4 or 5 was low at start-up";
    EXPECT_EQ(order(p, "main", "OUT2", "PING"), "done ON");
    // A restored ON without its feedback answers as any ON does.
    EXPECT_EQ(order(p, "main", "OUT3", "PING"), "ERR2 UNDEFINED");
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "ERR2 UNDEFINED");
    shut_down(*d);
    EXPECT_EQ(without_key_warning(d->err()), "");
}

TEST_F(Restore, OnlyAChangeIsWritten) {
    start();
    EXPECT_EQ(order(p, "main", "OUT1", "OFF"), "ERR2 UNDEFINED");
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "ERR2 UNDEFINED");
    EXPECT_FALSE(exists(dir.file("vekctrl.state"))) << "OFF changed nothing";

    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "ERR2 UNDEFINED");
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (state() != state_text({1, 0, 0, 0}) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(state(), state_text({1, 0, 0, 0}));
    const ino_t first = inode(); // every write is a new file renamed over the old
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "ERR2 UNDEFINED");
    EXPECT_EQ(order(p, "main", "OUT2", "OFF"), "ERR2 UNDEFINED");
    shut_down(*d);
    EXPECT_EQ(inode(), first);
}

TEST_F(Restore, OffKeepsNoFile) {
    start({});
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "ERR2 UNDEFINED");
    shut_down(*d);
    EXPECT_FALSE(exists(dir.file("vekctrl.state")));
    EXPECT_EQ(without_key_warning(d->err()), "");

    // Nor does off read one.
    write_file(dir.file("vekctrl.state"), state_text({1, 1, 1, 1}));
    start({"VEKCTRL_START=off"});
    EXPECT_EQ(levels(dir), "00000000");
}

// The start per device: restored, off and on side by side, each from its
// first moment, and the file learns what the outputs then are; a device set
// on with none restored reads and keeps no file.
TEST_F(Restore, EachDeviceStartsAsItsStartSays) {
    write_file(dir.file("vekctrl.state"), state_text({1, 1, 0, 0}));
    start({"VEKCTRL_START=restore,OUT1:off,OUT3:on"});
    EXPECT_EQ(levels(dir).substr(0, 4), "0110");
    shut_down(*d);
    EXPECT_EQ(state(), state_text({0, 1, 1, 0}));

    // Set on in an interlock group: it wins over a restored one of its group,
    // and goes on only once the dead time from start-up has passed.
    write_file(dir.file("vekctrl.state"), state_text({1, 0, 0, 0}));
    const auto started = std::chrono::steady_clock::now();
    start({"VEKCTRL_START=restore,OUT2:on", "VEKCTRL_INTERLOCK=OUT1+OUT2",
           "VEKCTRL_INTERLOCK_MS=300"});
    EXPECT_EQ(levels(dir).substr(0, 4), "0000");
    EXPECT_TRUE(wait_levels(dir, "01000000")) << levels(dir);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    shut_down(*d);
    EXPECT_EQ(state(), state_text({0, 1, 0, 0}));

    unlink(dir.file("vekctrl.state").c_str());
    start({"VEKCTRL_START=off,OUT4:on"});
    EXPECT_EQ(levels(dir).substr(0, 4), "0001");
    shut_down(*d);
    EXPECT_FALSE(exists(dir.file("vekctrl.state")));
    EXPECT_EQ(without_key_warning(d->err()), "");
}

TEST_F(Restore, KilledRightAfterAnOrderLeavesTheOldOrTheNewStates) {
    const std::string off = state_text({0, 0, 0, 0}), on = state_text({0, 0, 1, 0});
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        start({"VEKCTRL_START=restore", "VEKCTRL_STATE_FILE=" + dir.file("kept")});
        const bool was_on = round % 2 == 1;
        EXPECT_EQ(levels(dir).substr(2, 1), was_on ? "1" : "0");
        p.send(request("main", "OUT3", was_on ? "OFF" : "ON"));
        ASSERT_TRUE(p.recv());
        d->kill();
        const std::string kept = read_file(dir.file("kept"));
        EXPECT_TRUE(kept == off || kept == on || (round == 0 && kept.empty())) << kept;
        // The next start picks up what the file says (the old state at worst);
        // settle it to the new one for the next round.
        if (kept != (was_on ? off : on)) write_file(dir.file("kept"), was_on ? off : on);
    }
}

TEST_F(Restore, ADamagedFileIsNeverHalfRead) {
    const std::string good = state_text({1, 1, 0, 1});
    std::string flipped = good; // a state changed, the checksum not
    flipped.replace(flipped.find("OUT3 off\n"), 9, "OUT3 on\n");
    std::string other_crc = good;
    char &digit = other_crc[other_crc.size() - 2];
    digit = digit == '0' ? '1' : '0';
    const struct {
        const char *name;
        std::string text;
        const char *reason;
    } cases[] = {
        {"empty", "", "line 1 is not device OUT1's"},
        {"half", good.substr(0, good.size() / 2), ""},
        {"no checksum", good.substr(0, good.find("crc32")), "no checksum line"},
        {"changed state", flipped, "checksum does not match"},
        {"other checksum", other_crc, "checksum does not match"},
        {"spelt otherwise",
         good.substr(0, good.find("OUT2")) + "OUT2 ON" + good.substr(good.find("OUT2") + 7),
         "line 2 is neither on nor off"},
        {"a line more", good + "OUT5 on\n", "no checksum line"},
        {"garbage", std::string("\0\xff\n OUT1 on\n", 12), "line 1"},
        {"too large", std::string(5000, 'x'), "too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("vekctrl.state"), c.text);
        start();
        EXPECT_EQ(levels(dir), "00000000");
        EXPECT_EQ(order(p, "main", "OUT1", "PING"), "ERR2 UNDEFINED");
        shut_down(*d);
        const auto err = lines(without_key_warning(d->err()));
        ASSERT_EQ(err.size(), 1u) << d->err();
        EXPECT_EQ(err[0].rfind("vekctrl: state file vekctrl.state: damaged: ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.reason), std::string::npos) << err[0];
        EXPECT_TRUE(err[0].ends_with(": every switched output starts off")) << err[0];
        EXPECT_EQ(state(), c.text) << "left as it was";
    }
}

// A FIFO at the temporary's name, where a save would wait for a reader that
// never comes: it is refused at once with one line, and the stop waits for
// nothing.
TEST_F(Restore, AFifoAtTheTemporaryNameIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo(dir.file("vekctrl.state.tmp").c_str(), 0600), 0);
    start();
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "ERR2 UNDEFINED");
    const std::string refused =
        " *** ERROR state file vekctrl.state.tmp: not a regular file, left as it is\n";
    for (int i = 0; i < 1000 && without_key_warning(d->err()) == missing_line; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(without_key_warning(d->err()), missing_line + refused);
    p.send(request("main", "global", "SHUTDOWN"));
    EXPECT_EQ(d->wait_exit(3s), 0) << "the stop waited for the FIFO";
    EXPECT_EQ(without_key_warning(d->err()),
              missing_line + refused +
                  "vekctrl: the state file may not hold the last commanded states\n");
    struct stat st {};
    ASSERT_EQ(lstat(dir.file("vekctrl.state.tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists(dir.file("vekctrl.state")));
}

// The state file on a tmpfs of its own that fills up: the ON is not saved;
// once space comes back it is, without another order, and a restart after
// SIGKILL drives the output on again.
TEST_F(Restore, ASaveThatFailedIsTriedAgainUntilItSucceeds) {
    const std::string disk = dir.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (const std::string why = small_tmpfs(disk); !why.empty())
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << why;
    const struct unmount {
        std::string path;
        ~unmount() { umount2(path.c_str(), MNT_DETACH); }
    } mounted{disk};
    const std::vector<std::string> env = {"VEKCTRL_START=restore",
                                          "VEKCTRL_STATE_FILE=disk/vekctrl.state"};
    start(env);
    fill_disk(disk + "/fill");
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "ERR2 UNDEFINED");
    const auto err_lines = [&](size_t n) {
        for (int i = 0; i < 2500 && lines(without_key_warning(d->err())).size() < n; ++i)
            std::this_thread::sleep_for(2ms);
        return lines(without_key_warning(d->err()));
    };
    auto err = err_lines(2);
    ASSERT_EQ(err.size(), 2u) << d->err();
    EXPECT_EQ(err[1], " *** ERROR state file disk/vekctrl.state.tmp: cannot write: No space left "
                      "on device");
    std::this_thread::sleep_for(1500ms); // tries again meanwhile, saying nothing more
    EXPECT_EQ(lines(without_key_warning(d->err())).size(), 2u) << d->err();
    EXPECT_FALSE(exists(disk + "/vekctrl.state"));

    ASSERT_EQ(unlink((disk + "/fill").c_str()), 0);
    err = err_lines(3);
    ASSERT_EQ(err.size(), 3u) << d->err();
    EXPECT_EQ(err[2], " *** the state file disk/vekctrl.state is saved again");
    EXPECT_EQ(read_file(disk + "/vekctrl.state"), state_text({1, 0, 0, 0}));
    EXPECT_FALSE(exists(disk + "/vekctrl.state.tmp"));
    d->kill();

    start(env);
    EXPECT_TRUE(wait_levels(dir, "10000000")) << levels(dir);
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "ERR2 UNDEFINED"); // ON without its feedback
    shut_down(*d);
    EXPECT_EQ(without_key_warning(d->err()), "");
}

struct bad_setting {
    std::string env, error;
};

TEST(RelaySettings, ABadValueStopsStartUpWithOneLine) {
    const bad_setting cases[] = {
        {"VEKCTRL_ACTIVE_LOW=OUT9",
         "vekctrl: VEKCTRL_ACTIVE_LOW='OUT9': unknown device 'OUT9' (devices: OUT1, OUT2, OUT3, "
         "OUT4, or all)\n"},
        {"VEKCTRL_INDICATOR_ACTIVE_LOW=OUT1,", "vekctrl: VEKCTRL_INDICATOR_ACTIVE_LOW='OUT1,': "
                                               "unknown device '' (devices: OUT1, OUT2, OUT3, "
                                               "OUT4, or all)\n"},
        {"VEKCTRL_START=onn",
         "vekctrl: VEKCTRL_START='onn': not off, on or restore, then NAME:WORD,...\n"},
        {"VEKCTRL_STATE_FILE=", "vekctrl: VEKCTRL_STATE_FILE is set but empty\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        temp_dir dir;
        server d(dir, {}, {c.env});
        EXPECT_EQ(d.wait_exit(), 1);
        EXPECT_EQ(d.err(), c.error);
        EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim"))) << "before the GPIO starts";
    }
}

} // namespace
