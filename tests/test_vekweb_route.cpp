// vekweb's API without a server: requests as values, their answers as
// status, headers and JSON.
#include "web_site.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kind = vekweb_answer::kind;

using web_site::site;

constexpr char ORIGIN[] = "http://127.0.0.1:8080";
constexpr char HOST[] = "127.0.0.1:8080";
const vekweb_route::clock::time_point t0{};

// A request from the page itself: the right Origin and Host.
vekweb_request from_page(std::string_view method, std::string_view path,
                         std::string_view body = "") {
    vekweb_request r;
    r.method = method;
    r.path = path;
    r.origins = 1;
    r.origin = ORIGIN;
    r.host = HOST;
    r.body = body;
    r.client = "192.0.2.1";
    return r;
}

json error(const std::string &why) {
    return json{{"error", why}};
}

const json STATE_BODY =
    error("the body must be {\"state\":\"ON\"} or {\"state\":\"OFF\"}, at most 4096 bytes");

const json DAEMONS = json::parse(R"({"daemons":[{"server":"main","name":"Workshop",
    "available":null,"devices":[
    {"name":"OUT1","friendly":"Heater","state":null,"has_feedback":true,"feedback":null},
    {"name":"OUT2","friendly":"Lamp","state":null,"has_feedback":false,"feedback":null}]}],
    "login":false})");

struct route_case {
    const char *what;
    vekweb_request request;
    unsigned status;
    json body; // null: no JSON (page, events)
    kind answer = kind::reply;
};

vekweb_request with(vekweb_request r, void (*change)(vekweb_request &)) {
    change(r);
    return r;
}

TEST(vekweb_route_test, EachRequestWithoutAPasswordGetsItsStatusAndJSON) {
    const route_case cases[] = {
        {"the page", from_page("GET", "/"), 200, nullptr, kind::page},
        {"the page by name, HEAD", from_page("HEAD", "/index.html"), 200, nullptr, kind::page},
        {"the page posted", from_page("POST", "/"), 405, error("use GET")},
        {"elsewhere", from_page("GET", "/favicon.ico"), 404, error("no such page")},
        {"a NUL in the path",
         with(from_page("GET", "/"), [](vekweb_request &r) { r.nul_in_path = true; }), 400,
         error("the path holds a NUL")},
        {"the session", from_page("GET", "/api/session"), 200,
         json{{"login", false}, {"logged_in", true}}},
        {"the daemons", from_page("GET", "/api/daemons"), 200, DAEMONS},
        {"the daemons posted", from_page("POST", "/api/daemons"), 405, error("use GET")},
        {"the events", from_page("GET", "/api/events"), 200, nullptr, kind::events},
        {"an order", from_page("POST", "/api/daemons/main/OUT1", R"({"state":"ON"})"), 202,
         json{{"server", "main"}, {"device", "OUT1"}, {"order", "ON"}}},
        {"an order got", from_page("GET", "/api/daemons/main/OUT1"), 405, error("use POST")},
        {"an order to no device", from_page("POST", "/api/daemons/main/OUT9", R"({"state":"ON"})"),
         404, error("no such daemon or device")},
        {"an order to no daemon", from_page("POST", "/api/daemons/other/OUT1"), 404,
         error("no such daemon or device")},
        {"an order without a device", from_page("POST", "/api/daemons/main"), 404,
         error("no such daemon or device")},
        {"an order of another state",
         from_page("POST", "/api/daemons/main/OUT1", R"({"state":"on"})"), 400, STATE_BODY},
        {"an order as a number", from_page("POST", "/api/daemons/main/OUT1", R"({"state":1})"), 400,
         STATE_BODY},
        {"an order that is not JSON", from_page("POST", "/api/daemons/main/OUT1", "state=ON"), 400,
         STATE_BODY},
        {"an order with its key twice",
         from_page("POST", "/api/daemons/main/OUT1", R"({"state":"OFF","state":"ON"})"), 400,
         STATE_BODY},
        {"an order too large",
         with(from_page("POST", "/api/daemons/main/OUT1", R"({"state":"ON"})"),
              [](vekweb_request &r) { r.too_large = true; }),
         400, STATE_BODY},
        {"an order from another site",
         with(from_page("POST", "/api/daemons/main/OUT1"),
              [](vekweb_request &r) { r.origin = "http://evil.example"; }),
         403, error("the request's Origin is not this page's")},
        {"an order without an Origin",
         with(from_page("POST", "/api/daemons/main/OUT1"),
              [](vekweb_request &r) { r.origins = 0; }),
         403, error("the request's Origin is not this page's")},
        {"an order with two Origins",
         with(from_page("POST", "/api/daemons/main/OUT1"),
              [](vekweb_request &r) { r.origins = 2; }),
         403, error("the request's Origin is not this page's")},
        {"an order over HTTPS's Origin",
         with(from_page("POST", "/api/daemons/main/OUT1"),
              [](vekweb_request &r) { r.origin = "https://127.0.0.1:8080"; }),
         403, error("the request's Origin is not this page's")},
        {"an order without a Host",
         with(from_page("POST", "/api/daemons/main/OUT1"),
              [](vekweb_request &r) {
                  r.host = "";
                  r.origin = "http://";
              }),
         403, error("the request's Origin is not this page's")},
        {"a login", from_page("POST", "/api/login"), 200, json{{"logged_in", true}}},
        {"a login got", from_page("GET", "/api/login"), 405, error("use POST")},
        {"a logout got", from_page("GET", "/api/logout"), 405, error("use POST")},
        {"the session posted", from_page("POST", "/api/session"), 405, error("use GET")},
        {"elsewhere in the API", from_page("GET", "/api/other"), 404, error("no such page")},
        // Another site's name resolved to 127.0.0.1 (DNS rebinding).
        {"the daemons by another name",
         with(from_page("GET", "/api/daemons"),
              [](vekweb_request &r) { r.host = "evil.example:8080"; }),
         401, error("log in first")},
        {"the session by another name",
         with(from_page("GET", "/api/session"), [](vekweb_request &r) { r.host = "evil.example"; }),
         200, json{{"login", false}, {"logged_in", false}}},
        {"the daemons as localhost",
         with(from_page("GET", "/api/daemons"),
              [](vekweb_request &r) { r.host = "localhost:8080"; }),
         200, DAEMONS},
        {"the daemons as [::1]",
         with(from_page("GET", "/api/daemons"), [](vekweb_request &r) { r.host = "[::1]:8080"; }),
         200, DAEMONS},
        {"the daemons without a Host",
         with(from_page("GET", "/api/daemons"), [](vekweb_request &r) { r.host = ""; }), 401,
         error("log in first")},
    };
    for (const route_case &c : cases) {
        site s(false);
        const vekweb_answer a = s.router.route(c.request, t0);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.what, c.answer) << c.what;
        EXPECT_EQ(a.order.has_value(), a.status == 202) << c.what;
        if (!c.body.is_null()) {
            ASSERT_FALSE(a.body.empty()) << c.what;
            EXPECT_EQ(a.body.back(), '\n') << c.what;
            EXPECT_EQ(json::parse(a.body), c.body) << c.what << ": " << a.body;
        }
    }
}

