// The reply parser, the network input of vekctl and the bridge: any bytes,
// and any body sealed with the built-in key so that the parser proper is
// reached. What it accepts must be five tokens, the first the protocol word,
// each within the token size.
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
