// vekweb: the devices of one or more vekctrl daemons as switches on a web
// page, and a JSON API for scripts. One thread, one poll: libmicrohttpd's
// epoll descriptor and one UDP socket to the daemons, every wait bounded by
// the next deadline.
#include "vekpoll.h"
#include "vekpoll_stop.h"
#include "vekpoll_udp.h"
#include "vekweb_auth.h"
#include "vekweb_conf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <microhttpd.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sodium.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern const char vekweb_page[]; // tools/vekweb.html, built in

namespace {

using clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

enum exit_status { EXIT_DONE = 0, EXIT_SYSTEM = 1, EXIT_CONF = 2 };

constexpr char USAGE[] = R"(NAME
    vekweb - the outputs of vekctrl daemons as switches on a web page

SYNOPSIS
    vekweb [--config FILE] [--check]
    vekweb --hash-password
    vekweb --help

DESCRIPTION
    Serves a page with a switch per device of each daemon in the
    configuration, and the JSON API the page uses: GET /api/daemons, POST
    /api/daemons/SERVER/DEVICE with {"state":"ON"} or {"state":"OFF"}, and
    GET /api/events, a stream of changes. A login with the installation's
    password opens a session. See docs/web.md.

OPTIONS
    --config FILE    the configuration (default /etc/vekctrl/vekweb.toml)
    --check          read the configuration, report what is wrong, and stop
    --hash-password  read a password from standard input and print its hash,
                     the line for the password file
    --help, -h       show this text

EXIT STATUS
    0  stopped by SIGTERM or SIGINT; --check: the configuration is good
    1  a system call failed (the socket, the HTTP server)
    2  bad usage or a bad configuration, reported in one line
)";

constexpr char COOKIE[] = "vekweb_session";
// Also named in the error text for a bad order, which has to change with it.
constexpr size_t max_body = 4096;
constexpr size_t max_stream_backlog = 256 * 1024; // a stream that reads no more is ended
constexpr auto keepalive_interval = 25s;

const char *on_off(std::optional<bool> v) {
    return !v ? nullptr : *v ? "ON" : "OFF";
}

