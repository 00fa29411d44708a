// The daemons a peer polls: the [[daemon]] tables and the polling keys of
// vekmqtt's and vekweb's files, read by one parser.
#pragma once

#include "vekkey.h"
#include "vektoml.h"
#include "vekwire.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct vekpoll_device {
    std::string name;     // the daemon's device name, e.g. OUT1
    std::string friendly; // the name people see
    bool feedback = true; // false: it has no feedback input, nothing to show of it
    // The daemon's pulse (VEKCTRL_PULSE) for it: after an ON its output goes
    // off by itself this long after; 0: no pulse.
    std::chrono::milliseconds pulse{0};
    // The rest of what the daemon's table tells (DEVICES), once learnt; until
    // then, or from a daemon without a table, a switched output.
    vekwire_kind kind = vekwire_kind::output;
    int32_t group = 0;    // its interlock group, 0 none
    std::string button{}; // its local button's mode, "" none
};

struct vekpoll_daemon {
    std::string server; // its server name: in the address, topics and URLs
    std::string host = "127.0.0.1";
    uint16_t port = 1962;
    std::string key_file; // empty: the built-in key
    vekkey key;
    std::string name; // the name people see
    std::vector<vekpoll_device> devices;
    bool default_devices = false; // devices is the default table: the file names none
};

struct vekpoll_conf {
    std::vector<vekpoll_daemon> daemons;
    std::chrono::milliseconds poll_interval{10000};
    std::chrono::milliseconds timeout{1000}; // for each reply
    int missed_replies = 3;                  // in a row, before a daemon is offline
    // Between two lookups of a host name that resolved (its address may change).
    std::chrono::milliseconds lookup_interval{300000};
    std::string from; // this peer's name in the address
    // Whether each daemon is asked for its device table (DEVICES) at start
    // and whenever it answers after being offline, so that only its own
    // devices are polled and shown; a daemon without one (ERR3) keeps the
    // configured devices. vekpoll_conf_read turns it on.
    bool learn_table = false;
    // More keys a peer's file may hold in a [[daemon]] table and in a
    // device's table, read by the peer itself (vekmqtt's device_class).
    std::vector<std::string_view> daemon_keys, device_keys;
};

// The top-level keys vekpoll_conf_read reads, for vektoml_section::only.
extern const std::vector<std::string_view> vekpoll_conf_keys;

// Reads those keys of the file's top level into conf, whose from holds the
// peer's default; throws vektoml_error.
void vekpoll_conf_read(const vektoml_section &top, vekpoll_conf &conf);

// For a check (--check): a line on standard error, "PROGRAM: warning: ...",
// for each daemon whose replies anyone could forge: no key_file, or the
// public built-in key in it. (A key_file that is missing is an error.)
void vekpoll_conf_warn(const vekpoll_conf &conf, const char *program);
