// vekctl: the command-line peer of vekctrl. Sends an order, waits for the
// reply that answers it and prints its result and state; makes key files.
#include "vekchar.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vekfd.h"
#include "vekhash.h"
#include "vekhost.h"
#include "vekkey.h"
#include "vekrandom.h"
#include "vektable.h"
#include "vektext.h"
#include "vekversion.h"
#include "vekwire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum exit_status { EXIT_DONE = 0, EXIT_ERROR_REPLY = 1, EXIT_USAGE = 2, EXIT_NO_REPLY = 3 };

constexpr char USAGE[] = R"(NAME
    vekctl - send an order to the vekctrl daemon and show its reply

SYNOPSIS
    vekctl [OPTIONS] SERVER DEVICE COMMAND
    vekctl [OPTIONS] SERVER DEVICE ON --for DURATION
    vekctl [OPTIONS] status SERVER [DEVICE...]
    vekctl [OPTIONS] devices SERVER
    vekctl keygen [--mac]
    vekctl --help | --version

DESCRIPTION
    Sends the request "vekctrl command FROM-SERVER-DEVICE-COMMAND TIME-TICK-",
    followed by its hash, to the daemon named SERVER and waits for the reply.
    TIME is the current time as eight hexadecimal digits, TICK a fresh random
    hexadecimal number. Only a reply whose hash verifies and which echoes the
    request's address and time token is taken; any other datagram is ignored.
    Prints the reply's result and state, for example "done ON".

    Devices and commands: each device of the daemon's table (by default OUT1
    to OUT4) takes ON, OFF and PING; an output device TOGGLE (OFF when on,
    else ON) and ON:N (ON for N seconds), any device STATE (PING, and the
    seconds left while a time or a pulse runs: ON:593); global takes
    SHUTDOWN, REBOOT, DELETE_LOG and DEVICES (docs/protocol.md). Results:
    done; ERR1 no such device, or one not enabled; ERR2 the device's
    feedback input is not active (the order still takes effect); ERR3 a
    command the device does not take (a daemon from before TOGGLE, ON:N,
    STATE and DEVICES answers them so).

    SERVER DEVICE ON --for DURATION
        Sends ON:N: the device is on for DURATION, then off by itself; a
        DURATION is seconds (90, 90s) or hours, minutes and seconds (10m,
        2h, 1h30m), from 1 s to 24 h. Another such order restarts the time.
    status SERVER [DEVICE...]
        Asks each DEVICE its state and prints a table of device, result and
        state. Without DEVICE, the daemon's own table (global DEVICES) and
        the STATE of each, with the seconds left of a time; a daemon that
        does not tell its table (ERR3) is asked PING for OUT1 to OUT4, the
        default table, with one line on standard error that says so.
    devices SERVER
        Prints the daemon's device table, every page of global DEVICES: each
        device's kind (switch, sensor or none), feedback input, pulse,
        interlock group and button.
    keygen [--mac]
        Writes a fresh random key in the key file format to standard output,
        for example: (umask 077; vekctl keygen --mac > my.key); a packaged
        installation has made /etc/vekctrl/key, for the group vekctrl.
        With --mac a MAC key (an HMAC-SHA-256 secret, docs/security.md),
        else a hash table key

OPTIONS
    --host ADDRESS     the daemon's host: an IPv4 address or a name
                       (default 127.0.0.1)
    --port N           the daemon's UDP port (default 1962)
    --from NAME        this peer's name in the address (default vekctl)
    --timeout SECONDS  how long to wait for a reply, fractions allowed
                       (default 2)
    --retries N        send the same datagram up to N more times, each after
                       one timeout without a reply (default 0)
    --for DURATION     with ON: on for that long (ON:N), see above
    --key FILE         the key file (default: VEKCTRL_KEY_FILE, else the
                       built-in key); it must not be readable by others
    --verbose          show the datagrams sent and received on standard error
    --help, -h         show this text
    --version          show the version
    Options may come anywhere; "--" ends them.

    FROM, SERVER, DEVICE and COMMAND hold no hyphen and no white space, and
    the address FROM-SERVER-DEVICE-COMMAND is at most 254 characters: the
    daemon could never match anything else, so such names are refused.

