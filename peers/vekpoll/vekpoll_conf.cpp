/*
 * Turns the polling part of a TOML configuration into a vekpoll_conf: the timing settings, then
 * one record per [[daemon]] table with its key and devices. vekpoll_conf_read takes the general
 * settings first, because read_daemon uses conf.from and the daemons already stored to check the
 * next one. A bad value ends in vektoml_fail with its line and key; the code after such a call
 * relies on it not returning. vekpoll_conf_warn works on the finished result and only prints.
 */
#include "vekpoll_conf.h"

#include "vekerr.h"
#include "vekkey.h"
#include "vektable.h"
#include "vekwire.h"

#include <cstdio>

// The top-level keys that vekpoll_conf_read looks up; it does not itself reject others, so a key
// added there belongs here too.
const std::vector<std::string_view> vekpoll_conf_keys = {
    "poll_interval", "timeout", "missed_replies", "lookup_interval", "from", "daemon"};

namespace {

// Fills d from one [[daemon]] table. conf must already hold the final from, the extra daemon_keys
// and device_keys, and the earlier daemons; d is not among them yet, so the duplicate check below
// cannot match d itself.
void read_daemon(const vektoml_section &s, const vekpoll_conf &conf, vekpoll_daemon &d) {
    std::vector<std::string_view> keys{"server", "host", "port", "key_file", "name", "devices"};
    keys.insert(keys.end(), conf.daemon_keys.begin(), conf.daemon_keys.end());
    s.only(keys);
    d.server = s.required_text("server");
    vektoml_check_name(d.server, s.name("server"), s.line_for("server"));
    for (const vekpoll_daemon &other : conf.daemons) {
        if (other.server == d.server)
            vektoml_fail(s.line_for("server"), s.name("server"),
                         "'%s' is also the server name of an earlier daemon", d.server.c_str());
    }
    if (auto v = s.text("host")) d.host = *v;
    if (d.host.empty()) vektoml_fail(s.line_for("host"), s.name("host"), "empty");
    if (auto v = s.integer("port", 1, 65535)) d.port = static_cast<uint16_t>(*v);
    d.name = s.text("name").value_or(d.server);
    vektoml_check_friendly(d.name, s.name("name"), s.line_for("name"));

    // The built-in key stands unless a file is loaded. key_file is set only after a successful
    // load, so an empty one tells vekpoll_conf_warn that no file was given.
    d.key = vekkey_builtin;
    if (auto v = s.text("key_file")) {
        vekerr err;
        if (!vekkey_load(v->c_str(), &d.key, &err))
            vektoml_fail(s.line_for("key_file"), s.name("key_file"), "%s", err.text);
        d.key_file = *v;
    }

    const vektoml_section devices = s.sub("devices", false);
    // toml++ keeps a table sorted by key, so devices are stored in the order of their names, not
    // of their lines in the file.
    for (const auto &[k, v] : devices.table) {
        const std::string key = devices.name(k.str());
        vektoml_check_name(std::string(k.str()), key, vektoml_line(v));
        vekpoll_device dev{std::string(k.str()), std::string(k.str())};
        if (v.is_string()) {
            dev.friendly = v.as_string()->get();
        } else if (const toml::table *t = v.as_table()) {
            // { name = "Gate", feedback = false, pulse = 1.5 }
            const vektoml_section ds{*t, key, vektoml_line(v)};
            std::vector<std::string_view> device_keys{"name", "feedback", "pulse"};
            device_keys.insert(device_keys.end(), conf.device_keys.begin(), conf.device_keys.end());
            ds.only(device_keys);
            dev.friendly = ds.text("name").value_or(dev.name);
            dev.feedback = ds.boolean("feedback").value_or(true);
            // A written pulse is at least 0.05 s, so zero can only mean that the key is absent;
            // 1.5 becomes 1500 ms.
            dev.pulse = ds.seconds("pulse", 0.05, 3600).value_or(std::chrono::milliseconds{0});
        } else {
            vektoml_fail(vektoml_line(v), key,
                         "must be a string, the name to show, or a table of name, feedback "
                         "and pulse");
        }
        vektoml_check_friendly(dev.friendly, key, vektoml_line(v));
        d.devices.push_back(std::move(dev));
    }
    // An absent devices table gets the default devices; one that is present but empty gets none
    // and fails the next check.
    if (!s.find("devices")) {
        for (const vektable_device &t : vektable_default) d.devices.push_back({t.name, t.name});
        d.default_devices = true;
    }
    if (d.devices.empty()) vektoml_fail(devices.line, devices.key, "names no device");
    for (const vekpoll_device &dev : d.devices) {
        // from-server-device-command must reach the daemon whole.
        const size_t len = conf.from.size() + d.server.size() + dev.name.size() + 4 + 3;
        // The 4 is for PING and the 3 for the hyphens: from "web", server "hall" and device "gate"
        // give 3 + 4 + 4 + 7 = 18. A length equal to VEKWIRE_TOKEN_MAX is refused too.
        if (len >= VEKWIRE_TOKEN_MAX)
            vektoml_fail(devices.line_for(dev.name), devices.name(dev.name),
                         "the address %s-%s-%s-PING is too long", conf.from.c_str(),
                         d.server.c_str(), dev.name.c_str());
    }
}

} // namespace

