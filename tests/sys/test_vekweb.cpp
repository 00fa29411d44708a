// vekweb over HTTP in front of a real daemon on simulated GPIO, with curl
// as the client. Each case has a network namespace of its own, so the ports
// are its own too.
#include "harness.h"
#include "vekerr.h"
#include "vekkey.h"
#include "vekwire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace sys;
using steady = std::chrono::steady_clock;
using nlohmann::json;

// Must equal the poll_interval of 0.5 seconds written by config(), since the tests sleep and set
// time limits by it.
constexpr auto poll_interval = 500ms;
constexpr char BASE[] = "http://127.0.0.1:8080";
constexpr char ORIGIN[] = "Origin: http://127.0.0.1:8080";
constexpr char PASSWORD[] = "correct horse";

struct http_reply {
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, for which
    // is_object() and contains() are false, so callers can test it without a catch.
    int status = 0;
    std::string headers, body;
    json data() const { return json::parse(body, nullptr, false); }
};

// vekweb with the daemon "main" (OUT1 Heater, OUT2 Lamp) behind it.
class web_test : public ::testing::Test {
  protected:
    // The daemon is ready before a test body runs, but vekweb is not started here: a test first
    // chooses its configuration and then calls start_web(). The password file gets a hash made by
    // vekweb itself, so the tests depend on no stored one.
    void SetUp() override {
        if (!exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
        daemon_.emplace(daemon_dir_, std::vector<std::string>{"main"});
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->err();
        const run_result h = run_host(
            {"sh", "-c",
             "echo '" + std::string(PASSWORD) + "' | " + shell_bin("vekweb") + " --hash-password"},
            web_dir_.path());
        ASSERT_EQ(h.status, 0) << h.err;
        hash_ = h.out.substr(0, h.out.find('\n'));
        write_file(web_dir_.file("password"), hash_ + "\n", 0640);
    }

    // web_extra comes before the first [[daemon]] heading, so its keys belong to [web]:
    // "session_lifetime = 8\n" becomes web.session_lifetime. More daemons are appended to the
    // returned string instead, because a TOML key belongs to the last heading above it.
    std::string config(const std::string &web_extra = "") const {
        return "poll_interval = 0.5\ntimeout = 0.2\nmissed_replies = 2\n"
               "[web]\nlisten = \"127.0.0.1\"\npassword_file = \"" +
               web_dir_.file("password") + "\"\n" + web_extra +
               "[[daemon]]\nserver = \"main\"\nname = \"Workshop\"\n"
               "[daemon.devices]\nOUT1 = \"Heater\"\nOUT2 = \"Lamp\"\n";
    }

    // Returns once /api/session answers 200, which it does without a login, so this works as a
    // readiness check. The function has to return void for the ASSERT macros, and a failed one
    // leaves this helper, not the calling test.
    void start_web(const std::string &conf) {
        write_file(web_dir_.file("vekweb.toml"), conf);
        web_.emplace(web_dir_, std::vector<std::string>{"--config", web_dir_.file("vekweb.toml")},
                     std::vector<std::string>{}, "vekweb");
        const auto deadline = steady::now() + 10s;
        while (http("GET", "/api/session").status != 200) {
            ASSERT_TRUE(web_->running()) << web_->err();
            ASSERT_LT(steady::now(), deadline) << "vekweb does not answer";
            std::this_thread::sleep_for(20ms);
        }
    }

    // One request with curl; the cookie jar of the test unless told.
    http_reply http(const std::string &method, const std::string &path,
                    const std::string &body = "", std::vector<std::string> headers = {},
                    std::vector<std::string> curl_extra = {}) {
        // curl writes body and headers to files and prints the status code alone on stdout, which
        // is what is parsed below. The limit of 5 seconds also ends a request for an event stream
        // that would stay open.
        std::vector<std::string> argv = {"curl",       "-s",
                                         "-X",         method,
                                         "-o",         web_dir_.file("body"),
                                         "-D",         web_dir_.file("headers"),
                                         "-w",         "%{http_code}",
                                         "--max-time", "5"};
        // A cookie of the test's own in place of the jar's.
        if (std::none_of(headers.begin(), headers.end(),
                         [](const std::string &h) { return h.rfind("Cookie:", 0) == 0; }))
            argv.insert(argv.end(), {"-b", web_dir_.file("jar"), "-c", web_dir_.file("jar")});
        // An empty body adds no data option, so a POST without a body is sent as just that.
        if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
        for (const std::string &h : headers) argv.insert(argv.end(), {"-H", h});
        argv.insert(argv.end(), curl_extra.begin(), curl_extra.end());
        argv.insert(argv.end(), tls_.begin(), tls_.end());
        argv.push_back(base_ + path);
        // curl may not create the output file when a reply has no body; without the removal, the
        // body of the previous request would be read as this one's.
        unlink(web_dir_.file("body").c_str());
        const run_result r = run_host(argv, web_dir_.path());
        http_reply out;
        // curl prints 000 when it got no HTTP answer, so status is 0 for a refused connection or a
        // failed TLS handshake.
        out.status = atoi(r.out.c_str());
        if (exists(web_dir_.file("body"))) out.body = read_file(web_dir_.file("body"));
        if (exists(web_dir_.file("headers"))) out.headers = read_file(web_dir_.file("headers"));
        return out;
    }

    // Stores the session cookie in the jar, which later http() calls send. ORIGIN is the plain
    // HTTP one, so a test under HTTPS has to post its login itself. extra goes to curl as options,
    // for example to choose the source address.
    http_reply login(const std::string &password = PASSWORD, std::vector<std::string> extra = {}) {
        return http("POST", "/api/login", json{{"password", password}}.dump(), {ORIGIN},
                    std::move(extra));
    }

    http_reply order(const std::string &server, const std::string &device, const std::string &body,
                     std::vector<std::string> headers = {ORIGIN}) {
        return http("POST", "/api/daemons/" + server + "/" + device, body, std::move(headers));
    }

    // The device as /api/daemons shows it, once pred holds; the last seen at
    // the deadline otherwise.
    json wait_device(const std::string &device, const std::function<bool(const json &)> &pred,
                     milliseconds timeout = 5s) {
        // The deadline is checked after a request, so even a tiny timeout asks once. Only the
        // first daemon is searched, which is "main" in these configurations.
        const auto deadline = steady::now() + timeout;
        json last;
        do {
            const json d = http("GET", "/api/daemons").data();
            if (d.is_object() && d.contains("daemons")) {
                for (const json &dev : d["daemons"][0]["devices"]) {
                    if (dev["name"] == device) last = dev;
                }
                // pred is not called until the device has been seen, so it may index the object
                // freely. A device that never appears gives a null result.
                if (!last.is_null() && pred(last)) return last;
            }
            std::this_thread::sleep_for(50ms);
        } while (steady::now() < deadline);
        return last;
    }

    // The feedback inputs are active low: active drives the GPIO to 0, inactive to 1. GPIO 20
    // belongs to OUT1.
    void feedback(unsigned gpio, bool active) { sim_set(daemon_dir_, gpio, active ? 0 : 1); }

    // The daemon started again with env (another device table, say).
    void restart_daemon(const std::vector<std::string> &env) {
        daemon_.reset();
        daemon_.emplace(daemon_dir_, std::vector<std::string>{"main"}, env);
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->err();
    }

    // A logged-in client while attack runs (below).
    void logged_in_client_holds(const std::function<void(const std::atomic<bool> &)> &attack,
                                milliseconds length);

    // Declared before the servers, so destroyed after them: vekweb goes first, then the daemon,
    // and then the directories they work in.
    temp_dir daemon_dir_, web_dir_;
    std::string hash_;
    // http() adds base_ and tls_ to its requests, so a test that changes the scheme has to change
    // both.
    std::string base_ = BASE;
    std::vector<std::string> tls_; // curl's options for HTTPS
    std::optional<server> daemon_, web_;
};

// An event stream opened with the test's session, read by curl.
class event_stream {
  public:
    // The jar is read with -b but not written, so a running stream does not disturb the cookies of
    // http(). -N turns off curl's output buffering, without which events could show up late. The
    // server class serves here to run curl as a background process. The address is BASE, not
    // base_, so streams use plain HTTP.
    explicit event_stream(const temp_dir &jar_dir) {
        proc_.emplace(dir_,
                      std::vector<std::string>{"-s", "-N", "-b", jar_dir.file("jar"),
                                               std::string(BASE) + "/api/events"},
                      std::vector<std::string>{}, "/usr/bin/curl");
    }

