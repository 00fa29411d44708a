#include "vekmqtt_conf.h"

#include "vekread.h"
#include "vektoml.h"
#include "vekwire.h"

namespace {

// Debian's whole bundle of CAs is about 200 kB.
constexpr size_t max_ca_size = 4 << 20;

// Text that goes to the broker (client id, user name, topics): MQTT's
// strings hold no control character (U+0000 to U+001F, U+007F to U+009F),
// and libmosquitto refuses them when the client is set up.
void check_mqtt_text(const std::string &value, const std::string &key, uint32_t line) {
    for (size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        const bool c1 = c == 0xc2 && i + 1 < value.size() &&
                        static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(value[i + 1]) <= 0x9f;
        if (c < 0x20 || c == 0x7f || c1)
            vektoml_fail(line, key, "'%s' holds a control character, which MQTT refuses",
                         vektoml_shown(value).c_str());
    }
}

// A topic level or prefix: MQTT's wildcards and empty levels are refused.
void check_topic(const std::string &value, const std::string &key, uint32_t line) {
    check_mqtt_text(value, key, line);
    if (value.empty() || value.front() == '/' || value.back() == '/' ||
        value.find("//") != std::string::npos ||
        value.find_first_of(std::string("+#\0", 3)) != std::string::npos)
        vektoml_fail(line, key, "'%s' is not a topic prefix: no '+', '#' or empty level",
                     vektoml_shown(value).c_str());
}

void read_broker(const vektoml_section &s, vekmqtt_broker &b) {
    s.only({"host", "port", "client_id", "username", "password_file", "ca_file", "keepalive"});
    if (auto v = s.text("host")) b.host = *v;
    if (b.host.empty()) vektoml_fail(s.line_for("host"), s.name("host"), "empty");
    if (auto v = s.integer("port", 1, 65535)) b.port = static_cast<uint16_t>(*v);
    if (auto v = s.text("client_id")) b.client_id = *v;
    if (b.client_id.empty() || b.client_id.size() > 64)
        vektoml_fail(s.line_for("client_id"), s.name("client_id"), "must have 1 to 64 characters");
    check_mqtt_text(b.client_id, s.name("client_id"), s.line_for("client_id"));
    if (auto v = s.integer("keepalive", 5, 3600)) b.keepalive = static_cast<int>(*v);
    if (auto v = s.text("username")) b.username = *v;
    check_mqtt_text(b.username, s.name("username"), s.line_for("username"));
    if (auto v = s.text("password_file")) {
        const uint32_t line = s.line_for("password_file");
        if (b.username.empty()) vektoml_fail(line, s.name("password_file"), "needs a username");
        b.password_file = *v;
        b.password = vektoml_read_secret(*v, s.name("password_file"), line);
    }
    if (auto v = s.text("ca_file")) {
        // Read here only to be checked: the TLS library reads it again.
        std::string text;
        vekerr err;
        if (!vekread_file(v->c_str(), max_ca_size, vekread_access::any, &text, &err))
            vektoml_fail(s.line_for("ca_file"), s.name("ca_file"), "%s", err.text);
        // Else every connect would fail, for ever, and only at the connect.
        if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            vektoml_fail(s.line_for("ca_file"), s.name("ca_file"), "%s: no PEM certificate in it",
                         v->c_str());
        b.ca_file = *v;
    }
}

std::string read_icon(const vektoml_section &s) {
    std::string icon = s.text("icon").value_or("");
    // Home Assistant's icons are "mdi:NAME".
    if (!icon.empty() &&
        (!icon.starts_with("mdi:") || icon.size() == 4 || icon.size() > 64 ||
         icon.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-:") != std::string::npos))
        vektoml_fail(s.line_for("icon"), s.name("icon"), "'%s' is no icon such as mdi:water-pump",
                     vektoml_shown(icon).c_str());
    return icon;
}

std::string read_device_class(const vektoml_section &s) {
    std::string v = s.text("device_class").value_or("");
    if (v.size() > 32 || v.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
        vektoml_fail(s.line_for("device_class"), s.name("device_class"),
                     "'%s' is no device class such as garage or outlet", vektoml_shown(v).c_str());
    return v;
}

// What vekpoll leaves to the bridge: device_class and icon of a device, the covers.
void read_extra(const vektoml_section &s, vekmqtt_daemon_extra &extra) {
    const vektoml_section devices = s.sub("devices", false);
    for (const auto &[k, v] : devices.table) {
        const toml::table *t = v.as_table();
        if (!t) continue;
        const vektoml_section ds{*t, devices.name(k.str()), vektoml_line(v)};
        vekmqtt_entity e{read_device_class(ds), read_icon(ds)};
        if (!e.device_class.empty() || !e.icon.empty()) extra.devices[std::string(k.str())] = e;
    }
    const vektoml_section covers = s.sub("covers", false);
    for (const auto &[k, v] : covers.table) {
        const std::string key = covers.name(k.str());
        const toml::table *t = v.as_table();
        if (!t)
            vektoml_fail(vektoml_line(v), key,
                         "must be a table: { open = \"UP\", close = \"DOWN\" } or "
                         "{ press = \"GATE\" }");
        const vektoml_section cs{*t, key, vektoml_line(v)};
        cs.only({"name", "open", "close", "press", "feedback", "run", "device_class", "icon"});
        vekmqtt_cover c;
        c.id = std::string(k.str());
        vektoml_check_name(c.id, key, cs.line);
        c.name = cs.text("name").value_or(c.id);
        vektoml_check_friendly(c.name, cs.name("name"), cs.line_for("name"));
        for (auto [field, part] :
             {std::pair{&c.open, "open"}, {&c.close, "close"}, {&c.press, "press"}}) {
            *field = cs.text(part).value_or("");
            if (!field->empty()) vektoml_check_name(*field, cs.name(part), cs.line_for(part));
        }
        const bool motor = !c.open.empty() || !c.close.empty();
        if (motor == !c.press.empty() || (motor && (c.open.empty() || c.close.empty())))
            vektoml_fail(cs.line, key, "names either open and close (a motor) or press (a door)");
        if (motor && c.open == c.close)
            vektoml_fail(cs.line_for("close"), cs.name("close"), "is also open");
        if (const auto f = cs.text("feedback")) {
            if (c.press.empty() || (*f != "closed" && *f != "open"))
                vektoml_fail(cs.line_for("feedback"), cs.name("feedback"),
                             "a door's feedback is active when \"closed\" or \"open\"");
            c.active_open = *f == "open";
        }
        if (const auto r = cs.integer("run", 1, VEKWIRE_FOR_MAX)) {
            if (!motor) vektoml_fail(cs.line_for("run"), cs.name("run"), "is for a motor");
            c.run_s = static_cast<uint32_t>(*r);
        }
        c.device_class = read_device_class(cs);
        c.icon = read_icon(cs);
        for (const vekmqtt_cover &o : extra.covers) {
            for (const std::string *n : {&c.open, &c.close, &c.press}) {
                if (!n->empty() && (*n == o.open || *n == o.close || *n == o.press))
                    vektoml_fail(cs.line, key, "%s is also in cover %s", n->c_str(), o.id.c_str());
            }
        }
        extra.covers.push_back(std::move(c));
    }
}

void read_conf(const vektoml_section &top, vekmqtt_conf &conf) {
    std::vector<std::string_view> keys = vekpoll_conf_keys;
    keys.insert(keys.end(),
                {"topic_prefix", "discovery_prefix", "broker", "status_topic", "heartbeat"});
    top.only(keys);
    if (auto v = top.text("status_topic")) {
        conf.status_topic = *v;
        check_topic(conf.status_topic, "status_topic", top.line_for("status_topic"));
    }
    if (auto v = top.seconds("heartbeat", 0, 3600)) {
        if (v->count() != 0 && *v < std::chrono::milliseconds(500))
            vektoml_fail(top.line_for("heartbeat"), "heartbeat", "is 0 (off) or 0.5 to 3600 s");
        conf.heartbeat = *v;
    }
    if (auto v = top.text("topic_prefix")) conf.topic_prefix = *v;
    check_topic(conf.topic_prefix, "topic_prefix", top.line_for("topic_prefix"));
    if (auto v = top.text("discovery_prefix")) conf.discovery_prefix = *v;
    check_topic(conf.discovery_prefix, "discovery_prefix", top.line_for("discovery_prefix"));
    read_broker(top.sub("broker", false), conf.broker);
    vekpoll_conf_read(top, conf);
    const toml::array &list = *top.find("daemon")->as_array();
    for (size_t i = 0; i < list.size(); ++i) {
        const vektoml_section s{*list[i].as_table(), "daemon[" + std::to_string(i) + "]",
                                vektoml_line(list[i])};
        read_extra(s, conf.extras.emplace_back());
    }
}

} // namespace

bool vekmqtt_conf_load(const std::string &path, vekmqtt_conf *out, vekerr *err) {
    vekmqtt_conf conf;
    if (!vektoml_load(
            path, [&](const vektoml_section &top) { read_conf(top, conf); }, err))
        return false;
    *out = std::move(conf);
    return true;
}

bool vekmqtt_conf_parse(std::string_view text, const std::string &path, vekmqtt_conf *out,
                        vekerr *err) {
    vekmqtt_conf conf;
    if (!vektoml_parse(
            text, path, [&](const vektoml_section &top) { read_conf(top, conf); }, err))
        return false;
    *out = std::move(conf);
    return true;
}
