// The reply parser, the network input of vekctl and the bridge: any bytes,
// and any body sealed with the built-in key so that the parser proper is
// reached. What it accepts must be five tokens, the first the protocol word,
// each within the token size. Its state token is read as a page of the
// device table and as STATE's answer too: the devices of a page read are
// written again in pages within a token that read as the same devices.
#include "vekhash.h"
#include "vekkey.h"
#include "vekwire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(const vekwire_reply &r) {
    for (const char *t : {r.result, r.s_addr, r.state, r.s_time})
        if (std::strlen(t) > VEKWIRE_TOKEN_MAX) abort();
    char state[VEKWIRE_TOKEN_MAX + 1];
    uint32_t left = 0;
    if (vekwire_parse_state(r.state, state, &left) && left > VEKWIRE_FOR_MAX) abort();

    vekwire_device devices[VEK_DEVICES_MAX];
    int count = 0;
    uint32_t page = 0, pages = 0;
    if (!vekwire_parse_table_page(r.state, &page, &pages, devices, VEK_DEVICES_MAX, &count)) return;
    if (page < 1 || page > pages || pages > VEKWIRE_PAGES_MAX) abort();
    char again[VEKWIRE_TOKEN_MAX + 1];
    uint32_t again_pages = 0;
    vekwire_device back[VEK_DEVICES_MAX];
    int back_count = 0;
    uint32_t p = 0, n = 0;
    // Written again, the devices page whole and read back the same.
    if (!vekwire_format_table_page(devices, count, 1, again, sizeof again, &again_pages)) abort();
    for (uint32_t k = 1; k <= again_pages; ++k)
        if (!vekwire_format_table_page(devices, count, k, again, sizeof again, &again_pages) ||
            std::strlen(again) > VEKWIRE_TOKEN_MAX ||
            !vekwire_parse_table_page(again, &p, &n, back, VEK_DEVICES_MAX, &back_count))
            abort();
    if (back_count != count) abort();
    for (int i = 0; i < count; ++i)
        if (std::strcmp(back[i].name, devices[i].name) != 0 || back[i].kind != devices[i].kind ||
            back[i].feedback != devices[i].feedback || back[i].pulse_ms != devices[i].pulse_ms ||
            back[i].group != devices[i].group ||
            std::strcmp(back[i].button, devices[i].button) != 0)
            abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > VEKWIRE_RECV_MAX) return 0;
    char buf[VEKWIRE_BUF_SIZE];
    std::memcpy(buf, data, size);
    buf[size] = '\0';
    vekwire_reply reply;
    if (vekwire_parse_reply(vekkey_builtin, buf, size, &reply)) check(reply);

    // The same bytes as a body, sealed.
    const size_t body = strnlen(buf, size);
    if (body + 8 > sizeof buf) return 0;
    if (vekhash_seal(vekkey_builtin, buf, sizeof buf) != 0) return 0;
    if (vekwire_parse_reply(vekkey_builtin, buf, std::strlen(buf), &reply)) {
        check(reply);
        if (std::strcmp(reply.s_addr, "") == 0) abort(); // five tokens: none is empty
    }
    return 0;
}