void vekpoll_conf_read(const vektoml_section &top, vekpoll_conf &conf) {
    conf.learn_table = true;
    if (auto v = top.seconds("poll_interval", 0.1, 3600)) conf.poll_interval = *v;
    if (auto v = top.seconds("timeout", 0.01, 60)) conf.timeout = *v;
    // Compared only once both are read, since either may still be at its default; equal values
    // pass.
    if (conf.timeout > conf.poll_interval) {
        // Blame a key the file holds: poll_interval when timeout is at its default.
        if (top.find("timeout"))
            vektoml_fail(top.line_for("timeout"), "timeout", "is longer than poll_interval");
        vektoml_fail(top.line_for("poll_interval"), "poll_interval",
                     "is shorter than timeout (%g s)",
                     static_cast<double>(conf.timeout.count()) / 1000);
    }
    if (auto v = top.integer("missed_replies", 1, 100)) conf.missed_replies = static_cast<int>(*v);
    if (auto v = top.seconds("lookup_interval", 1, 86400)) conf.lookup_interval = *v;
    if (auto v = top.text("from")) conf.from = *v;
    vektoml_check_name(conf.from, "from", top.line_for("from"));

    const toml::node *daemons = top.find("daemon");
    if (!daemons)
        vektoml_fail(1, "daemon", "missing: name at least one daemon in a [[daemon]] table");
    // toml++ also answers false for an empty array, so the loop below has at least one daemon, and
    // every as_table() in it is non-null.
    if (!daemons->is_array_of_tables())
        vektoml_fail(vektoml_line(*daemons), "daemon", "must be tables: [[daemon]]");
    const toml::array &list = *daemons->as_array();
    for (size_t i = 0; i < list.size(); ++i) {
        // Errors count daemons from zero: the first table is daemon[0].
        const vektoml_section s{*list[i].as_table(), "daemon[" + std::to_string(i) + "]",
                                vektoml_line(list[i])};
        vekpoll_daemon d;
        read_daemon(s, conf, d);
        conf.daemons.push_back(std::move(d));
    }
}

void vekpoll_conf_warn(const vekpoll_conf &conf, const char *program) {
    for (const vekpoll_daemon &d : conf.daemons) {
        if (d.key_file.empty())
            fprintf(stderr,
                    "%s: warning: daemon %s: no key_file, so the public built-in key: set the "
                    "daemon's key (key_file = \"/etc/vekctrl/key\")\n",
                    program, d.server.c_str());
        else if (vekkey_is_builtin(d.key))
            fprintf(stderr, "%s: warning: daemon %s: key_file %s holds the public built-in key\n",
                    program, d.server.c_str(), d.key_file.c_str());
    }
}