    // The daemon events so far, parsed.
    std::vector<json> events() const {
        std::vector<json> out;
        const std::string text = proc_->out();
        // The pattern needs the blank line that ends an event, so one that has arrived in part is
        // left out until a later call sees it whole.
        static const std::regex data("event: daemon\ndata: ([^\n]*)\n\n");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), data);
             it != std::sregex_iterator(); ++it)
            out.push_back(json::parse((*it)[1].str(), nullptr, false));
        return out;
    }

    // The first event after the n-th for which pred holds; when it came.
    std::optional<steady::time_point> wait(const std::function<bool(const json &)> &pred,
                                           size_t after = 0, milliseconds timeout = 5s) {
        // after is a count of events to skip, usually events().size() taken before the change
        // under test. The time returned is when the event was noticed, which can be a 10 ms sleep
        // and a scan later than its arrival.
        const auto deadline = steady::now() + timeout;
        do {
            const std::vector<json> e = events();
            for (size_t i = after; i < e.size(); ++i)
                if (pred(e[i])) return steady::now();
            std::this_thread::sleep_for(10ms);
        } while (steady::now() < deadline);
        return std::nullopt;
    }
    bool running() { return proc_->running(); }
    std::string text() const { return proc_->out(); }

  private:
    // Declared before proc_, so the directory outlives the curl process that runs in it.
    temp_dir dir_;
    std::optional<server> proc_;
};

// A connection to vekweb from 127.0.0.n, so that a test plays many
// clients; empty when it is refused or not accepted within a second.
vekfd connect_from(unsigned n) {
    vekfd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + n);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    timeval limit{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    return fd;
}

void send_text(const vekfd &fd, const std::string &text) {
    (void)!send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
}

// Whether the peer has closed fd (or reset it), within timeout.
bool closed_by_peer(const vekfd &fd, milliseconds timeout = 0ms) {
    pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK);
    return n <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// One request over a connection of its own from 127.0.0.from, read to
// its end: the status and how long it took.
struct timed_reply {
    int status = 0;
    milliseconds took{0};
    std::string text;
};

timed_reply raw_http(const std::string &request, unsigned from = 1, milliseconds timeout = 5s) {
    const auto t0 = steady::now();
    timed_reply out;
    const vekfd fd = connect_from(from);
    if (fd) {
        send_text(fd, request);
        const auto deadline = t0 + timeout;
        char buf[8192];
        for (;;) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now());
            pollfd p{fd.get(), POLLIN, 0};
            if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = read(fd.get(), buf, sizeof buf);
            if (n <= 0) break;
            out.text.append(buf, static_cast<size_t>(n));
        }
        if (out.text.rfind("HTTP/1.1 ", 0) == 0) out.status = atoi(out.text.c_str() + 9);
    }
    out.took = std::chrono::duration_cast<milliseconds>(steady::now() - t0);
    return out;
}

std::string login_request(const std::string &password) {
    const std::string body = json{{"password", password}}.dump();
    return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + std::string(ORIGIN) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The descriptors a process holds.
size_t open_fds(int pid) {
    size_t n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - std::min<size_t>(n, 2); // . and ..
}

// Header names are matched without regard to case, and the value stops before the carriage return.
// The first match counts, and a missing header gives "". name becomes part of the pattern, so it
// must hold no regex characters.
std::string header_line(const std::string &headers, const std::string &name) {
    std::smatch m;
    const std::regex line("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    return std::regex_search(headers, m, line) ? m[2].str() : "";
}

TEST_F(web_test, LoginGivesAStrictSessionCookieAndLogoutEndsIt) {
    start_web(config());
    EXPECT_EQ(http("GET", "/api/daemons").status, 401) << "no session";
    EXPECT_EQ(http("GET", "/api/events").status, 401);
    EXPECT_EQ(login("wrong horse").status, 401);
    // The right password with a trailing space has to fail, so input is not trimmed before it is
    // checked.
    EXPECT_EQ(login(std::string(PASSWORD) + " ").status, 401);
    EXPECT_EQ(http("GET", "/api/daemons").status, 401);

    const http_reply ok = login();
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string cookie = header_line(ok.headers, "Set-Cookie");
    EXPECT_TRUE(std::regex_search(cookie, std::regex("^vekweb_session=[0-9a-f]{64};"))) << cookie;
    for (const char *attr : {"; HttpOnly", "; SameSite=Strict", "; Max-Age=86400", "; Path=/"})
        EXPECT_NE(cookie.find(attr), std::string::npos) << attr << " in " << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "not under plain HTTP";
    const http_reply list = http("GET", "/api/daemons");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.data()["daemons"][0]["devices"][0]["friendly"], "Heater");

    // A token that is not the one given: no way in.
    const std::string token = cookie.substr(15, 64);
    // "vekweb_session=" is 15 characters long, so the token is the 64 hex digits after it. The
    // forged one differs in a single digit and keeps length and alphabet, so it is refused for its
    // value, not its form.
    std::string forged = token;
    forged[0] = forged[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(http("GET", "/api/daemons", "", {"Cookie: vekweb_session=" + forged}).status, 401);

    EXPECT_EQ(http("POST", "/api/logout", "{}", {ORIGIN}).status, 200);
    EXPECT_EQ(http("GET", "/api/daemons").status, 401);
    // The old cookie, kept by a thief, no longer opens anything.
    EXPECT_EQ(http("GET", "/api/daemons", "", {"Cookie: vekweb_session=" + token}).status, 401);
    // "horse" is in both the right and the wrong passwords used above, so one search covers them.
    const std::string log = web_->out() + web_->err();
    EXPECT_EQ(log.find("horse"), std::string::npos) << "no password in the log";
    EXPECT_NE(log.find("login from 127.0.0.1 failed"), std::string::npos) << log;
}

TEST_F(web_test, ASessionExpiresAndItsStreamEnds) {
    // Long enough for the first event to come before the end even where the
    // programs run under an emulator (the ARM stages).
    start_web(config("session_lifetime = 8\n"));
    ASSERT_EQ(login().status, 200);
    const auto logged_in = steady::now(); // the session began before this
    event_stream events(web_dir_);
    // The limit of 6 seconds is below the session's 8, so the event found here came while the
    // session was still valid.
    ASSERT_TRUE(events.wait([](const json &) { return true; }, 0, 6s));
    EXPECT_EQ(http("GET", "/api/daemons").status, 200);
    // Counted from after the login reply, 8.3 seconds lie past the end of the session however long
    // the login itself took.
    std::this_thread::sleep_until(logged_in + 8s + 300ms);
    EXPECT_EQ(http("GET", "/api/daemons").status, 401);
    // The stream ends within the second vekweb looks at them.
    const auto deadline = steady::now() + 2500ms;
    while (events.running() && steady::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(events.running()) << "the stream outlived its session";
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})").status, 401);
    // GPIO 4 is the output of OUT1, so 0 here means the refused order did not reach the daemon.
    EXPECT_EQ(sim_get(daemon_dir_, 4), 0);
}

TEST_F(web_test, FailedLoginsAreLimitedPerAddress) {
    start_web(config("login_failures = 3\n"));
    // Three failures use up login_failures = 3 but are themselves still answered with 401; the
    // fourth attempt is the first to get 429.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login("guess " + std::to_string(i)).status, 401) << i;
    // Now even the right password waits, from this address.
    EXPECT_EQ(login().status, 429);
    EXPECT_EQ(http("GET", "/api/daemons").status, 401);
    // Another address is not held back by this one's failures.
    EXPECT_EQ(login(PASSWORD, {"--interface", "127.0.0.2"}).status, 200);
    EXPECT_NE(web_->out().find("too many failed logins"), std::string::npos);
}

TEST_F(web_test, StateChangingRequestsFromAnotherOriginAreRefused) {
    start_web(config());
    ASSERT_EQ(login().status, 200);
    const std::vector<std::vector<std::string>> foreign = {
        {},                                        // no Origin at all
        {"Origin: http://evil.example"},           // another site
        {"Origin: null"},                          // a sandboxed frame
        {"Origin: http://127.0.0.1:8081"},         // another port
        {"Origin: https://127.0.0.1:8080"},        // another scheme
        {"Origin: http://127.0.0.1:8080.evil.io"}, // a prefix only
        {"Origin: http://127.0.0.1:8080", "Host: evil.example"},
        // Two, whichever is first: one could be checked, the other taken.
        {"Origin: http://127.0.0.1:8080", "Origin: http://127.0.0.1:8080"},
        {"Origin: http://127.0.0.1:8080", "Origin: http://evil.example"},
        {"Origin: http://evil.example", "Origin: http://127.0.0.1:8080"},
    };
    for (const auto &headers : foreign) {
        SCOPED_TRACE(headers.empty() ? "none" : headers[0]);
        EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})", headers).status, 403);
        EXPECT_EQ(http("POST", "/api/logout", "{}", headers).status, 403);
        EXPECT_EQ(http("POST", "/api/login", json{{"password", PASSWORD}}.dump(), headers).status,
                  403);
    }
    std::this_thread::sleep_for(poll_interval);
    EXPECT_EQ(sim_get(daemon_dir_, 4), 0) << "no order went through";
    EXPECT_EQ(http("GET", "/api/daemons").status, 200) << "the session is still there";
}

