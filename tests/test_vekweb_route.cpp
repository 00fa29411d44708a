// vekweb's API without a server: requests as values, their answers as
// status, headers and JSON.
#include "web_site.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using kind = vekweb_answer::kind;

using web_site::site;

constexpr char ORIGIN[] = "http://127.0.0.1:8080";
constexpr char HOST[] = "127.0.0.1:8080";
// The clock is a value handed to each call, so the tests reach a minute or an hour ahead by adding
// to t0, without waiting.
const vekweb_route::clock::time_point t0{};

// A request from the page itself: the right Origin and Host.
vekweb_request from_page(std::string_view method, std::string_view path,
                         std::string_view body = "") {
    // The session is left unset and login keeps its default, which asks for a new password check
    // rather than reporting the result of one.
    vekweb_request r;
    r.method = method;
    r.path = path;
    r.origins = 1;
    r.origin = ORIGIN;
    r.host = HOST;
    r.body = body;
    // The client ends up in the log lines and is what check_queued is given, so requests built
    // here count against one and the same client.
    r.client = "192.0.2.1";
    return r;
}

// The inner braces hold a pair whose first element is a string, which nlohmann::json reads as an
// object with one key, not as an array.
json error(const std::string &why) {
    return json{{"error", why}};
}

// This one text covers a missing, misspelt or non-string state, a repeated key, a body that is not
// JSON and a body flagged too large.
const json STATE_BODY = error("the body must be {\"state\":\"ON\"}, {\"state\":\"OFF\"}, "
                              "{\"state\":\"TOGGLE\"} or {\"state\":\"ON\",\"for\":SECONDS}, "
                              "at most 4096 bytes");
const json FOR_VALUE = error("\"for\" must be a whole number of seconds from 1 to 86400");
const json FOR_ON_ONLY = error("\"for\" goes with {\"state\":\"ON\"} only");

// What a site reports before a daemon has been heard from: availability, states and feedback are
// null, while names, kinds and has_feedback come from the configuration. Other tests copy it and
// change just the fields that an answer fills in.
const json DAEMONS = json::parse(R"({"daemons":[{"server":"main","name":"Workshop",
    "available":null,"devices":[
    {"name":"OUT1","friendly":"Heater","kind":"switch","pulse_ms":0,"state":null,
     "time_left":null,"has_feedback":true,"feedback":null},
    {"name":"OUT2","friendly":"Lamp","kind":"switch","pulse_ms":0,"state":null,
     "time_left":null,"has_feedback":false,"feedback":null}]}],
    "login":false})");

// One request and the answer expected for it. The body is compared as parsed JSON, so neither key
// order nor spacing matters. Only rows answered with something other than a plain reply need to
// give the last field.
struct route_case {
    const char *what;
    vekweb_request request;
    unsigned status;
    json body; // null: no JSON (page, events)
    kind answer = kind::reply;
};

// Takes the request by value, so the change is made to a copy and a case can be written as one
// expression. The parameter is a plain function pointer, which means the lambdas passed in cannot
// capture anything.
vekweb_request with(vekweb_request r, void (*change)(vekweb_request &)) {
    change(r);
    return r;
}

TEST(vekweb_route_test, EachRequestWithoutAPasswordGetsItsStatusAndJSON) {
    // Some rows carry two faults at once and so settle which answer wins. An order with an empty
    // body from another site gets 403 and one to an unknown daemon gets 404; neither gets the 400
    // that its body would earn.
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
        // A new site for each case keeps one request from influencing the next. The false means
        // that no password is set.
        site s(false);
        const vekweb_answer a = s.router.route(c.request, t0);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.what, c.answer) << c.what;
        // An order is handed back exactly when the status is 202, so a refused request leaves the
        // caller nothing to send.
        EXPECT_EQ(a.order.has_value(), a.status == 202) << c.what;
        if (!c.body.is_null()) {
            // Calling back() on an empty string is undefined, so an empty body has to end the test
            // here.
            ASSERT_FALSE(a.body.empty()) << c.what;
            // The newline does not disturb the parse below, as JSON allows white space after the
            // value.
            EXPECT_EQ(a.body.back(), '\n') << c.what;
            EXPECT_EQ(json::parse(a.body), c.body) << c.what << ": " << a.body;
        }
    }
}