TEST(vekweb_route_test, AnOrderIsHandedBackForItsDevice) {
    site s(false);
    const vekweb_answer a =
        s.router.route(from_page("POST", "/api/daemons/main/OUT2", R"({"state":"OFF"})"), t0);
    ASSERT_TRUE(a.order);
    EXPECT_EQ(a.order->daemon, 0u);
    EXPECT_EQ(a.order->device, 1u);
    EXPECT_FALSE(a.order->on);
}

TEST(vekweb_route_test, WithAPasswordOnlyASessionGetsIn) {
    site s(true);
    const route_case cases[] = {
        {"the page", from_page("GET", "/"), 200, nullptr, kind::page},
        {"the session", from_page("GET", "/api/session"), 200,
         json{{"login", true}, {"logged_in", false}}},
        {"the daemons", from_page("GET", "/api/daemons"), 401, error("log in first")},
        {"the events", from_page("GET", "/api/events"), 401, error("log in first")},
        {"an order", from_page("POST", "/api/daemons/main/OUT1", R"({"state":"ON"})"), 401,
         error("log in first")},
        {"a forged session",
         with(from_page("GET", "/api/daemons"),
              [](vekweb_request &r) {
                  static const std::string forged(64, '0');
                  r.session = forged;
              }),
         401, error("log in first")},
        {"a login without a password", from_page("POST", "/api/login", "{}"), 400,
         error("the body must be {\"password\":\"...\"}")},
        {"a login with two", from_page("POST", "/api/login", R"({"password":"a","password":"b"})"),
         400, error("the body must be {\"password\":\"...\"}")},
        {"a login from another site",
         with(from_page("POST", "/api/login", R"({"password":"a"})"),
              [](vekweb_request &r) { r.origin = "http://evil.example"; }),
         403, error("the request's Origin is not this page's")},
        {"a login", from_page("POST", "/api/login", R"({"password":"a"})"), 200, nullptr,
         kind::check},
        {"a login whose check was dropped",
         with(from_page("POST", "/api/login"),
              [](vekweb_request &r) { r.login = vekweb_check::dropped; }),
         503, error("vekweb is stopping")},
        {"a login still pending",
         with(from_page("POST", "/api/login"),
              [](vekweb_request &r) { r.login = vekweb_check::pending; }),
         500, error("internal error")},
    };
    for (const route_case &c : cases) {
        const vekweb_answer a = s.router.route(c.request, t0);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.what, c.answer) << c.what;
        EXPECT_TRUE(a.cookie.empty()) << c.what;
        if (!c.body.is_null()) {
            EXPECT_EQ(json::parse(a.body), c.body) << c.what << ": " << a.body;
        }
    }
}

