// The bridge's configuration: one TOML file, read once at start-up into a
// typed record; its daemons are read by vekpoll_conf.
#pragma once

#include "vekerr.h"
#include "vekpoll_conf.h"

#include <string>
#include <string_view>

struct vekmqtt_broker {
    std::string host = "localhost";
    uint16_t port = 1883;
    std::string client_id = "vekmqtt";
    std::string username;
    std::string password_file;
    std::string password; // read from password_file; never shown
    std::string ca_file;  // TLS with this CA when set
    int keepalive = 60;   // seconds
};

struct vekmqtt_conf : vekpoll_conf {
    vekmqtt_conf() { from = "vekmqtt"; }
    vekmqtt_broker broker;
    std::string topic_prefix = "vekctrl";
    std::string discovery_prefix = "homeassistant";
};

// Reads and checks the file at path. On failure returns false with one line
// in err that names the file, the line and the key, and shows no password
// or key.
// A key file that is missing is refused, for --check as for the start.
bool vekmqtt_conf_load(const std::string &path, vekmqtt_conf *out, vekerr *err);
// The same for text, named path in messages.
bool vekmqtt_conf_parse(std::string_view text, const std::string &path, vekmqtt_conf *out,
                        vekerr *err);
