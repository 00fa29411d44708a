/*
 * Keeps two maps in memory, live sessions by token digest and failed logins by address, and hashes
 * and checks the password. A caller asks may_try before checking a password, then reports the
 * outcome through failed or succeeded, and gets a token from open. Expired entries leave only when
 * a call comes across them, so valid and may_try change the maps too and need the same exclusive
 * access as the rest.
 */
#include "vekweb_auth.h"

#include <algorithm>
#include <sodium.h>

namespace {

// Sessions are found by a hash of their token: a lookup's time then tells
// nothing of how much of a guessed token is right.
std::string digest(std::string_view token) {
    unsigned char h[32];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char *>(token.data()),
                       token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char *>(h), sizeof h);
}

} // namespace

std::string vekweb_auth::open(clock::time_point now) {
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        it = it->second <= now ? sessions_.erase(it) : std::next(it);
    }
    // The lifetime is the same for every session, so the earliest end marks the one opened first.
    if (sessions_.size() >= max_sessions) {
        sessions_.erase(
            std::min_element(sessions_.begin(), sessions_.end(),
                             [](const auto &a, const auto &b) { return a.second < b.second; }));
    }
    // Only the digest is stored; the token itself exists just in the returned string.
    sessions_[digest(hex)] = now + lifetime_;
    return hex;
}

bool vekweb_auth::valid(std::string_view token, clock::time_point now) {
    const auto it = sessions_.find(digest(token));
    if (it == sessions_.end()) return false;
    // A session whose end equals now is already over, matching the <= in open.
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
    // The window runs from the first failure and later ones don't extend it: with 5 allowed, five
    // failures from second 0 on block until second 60.
    if (now - it->second.since >= failure_window) {
        failures_.erase(it);
        return true;
    }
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
        // If "*" is already there, emplace keeps it and its count goes on rising.
        it = failures_.emplace(key, failures{now, 0}).first;
    }
    ++it->second.count;
}

void vekweb_auth::succeeded(const std::string &address) {
    const auto it = failures_.find(address);
    if (it != failures_.end()) failures_.erase(it);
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
    // The string carries its own salt and cost settings, so vekweb_auth_check needs nothing else.
    return out;
}
