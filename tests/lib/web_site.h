// vekweb's router over the daemon "main" (OUT1 Heater, OUT2 Lamp without
// feedback), with a password or without, over HTTP or HTTPS, its datagrams
// kept for a test to answer: for the router's unit tests and its fuzzer.
#pragma once

#include "vekweb_route.h"

#include <string>
#include <utility>
#include <vector>

namespace web_site {

class quiet : public vekpoll_io, public vekpoll_events {
  public:
    void send(size_t daemon, const char *datagram, size_t len) override {
        sent.emplace_back(daemon, std::string(datagram, len));
    }
    uint32_t wall_time() override { return 0x5f3a1b2c; }
    bool random(uint32_t *tick, vekerr *) override {
        *tick = 7;
        return true;
    }
    void log(const std::string &) override {}
    void error(const std::string &) override {}
    void changed(size_t, size_t, vekpoll_what) override {}

    std::vector<std::pair<size_t, std::string>> sent; // only poll's run sends
};

// learn_table: main's device table is asked for, as vekweb does.
inline vekweb_conf make_conf(bool password, bool https, bool learn_table) {
    vekweb_conf conf;
    conf.learn_table = learn_table;
    vekpoll_daemon d;
    d.server = "main";
    d.name = "Workshop";
    d.devices = {{"OUT1", "Heater"}, {"OUT2", "Lamp", false}};
    conf.daemons.push_back(d);
    conf.web.listen = password ? "0.0.0.0" : "127.0.0.1";
    // Never checked here: the router hands the password out.
    if (password) conf.web.password_hash = "$argon2id$v=19$m=65536,t=2,p=1$stand-in";
    if (https) conf.web.cert = conf.web.key = "-----BEGIN";
    conf.web.session_lifetime = std::chrono::hours(1);
    conf.web.login_failures = 2;
    return conf;
}

// The page, with its one script.
constexpr char PAGE[] = "<html><script>go()</script></html>";

struct site {
    explicit site(bool password, bool https = false, bool learn_table = false)
        : conf(make_conf(password, https, learn_table)) {}
    vekweb_conf conf;
    quiet q;
    vekpoll poll{conf, q, q};
    vekweb_auth auth{conf.web.session_lifetime, conf.web.login_failures};
    vekweb_route router{conf, poll, auth, PAGE};
};

} // namespace web_site
