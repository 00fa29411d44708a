// vekweb: the devices of one or more vekctrl daemons as switches on a web
// page, and a JSON API for scripts. One thread, one poll: libmicrohttpd's
// descriptors, one UDP socket to the daemons and the password checks'
// results, every wait bounded by the next deadline. The password checks
// alone run on a thread of their own.
#include "vekpoll_frame.h"
#include "vekweb_auth.h"
#include "vekweb_conf.h"
#include "vekweb_route.h"
#include "vekweb_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <microhttpd.h>
#include <optional>
#include <poll.h>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

extern const char vekweb_page[]; // vekweb.html beside it, built in

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum exit_status {
    EXIT_DONE = VEKPOLL_EXIT_DONE,
    EXIT_SYSTEM = VEKPOLL_EXIT_SYSTEM,
    EXIT_CONF = VEKPOLL_EXIT_CONF
};

constexpr char USAGE[] = R"(NAME
    vekweb - the outputs of vekctrl daemons as switches on a web page

SYNOPSIS
    vekweb [--config FILE] [--check]
    vekweb --hash-password
    vekweb --help | --version

DESCRIPTION
    Serves a page with the devices of each daemon in the configuration
    (a switch per output, a button per pulsed one, a sensor's reading),
    as the daemon's own table tells them, and the JSON API the page uses: GET /api/daemons, POST
    /api/daemons/SERVER/DEVICE with {"state":"ON"}, {"state":"OFF"},
    {"state":"TOGGLE"} or {"state":"ON","for":SECONDS}, and GET
    /api/events, a stream of changes. A login with the installation's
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
constexpr size_t max_body = vekweb_route::max_body;
// A stream that reads no more is ended once it holds this much beyond its
// start (every daemon as it is; 600 KB for a thousand daemons).
constexpr size_t max_stream_backlog = 256 * 1024;
constexpr auto keepalive_interval = 25s;
// A request is read whole within this time of its connection, or of the
// end of the request before it; else the connection is cut (slowloris).
constexpr auto request_deadline = 10s;
// Password checks queued or under way; the logins beyond wait for a second.
constexpr size_t max_checks = 4;
constexpr auto http_error_interval = 60s;

// A request's body as it arrives, bounded, and its login's check.
struct request_ctx {
    std::string body;
    bool too_large = false;
    bool nul_in_path = false; // "%00" in the path, which would cut it short
    bool started = false;     // the handler has had its first call
    vekweb_check login = vekweb_check::none;
    MHD_Connection *conn = nullptr;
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
    size_t room = 0;   // what queue may hold: its start and the backlog
    bool suspended = false;
    bool ended = false;
};

class web final : public vekpoll_frame_io<>, public vekpoll_events {
  public:
    web(const vekweb_conf &conf, vekpoll_udp &udp)
        : vekpoll_frame_io(udp), conf_(conf), poll_(conf, *this, *this),
          auth_(conf.web.session_lifetime, conf.web.login_failures),
          checker_(conf.web.password_hash, max_checks), router_(conf, poll_, auth_, vekweb_page) {}

    bool start(vekerr *err) { return conf_.web.password_hash.empty() || checker_.start(err); }

    // vekpoll_events: every stream hears the daemon as it is now.
    void changed(size_t daemon, size_t, vekpoll_what) override {
        broadcast(router_.daemon_event(daemon, clock::now()));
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
            return answer(conn, *ctx, vekweb_route::error(500, "internal error"));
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
            ctx->login = !r.checked ? vekweb_check::dropped
                         : r.ok     ? vekweb_check::right
                                    : vekweb_check::wrong;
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

    std::string session_token(MHD_Connection *conn) const {
        return header(conn, MHD_COOKIE_KIND, COOKIE);
    }

    // The request as the router takes it, and its answer done.
    MHD_Result route(MHD_Connection *conn, const char *url, const char *method, request_ctx &ctx) {
        vekweb_request r;
        r.method = method;
        r.path = url;
        r.nul_in_path = ctx.nul_in_path;
        r.origins = header_count(conn, "Origin");
        const std::string origin = header(conn, MHD_HEADER_KIND, "Origin"),
                          host = header(conn, MHD_HEADER_KIND, "Host"),
                          session = session_token(conn);
        r.origin = origin;
        r.host = host;
        r.session = session;
        r.body = ctx.body;
        r.too_large = ctx.too_large;
        r.client = client_address(conn);
        r.login = ctx.login;
        vekweb_answer a = router_.route(r, clock::now());
        // A login's body held the password; nothing reads it after this.
        sodium_memzero(ctx.body.data(), ctx.body.size());
        return answer(conn, ctx, std::move(a));
    }

    MHD_Result answer(MHD_Connection *conn, request_ctx &ctx, vekweb_answer a) {
        if (!a.log.empty()) log(a.log);
        if (a.order)
            poll_.order(a.order->daemon, a.order->device, vekweb_route_command(a.order->order),
                        clock::now());
        if (!a.ended.empty()) {
            for (stream &s : streams_) {
                if (!s.token.empty() && s.token == a.ended) {
                    s.ended = true;
                    wake(s);
                }
            }
        }
        switch (a.what) {
        case vekweb_answer::kind::page:
            return page(conn);
        case vekweb_answer::kind::events:
            return open_stream(conn);
        case vekweb_answer::kind::check:
            return check(conn, ctx, std::move(a.password));
        case vekweb_answer::kind::reply:
            break;
        }
        return send_response(conn, a.status, a.body, "application/json", a.cookie, a.retry_after);
    }

    MHD_Result page(MHD_Connection *conn) {
        MHD_Response *r = MHD_create_response_from_buffer(
            strlen(vekweb_page), const_cast<char *>(vekweb_page), MHD_RESPMEM_PERSISTENT);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, "Content-Type", "text/html; charset=utf-8");
        // Nothing from elsewhere, and no other page may frame this one.
        MHD_add_response_header(r, "Content-Security-Policy", router_.policy().c_str());
        common_headers(r);
        const MHD_Result ret = MHD_queue_response(conn, 200, r);
        MHD_destroy_response(r);
        return ret;
    }

    // A login's password is checked on the checker's thread, its connection
    // suspended meanwhile; the handler comes back with the result.
    MHD_Result check(MHD_Connection *conn, request_ctx &ctx, std::string password) {
        if (!checker_.submit(&ctx, std::move(password))) {
            // Refused at once: a reply, so not back through answer().
            const vekweb_answer r = vekweb_route::check_refused();
            if (!r.log.empty()) log(r.log);
            return send_response(conn, r.status, r.body, "application/json", r.cookie,
                                 r.retry_after);
        }
        router_.check_queued(client_address(conn), clock::now());
        ctx.login = vekweb_check::pending;
        ctx.conn = conn;
        MHD_suspend_connection(conn);
        return MHD_YES;
    }

    static ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max) {
        auto *s = static_cast<stream *>(cls);
        if (s->queue.empty()) {
            if (s->ended) return MHD_CONTENT_READER_END_OF_STREAM;
            // Nothing to write: out of the event loop until there is.
            s->suspended = true;
            MHD_suspend_connection(s->conn);
            return 0;
        }
        const size_t n = std::min(max, s->queue.size());
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes of the stream, not a string
        memcpy(buf, s->queue.data(), n);
        s->queue.erase(0, n);
        return static_cast<ssize_t>(n);
    }

    static void free_stream(void *cls) {
        auto *s = static_cast<stream *>(cls);
        web *self = s->owner;
        self->streams_.remove_if([&](const stream &x) { return &x == s; });
    }

    MHD_Result open_stream(MHD_Connection *conn) {
        const MHD_ConnectionInfo *fd =
            MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
        streams_.push_back({this, conn, fd ? fd->connect_fd : -1,
                            conf_.web.password_hash.empty() ? "" : session_token(conn), "", 0,
                            false, false});
        stream &s = streams_.back();
        s.queue = router_.events_start(clock::now());
        s.room = s.queue.size() + max_stream_backlog;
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

    void wake(stream &s) {
        if (!s.suspended) return;
        s.suspended = false;
        MHD_resume_connection(s.conn);
    }

    void push(stream &s, const std::string &event) {
        if (s.queue.size() + event.size() > s.room)
            s.ended = true; // it reads no more; its page reconnects and hears all again
        else
            s.queue += event;
        wake(s);
    }

    void broadcast(const std::string &event) {
        for (stream &s : streams_) push(s, event);
    }

    const vekweb_conf &conf_;
    vekpoll poll_;
    vekweb_auth auth_;
    vekweb_auth_checker checker_;
    vekweb_route router_;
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
        // Echo off, and what was typed before, flushed, before the prompt:
        // the other way round, an answer typed at the prompt could be lost.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        fputs(prompt, stderr);
    }
    std::string password;
    password.reserve(4096); // never moved, so no copy is left behind
    for (int c; (c = getchar()) != EOF && c != '\n';) {
        if (password.size() < 4096) password += static_cast<char>(c);
    }
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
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

// The web page as the frame runs it.
class web_program final : public vekpoll_program {
  public:
    ~web_program() override {
        if (server_) MHD_stop_daemon(server_);
    }

    bool load(const std::string &path, vekerr *err) override {
        return vekweb_conf_load(path, &conf_, err);
    }
    const vekpoll_conf &conf() const override { return conf_; }

    int prepare(vekpoll_udp &udp, bool check_only) override {
        udp_ = &udp;
        if (!check_only && conf_.web.password_hash.empty())
            fprintf(stderr, "vekweb: no password_file: anyone on this machine may switch the "
                            "outputs\n");
        return VEKPOLL_GO_ON;
    }

    int start() override {
        vekerr err;
        app_.emplace(conf_, *udp_);
        if (!app_->start(&err)) {
            fprintf(stderr, "vekweb: %s\n", err.text);
            return EXIT_SYSTEM;
        }

        // Our own socket, so that a refusal is told with its true reason.
        vekfd listener = vekweb_server_listen(conf_.web.listen, conf_.web.port, &err);
        if (!listener) {
            fprintf(stderr, "vekweb: cannot listen on %s port %u: %s\n", conf_.web.listen.c_str(),
                    static_cast<unsigned>(conf_.web.port), err.text);
            return EXIT_SYSTEM;
        }
        web &app = *app_;
        // Level-triggered, from our own poll: under epoll (edge-triggered)
        // libmicrohttpd 0.9.75 misses a client's close that comes with its last
        // data, and holds the connection in CLOSE-WAIT until its timeout.
        unsigned flags = MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
        if (!conf_.web.cert.empty()) flags |= MHD_USE_TLS; // the pair was tried with the file
        // The logger first, so that no message goes to MHD's own.
        std::vector<MHD_OptionItem> options = {
            {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(on_mhd_error), nullptr},
            {MHD_OPTION_LISTEN_SOCKET, listener.get(), nullptr},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&web::completed), &app},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&web::connection_event),
             &app},
            {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&web::uri_seen), nullptr},
            {MHD_OPTION_CONNECTION_LIMIT, 1000, nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, 120, nullptr},
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT, 32768, nullptr},
        };
        if (!conf_.web.cert.empty()) {
            options.push_back(
                {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(conf_.web.key.c_str())});
            options.push_back(
                {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(conf_.web.cert.c_str())});
        }
        options.push_back({MHD_OPTION_END, 0, nullptr});
        server_ = MHD_start_daemon(flags, conf_.web.port, &web::accept_client, &app, on_request,
                                   &app, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
        if (!server_) {
            fprintf(stderr, "vekweb: the HTTP server cannot start (see above)\n");
            return EXIT_SYSTEM;
        }
        listener.release(); // the server's now: it closes it when it stops
        return VEKPOLL_GO_ON;
    }

    void started() override {
        printf("vekweb: daemons: %zu; listening on %s port %u (%s)\n", conf_.daemons.size(),
               conf_.web.listen.c_str(), static_cast<unsigned>(conf_.web.port),
               conf_.web.cert.empty() ? "HTTP" : "HTTPS");
    }

    // The descriptors of one pass after the socket: the password checks',
    // libmicrohttpd's (below FD_SETSIZE, as it keeps them in select mode)
    // and the suspended streams'.
    bool pass(clock::time_point now, std::vector<pollfd> &fds, clock::time_point *wake) override {
        web &app = *app_;
        app.poll().run(now);
        app.run(now);
        http_errors_flush(now);
        *wake = std::min(app.poll().next_wakeup(), app.next_wakeup());
        MHD_UNSIGNED_LONG_LONG http_ms = 0;
        if (MHD_get_timeout(server_, &http_ms) == MHD_YES)
            *wake = std::min(*wake, clock::now() + std::chrono::milliseconds(http_ms));
        FD_ZERO(&rs_);
        FD_ZERO(&ws_);
        FD_ZERO(&es_);
        MHD_socket max_fd = -1;
        const size_t first = fds.size();
        fds.push_back({app.checks_fd(), POLLIN, 0});
        if (MHD_get_fdset2(server_, &rs_, &ws_, &es_, &max_fd, FD_SETSIZE) != MHD_YES) {
            fprintf(stderr, "vekweb: the HTTP server's descriptors cannot be had\n");
            return false;
        }
        first_http_ = fds.size() - first;
        for (int fd = 0; fd <= max_fd; ++fd) {
            const short events = static_cast<short>((FD_ISSET(fd, &rs_) ? POLLIN : 0) |
                                                    (FD_ISSET(fd, &ws_) ? POLLOUT : 0) |
                                                    (FD_ISSET(fd, &es_) ? POLLPRI : 0));
            if (events) fds.push_back({fd, events, 0});
        }
        first_stream_ = fds.size() - first;
        watched_.clear();
        app.each_suspended_stream([&](stream &s) {
            fds.push_back({s.fd, POLLRDHUP, 0});
            watched_.push_back(&s);
        });
        return true;
    }

    void datagram(const char *data, size_t len, clock::time_point now, size_t sender) override {
        app_->poll().datagram(data, len, now, sender);
    }

    void events(const pollfd *fds, size_t n, bool ready, clock::time_point) override {
        FD_ZERO(&rs_);
        FD_ZERO(&ws_);
        FD_ZERO(&es_);
        if (ready) {
            if (fds[0].revents & POLLIN) app_->checks_done();
            for (size_t i = first_http_; i < first_stream_; ++i) {
                const pollfd &p = fds[i];
                // An error or hang-up is told to whichever way it waits.
                const short broken = POLLERR | POLLHUP | POLLNVAL;
                if ((p.events & POLLIN) && (p.revents & (POLLIN | broken))) FD_SET(p.fd, &rs_);
                if ((p.events & POLLOUT) && (p.revents & (POLLOUT | broken))) FD_SET(p.fd, &ws_);
                if ((p.events & POLLPRI) && (p.revents & POLLPRI)) FD_SET(p.fd, &es_);
            }
            for (size_t i = first_stream_; i < n; ++i)
                if (fds[i].revents) app_->stream_closed(*watched_[i - first_stream_]);
        }
        MHD_run_from_select(server_, &rs_, &ws_, &es_);
    }

    void stop(int) override {
        app_->stop_checks();
        app_->end_streams();
        MHD_run(server_);
        MHD_stop_daemon(server_);
        server_ = nullptr;
    }

  private:
    vekweb_conf conf_;
    vekpoll_udp *udp_ = nullptr;
    std::optional<web> app_;
    MHD_Daemon *server_ = nullptr;
    fd_set rs_, ws_, es_;
    size_t first_http_ = 0, first_stream_ = 0; // among the program's descriptors
    std::vector<stream *> watched_;
};

} // namespace

int main(int argc, char **argv) {
    if (sodium_init() < 0) {
        fprintf(stderr, "vekweb: libsodium cannot start\n");
        return EXIT_SYSTEM;
    }
    web_program program;
    return vekpoll_frame_main(
        argc, argv,
        {"vekweb", USAGE, "/etc/vekctrl/vekweb.toml", {{"--hash-password", hash_password}}},
        program);
}
