// vekweb's configuration: one TOML file with the daemons' tables (read by
// vekpoll_conf, as vekmqtt's are) and a [web] table.
#pragma once

#include "vekerr.h"
#include "vekpoll_conf.h"

#include <chrono>
#include <string>
#include <string_view>

struct vekweb_http {
    std::string listen = "0.0.0.0"; // a numeric IPv4 or IPv6 address
    uint16_t port = 8080;
    std::string password_file;       // the password's hash, from vekweb --hash-password
    std::string password_hash;       // read from password_file
    std::string cert_file, key_file; // HTTPS when both are set
    std::string cert, key;           // read from them
    std::chrono::milliseconds session_lifetime{std::chrono::hours(24)};
    int login_failures = 5; // per address and minute, before its logins wait
};

struct vekweb_conf : vekpoll_conf {
    vekweb_conf() {
        from = "vekweb";
        poll_interval = std::chrono::seconds(2);
    }
    vekweb_http web;
};

// Whether address (numeric) is a loopback address only.
bool vekweb_conf_loopback(const std::string &address);

// Reads and checks the file at path, its key files and the HTTPS pair, as
// start-up and --check both need them. On failure returns false with one
// line in err that names the file, the line and the key, and shows no
// secret.
bool vekweb_conf_load(const std::string &path, vekweb_conf *out, vekerr *err);
// The same for text, named path in messages.
bool vekweb_conf_parse(std::string_view text, const std::string &path, vekweb_conf *out,
                       vekerr *err);