// The order comes back as positions counted from zero, not as names: main is daemon 0, and OUT2,
// the second device configured, is device 1.
TEST(vekweb_route_test, AnOrderIsHandedBackForItsDevice) {
    site s(false);
    const vekweb_answer a =
        s.router.route(from_page("POST", "/api/daemons/main/OUT2", R"({"state":"OFF"})"), t0);
    // The lines below dereference the optional, so the test must stop if it is empty.
    ASSERT_TRUE(a.order);
    EXPECT_EQ(a.order->daemon, 0u);
    EXPECT_EQ(a.order->device, 1u);
    EXPECT_EQ(a.order->order.order, vekwire_order::off);
    // A time out of range, should one ever come, is never a plain ON.
    EXPECT_EQ(vekweb_route_command({vekwire_order::on_for, 86401}), "OFF");
    // Zero and 86401 lie just outside the range at either end. A request cannot carry them this
    // far, since the body check answers 400 first, so the function is called directly.
    EXPECT_EQ(vekweb_route_command({vekwire_order::on_for, 0}), "OFF");
}

// Each body an order may have: the order handed back and its echo, or a
// 400 that says what is wrong.
TEST(vekweb_route_test, AnOrderBodyIsReadAsItsOrderOrRefusedWithItsReason) {
    // Two rows share this echo, one with "for" after the state and one with it before, to show
    // that the order of the keys does not matter.
    const json echo_on_for =
        json{{"server", "main"}, {"device", "OUT1"}, {"order", "ON"}, {"for", 600}};
    // The refused numbers each fail in their own way. 4294967897 is 4294967296 + 601, so cutting
    // it to 32 bits would give a valid time; 18446744073709551615 is the largest unsigned 64-bit
    // value and would turn into -1 if taken as signed; 600.0 and 6e2 equal 600 but parse as
    // floating point, and a whole number is required.
    const struct {
        const char *body;
        json reply; // the 202's echo, or the 400's error
        // The value other doubles as the mark of a refused row: a row that gives just a body and a
        // reply expects a 400 and no order.
        vekwire_order order = vekwire_order::other;
        uint32_t seconds = 0;
        const char *command = ""; // the word vekpoll is given
    } cases[] = {
        {R"({"state":"ON"})", json{{"server", "main"}, {"device", "OUT1"}, {"order", "ON"}},
         vekwire_order::on, 0, "ON"},
        {R"({"state":"OFF"})", json{{"server", "main"}, {"device", "OUT1"}, {"order", "OFF"}},
         vekwire_order::off, 0, "OFF"},
        {R"({"state":"TOGGLE"})", json{{"server", "main"}, {"device", "OUT1"}, {"order", "TOGGLE"}},
         vekwire_order::toggle, 0, "TOGGLE"},
        {R"({"state":"ON","for":600})", echo_on_for, vekwire_order::on_for, 600, "ON:600"},
        {R"({"for":600,"state":"ON"})", echo_on_for, vekwire_order::on_for, 600, "ON:600"},
        {R"({"state":"ON","for":1})",
         json{{"server", "main"}, {"device", "OUT1"}, {"order", "ON"}, {"for", 1}},
         vekwire_order::on_for, 1, "ON:1"},
        {R"({"state":"ON","for":86400})",
         json{{"server", "main"}, {"device", "OUT1"}, {"order", "ON"}, {"for", 86400}},
         vekwire_order::on_for, 86400, "ON:86400"},
        {R"({"state":"toggle"})", STATE_BODY},
        {R"({"state":"ON:600"})", STATE_BODY}, // the wire's word is not the API's
        {R"({"for":600})", STATE_BODY},
        {R"({"state":"ON","for":0})", FOR_VALUE},
        {R"({"state":"ON","for":86401})", FOR_VALUE},
        {R"({"state":"ON","for":4294967897})", FOR_VALUE}, // 601 once cut to 32 bits
        {R"({"state":"ON","for":18446744073709551615})", FOR_VALUE},
        {R"({"state":"ON","for":"10m"})", FOR_VALUE},
        {R"({"state":"ON","for":"600"})", FOR_VALUE},
        {R"({"state":"ON","for":-600})", FOR_VALUE},
        {R"({"state":"ON","for":1.5})", FOR_VALUE},
        {R"({"state":"ON","for":600.0})", FOR_VALUE},
        {R"({"state":"ON","for":6e2})", FOR_VALUE},
        {R"({"state":"ON","for":null})", FOR_VALUE},
        {R"({"state":"ON","for":true})", FOR_VALUE},
        {R"({"state":"ON","for":[600]})", FOR_VALUE},
        {R"({"state":"ON","for":600,"for":1})", STATE_BODY},
        {R"({"state":"OFF","for":600})", FOR_ON_ONLY},
        {R"({"state":"TOGGLE","for":600})", FOR_ON_ONLY},
    };
    for (const auto &c : cases) {
        site s(false);
        const vekweb_answer a =
            s.router.route(from_page("POST", "/api/daemons/main/OUT1", c.body), t0);
        const bool taken = c.order != vekwire_order::other;
        EXPECT_EQ(a.status, taken ? 202u : 400u) << c.body;
        EXPECT_EQ(json::parse(a.body), c.reply) << c.body << ": " << a.body;
        // This has to be fatal, because the rows that are taken dereference the order below.
        ASSERT_EQ(a.order.has_value(), taken) << c.body;
        if (!taken) continue;
        EXPECT_EQ(a.order->order.order, c.order) << c.body;
        EXPECT_EQ(a.order->order.seconds, c.seconds) << c.body;
        // The seconds are folded into the word after a colon, so ON with 600 becomes ON:600, while
        // a plain ON keeps no trace of its zero seconds.
        EXPECT_EQ(vekweb_route_command(a.order->order), c.command) << c.body;
    }
}