// Holds plain pointers, so a body built at run time, such as big below, must outlive the table.
struct error_case {
    const char *method, *path, *body;
    int status;
};

TEST_F(web_test, EveryFaultHasItsCodeAndNothingEndsTheProcess) {
    start_web(config());
    ASSERT_EQ(login().status, 200);
    const std::string big = R"({"state":"ON","pad":")" + std::string(5000, 'x') + "\"}";
    const error_case cases[] = {
        {"POST", "/api/daemons/shed/OUT1", R"({"state":"ON"})", 404},
        {"POST", "/api/daemons/main/OUT9", R"({"state":"ON"})", 404},
        {"POST", "/api/daemons/main", R"({"state":"ON"})", 404},
        {"POST", "/api/daemons/main/OUT1/x", R"({"state":"ON"})", 404},
        {"GET", "/api/nothing", "", 404},
        {"GET", "/etc/passwd", "", 404},
        {"POST", "/api/daemons/main/OUT1", big.c_str(), 400},
        {"POST", "/api/daemons/main/OUT1", R"({"state":"on"})", 400},
        {"POST", "/api/daemons/main/OUT1", R"({"state":true})", 400},
        {"POST", "/api/daemons/main/OUT1", R"(["ON"])", 400},
        {"POST", "/api/daemons/main/OUT1", R"({"state":"ON")", 400},
        {"POST", "/api/daemons/main/OUT1", "state=ON", 400},
        {"POST", "/api/daemons/main/OUT1", "{\"state\":\"\xff\xfe\"}", 400},
        // A NUL would end the path early: OUT1.
        {"POST", "/api/daemons/main/OUT1%00junk", R"({"state":"ON"})", 400},
        {"POST", "/api/daemons/main/OUT1%00", R"({"state":"ON"})", 400},
        // A key twice: which one counts would be the parser's choice.
        {"POST", "/api/daemons/main/OUT1", R"({"state":"PING","state":"ON"})", 400},
        {"POST", "/api/daemons/main/OUT1", R"({"state":"ON","state":"ON"})", 400},
        {"POST", "/api/daemons/main/OUT1", R"({"state":"ON","x":{"a":1,"a":2}})", 400},
        {"POST", "/api/login", "[]", 400},
        {"GET", "/api/daemons/main/OUT1", "", 405},
        {"POST", "/api/daemons", "{}", 405},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " +
                     std::string(c.body).substr(0, 40));
        const http_reply r = http(c.method, c.path, c.body, {ORIGIN});
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(r.data().contains("error")) << r.body;
    }
    // A NUL as it is, in the request line: no order either.
    const std::string body = R"({"state":"ON"})";
    static const char line[] =
        "POST /api/daemons/main/OUT1\0junk HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
    const timed_reply nul =
        raw_http(std::string(line, sizeof line - 1) + ORIGIN +
                 "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body);
    EXPECT_NE(nul.status, 202) << nul.text;
    // Bytes that are no HTTP at all, and a request cut off in its body.
    for (const std::string &raw :
         {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
          std::string("GET /api/daemons HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\nab"),
          std::string(70000, 'A') + "\r\n\r\n", std::string("\r\n\r\n\0\0\0", 7)}) {
        const vekfd fd = tcp_connect(8080);
        ASSERT_TRUE(fd);
        (void)!write(fd.get(), raw.data(), raw.size());
        shutdown(fd.get(), SHUT_WR);
    }
    EXPECT_TRUE(web_->running()) << web_->err();
    EXPECT_EQ(http("GET", "/api/daemons").status, 200);
    EXPECT_EQ(sim_get(daemon_dir_, 4), 0) << "no faulty order went through";
}

