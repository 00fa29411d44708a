#include "vekmqtt_conf.h"

#include "vekread.h"
#include "vektoml.h"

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

void read_conf(const vektoml_section &top, vekmqtt_conf &conf) {
    std::vector<std::string_view> keys = vekpoll_conf_keys;
    keys.insert(keys.end(), {"topic_prefix", "discovery_prefix", "broker"});
    top.only(keys);
    if (auto v = top.text("topic_prefix")) conf.topic_prefix = *v;
    check_topic(conf.topic_prefix, "topic_prefix", top.line_for("topic_prefix"));
    if (auto v = top.text("discovery_prefix")) conf.discovery_prefix = *v;
    check_topic(conf.discovery_prefix, "discovery_prefix", top.line_for("discovery_prefix"));
    read_broker(top.sub("broker", false), conf.broker);
    vekpoll_conf_read(top, conf);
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
