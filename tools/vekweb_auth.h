// vekweb's logins: sessions that expire, and failed logins counted per
// address. Pure logic on the monotonic clock, so a step of the wall clock
// neither ends nor lengthens a session.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

class vekweb_auth {
  public:
    using clock = std::chrono::steady_clock;

    // At most this many sessions and counted addresses: the oldest go first.
    static constexpr size_t max_sessions = 256;
    static constexpr size_t max_addresses = 4096;
    static constexpr std::chrono::seconds failure_window{60};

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

  private:
    struct failures {
        clock::time_point since;
        int count;
    };

    clock::duration lifetime_;
    int failures_allowed_;
    std::map<std::string, clock::time_point, std::less<>> sessions_; // token's hash: its end
    std::map<std::string, failures, std::less<>> failures_;
};

// A password against its hash from vekweb --hash-password (Argon2id);
// compares in constant time.
bool vekweb_auth_check(const std::string &hash, std::string_view password);
// The hash of password, or "" when the system lacks the memory.
std::string vekweb_auth_hash(std::string_view password);