// JSON text; should a name ever not be valid UTF-8, it is shown with U+FFFD
// rather than making dump throw outside any request.
std::string text(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json optional_text(std::optional<bool> v) {
    return v ? json(on_off(v)) : json(nullptr);
}

// A request's body as it arrives, bounded.
struct request_ctx {
    std::string body;
    // Stays set once a piece has overrun the limit, even if a later, smaller one fits again;
    // body_text then ignores the body.
    bool too_large = false;
};

class web;

// An open event stream.
struct stream {
    web *owner;
    MHD_Connection *conn;
    std::string token; // its session ("" without a password)
    std::string queue; // events not yet written
    // Set by read_stream when it has nothing to write, cleared by wake; has to match what the
    // library holds of the connection.
    bool suspended = false;
    // read_stream still writes what is queued, then ends the response.
    bool ended = false;
};

// Ties the HTTP side to the daemons' side: requests come in through handle, orders go out through
// poll_, and the changes poll_ reports come back through changed to the open streams. All of it
// runs in the one thread of the loop below, so the streams need no lock.
class web final : public vekpoll_io, public vekpoll_events {
  public:
    // poll_ is given this object while auth_ and streams_ are not yet built, so nothing may call
    // back before the constructor is done. conf and udp are kept by reference and must outlive the
    // object.
    web(const vekweb_conf &conf, vekpoll_udp &udp)
        : conf_(conf), udp_(udp), poll_(conf, *this, *this),
          auth_(conf.web.session_lifetime, conf.web.login_failures) {}

    // vekpoll_io
    void send(size_t daemon, const char *datagram, size_t len) override {
        udp_.send(daemon, datagram, len);
    }
    uint32_t wall_time() override { return vekpoll_udp::wall_time(); }
    uint32_t random() override { return vekpoll_udp::random(); }
    void log(const std::string &line) override {
        printf("%s\n", line.c_str());
        fflush(stdout);
    }
    void error(const std::string &line) override { udp_.error(line); }

    // vekpoll_events: every stream hears the daemon as it is now.
    void changed(size_t daemon, size_t, vekpoll_what) override {
        // dump without indentation gives one line and escapes line breaks inside strings; a raw
        // one would cut the data field short. The blank line ends the event.
        broadcast("event: daemon\ndata: " + text(daemon_json(daemon)) + "\n\n");
    }

    vekpoll &poll() { return poll_; }

    // Called several times for one request: first with *con_cls null, which makes the context,
    // then for each piece of the body, and last with no data, which is when the answer is given.
    // So route sees the body only once it is complete.
    MHD_Result handle(MHD_Connection *conn, const char *url, const char *method, const char *upload,
                      size_t *upload_size, void **con_cls) {
        auto *ctx = static_cast<request_ctx *>(*con_cls);
        if (!ctx) {
            *con_cls = new request_ctx;
            return MHD_YES;
        }
        if (*upload_size > 0) {
            // A body of exactly 4096 bytes still passes; a piece that would go beyond is dropped
            // and only marks the request. Setting *upload_size to 0 tells the library that the
            // piece is used up.
            if (ctx->body.size() + *upload_size > max_body)
                ctx->too_large = true;
            else
                ctx->body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        try {
            return route(conn, url, method, *ctx);
        } catch (const std::exception &e) {
            // Nothing a client sends ends the process; this one request fails.
            error(std::string("request: ") + e.what());
            return reply(conn, 500, json{{"error", "internal error"}});
        }
    }

    // The library calls this once a request is over, also when the client broke off, so the
    // context is freed then too.
    static void completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
        delete static_cast<request_ctx *>(*con_cls);
        *con_cls = nullptr;
    }

    // Streams: the end of those whose session ended, looked at every
    // second, and keep-alive lines, which also find the clients gone.
    void run(clock::time_point now) {
        if (now < next_check_) return;
        next_check_ = now + 1s;
        // Looked at only on a check, so a keep-alive line goes out at the first check at or after
        // its time, not to the moment.
        const bool keepalive = now >= next_keepalive_;
        if (keepalive) next_keepalive_ = now + keepalive_interval;
        // Nothing is erased in this loop: an ended stream leaves the list in free_stream, when the
        // library lets go of its response.
        for (stream &s : streams_) {
            if (!s.token.empty() && !auth_.valid(s.token, now)) {
                s.ended = true;
                wake(s);
            } else if (keepalive) {
                push(s, ": keep-alive\n\n");
            }
        }
    }
    clock::time_point next_wakeup() const { return next_check_; }

    // Before the server stops: no stream is left suspended.
    void end_streams() {
        for (stream &s : streams_) {
            s.ended = true;
            wake(s);
        }
    }

  private:
    // Serves the list and the events alike, so a page has one format to handle. null stands for a
    // value not known; has_feedback tells an unknown feedback from a device that has no such
    // input.
    json daemon_json(size_t i) const {
        const vekpoll_daemon &d = conf_.daemons[i];
        json devices = json::array();
        for (size_t j = 0; j < d.devices.size(); ++j) {
            // A device without a feedback input has nothing to show of it.
            const bool sensor = d.devices[j].feedback;
            devices.push_back(
                {{"name", d.devices[j].name},
                 {"friendly", d.devices[j].friendly},
                 {"state", optional_text(poll_.state(i, j))},
                 {"has_feedback", sensor},
                 {"feedback", sensor ? optional_text(poll_.feedback(i, j)) : json(nullptr)}});
        }
        const std::optional<bool> online = poll_.online(i);
        return {{"server", d.server},
                {"name", d.name},
                {"available", online ? json(*online) : json(nullptr)},
                {"devices", devices}};
    }

    json daemons_json() const {
        json list = json::array();
        for (size_t i = 0; i < conf_.daemons.size(); ++i) list.push_back(daemon_json(i));
        return {{"daemons", list}, {"login", !conf_.web.password_hash.empty()}};
    }

    static void common_headers(MHD_Response *r) {
        MHD_add_response_header(r, "Cache-Control", "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(r, "X-Frame-Options", "DENY");
    }

    static MHD_Result send_response(MHD_Connection *conn, unsigned status, const std::string &body,
                                    const char *type, const std::string &cookie = "") {
        MHD_Response *r = MHD_create_response_from_buffer(
            body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (!r) return MHD_NO;
        if (type) MHD_add_response_header(r, "Content-Type", type);
        if (!cookie.empty()) MHD_add_response_header(r, "Set-Cookie", cookie.c_str());
        common_headers(r);
        // Queueing takes a reference of its own, so ours is given up right after, whether or not
        // the queueing worked. MHD_NO goes back to the library, which then closes the connection.
        const MHD_Result ret = MHD_queue_response(conn, status, r);
        MHD_destroy_response(r);
        return ret;
    }

    static MHD_Result reply(MHD_Connection *conn, unsigned status, const json &body,
                            const std::string &cookie = "") {
        return send_response(conn, status, text(body) + "\n", "application/json", cookie);
    }

    static MHD_Result fail(MHD_Connection *conn, unsigned status, const std::string &why) {
        return reply(conn, status, json{{"error", why}});
    }

    // The address without the port, so that failed logins of one client are counted together
    // across its connections. It is '?' when the library has none to give.
    static std::string client_address(MHD_Connection *conn) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        char text[INET6_ADDRSTRLEN] = "?";
        if (info && info->client_addr) {
            // Copied out: the library hands a plain sockaddr, which on 32-bit
            // ARM need not be aligned as the larger structures are.
            const sockaddr *a = info->client_addr;
            if (a->sa_family == AF_INET) {
                sockaddr_in in;
                std::memcpy(&in, a, sizeof in);
                inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
            } else if (a->sa_family == AF_INET6) {
                sockaddr_in6 in6;
                std::memcpy(&in6, a, sizeof in6);
                inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
            }
        }
        return text;
    }

    static std::string header(MHD_Connection *conn, MHD_ValueKind kind, const char *name) {
        const char *v = MHD_lookup_connection_value(conn, kind, name);
        return v ? v : "";
    }

    bool https() const { return !conf_.web.cert.empty(); }

    // The name the client reached us by is a loopback one: without a
    // password, a page of another site that resolves its name to
    // 127.0.0.1 (DNS rebinding) must not get in.
    static bool loopback_host(const std::string &host) {
        std::string name = host;
        if (!name.empty() && name.front() == '[') {
            name = name.substr(1, name.find(']') - 1);
        } else if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
            name = name.substr(0, colon);
        }
        return name == "localhost" || vekweb_conf_loopback(name);
    }

    // A state-changing request comes from our own page: its Origin is the
    // scheme and host the request was sent to.
    bool same_origin(MHD_Connection *conn) const {
        const std::string origin = header(conn, MHD_HEADER_KIND, "Origin");
        const std::string host = header(conn, MHD_HEADER_KIND, "Host");
        return !host.empty() && origin == std::string(https() ? "https://" : "http://") + host;
    }

    std::string session_token(MHD_Connection *conn) const {
        return header(conn, MHD_COOKIE_KIND, COOKIE);
    }

    // With no password set, the Host name decides, else a session that is valid now. route asks
    // this before anything that shows or switches a device.
    bool authorised(MHD_Connection *conn) {
        if (conf_.web.password_hash.empty())
            return loopback_host(header(conn, MHD_HEADER_KIND, "Host"));
        return auth_.valid(session_token(conn), clock::now());
    }

    // Max-Age 0 with an empty token, as logout sends it, makes the browser drop the cookie.
    // HttpOnly keeps it from the page's scripts; Secure is added only under HTTPS, as a browser
    // may not accept or return such a cookie over plain HTTP.
    std::string cookie(const std::string &token, long max_age) const {
        return std::string(COOKIE) + "=" + token + "; Path=/; Max-Age=" + std::to_string(max_age) +
               "; HttpOnly; SameSite=Strict" + (https() ? "; Secure" : "");
    }

    // The body as a JSON object whose key is a string; nullopt otherwise.
    static std::optional<std::string> body_text(const request_ctx &ctx, const char *key) {
        if (ctx.too_large) return std::nullopt;
        // With exceptions off, bad JSON gives a discarded value, which is not an object and falls
        // out at the next test. contains has to come before [], since [] on a const object must
        // not be asked for a missing key.
        const json body = json::parse(ctx.body, nullptr, false);
        if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
        return body[key].get<std::string>();
    }

    // Goes from open to guarded: the page, then login, logout and session, then the check of the
    // session, and behind it what concerns the daemons. A new path that shows or switches a device
    // belongs after that check. HEAD is treated as GET; the library leaves out the body.
    MHD_Result route(MHD_Connection *conn, const std::string &url, const std::string &method,
                     const request_ctx &ctx) {
        const bool get = method == "GET" || method == "HEAD";
        const bool post = method == "POST";
        if (url == "/" || url == "/index.html") {
            if (!get) return fail(conn, 405, "use GET");
            return page(conn);
        }
        if (url.rfind("/api/", 0) != 0) return fail(conn, 404, "no such page");
        // Comes before login and logout too, so that a page of another site can neither log a
        // browser in nor out.
        if (post && !same_origin(conn))
            return fail(conn, 403, "the request's Origin is not this page's");
        if (url == "/api/login") {
            if (!post) return fail(conn, 405, "use POST");
            return login(conn, ctx);
        }
        if (url == "/api/logout") {
            if (!post) return fail(conn, 405, "use POST");
            auth_.close(session_token(conn));
            // The session's streams are ended at once; run would find them only at its next check.
            for (stream &s : streams_) {
                if (!s.token.empty() && s.token == session_token(conn)) {
                    s.ended = true;
                    wake(s);
                }
            }
            return reply(conn, 200, json{{"logged_in", false}}, cookie("", 0));
        }
        if (url == "/api/session") {
            if (!get) return fail(conn, 405, "use GET");
            return reply(
                conn, 200,
                json{{"login", !conf_.web.password_hash.empty()}, {"logged_in", authorised(conn)}});
        }
        if (!authorised(conn)) return fail(conn, 401, "log in first");
        if (url == "/api/daemons") {
            if (!get) return fail(conn, 405, "use GET");
            return reply(conn, 200, daemons_json());
        }
        if (url == "/api/events") {
            if (!get) return fail(conn, 405, "use GET");
            return open_stream(conn);
        }
        const std::string prefix = "/api/daemons/";
        if (url.rfind(prefix, 0) == 0) {
            const std::string rest = url.substr(prefix.size());
            // Split at the first slash: '/api/daemons/pi/lamp' gives server 'pi' and device
            // 'lamp'.
            const size_t slash = rest.find('/');
            if (slash == std::string::npos) return fail(conn, 404, "no such daemon or device");
            const std::string server = rest.substr(0, slash), device = rest.substr(slash + 1);
            for (size_t i = 0; i < conf_.daemons.size(); ++i) {
                const vekpoll_daemon &d = conf_.daemons[i];
                if (d.server != server) continue;
                for (size_t j = 0; j < d.devices.size(); ++j) {
                    if (d.devices[j].name != device) continue;
                    if (!post) return fail(conn, 405, "use POST");
                    const std::optional<std::string> state = body_text(ctx, "state");
                    if (!state || (*state != "ON" && *state != "OFF"))
                        return fail(conn, 400,
                                    "the body must be {\"state\":\"ON\"} or "
                                    "{\"state\":\"OFF\"}, at most 4096 bytes");
                    // The 202 says that the order was taken, not that the daemon has carried it
                    // out. The reply repeats the order and not the device's state, which comes
                    // with the events.
                    poll_.order(i, j, *state == "ON", clock::now());
                    return reply(conn, 202,
                                 json{{"server", server}, {"device", device}, {"order", *state}});
                }
            }
            return fail(conn, 404, "no such daemon or device");
        }
        return fail(conn, 404, "no such page");
    }

    MHD_Result page(MHD_Connection *conn) {
        MHD_Response *r = MHD_create_response_from_buffer(
            strlen(vekweb_page), const_cast<char *>(vekweb_page), MHD_RESPMEM_PERSISTENT);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, "Content-Type", "text/html; charset=utf-8");
        // Nothing from elsewhere, and no other page may frame this one.
        MHD_add_response_header(r, "Content-Security-Policy",
                                "default-src 'none'; script-src 'unsafe-inline'; style-src "
                                "'unsafe-inline'; connect-src 'self'; img-src data:; "
                                "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
        common_headers(r);
        const MHD_Result ret = MHD_queue_response(conn, 200, r);
        MHD_destroy_response(r);
        return ret;
    }

    MHD_Result login(MHD_Connection *conn, const request_ctx &ctx) {
        const std::string who = client_address(conn);
        if (conf_.web.password_hash.empty()) return reply(conn, 200, json{{"logged_in", true}});
        const auto now = clock::now();
        // Asked before the body is looked at, so an address over its limit gets no guess answered,
        // not even the right one.
        if (!auth_.may_try(who, now)) {
            log("login from " + who + " refused: too many failed logins; wait a minute");
            return fail(conn, 429, "too many failed logins from this address; wait a minute");
        }
        const std::optional<std::string> password = body_text(ctx, "password");
        if (!password) return fail(conn, 400, "the body must be {\"password\":\"...\"}");
        if (!vekweb_auth_check(conf_.web.password_hash, *password)) {
            auth_.failed(who, now);
            log("login from " + who + " failed: wrong password");
            return fail(conn, 401, "wrong password");
        }
        auth_.succeeded(who);
        log("login from " + who);
        // Rounded up: a lifetime of 1.5 s gives Max-Age=2. Rounded down, the cookie could go
        // before the session does, and below one second it would be 0, which deletes it.
        const long lifetime = static_cast<long>(
            std::chrono::ceil<std::chrono::seconds>(conf_.web.session_lifetime).count());
        return reply(conn, 200, json{{"logged_in", true}}, cookie(auth_.open(now), lifetime));
    }

    // The library calls this when the connection can take more. Up to max bytes leave the front of
    // the queue: of 5000 queued, a call with room for 4096 takes 4096 and the next one the last
    // 904.
    static ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max) {
        auto *s = static_cast<stream *>(cls);
        if (s->queue.empty()) {
            if (s->ended) return MHD_CONTENT_READER_END_OF_STREAM;
            // Nothing to write: out of the event loop until there is.
            s->suspended = true;
            // Returning 0 without suspending would have the library ask again and again and keep
            // the loop busy.
            MHD_suspend_connection(s->conn);
            return 0;
        }
        const size_t n = std::min(max, s->queue.size());
        memcpy(buf, s->queue.data(), n);
        s->queue.erase(0, n);
        return static_cast<ssize_t>(n);
    }

    // Called by the library when the response is destroyed: at the end of the stream, when the
    // client is gone, or when queueing failed. The stream is found by its address, since two
    // streams may share a session and so a token.
    static void free_stream(void *cls) {
        auto *s = static_cast<stream *>(cls);
        web *self = s->owner;
        self->streams_.remove_if([&](const stream &x) { return &x == s; });
    }

    MHD_Result open_stream(MHD_Connection *conn) {
        streams_.push_back({this, conn, conf_.web.password_hash.empty() ? "" : session_token(conn),
                            "", false, false});
        stream &s = streams_.back();
        // retry has the browser reconnect after 2 s. The state of each daemon follows at once, so
        // a page that lost its stream needs no record of what it missed.
        s.queue = "retry: 2000\n\n";
        for (size_t i = 0; i < conf_.daemons.size(); ++i)
            s.queue += "event: daemon\ndata: " + text(daemon_json(i)) + "\n\n";
        MHD_Response *r =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, read_stream, &s, free_stream);
        // Without a response free_stream is never called, so the entry is taken out here.
        if (!r) {
            streams_.pop_back();
            return MHD_NO;
        }
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
        common_headers(r);
        const MHD_Result ret = MHD_queue_response(conn, 200, r);
        // Should queueing fail, this drops the last reference and free_stream removes the stream:
        // s must not be used from here on.
        MHD_destroy_response(r);
        return ret;
    }

    // Only a connection that read_stream has suspended may be resumed; for others this does
    // nothing. The library takes it up again in the next MHD_run and then asks read_stream for
    // data.
    void wake(stream &s) {
        if (!s.suspended) return;
        s.suspended = false;
        MHD_resume_connection(s.conn);
    }

    void push(stream &s, const std::string &event) {
        // The limit is 262144 bytes: with 262000 queued, an event of 200 would make 262200, so it
        // is dropped and the stream ends.
        if (s.queue.size() + event.size() > max_stream_backlog)
            s.ended = true; // it reads no more; its page reconnects and hears all again
        else
            s.queue += event;
        wake(s);
    }

    void broadcast(const std::string &event) {
        for (stream &s : streams_) push(s, event);
    }

    const vekweb_conf &conf_;
    vekpoll_udp &udp_;
    vekpoll poll_;
    vekweb_auth auth_;
    // A list, because the library keeps the address of each stream for its callbacks; a vector
    // could move them as it grows.
    std::list<stream> streams_;
    clock::time_point next_keepalive_ = clock::now() + keepalive_interval;
    clock::time_point next_check_ = clock::now() + 1s;
};

