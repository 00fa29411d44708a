// vekweb's API on any request. Byte 0 chooses the site (with a password or
// without, HTTPS or not), a live session or none, a body too large, a NUL in
// the path and the login's check; byte 1 the count of Origin headers and
// whether Origin and Host are the page's own; the rest, split at NULs, is
// the method, the path, the Origin, the Host, the session cookie and the
// body. Every answer is JSON (or the page, a stream, a check), and nothing
// changes an output, opens a session or streams without what lets it.
#include "web_site.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using kind = vekweb_answer::kind;

// A site, with the live session of this run.
struct site : web_site::site {
    site(bool password, bool https) : web_site::site(password, https) {}
    std::string session; // opened again when logout or a flood ended it
};

std::string_view field(std::string_view &rest) {
    const size_t cut = rest.find('\0');
    const std::string_view f = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return f;
}

bool api_open(std::string_view path) {
    return path == "/api/login" || path == "/api/logout" || path == "/api/session";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const bool sodium = sodium_init() >= 0;
    if (!sodium) abort();
    static site sites[4] = {{false, false}, {false, true}, {true, false}, {true, true}};
    static vekweb_route::clock::time_point now{};
    now += std::chrono::seconds(1);

    const uint8_t flags = data[0], headers = data[1];
    site &s = sites[flags & 3];
    const bool password = flags & 2, https = flags & 1;
    if (!s.auth.valid(s.session, now)) s.session = s.auth.open(now);

    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    vekweb_request r;
    r.method = field(rest);
    r.path = field(rest);
    r.origin = field(rest);
    r.host = field(rest);
    r.session = field(rest);
    r.body = rest;
    const std::string page_origin = std::string(https ? "https://" : "http://") + "127.0.0.1:8080";
    if (headers & 4) r.origin = page_origin;
    if (headers & 8) r.host = "127.0.0.1:8080";
    if (flags & 4) r.session = s.session;
    r.origins = headers & 3;
    r.too_large = flags & 8;
    r.nul_in_path = flags & 16;
    r.login = static_cast<vekweb_check>((flags >> 5) % 5);
    r.client = "192.0.2." + std::to_string(headers >> 4);

    const bool live = password && s.auth.valid(r.session, now);
    const vekweb_answer a = s.router.route(r, now);

    const bool post = r.method == "POST";
    const bool same_origin =
        r.origins == 1 && !r.host.empty() &&
        r.origin == std::string(https ? "https://" : "http://") + std::string(r.host);
    // Without a password, only by a loopback name (a looser test than the
    // router's, which must never let in more).
    const std::string_view h = r.host;
    const bool allowed = password ? live
                                  : h.substr(0, 4) == "127." || h.substr(0, 9) == "localhost" ||
                                        h.substr(0, 1) == "[" || h.substr(0, 7) == "0:0:0:0" ||
                                        h.substr(0, 3) == "::1";
    switch (a.what) {
    case kind::reply: {
        const json body = json::parse(a.body, nullptr, false);
        if (a.body.empty() || a.body.back() != '\n' || !body.is_object()) abort();
        if (a.status >= 400 && (!body.contains("error") || !body["error"].is_string())) abort();
        if (a.status < 400 && body.contains("error")) abort();
        break;
    }
    case kind::page:
        if (r.path != "/" && r.path != "/index.html") abort();
        break;
    case kind::events:
        if (r.path != "/api/events" || (password && !live)) abort();
        break;
    case kind::check:
        if (!password || !post || !same_origin || r.path != "/api/login" ||
            r.login != vekweb_check::none)
            abort();
        break;
    }
    if (a.what != kind::reply && r.nul_in_path) abort();
    // An order only from the page, to a device there is, with a session.
    if (a.order.has_value() != (a.status == 202 && a.what == kind::reply)) abort();
    if (a.order && (!post || !same_origin || !allowed || r.too_large || r.nul_in_path)) abort();
    // An order is one a daemon takes: ON, OFF, TOGGLE, or ON for 1 s to a day.
    if (a.order && (a.order->order.order == vekwire_order::other ||
                    a.order->order.order == vekwire_order::ping ||
                    a.order->order.order == vekwire_order::state ||
                    (a.order->order.order == vekwire_order::on_for &&
                     (a.order->order.seconds < 1 || a.order->order.seconds > VEKWIRE_FOR_MAX))))
        abort();
    // A session only from a check that found the password right.
    if (!a.cookie.empty() && a.cookie.find("Max-Age=0;") == std::string::npos &&
        (!password || r.login != vekweb_check::right || r.path != "/api/login"))
        abort();
    // Nothing but the open ends of the API answers 200 without what lets in.
    if (password && !live && a.status == 200 && r.path.substr(0, 5) == "/api/" && !api_open(r.path))
        abort();
    if (!allowed && a.status == 200 && r.path == "/api/daemons") abort();
    if (a.retry_after) abort(); // only the glue's refused checks wait
    return 0;
}
