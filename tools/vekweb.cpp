// vekweb: the devices of one or more vekctrl daemons as switches on a web
// page, and a JSON API for scripts. One thread, one poll: libmicrohttpd's
// descriptors, one UDP socket to the daemons and the password checks'
// results, every wait bounded by the next deadline. The password checks
// alone run on a thread of their own.
#include "vekpoll.h"
#include "vekpoll_stop.h"
#include "vekpoll_udp.h"
#include "vekversion.h"
#include "vekweb_auth.h"
#include "vekweb_conf.h"
#include "vekweb_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <microhttpd.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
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
    vekweb --help | --version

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
    --version        show the version

EXIT STATUS
    0  stopped by SIGTERM or SIGINT; --check: the configuration is good
    1  a system call failed (the socket, the HTTP server)
    2  bad usage or a bad configuration, reported in one line
)";

constexpr char COOKIE[] = "vekweb_session";
constexpr size_t max_body = 4096;
constexpr size_t max_stream_backlog = 256 * 1024; // a stream that reads no more is ended
constexpr auto keepalive_interval = 25s;
// A request is read whole within this time of its connection, or of the
// end of the request before it; else the connection is cut (slowloris).
constexpr auto request_deadline = 10s;
// Password checks queued or under way; the logins beyond wait for a second.
constexpr size_t max_checks = 4;
constexpr auto http_error_interval = 60s;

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

// A request's body as it arrives, bounded, and its login's check.
struct request_ctx {
    std::string body;
    bool too_large = false;
    bool nul_in_path = false; // "%00" in the path, which would cut it short
    bool started = false;     // the handler has had its first call
    enum class check { none, pending, right, wrong, dropped } login = check::none;
    MHD_Connection *conn = nullptr;
    std::string who; // the client, for the log
};

// A connection: its client, counted against the limit per client, and the
// deadline of the request it is reading.
struct connection {
    int fd;
    std::string client;
    clock::time_point since; // when the request it is reading began to be awaited
    bool busy = false;       // a whole request is in hand: no deadline
    bool cut = false;
    std::list<connection>::iterator self;
};

class web;

// An open event stream.
struct stream {
    web *owner;
    MHD_Connection *conn;
    int fd;            // the connection's, watched for the client's close while suspended
    std::string token; // its session ("" without a password)
    std::string queue; // events not yet written
    // Set by read_stream when it has nothing to write, cleared by wake; has to match what the
    // library holds of the connection.
    bool suspended = false;
    // read_stream still writes what is queued, then ends the response.
    bool ended = false;
};

class web final : public vekpoll_io, public vekpoll_events {
  public:
    web(const vekweb_conf &conf, vekpoll_udp &udp)
        : conf_(conf), udp_(udp), poll_(conf, *this, *this),
          auth_(conf.web.session_lifetime, conf.web.login_failures),
          checker_(conf.web.password_hash, max_checks), csp_(page_policy()) {}

    bool start(vekerr *err) { return conf_.web.password_hash.empty() || checker_.start(err); }

    // vekpoll_io
    void send(size_t daemon, const char *datagram, size_t len) override {
        udp_.send(daemon, datagram, len);
    }
    uint32_t wall_time() override { return vekpoll_udp::wall_time(); }
    bool random(uint32_t *tick, vekerr *err) override { return vekpoll_udp::random(tick, err); }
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

