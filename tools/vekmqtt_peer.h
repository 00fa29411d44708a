// The bridge's use of the daemon's wire protocol, in one place: a sealed
// request with what its reply must echo, and the parsed reply.
#pragma once

#include "vek_socket.h"
#include "vekctrl.h"

#include <cstddef>
#include <cstdint>

struct vekmqtt_request {
    char datagram[VEK_BUF_SIZE]; // body and hash, as sent
    size_t len;
    char addr[VEK_TOKEN_MAX + 1]; // the address token a reply echoes
    char time[VEK_TOKEN_MAX + 1]; // the time token a reply echoes
};

struct vekmqtt_reply {
    char result[VEK_TOKEN_MAX + 1];
    char addr[VEK_TOKEN_MAX + 1];
    char state[VEK_TOKEN_MAX + 1];
    char time[VEK_TOKEN_MAX + 1];
};

// Formats and hashes (with the key in use) the request from-to-device-command
// at time with tick; false when it does not fit.
bool vekmqtt_peer_request(vekmqtt_request *out, const char *from, const char *to,
                          const char *device, const char *command, uint32_t time, uint32_t tick);

// Verifies the hash (with the key in use) of a received datagram of len bytes
// and splits the reply; false when it is not a well-formed, sealed reply.
bool vekmqtt_peer_parse_reply(const char *datagram, size_t len, vekmqtt_reply *out);

// Whether reply answers request: it echoes its address and time tokens.
bool vekmqtt_peer_answers(const vekmqtt_reply &reply, const vekmqtt_request &request);
