// The board on its own: local buttons and switches wired to the simulated
// bank (active low: a contact to ground), and sensors, end to end with the
// real daemon; the event loop runs them again (event.*).
#include "harness.h"
#include "simbank.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

using namespace sys;

namespace {

using steady = std::chrono::steady_clock;

void shut_down(server &d) {
    peer p;
    EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
    EXPECT_EQ(d.wait_exit(), 0);
}

class Buttons : public testing::Test {
  protected:
    void start(std::vector<std::string> env) {
        d.emplace(dir, std::vector<std::string>{}, std::move(env));
        ASSERT_TRUE(d->wait_ready());
    }

    // Closes (pressed: low) or opens (the pull-up: high) the contact on gpio.
    void contact(unsigned gpio, bool closed) {
        if (closed)
            sim_set(dir, gpio, 0);
        else
            sim_float(dir, gpio);
    }

    // The contact bounces (three glitches of 5 ms to the new level) and then
    // stays. False when the test thread was held up so long that a glitch
    // may have passed the debounce as a change of its own.
    bool bounce(unsigned gpio, bool closed) {
        for (int k = 0; k < 3; ++k) {
            const auto at = steady::now();
            contact(gpio, closed);
            std::this_thread::sleep_for(5ms);
            contact(gpio, !closed);
            std::this_thread::sleep_for(5ms);
            if (steady::now() - at > 30ms) {
                contact(gpio, closed);
                return false;
            }
        }
        contact(gpio, closed);
        return true;
    }

    // The log's button lines once there are n (what there is at the deadline).
    std::vector<std::string> button_lines(size_t n, milliseconds timeout = 3s) {
        const auto deadline = steady::now() + timeout;
        for (;;) {
            std::vector<std::string> found;
            for (const std::string &l : lines(read_file(dir.file("vekctrl.txt"))))
                if (l.rfind("vekctrl button ", 0) == 0) found.push_back(l);
            if (found.size() >= n || steady::now() > deadline) return found;
            std::this_thread::sleep_for(5ms);
        }
    }

    // A button line's address and state, its time cut off.
    static std::string what(const std::string &line) { return line.substr(0, line.rfind(' ')); }

    temp_dir dir;
    std::optional<server> d;
    peer p;
};

// A push button's press bounces and is then held: one toggle for the press,
// none for the release, however long it is held; each is one log line that
// no request or reply could be.
TEST_F(Buttons, ABouncingHeldPressTogglesOnce) {
    start({"VEKCTRL_BUTTONS=OUT1:17:toggle"});
    size_t seen = 0;
    int quick = 0;
    for (int press = 0; press < 6 && quick < 2; ++press) {
        SCOPED_TRACE(testing::Message() << "press " << press);
        const bool was_on = sim_get(dir, 4) == 1;
        const bool clean = bounce(17, true);
        std::this_thread::sleep_for(300ms); // held
        const bool clean_release = bounce(17, false);
        std::this_thread::sleep_for(150ms);
        auto got = button_lines(seen + 1);
        if (!clean || !clean_release) { // a held-up thread: count what came
            seen = got.size();
            continue;
        }
        ++quick;
        ASSERT_EQ(got.size(), seen + 1) << "a bouncing press toggled more than once";
        EXPECT_EQ(what(got.back()),
                  std::string("vekctrl button GPIO17-main-OUT1-TOGGLE ") + (was_on ? "OFF" : "ON"));
        EXPECT_TRUE(sim_wait(dir, 4, was_on ? 0 : 1));
        seen = got.size();
    }
    EXPECT_EQ(quick, 2) << "the test thread was never quick enough to bounce a contact";
    // A glitch alone is no press.
    const bool on = sim_get(dir, 4) == 1;
    contact(17, true);
    std::this_thread::sleep_for(5ms);
    contact(17, false);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(sim_get(dir, 4), on ? 1 : 0);
}

// A wall switch in flip mode: every change toggles, so the network and the
// switch both switch the light; follow: the output is the switch's level.
TEST_F(Buttons, FlipTogglesOnEveryChangeAndFollowTakesTheLevel) {
    start({"VEKCTRL_DEVICES=LAMP:4,FAN:5", "VEKCTRL_BUTTONS=LAMP:17:flip,FAN:18:follow"});
    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    EXPECT_EQ(order(p, "main", "LAMP", "OFF"), "done OFF");
    ASSERT_TRUE(sim_wait(dir, 4, 0));
    contact(17, false); // the other way: on again
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 4, 0));

    contact(18, true);
    ASSERT_TRUE(sim_wait(dir, 5, 1));
    EXPECT_EQ(order(p, "main", "FAN", "OFF"), "done OFF");
    contact(18, false); // already off: no switching, no line
    std::this_thread::sleep_for(150ms);
    contact(18, true);
    ASSERT_TRUE(sim_wait(dir, 5, 1));
    const auto got = button_lines(6);
    std::vector<std::string> whats;
    std::transform(got.begin(), got.end(), std::back_inserter(whats), what);
    EXPECT_EQ(whats, (std::vector<std::string>{
                         "vekctrl button GPIO17-main-LAMP-TOGGLE ON",
                         "vekctrl button GPIO17-main-LAMP-TOGGLE ON",
                         "vekctrl button GPIO17-main-LAMP-TOGGLE OFF",
                         "vekctrl button GPIO18-main-FAN-ON ON",
                         "vekctrl button GPIO18-main-FAN-ON ON",
                     }));
}

