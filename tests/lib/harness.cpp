/*
 * Runs programs as child processes and talks to the daemon over loopback sockets and its simulated
 * pin file. spawn starts a child and reap collects its status by a deadline; run_program and
 * server are both built on this pair. Waiting is done by polling with short sleeps against the
 * steady clock, so a step of the wall clock cannot stretch or cut a timeout. The functions at the
 * end build hashed requests, send them through a peer and check the replies that come back.
 */
#include "harness.h"

#include "simbank.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vekhash.h"
#include "vekkey.h"
#include "vektable.h"
#include "vekwire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sys {

namespace {

using clock = std::chrono::steady_clock;

// Reads errno as it throws, so it has to be called directly after the call that failed.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// A null text gives no words, so an unset VEKTEST_EMULATOR leaves the command as it is.
std::vector<std::string> split_blanks(const char *text) {
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Forks and execs argv (behind the emulator, if any) in dir, with stdout and
// stderr to the given files (stdout to out_fd when that is given). The
// child's environment is ours plus env.
int spawn(const std::vector<std::string> &argv, const std::string &dir,
          const std::vector<std::string> &env, const std::string &out, const std::string &err,
          int out_fd = -1, bool emulated = true) {
    std::vector<std::string> full;
    if (emulated) full = split_blanks(getenv("VEKTEST_EMULATOR"));
    full.insert(full.end(), argv.begin(), argv.end());
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // From here the child ends by execvp or _exit, so it does not run the test's exit handlers
        // or flush stdio buffers copied from the parent. Status 126 means the set-up failed, 127
        // that the program could not be executed.
        if (chdir(dir.c_str()) != 0) _exit(126);
        // Opened after the chdir, so a relative path is taken from dir.
        const int o = out_fd >= 0 ? out_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0) _exit(126);
        // The copies made by dup2 do not carry close-on-exec, so an out_fd opened with that flag
        // still reaches the program as its stdout.
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Applied in order: an entry without '=' removes the variable, and a later entry overrides
        // an earlier one. Callers rely on this by putting clean_env first and their own settings
        // after it.
        for (const std::string &kv : env) {
            const auto eq = kv.find('=');
            if (eq == std::string::npos)
                unsetenv(kv.c_str());
            else
                setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> args;
        for (const std::string &a : full) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Returns nullopt when the child still runs at the deadline; it is then not reaped and can be
// waited for again. The status is checked before the time, so a timeout of 0 makes exactly one
// check unless a signal interrupts it.
std::optional<int> reap(int pid, milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // Death by a signal is reported as a shell does it: SIGKILL, signal 9, gives 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Reached, for one, when the child has been reaped already.
        if (r < 0 && errno != EINTR) return -1;
        if (clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

// Compares the end of the second field, the local address, with the port in four hexadecimal
// digits: port 53 is looked for as ":0035". The address part is ignored, so a socket on any IPv4
// address counts, whichever process owns it.
bool port_bound(uint16_t port) {
    std::ifstream udp("/proc/net/udp");
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    for (std::string line; std::getline(udp, line);) {
        std::istringstream fields(line);
        std::string sl, local;
        fields >> sl >> local;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
    return false;
}

// Every name of our prefix (the daemon refuses one that is no setting) and
// of the pigpio stand-in unset, so that the caller's environment never
// leaks into a test.
std::vector<std::string> clean_env() {
    // Names without '=', which spawn takes as variables to unset.
    std::vector<std::string> env = {"PIGPIO_STANDIN_LOG", "PIGPIO_STANDIN_INIT",
                                    "PIGPIO_STANDIN_READ"};
    for (size_t i = 0; i < vekconf_setting_count; ++i) env.push_back(vekconf_settings[i].name);
    for (char **e = environ; *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("VEKCTRL_")) env.emplace_back(entry.substr(0, entry.find('=')));
    }
    return env;
}

// The GPIO of the last output pin start-up configures, in the table's order.
unsigned last_output_gpio(const vektable &table) {
    // Each output overwrites the one before, so the last one stands: the rows of vektable_defaults
    // would give 11. A table without outputs gives 0.
    unsigned gpio = 0;
    for (const vektable_device &d : table)
        for (int j = 0; j < VEK_PINS; ++j)
            if (d.io_type[j] == IO_OUTPUT) gpio = static_cast<unsigned>(d.io_gpio[j]);
    return gpio;
}

} // namespace

// A newline at the end adds no empty line, and text after the last newline counts as a line:
// "a\nb" and "a\nb\n" both give two.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// At the deadline it returns what is there, so the caller must check the number of lines itself.
std::vector<std::string> wait_lines(const std::string &path, size_t n, milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        auto l = lines(read_file(path));
        if (l.size() >= n || clock::now() >= deadline) return l;
        std::this_thread::sleep_for(1ms);
    }
}

std::string bin(const char *name) {
    return std::string(VEK_BIN_DIR) + "/" + name;
}

// Gives one string for a shell command line, where the emulator and its options are split at
// blanks by the shell, as split_blanks does for spawn.
std::string shell_bin(const char *name) {
    const char *emulator = getenv("VEKTEST_EMULATOR");
    return (emulator && *emulator ? std::string(emulator) + " " : std::string()) + bin(name);
}

namespace {

run_result run_program(const std::vector<std::string> &argv, const std::string &dir,
                       const std::vector<std::string> &env, milliseconds timeout, bool emulated) {
    // Numbers the capture files, so that runs in the same directory do not write over each other's
    // output.
    static int serial = 0;
    const std::string stem = dir + "/.run" + std::to_string(++serial);
    std::vector<std::string> full_env = clean_env();
    full_env.insert(full_env.end(), env.begin(), env.end());
    const int pid = spawn(argv, dir, full_env, stem + ".out", stem + ".err", -1, emulated);
    // A program that outlasts the timeout is killed and then reaped, so it normally shows as
    // status 137 with the output it had written so far.
    std::optional<int> status = reap(pid, timeout);
    if (!status) {
        ::kill(pid, SIGKILL);
        status = reap(pid, 5s);
    }
    run_result r{status.value_or(-1), read_file(stem + ".out"), read_file(stem + ".err")};
    unlink((stem + ".out").c_str());
    unlink((stem + ".err").c_str());
    return r;
}

} // namespace

run_result run(const std::vector<std::string> &argv, const std::string &dir,
               const std::vector<std::string> &env, milliseconds timeout) {
    return run_program(argv, dir, env, timeout, true);
}

run_result run_host(const std::vector<std::string> &argv, const std::string &dir,
                    const std::vector<std::string> &env, milliseconds timeout) {
    return run_program(argv, dir, env, timeout, false);
}

// Returns as soon as the child is forked. Call wait_ready or wait_bound before sending anything to
// it.
server::server(const temp_dir &dir, std::vector<std::string> args, std::vector<std::string> env,
               const char *program, int out_fd)
    : dir_(dir.path()) {
    std::vector<std::string> argv = {program[0] == '/' ? program : bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> full_env = clean_env();
    full_env.push_back("VEKCTRL_GPIO=sim");
    // The one setting that does pass: the loop the tests run on (ctest runs
    // the system tests once more with VEKCTRL_LOOP=event).
    if (const char *loop = getenv("VEKCTRL_LOOP"))
        full_env.push_back(std::string("VEKCTRL_LOOP=") + loop);
    // Added last, so that a test's own entry overrides the defaults above, VEKCTRL_GPIO=sim
    // included.
    full_env.insert(full_env.end(), env.begin(), env.end());
    // The table the daemon is given, read as the daemon reads it.
    table_ = vektable_default;
    for (const std::string &e : env) {
        constexpr std::string_view key = "VEKCTRL_DEVICES=";
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        if (e.rfind(key, 0) != 0) continue;
        vekconf conf;
        vekerr err;
        for (size_t i = 0; i < vekconf_setting_count; ++i)
            if (std::string_view(vekconf_settings[i].name) == "VEKCTRL_DEVICES" &&
                vekconf_settings[i].parse(vekconf_settings[i].name, e.c_str() + key.size(), &conf,
                                          &err))
                table_ = conf.devices;
    }
    // An absolute path is the host's program (the broker, curl): never emulated.
    pid_ = spawn(argv, dir_, full_env, dir_ + "/stdout.txt", dir_ + "/stderr.txt", out_fd,
                 program[0] != '/');
}

// Ends the daemon with the object, so that it does not keep the port from the next test.
server::~server() {
    kill();
}

// Once a status is held, the pid is neither waited for nor signalled again: after reaping, the
// system may give that number to another process.
bool server::running() {
    if (status_) return false;
    status_ = reap(pid_, 0ms);
    return !status_;
}

// Ready means that the port is bound and the last output pin is configured. It gives up at once
// when the daemon has exited, without using up the timeout.
bool server::wait_ready(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    bool bound = false;
    while (clock::now() < deadline) {
        if (!running()) return false;
        // Remembered once seen, so later rounds only look at the pins.
        bound = bound || port_bound(VEKWIRE_PORT);
        // Start-up has configured every pin once the last output is one.
        if (bound && exists(dir_ + "/vekctrl-gpio.sim")) {
            const unsigned last = last_output_gpio(table_);
            simbank bank;
            // Opened anew in each round; a bank that does not open yet just means another round.
            if (bank.open((dir_ + "/vekctrl-gpio.sim").c_str(), nullptr) &&
                bank.get(last, &simbank_pin::used) && bank.get(last, &simbank_pin::mode) == 1)
                return true;
        }
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// Looks at the port alone, so it needs no simulated pin file, but it tells nothing about the pins.
bool server::wait_bound(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        if (!running()) return false;
        if (port_bound(VEKWIRE_PORT)) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// A timeout leaves status_ empty and the daemon running, so the call can be repeated; after an
// exit the stored status is returned each time.
std::optional<int> server::wait_exit(milliseconds timeout) {
    if (!status_) status_ = reap(pid_, timeout);
    return status_;
}

// SIGKILL cannot be handled, so the daemon does none of its own shutdown work here. Does nothing
// when it has already exited.
void server::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    status_ = reap(pid_, 5s);
}

std::string server::out() const {
    return read_file(dir_ + "/stdout.txt");
}
std::string server::err() const {
    return read_file(dir_ + "/stderr.txt");
}

namespace {

// Hands back the caller's own bank, so that opening and using it fit in one expression.
simbank &open_bank(const temp_dir &dir, simbank &bank) {
    vekerr err;
    if (!bank.open(dir.file("vekctrl-gpio.sim").c_str(), &err)) throw std::runtime_error(err.text);
    return bank;
}

} // namespace

// Moves the caller into its own mount namespace and makes every mount private first, so that the
// tmpfs does not spread to the rest of the system. Children started afterwards see it too. Returns
// the error text, empty on success, since it needs privileges that a test run may lack.
std::string small_tmpfs(const std::string &path) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k") != 0)
        return strerror(errno);
    return "";
}

// Each file is written to dir and bind-mounted over its namesake in /etc, which must exist already
// as the mount point. The real files stay untouched, since the mounts live in a private namespace.
std::string private_etc(const temp_dir &dir,
                        const std::vector<std::pair<std::string, std::string>> &files) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return strerror(errno);
    for (const auto &[name, text] : files) {
        write_file(dir.file(name), text, 0644);
        if (mount(dir.file(name).c_str(), ("/etc/" + name).c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "/etc/" + name + ": " + strerror(errno);
    }
    return "";
}

// The socket is bound but not read here, so a query to it gets neither an answer nor a
// port-unreachable error. The caller must hold the descriptor for as long as that should last.
// Empty when the bind fails, as it does without the right to use a port this low.
vekfd silent_nameserver() {
    vekfd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    return fd;
}

// Writes until the file system refuses, so it belongs on a small one such as small_tmpfs makes.
// Whole blocks go first, then single bytes take up what a block no longer fits into.
void fill_disk(const std::string &file) {
    const vekfd fill(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fill) throw std::runtime_error(file + ": " + strerror(errno));
    const std::string block(4096, 'f');
    while (write(fill.get(), block.data(), block.size()) > 0) {
    }
    while (write(fill.get(), "f", 1) > 0) {
    }
}

// Moves on by one character after a match, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

vekfd tcp_connect(uint16_t port) {
    vekfd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    return fd;
}

// The colon keeps a field from matching a longer name that starts with it, as Pss would match
// Pss_Anon. stol skips the blanks and stops before the unit, so "Pss:  1234 kB" gives 1234.
// Returns -1 when the file or the field is not there.
long memory_kib(int pid, const std::string &field) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

int sim_get(const temp_dir &dir, unsigned gpio) {
    simbank bank;
    return open_bank(dir, bank).read(gpio);
}

void sim_set(const temp_dir &dir, unsigned gpio, int level) {
    simbank bank;
    open_bank(dir, bank).drive(gpio, level ? SIMBANK_HIGH : SIMBANK_LOW);
}

void sim_float(const temp_dir &dir, unsigned gpio) {
    simbank bank;
    open_bank(dir, bank).drive(gpio, SIMBANK_FLOAT);
}

// The level is read before the time is checked, so even a timeout of 0 reads the pin once.
bool sim_wait(const temp_dir &dir, unsigned gpio, int level, milliseconds timeout) {
    simbank bank;
    open_bank(dir, bank);
    const auto deadline = clock::now() + timeout;
    while (bank.read(gpio) != level) {
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

peer::peer(const char *address) {
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd_) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_aton(address, &a.sin_addr) == 0 || (ntohl(a.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error(std::string("peers live on loopback, not ") + address);
    if (bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fail("bind");
    socklen_t len = sizeof a;
    // The bind above asked for port 0, which lets the system choose one; this finds out which.
    getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
}

void peer::send(const std::string &datagram, uint16_t port, const char *address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &to.sin_addr) != 1 || (ntohl(to.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error(std::string("peers send on loopback only, not to ") + address);
    if (sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) != static_cast<ssize_t>(datagram.size()))
        fail("sendto");
}

// nullopt stands for a timeout or an error, while an empty datagram comes back as an empty string.
// Bytes past 4096 are dropped.
std::optional<std::string> peer::recv(milliseconds timeout, uint16_t *from_port) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) return std::nullopt;
    if (from_port) *from_port = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
}

std::string with_hash(std::string body) {
    // Five bytes more than the body: one for its NUL and four for vekhash_append to grow into.
    std::vector<char> buf(body.size() + 5);
    memcpy(buf.data(), body.c_str(), body.size() + 1);
    if (vekhash_append(buf.data(), static_cast<int32_t>(buf.size())) != HASH_OK)
        throw std::runtime_error("cannot hash '" + body + "'");
    return buf.data();
}

std::string request(const std::string &to, const std::string &device, const std::string &command,
                    int64_t time_offset, const std::string &from, bool hashed) {
    // Goes up with every call, so two otherwise equal requests made in the same second still have
    // different bodies and are not taken for a repeat.
    static uint32_t tick = 0x1a;
    char buf[VEKWIRE_BUF_SIZE];
    // Added in 64 bits, so that a negative offset, for a request from the past, works before the
    // cut to the 32 bits of the wire.
    const auto now = static_cast<uint32_t>(static_cast<int64_t>(time(nullptr)) + time_offset);
    vekwire_format_request_body(buf, sizeof buf, from.c_str(), to.c_str(), device.c_str(),
                                command.c_str(), now, tick++);
    return hashed ? with_hash(buf) : std::string(buf);
}

std::string without_key_warning(const std::string &err) {
    const std::string warning = BUILTIN_KEY_WARNING;
    const size_t at = err.find(warning);
    return at == std::string::npos ? err : err.substr(0, at) + err.substr(at + warning.size());
}

// The hash is tested on a copy with a NUL added, since a datagram brings none. The body is what
// that copy holds up to its first NUL after the test.
std::optional<std::string> reply_body(const std::string &reply) {
    std::vector<char> buf(reply.begin(), reply.end());
    buf.push_back('\0');
    if (vekhash_test(buf.data()) != HASH_OK) return std::nullopt;
    return std::string(buf.data());
}

// nullopt covers both no reply in time and a reply whose hash is wrong.
std::optional<std::string> ask(peer &p, const std::string &to, const std::string &device,
                               const std::string &command) {
    p.send(request(to, device, command));
    const auto reply = p.recv();
    if (!reply) return std::nullopt;
    return reply_body(*reply);
}

std::optional<std::string> order(peer &p, const std::string &to, const std::string &device,
                                 const std::string &command) {
    // Kept, because order_outcome needs the request to tell whether the reply belongs to it.
    const std::string req = request(to, device, command);
    p.send(req);
    return order_outcome(req, p.recv());
}

std::optional<std::string> order_outcome(const std::string &req,
                                         const std::optional<std::string> &reply) {
    if (!reply) return std::nullopt;
    const auto body = reply_body(*reply);
    if (!body) return std::nullopt;
    vekwire_request rq;
    vekwire_reply rp;
    // A reply with a good hash that does not parse or does not answer the request yields its text,
    // not nullopt, so that a failing comparison shows what came. A proper one yields result and
    // state, such as "done ON".
    if (!vekwire_parse_request(vekkey_builtin, req.data(), req.size(), &rq) ||
        !vekwire_parse_reply(vekkey_builtin, reply->data(), reply->size(), &rp) ||
        !vekwire_answers(rp, rq))
        return "malformed reply: " + *body;
    return std::string(rp.result) + " " + rp.state;
}

} // namespace sys
