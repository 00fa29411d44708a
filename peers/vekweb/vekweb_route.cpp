#include "vekweb_route.h"

#include <nlohmann/json.hpp>
#include <set>
#include <sodium.h>
#include <vector>

namespace {

using nlohmann::json;

constexpr char COOKIE[] = "vekweb_session";

const char *on_off(std::optional<bool> v) {
    return !v ? nullptr : *v ? "ON" : "OFF";
}

// JSON text; should a name ever not be valid UTF-8, it is shown with U+FFFD
// rather than making dump throw.
std::string text(const json &j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json optional_text(std::optional<bool> v) {
    return v ? json(on_off(v)) : json(nullptr);
}

vekweb_answer reply(unsigned status, const json &body, std::string cookie = "") {
    vekweb_answer a;
    a.status = status;
    a.body = text(body) + "\n";
    a.cookie = std::move(cookie);
    return a;
}

// The page's policy: its one script is allowed by its hash, so that no
// other inline script may run.
std::string page_policy(std::string_view page) {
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

// The name the client reached us by is a loopback one: without a
// password, a page of another site that resolves its name to
// 127.0.0.1 (DNS rebinding) must not get in.
bool loopback_host(std::string_view host) {
    std::string name(host);
    if (!name.empty() && name.front() == '[') {
        name = name.substr(1, name.find(']') - 1);
    } else if (const size_t colon = name.rfind(':'); colon != std::string::npos) {
        name = name.substr(0, colon);
    }
    return name == "localhost" || vekweb_conf_loopback(name);
}

// The body as a JSON object; nullopt otherwise, and for an object that
// holds a key twice (which of them counts would be the parser's choice).
std::optional<json> body_object(const vekweb_request &r) {
    if (r.too_large) return std::nullopt;
    std::vector<std::set<std::string>> open;
    bool twice = false;
    json body = json::parse(
        r.body.begin(), r.body.end(),
        [&](int, json::parse_event_t event, json &parsed) {
            if (event == json::parse_event_t::object_start) open.emplace_back();
            if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
            if (event == json::parse_event_t::key && !open.empty() &&
                !open.back().insert(parsed.get<std::string>()).second)
                twice = true;
            return true;
        },
        false);
    if (twice || !body.is_object()) return std::nullopt;
    return body;
}

// The body's key as a string; nullopt when it is no such object.
std::optional<std::string> body_text(const vekweb_request &r, const char *key) {
    const std::optional<json> body = body_object(r);
    if (!body || !body->contains(key) || !(*body)[key].is_string()) return std::nullopt;
    return (*body)[key].get<std::string>();
}

const char STATE_BODY[] = "the body must be {\"state\":\"ON\"}, {\"state\":\"OFF\"}, "
                          "{\"state\":\"TOGGLE\"} or {\"state\":\"ON\",\"for\":SECONDS}, "
                          "at most 4096 bytes";

// An order's body: its state, and for ON a time in whole seconds; the
// reason it is refused otherwise.
struct body_order {
    vekwire_device_order order{vekwire_order::other, 0};
    const char *refused = nullptr;
};

body_order read_order(const vekweb_request &r) {
    const std::optional<json> body = body_object(r);
    if (!body || !body->contains("state") || !(*body)["state"].is_string()) return {{}, STATE_BODY};
    const std::string state = (*body)["state"].get<std::string>();
    vekwire_device_order order{vekwire_order::other, 0};
    if (state == VEKWIRE_CMD_ON) order.order = vekwire_order::on;
    if (state == VEKWIRE_CMD_OFF) order.order = vekwire_order::off;
    if (state == VEKWIRE_CMD_TOGGLE) order.order = vekwire_order::toggle;
    if (order.order == vekwire_order::other) return {{}, STATE_BODY};
    if (!body->contains("for")) return {order, nullptr};
    if (order.order != vekwire_order::on) return {{}, "\"for\" goes with {\"state\":\"ON\"} only"};
    // A whole number only: "10m", 1.5, 6e2 or -1 is not read as something
    // else (JSON's non-negative whole numbers are the unsigned ones).
    const json &seconds = (*body)["for"];
    const uint64_t n = seconds.is_number_unsigned() ? seconds.get<uint64_t>() : 0;
    if (n < 1 || n > VEKWIRE_FOR_MAX)
        return {{}, "\"for\" must be a whole number of seconds from 1 to 86400"};
    return {{vekwire_order::on_for, static_cast<uint32_t>(n)}, nullptr};
}

const char *order_text(vekwire_order o) {
    switch (o) {
    case vekwire_order::off:
        return VEKWIRE_CMD_OFF;
    case vekwire_order::toggle:
        return VEKWIRE_CMD_TOGGLE;
    default:
        return VEKWIRE_CMD_ON;
    }
}

const char *kind_text(vekwire_kind k) {
    switch (k) {
    case vekwire_kind::output:
        return "switch";
    case vekwire_kind::sensor:
        return "sensor";
    case vekwire_kind::none:
        break;
    }
    return "none";
}

// The daemon's own devices (its table once learnt), each with its kind and
// the time left of its timer at now.
json daemon_json(const vekpoll_conf &conf, const vekpoll &poll, size_t i,
                 vekweb_route::clock::time_point now) {
    const vekpoll_daemon &d = conf.daemons[i];
    json devices = json::array();
    for (size_t j = 0; j < poll.devices(i); ++j) {
        if (!poll.has(i, j)) continue;
        const vekpoll_device &dev = poll.device_conf(i, j);
        const uint32_t left = poll.left(i, j, now);
        // A device without a feedback input has nothing to show of it.
        devices.push_back(
            {{"name", dev.name},
             {"friendly", dev.friendly.empty() ? dev.name : dev.friendly},
             {"kind", kind_text(dev.kind)},
             {"pulse_ms", dev.pulse.count()},
             {"state", optional_text(poll.state(i, j))},
             {"time_left", left ? json(left) : json(nullptr)},
             {"has_feedback", dev.feedback},
             {"feedback", dev.feedback ? optional_text(poll.feedback(i, j)) : json(nullptr)}});
    }
    const std::optional<bool> online = poll.online(i);
    return {{"server", d.server},
            {"name", d.name},
            {"available", online ? json(*online) : json(nullptr)},
            {"devices", devices}};
}

} // namespace

std::string vekweb_route_command(vekwire_device_order order) {
    if (order.order != vekwire_order::on_for) return order_text(order.order);
    char word[VEKWIRE_TOKEN_MAX + 1];
    // A time out of range (read_order lets none through) is never a plain
    // ON, which would stay on.
    return vekwire_format_on_for(word, sizeof word, order.seconds) ? word : VEKWIRE_CMD_OFF;
}

vekweb_route::vekweb_route(const vekweb_conf &conf, const vekpoll &poll, vekweb_auth &auth,
                           std::string_view page)
    : conf_(conf), poll_(poll), auth_(auth), policy_(page_policy(page)) {}

vekweb_answer vekweb_route::error(unsigned status, const std::string &why) {
    return reply(status, json{{"error", why}});
}

vekweb_answer vekweb_route::check_refused() {
    vekweb_answer a = error(503, "too many logins at once; try again in a second");
    a.retry_after = "1";
    return a;
}

void vekweb_route::check_queued(const std::string &client, clock::time_point now) {
    // Counted failed until it is found right: a client has no more
    // checks under way than it has tries left.
    auth_.failed(client, now);
}

std::string vekweb_route::daemon_event(size_t daemon, clock::time_point now) const {
    return "event: daemon\ndata: " + text(daemon_json(conf_, poll_, daemon, now)) + "\n\n";
}

std::string vekweb_route::events_start(clock::time_point now) const {
    std::string events = "retry: 2000\n\n";
    for (size_t i = 0; i < conf_.daemons.size(); ++i) events += daemon_event(i, now);
    return events;
}

// A state-changing request comes from our own page: its Origin is the
// scheme and host the request was sent to.
bool vekweb_route::same_origin(const vekweb_request &r) const {
    // With two, one could be taken where the other was checked.
    if (r.origins != 1) return false;
    return !r.host.empty() &&
           r.origin == std::string(https() ? "https://" : "http://") + std::string(r.host);
}

bool vekweb_route::authorised(const vekweb_request &r, clock::time_point now) {
    if (!password()) return loopback_host(r.host);
    return auth_.valid(r.session, now);
}

std::string vekweb_route::cookie(const std::string &token, long max_age) const {
    return std::string(COOKIE) + "=" + token + "; Path=/; Max-Age=" + std::to_string(max_age) +
           "; HttpOnly; SameSite=Strict" + (https() ? "; Secure" : "");
}

vekweb_answer vekweb_route::route(const vekweb_request &r, clock::time_point now) {
    const bool get = r.method == "GET" || r.method == "HEAD";
    const bool post = r.method == "POST";
    const std::string_view url = r.path;
    if (r.nul_in_path) return error(400, "the path holds a NUL");
    if (url == "/" || url == "/index.html") {
        if (!get) return error(405, "use GET");
        vekweb_answer a;
        a.what = vekweb_answer::kind::page;
        return a;
    }
    if (url.substr(0, 5) != "/api/") return error(404, "no such page");
    if (post && !same_origin(r)) return error(403, "the request's Origin is not this page's");
    if (url == "/api/login") {
        if (!post) return error(405, "use POST");
        return login(r, now);
    }
    if (url == "/api/logout") {
        if (!post) return error(405, "use POST");
        auth_.close(r.session);
        vekweb_answer a = reply(200, json{{"logged_in", false}}, cookie("", 0));
        a.ended = r.session;
        return a;
    }
    if (url == "/api/session") {
        if (!get) return error(405, "use GET");
        return reply(200, json{{"login", password()}, {"logged_in", authorised(r, now)}});
    }
    if (!authorised(r, now)) return error(401, "log in first");
    if (url == "/api/daemons") {
        if (!get) return error(405, "use GET");
        json list = json::array();
        for (size_t i = 0; i < conf_.daemons.size(); ++i)
            list.push_back(daemon_json(conf_, poll_, i, now));
        return reply(200, json{{"daemons", list}, {"login", password()}});
    }
    if (url == "/api/events") {
        if (!get) return error(405, "use GET");
        vekweb_answer a;
        a.what = vekweb_answer::kind::events;
        return a;
    }
    constexpr std::string_view prefix = "/api/daemons/";
    if (url.substr(0, prefix.size()) == prefix) return device(r, url.substr(prefix.size()));
    return error(404, "no such page");
}

// An order to a device: POST /api/daemons/SERVER/DEVICE.
vekweb_answer vekweb_route::device(const vekweb_request &r, std::string_view rest) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return error(404, "no such daemon or device");
    const std::string server(rest.substr(0, slash)), device(rest.substr(slash + 1));
    for (size_t i = 0; i < conf_.daemons.size(); ++i) {
        if (conf_.daemons[i].server != server) continue;
        for (size_t j = 0; j < poll_.devices(i); ++j) {
            const vekpoll_device &dev = poll_.device_conf(i, j);
            // Only a device the daemon has, as it is shown.
            if (dev.name != device || !poll_.has(i, j)) continue;
            if (r.method != "POST") return error(405, "use POST");
            // The daemon would refuse it (ERR3): said here, where it is seen.
            if (dev.kind != vekwire_kind::output)
                return error(409, dev.name + " has no output: it takes no orders");
            const body_order o = read_order(r);
            if (o.refused) return error(400, o.refused);
            json echo{{"server", server}, {"device", device}, {"order", order_text(o.order.order)}};
            if (o.order.order == vekwire_order::on_for) echo["for"] = o.order.seconds;
            vekweb_answer a = reply(202, echo);
            a.order = vekweb_answer::device_order{i, j, o.order};
            return a;
        }
    }
    return error(404, "no such daemon or device");
}

// A login's password is checked by the caller off the loop; the request
// comes back here with the result.
vekweb_answer vekweb_route::login(const vekweb_request &r, clock::time_point now) {
    if (!password()) return reply(200, json{{"logged_in", true}});
    if (r.login == vekweb_check::dropped) return error(503, "vekweb is stopping");
    if (r.login == vekweb_check::wrong) {
        vekweb_answer a = error(401, "wrong password");
        a.log = "login from " + r.client + " failed: wrong password";
        return a;
    }
    if (r.login == vekweb_check::none) {
        if (!auth_.may_try(r.client, now)) {
            vekweb_answer a = error(429, "too many failed logins from this address; wait a minute");
            a.log = "login from " + r.client + " refused: too many failed logins; wait a minute";
            return a;
        }
        std::optional<std::string> password = body_text(r, "password");
        if (!password) return error(400, "the body must be {\"password\":\"...\"}");
        vekweb_answer a;
        a.what = vekweb_answer::kind::check;
        a.password = std::move(*password);
        return a;
    }
    // Only a check that found it right lets in.
    if (r.login != vekweb_check::right) return error(500, "internal error");
    auth_.succeeded(r.client);
    const long lifetime = static_cast<long>(
        std::chrono::ceil<std::chrono::seconds>(conf_.web.session_lifetime).count());
    vekweb_answer a = reply(200, json{{"logged_in", true}}, cookie(auth_.open(now), lifetime));
    a.log = "login from " + r.client;
    return a;
}