    MHD_Result handle(MHD_Connection *conn, const char *url, const char *method, const char *upload,
                      size_t *upload_size, void **con_cls) {
        auto *ctx = static_cast<request_ctx *>(*con_cls);
        if (!ctx) *con_cls = ctx = new request_ctx;
        if (!ctx->started) {
            ctx->started = true;
            return MHD_YES;
        }
        if (*upload_size > 0) {
            if (ctx->body.size() + *upload_size > max_body)
                ctx->too_large = true;
            else
                ctx->body.append(upload, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        if (connection *c = record(conn)) c->busy = true;
        try {
            return route(conn, url, method, *ctx);
        } catch (const std::exception &e) {
            // Nothing a client sends ends the process; this one request fails.
            error(std::string("request: ") + e.what());
            return reply(conn, 500, json{{"error", "internal error"}});
        }
    }

    static void completed(void *cls, MHD_Connection *conn, void **con_cls,
                          MHD_RequestTerminationCode) {
        delete static_cast<request_ctx *>(*con_cls);
        *con_cls = nullptr;
        // Kept alive: the next request has its deadline from now.
        if (connection *c = static_cast<web *>(cls)->record(conn)) {
            c->busy = false;
            c->since = clock::now();
        }
    }

    // The raw URL, before libmicrohttpd decodes it: a NUL ("%00") would
    // end the decoded path early, "OUT1%00junk" reading as "OUT1".
    static void *uri_seen(void *, const char *uri, MHD_Connection *) {
        auto *ctx = new request_ctx;
        const std::string_view u(uri);
        ctx->nul_in_path = u.substr(0, u.find('?')).find("%00") != std::string_view::npos;
        return ctx;
    }

    // At most max_connections per client (an IPv6 /64 counted as one).
    static MHD_Result accept_client(void *cls, const sockaddr *addr, socklen_t) {
        return static_cast<web *>(cls)->auth_.may_connect(vekweb_auth_client(addr)) ? MHD_YES
                                                                                    : MHD_NO;
    }

    static void connection_event(void *cls, MHD_Connection *conn, void **socket_context,
                                 MHD_ConnectionNotificationCode code) {
        web *self = static_cast<web *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *fd =
                MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo *addr =
                MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            self->conns_.push_back({fd ? fd->connect_fd : -1,
                                    vekweb_auth_client(addr ? addr->client_addr : nullptr),
                                    clock::now(),
                                    false,
                                    false,
                                    {}});
            connection &c = self->conns_.back();
            c.self = std::prev(self->conns_.end());
            self->auth_.connected(c.client);
            *socket_context = &c;
        } else if (auto *c = static_cast<connection *>(*socket_context)) {
            self->auth_.disconnected(c->client);
            self->conns_.erase(c->self);
            *socket_context = nullptr;
        }
    }

    // Logins whose check has ended go on.
    void checks_done() {
        for (const vekweb_auth_checker::result &r : checker_.take()) {
            auto *ctx = static_cast<request_ctx *>(r.tag);
            using check = request_ctx::check;
            ctx->login = !r.checked ? check::dropped : r.ok ? check::right : check::wrong;
            MHD_resume_connection(ctx->conn);
        }
    }
    int checks_fd() const { return conf_.web.password_hash.empty() ? -1 : checker_.fd(); }
    void stop_checks() {
        checker_.stop();
        checks_done();
    }

    // The suspended streams' descriptors, to hear of a client's close at
    // once rather than at the next keep-alive.
    template <class F> void each_suspended_stream(F f) {
        for (stream &s : streams_)
            if (s.suspended && !s.ended && s.fd >= 0) f(s);
    }
    void stream_closed(stream &s) {
        s.ended = true;
        wake(s);
    }

    // Streams: the end of those whose session ended, looked at every
    // second, and keep-alive lines, which also find the clients gone.
    void run(clock::time_point now) {
        if (now < next_check_) return;
        next_check_ = now + 1s;
        // shutdown rather than close: the descriptor stays libmicrohttpd's,
        // which sees the end and frees the connection.
        for (connection &c : conns_) {
            if (c.busy || c.cut || c.fd < 0 || now - c.since < request_deadline) continue;
            c.cut = true;
            shutdown(c.fd, SHUT_RDWR);
        }
        const bool keepalive = now >= next_keepalive_;
        if (keepalive) next_keepalive_ = now + keepalive_interval;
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
    connection *record(MHD_Connection *conn) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<connection *>(info->socket_context) : nullptr;
    }

    // The page's policy: its one script is allowed by its hash, so that no
    // other inline script may run.
    static std::string page_policy() {
        const std::string_view page(vekweb_page);
        const size_t open = page.find("<script>"), close = page.find("</script>");
        std::string hash = "'none'";
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            const std::string_view script = page.substr(open + 8, close - open - 8);
            unsigned char h[crypto_hash_sha256_BYTES];
            crypto_hash_sha256(h, reinterpret_cast<const unsigned char *>(script.data()),
                               script.size());
            char b64[sodium_base64_ENCODED_LEN(sizeof h, sodium_base64_VARIANT_ORIGINAL)];
            sodium_bin2base64(b64, sizeof b64, h, sizeof h, sodium_base64_VARIANT_ORIGINAL);
            hash = std::string("'sha256-") + b64 + "'";
        }
        return "default-src 'none'; script-src " + hash +
               "; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
               "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
    }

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
                                    const char *type, const std::string &cookie = "",
                                    const char *retry_after = nullptr) {
        MHD_Response *r = MHD_create_response_from_buffer(
            body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (!r) return MHD_NO;
        if (type) MHD_add_response_header(r, "Content-Type", type);
        if (!cookie.empty()) MHD_add_response_header(r, "Set-Cookie", cookie.c_str());
        if (retry_after) MHD_add_response_header(r, "Retry-After", retry_after);
        common_headers(r);
        const MHD_Result ret = MHD_queue_response(conn, status, r);
        MHD_destroy_response(r);
        return ret;
    }

    static MHD_Result reply(MHD_Connection *conn, unsigned status, const json &body,
                            const std::string &cookie = "") {
        return send_response(conn, status, text(body) + "\n", "application/json", cookie);
    }

    static MHD_Result fail(MHD_Connection *conn, unsigned status, const std::string &why,
                           const char *retry_after = nullptr) {
        return send_response(conn, status, text(json{{"error", why}}) + "\n", "application/json",
                             "", retry_after);
    }

    // The client as its failed logins are counted: an IPv6 /64 is one.
    static std::string client_address(MHD_Connection *conn) {
        const MHD_ConnectionInfo *info =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        return vekweb_auth_client(info ? info->client_addr : nullptr);
    }

    static std::string header(MHD_Connection *conn, MHD_ValueKind kind, const char *name) {
        const char *v = MHD_lookup_connection_value(conn, kind, name);
        return v ? v : "";
    }

    static size_t header_count(MHD_Connection *conn, const char *name) {
        std::pair<const char *, size_t> seen{name, 0};
        MHD_get_connection_values(
            conn, MHD_HEADER_KIND,
            [](void *cls, MHD_ValueKind, const char *key, const char *) {
                auto *p = static_cast<std::pair<const char *, size_t> *>(cls);
                if (strcasecmp(key, p->first) == 0) ++p->second;
                return MHD_YES;
            },
            &seen);
        return seen.second;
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
        // With two, one could be taken where the other was checked.
        if (header_count(conn, "Origin") != 1) return false;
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

    // The body as a JSON object whose key is a string; nullopt otherwise,
    // and for an object that holds a key twice (which of them counts would
    // be the parser's choice).
    static std::optional<std::string> body_text(const request_ctx &ctx, const char *key) {
        if (ctx.too_large) return std::nullopt;
        std::vector<std::set<std::string>> open;
        bool twice = false;
        const json body = json::parse(
            ctx.body,
            [&](int, json::parse_event_t event, json &parsed) {
                if (event == json::parse_event_t::object_start) open.emplace_back();
                if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
                if (event == json::parse_event_t::key && !open.empty() &&
                    !open.back().insert(parsed.get<std::string>()).second)
                    twice = true;
                return true;
            },
            false);
        if (twice || !body.is_object() || !body.contains(key) || !body[key].is_string())
            return std::nullopt;
        return body[key].get<std::string>();
    }

    MHD_Result route(MHD_Connection *conn, const std::string &url, const std::string &method,
                     request_ctx &ctx) {
        const bool get = method == "GET" || method == "HEAD";
        const bool post = method == "POST";
        if (ctx.nul_in_path) return fail(conn, 400, "the path holds a NUL");
        if (url == "/" || url == "/index.html") {
            if (!get) return fail(conn, 405, "use GET");
            return page(conn);
        }
        if (url.rfind("/api/", 0) != 0) return fail(conn, 404, "no such page");
        if (post && !same_origin(conn))
            return fail(conn, 403, "the request's Origin is not this page's");
        if (url == "/api/login") {
            if (!post) return fail(conn, 405, "use POST");
            return login(conn, ctx);
        }
        if (url == "/api/logout") {
            if (!post) return fail(conn, 405, "use POST");
            auth_.close(session_token(conn));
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
        MHD_add_response_header(r, "Content-Security-Policy", csp_.c_str());
        common_headers(r);
        const MHD_Result ret = MHD_queue_response(conn, 200, r);
        MHD_destroy_response(r);
        return ret;
    }

    // A login's password is checked on the checker's thread, its connection
    // suspended meanwhile; the handler comes back here with the result.
    MHD_Result login(MHD_Connection *conn, request_ctx &ctx) {
        using check = request_ctx::check;
        if (conf_.web.password_hash.empty()) return reply(conn, 200, json{{"logged_in", true}});
        const auto now = clock::now();
        if (ctx.login == check::dropped) return fail(conn, 503, "vekweb is stopping");
        if (ctx.login == check::wrong) {
            log("login from " + ctx.who + " failed: wrong password");
            return fail(conn, 401, "wrong password");
        }
        if (ctx.login == check::none) {
            const std::string who = client_address(conn);
            if (!auth_.may_try(who, now)) {
                log("login from " + who + " refused: too many failed logins; wait a minute");
                return fail(conn, 429, "too many failed logins from this address; wait a minute");
            }
            std::optional<std::string> password = body_text(ctx, "password");
            sodium_memzero(ctx.body.data(), ctx.body.size());
            if (!password) return fail(conn, 400, "the body must be {\"password\":\"...\"}");
            if (!checker_.submit(&ctx, std::move(*password)))
                return fail(conn, 503, "too many logins at once; try again in a second", "1");
            // Counted failed until it is found right: a client has no more
            // checks under way than it has tries left.
            auth_.failed(who, now);
            ctx.login = check::pending;
            ctx.conn = conn;
            ctx.who = who;
            MHD_suspend_connection(conn);
            return MHD_YES;
        }
        // Only a check that found it right lets in.
        if (ctx.login != check::right) return fail(conn, 500, "internal error");
        const std::string who = ctx.who;
        auth_.succeeded(who);
        log("login from " + who);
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
        const MHD_ConnectionInfo *fd =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        streams_.push_back({this, conn, fd ? fd->connect_fd : -1,
                            conf_.web.password_hash.empty() ? "" : session_token(conn), "", false,
                            false});
        stream &s = streams_.back();
        s.queue = "retry: 2000\n\n";
        for (size_t i = 0; i < conf_.daemons.size(); ++i)
            s.queue += "event: daemon\ndata: " + text(daemon_json(i)) + "\n\n";
        MHD_Response *r =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, read_stream, &s, free_stream);
        if (!r) {
            streams_.pop_back();
            return MHD_NO;
        }
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
        common_headers(r);
        const MHD_Result ret = MHD_queue_response(conn, 200, r);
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
    vekweb_auth_checker checker_;
    const std::string csp_;
    std::list<stream> streams_;
    std::list<connection> conns_;
    clock::time_point next_keepalive_ = clock::now() + keepalive_interval;
    clock::time_point next_check_ = clock::now() + 1s;
};

MHD_Result on_request(void *cls, MHD_Connection *conn, const char *url, const char *method,
                      const char *, const char *upload, size_t *upload_size, void **con_cls) {
    return static_cast<web *>(cls)->handle(conn, url, method, upload, upload_size, con_cls);
}

// libmicrohttpd's messages: every aborted connection makes one, so that
// anyone could fill the journal. The first at once, then at most one line
// a minute with the count of those held back and the last of them.
struct http_errors {
    clock::time_point next{};
    unsigned long held = 0;
    char last[512] = "";
} http_errors_seen;

void http_errors_flush(clock::time_point now) {
    http_errors &e = http_errors_seen;
    if (e.held == 0 || now < e.next) return;
    fprintf(stderr, "vekweb: http: %lu more in the last minute, the last: %s\n", e.held, e.last);
    e.held = 0;
    e.next = now + http_error_interval;
}

// libmicrohttpd hands its own format string; the attribute lets the
// compiler check the call as it checks printf's.
__attribute__((format(printf, 2, 0))) void on_mhd_error(void *, const char *fmt, va_list ap) {
    http_errors &e = http_errors_seen;
    vsnprintf(e.last, sizeof e.last, fmt, ap);
    const size_t n = strlen(e.last);
    if (n > 0 && e.last[n - 1] == '\n') e.last[n - 1] = 0;
    const auto now = clock::now();
    if (now < e.next || e.held > 0) {
        ++e.held;
        http_errors_flush(now);
        return;
    }
    fprintf(stderr, "vekweb: http: %s\n", e.last);
    e.next = now + http_error_interval;
}

// One line of standard input, without its end; asked for with prompt and
// without echo on a terminal.
std::string read_password(bool tty, const termios &saved, const char *prompt) {
    if (tty) {
        fputs(prompt, stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    password.reserve(4096); // never moved, so no copy is left behind
    for (int c; (c = getchar()) != EOF && c != '\n';) {
        if (password.size() < 4096) password += static_cast<char>(c);
    }
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fputs("\n", stderr);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// The password from standard input: its first line; on a terminal asked
// for twice without echo, so that a typing slip is not what gets hashed.
int hash_password() {
    termios saved{};
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    std::string password = read_password(tty, saved, "Password: ");
    if (tty && !password.empty()) {
        std::string again = read_password(tty, saved, "Again: ");
        const bool same = again == password;
        sodium_memzero(again.data(), again.size());
        if (!same) {
            sodium_memzero(password.data(), password.size());
            fprintf(stderr, "vekweb: --hash-password: the two passwords differ\n");
            return EXIT_CONF;
        }
    }
    if (password.empty()) {
        fprintf(stderr, "vekweb: --hash-password: the password is empty\n");
        return EXIT_CONF;
    }
    const std::string hash = vekweb_auth_hash(password);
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
    if (!vekweb_conf_load(conf_path, &conf, &err)) {
        fprintf(stderr, "vekweb: %s\n", err.text);
        return EXIT_CONF;
    }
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
    if (!app.start(&err)) {
        fprintf(stderr, "vekweb: %s\n", err.text);
        return EXIT_SYSTEM;
    }

    // Our own socket, so that a refusal is told with its true reason.
    vekfd listener = vekweb_server_listen(conf.web.listen, conf.web.port, &err);
    if (!listener) {
        fprintf(stderr, "vekweb: cannot listen on %s port %u: %s\n", conf.web.listen.c_str(),
                static_cast<unsigned>(conf.web.port), err.text);
        return EXIT_SYSTEM;
    }
    // Level-triggered, from our own poll: under epoll (edge-triggered)
    // libmicrohttpd 0.9.75 misses a client's close that comes with its last
    // data, and holds the connection in CLOSE-WAIT until its timeout.
    unsigned flags = MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (!conf.web.cert.empty()) flags |= MHD_USE_TLS; // the pair was tried with the file
    // The logger first, so that no message goes to MHD's own.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(on_mhd_error), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&web::completed), &app},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&web::connection_event), &app},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&web::uri_seen), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, 1000, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, 120, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32768, nullptr},
    };
    if (!conf.web.cert.empty()) {
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(conf.web.key.c_str())});
        options.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(conf.web.cert.c_str())});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    MHD_Daemon *server =
        MHD_start_daemon(flags, conf.web.port, &web::accept_client, &app, on_request, &app,
                         MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    if (!server) {
        fprintf(stderr, "vekweb: the HTTP server cannot start (see above)\n");
        return EXIT_SYSTEM;
    }
    listener.release(); // the server's now: it closes it when it stops

    const sigset_t waiting = vekpoll_stop_install();

    printf("vekweb: daemons: %zu; listening on %s port %u (%s)\n", conf.daemons.size(),
           conf.web.listen.c_str(), static_cast<unsigned>(conf.web.port),
           conf.web.cert.empty() ? "HTTP" : "HTTPS");
    int status = EXIT_DONE;
    // The descriptors of one pass: the UDP socket, the password checks',
    // libmicrohttpd's (below FD_SETSIZE, as it keeps them in select mode)
    // and the suspended streams'.
    std::vector<pollfd> fds;
    std::vector<stream *> watched;
    fd_set rs, ws, es;
    while (!vekpoll_stop_signal) {
        auto now = clock::now();
        app.poll().run(now);
        app.run(now);
        http_errors_flush(now);
        auto wake = std::min(app.poll().next_wakeup(), app.next_wakeup());
        MHD_UNSIGNED_LONG_LONG http_ms = 0;
        if (MHD_get_timeout(server, &http_ms) == MHD_YES)
            wake = std::min(wake, clock::now() + std::chrono::milliseconds(http_ms));
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        FD_ZERO(&es);
        MHD_socket max_fd = -1;
        fds.clear();
        fds.push_back({udp.fd(), POLLIN, 0});
        fds.push_back({app.checks_fd(), POLLIN, 0});
        if (MHD_get_fdset2(server, &rs, &ws, &es, &max_fd, FD_SETSIZE) != MHD_YES) {
            fprintf(stderr, "vekweb: the HTTP server's descriptors cannot be had\n");
            status = EXIT_SYSTEM;
            break;
        }
        const size_t first_http = fds.size();
        for (int fd = 0; fd <= max_fd; ++fd) {
            const short events = static_cast<short>((FD_ISSET(fd, &rs) ? POLLIN : 0) |
                                                    (FD_ISSET(fd, &ws) ? POLLOUT : 0) |
                                                    (FD_ISSET(fd, &es) ? POLLPRI : 0));
            if (events) fds.push_back({fd, events, 0});
        }
        const size_t first_stream = fds.size();
        watched.clear();
        app.each_suspended_stream([&](stream &s) {
            fds.push_back({s.fd, POLLRDHUP, 0});
            watched.push_back(&s);
        });
        const auto left = std::max<clock::duration>(wake - clock::now(), clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ppoll(fds.data(), fds.size(), &ts, &waiting);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "vekweb: poll: %s\n", strerror(errno));
            status = EXIT_SYSTEM;
            break;
        }
        now = clock::now();
        FD_ZERO(&rs);
        FD_ZERO(&ws);
        FD_ZERO(&es);
        if (ready > 0) {
            if (fds[0].revents & POLLIN)
                udp.receive([&](const char *data, size_t len, size_t sender) {
                    app.poll().datagram(data, len, now, sender);
                });
            if (fds[1].revents & POLLIN) app.checks_done();
            for (size_t i = first_http; i < first_stream; ++i) {
                const pollfd &p = fds[i];
                // An error or hang-up is told to whichever way it waits.
                const short broken = POLLERR | POLLHUP | POLLNVAL;
                if ((p.events & POLLIN) && (p.revents & (POLLIN | broken))) FD_SET(p.fd, &rs);
                if ((p.events & POLLOUT) && (p.revents & (POLLOUT | broken))) FD_SET(p.fd, &ws);
                if ((p.events & POLLPRI) && (p.revents & POLLPRI)) FD_SET(p.fd, &es);
            }
            for (size_t i = first_stream; i < fds.size(); ++i)
                if (fds[i].revents) app.stream_closed(*watched[i - first_stream]);
        }
        MHD_run_from_select(server, &rs, &ws, &es);
    }
    if (vekpoll_stop_signal)
        printf("vekweb: stopping (signal %d)\n", static_cast<int>(vekpoll_stop_signal));
    app.stop_checks();
    app.end_streams();
    MHD_run(server);
    MHD_stop_daemon(server);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    std::string conf_path = "/etc/vekctrl/vekweb.toml";
    bool check_only = false;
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
        if (arg == "--version") {
            printf("vekweb %s\n", VEKCTRL_VERSION);
            return EXIT_DONE;
        }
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