// Two buttons on one interlock group: a press of the other switches the
// first off at once and its own output on once the dead time has passed; a
// press during the dead time ends the wait, as a TOGGLE would.
TEST_F(Buttons, TwoButtonsOfAnInterlockGroupKeepItsDeadTime) {
    start({"VEKCTRL_DEVICES=UP:4,DOWN:5", "VEKCTRL_INTERLOCK=UP+DOWN", "VEKCTRL_INTERLOCK_MS=800",
           "VEKCTRL_BUTTONS=UP:17:on,DOWN:18:toggle"});
    std::this_thread::sleep_for(850ms); // start-up's dead time
    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    contact(17, false);
    const auto pressed = steady::now();
    contact(18, true);
    ASSERT_TRUE(sim_wait(dir, 4, 0));
    EXPECT_EQ(sim_get(dir, 5), 0);
    EXPECT_EQ(order(p, "main", "DOWN", "PING"), "done ON"); // waiting out the dead time
    ASSERT_TRUE(sim_wait(dir, 5, 1));
    EXPECT_GE(steady::now() - pressed, 800ms);
    contact(18, false);

    // UP again, then DOWN twice within the dead time: DOWN never goes on.
    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 5, 0));
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    contact(17, false);
    contact(18, true);
    ASSERT_TRUE(sim_wait(dir, 4, 0));
    contact(18, false);
    std::this_thread::sleep_for(150ms);
    contact(18, true); // the second press: TOGGLE of a waiting output, OFF
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(sim_get(dir, 5), 0);
    EXPECT_EQ(order(p, "main", "DOWN", "PING"), "done OFF");
}

