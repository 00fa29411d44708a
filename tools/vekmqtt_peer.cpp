/*
 * Builds and checks the bridge's datagrams as text tokens closed by a hash. The request builder
 * reads its own text back and keeps the tokens a reply has to repeat; the parser splits a verified
 * reply into tokens of the same kind, and the matcher compares the two as strings. A request must
 * therefore be kept until its reply has been matched.
 */
#include "vekmqtt_peer.h"

#include "vekhash.h"
#include "vekwire.h"

#include <cstring>

bool vekmqtt_peer_request(vekmqtt_request *out, const char *from, const char *to,
                          const char *device, const char *command, uint32_t time, uint32_t tick) {
    char *buf = out->datagram;
    const int n =
        vek_format_request(buf, sizeof out->datagram, from, to, device, command, time, tick);
    if (n < 0 || n >= VEK_REPLY_CAPACITY - 4) return false;
    const char *p = buf;
    char tok[VEK_TOKEN_MAX + 1];
    // The third and fourth tokens are copied from the formatted text, not from the arguments, so
    // they match what goes on the wire.
    for (int i = 1; i <= 4; ++i) {
        if (!vek_scan_token(p, tok, VEK_TOKEN_MAX)) return false;
        if (i == 3) std::strcpy(out->addr, tok);
        if (i == 4) std::strcpy(out->time, tok);
    }
    // A name the daemon would cut or split could never be echoed back.
    if (std::strlen(out->addr) == VEK_TOKEN_MAX) return false;
    if (vekhash_append(buf, VEK_REPLY_CAPACITY) != HASH_OK) return false;
    out->len = std::strlen(buf);
    return true;
}

bool vekmqtt_peer_parse_reply(const char *datagram, size_t len, vekmqtt_reply *out) {
    if (len == 0 || len > VEK_RECV_MAX) return false;
    char text[VEK_BUF_SIZE];
    std::memcpy(text, datagram, len);
    text[len] = '\0';
    // Verified before a token is read, so out stays untouched when the hash is wrong.
    if (vekhash_test(text) != HASH_OK) return false;
    const char *p = text;
    char protocol[VEK_TOKEN_MAX + 1], extra[VEK_TOKEN_MAX + 1];
    if (!vek_scan_token(p, protocol, VEK_TOKEN_MAX) || std::strcmp(protocol, VEK_PROTOCOL) != 0)
        return false;
    if (!vek_scan_token(p, out->result, VEK_TOKEN_MAX) ||
        !vek_scan_token(p, out->addr, VEK_TOKEN_MAX) ||
        !vek_scan_token(p, out->state, VEK_TOKEN_MAX) ||
        !vek_scan_token(p, out->time, VEK_TOKEN_MAX))
        return false;
    return !vek_scan_token(p, extra, VEK_TOKEN_MAX);
}

bool vekmqtt_peer_answers(const vekmqtt_reply &reply, const vekmqtt_request &request) {
    return std::strcmp(reply.addr, request.addr) == 0 && std::strcmp(reply.time, request.time) == 0;
}
