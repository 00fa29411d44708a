// The bridge's configuration: one TOML file, read once at start-up into a
// typed record; its daemons are read by vekpoll_conf.
#pragma once

#include "vekerr.h"
#include "vekpoll_conf.h"

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// What a device's table in the file adds for Home Assistant.
struct vekmqtt_entity {
    std::string device_class, icon; // "": none
};

// A cover made of a daemon's devices, a [daemon.covers] entry: a motor (two
// interlocked outputs, open and close) or a garage door (press: a pulsed
// output, its feedback input telling closed or open).
struct vekmqtt_cover {
    std::string id;   // its key: in topics and ids
    std::string name; // the name people see
    std::string open, close, press;
    bool active_open = false; // the garage's feedback is active when open (else when closed)
    uint32_t run_s = 0;       // a motor's OPEN and CLOSE are ON:run_s; 0: plain ON
    std::string device_class, icon;
};

struct vekmqtt_daemon_extra {
    std::map<std::string, vekmqtt_entity, std::less<>> devices;
    std::vector<vekmqtt_cover> covers;
};

struct vekmqtt_conf : vekpoll_conf {
    vekmqtt_conf() {
        from = "vekmqtt";
        daemon_keys = {"covers"};
        device_keys = {"device_class", "icon"};
    }
    vekmqtt_broker broker;
    std::string topic_prefix = "vekctrl";
    std::string discovery_prefix = "homeassistant";
    // Home Assistant's birth and last will; "": <discovery_prefix>/status.
    std::string status_topic;
    // While Home Assistant is online, every device that is on is ordered on
    // again this often (the daemon's VEKCTRL_WATCHDOG); 0: never.
    std::chrono::milliseconds heartbeat{0};
    // For each daemon of daemons, in its order (missing ones add nothing).
    std::vector<vekmqtt_daemon_extra> extras;
};

// Reads and checks the file at path. On failure returns false with one line
// in err that names the file, the line and the key, and shows no password
// or key.
// A key file that is missing is refused, for --check as for the start.
bool vekmqtt_conf_load(const std::string &path, vekmqtt_conf *out, vekerr *err);
// The same for text, named path in messages.
bool vekmqtt_conf_parse(std::string_view text, const std::string &path, vekmqtt_conf *out,
                        vekerr *err);