EXIT STATUS
    0  the reply's result is done (status: every device's)
    1  the reply's result is an error, printed (status: some device's);
       keygen: no key could be made or written
    2  bad usage: an option, a name, the host or the key file; nothing sent
    3  no valid reply came in time (status: from some device), or the
       socket failed; the message says the likely causes: another key,
       another server name, clocks more than )";
// The rest of USAGE, after the time window.
constexpr char USAGE_END[] = R"( s apart, or no daemon

ENVIRONMENT
    VEKCTRL_KEY_FILE   the key file when --key is not given
)";

// An error that ends the program: its exit status and its message.
struct failure {
    int status;
    std::string message;
};

[[noreturn, gnu::format(printf, 2, 3)]] void fail(int status, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw failure{status, buf};
}

// A name, token or datagram as it can be shown on one line of a terminal:
// escaped as the daemon escapes what it shows.
std::string printable(std::string_view text) {
    return vektext_escaped(text);
}

// Random bytes, or the end of the program with status.
void random_bytes(void *buf, size_t n, int status) {
    vekerr err;
    if (!vekrandom_bytes(buf, n, &err)) fail(status, "%s", err.text);
}

template <typename T> T random_value(int status) {
    T v;
    random_bytes(&v, sizeof v, status);
    return v;
}

struct settings {
    std::string host = "127.0.0.1";
    uint16_t port = VEKWIRE_PORT;
    std::string from = "vekctl";
    double timeout = 2; // seconds
    int retries = 0;
    std::optional<std::string> key_file;
    bool verbose = false;
    std::optional<uint32_t> for_s; // --for
    bool mac = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> args;
};

// Parses a whole decimal number from min to max.
std::optional<long> parse_integer(std::string_view text, long min, long max) {
    long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return {};
    return v;
}

enum option_id {
    OPT_HOST = 256,
    OPT_PORT,
    OPT_FROM,
    OPT_TIMEOUT,
    OPT_RETRIES,
    OPT_KEY,
    OPT_VERBOSE,
    OPT_MAC,
    OPT_VERSION,
    OPT_FOR
};

constexpr option long_options[] = {
    {"host", required_argument, nullptr, OPT_HOST},
    {"port", required_argument, nullptr, OPT_PORT},
    {"from", required_argument, nullptr, OPT_FROM},
    {"timeout", required_argument, nullptr, OPT_TIMEOUT},
    {"retries", required_argument, nullptr, OPT_RETRIES},
    {"key", required_argument, nullptr, OPT_KEY},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {"mac", no_argument, nullptr, OPT_MAC},
    {"for", required_argument, nullptr, OPT_FOR},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// A duration as seconds: a number alone, or numbers with h, m and s in
// that order, each at most once ("90", "90s", "10m", "1h30m"); nullopt for
// anything else or outside 1 s to VEKWIRE_FOR_MAX.
std::optional<uint32_t> parse_duration(std::string_view text) {
    if (text.empty()) return {};
    uint64_t total = 0;
    const std::string_view units = "hms";
    size_t next_unit = 0; // units from here on may still come
    while (!text.empty()) {
        size_t digits = 0;
        while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits == 0) return {};
        const auto n = parse_integer(text.substr(0, digits), 0, 999999);
        text.remove_prefix(digits);
        if (!n) return {};
        uint64_t scale = 1;
        if (text.empty()) {
            if (next_unit != 0) return {}; // "1h30": a unit is needed after one
        } else {
            const size_t u = units.find(text[0], next_unit);
            if (u == std::string_view::npos) return {};
            scale = u == 0 ? 3600 : u == 1 ? 60 : 1;
            next_unit = u + 1;
            text.remove_prefix(1);
        }
        total += static_cast<uint64_t>(*n) * scale;
    }
    if (total < 1 || total > VEKWIRE_FOR_MAX) return {};
    return static_cast<uint32_t>(total);
}