// The daemon main played: each request sent answered with what answer
// says for its device and command, and the requests those answers bring
// in turn, until none is left.
using daemon_answer = std::pair<const char *, std::string> (*)(std::string_view device,
                                                               std::string_view command);

// Returns void because googletest's fatal assertions need it. A failed one leaves this function
// but not the test that called it, which goes on to its own checks.
void play(site &s, daemon_answer answer, vekweb_route::clock::time_point now) {
    // The bound turns an endless exchange into a failure instead of a hang. Each pass lets the
    // poller send what is due at now, and a pass that sends nothing ends the play.
    for (int pass = 0; pass < 20; ++pass) {
        s.poll.run(now);
        if (s.q.sent.empty()) return;
        // The list is moved out before it is walked, so requests sent while the replies are fed in
        // cannot disturb the loop. A moved-from container is valid but its contents are
        // unspecified, hence the clear that follows.
        const auto sent = std::move(s.q.sent);
        s.q.sent.clear();
        for (const auto &[daemon, datagram] : sent) {
            const vekkey &key = s.conf.daemons[daemon].key;
            vekwire_request q;
            // Parsing with the key of the daemon addressed also proves that the poller sealed the
            // request with that key.
            ASSERT_TRUE(vekwire_parse_request(key, datagram.data(), datagram.size(), &q));
            const auto [result, state] = answer(q.device, q.command);
            char reply[VEKWIRE_BUF_SIZE];
            // The reply echoes the request's address and time token unchanged, because those two
            // are what tie a reply to its request. Building them anew could alter their spelling
            // and lose the match.
            ASSERT_TRUE(vekwire_format_reply(key, reply, sizeof reply, VEKWIRE_PROTOCOL, result,
                                             q.s_addr, state.c_str(), q.s_time));
            // Passes the length without the terminating NUL, just the text of the reply.
            s.poll.datagram(reply, strlen(reply), now);
        }
    }
    FAIL() << "the requests never end";
}