MHD_Result on_request(void *cls, MHD_Connection *conn, const char *url, const char *method,
                      const char *, const char *upload, size_t *upload_size, void **con_cls) {
    return static_cast<web *>(cls)->handle(conn, url, method, upload, upload_size, con_cls);
}

// libmicrohttpd hands its own format string; the attribute lets the
// compiler check the call as it checks printf's.
__attribute__((format(printf, 2, 0))) void on_mhd_error(void *, const char *fmt, va_list ap) {
    char line[512];
    vsnprintf(line, sizeof line, fmt, ap);
    const size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = 0;
    fprintf(stderr, "vekweb: http: %s\n", line);
}

// The password from standard input: its first line; asked for without echo
// on a terminal.
int hash_password() {
    termios saved{};
    // Echo is turned off only if the old settings could be read, so there is something to put
    // back. The prompt goes to standard error, leaving standard output to the hash alone.
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        fputs("Password: ", stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    for (int c; (c = getchar()) != EOF && c != '\n';) {
        if (password.size() < 4096) password += static_cast<char>(c);
    }
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        fprintf(stderr, "vekweb: --hash-password: the password is empty\n");
        return EXIT_CONF;
    }
    const std::string hash = vekweb_auth_hash(password);
    // Wiped as soon as it has been used, also when the hash failed.
    sodium_memzero(password.data(), password.size());
    if (hash.empty()) {
        fprintf(stderr, "vekweb: --hash-password: not enough memory for the hash\n");
        return EXIT_SYSTEM;
    }
    printf("%s\n", hash.c_str());
    return EXIT_DONE;
}