// A logged-in client (from 127.0.0.1) while attack runs on a thread of
// its own for length, then is told to stop: each of the client's
// requests is answered within a second, and its event stream hears a
// feedback change made meanwhile. After it, vekweb's descriptors and
// memory come back near where they were.
void web_test::logged_in_client_holds(const std::function<void(const std::atomic<bool> &)> &attack,
                                      milliseconds length) {
    const http_reply in = login();
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string get = "GET /api/daemons HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: " +
                            header_line(in.headers, "Set-Cookie").substr(0, 79) +
                            "\r\nConnection: close\r\n\r\n";
    event_stream events(web_dir_);
    ASSERT_TRUE(events.wait([](const json &d) { return d["available"] == true; }));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(raw_http(get).status, 200) << i;
    const size_t fds_before = open_fds(web_->pid());
    [[maybe_unused]] const long memory_before = memory_kib(web_->pid());

    std::atomic<bool> stop{false};
    std::thread attacker([&] { attack(stop); });
    const auto t0 = steady::now();
    milliseconds worst{0};
    int requests = 0, unanswered = 0;
    size_t seen = 0;
    bool pulled = false;
    while (steady::now() - t0 < length) {
        const timed_reply r = raw_http(get);
        ++requests;
        if (r.status != 200) ++unanswered;
        worst = std::max(worst, r.took);
        if (!pulled && steady::now() - t0 > length / 3) {
            seen = events.events().size();
            feedback(20, true);
            pulled = true;
        }
        std::this_thread::sleep_for(100ms);
    }
    const bool heard =
        events.wait([](const json &d) { return d["devices"][0]["feedback"] == "ON"; }, seen, 1ms)
            .has_value();
    stop = true;
    attacker.join();
    EXPECT_EQ(unanswered, 0) << "of " << requests;
    EXPECT_LT(worst, 1000ms) << "the slowest of " << requests << " requests";
    EXPECT_TRUE(heard) << "the stream missed the change: " << events.text().substr(0, 2000);
    EXPECT_TRUE(events.running());

    const auto deadline = steady::now() + 3s;
    while (open_fds(web_->pid()) > fds_before + 2 && steady::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(open_fds(web_->pid()), fds_before + 2) << "descriptors, from " << fds_before;
    // Not where the memory is AddressSanitizer's quarantine or the emulator's.
#if !defined(__SANITIZE_ADDRESS__)
    if (const char *e = getenv("VEKTEST_EMULATOR"); !e || !*e) {
        EXPECT_LT(memory_kib(web_->pid()), memory_before + 4096)
            << "KiB of memory, from " << memory_before;
    }
#endif
    EXPECT_TRUE(web_->running()) << web_->err();
}

TEST_F(web_test, HalfSentRequestsAreFreedAtOnceAndReportedOnceAMinute) {
    start_web(config());
    size_t sent = 0;
    logged_in_client_holds(
        [&](const std::atomic<bool> &stop) {
            // Bursts of 300 back to back (the data and the close then come
            // together), each from another address: no limit per client
            // helps here. Four bursts would fill every slot if none were freed.
            for (unsigned i = 0; !stop && i < 6000; ++i) {
                const vekfd fd = connect_from(2 + i % 250 + 256 * (1 + i / 250 % 50));
                if (fd) {
                    send_text(fd, "GET / HTTP/1.1\r\n");
                    ++sent;
                }
                if (i % 300 == 299) std::this_thread::sleep_for(200ms);
            }
        },
        5s);
    EXPECT_GT(sent, 3000u);
    EXPECT_LE(occurrences(web_->err(), "vekweb: http: "), 2u) << web_->err().substr(0, 2000);
}

TEST_F(web_test, SlowRequestsFromOneAddressHoldFewConnectionsAndAreCut) {
    start_web(config());
    std::vector<vekfd> slow;
    size_t held = 0;
    logged_in_client_holds(
        [&](const std::atomic<bool> &stop) {
            for (int i = 0; i < 1000 && !stop; ++i) {
                vekfd fd = connect_from(9);
                if (!fd) continue;
                send_text(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n");
                slow.push_back(std::move(fd));
            }
            std::this_thread::sleep_for(300ms);
            held = static_cast<size_t>(std::count_if(
                slow.begin(), slow.end(), [](const vekfd &fd) { return !closed_by_peer(fd); }));
            // A header line a second on each that is still open.
            while (!stop) {
                for (const vekfd &fd : slow)
                    if (!closed_by_peer(fd)) send_text(fd, "X-Slow: 1\r\n");
                for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
            }
        },
        13s);
    EXPECT_GE(slow.size(), 900u);
    EXPECT_LE(held, 16u) << "connections from one address";
    EXPECT_GT(held, 0u);
    const size_t open = static_cast<size_t>(std::count_if(
        slow.begin(), slow.end(), [](const vekfd &fd) { return !closed_by_peer(fd); }));
    EXPECT_EQ(open, 0u) << "slow requests still open past their deadline";
}

TEST_F(web_test, ALoginFloodHoldsUpNoOtherRequest) {
    start_web(config());
    std::atomic<int> wrong{0}, refused{0}, other{0};
    std::atomic<unsigned> next{0};
    logged_in_client_holds(
        [&](const std::atomic<bool> &stop) {
            // 20 guessers, each guess from a fresh address.
            std::vector<std::thread> guessers;
            for (int t = 0; t < 20; ++t)
                guessers.emplace_back([&] {
                    for (int i = 0; i < 1000 && !stop; ++i) {
                        const unsigned n = next++;
                        // A guess may wait behind the four checks under way,
                        // seconds where the hash runs under an emulator.
                        const timed_reply r = raw_http(login_request("guess"),
                                                       2 + n % 250 + 256 * (1 + n / 250), 30s);
                        if (r.status == 401) {
                            ++wrong;
                        } else if (r.status == 503 &&
                                   header_line(r.text, "Retry-After").rfind("1", 0) == 0) {
                            ++refused;
                        } else {
                            ++other;
                        }
                    }
                });
            for (std::thread &g : guessers) g.join();
        },
        5s);
    EXPECT_GT(wrong, 0);
    EXPECT_GT(refused, 0) << "no check was refused for the checks under way";
    EXPECT_EQ(other, 0);
    EXPECT_EQ(raw_http(login_request(PASSWORD), 200).status, 200) << "once the flood is over";
}

TEST_F(web_test, ClosedStreamsAreFreedAtOnce) {
    start_web(config());
    const http_reply in = login();
    ASSERT_EQ(in.status, 200);
    const std::string open = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: " +
                             header_line(in.headers, "Set-Cookie").substr(0, 79) + "\r\n\r\n";
    size_t rounds = 0;
    logged_in_client_holds(
        [&](const std::atomic<bool> &stop) {
            for (; !stop && rounds < 100; ++rounds) {
                std::vector<vekfd> streams;
                for (unsigned i = 0; i < 100; ++i) {
                    streams.push_back(connect_from(2 + i / 10));
                    send_text(streams.back(), open);
                }
                // Each has its first events before it is closed.
                for (const vekfd &fd : streams) {
                    pollfd p{fd.get(), POLLIN, 0};
                    poll(&p, 1, 1000);
                }
            }
        },
        4s);
    EXPECT_GT(rounds, 2u);
}

TEST_F(web_test, ThePageRunsOnlyItsOwnScript) {
    start_web(config());
    const http_reply page = http("GET", "/");
    ASSERT_EQ(page.status, 200);
    std::smatch m;
    const std::string csp = header_line(page.headers, "Content-Security-Policy");
    ASSERT_TRUE(std::regex_search(csp, m, std::regex("script-src ([^;]*)"))) << csp;
    const size_t open = page.body.find("<script>"), close = page.body.find("</script>");
    ASSERT_LT(open, close);
    write_file(web_dir_.file("script"), page.body.substr(open + 8, close - open - 8));
    const run_result hash =
        run_host({"sh", "-c", "openssl dgst -sha256 -binary script | base64"}, web_dir_.path());
    ASSERT_EQ(hash.status, 0) << hash.err;
    EXPECT_EQ(m[1].str(), "'sha256-" + hash.out.substr(0, hash.out.find('\n')) + "'") << csp;
}

// On a terminal the password is asked for twice; standard input that is
// no terminal (a pipe, as in SetUp) gives it once.
TEST_F(web_test, HashPasswordAsksTwiceOnATerminal) {
    static const char script[] = R"(
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp('sh', ['sh', '-c', sys.argv[1] + ' --hash-password'])
out = b''
def read_until(text):
    global out
    deadline = time.monotonic() + 30
    while text not in out and time.monotonic() < deadline:
        if not select.select([fd], [], [], 0.2)[0]:
            continue
        try:
            chunk = os.read(fd, 1024)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    return text in out
if read_until(b'Password: '):
    os.write(fd, sys.argv[2].encode() + b'\n')
    if read_until(b'Again: '):
        os.write(fd, sys.argv[3].encode() + b'\n')
read_until(b'\0')
_, status = os.waitpid(pid, 0)
sys.stdout.write(out.decode(errors='replace'))
sys.exit(os.waitstatus_to_exitcode(status))
)";
    write_file(web_dir_.file("terminal.py"), script);
    struct tty_case {
        const char *first, *second;
        int status;
        const char *says;
    };
    for (const tty_case &c : {tty_case{"correct horse", "correct horse", 0, "$argon2id$"},
                              tty_case{"correct horse", "correct hose", 2, "differ"}}) {
        SCOPED_TRACE(c.second);
        const run_result r =
            run_host({"python3", "terminal.py", shell_bin("vekweb"), c.first, c.second},
                     web_dir_.path(), {}, 50s);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find("Again: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("horse"), std::string::npos) << "echoed: " << r.out;
    }
}

TEST_F(web_test, AnOrderSwitchesTheOutputAndTheStateFollows) {
    // A lamp without a feedback input: nothing to show of it (as the
    // daemon's table says, and the file).
    restart_daemon({"VEKCTRL_DEVICES=OUT1:4:20:8,OUT2:5"});
    feedback(20, true);
    std::string conf = config();
    conf.replace(conf.find("OUT2 = \"Lamp\""), 13, "OUT2 = { name = \"Lamp\", feedback = false }");
    start_web(conf);
    ASSERT_EQ(login().status, 200);
    EXPECT_EQ(wait_device("OUT1", [](const json &d) { return d["state"] == "OFF"; })["state"],
              "OFF");
    const http_reply r = order("main", "OUT1", R"({"state":"ON"})");
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    EXPECT_EQ(wait_device("OUT1", [](const json &d) { return d["state"] == "ON"; })["state"], "ON");
    EXPECT_EQ(order("main", "OUT1", R"({"state":"OFF"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 0));
    EXPECT_EQ(wait_device("OUT1", [](const json &d) { return d["state"] == "OFF"; })["state"],
              "OFF");
    // OUT2 has no active feedback: switched all the same.
    EXPECT_EQ(order("main", "OUT2", R"({"state":"ON"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 5, 1));
    const json out2 = wait_device("OUT2", [](const json &d) { return d["state"] == "ON"; });
    EXPECT_EQ(out2["state"], "ON");
    EXPECT_EQ(out2["has_feedback"], false);
    EXPECT_EQ(out2["feedback"], nullptr);
    EXPECT_EQ(wait_device("OUT1", [](const json &) { return true; })["has_feedback"], true);
}

// TOGGLE and ON for a time through the API to the daemon: the output, the
// state and the time left follow; a "for" that is no time switches nothing.
TEST_F(web_test, ToggleAndOnForATimeSwitchTheOutputAndTheTimeLeftShows) {
    feedback(20, true);
    start_web(config());
    ASSERT_EQ(login().status, 200);
    EXPECT_EQ(wait_device("OUT1", [](const json &d) { return d["state"] == "OFF"; })["state"],
              "OFF");
    for (const char *bad : {R"({"state":"ON","for":0})", R"({"state":"ON","for":"10m"})",
                            R"({"state":"ON","for":86401})", R"({"state":"OFF","for":5})"}) {
        const http_reply r = order("main", "OUT1", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_TRUE(r.data().contains("error")) << r.body;
    }
    EXPECT_EQ(sim_get(daemon_dir_, 4), 0) << "a refused order switched";

    http_reply r = order("main", "OUT1", R"({"state":"ON","for":600})");
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.data()["for"], 600);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    json dev = wait_device("OUT1", [](const json &d) { return d["time_left"].is_number(); });
    EXPECT_EQ(dev["state"], "ON");
    ASSERT_TRUE(dev["time_left"].is_number()) << dev;
    EXPECT_GE(dev["time_left"], 590);
    EXPECT_LE(dev["time_left"], 600);

    EXPECT_EQ(order("main", "OUT1", R"({"state":"TOGGLE"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 0));
    dev = wait_device("OUT1", [](const json &d) { return d["state"] == "OFF"; });
    EXPECT_EQ(dev["state"], "OFF");
    EXPECT_EQ(dev["time_left"], nullptr) << "TOGGLE ends the timer";
    EXPECT_EQ(order("main", "OUT1", R"({"state":"TOGGLE"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    EXPECT_EQ(wait_device("OUT1", [](const json &d) { return d["state"] == "ON"; })["state"], "ON");

    // A second's timer: the daemon ends it, and the page hears of it.
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON","for":1})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 0, 3s));
    dev = wait_device(
        "OUT1", [](const json &d) { return d["state"] == "OFF"; }, 3s);
    EXPECT_EQ(dev["state"], "OFF");
    EXPECT_EQ(dev["time_left"], nullptr);
}

// The devices shown are the daemon's own, learnt at start and again when
// it answers after being unavailable with another table; the file's only
// name them.
TEST_F(web_test, TheDevicesAreTheDaemonsTableLearntAgainWhenItIsBack) {
    restart_daemon({"VEKCTRL_DEVICES=OUT1:4:20:8,PUMP:12"});
    start_web(config());
    ASSERT_EQ(login().status, 200);
    const auto names = [&] {
        std::vector<std::string> out;
        const json d = http("GET", "/api/daemons").data();
        for (const json &dev : d["daemons"][0]["devices"])
            out.push_back(dev["name"].get<std::string>() + "=" +
                          dev["friendly"].get<std::string>());
        return out;
    };
    const auto wait_names = [&](const std::vector<std::string> &want) {
        const auto deadline = steady::now() + 5s;
        while (names() != want && steady::now() < deadline) std::this_thread::sleep_for(50ms);
        return names();
    };
    EXPECT_EQ(wait_names({"OUT1=Heater", "PUMP=PUMP"}),
              (std::vector<std::string>{"OUT1=Heater", "PUMP=PUMP"}));
    EXPECT_EQ(order("main", "OUT2", R"({"state":"ON"})").status, 404) << "not the daemon's";
    EXPECT_EQ(order("main", "PUMP", R"({"state":"ON"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 12, 1));

    daemon_->kill();
    daemon_.reset();
    // Unavailable first, so that its next answer is one after being so.
    const auto deadline = steady::now() + 5s;
    while (http("GET", "/api/daemons").data()["daemons"][0]["available"] != false &&
           steady::now() < deadline)
        std::this_thread::sleep_for(50ms);
    restart_daemon({"VEKCTRL_DEVICES=OUT1:4:20:8,OUT2:5,GATE:6", "VEKCTRL_PULSE=GATE:500"});
    EXPECT_EQ(wait_names({"OUT1=Heater", "OUT2=Lamp", "GATE=GATE"}),
              (std::vector<std::string>{"OUT1=Heater", "OUT2=Lamp", "GATE=GATE"}));
    const json gate = wait_device("GATE", [](const json &) { return true; });
    EXPECT_EQ(gate["pulse_ms"], 500);
    EXPECT_EQ(gate["has_feedback"], false);
    EXPECT_EQ(order("main", "PUMP", R"({"state":"ON"})").status, 404) << "gone with its table";
}

TEST_F(web_test, TheStreamSeesAFeedbackChangeWithinAPollInterval) {
    start_web(config());
    ASSERT_EQ(login().status, 200);
    event_stream events(web_dir_);
    // Builds a predicate for wait(). A stream event is one daemon's object, so devices is at its
    // top level, unlike in /api/daemons, where it sits inside the daemons array.
    const auto fb = [](const char *v) {
        return [v](const json &d) { return d["devices"][0]["feedback"] == v; };
    };
    // Waiting for OFF first sets a known start; the count taken next then makes sure that the ON
    // found later is a new event.
    ASSERT_TRUE(events.wait(fb("OFF")));
    const size_t seen = events.events().size();
    // Taken before the input changes, so the measured time includes changing it and the limit of
    // 800 ms is on the strict side.
    const auto pulled = steady::now();
    feedback(20, true);
    const auto arrived = events.wait(fb("ON"), seen);
    ASSERT_TRUE(arrived) << events.text();
    // The daemon's debounce, one poll interval and a reply's time at most.
    EXPECT_LT(*arrived - pulled, poll_interval + 300ms);
    // No order was given, so a changed feedback must leave the state at OFF.
    EXPECT_EQ(events.events().back()["devices"][0]["state"], "OFF");
}

TEST_F(web_test, AKilledDaemonIsUnavailableAndAvailableWhenItIsBack) {
    start_web(config());
    ASSERT_EQ(login().status, 200);
    event_stream events(web_dir_);
    ASSERT_TRUE(events.wait([](const json &d) { return d["available"] == true; }));
    daemon_->kill();
    daemon_.reset();
    // Skips what came before, as an event sent ahead of the daemon's first reply could also have
    // said unavailable.
    size_t seen = events.events().size();
    EXPECT_TRUE(events.wait([](const json &d) { return d["available"] == false; }, seen));
    EXPECT_EQ(http("GET", "/api/daemons").data()["daemons"][0]["available"], false);
    // An order meanwhile is accepted and lost; the page shows it unavailable.
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})").status, 202);

    // Counted anew: the stream already holds an event with available true from before the kill,
    // which would satisfy the wait below at once.
    seen = events.events().size();
    daemon_.emplace(daemon_dir_, std::vector<std::string>{"main"});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->err();
    EXPECT_TRUE(events.wait([](const json &d) { return d["available"] == true; }, seen));
    EXPECT_TRUE(web_->running());
}

// A hang-up (a closed terminal, a habit of "reload") ends nothing: the
// session still opens the API and its stream still hears the changes.
TEST_F(web_test, SighupLeavesTheSessionsAndTheirStreamsAlive) {
    start_web(config());
    ASSERT_EQ(login().status, 200);
    event_stream events(web_dir_);
    ASSERT_TRUE(events.wait([](const json &d) { return d["available"] == true; }));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(web_->pid(), SIGHUP), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(web_->running()) << web_->err();
    EXPECT_EQ(http("GET", "/api/daemons").status, 200) << "the session outlived SIGHUP";
    const size_t seen = events.events().size();
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})").status, 202);
    EXPECT_TRUE(events.wait([](const json &d) { return d["devices"][0]["state"] == "ON"; }, seen))
        << events.text();
    EXPECT_TRUE(events.running());
    EXPECT_EQ(web_->err().find("http:"), std::string::npos) << web_->err();
}

// A stop signal that the kernel hands to the password checks' thread, not
// the loop's, still stops vekweb at once: its handler wakes the loop.
TEST_F(web_test, AStopSignalToAnyThreadStopsItAtOnce) {
    if (const char *e = getenv("VEKTEST_EMULATOR"); e && *e)
        GTEST_SKIP() << "an emulated program's threads are the emulator's";
    start_web(config()); // with a password, so its checks' thread runs
    ASSERT_EQ(login().status, 200);
    const std::string pid = std::to_string(web_->pid());
    pid_t other = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + pid + "/task"))
        if (task.path().filename() != pid) other = std::stoi(task.path().filename());
    ASSERT_NE(other, 0) << "the password checks' thread";
    const auto t0 = steady::now();
    ASSERT_EQ(syscall(SYS_tgkill, web_->pid(), other, SIGTERM), 0) << strerror(errno);
    EXPECT_EQ(web_->wait_exit(5s), 0);
    EXPECT_LT(steady::now() - t0, 1s) << "the stop waited for a deadline";
}

// listen = "::" is every address: an IPv4 phone gets the page, and is known
// by its IPv4 address (in the log and in the count of its failed logins).
TEST_F(web_test, ListenOnEveryIpv6AddressTakesIpv4ClientsToo) {
    std::string conf = config("login_failures = 2\n");
    conf.replace(conf.find("listen = \"127.0.0.1\""), 20, "listen = \"::\"");
    start_web(conf); // over IPv4
    EXPECT_EQ(login("guess").status, 401);
    EXPECT_EQ(login().status, 200);
    EXPECT_EQ(http("GET", "/api/daemons").status, 200);
    EXPECT_NE(web_->out().find("login from 127.0.0.1 failed"), std::string::npos) << web_->out();
    EXPECT_NE(web_->out().find("listening on :: port 8080"), std::string::npos) << web_->out();
    base_ = "http://[::1]:8080";
    EXPECT_EQ(http("GET", "/api/session").status, 200) << "IPv6 as before";
}

// A port that another program holds: status 1 (the unit tries again, as
// the holder may be going) and the system's own reason.
TEST_F(web_test, APortThatIsTakenIsToldWithItsReason) {
    const vekfd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder.get(), 1), 0);
    write_file(web_dir_.file("vekweb.toml"), config());
    const run_result r = run({bin("vekweb"), "--config", "vekweb.toml"}, web_dir_.path(), {}, 5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vekweb: cannot listen on 127.0.0.1 port 8080: Address already in use\n");
}

TEST_F(web_test, WithoutAPasswordOnlyLoopbackAndLoopbackNames) {
    // Listening on every address without a password is refused.
    write_file(web_dir_.file("open.toml"),
               "[web]\nlisten = \"0.0.0.0\"\n[[daemon]]\nserver = \"main\"\n");
    const run_result r =
        run({bin("vekweb"), "--config", web_dir_.file("open.toml")}, web_dir_.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("web.password_file: missing"), std::string::npos) << r.err;

    // With no password_file on loopback, requests work without a login. The devices are not
    // configured either, and OUT1 can be ordered by its own name all the same.
    start_web("[web]\nlisten = \"127.0.0.1\"\n[[daemon]]\nserver = \"main\"\n");
    EXPECT_EQ(http("GET", "/api/daemons").status, 200);
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    // A site whose name resolves to 127.0.0.1 gets nothing.
    for (const char *host : {"evil.example:8080", "127.0.0.1.evil.example:8080"}) {
        EXPECT_EQ(http("GET", "/api/daemons", "", {std::string("Host: ") + host}).status, 401)
            << host;
        // Origin is made to agree with the false Host, so comparing the two would find nothing
        // wrong; the refusal has to come from the host name itself.
        EXPECT_EQ(order("main", "OUT1", R"({"state":"OFF"})",
                        {std::string("Host: ") + host, std::string("Origin: http://") + host})
                      .status,
                  401)
            << host;
    }
    // OUT1 was switched on above and the refused orders said OFF, so a 1 shows that none of them
    // took effect.
    EXPECT_EQ(sim_get(daemon_dir_, 4), 1);
}

TEST_F(web_test, APasswordFileOthersCanReadOrThatHoldsNoHashIsRefused) {
    // rfind with position 0 tests for a prefix: the hash must be in the argon2id format.
    EXPECT_EQ(hash_.rfind("$argon2id$", 0), 0u) << hash_;
    write_file(web_dir_.file("vekweb.toml"), config());
    // One fault per case: a valid hash in a file others can read, then a private file with the
    // bare password in place of a hash.
    for (const auto &[text, mode] : std::vector<std::pair<std::string, unsigned>>{
             {hash_ + "\n", 0644}, {std::string(PASSWORD) + "\n", 0600}}) {
        write_file(web_dir_.file("password"), text, mode);
        // The file has existed since SetUp(), and a mode given on opening does not alter an
        // existing file, so it is set explicitly.
        chmod(web_dir_.file("password").c_str(), mode);
        const run_result r = run(
            {bin("vekweb"), "--config", web_dir_.file("vekweb.toml"), "--check"}, web_dir_.path());
        EXPECT_EQ(r.status, 2) << mode;
        EXPECT_NE(r.err.find("web.password_file"), std::string::npos) << r.err;
        // In the second case the file holds the password itself, so a message quoting the file
        // would reveal it.
        EXPECT_EQ(r.err.find("horse"), std::string::npos) << r.err;
    }
}

// The command line, read by the frame every peer shares (vekmqtt's test
// holds the whole table): "--" ends the options, and --hash-password acts
// where it stands, as --help does.
TEST_F(web_test, TheCommandLineIsThePeersOneWithItsOwnOption) {
    write_file(web_dir_.file("good.toml"), config());
    const run_result ended =
        run({bin("vekweb"), "--config=good.toml", "--check", "--"}, web_dir_.path(), {}, 5s);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.out, "good.toml: good; daemons: 1\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--hash-password", "--bogus"}, "vekweb: --hash-password: the password is empty\n"},
        {{"--check", "--", "stray"}, "vekweb: stray: unknown argument (see vekweb --help)\n"},
        {{"--config"}, "vekweb: --config: needs a file\n"},
    };
    for (const auto &[args, message] : refused) {
        std::vector<std::string> argv = {bin("vekweb")};
        argv.insert(argv.end(), args.begin(), args.end());
        const run_result r = run(argv, web_dir_.path(), {}, 5s);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.err, message);
    }
}

// What the start refuses, --check refuses in the same words, status 2 both
// (the unit keeps a status 2 from being restarted): a daemon's key file that
// is missing, and HTTPS files that go no further than the library.
TEST_F(web_test, CheckRefusesWhatTheStartRefuses) {
    const auto cert = [&](const std::string &name) {
        const run_result made =
            run_host({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                      "/CN=127.0.0.1", "-keyout", name + ".key", "-out", name + ".crt"},
                     web_dir_.path());
        ASSERT_EQ(made.status, 0) << made.err;
        chmod(web_dir_.file(name + ".key").c_str(), 0600);
    };
    cert("a");
    cert("b");
    // A certificate where the key belongs, and a key file that is PEM but no key.
    write_file(web_dir_.file("cert-as.key"), read_file(web_dir_.file("b.crt")), 0600);
    write_file(web_dir_.file("junk.key"), "-----BEGIN PRIVATE KEY-----\nnone\n", 0600);
    const auto tls = [](const char *crt, const char *key) {
        return std::string("cert_file = \"") + crt + "\"\nkey_file = \"" + key + "\"\n";
    };
    const std::string https = ": HTTPS cannot start: GnuTLS failed to setup x509 certificate/key: ";
    const struct {
        std::string conf, message;
    } cases[] = {
        {config() + "[[daemon]]\nserver = \"far\"\nkey_file = \"gone.key\"\n",
         "vekweb: vekweb.toml:15: daemon[1].key_file: gone.key: cannot open: No such file or "
         "directory"},
        {config(tls("a.crt", "b.key")), "vekweb: vekweb.toml:8: web.key_file: b.key with a.crt" +
                                            https +
                                            "The certificate and the given key do not match"},
        {config(tls("a.crt", "cert-as.key")),
         "vekweb: vekweb.toml:8: web.key_file: cert-as.key with a.crt" + https},
        {config(tls("a.crt", "junk.key")),
         "vekweb: vekweb.toml:8: web.key_file: junk.key with a.crt" + https},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        write_file(web_dir_.file("vekweb.toml"), c.conf);
        for (const bool check : {true, false}) {
            std::vector<std::string> argv = {bin("vekweb"), "--config", "vekweb.toml"};
            if (check) argv.push_back("--check");
            const run_result r = run(argv, web_dir_.path(), {}, 5s);
            EXPECT_EQ(r.status, 2) << check;
            ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
            EXPECT_EQ(r.err.find("PRIVATE"), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << check;
        }
    }
}

TEST_F(web_test, UnderHttpsTheCookieIsSecureAndTheOriginHttps) {
    const std::string crt = web_dir_.file("web.crt"), key = web_dir_.file("web.key");
    // curl checks the address it connects to against the certificate, hence the subjectAltName for
    // 127.0.0.1. -nodes leaves the key without a passphrase, so vekweb can load it unattended.
    const run_result made =
        run_host({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", crt},
                 web_dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string tls = "cert_file = \"" + crt + "\"\nkey_file = \"" + key + "\"\n";
    // A key others may read is refused, naming the key, not showing it.
    chmod(key.c_str(), 0644);
    write_file(web_dir_.file("vekweb.toml"), config(tls));
    const run_result open_key =
        run({bin("vekweb"), "--config", web_dir_.file("vekweb.toml"), "--check"}, web_dir_.path());
    EXPECT_EQ(open_key.status, 2);
    EXPECT_NE(open_key.err.find("web.key_file"), std::string::npos) << open_key.err;
    EXPECT_EQ(open_key.err.find("PRIVATE"), std::string::npos) << open_key.err;
    // Restored so that the key is in order for the cases below and cannot be the reason for a
    // refusal there.
    chmod(key.c_str(), 0600);
    // A FIFO where the certificate should be: refused at once, not waited on.
    const std::string fifo = web_dir_.file("fifo.crt");
    // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
    // does here. The 3 second limit on the run keeps a blocked vekweb from hanging the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(web_dir_.file("fifo.toml"),
               config("cert_file = \"" + fifo + "\"\nkey_file = \"" + key + "\"\n"));
    const run_result stuck = run({bin("vekweb"), "--config", web_dir_.file("fifo.toml"), "--check"},
                                 web_dir_.path(), {}, 3s);
    EXPECT_EQ(stuck.status, 2) << stuck.err;
    EXPECT_NE(stuck.err.find("web.cert_file"), std::string::npos) << stuck.err;

    // Both must be set before start_web(), whose readiness loop already goes through http() and so
    // needs the https address and the certificate to trust.
    base_ = "https://127.0.0.1:8080";
    tls_ = {"--cacert", crt};
    start_web(config(tls));
    const http_reply ok = http("POST", "/api/login", json{{"password", PASSWORD}}.dump(),
                               {"Origin: https://127.0.0.1:8080"});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_NE(header_line(ok.headers, "Set-Cookie").find("; Secure"), std::string::npos)
        << ok.headers;
    EXPECT_EQ(http("GET", "/api/daemons").status, 200);
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})").status, 403) << "an http:// Origin";
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})", {"Origin: https://127.0.0.1:8080"}).status,
              202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    // Plain HTTP on the HTTPS port gets nothing.
    base_ = BASE;
    tls_.clear();
    // A connection that fails counts as status 0, and an HTTP error would do as well; just 200 is
    // ruled out.
    EXPECT_NE(http("GET", "/api/daemons").status, 200);
    EXPECT_TRUE(web_->running());
}

