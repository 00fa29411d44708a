// The simulated bank's read rules and its file.
#include "gpio_backend.h"
#include "simbank.h"
#include "vekconf.h"
#include "vekerr.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class SimBank : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vektest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/bank.sim";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir, path;
};

} // namespace

TEST_F(SimBank, ReadRules) {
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
    a.set(53, &simbank_pin::drive, SIMBANK_HIGH);
    EXPECT_EQ(b.read(53), 1);
    EXPECT_EQ(b.get(53, &simbank_pin::used), 1);
}

TEST_F(SimBank, RefusesWhatIsNotABank) {
    struct bad_case {
        std::string content;
        std::string message;
    } cases[] = {
        {"short", "wrong size (5 bytes"},
        {std::string(284, '\0'), "not a simulated GPIO file"},
    };
    for (const auto &c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
        simbank bank;
        vekerr err{};
        EXPECT_FALSE(bank.open(path.c_str(), &err));
        EXPECT_NE(std::string(err.text).find(c.message), std::string::npos) << err.text;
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

TEST_F(SimBank, BackendChecksItsArguments) {
    setenv("VEKCTRL_SIM_FILE", path.c_str(), 1);
    vekconf conf;
    vekerr err{};
    ASSERT_TRUE(vekconf_load(&conf, &err)) << err.text;
    ASSERT_EQ(gpio_sim_backend.initialise(conf, &err), 0) << err.text;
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