// A daemon with a table of its own: OUT1 as configured, no OUT2, a pulsed
// GATE without feedback, a sensor DOOR, and PUMP on for a time.
std::pair<const char *, std::string> with_table(std::string_view device, std::string_view command) {
    // The table is asked of the name global, not of a device, and has to be answered before the
    // next test, which turns away every command other than STATE.
    if (device == "global" && command == "DEVICES")
        return {"done", "1/1;OUT1:switch,feedback;GATE:switch,pulse=500;DOOR:sensor;PUMP:switch"};
    if (command != "STATE") return {"ERR3", "UNDEFINED"};
    if (device == "OUT1") return {"done", "OFF"};
    if (device == "DOOR") return {"done", "ON"};
    // One token carries both values: the router is expected to split ON:600 into the state ON and
    // a time_left of 600.
    if (device == "PUMP") return {"done", "ON:600"};
    // GATE ends up here, which is why its state stays null in the expected answer although the
    // daemon itself is available.
    return {"ERR2", "UNDEFINED"};
}

// OUT1 keeps the friendly name it was configured with, while the devices known just from the table
// go by their plain names. OUT1's feedback is ON while its STATE answer was OFF, so the one is not
// copied from the other.
const json TABLE_DAEMONS = json::parse(R"({"daemons":[{"server":"main","name":"Workshop",
    "available":true,"devices":[
    {"name":"OUT1","friendly":"Heater","kind":"switch","pulse_ms":0,"state":"OFF",
     "time_left":null,"has_feedback":true,"feedback":"ON"},
    {"name":"GATE","friendly":"GATE","kind":"switch","pulse_ms":500,"state":null,
     "time_left":null,"has_feedback":false,"feedback":null},
    {"name":"DOOR","friendly":"DOOR","kind":"sensor","pulse_ms":0,"state":"ON",
     "time_left":null,"has_feedback":false,"feedback":null},
    {"name":"PUMP","friendly":"PUMP","kind":"switch","pulse_ms":0,"state":"ON",
     "time_left":600,"has_feedback":false,"feedback":null}]}],
    "login":false})");

TEST(vekweb_route_test, TheDevicesAreTheDaemonsOwnWithTheirKindsAndTimeLeft) {
    site s(false, false, true);
    // The exchange has to finish before anything is routed: until the table has arrived, the
    // configured devices are the ones listed.
    play(s, with_table, t0);
    const vekweb_answer a = s.router.route(from_page("GET", "/api/daemons"), t0);
    EXPECT_EQ(json::parse(a.body), TABLE_DAEMONS) << a.body;
    // The time left as it goes down, without a word from the daemon.
    json later = TABLE_DAEMONS["daemons"][0];
    // Device 3 is PUMP. It reported 600 seconds at t0 and the event is made ten seconds later, so
    // 590 remain.
    later["devices"][3]["time_left"] = 590;
    const std::string event = s.router.daemon_event(0, t0 + 10s);
    // Skips the six characters of "data: " and parses what follows; the blank line closing the
    // event is white space to the parser.
    EXPECT_EQ(json::parse(event.substr(event.find("data: ") + 6)), later) << event;

    // DOOR is refused with 409 even when the body is "x", so the kind of device is settled before
    // the body is read. OUT2 is configured, yet it gets 404 because the table replaces the
    // configured list.
    const route_case orders[] = {
        {"to a configured device the daemon lacks",
         from_page("POST", "/api/daemons/main/OUT2", R"({"state":"ON"})"), 404,
         error("no such daemon or device")},
        {"to a sensor", from_page("POST", "/api/daemons/main/DOOR", R"({"state":"TOGGLE"})"), 409,
         error("DOOR has no output: it takes no orders")},
        {"to a sensor, any body", from_page("POST", "/api/daemons/main/DOOR", "x"), 409,
         error("DOOR has no output: it takes no orders")},
        {"to a device only the table has",
         from_page("POST", "/api/daemons/main/PUMP", R"({"state":"ON","for":60})"), 202,
         json{{"server", "main"}, {"device", "PUMP"}, {"order", "ON"}, {"for", 60}}},
        {"to a pulsed one", from_page("POST", "/api/daemons/main/GATE", R"({"state":"ON"})"), 202,
         json{{"server", "main"}, {"device", "GATE"}, {"order", "ON"}}},
    };
    // The rows share the site here, since it holds the table that play has fetched.
    for (const route_case &c : orders) {
        const vekweb_answer o = s.router.route(c.request, t0);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(json::parse(o.body), c.body) << c.what << ": " << o.body;
        EXPECT_EQ(o.order.has_value(), c.status == 202) << c.what;
    }
}

