// The simulated bank's read rules and its file.
#include "gpio_backend.h"
#include "simbank.h"
#include "temp_files.h"
#include "vekconf.h"
#include "vekerr.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Exercises the simulated GPIO bank directly through simbank objects and through gpio_sim_backend.
// State passes between objects through the bank file: two banks opened on the same path see each
// other's writes, so one can play the outside world and the other the daemon. A FIFO beside the
// file, at its path plus ".wake", carries wake-ups to the side that called listen. A bank must be
// opened before it is used, and the backend tests end with terminate because that backend is one
// global object.
class SimBank : public testing::Test {
  protected:
    // Must stay ahead of dir and path: members are initialised in declaration order, and both
    // initialisers call into tmp.
    vektest::temp_dir tmp;
    std::string dir = tmp.path(), path = tmp.file("bank.sim");
};

} // namespace

TEST_F(SimBank, ReadRules) {
    // Mode 1 is an output and 0 an input; pull 1 is down and 2 up. So {0, 2, SIMBANK_FLOAT, 0}
    // reads 1 from its pull, while {0, 0, SIMBANK_FLOAT, 1} reads 0: an input ignores a level left
    // from its time as an output.
    struct read_case {
        uint8_t mode, pull, drive, level;
        int reads;
    } cases[] = {
        // An output reads its driven level, whatever the outside does.
        {1, 0, SIMBANK_FLOAT, 0, 0},
        {1, 0, SIMBANK_FLOAT, 1, 1},
        {1, 2, SIMBANK_LOW, 1, 1},
        {1, 0, SIMBANK_HIGH, 0, 0},
        // An input reads the outside drive, else its pull.
        {0, 2, SIMBANK_LOW, 0, 0},
        {0, 1, SIMBANK_HIGH, 0, 1},
        {0, 2, SIMBANK_FLOAT, 0, 1},
        {0, 1, SIMBANK_FLOAT, 1, 0},
        {0, 0, SIMBANK_FLOAT, 1, 0},
    };
    simbank bank;
    vekerr err{};
    ASSERT_TRUE(bank.open(path.c_str(), &err)) << err.text;
    for (const auto &c : cases) {
        // The bank stays open for the whole table, so each row writes all four fields; a drive
        // left by the row before would otherwise decide the result.
        bank.set(20, &simbank_pin::mode, c.mode);
        bank.set(20, &simbank_pin::pull, c.pull);
        bank.set(20, &simbank_pin::drive, c.drive);
        bank.set(20, &simbank_pin::level, c.level);
        EXPECT_EQ(bank.read(20), c.reads)
            << int(c.mode) << int(c.pull) << int(c.drive) << int(c.level);
    }
}

TEST_F(SimBank, ANewFileHasFloatingInputsAndIsShared) {
    simbank a, b;
    vekerr err{};
    ASSERT_TRUE(a.open(path.c_str(), &err)) << err.text;
    for (unsigned g = 0; g < SIMBANK_GPIOS; ++g) {
        EXPECT_EQ(a.get(g, &simbank_pin::used), 0);
        EXPECT_EQ(a.read(g), 0);
    }
    ASSERT_TRUE(b.open(path.c_str(), &err)) << err.text;
    // Pin 53 is the highest one, as the backend refuses 54. Bank b was opened before this write,
    // so its reading 1 proves a live view of the file, not a copy taken at open. Setting the drive
    // alone also marks the pin used.
    a.set(53, &simbank_pin::drive, SIMBANK_HIGH);
    EXPECT_EQ(b.read(53), 1);
    EXPECT_EQ(b.get(53, &simbank_pin::used), 1);
}

TEST_F(SimBank, RefusesWhatIsNotABank) {
    // The two rows fail at different checks: five bytes stop at the size, while 284 zero bytes
    // pass it and are refused for their content.
    struct bad_case {
        std::string content;
        std::string message;
    } cases[] = {
        {"short", "wrong size (5 bytes"},
        {std::string(284, '\0'), "not a simulated GPIO file"},
    };
    for (const auto &c : cases) {
        vektest::write_file(path, c.content);
        simbank bank;
        vekerr err{};
        EXPECT_FALSE(bank.open(path.c_str(), &err));
        EXPECT_NE(std::string(err.text).find(c.message), std::string::npos) << err.text;
        // Searching backwards from position 0 can match only at the start, so this demands that
        // the message begin with the path.
        EXPECT_EQ(std::string(err.text).rfind(path, 0), 0u) << err.text;
        EXPECT_FALSE(bank.is_open());
    }
    simbank bank;
    vekerr err{};
    EXPECT_FALSE(bank.open(dir.c_str(), &err));
    EXPECT_FALSE(bank.open((dir + "/missing/bank.sim").c_str(), &err));
    EXPECT_NE(std::string(err.text).find("cannot open: No such file or directory"),
              std::string::npos)
        << err.text;
}