const char *option_name(int id) {
    for (const option &o : long_options)
        if (o.name && o.val == id) return o.name;
    return "?";
}

// GNU getopt_long: options anywhere, --name VALUE or --name=VALUE, and "--"
// ends the options.
settings parse_args(int argc, char **argv) {
    settings s;
    opterr = 0; // our own messages, in our own form
    optind = 1;
    for (;;) {
        const int id = getopt_long(argc, argv, ":h", long_options, nullptr);
        if (id == -1) break;
        const std::string v = optarg ? optarg : "";
        switch (id) {
        case 'h':
            s.help = true;
            break;
        case OPT_VERSION:
            s.version = true;
            break;
        case OPT_VERBOSE:
            s.verbose = true;
            break;
        case OPT_MAC:
            s.mac = true;
            break;
        case OPT_HOST:
            if (v.empty()) fail(EXIT_USAGE, "--host: empty");
            s.host = v;
            break;
        case OPT_PORT: {
            const auto port = parse_integer(v, 1, 65535);
            if (!port)
                fail(EXIT_USAGE, "--port: '%s' is not a port number from 1 to 65535",
                     printable(v).c_str());
            s.port = static_cast<uint16_t>(*port);
            break;
        }
        case OPT_FROM:
            s.from = v;
            break;
        case OPT_TIMEOUT: {
            double t = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
            if (ec != std::errc() || end != v.data() + v.size() || !(t >= 0.001 && t <= 3600))
                fail(EXIT_USAGE, "--timeout: '%s' is not a number of seconds from 0.001 to 3600",
                     printable(v).c_str());
            s.timeout = t;
            break;
        }
        case OPT_RETRIES: {
            const auto n = parse_integer(v, 0, 100);
            if (!n)
                fail(EXIT_USAGE, "--retries: '%s' is not a number from 0 to 100",
                     printable(v).c_str());
            s.retries = static_cast<int>(*n);
            break;
        }
        case OPT_KEY:
            s.key_file = v;
            break;
        case OPT_FOR:
            s.for_s = parse_duration(v);
            if (!s.for_s)
                fail(EXIT_USAGE,
                     "--for: '%s' is not a duration from 1 s to 24 h, such as 90, 90s, 10m, 2h "
                     "or 1h30m",
                     printable(v).c_str());
            break;
        case ':':
            fail(EXIT_USAGE, "--%s: needs a value", option_name(optopt));
        default: {
            // A long option: the whole argument, and optopt its id when it is
            // one of ours given a value; a short one: its letter in optopt.
            const char *arg = argv[optind - 1];
            if (strncmp(arg, "--", 2) == 0 && optopt)
                fail(EXIT_USAGE, "--%s: takes no value", option_name(optopt));
            const std::string shown =
                strncmp(arg, "--", 2) == 0 ? arg : std::string("-") + static_cast<char>(optopt);
            fail(EXIT_USAGE, "%s: unknown option (see vekctl --help)", printable(shown).c_str());
        }
        }
    }
    s.args.assign(argv + optind, argv + argc);
    return s;
}

// The daemon splits the datagram at white space, the address at hyphens, and
// keeps at most VEKWIRE_TOKEN_MAX characters of a token: any other name could
// never reach it intact.
void check_name(const char *what, const std::string &name) {
    // An empty part would reach the daemon, but no one means one.
    if (name.empty()) fail(EXIT_USAGE, "%s: empty", what);
    switch (vekwire_name_check(name, VEKWIRE_TOKEN_MAX)) {
    case vekwire_name_fault::none:
        return;
    case vekwire_name_fault::too_long:
        fail(EXIT_USAGE, "%s: %zu characters, more than the %d the daemon reads", what, name.size(),
             int(VEKWIRE_TOKEN_MAX));
    case vekwire_name_fault::hyphen:
        fail(EXIT_USAGE, "%s '%s': holds a hyphen, which separates the parts of the address", what,
             printable(name).c_str());
    case vekwire_name_fault::space:
        fail(EXIT_USAGE, "%s '%s': holds white space, which separates the tokens", what,
             printable(name).c_str());
    }
}