int run(const std::string &conf_path, bool check_only) {
    vekweb_conf conf;
    vekerr err;
    if (!vekweb_conf_load(conf_path, &conf, &err, check_only)) {
        fprintf(stderr, "vekweb: %s\n", err.text);
        return EXIT_CONF;
    }
    // Ends before a socket is opened, so a check can run beside a working vekweb.
    if (check_only) {
        vekpoll_conf_warn(conf, "vekweb");
        printf("%s: good; daemons: %zu\n", conf_path.c_str(), conf.daemons.size());
        return EXIT_DONE;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (conf.web.password_hash.empty())
        fprintf(stderr, "vekweb: no password_file: anyone on this machine may switch the "
                        "outputs\n");

    vekpoll_udp udp(conf, "vekweb");
    if (!udp.open(&err)) {
        fprintf(stderr, "vekweb: %s\n", err.text);
        return EXIT_SYSTEM;
    }
    web app(conf, udp);

    sockaddr_in a4{};
    sockaddr_in6 a6{};
    const sockaddr *addr = nullptr;
    // No flag for a thread: the library works only inside MHD_run, called by the loop below.
    // Suspending has to be asked for here, or read_stream could not do it.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (inet_pton(AF_INET, conf.web.listen.c_str(), &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        a4.sin_port = htons(conf.web.port);
        addr = reinterpret_cast<const sockaddr *>(&a4);
    } else {
        inet_pton(AF_INET6, conf.web.listen.c_str(), &a6.sin6_addr);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(conf.web.port);
        addr = reinterpret_cast<const sockaddr *>(&a6);
        flags |= MHD_USE_IPv6;
    }
    if (!conf.web.cert.empty()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            fprintf(stderr, "vekweb: web.cert_file: this libmicrohttpd has no HTTPS\n");
            return EXIT_CONF;
        }
        flags |= MHD_USE_TLS;
    }
    // The logger first, so that no message goes to MHD's own.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(on_mhd_error), nullptr},
        {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr *>(addr)},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&web::completed), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, 1000, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, 120, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32768, nullptr},
    };
    if (!conf.web.cert.empty()) {
        // The library gets pointers to the texts in conf, which lives until the server has been
        // stopped.
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(conf.web.key.c_str())});
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(conf.web.cert.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon *server = MHD_start_daemon(flags, conf.web.port, nullptr, nullptr, on_request, &app,
                                          MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!server) {
        fprintf(stderr, "vekweb: cannot listen on %s port %u: %s\n", conf.web.listen.c_str(),
                static_cast<unsigned>(conf.web.port), strerror(errno));
        return EXIT_SYSTEM;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(server, MHD_DAEMON_INFO_EPOLL_FD);
    // Without a descriptor this is -1, which ppoll skips; the HTTP side is then served only when
    // something else ends the wait.
    const int http_fd = info ? info->epoll_fd : -1;

    // The signal mask for the wait. ppoll puts it in place and sleeps in one step, so a stop
    // signal held back until then ends the wait instead of slipping in between the loop's test and
    // the sleep.
    const sigset_t waiting = vekpoll_stop_install();

    printf("vekweb: daemons: %zu; listening on %s port %u (%s)\n", conf.daemons.size(),
           conf.web.listen.c_str(), static_cast<unsigned>(conf.web.port),
           conf.web.cert.empty() ? "HTTP" : "HTTPS");
    int status = EXIT_DONE;
    while (!vekpoll_stop_signal) {
        auto now = clock::now();
        // The daemons first, then the streams, then the server: what the first two queue or resume
        // can go out in the same round, and the deadlines asked for below already reflect it.
        app.poll().run(now);
        app.run(now);
        MHD_run(server);
        auto wake = std::min(app.poll().next_wakeup(), app.next_wakeup());
        MHD_UNSIGNED_LONG_LONG http_ms = 0;
        // MHD_NO means that the library has no deadline of its own; the wait is then bounded by
        // ours.
        if (MHD_get_timeout(server, &http_ms) == MHD_YES)
            wake = std::min(wake, clock::now() + std::chrono::milliseconds(http_ms));
        // A deadline already past gives 0, as ppoll refuses a negative time. 1.25 s becomes 1 s
        // and 250000000 ns.
        const auto left = std::max<clock::duration>(wake - clock::now(), clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd fds[2] = {{udp.fd(), POLLIN, 0}, {http_fd, POLLIN, 0}};
        const int ready = ppoll(fds, 2, &ts, &waiting);
        // A signal ends the wait with EINTR, which is no failure: the loop's condition then
        // decides whether to stop.
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "vekweb: poll: %s\n", strerror(errno));
            status = EXIT_SYSTEM;
            break;
        }
        now = clock::now();
        // Replies are taken in before MHD_run, so the events they cause can be written in this
        // round.
        if (ready > 0 && (fds[0].revents & POLLIN))
            udp.receive([&](const char *data, size_t len, size_t sender) {
                app.poll().datagram(data, len, now, sender);
            });
        // Run whatever revents says: the library also has timeouts to see to and connections to
        // resume.
        MHD_run(server);
    }
    if (vekpoll_stop_signal)
        printf("vekweb: stopping (signal %d)\n", static_cast<int>(vekpoll_stop_signal));
    // The order matters: the streams are marked ended and resumed, one more run lets the library
    // take them up, and only then is it stopped, as it must not be stopped with connections
    // suspended. A failed ppoll comes through here too.
    app.end_streams();
    MHD_run(server);
    MHD_stop_daemon(server);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    std::string conf_path = "/etc/vekctrl/vekweb.toml";
    bool check_only = false;
    // Needed before any other use of libsodium, --hash-password included; a result of 1 means
    // already started and is no failure.
    if (sodium_init() < 0) {
        fprintf(stderr, "vekweb: libsodium cannot start\n");
        return EXIT_SYSTEM;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(USAGE, stdout);
            return EXIT_DONE;
        }
        // Acts as soon as it is reached, whatever follows; --check only sets a flag, so --config
        // may come after it.
        if (arg == "--hash-password") return hash_password();
        if (arg == "--check") {
            check_only = true;
        } else if (arg == "--config") {
            if (i + 1 == argc) {
                fprintf(stderr, "vekweb: --config: needs a file\n");
                return EXIT_CONF;
            }
            conf_path = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            conf_path = arg.substr(9);
        } else {
            fprintf(stderr, "vekweb: %s: unknown argument (see vekweb --help)\n", arg.c_str());
            return EXIT_CONF;
        }
    }
    return run(conf_path, check_only);
}
