// vekweb's requests as values: what the HTTP server read of a request in,
// its answer out (the status, the headers of its own, the JSON), with no
// I/O, so that the API is tested and fuzzed without a server. Sessions and
// failed logins are kept in vekweb_auth; the devices' states are read from
// vekpoll; an order, a password check or an event stream is handed back for
// the server to do.
#pragma once

#include "vekpoll.h"
#include "vekweb_auth.h"
#include "vekweb_conf.h"
#include "vekwire.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Where a login's password check is: none asked yet; pending while the
// checker has it; then its result, or dropped when vekweb stopped first.
enum class vekweb_check { none, pending, right, wrong, dropped };

struct vekweb_request {
    std::string_view method;
    std::string_view path;    // as the server decoded it
    bool nul_in_path = false; // "%00" in the raw path, which decoding cuts short
    size_t origins = 0;       // how many Origin headers it holds
    std::string_view origin;  // the first of them
    std::string_view host;    // the Host header, "" when none
    std::string_view session; // the session cookie's value, "" when none
    std::string_view body;
    bool too_large = false; // the body was longer than max_body: not kept
    std::string client;     // as vekweb_auth_client counts it
    vekweb_check login = vekweb_check::none;
};

struct vekweb_answer {
    // reply: status and body; page: the page with its policy; events: an
    // event stream for the session; check: the password to be checked,
    // the request to come back with its result.
    enum class kind { reply, page, events, check } what = kind::reply;
    unsigned status = 200;
    std::string body;                  // JSON text and its newline (reply)
    std::string cookie;                // Set-Cookie, when not ""
    const char *retry_after = nullptr; // Retry-After, when set
    std::string password;              // check: what to check; the caller wipes it
    std::string ended;                 // a session logout ended: its streams end too
    std::string log;                   // a line for the log, when not ""
    struct device_order {
        size_t daemon, device;
        vekwire_device_order order; // on, off, toggle or on_for
    };
    std::optional<device_order> order; // an order for vekpoll (status 202)
};

// An order's command word for vekpoll: ON, OFF, TOGGLE or ON:N.
std::string vekweb_route_command(vekwire_device_order order);

class vekweb_route {
  public:
    using clock = std::chrono::steady_clock;

    static constexpr size_t max_body = 4096;

    // page is the page's text, whose one inline script the policy allows.
    vekweb_route(const vekweb_conf &conf, const vekpoll &poll, vekweb_auth &auth,
                 std::string_view page);

    // The answer to request at now.
    vekweb_answer route(const vekweb_request &request, clock::time_point now);
    // A check the checker could not take (too many at once); and one it
    // took, which counts as failed until it is found right.
    static vekweb_answer check_refused();
    void check_queued(const std::string &client, clock::time_point now);
    // An answer with status and {"error": why}.
    static vekweb_answer error(unsigned status, const std::string &why);

    // The page's Content-Security-Policy.
    const std::string &policy() const { return policy_; }
    // A stream's first events (every daemon as it is at now), and the event
    // of one daemon's change.
    std::string events_start(clock::time_point now) const;
    std::string daemon_event(size_t daemon, clock::time_point now) const;

  private:
    bool https() const { return !conf_.web.cert.empty(); }
    bool password() const { return !conf_.web.password_hash.empty(); }
    bool same_origin(const vekweb_request &r) const;
    bool authorised(const vekweb_request &r, clock::time_point now);
    std::string cookie(const std::string &token, long max_age) const;
    vekweb_answer login(const vekweb_request &r, clock::time_point now);
    vekweb_answer device(const vekweb_request &r, std::string_view rest);

    const vekweb_conf &conf_;
    const vekpoll &poll_;
    vekweb_auth &auth_;
    const std::string policy_;
};
