/*
 * Keeps three in-memory tables for logins and hands the slow password hashing to one worker
 * thread. Session ends are keyed by token digest, failed tries and open connections by the client
 * text that vekweb_auth_client makes. Times come in as arguments, and entries are dropped as later
 * calls meet them, with no timer. In the checker, submit queues a password, work hashes it and
 * signals an eventfd, and take collects the results; start must come before any of them can
 * finish.
 */
#include "vekweb_auth.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/eventfd.h>

namespace {

// Sessions are found by a hash of their token: a lookup's time then tells
// nothing of how much of a guessed token is right.
std::string digest(std::string_view token) {
    // No key goes in, so one token gives the same 32 bytes in open, valid and close.
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char *>(h), sizeof h);
}

} // namespace

std::string vekweb_auth::open(clock::time_point now) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    // 32 bytes make 64 hex digits, and sodium_bin2hex adds a NUL: 65 in all.
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    // Ended sessions go first, so that a live one is pushed out only when 256 live ones remain.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = it->second <= now ? sessions_.erase(it) : std::next(it);
    }
    if (sessions_.size() >= max_sessions) {
        // All sessions get the same lifetime, so the one that ends soonest is also the oldest.
        sessions_.erase(
            std::min_element(sessions_.begin(), sessions_.end(),
                             [](const auto &a, const auto &b) { return a.second < b.second; }));
    }
    // Only the digest is kept; the token itself exists nowhere here once it is returned.
    sessions_[digest(hex)] = now + lifetime_;
    return hex;
}

bool vekweb_auth::valid(std::string_view token, clock::time_point now) {
    const auto it = sessions_.find(digest(token));
    if (it == sessions_.end()) return false;
    // The end itself is already too late: a session opened at 0 s for 60 s is valid at 59 s and
    // erased at 60 s.
    if (it->second > now) return true;
    sessions_.erase(it);
    return false;
}

void vekweb_auth::close(std::string_view token) {
    const auto it = sessions_.find(digest(token));
    if (it != sessions_.end()) sessions_.erase(it);
}

bool vekweb_auth::may_try(const std::string &address, clock::time_point now) {
    auto it = failures_.find(address);
    if (it == failures_.end()) it = failures_.find("*"); // see failed
    if (it == failures_.end()) return true;
    // The window runs from the first failure and later ones don't extend it.
    if (now - it->second.since >= failure_window) {
        failures_.erase(it);
        return true;
    }
    // With 5 allowed, the fifth failure brings the count to 5 and the next try is refused.
    return it->second.count < failures_allowed_;
}

void vekweb_auth::failed(const std::string &address, clock::time_point now) {
    auto it = failures_.find(address);
    if (it != failures_.end() && now - it->second.since >= failure_window) {
        failures_.erase(it);
        it = failures_.end();
    }
    if (it == failures_.end()) {
        if (failures_.size() >= max_addresses) {
            for (auto i = failures_.begin(); i != failures_.end();)
                i = now - i->second.since >= failure_window ? failures_.erase(i) : std::next(i);
        }
        // Still full: every address is counted as one, so a flood of
        // addresses cannot buy more tries.
        const std::string key = failures_.size() >= max_addresses ? std::string("*") : address;
        // An existing "*" entry is left as it is by emplace, so its count goes on; a new entry
        // starts at 0 and is raised to 1 below.
        it = failures_.emplace(key, failures{now, 0}).first;
    }
    ++it->second.count;
}

void vekweb_auth::succeeded(const std::string &address) {
    const auto it = failures_.find(address);
    if (it != failures_.end()) failures_.erase(it);
}

bool vekweb_auth::may_connect(const std::string &client) const {
    const auto it = connections_.find(client);
    return it == connections_.end() || it->second < max_connections;
}

void vekweb_auth::connected(const std::string &client) {
    ++connections_[client];
}

void vekweb_auth::disconnected(const std::string &client) {
    const auto it = connections_.find(client);
    // Erased at zero, so the map holds only clients with a connection open; each connected needs
    // one disconnected.
    if (it != connections_.end() && --it->second <= 0) connections_.erase(it);
}

std::string vekweb_auth_client(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN + 4] = "?";
    if (!address) return text;
    // Copied out: a plain sockaddr need not be aligned as the larger
    // structures are (32-bit ARM).
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            // A mapped address holds the IPv4 one in its last 4 of 16 bytes, so a client counts
            // the same over either kind of socket.
            inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text);
        } else {
            // The lower 64 bits are cleared, so all hosts of one /64 give the same text and share
            // one count.
            std::memset(in6.sin6_addr.s6_addr + 8, 0, 8);
            inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
            return std::string(text) + "/64";
        }
    }
    return text;
}

bool vekweb_auth_check(const std::string &hash, std::string_view password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string vekweb_auth_hash(std::string_view password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        return "";
    return out;
}

bool vekweb_auth_checker::start(vekerr *err) {
    // Non-blocking, so that take returns at once when nothing is signalled; made before the
    // thread, which writes to it.
    ready_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ready_) return vekerr_set(err, "eventfd: %s", strerror(errno));
    try {
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error &e) {
        return vekerr_set(err, "the password thread: %s", e.what());
    }
    return true;
}

bool vekweb_auth_checker::submit(void *tag, std::string password) {
    {
        std::lock_guard lock(m_);
        if (stopping_ || held_ >= capacity_) {
            // The string is this call's own copy, so a refused password is wiped here.
            sodium_memzero(password.data(), password.size());
            return false;
        }
        // Falls again only in take: with a capacity of 2, two finished but untaken results still
        // refuse a third check.
        ++held_;
        queue_.emplace_back(tag, std::move(password));
    }
    cv_.notify_one();
    return true;
}

std::vector<vekweb_auth_checker::result> vekweb_auth_checker::take() {
    // The signal is cleared before the results are fetched. A result that arrives in between costs
    // one empty wake-up; cleared afterwards, its signal could be lost and the result left waiting.
    uint64_t count;
    (void)!read(ready_.get(), &count, sizeof count);
    std::vector<result> out;
    std::lock_guard lock(m_);
    out.swap(done_);
    held_ -= out.size();
    return out;
}

void vekweb_auth_checker::stop() {
    {
        std::lock_guard lock(m_);
        // Set under the lock, or the worker could miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
    }
    cv_.notify_one();
    // Makes a second stop, or one without a started thread, harmless: the destructor calls it too.
    if (thread_.joinable()) thread_.join();
}

void vekweb_auth_checker::work() {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Empty after the wait means stopping, so the queue is drained before the thread ends.
        if (queue_.empty()) return;
        auto [tag, password] = std::move(queue_.front());
        queue_.pop_front();
        result r{tag, !stopping_, false};
        if (r.checked) {
            // Unlocked while hashing, or submit and take would stall the event loop; hash_ is
            // const and needs no lock.
            lock.unlock();
            r.ok = vekweb_auth_check(hash_, password);
            lock.lock();
        }
        sodium_memzero(password.data(), password.size());
        done_.push_back(r);
        const uint64_t one = 1;
        (void)!write(ready_.get(), &one, sizeof one);
    }
}
