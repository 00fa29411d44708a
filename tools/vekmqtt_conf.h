// The bridge's configuration: one TOML file, read once at start-up into a
// typed record.
#pragma once

#include "vekerr.h"
#include "vekhash.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct vekmqtt_device {
    std::string name;     // the daemon's device name, e.g. OUT1
    std::string friendly; // the name Home Assistant shows
};

struct vekmqtt_daemon {
    std::string server; // its server name: in the address and in topics
    std::string host = "127.0.0.1";
    uint16_t port = 1962;
    std::string key_file; // empty: the built-in key
    vekhash_key key;
    std::string name; // the name of its device in Home Assistant
    std::vector<vekmqtt_device> devices;
};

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

struct vekmqtt_conf {
    vekmqtt_broker broker;
    std::vector<vekmqtt_daemon> daemons;
    std::chrono::milliseconds poll_interval{10000};
    std::chrono::milliseconds timeout{1000}; // for each reply
    int missed_replies = 3;                  // in a row, before a daemon is offline
    std::string topic_prefix = "vekctrl";
    std::string discovery_prefix = "homeassistant";
    std::string from = "vekmqtt"; // this peer's name in the address
};

// Reads and checks the file at path. On failure returns false with one line
// in err that names the file, the line and the key, and shows no password
// or key.
bool vekmqtt_conf_load(const std::string &path, vekmqtt_conf *out, vekerr *err);