void check_address(const std::string &from, const std::string &server, const std::string &device,
                   const std::string &command) {
    check_name("FROM", from);
    check_name("SERVER", server);
    check_name("DEVICE", device);
    check_name("COMMAND", command);
    const size_t len = from.size() + server.size() + device.size() + command.size() + 3;
    if (len > VEKWIRE_TOKEN_MAX)
        fail(EXIT_USAGE,
             "address FROM-SERVER-DEVICE-COMMAND: %zu characters, more than the %d the daemon "
             "reads",
             len, int(VEKWIRE_TOKEN_MAX));
}

vekkey load_key(const settings &s) {
    vekkey key;
    vekerr err;
    vekconf conf;
    if (s.key_file)
        conf.key_file = *s.key_file;
    else if (!vekconf_load(&conf, &err, "VEKCTRL_KEY_FILE"))
        fail(EXIT_USAGE, "key: %s", err.text);
    if (!vekkey_load_conf(conf, &key, &err)) fail(EXIT_USAGE, "key: %s", err.text);
    return key;
}

sockaddr_in resolve(const settings &s) {
    sockaddr_in a{};
    vekerr err;
    if (!vekhost_lookup(s.host.c_str(), s.port, &a, &err))
        fail(EXIT_USAGE, "--host '%s': %s", printable(s.host).c_str(), err.text);
    return a;
}

std::string address_text(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + " port " + std::to_string(ntohs(a.sin_port));
}

// One request, and its reply's result and state once one has come.
struct order {
    std::string device;
    std::string datagram;      // body and hash, as sent
    vekwire_request request{}; // what its reply must echo
    std::optional<std::string> result, state;
};

order make_order(const settings &s, const vekkey &key, const std::string &server,
                 const std::string &device, const std::string &command) {
    char buf[VEKWIRE_BUF_SIZE];
    const auto now = static_cast<uint32_t>(time(nullptr));
    order o;
    o.device = device;
    if (!vekwire_format_request(key, buf, sizeof buf, s.from.c_str(), server.c_str(),
                                device.c_str(), command.c_str(), now,
                                random_value<uint32_t>(EXIT_NO_REPLY)) ||
        !vekwire_parse_request(key, buf, strlen(buf), &o.request))
        fail(EXIT_USAGE, "cannot hash the request '%s'", printable(buf).c_str());
    o.datagram = buf;
    return o;
}

// Why text (a received datagram) is no reply to o, or nullptr when it is one;
// then its result and state are in o.
const char *judge(const vekkey &key, const std::string &datagram, order &o) {
    // The hash is tested first, so that a datagram with a bad one is
    // reported as such whatever its shape.
    std::string text = datagram.substr(0, strlen(datagram.c_str()));
    if (text.size() > VEKWIRE_RECV_MAX || vekhash_verify(key, text.data()) != HASH_OK)
        return "its hash does not verify";
    vekwire_reply reply;
    if (!vekwire_parse_reply(key, datagram.data(), datagram.size(), &reply))
        return "it is not a reply";
    if (!vekwire_answers(reply, o.request)) return "it answers another request";
    o.result = reply.result;
    o.state = reply.state;
    return nullptr;
}

// --verbose: one line per datagram sent or received, and why one was ignored.
void show(const settings &s, const char *what, const sockaddr_in &a, const std::string &datagram,
          const char *ignored = nullptr) {
    if (!s.verbose) return;
    const std::string note = ignored ? std::string("  (ignored: ") + ignored + ")" : "";
    fprintf(stderr, "vekctl: %s %s: %s%s\n", what, address_text(a).c_str(),
            printable(datagram).c_str(), note.c_str());
}