// A link is never written through, even to a bank: it could lead anywhere.
TEST_F(SimBank, RefusesALink) {
    const std::string real = dir + "/real.sim";
    simbank bank;
    vekerr err{};
    // Makes a genuine bank first, so that the first link is refused for being a link and not for
    // what it points to. The second link dangles, and opening it must not create its target.
    ASSERT_TRUE(bank.open(real.c_str(), &err)) << err.text;
    bank.close();
    for (const std::string &target : {real, dir + "/nothing"}) {
        // create_symlink fails if the name exists, so the previous link has to go; on the first
        // pass there is nothing to remove, which is no error.
        std::filesystem::remove(path);
        std::filesystem::create_symlink(target, path);
        EXPECT_FALSE(bank.open(path.c_str(), &err));
        EXPECT_EQ(err.text, path + ": a symbolic link, refused");
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/nothing"));
}

TEST_F(SimBank, BackendChecksItsArguments) {
    setenv("VEKCTRL_SIM_FILE", path.c_str(), 1);
    vekconf conf;
    vekerr err{};
    ASSERT_TRUE(vekconf_load(&conf, &err)) << err.text;
    ASSERT_EQ(gpio_sim_backend.initialise(conf, &err), 0) << err.text;
    // Pins end at 53, so 54 gives -3. A value out of range on a good pin gives -4 instead: level
    // 2, mode 2 and pull 3 are each one past the last accepted.
    EXPECT_EQ(gpio_sim_backend.read(54), -3);
    EXPECT_EQ(gpio_sim_backend.write(54, 1), -3);
    EXPECT_EQ(gpio_sim_backend.write(4, 2), -4);
    EXPECT_EQ(gpio_sim_backend.set_mode(4, 2), -4);
    EXPECT_EQ(gpio_sim_backend.set_pull_up_down(4, 3), -4);
    EXPECT_EQ(gpio_sim_backend.set_mode(4, 1), 0);
    EXPECT_EQ(gpio_sim_backend.write(4, 1), 0);
    EXPECT_EQ(gpio_sim_backend.read(4), 1);
    gpio_sim_backend.terminate();
    unsetenv("VEKCTRL_SIM_FILE");
}

namespace {

// The descriptor is readable now, without waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes poll return at once. POLLIN is tested as well because poll also
    // counts a descriptor that reports only an error or hang-up.
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

} // namespace

// The event loop's wake-up: a drive from outside makes the listening side's
// descriptor readable until it is drained; nobody listening costs nothing.
TEST_F(SimBank, DriveWakesTheListenerUntilDrained) {
    simbank outside, daemon;
    vekerr err{};
    ASSERT_TRUE(outside.open(path.c_str(), &err)) << err.text;
    outside.drive(20, SIMBANK_LOW); // no listener yet: no FIFO is made
    EXPECT_FALSE(std::filesystem::exists(path + ".wake"));

    ASSERT_TRUE(daemon.open(path.c_str(), &err)) << err.text;
    ASSERT_TRUE(daemon.listen(&err)) << err.text;
    EXPECT_TRUE(std::filesystem::is_fifo(path + ".wake"));
    EXPECT_FALSE(readable(daemon.wake_fd()));
    // Drives float, low, float without a drain between them; the single drain below must clear the
    // wake-ups of all three.
    for (int i = 0; i < 3; ++i) outside.drive(20, i % 2 ? SIMBANK_LOW : SIMBANK_FLOAT);
    EXPECT_TRUE(readable(daemon.wake_fd()));
    EXPECT_EQ(daemon.read(20), 0) << "the drive is in the bank before the wake-up";
    daemon.drain();
    EXPECT_FALSE(readable(daemon.wake_fd()));

    // More drives than the FIFO holds never block the outside world.
    for (int i = 0; i < 70000; ++i) outside.drive(21, SIMBANK_HIGH);
    // A Linux pipe holds 65536 bytes by default, so 70000 drives overfill it even at one byte
    // each. One drain must still empty it.
    daemon.drain();
    EXPECT_FALSE(readable(daemon.wake_fd()));

    // A daemon that went away leaves the FIFO, and a drive still works.
    daemon.close();
    outside.drive(20, SIMBANK_HIGH);
    EXPECT_EQ(outside.read(20), 1);
}

TEST_F(SimBank, ListenRefusesAWakePathThatIsNoFifo) {
    vektest::write_file(path + ".wake", "not a FIFO");
    simbank bank;
    vekerr err{};
    ASSERT_TRUE(bank.open(path.c_str(), &err)) << err.text;
    EXPECT_FALSE(bank.listen(&err));
    EXPECT_EQ(std::string(err.text), path + ".wake: not a FIFO");
    bank.drive(20, SIMBANK_LOW); // and a drive writes nothing into it
    EXPECT_EQ(vektest::read_file(path + ".wake"), "not a FIFO");
}

TEST_F(SimBank, BackendHasAnEventSourceOnlyOnTheEventLoop) {
    for (const vekconf_loop loop : {VEKCONF_LOOP_BUSY, VEKCONF_LOOP_EVENT}) {
        SCOPED_TRACE(loop == VEKCONF_LOOP_EVENT ? "event" : "busy");
        vekconf conf;
        conf.sim_file = path;
        conf.loop = loop;
        vekerr err{};
        ASSERT_EQ(gpio_sim_backend.initialise(conf, &err), 0) << err.text;
        const int fd = gpio_sim_backend.event_fd();
        EXPECT_EQ(fd >= 0, loop == VEKCONF_LOOP_EVENT);
        if (fd >= 0) {
            simbank outside;
            ASSERT_TRUE(outside.open(path.c_str(), &err)) << err.text;
            outside.drive(22, SIMBANK_LOW);
            EXPECT_TRUE(readable(fd));
            // Taking the events also drains the FIFO, which is why the descriptor is no longer
            // readable on the next line.
            EXPECT_EQ(gpio_sim_backend.event_take(), 0u) << "a wake-up names no pin";
            EXPECT_FALSE(readable(fd));
        }
        gpio_sim_backend.terminate();
    }
}
