#include "veksig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>

namespace {

bool wake_fd_readable() {
    pollfd p{veksig_wake_fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// The handlers only note what came; each look takes it, and a stop stays.
TEST(Signals, HandlersNoteWhatTheLoopTakes) {
    ASSERT_TRUE(veksig_install(veksig_hup::take));
    EXPECT_FALSE(veksig_pending);
    EXPECT_FALSE(wake_fd_readable());

    raise(SIGPIPE); // ignored: the process lives on
    raise(SIGHUP);
    raise(SIGHUP);
    EXPECT_TRUE(veksig_pending);
    EXPECT_TRUE(wake_fd_readable());
    veksig_events e = veksig_take();
    EXPECT_TRUE(e.hup);
    EXPECT_EQ(e.stop, 0);
    EXPECT_FALSE(veksig_pending);
    EXPECT_FALSE(wake_fd_readable());
    EXPECT_FALSE(veksig_take().hup);

    for (const int s : {SIGINT, SIGTERM}) {
        raise(s);
        EXPECT_TRUE(wake_fd_readable());
        e = veksig_take();
        EXPECT_EQ(e.stop, s);
        EXPECT_FALSE(e.hup);
    }
}

// A peer's SIGHUP: ignored, so it neither ends the process nor wakes the
// loop; the stop signals are noted as for the daemon.
TEST(Signals, APeerIgnoresTheHangUp) {
    ASSERT_TRUE(veksig_install(veksig_hup::ignore));
    veksig_take();
    raise(SIGHUP);
    EXPECT_FALSE(veksig_pending);
    EXPECT_FALSE(wake_fd_readable());
    EXPECT_FALSE(veksig_take().hup);
    raise(SIGINT);
    EXPECT_TRUE(wake_fd_readable());
    EXPECT_EQ(veksig_take().stop, SIGINT);
}

} // namespace
