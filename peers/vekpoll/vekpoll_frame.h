// The frame of every peer of the daemons (vekmqtt, vekweb): its command line
// (--config, --check, --help, --version and the program's own), its start
// (the configuration, the check, the UDP socket), and its one loop, which
// waits in ppoll on the socket and the program's own descriptors until the
// program's next deadline or a stop signal. A program brings its core
// through vekpoll_program and its words through vekpoll_frame_program.
#pragma once

#include "vekerr.h"
#include "vekpoll.h"
#include "vekpoll_udp.h"

#include <chrono>
#include <cstddef>
#include <poll.h>
#include <string>
#include <vector>

enum vekpoll_exit { VEKPOLL_EXIT_DONE = 0, VEKPOLL_EXIT_SYSTEM = 1, VEKPOLL_EXIT_CONF = 2 };
// From a step of the start: nothing refused, the start goes on.
constexpr int VEKPOLL_GO_ON = -1;

// A line on standard output, at once.
void vekpoll_frame_log(const std::string &line);

// What a core's vekpoll_io calls do in a peer: datagrams through the
// socket, errors after the program's name. Base is vekpoll_io or an
// interface that extends it.
template <class Base = vekpoll_io> class vekpoll_frame_io : public Base {
  public:
    explicit vekpoll_frame_io(vekpoll_udp &udp) : udp_(udp) {}

    void send(size_t daemon, const char *datagram, size_t len) override {
        udp_.send(daemon, datagram, len);
    }
    uint32_t wall_time() override { return vekpoll_udp::wall_time(); }
    bool random(uint32_t *tick, vekerr *err) override { return vekpoll_udp::random(tick, err); }
    void log(const std::string &line) override { vekpoll_frame_log(line); }
    void error(const std::string &line) override { udp_.error(line); }

  private:
    vekpoll_udp &udp_;
};

// A peer's core, as the frame starts and runs it.
class vekpoll_program {
  public:
    using clock = std::chrono::steady_clock;

    virtual ~vekpoll_program() = default;

    // Reads the configuration file; false, with err set.
    virtual bool load(const std::string &path, vekerr *err) = 0;
    virtual const vekpoll_conf &conf() const = 0;
    // After the file is read, for a check too: what the program sets up
    // that may refuse the configuration. VEKPOLL_GO_ON, or the exit status.
    virtual int prepare(vekpoll_udp &udp, bool check_only) = 0;
    // The rest of the start, the socket open. VEKPOLL_GO_ON, or the exit
    // status.
    virtual int start() = 0;
    // The line that says it runs, once the stop signals are taken.
    virtual void started() = 0;
    // One pass: does what is due, appends its descriptors to fds and sets
    // *wake, the latest time of the next pass; false, reported, to stop.
    virtual bool pass(clock::time_point now, std::vector<pollfd> &fds, clock::time_point *wake) = 0;
    // A datagram from the socket (sender: vekpoll::any_daemon or the daemon
    // whose address it came from).
    virtual void datagram(const char *data, size_t len, clock::time_point now, size_t sender) = 0;
    // After the wait: its descriptors of this pass with their events
    // (ready: whether the wait saw any), once the datagrams are taken.
    virtual void events(const pollfd *fds, size_t n, bool ready, clock::time_point now) = 0;
    // The loop has ended: by the stop signal signal, or 0 after a failure.
    virtual void stop(int signal) = 0;
};

// An option of the program's own: the name ("--hash-password") and what
// it does instead of a run, returning the exit status.
struct vekpoll_frame_option {
    const char *name;
    int (*run)();
};

struct vekpoll_frame_program {
    const char *name;  // "vekmqtt": the messages' prefix and --version's
    const char *usage; // --help's text
    const char *config;
    std::vector<vekpoll_frame_option> options;
};

// The whole program: the command line, the start, the loop; the exit
// status. Options come in any order but after an argument that is no
// option; "--" ends them; names only whole; each refusal one line on
// standard error and status 2.
int vekpoll_frame_main(int argc, char **argv, const vekpoll_frame_program &words,
                       vekpoll_program &program);