bool all_answered(const std::vector<order> &orders) {
    return std::all_of(orders.begin(), orders.end(), [](const order &o) { return o.result; });
}

// What came during an exchange besides the replies.
struct echoes {
    int ignored = 0;      // datagrams that answered none of the orders
    bool refused = false; // the host said nothing listens on the daemon's port
};

// Takes the errors the kernel queued for socket fd (IP_RECVERR): true when
// one is an ICMP port unreachable, which says that nothing listens there.
bool port_unreachable(int fd) {
    bool refused = false;
    for (;;) {
        char data[1];
        alignas(cmsghdr) char control[512];
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return refused;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
            sock_extended_err e;
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == ICMP_DEST_UNREACH &&
                e.ee_code == ICMP_PORT_UNREACH)
                refused = true;
        }
    }
}

// The host answered a request with a port unreachable.
void note_refused(const settings &s, const sockaddr_in &to, echoes &seen) {
    seen.refused = true;
    if (s.verbose)
        fprintf(stderr, "vekctl: %s: port unreachable, nothing listens there\n",
                address_text(to).c_str());
}

// Sends every order and waits for their replies; each try sends again what
// is still unanswered and waits one timeout. A datagram that answers none of
// them (or one already answered) is ignored.
echoes exchange(const settings &s, const vekkey &key, const sockaddr_in &to,
                std::vector<order> &orders) {
    const vekfd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) fail(EXIT_NO_REPLY, "socket: %s", strerror(errno));
    // ICMP errors for an unconnected socket: a port unreachable tells that
    // no daemon listens. Without them only the timeout would tell.
    const int on = 1;
    setsockopt(sock.get(), SOL_IP, IP_RECVERR, &on, sizeof on);
    echoes seen;
    const auto timeout =
        std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s.timeout));
    for (int attempt = 0; attempt <= s.retries && !all_answered(orders); ++attempt) {
        for (const order &o : orders) {
            if (o.result) continue;
            show(s, "sent to", to, o.datagram);
            // A port unreachable not taken yet fails the next send once.
            bool sent = false;
            for (int i = 0; i < 2 && !sent; ++i) {
                sent = sendto(sock.get(), o.datagram.data(), o.datagram.size(), 0,
                              reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0;
                if (!sent && errno == ECONNREFUSED) note_refused(s, to, seen);
                if (!sent && errno != ECONNREFUSED) break;
            }
            if (!sent)
                fail(EXIT_NO_REPLY, "send to %s: %s", address_text(to).c_str(), strerror(errno));
        }
        const auto deadline = steady::now() + timeout;
        while (!all_answered(orders)) {
            const auto left = deadline - steady::now();
            if (left <= steady::duration::zero()) break;
            const auto ms = std::chrono::ceil<milliseconds>(left).count();
            pollfd pfd{sock.get(), POLLIN, 0};
            const int ready = poll(&pfd, 1, static_cast<int>(ms));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) fail(EXIT_NO_REPLY, "poll: %s", strerror(errno));
            if (ready == 0) continue;
            if ((pfd.revents & POLLERR) && port_unreachable(sock.get())) note_refused(s, to, seen);
            if (!(pfd.revents & POLLIN)) continue;

            char buf[VEKWIRE_BUF_SIZE];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(sock.get(), buf, VEKWIRE_RECV_MAX, 0,
                                       reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == ECONNREFUSED) {
                note_refused(s, to, seen);
                continue;
            }
            if (n < 0) fail(EXIT_NO_REPLY, "receive: %s", strerror(errno));
            const std::string datagram(buf, static_cast<size_t>(n));
            // The daemon answers from its own port. Its source address is not
            // checked: bound to every address, it may answer from another one
            // than the request went to (127.0.0.1 for 127.0.0.2). The content,
            // hash and echoed tokens, is what tells a reply.
            const char *why = "it comes from another port";
            if (from.sin_port == to.sin_port) {
                for (order &o : orders) {
                    if (o.result) continue;
                    why = judge(key, datagram, o);
                    if (!why) break;
                }
            }
            if (why) ++seen.ignored;
            show(s, "received from", from, datagram, why);
        }
    }
    return seen;
}