// A second daemon, "shed" on port 1963 of address (127.0.0.1 unless told)
// with a key of its own, played by the test: it answers PING, ON and OFF as
// the daemon does, on a thread.
class fake_shed {
  public:
    explicit fake_shed(const vekkey &key, const char *address = "127.0.0.1") : key_(key) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1963);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("bind 1963");
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_shed() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool on() const { return on_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout lets the loop look at stop_ even when no datagram comes, which
            // bounds the wait in the destructor.
            if (poll(&p, 1, 20) <= 0) continue;
            char buf[VEKWIRE_BUF_SIZE];
            sockaddr_in from{};
            // recvfrom reads len as the room available and overwrites it with the address size, so
            // it is set afresh for each datagram.
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf, VEKWIRE_RECV_MAX, 0, reinterpret_cast<sockaddr *>(&from), &len);
            vekwire_request q;
            // Whatever does not parse under key_ gets no reply, so vekweb sees shed as available
            // only if its requests fit shed's key.
            if (n <= 0 || !vekwire_parse_request(key_, buf, static_cast<size_t>(n), &q)) continue;
            // The state changes before the reply is built, so the answer to ON already says ON.
            // PING changes nothing and gets the current state.
            if (std::string(q.command) == "ON") on_ = true;
            if (std::string(q.command) == "OFF") on_ = false;
            char reply[VEKWIRE_BUF_SIZE];
            if (vekwire_format_reply(key_, reply, sizeof reply, VEKWIRE_PROTOCOL, "done", q.s_addr,
                                     on_ ? "ON" : "OFF", q.s_time))
                sendto(fd_, reply, strlen(reply), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    vekkey key_;
    int fd_ = -1;
    // Atomic because two threads share them: the test sets stop_ and reads on_, the serving thread
    // does the reverse.
    std::atomic<bool> stop_{false}, on_{false};
    std::thread thread_;
};