// The pulse applies to a button's ON; a press during the pulse is a TOGGLE
// of an output commanded on: OFF.
TEST_F(Buttons, APulseEndsAPressAndAPressEndsThePulse) {
    start({"VEKCTRL_PULSE=OUT1:1000", "VEKCTRL_BUTTONS=OUT1:17:toggle"});
    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    const auto on = steady::now();
    contact(17, false);
    ASSERT_TRUE(sim_wait(dir, 4, 0));
    EXPECT_GE(steady::now() - on, 900ms); // the pulse's end, not the release

    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    const auto again = steady::now();
    contact(17, false);
    std::this_thread::sleep_for(150ms);
    contact(17, true); // within the pulse
    ASSERT_TRUE(sim_wait(dir, 4, 0));
    EXPECT_LT(steady::now() - again, 900ms) << "the pulse ended it, not the press";
    const auto got = button_lines(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(what(got[2]), "vekctrl button GPIO17-main-OUT1-TOGGLE OFF");
}

// The watchdog means the controller is gone: a press does not feed it, and
// when it runs out it leaves an output that a button switched last.
TEST_F(Buttons, TheWatchdogLeavesWhatAButtonSwitched) {
    start({"VEKCTRL_WATCHDOG=1", "VEKCTRL_BUTTONS=OUT1:17:toggle", "VEKCTRL_CONSOLE=brief"});
    EXPECT_EQ(order(p, "main", "OUT2", "ON"), "ERR2 UNDEFINED");
    const auto ordered = steady::now();
    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 4, 1));
    ASSERT_TRUE(sim_wait(dir, 5, 0, 3s));
    EXPECT_LT(steady::now() - ordered, 1500ms) << "the press fed the watchdog";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sim_get(dir, 4), 1);
    shut_down(*d);
    const std::string out = d->out();
    EXPECT_EQ(occurrences(out, "button GPIO17-main-OUT1-TOGGLE: done ON\n"), 1u) << out;
    EXPECT_EQ(occurrences(out, " *** watchdog: no order that sets a state for 1 s, every switched "
                               "output OFF but those a button switched last\n"),
              1u)
        << out;
}

// A sensor: PING and STATE answer its debounced input, never ERR2; it takes
// no order; its indicator mirrors it. The device table tells sensors and
// buttons apart.
TEST_F(Buttons, ASensorAnswersItsInputAndTakesNoOrder) {
    start({"VEKCTRL_DEVICES=LAMP:4,DOOR:-:21:12,GATE:5:20", "VEKCTRL_BUTTONS=LAMP:17:flip"});
    EXPECT_EQ(order(p, "main", "global", "DEVICES"),
              "done 1/1;LAMP:switch,button=flip;DOOR:sensor;GATE:switch,feedback");
    EXPECT_EQ(order(p, "main", "DOOR", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "DOOR", "STATE"), "done OFF");
    contact(21, true);
    ASSERT_TRUE(sim_wait(dir, 12, 1));
    EXPECT_EQ(order(p, "main", "DOOR", "PING"), "done ON");
    EXPECT_EQ(order(p, "main", "DOOR", "STATE"), "done ON");
    for (const char *c : {"ON", "OFF", "TOGGLE", "ON:5"})
        EXPECT_EQ(order(p, "main", "DOOR", c), "ERR3 UNDEFINED") << c;
    contact(21, false);
    ASSERT_TRUE(sim_wait(dir, 12, 0));
    EXPECT_EQ(order(p, "main", "DOOR", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "LAMP", "ON"), "done ON");
}

} // namespace

namespace {

// Under VEKCTRL_START=restore the state file learns a press as it learns an
// order, and the next start restores it.
TEST_F(Buttons, APressIsKeptInTheStateFile) {
    start({"VEKCTRL_START=restore", "VEKCTRL_BUTTONS=OUT2:17:on"});
    contact(17, true);
    ASSERT_TRUE(sim_wait(dir, 5, 1));
    const auto deadline = steady::now() + 3s;
    while (read_file(dir.file("vekctrl.state")).find("OUT2 on\n") == std::string::npos &&
           steady::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_NE(read_file(dir.file("vekctrl.state")).find("OUT2 on\n"), std::string::npos);
    shut_down(*d);
    // The outputs made inputs reading low: only the next start drives them.
    simbank bank;
    ASSERT_TRUE(bank.open(dir.file("vekctrl-gpio.sim").c_str(), nullptr));
    for (unsigned gpio = 4; gpio < 12; ++gpio) bank.set(gpio, &simbank_pin::mode, 0);
    sim_set(dir, 5, 0);
    start({"VEKCTRL_START=restore", "VEKCTRL_BUTTONS=OUT2:17:on"});
    EXPECT_EQ(sim_get(dir, 5), 1) << "restored on from its first moment";
}

} // namespace