// The lines after "no valid reply": why none may have come. The daemon
// answers no order it refuses, so only the port unreachable is certain.
std::string no_reply_causes(const settings &s, const std::string &server, const sockaddr_in &to,
                            const echoes &seen) {
    if (seen.refused)
        return "\nvekctl: nothing listens at " + address_text(to) + " (port unreachable)";
    std::string t = "\nvekctl: likely causes: another key than this one, another server name "
                    "than '" +
                    printable(server) + "', clocks more than " +
                    std::to_string(VEKWIRE_TIME_WINDOW) + " s apart, or nothing listening there";
    if (seen.ignored > 0 && !s.verbose)
        t += "\nvekctl: " + std::to_string(seen.ignored) + " other datagram" +
             (seen.ignored == 1 ? "" : "s") + " came and " + (seen.ignored == 1 ? "was" : "were") +
             " ignored; --verbose shows why";
    return t;
}

std::string timeout_text(const settings &s) {
    char buf[64];
    snprintf(buf, sizeof buf, "%g s", s.timeout);
    std::string t = buf;
    if (s.retries > 0) t = std::to_string(s.retries + 1) + " tries of " + t;
    return t;
}

int send_order(const settings &s) {
    const std::string &server = s.args[0];
    const std::string &device = s.args[1];
    std::string command = s.args[2];
    if (s.for_s) {
        if (command != VEKWIRE_CMD_ON)
            fail(EXIT_USAGE, "--for: only with ON, not '%s'", printable(command).c_str());
        char word[32];
        vekwire_format_on_for(word, sizeof word, *s.for_s);
        command = word;
    }
    check_address(s.from, server, device, command);
    const vekkey key = load_key(s);
    const sockaddr_in to = resolve(s);

    std::vector<order> orders{make_order(s, key, server, device, command)};
    const echoes seen = exchange(s, key, to, orders);
    const order &o = orders[0];
    if (!o.result)
        fail(EXIT_NO_REPLY, "%s %s %s: no valid reply from %s within %s%s", server.c_str(),
             device.c_str(), command.c_str(), address_text(to).c_str(), timeout_text(s).c_str(),
             no_reply_causes(s, server, to, seen).c_str());
    // Anyone with the key (the built-in one is public) can seal a reply:
    // its tokens reach the terminal escaped.
    printf("%s %s\n", printable(*o.result).c_str(), printable(*o.state).c_str());
    return *o.result == VEKWIRE_DONE ? EXIT_DONE : EXIT_ERROR_REPLY;
}

// One order answered, or the end of the program with status EXIT_NO_REPLY.
order ask(const settings &s, const vekkey &key, const sockaddr_in &to, const std::string &server,
          const std::string &device, const std::string &command) {
    std::vector<order> orders{make_order(s, key, server, device, command)};
    const echoes seen = exchange(s, key, to, orders);
    if (!orders[0].result)
        fail(EXIT_NO_REPLY, "%s %s %s: no valid reply from %s within %s%s", server.c_str(),
             device.c_str(), command.c_str(), address_text(to).c_str(), timeout_text(s).c_str(),
             no_reply_causes(s, server, to, seen).c_str());
    return orders[0];
}