TEST_F(web_test, SeveralDaemonsEachWithItsOwnKey) {
    // The shell creates the redirected file, so the umask of 077 gives shed.key mode 0600 from the
    // start.
    const run_result made = run_host(
        {"sh", "-c", "umask 077; " + shell_bin("vekctl") + " keygen > shed.key"}, web_dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    vekkey key;
    vekerr err;
    ASSERT_TRUE(vekkey_load(web_dir_.file("shed.key").c_str(), &key, &err)) << err.text;
    // Uses the key loaded from the same file that vekweb is told to read, and runs before vekweb
    // starts, so its first polls can be answered.
    fake_shed shed(key);
    start_web(config() + "[[daemon]]\nserver = \"shed\"\nport = 1963\nkey_file = \"" +
              web_dir_.file("shed.key") + "\"\n[daemon.devices]\nOUT1 = \"Pump\"\n");
    ASSERT_EQ(login().status, 200);
    const auto deadline = steady::now() + 5s;
    json list;
    // Waits for one reply that shows both daemons available. They are indexed in the order of the
    // configuration: main is 0, shed is 1.
    do {
        list = http("GET", "/api/daemons").data();
        std::this_thread::sleep_for(50ms);
    } while ((list["daemons"][0]["available"] != true || list["daemons"][1]["available"] != true) &&
             steady::now() < deadline);
    EXPECT_EQ(list["daemons"][0]["available"], true) << list;
    EXPECT_EQ(list["daemons"][1]["available"], true) << list;
    EXPECT_EQ(list["daemons"][1]["devices"][0]["friendly"], "Pump");
    // An order to each goes with its own key and is carried out.
    EXPECT_EQ(order("shed", "OUT1", R"({"state":"ON"})").status, 202);
    // A different output than the one ordered from shed, so GPIO 4, which is main's OUT1, would
    // give away an order sent to the wrong daemon.
    EXPECT_EQ(order("main", "OUT2", R"({"state":"ON"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 5, 1));
    const auto until = steady::now() + 3s;
    while (!shed.on() && steady::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(shed.on());
    EXPECT_EQ(sim_get(daemon_dir_, 4), 0) << "shed's order did not reach main";
}

// The name service as the programs see it here: this test's own hosts file
// and a resolv.conf naming 127.0.0.1 (where silent_nameserver may listen).
std::string own_name_service(const temp_dir &dir, const std::string &hosts,
                             const std::string &resolv_options = "") {
    return private_etc(dir, {{"hosts", hosts},
                             {"resolv.conf", "nameserver 127.0.0.1\n" + resolv_options},
                             {"nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n"}});
}

// The n-th daemon of /api/daemons once pred holds; the last seen at the
// deadline otherwise.
json wait_daemon(const std::function<json()> &list, size_t n,
                 const std::function<bool(const json &)> &pred, milliseconds timeout = 5s) {
    const auto deadline = steady::now() + timeout;
    json last;
    do {
        const json d = list();
        if (d.is_object() && d.contains("daemons") && d["daemons"].size() > n)
            last = d["daemons"][n];
        if (!last.is_null() && pred(last)) return last;
        std::this_thread::sleep_for(50ms);
    } while (steady::now() < deadline);
    return last;
}

// The body so far of a chunked reply.
std::string dechunked(const std::string &reply) {
    std::string body;
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return body;
    at += 4;
    for (;;) {
        const size_t line = reply.find("\r\n", at);
        if (line == std::string::npos) break;
        const size_t n = strtoul(reply.c_str() + at, nullptr, 16);
        if (n == 0) break;
        body.append(reply, line + 2, std::min(n, reply.size() - (line + 2)));
        at = line + 2 + n + 2;
        if (at > reply.size()) break;
    }
    return body;
}

// n daemons that are not there, for a stream's start larger than its backlog.
std::string absent_fleet(unsigned n) {
    std::string fleet;
    for (unsigned i = 0; i < n; ++i)
        fleet += "[[daemon]]\nserver = \"d" + std::to_string(i) + "\"\nhost = \"127.3." +
                 std::to_string(i / 250) + "." + std::to_string(1 + i % 250) + "\"\n";
    return fleet;
}

// An event stream of a slow client, with the session of login: a small
// receive window on a link's segments (not loopback's 64 KB, so that
// vekweb's send buffer is a link's too, well below a fleet's start).
vekfd slow_stream(const http_reply &login) {
    vekfd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096, segment = 1400;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd.get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    send_text(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: " +
                      header_line(login.headers, "Set-Cookie").substr(0, 79) + "\r\n\r\n");
    return fd;
}

// What fd receives until it is quiet for a second, or closed.
std::string read_until_quiet(const vekfd &fd) {
    std::string text;
    for (pollfd p{fd.get(), POLLIN, 0}; poll(&p, 1, 1000) > 0;) {
        char buf[65536];
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// A fleet's stream starts with more than the backlog a stream may hold: a
// client that reads it slowly still hears a change that comes while it is
// taking the start in.
TEST_F(web_test, AStreamWhoseStartIsLargerThanTheBacklogHearsTheChangesAfterIt) {
    start_web(config() + absent_fleet(1500));
    const http_reply in = login();
    ASSERT_EQ(in.status, 200);
    // Every daemon told once, so that the change below is the only one.
    const json last = wait_daemon([&] { return http("GET", "/api/daemons").data(); }, 1500,
                                  [](const json &d) { return d["available"] == false; }, 10s);
    ASSERT_EQ(last["available"], false) << last;
    ASSERT_EQ(wait_device("OUT2", [](const json &d) { return d["feedback"] == "OFF"; })["feedback"],
              "OFF");
    const vekfd fd = slow_stream(in);
    ASSERT_TRUE(fd) << strerror(errno);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(order("main", "OUT2", R"({"state":"ON"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 5, 1));
    std::this_thread::sleep_for(2 * poll_interval); // the state learnt, and sent
    // The change is main's event after the start, the start's being the first.
    const std::string body = dechunked(read_until_quiet(fd)), head = "event: daemon\ndata: ";
    bool heard = false;
    size_t mains = 0;
    for (size_t at = body.find(head); at != std::string::npos; at = body.find(head, at + 1)) {
        const size_t from = at + head.size();
        const json e = json::parse(body.substr(from, body.find('\n', from) - from), nullptr, false);
        if (!e.is_object() || e["server"] != "main" || ++mains < 2) continue;
        for (const json &dev : e["devices"])
            heard = heard || (dev["name"] == "OUT2" && dev["state"] == "ON");
    }
    EXPECT_GT(body.size(), 2u * 256 * 1024) << "the start is smaller than meant";
    EXPECT_TRUE(heard) << "main's change not in the stream's " << body.size() << " bytes";
}

// A client that reads nothing is still ended once it holds the backlog
// beyond its start: here the fleet going unavailable, 900 KB of events.
TEST_F(web_test, AStreamThatReadsNoMoreIsEndedOnceItsBacklogIsFull) {
    // Whether the backlog fills depends on how fast vekweb writes against
    // what the kernel's buffers take; an emulated vekweb writes too slowly
    // for it to fill here.
    if (const char *e = getenv("VEKTEST_EMULATOR"); e && *e)
        GTEST_SKIP() << "an emulated vekweb does not fill the backlog";
    start_web(config() + absent_fleet(1500));
    const http_reply in = login();
    ASSERT_EQ(in.status, 200);
    const vekfd fd = slow_stream(in);
    ASSERT_TRUE(fd) << strerror(errno);
    const json last = wait_daemon([&] { return http("GET", "/api/daemons").data(); }, 1500,
                                  [](const json &d) { return d["available"] == false; }, 10s);
    ASSERT_EQ(last["available"], false) << last;
    const std::string text = read_until_quiet(fd);
    const std::string body = dechunked(text);
    // Its last chunk: the stream is over; the start's 1,501 daemons came,
    // and not every daemon's change after them.
    EXPECT_EQ(text.substr(text.size() - std::min<size_t>(text.size(), 5)), "0\r\n\r\n")
        << body.size() << " bytes";
    size_t events = 0;
    for (size_t at = body.find("event: daemon\n"); at != std::string::npos;
         at = body.find("event: daemon\n", at + 1))
        ++events;
    EXPECT_LT(events, 1501u + 1500) << "every change came, none held back";
}

size_t threads_of(int pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
}

// A name server that never answers, asked for the host of a second daemon:
// the lookup waits off the loop, so every request is answered at once and
// orders to the first daemon go on; the second is unavailable, one line
// says why, and one thread waits for the name service, not one a poll.
TEST_F(web_test, ANameServerThatNeverAnswersHoldsUpNeitherThePageNorTheOtherDaemon) {
    const vekfd ns = silent_nameserver();
    if (!ns) GTEST_SKIP() << "port 53: " << strerror(errno);
    const std::string why =
        own_name_service(web_dir_, "127.0.0.1 localhost\n", "options timeout:30 attempts:1\n");
    if (!why.empty()) GTEST_SKIP() << why;
    start_web(config() + "[[daemon]]\nserver = \"far\"\nhost = \"never.test\"\nport = 1963\n"
                         "[daemon.devices]\nOUT1 = \"Pump\"\n");
    ASSERT_EQ(login().status, 200);
    const size_t threads = threads_of(web_->pid());
    const auto list = [&] { return http("GET", "/api/daemons").data(); };
    for (int i = 0; i < 10; ++i) {
        const http_reply r = http("GET", "/api/daemons", "", {}, {"--max-time", "1"});
        ASSERT_EQ(r.status, 200) << "request " << i << " waited for the name service";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(order("main", "OUT1", R"({"state":"ON"})").status, 202);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1, 2s));
    EXPECT_EQ(
        wait_daemon(list, 1, [](const json &d) { return d["available"] == false; })["available"],
        false);
    EXPECT_EQ(
        wait_daemon(list, 0, [](const json &d) { return d["available"] == true; })["available"],
        true);
    const std::string late = "vekweb: far: host never.test: no answer from the name service within "
                             "5 s; the daemon is unavailable until it answers\n";
    const auto deadline = steady::now() + 8s;
    while (web_->err().find(late) == std::string::npos && steady::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(web_->err(), late), 1u) << web_->err();
    EXPECT_EQ(threads_of(web_->pid()), threads) << "one lookup waits, not one a poll";
    EXPECT_EQ(http("GET", "/api/daemons", "", {}, {"--max-time", "1"}).status, 200);
}

// The daemon's address changes (DHCP): its name is looked up again once it
// falls silent, and every lookup_interval even while the old address still
// answers (another host took it, with a daemon of the same key); the new
// address is used and said.
TEST_F(web_test, ANameIsLookedUpAgainWhenItsDaemonFallsSilentAndAtItsInterval) {
    const std::string why = own_name_service(web_dir_, "");
    if (!why.empty()) GTEST_SKIP() << why;
    const run_result made = run_host(
        {"sh", "-c", "umask 077; " + shell_bin("vekctl") + " keygen > shed.key"}, web_dir_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    vekkey key;
    vekerr err;
    ASSERT_TRUE(vekkey_load(web_dir_.file("shed.key").c_str(), &key, &err)) << err.text;
    const struct {
        const char *name, *top;
        bool old_answers;
    } cases[] = {{"silent", "", false}, {"interval", "lookup_interval = 1\n", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(web_dir_.file("hosts"), "127.0.0.2 shed.test\n", 0644);
        std::optional<fake_shed> old_shed, new_shed;
        old_shed.emplace(key, "127.0.0.2");
        start_web(c.top + config() + "[[daemon]]\nserver = \"shed\"\nhost = \"shed.test\"\n" +
                  "port = 1963\nkey_file = \"" + web_dir_.file("shed.key") +
                  "\"\n[daemon.devices]\nOUT1 = \"Pump\"\n");
        ASSERT_EQ(login().status, 200);
        const auto list = [&] { return http("GET", "/api/daemons").data(); };
        ASSERT_EQ(
            wait_daemon(list, 1, [](const json &d) { return d["available"] == true; })["available"],
            true);

        write_file(web_dir_.file("hosts"), "127.0.0.3 shed.test\n", 0644);
        if (!c.old_answers) old_shed.reset();
        new_shed.emplace(key, "127.0.0.3");
        const std::string moved = "shed: host shed.test is now 127.0.0.3 (was 127.0.0.2)";
        const auto deadline = steady::now() + 10s;
        while (web_->out().find(moved) == std::string::npos && steady::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_NE(web_->out().find(moved), std::string::npos) << web_->out() << web_->err();
        EXPECT_EQ(
            wait_daemon(list, 1, [](const json &d) { return d["available"] == true; })["available"],
            true);
        EXPECT_EQ(order("shed", "OUT1", R"({"state":"ON"})").status, 202);
        const auto until = steady::now() + 3s;
        while (!new_shed->on() && steady::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(new_shed->on()) << "the order went to the new address";
        if (old_shed) {
            EXPECT_FALSE(old_shed->on()) << "and not to the old one";
        }
        web_.reset();
    }
}

} // namespace
