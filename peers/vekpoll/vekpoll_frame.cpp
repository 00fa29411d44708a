#include "vekpoll_frame.h"

#include "veksig.h"
#include "vekversion.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

void vekpoll_frame_log(const std::string &line) {
    printf("%s\n", line.c_str());
    fflush(stdout);
}

namespace {

using clock = vekpoll_program::clock;

struct command_line {
    std::string config;
    bool check_only = false;
};

int refuse(const vekpoll_frame_program &words, const char *arg) {
    fprintf(stderr, "%s: %s: unknown argument (see %s --help)\n", words.name, arg, words.name);
    return VEKPOLL_EXIT_CONF;
}

// VEKPOLL_GO_ON with the run's options in *line, or the exit status of
// --help, --version, a program's own option or a refusal.
int read_options(int argc, char **argv, const vekpoll_frame_program &words, command_line *line) {
    line->config = words.config;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") return i + 1 < argc ? refuse(words, argv[i + 1]) : VEKPOLL_GO_ON;
        if (arg == "--help" || arg == "-h") {
            fputs(words.usage, stdout);
            return VEKPOLL_EXIT_DONE;
        }
        if (arg == "--version") {
            printf("%s %s\n", words.name, VEKCTRL_VERSION);
            return VEKPOLL_EXIT_DONE;
        }
        for (const vekpoll_frame_option &o : words.options)
            if (arg == o.name) return o.run();
        if (arg == "--check") {
            line->check_only = true;
        } else if (arg == "--config") {
            if (i + 1 == argc) {
                fprintf(stderr, "%s: --config: needs a file\n", words.name);
                return VEKPOLL_EXIT_CONF;
            }
            line->config = argv[++i];
        } else if (arg.substr(0, 9) == "--config=") {
            line->config = arg.substr(9);
        } else {
            return refuse(words, argv[i]);
        }
    }
    return VEKPOLL_GO_ON;
}

// Until a stop signal, or a failure (status 1).
int loop(const vekpoll_frame_program &words, vekpoll_udp &udp, vekpoll_program &program) {
    if (!veksig_install(veksig_hup::ignore)) {
        fprintf(stderr, "%s: signals: %s\n", words.name, strerror(errno));
        return VEKPOLL_EXIT_SYSTEM;
    }
    program.started();
    // The socket's and the signals' first, then the program's; the capacity
    // is kept from pass to pass.
    std::vector<pollfd> fds;
    int status = VEKPOLL_EXIT_DONE;
    int signal = 0;
    for (;;) {
        // A signal after this look still wakes the wait: its descriptor is
        // readable until the next look.
        if (veksig_pending.load(std::memory_order_relaxed)) signal = veksig_take().stop;
        if (signal) break;
        auto now = clock::now();
        fds.clear();
        fds.push_back({udp.fd(), POLLIN, 0});
        fds.push_back({veksig_wake_fd(), POLLIN, 0});
        clock::time_point wake = now;
        if (!program.pass(now, fds, &wake)) {
            status = VEKPOLL_EXIT_SYSTEM;
            break;
        }
        const auto left = std::max<clock::duration>(wake - clock::now(), clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ppoll(fds.data(), fds.size(), &ts, nullptr);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "%s: poll: %s\n", words.name, strerror(errno));
            status = VEKPOLL_EXIT_SYSTEM;
            break;
        }
        now = clock::now();
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            // Every datagram waiting, so a burst of replies is taken at once.
            udp.receive([&](const char *data, size_t len, size_t sender) {
                program.datagram(data, len, now, sender);
            });
        }
        program.events(fds.data() + 2, fds.size() - 2, ready > 0, now);
    }
    if (signal) printf("%s: stopping (signal %d)\n", words.name, signal);
    program.stop(signal);
    return status;
}

} // namespace

int vekpoll_frame_main(int argc, char **argv, const vekpoll_frame_program &words,
                       vekpoll_program &program) {
    command_line line;
    if (const int status = read_options(argc, argv, words, &line); status != VEKPOLL_GO_ON)
        return status;
    vekerr err;
    if (!program.load(line.config, &err)) {
        fprintf(stderr, "%s: %s\n", words.name, err.text);
        return VEKPOLL_EXIT_CONF;
    }
    if (line.check_only) vekpoll_conf_warn(program.conf(), words.name);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vekpoll_udp udp(program.conf(), words.name);
    // What the program sets up is set up for a check too: what it refuses,
    // the start would.
    if (const int status = program.prepare(udp, line.check_only); status != VEKPOLL_GO_ON)
        return status;
    if (line.check_only) {
        printf("%s: good; daemons: %zu\n", line.config.c_str(), program.conf().daemons.size());
        return VEKPOLL_EXIT_DONE;
    }
    if (!udp.open(&err)) {
        fprintf(stderr, "%s: %s\n", words.name, err.text);
        return VEKPOLL_EXIT_SYSTEM;
    }
    if (const int status = program.start(); status != VEKPOLL_GO_ON) return status;
    return loop(words, udp, program);
}