// The daemon's device table, every page of global DEVICES in turn; nullopt
// when it answers the first ERR3, as a daemon from before DEVICES does.
std::optional<std::vector<vekwire_device>> fetch_table(const settings &s, const vekkey &key,
                                                       const sockaddr_in &to,
                                                       const std::string &server) {
    std::vector<vekwire_device> table(VEK_DEVICES_MAX);
    int count = 0;
    uint32_t pages = 1;
    for (uint32_t k = 1; k <= pages; ++k) {
        char command[32];
        vekwire_format_table_request(command, sizeof command, k);
        const order o = ask(s, key, to, server, VEKWIRE_GLOBAL, command);
        if (k == 1 && *o.result == VEKWIRE_ERR3) return std::nullopt;
        uint32_t page = 0, of = 0;
        if (*o.result != VEKWIRE_DONE ||
            !vekwire_parse_table_page(o.state->c_str(), &page, &of, table.data(), VEK_DEVICES_MAX,
                                      &count))
            fail(EXIT_ERROR_REPLY, "%s global %s: no page of the device table: %s %s",
                 server.c_str(), command, printable(*o.result).c_str(),
                 printable(*o.state).c_str());
        // A daemon restarted with another table between two pages.
        if (page != k || (k > 1 && of != pages))
            fail(EXIT_ERROR_REPLY, "%s: the device table changed while it was read; try again",
                 server.c_str());
        pages = of;
    }
    table.resize(static_cast<size_t>(count));
    return table;
}

// A state token as a person reads it: "ON:593" as "ON (593 s left)".
std::string state_text(const std::string &token) {
    char word[VEKWIRE_TOKEN_MAX + 1];
    uint32_t left = 0;
    if (token.size() > VEKWIRE_TOKEN_MAX || !vekwire_parse_state(token.c_str(), word, &left) ||
        !left)
        return printable(token);
    return printable(word) + " (" + std::to_string(left) + " s left)";
}

int status(const settings &s) {
    const std::string &server = s.args[1];
    std::vector<std::string> devices(s.args.begin() + 2, s.args.end());
    const bool own_table = devices.empty();
    // The longest word of a table's page is the one checked.
    if (own_table) check_address(s.from, server, VEKWIRE_GLOBAL, "DEVICES:32");
    for (const std::string &device : devices)
        check_address(s.from, server, device, VEKWIRE_CMD_PING);
    const vekkey key = load_key(s);
    const sockaddr_in to = resolve(s);

    const char *command = VEKWIRE_CMD_PING;
    if (own_table) {
        if (const auto table = fetch_table(s, key, to, server)) {
            for (const vekwire_device &d : *table) devices.emplace_back(d.name);
            command = VEKWIRE_CMD_STATE;
        } else {
            fprintf(stderr,
                    "vekctl: status %s: the daemon does not tell its table (ERR3 to DEVICES, "
                    "a daemon from before it): PING to OUT1 to OUT4, the default table\n",
                    server.c_str());
            for (const vektable_device &d : vektable_default) devices.emplace_back(d.name);
        }
        for (const std::string &device : devices) check_address(s.from, server, device, command);
    }

    std::vector<order> orders;
    orders.reserve(devices.size());
    for (const std::string &device : devices)
        orders.push_back(make_order(s, key, server, device, command));
    const echoes seen = exchange(s, key, to, orders);

    int width = 7;
    for (const std::string &device : devices)
        width = std::max(width, static_cast<int>(device.size()));
    printf("%-*s %-7s %s\n", width, "device", "result", "state");
    std::string missing;
    int rc = EXIT_DONE;
    for (const order &o : orders) {
        printf("%-*s %-7s %s\n", width, o.device.c_str(),
               o.result ? printable(*o.result).c_str() : "-",
               o.state ? state_text(*o.state).c_str() : "-");
        if (!o.result)
            missing += (missing.empty() ? "" : ", ") + o.device;
        else if (*o.result != VEKWIRE_DONE)
            rc = EXIT_ERROR_REPLY;
    }
    if (!missing.empty()) {
        fflush(stdout);
        fail(EXIT_NO_REPLY, "status %s: no valid reply for %s from %s within %s%s", server.c_str(),
             missing.c_str(), address_text(to).c_str(), timeout_text(s).c_str(),
             no_reply_causes(s, server, to, seen).c_str());
    }
    return rc;
}

