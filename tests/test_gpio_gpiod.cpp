// The gpiod backend's failures that need no GPIO chip: a chip that cannot be
// found or opened fails initialisation with one line naming the cause, and
// every later call fails instead of touching a line. The real kernel is
// exercised by the VM test (tests/vm).
#include "gpio.h"
#include "gpio_backend.h"
#include "vekconf.h"
#include "vekerr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Sends standard error to a temporary file while it lives.
class StderrCapture {
  public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        restore();
        std::string out;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
        return out;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE *file_;
    int saved_;
};

class GpiodBackend : public testing::Test {
  protected:
    void TearDown() override { gpio_gpiod_backend.terminate(); }
    // Initialises with VEKCTRL_GPIOCHIP set to chip; returns the line the
    // daemon prints of the failure ("" when none), and the result in *result.
    // Nothing goes to standard error itself.
    static std::string initialise(const char *chip, int *result) {
        vekconf conf;
        conf.gpiochip = chip;
        vekerr err{};
        StderrCapture capture;
        *result = gpio_gpiod_backend.initialise(conf, &err);
        EXPECT_EQ(capture.text(), "");
        return *result < 0 ? std::string("vekctrl: ") + err.text + "\n" : "";
    }
};

// What this machine answers to a GPIO ioctl on a file that is no chip: the
// kernel says ENOTTY, qemu-user says ENOSYS for ioctls it does not translate.
std::string not_a_chip_reason() {
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    gpiochip_info info{};
    const bool refused = ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0;
    const std::string reason = refused ? std::strerror(errno) : "(the ioctl succeeded)";
    close(fd);
    return reason;
}

TEST_F(GpiodBackend, ChipThatCannotBeUsedFailsWithItsCause) {
    struct Case {
        const char *chip;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/gpiochip0",
         "vekctrl: gpiod: cannot open /nonexistent/gpiochip0: No such file or directory\n"},
        {"/dev/null",
         "vekctrl: gpiod: /dev/null is not a GPIO chip: " + not_a_chip_reason() + "\n"},
        {"no-such-label", "vekctrl: gpiod: no GPIO chip labelled no-such-label\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        int result = 0;
        EXPECT_EQ(initialise(c.chip, &result), c.message);
        EXPECT_LT(result, 0);
    }
}

TEST_F(GpiodBackend, WithoutSettingOrPiChipFallsBackToChipZero) {
    if (access("/dev/gpiochip0", F_OK) == 0) GTEST_SKIP() << "this machine has GPIO chips";
    int result = 0;
    EXPECT_EQ(initialise("", &result),
              "vekctrl: gpiod: cannot open /dev/gpiochip0: No such file or directory\n");
    EXPECT_LT(result, 0);
}

TEST_F(GpiodBackend, CallsWithoutChipFailQuietly) {
    int result = 0;
    initialise("/dev/null", &result);
    ASSERT_LT(result, 0);

    StderrCapture capture;
    EXPECT_LT(gpio_gpiod_backend.set_mode(4, GPIO_MODE_OUTPUT), 0);
    EXPECT_LT(gpio_gpiod_backend.set_pull_up_down(20, GPIO_PUD_UP), 0);
    EXPECT_LT(gpio_gpiod_backend.read(20), 0);
    EXPECT_LT(gpio_gpiod_backend.write(4, 1), 0);
    const gpio_line lines[] = {{20, GPIO_MODE_INPUT, GPIO_PUD_UP, 0}};
    EXPECT_LT(gpio_gpiod_backend.claim(lines, 1), 0);
    gpio_gpiod_backend.pass_begin();
    gpio_gpiod_backend.pass_end();
    EXPECT_EQ(gpio_gpiod_backend.event_fd(), -1);
    EXPECT_EQ(gpio_gpiod_backend.event_take(), 0u);
    gpio_gpiod_backend.terminate();
    gpio_gpiod_backend.terminate();
    EXPECT_EQ(capture.text(), "");
}

} // namespace