// A daemon too old for a table: the configured devices stand.
TEST(vekweb_route_test, WithoutTheDaemonsTableTheConfiguredDevicesStand) {
    site s(false, false, true);
    play(
        s,
        [](std::string_view device,
           std::string_view command) -> std::pair<const char *, std::string> {
            // Refusing the request for the table leaves the configured list in force. STATE falls
            // through to ERR3 as well, so the states expected below can come from PING alone.
            if (device == "global") return {"ERR3", "NA"};
            if (command == "PING") return {"done", "ON"};
            return {"ERR3", "UNDEFINED"};
        },
        t0);
    // Starts from a copy of the answer before any contact. Both devices gain a state, but just
    // OUT1 gains feedback, as OUT2 is configured without it.
    json expected = DAEMONS;
    expected["daemons"][0]["available"] = true;
    for (json &dev : expected["daemons"][0]["devices"]) dev["state"] = "ON";
    expected["daemons"][0]["devices"][0]["feedback"] = "ON";
    const vekweb_answer a = s.router.route(from_page("GET", "/api/daemons"), t0);
    EXPECT_EQ(json::parse(a.body), expected) << a.body;
}

TEST(vekweb_route_test, WithAPasswordOnlyASessionGetsIn) {
    // One site serves all the rows, which works because none of them opens a session or queues a
    // check.
    site s(true);
    // A login takes two calls. The first hands the password out as kind::check; the second brings
    // the outcome in the login field. The dropped and pending rows have an empty body and still do
    // not get the 400, so the outcome is looked at before the body.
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
                  // It has the 64 characters of a real token, so its length alone does not give it
                  // away. Being static, it outlives the lambda, in case the request refers to it
                  // rather than owning a copy.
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
        // No row may set a cookie, not even the one whose password goes off to be checked: that
        // password has not been found right yet.
        EXPECT_TRUE(a.cookie.empty()) << c.what;
        if (!c.body.is_null()) {
            EXPECT_EQ(json::parse(a.body), c.body) << c.what << ": " << a.body;
        }
    }
}