int devices(const settings &s) {
    const std::string &server = s.args[1];
    check_address(s.from, server, VEKWIRE_GLOBAL, "DEVICES:32"); // the longest page word
    const vekkey key = load_key(s);
    const sockaddr_in to = resolve(s);
    const auto table = fetch_table(s, key, to, server);
    if (!table)
        fail(EXIT_ERROR_REPLY,
             "devices %s: the daemon does not tell its table (ERR3 to DEVICES, a daemon from "
             "before it)",
             server.c_str());
    int width = 7;
    for (const vekwire_device &d : *table)
        width = std::max(width, static_cast<int>(strlen(d.name)));
    printf("%-*s %-7s %-9s %-11s %-6s %s\n", width, "device", "kind", "feedback", "pulse", "group",
           "button");
    static const char *const kinds[] = {"none", "switch", "sensor"};
    for (const vekwire_device &d : *table) {
        const std::string pulse = d.pulse_ms ? std::to_string(d.pulse_ms) + " ms" : "-";
        const std::string group = d.group ? std::to_string(d.group) : "-";
        printf("%-*s %-7s %-9s %-11s %-6s %s\n", width, d.name, kinds[static_cast<size_t>(d.kind)],
               d.feedback ? "yes" : "-", pulse.c_str(), group.c_str(), *d.button ? d.button : "-");
    }
    return EXIT_DONE;
}

// Whoever may read the file just written would have the key.
void warn_if_readable() {
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IROTH | S_IWOTH)) != 0)
        fprintf(stderr,
                "vekctl: keygen: the key file has mode %04o, which the daemon refuses: "
                "chmod 600 it\n",
                static_cast<unsigned>(st.st_mode & 07777));
}

int keygen(bool mac) {
    vekkey key;
    vekerr err;
    if (!vekkey_generate(mac ? vekkey_kind::mac : vekkey_kind::table, &key, &err))
        fail(EXIT_ERROR_REPLY, "%s", err.text);
    std::string text = vekkey_format(key);
    fputs(text.c_str(), stdout);
    explicit_bzero(text.data(), text.size());
    explicit_bzero(&key, sizeof key);
    if (fflush(stdout) != 0 || ferror(stdout))
        fail(EXIT_ERROR_REPLY, "keygen: writing the key: %s", strerror(errno));
    warn_if_readable();
    return EXIT_DONE;
}

int run(int argc, char **argv) {
    const settings s = parse_args(argc, argv);
    if (s.help) {
        printf("%s%d%s", USAGE, VEKWIRE_TIME_WINDOW, USAGE_END);
        return EXIT_DONE;
    }
    if (s.version) {
        printf("vekctl %s\n", VEKCTRL_VERSION);
        return EXIT_DONE;
    }
    const auto &a = s.args;
    if (a.size() == 1 && a[0] == "keygen" && !s.for_s) return keygen(s.mac);
    if (s.mac) fail(EXIT_USAGE, "--mac: only with keygen");
    const bool is_status = a.size() >= 2 && a[0] == "status";
    const bool is_devices = a.size() == 2 && a[0] == "devices";
    if (s.for_s && (a.size() != 3 || is_status))
        fail(EXIT_USAGE, "--for: only with SERVER DEVICE ON");
    if (is_status) return status(s);
    if (is_devices) return devices(s);
    if (a.size() == 3) return send_order(s);
    if (a.size() > 3) fail(EXIT_USAGE, "too many arguments (see vekctl --help)");
    fail(EXIT_USAGE, "expected SERVER DEVICE COMMAND, status SERVER [DEVICE...], devices SERVER "
                     "or keygen (see vekctl --help)");
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const failure &f) {
        fprintf(stderr, "vekctl: %s\n", f.message.c_str());
        return f.status;
    }
}
