// System-test harness: the real binaries in a fresh directory, real UDP on
// loopback, a deadline on every wait.
#pragma once

#include "temp_files.h"
#include "vekfd.h"
#include "vektable.h"
#include "vekwire.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sys {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Temporary directories and files, as unit tests have them.
using vektest::exists;
using vektest::read_file;
using vektest::temp_dir;
using vektest::write_file;

std::vector<std::string> lines(const std::string &text);
// The lines of a file once it has at least n of them (the daemon logs a reply
// after sending it); what it has at the deadline otherwise.
std::vector<std::string> wait_lines(const std::string &path, size_t n, milliseconds timeout = 3s);

// Where the binaries under test are; emulator prefix from VEKTEST_EMULATOR.
std::string bin(const char *name);
// The same as a shell command word for run_host("sh", "-c", ...): behind the
// emulator, if any.
std::string shell_bin(const char *name);

struct run_result {
    int status; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program to its end (killed after timeout) in dir with extra env.
run_result run(const std::vector<std::string> &argv, const std::string &dir,
               const std::vector<std::string> &env = {}, milliseconds timeout = 10s);
// The same for a program of the host (python3, node), never emulated.
run_result run_host(const std::vector<std::string> &argv, const std::string &dir,
                    const std::vector<std::string> &env = {}, milliseconds timeout = 10s);

// The daemon, started in its own directory on the simulated GPIO.
class server {
  public:
    // Starts program (vekctrl unless told; one of this build's programs
    // unless an absolute path, which is the host's and not emulated) with args in dir; env entries
    // NAME=value are added, a bare NAME is removed. Of our names in the test's own environment
    // only VEKCTRL_LOOP reaches the daemon. Standard output goes to out_fd when one is given, else
    // to a file that out() reads.
    server(const temp_dir &dir, std::vector<std::string> args = {},
           std::vector<std::string> env = {}, const char *program = "vekctrl", int out_fd = -1);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Waits until the port is bound and every pin configured; false when the
    // daemon ended or the deadline passed.
    bool wait_ready(milliseconds timeout = 10s);
    // Waits until the port is bound, whatever the GPIO; false when the daemon
    // ended or the deadline passed.
    bool wait_bound(milliseconds timeout = 10s);
    // Waits for the process to end; its exit status, or nullopt on timeout.
    std::optional<int> wait_exit(milliseconds timeout = 10s);
    bool running();
    void kill();
    std::string out() const;
    std::string err() const;
    int pid() const { return pid_; }
    // The device table it was given (VEKCTRL_DEVICES), else the default one.
    const vektable &table() const { return table_; }

  private:
    std::string dir_;
    vektable table_{};
    int pid_ = -1;
    std::optional<int> status_;
};

// What the daemon says on standard error at start-up when it uses the public
// built-in key, as every test does that gives it no key file.
inline constexpr char BUILTIN_KEY_WARNING[] =
    " *** WARNING: the public built-in key is in use, so anyone can forge orders: make a site "
    "key with vekctl keygen and set VEKCTRL_KEY_FILE (docs/security.md)\n";
// err without that warning, for tests about the rest of standard error.
std::string without_key_warning(const std::string &err);

// A full disk: a 64 KiB tmpfs mounted at the directory path, in a mount
// namespace of this process's own, for the caller to unmount. Empty when it
// is mounted, else why not (no mount namespace to be had here).
std::string small_tmpfs(const std::string &path);
// Writes file until its disk is full, to the last byte.
void fill_disk(const std::string &file);

// Files of /etc as this process and the programs it starts see them from
// now on: each (name, text) of files, written to dir.file(name), bound over
// /etc/name in a mount namespace of this process's own. /etc itself is never
// written: a test changes dir.file(name) (in place) to change what they see.
// Empty when it is done, else why not (no mount namespace to be had here).
std::string private_etc(const temp_dir &dir,
                        const std::vector<std::pair<std::string, std::string>> &files);
// A name server on 127.0.0.1 port 53 that takes every query and never
// answers: with a resolv.conf that names it, a lookup of a name that is not
// in the hosts file waits as long as the resolv.conf's options let it.
vekfd silent_nameserver();

// How often part stands in text.
size_t occurrences(const std::string &text, const std::string &part);

// A TCP connection to port on 127.0.0.1; empty when nothing accepts it.
vekfd tcp_connect(uint16_t port);

// A process's memory in KiB, the line field ("Rss", "Anonymous") of
// /proc/PID/smaps_rollup, which counts the pages themselves (status's VmRSS
// lags behind on some kernels: 6.1 folds each task's counts in only now and
// then); -1 when there is no such line.
long memory_kib(int pid, const std::string &field = "Rss");

// The simulated world of a daemon's directory, through veksim's file.
int sim_get(const temp_dir &dir, unsigned gpio);
void sim_set(const temp_dir &dir, unsigned gpio, int level);
void sim_float(const temp_dir &dir, unsigned gpio);
// Polls until GPIO reads level; false at the deadline.
bool sim_wait(const temp_dir &dir, unsigned gpio, int level, milliseconds timeout = 5s);

// A UDP peer on loopback with a port of its own.
class peer {
  public:
    // Bound to address (in 127.0.0.0/8) with a port of its own.
    explicit peer(const char *address = "127.0.0.1");
    peer(const peer &) = delete;
    peer &operator=(const peer &) = delete;

    // Sends to address (in 127.0.0.0/8 only) and port.
    void send(const std::string &datagram, uint16_t port = VEKWIRE_PORT,
              const char *address = "127.0.0.1");
    // The next datagram within timeout, or nullopt; its sender's port in
    // *from_port when that is given.
    std::optional<std::string> recv(milliseconds timeout = 3s, uint16_t *from_port = nullptr);
    uint16_t port() const { return port_; }

  private:
    vekfd fd_;
    uint16_t port_ = 0;
};

// A request body for the daemon ("vekctrl command from-to-device-command
// TIME-TICK-"), with the built-in key's hash appended unless hashed is false.
std::string request(const std::string &to, const std::string &device, const std::string &command,
                    int64_t time_offset = 0, const std::string &from = "test", bool hashed = true);
// Appends the built-in key's hash to body.
std::string with_hash(std::string body);
// Checks a reply's hash and returns its body, or nullopt.
std::optional<std::string> reply_body(const std::string &reply);

// Sends a request and waits for the reply body.
std::optional<std::string> ask(peer &p, const std::string &to, const std::string &device,
                               const std::string &command);
// Sends a request and returns the reply's result and state tokens ("done ON")
// once the reply verifies and echoes the request's address and time.
std::optional<std::string> order(peer &p, const std::string &to, const std::string &device,
                                 const std::string &command);
// The same for a request sent already and the reply that came to it.
std::optional<std::string> order_outcome(const std::string &req,
                                         const std::optional<std::string> &reply);

} // namespace sys
