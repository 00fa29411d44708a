// MQTT messages into the bridge: any topic and payload, retained or not,
// with the bridge connected; the first byte chooses, the rest is split at
// the first NUL into topic and payload. An order word (ON, OFF, TOGGLE,
// ON:SECONDS) on a set topic, not retained, reaches the daemon, and nothing
// else does.
#include "vekmqtt_bridge.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

class quiet_io : public vekmqtt_io {
  public:
    void publish(const std::string &, const std::string &, bool) override {}
    size_t queued() const override { return 0; }
    void send(size_t, const char *, size_t len) override { sent += len > 0; }
    uint32_t wall_time() override { return 0x5f3a1b2c; }
    bool random(uint32_t *t, vekerr *) override {
        *t = ++tick;
        return true;
    }
    void log(const std::string &) override {}
    void error(const std::string &) override {}
    int sent = 0;
    uint32_t tick = 0;
};

vekmqtt_conf make_conf() {
    vekmqtt_conf conf;
    // Polls only once, at the start: a poll in flight would hold an order back.
    conf.poll_interval = std::chrono::hours(24 * 365 * 100);
    conf.timeout = std::chrono::seconds(1);
    vekpoll_daemon d;
    d.server = "main";
    d.key = vekkey_builtin;
    d.name = "Workshop";
    d.devices = {{"OUT1", "Heater"}, {"OUT2", "Lamp"}};
    conf.daemons.push_back(d);
    return conf;
}

const vekmqtt_conf conf = make_conf();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool retained = data[0] & 1;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t cut = rest.find('\0');
    std::string_view topic = rest.substr(0, cut), payload;
    if (cut != std::string_view::npos) payload = rest.substr(cut + 1);
    if (data[0] & 2) topic = "vekctrl/main/OUT1/set"; // often the real topic

    // One bridge for every input (a new one costs more than the message);
    // its requests run out between inputs, so each order finds it idle.
    static quiet_io io;
    static vekmqtt_bridge bridge(conf, io);
    static vekmqtt_bridge::clock::time_point now{};
    static const bool up =
        (bridge.connected(now), bridge.run(now), bridge.run(now += std::chrono::seconds(20)), true);
    (void)up;
    io.sent = 0;
    bridge.message(topic, payload, retained, now);
    const std::string word(payload);
    const vekwire_order o = word.find('\0') == std::string::npos
                                ? vekwire_read_order(word.c_str()).order
                                : vekwire_order::other;
    const bool order = !retained &&
                       (o == vekwire_order::on || o == vekwire_order::off ||
                        o == vekwire_order::toggle || o == vekwire_order::on_for) &&
                       (topic == "vekctrl/main/OUT1/set" || topic == "vekctrl/main/OUT2/set");
    if ((io.sent > 0) != order) abort();
    for (int i = 0; i < 3; ++i) bridge.run(now += std::chrono::seconds(20));
    return 0;
}