// The whole road of a login: the password handed out to be checked, the
// check's result back, the session's cookie, the session let in, logout.
TEST(vekweb_route_test, ALoginChecksThenOpensASessionThatLogoutEnds) {
    // sodium_init returns 1 when the library is already set up, which happens when another test in
    // this process came first, so just a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    site s(true);
    vekweb_request login = from_page("POST", "/api/login", R"({"password":"correct horse"})");
    vekweb_answer a = s.router.route(login, t0);
    ASSERT_EQ(a.what, kind::check);
    EXPECT_EQ(a.password, "correct horse");
    // Tells the router that the check is under way, so that it counts against the client's tries.
    s.router.check_queued(login.client, t0);

    // The same request is routed a second time, now with the outcome of the check, and this call
    // opens the session.
    login.login = vekweb_check::right;
    a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body), (json{{"logged_in", true}}));
    EXPECT_EQ(a.log, "login from 192.0.2.1");
    const std::string prefix = "vekweb_session=";
    // With a start position of 0, rfind can match at the very beginning alone, which makes this a
    // test for the prefix.
    ASSERT_EQ(a.cookie.rfind(prefix, 0), 0u) << a.cookie;
    const std::string token = a.cookie.substr(prefix.size(), 64);
    // The cookie's Max-Age of 3600 seconds agrees with the hour after which the router itself
    // refuses the session, as checked below.
    EXPECT_EQ(a.cookie.substr(prefix.size() + 64),
              "; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");

    vekweb_request daemons = from_page("GET", "/api/daemons");
    daemons.session = token;
    a = s.router.route(daemons, t0 + 1s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body)["login"], true);
    // The session was opened at t0, so exactly one hour later it is already over. The logout below
    // then uses an earlier time again, which works because each call is judged by the time it is
    // given.
    EXPECT_EQ(s.router.route(daemons, t0 + 1h).status, 401) << "past its lifetime";

    vekweb_request logout = from_page("POST", "/api/logout");
    logout.session = token;
    a = s.router.route(logout, t0 + 2s);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.ended, token);
    // Max-Age=0 makes the browser drop the cookie. The router ends the session on its side too:
    // the old token is refused a second later, well within its hour.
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
    // The third login is refused before either check has reported back, so a burst of parallel
    // guesses gains nothing by outrunning the results.
    vekweb_answer a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.log, "login from 192.0.2.1 refused: too many failed logins; wait a minute");
    // The limit holds back new passwords, not outcomes: a check that was already under way still
    // gets its own answer of 401 rather than 429.
    login.login = vekweb_check::wrong;
    a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(json::parse(a.body), error("wrong password"));
    EXPECT_EQ(a.log, "login from 192.0.2.1 failed: wrong password");
    // Back to none, the request is a new attempt, and at exactly 60 seconds the wait is over.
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
    // Everything else about this login is in order, so the 403 is down to the scheme of its
    // Origin.
    EXPECT_EQ(s.router.route(login, t0).status, 403) << "http:// from an HTTPS page";
    login.origin = "https://127.0.0.1:8080";
    // The router takes the outcome from the request, so the first round, with its check, can be
    // skipped here.
    login.login = vekweb_check::right;
    const vekweb_answer a = s.router.route(login, t0);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.cookie.find("; SameSite=Strict; Secure"), std::string::npos) << a.cookie;
}

TEST(vekweb_route_test, ThePolicyAllowsThePagesOneScriptByItsHash) {
    site s(false);
    unsigned char h[crypto_hash_sha256_BYTES];
    // The hash covers exactly the four bytes of go(), with no tags or newline around them. A
    // browser hashes the script's text in the same way and refuses to run it if a single byte
    // differs.
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char *>("go()"), 4);
    // The length macro already counts the terminating NUL. The policy needs the original base64
    // alphabet with its padding, hence this variant.
    char b64[sodium_base64_ENCODED_LEN(sizeof h, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, h, sizeof h, sodium_base64_VARIANT_ORIGINAL);
    EXPECT_EQ(s.router.policy(), std::string("default-src 'none'; script-src 'sha256-") + b64 +
                                     "'; style-src 'unsafe-inline'; connect-src 'self'; img-src "
                                     "data:; form-action 'self'; frame-ancestors 'none'; "
                                     "base-uri 'none'");
}

TEST(vekweb_route_test, AStreamStartsWithEveryDaemonAsItIsNow) {
    site s(false);
    const std::string events = s.router.events_start(t0);
    // The retry line sets the browser's pause before it reconnects, in milliseconds, and the blank
    // line after it separates it from the first event.
    const std::string first = "retry: 2000\n\nevent: daemon\ndata: ";
    ASSERT_EQ(events.rfind(first, 0), 0u) << events;
    ASSERT_EQ(events.substr(events.size() - 2), "\n\n");
    // Cuts off the prefix in front and the two newlines behind, which leaves the JSON of the
    // single daemon.
    EXPECT_EQ(json::parse(events.substr(first.size(), events.size() - first.size() - 2)),
              DAEMONS["daemons"][0]);
    // "retry: 2000" is 11 characters and its two newlines make 13; the rest must be byte for byte
    // the event sent for later changes.
    EXPECT_EQ(events.substr(13), s.router.daemon_event(0, t0));
}

} // namespace
