// vekweb's logins: sessions that expire, failed logins and connections
// counted per client. Pure logic on the monotonic clock, so a step of the
// wall clock neither ends nor lengthens a session. And the password checks,
// on a thread of their own.
#pragma once

#include "vekerr.h"
#include "vekfd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <vector>

class vekweb_auth {
  public:
    using clock = std::chrono::steady_clock;

    // At most this many sessions and counted addresses: the oldest go first.
    static constexpr size_t max_sessions = 256;
    static constexpr size_t max_addresses = 4096;
    static constexpr std::chrono::seconds failure_window{60};
    // Connections one client may hold at once: a browser opens six to a
    // host, and each tab holds an event stream.
    static constexpr int max_connections = 16;

    vekweb_auth(clock::duration lifetime, int failures_allowed)
        : lifetime_(lifetime), failures_allowed_(failures_allowed) {}

    // A new session's token (64 hex digits from the system's random source).
    std::string open(clock::time_point now);
    bool valid(std::string_view token, clock::time_point now);
    void close(std::string_view token);

    // Whether address may try a login now; after failures_allowed failed
    // ones within failure_window it waits for the window to end.
    bool may_try(const std::string &address, clock::time_point now);
    void failed(const std::string &address, clock::time_point now);
    void succeeded(const std::string &address);

    // Whether client (vekweb_auth_client) may open one more connection.
    bool may_connect(const std::string &client) const;
    void connected(const std::string &client);
    void disconnected(const std::string &client);

  private:
    struct failures {
        clock::time_point since;
        int count;
    };

    clock::duration lifetime_;
    int failures_allowed_;
    std::map<std::string, clock::time_point, std::less<>> sessions_; // token's hash: its end
    std::map<std::string, failures, std::less<>> failures_;
    std::map<std::string, int, std::less<>> connections_;
};

// What a client is counted as: its IPv4 address (also when mapped into
// IPv6), or the /64 of its IPv6 address, which a single household or a
// single attacker is given whole. "?" for any other family.
std::string vekweb_auth_client(const sockaddr *address);

// A password against its hash from vekweb --hash-password (Argon2id);
// compares in constant time.
bool vekweb_auth_check(const std::string &hash, std::string_view password);
// The hash of password, or "" when the system lacks the memory.
std::string vekweb_auth_hash(std::string_view password);

// Password checks against one hash on a worker thread, so that the event
// loop never waits for Argon2id; at most capacity of them at once.
class vekweb_auth_checker {
  public:
    struct result {
        void *tag;
        bool checked; // false: dropped at stop
        bool ok;
    };

    vekweb_auth_checker(std::string hash, size_t capacity)
        : hash_(std::move(hash)), capacity_(capacity) {}
    ~vekweb_auth_checker() { stop(); }
    vekweb_auth_checker(const vekweb_auth_checker &) = delete;
    vekweb_auth_checker &operator=(const vekweb_auth_checker &) = delete;

    // The thread and the descriptor that tells of results.
    bool start(vekerr *err);
    // Queues a check of password for tag; false when capacity checks are
    // queued, under way or not yet taken.
    bool submit(void *tag, std::string password);
    // Readable while results wait to be taken.
    int fd() const { return ready_.get(); }
    // The results so far, oldest first.
    std::vector<result> take();
    // Ends the thread after the check under way; the checks still queued
    // are taken as not checked.
    void stop();

  private:
    void work();

    const std::string hash_;
    const size_t capacity_;
    vekfd ready_; // an eventfd
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<void *, std::string>> queue_;
    std::vector<result> done_;
    size_t held_ = 0; // queued, under way, or done and not taken
    bool stopping_ = false;
    std::thread thread_;
};
