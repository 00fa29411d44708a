#include "vekgate.h"

#include "vekclock.h"
#include "vekconf.h"
#include "vekconsole.h"
#include "vekfilter.h"
#include "vekhash.h"
#include "veklimit.h"
#include "vekrandom.h"
#include "vekreplay.h"
#include "vekwire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool screening; // an allow-list or a fail limit is set
bool allow_set;
vekfilter allow;
bool limit_set;
veklimit limit;
uint32_t limit_rate;
bool guard_set;

veklimit_report allow_report;
veklimit_report limit_report;

// Of the datagram screened last.
int64_t now_ns;
uint32_t sender_addr;
uint16_t sender_port;
veklimit_budget *budget;

// Every line of this module goes to the console here, whole; none holds text
// from the network.
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...) {
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    vekconsole_text(line);
}

// The sender screened last was dropped for why; held others since the last line.
void report(const char *why, uint64_t held) {
    char addr[16];
    vekfilter_format_address(sender_addr, addr);
    char more[48] = "";
    if (held > 0)
        snprintf(more, sizeof more, " (%llu more not shown)",
                 static_cast<unsigned long long>(held));
    say(" *** DROPPED %s:%u %s%s\n", addr, static_cast<unsigned>(sender_port), why, more);
}

void draw_key(uint8_t key[16]) {
    vekerr err;
    if (!vekrandom_bytes(key, 16, &err)) {
        fprintf(stderr, " *** ERROR VEKCTRL_REPLAY_GUARD: %s\n", err.text);
        exit(1);
    }
}

} // namespace

void vekgate_init(const vekconf &conf, bool replay_guard) {
    allow_set = conf.allow.has_value();
    if (allow_set) allow = *conf.allow;
    limit_rate = conf.fail_limit;
    limit_set = limit_rate > 0;
    if (limit_set) veklimit_init(&limit, limit_rate);
    screening = allow_set || limit_set;
    guard_set = replay_guard;
    if (guard_set) {
        uint8_t key[16];
        draw_key(key);
        // The records of the daemon before this one, so that what it carried
        // out is not carried out again, whatever the date of its body.
        const vekreplay_now now{static_cast<int64_t>(vekclock_time(nullptr)),
                                vekclock_monotonic_ns()};
        vekerr note, err;
        if (!vekreplay_open(conf.replay_file.c_str(), key, now, &note, &err)) {
            fprintf(stderr, " *** ERROR VEKCTRL_REPLAY_FILE %s\n", err.text);
            exit(1);
        }
        if (note.text[0] != '\0') fprintf(stderr, "vekctrl: replay guard file %s\n", note.text);
    }
    allow_report = limit_report = veklimit_report{};
    budget = nullptr;
}

bool vekgate_screen(const sockaddr_in &sender) {
    if (!screening) return true;
    now_ns = vekclock_monotonic_ns();
    sender_addr = ntohl(sender.sin_addr.s_addr);
    sender_port = ntohs(sender.sin_port);
    uint64_t held;

    const bool allowed = !allow_set || vekfilter_allows(&allow, sender_addr);
    if (!allowed) {
        if (veklimit_report_due(&allow_report, now_ns, &held)) report("not in VEKCTRL_ALLOW", held);
        return false;
    }
    // Drops held back in an earlier second are counted once it is over.
    if (veklimit_report_flush(&allow_report, now_ns, &held))
        say(" *** DROPPED %llu more not in VEKCTRL_ALLOW\n", static_cast<unsigned long long>(held));
    if (!limit_set) return true;

    budget = veklimit_budget_of(&limit, sender_addr, now_ns);
    if (!veklimit_allows(&limit, budget, now_ns)) {
        if (veklimit_report_due(&limit_report, now_ns, &held)) {
            char why[96];
            snprintf(why, sizeof why,
                     "unexamined: VEKCTRL_FAIL_LIMIT of %u failed hashes a second reached",
                     static_cast<unsigned>(limit_rate));
            report(why, held);
        }
        return false;
    }
    if (veklimit_report_flush(&limit_report, now_ns, &held)) {
        say(" *** DROPPED %llu more unexamined under VEKCTRL_FAIL_LIMIT\n",
            static_cast<unsigned long long>(held));
    }
    return true;
}

void vekgate_hash_failed() {
    if (limit_set && budget) veklimit_charge(&limit, budget, now_ns);
}

vekgate_verdict vekgate_accepted(const char *body_text, time_t body_time, time_t now,
                                 std::string_view *first_reply) {
    // A repeat proves nothing about its sender, who may have captured it:
    // only a request new to the guard makes its sender known.
    const bool known = limit_set && budget;
    if (!guard_set) {
        if (known) veklimit_known(&limit, sender_addr, now_ns);
        return VEKGATE_CARRY_OUT;
    }
    // The body as the hash covers it, so that white space around it, which
    // leaves the hash alone, does not make a new body of a repeat.
    const std::string_view body = vekhash_covered(body_text);
    const vekreplay_now at{static_cast<int64_t>(now), vekclock_monotonic_ns()};
    const char *reply = nullptr;
    size_t reply_len = 0;
    switch (vekreplay_admit(body.data(), body.size(),
                            static_cast<int64_t>(body_time) + VEKWIRE_TIME_WINDOW, at, &reply,
                            &reply_len)) {
    case VEKREPLAY_NEW:
        if (known) veklimit_known(&limit, sender_addr, now_ns);
        return VEKGATE_CARRY_OUT;
    case VEKREPLAY_REPEAT:
        // No reply was kept when the daemon before this one ended between
        // carrying the request out and sending its reply.
        if (reply_len == 0) {
            say(" *** REPEAT of an accepted request: not carried out again; no reply kept\n");
            return VEKGATE_REFUSED;
        }
        *first_reply = {reply, reply_len};
        say(" *** REPEAT of an accepted request: not carried out again; its reply sent again\n");
        return VEKGATE_REPEAT;
    case VEKREPLAY_FULL:
        break;
    }
    if (known) veklimit_known(&limit, sender_addr, now_ns);
    say(" *** FAILED REPLAY GUARD FULL: not carried out\n");
    return VEKGATE_REFUSED;
}

void vekgate_replied(const char *reply) {
    if (guard_set) vekreplay_set_reply(reply, strlen(reply));
}

void vekgate_stop() {
    if (guard_set && !vekreplay_sync()) perror(" *** ERROR VEKCTRL_REPLAY_FILE sync");
}