// The whole road of a login: the password handed out to be checked, the
// check's result back, the session's cookie, the session let in, logout.
TEST(vekweb_route_test, ALoginChecksThenOpensASessionThatLogoutEnds) {
    ASSERT_GE(sodium_init(), 0);
    site s(true);
    vekweb_request login = from_page("POST", "/api/login", R"({"password":"correct horse"})");
    vekweb_answer a = s.router.route(login, t0);
    ASSERT_EQ(a.what, kind::check);
    EXPECT_EQ(a.password, "correct horse");
    s.router.check_queued(login.client, t0);

    login.login = vekweb_check::right;
    a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body), (json{{"logged_in", true}}));
    EXPECT_EQ(a.log, "login from 192.0.2.1");
    const std::string prefix = "vekweb_session=";
    ASSERT_EQ(a.cookie.rfind(prefix, 0), 0u) << a.cookie;
    const std::string token = a.cookie.substr(prefix.size(), 64);
    EXPECT_EQ(a.cookie.substr(prefix.size() + 64),
              "; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");

    vekweb_request daemons = from_page("GET", "/api/daemons");
    daemons.session = token;
    a = s.router.route(daemons, t0 + 1s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body)["login"], true);
    EXPECT_EQ(s.router.route(daemons, t0 + 1h).status, 401) << "past its lifetime";

    vekweb_request logout = from_page("POST", "/api/logout");
    logout.session = token;
    a = s.router.route(logout, t0 + 2s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.ended, token);
    EXPECT_EQ(a.cookie, "vekweb_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    EXPECT_EQ(s.router.route(daemons, t0 + 3s).status, 401);
}

TEST(vekweb_route_test, FailedLoginsWaitTheirMinuteAndEachCheckCountsAsOne) {
    site s(true);
    vekweb_request login = from_page("POST", "/api/login", R"({"password":"guess"})");
    // Two checks under way at once use up the two tries.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(s.router.route(login, t0).what, kind::check);
        s.router.check_queued(login.client, t0);
    }
    vekweb_answer a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.log, "login from 192.0.2.1 refused: too many failed logins; wait a minute");
    login.login = vekweb_check::wrong;
    a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(json::parse(a.body), error("wrong password"));
    EXPECT_EQ(a.log, "login from 192.0.2.1 failed: wrong password");
    login.login = vekweb_check::none;
    EXPECT_EQ(s.router.route(login, t0 + 60s).what, kind::check);

    a = vekweb_route::check_refused();
    EXPECT_EQ(a.status, 503);
    ASSERT_NE(a.retry_after, nullptr);
    EXPECT_STREQ(a.retry_after, "1");
}

TEST(vekweb_route_test, OverHTTPSTheOriginIsHTTPSAndTheCookieSecure) {
    ASSERT_GE(sodium_init(), 0);
    site s(true, true);
    vekweb_request login = from_page("POST", "/api/login", R"({"password":"a"})");
    EXPECT_EQ(s.router.route(login, t0).status, 403) << "http:// from an HTTPS page";
    login.origin = "https://127.0.0.1:8080";
    login.login = vekweb_check::right;
    const vekweb_answer a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.cookie.find("; SameSite=Strict; Secure"), std::string::npos) << a.cookie;
}

TEST(vekweb_route_test, ThePolicyAllowsThePagesOneScriptByItsHash) {
    site s(false);
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char *>("go()"), 4);
    char b64[sodium_base64_ENCODED_LEN(sizeof h, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, h, sizeof h, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(s.router.policy(), std::string("default-src 'none'; script-src 'sha256-") + b64 +
                                     "'; style-src 'unsafe-inline'; connect-src 'self'; img-src "
                                     "data:; form-action 'self'; frame-ancestors 'none'; "
                                     "base-uri 'none'");
}

TEST(vekweb_route_test, AStreamStartsWithEveryDaemonAsItIsNow) {
    site s(false);
    const std::string events = s.router.events_start();
    const std::string first = "retry: 2000\n\nevent: daemon\ndata: ";
    ASSERT_EQ(events.rfind(first, 0), 0u) << events;
    ASSERT_EQ(events.substr(events.size() - 2), "\n\n");
    EXPECT_EQ(json::parse(events.substr(first.size(), events.size() - first.size() - 2)),
              DAEMONS["daemons"][0]);
    EXPECT_EQ(events.substr(13), s.router.daemon_event(0));
}

} // namespace
