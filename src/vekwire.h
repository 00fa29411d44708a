// The words and layouts of request and reply datagrams, shared by the daemon
// and its peers.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char VEK_PROTOCOL[] = "vekctrl";
inline constexpr char VEK_CODE[] = "command";

// Result tokens of a reply.
inline constexpr char VEK_DONE[] = "done";
inline constexpr char VEK_ERR1[] = "ERR1"; // no such device, or device not enabled
inline constexpr char VEK_ERR2[] = "ERR2"; // the device's feedback input is not active
inline constexpr char VEK_ERR3[] = "ERR3"; // command not accepted by the device
inline constexpr char VEK_UNK[] = "UNK";   // start-up value; also PING of state 2

// State tokens of a reply.
inline constexpr char VEK_ON[] = "ON";
inline constexpr char VEK_OFF[] = "OFF";
inline constexpr char VEK_UNDEFINED[] = "UNDEFINED";
inline constexpr char VEK_NA[] = "NA";

// Device and command words of a request address.
inline constexpr char VEK_GLOBAL[] = "global"; // the daemon itself
inline constexpr char VEK_CMD_ON[] = "ON";
inline constexpr char VEK_CMD_OFF[] = "OFF";
inline constexpr char VEK_CMD_PING[] = "PING";
inline constexpr char VEK_CMD_SHUTDOWN[] = "SHUTDOWN";
inline constexpr char VEK_CMD_REBOOT[] = "REBOOT";
inline constexpr char VEK_CMD_DELETE_LOG[] = "DELETE_LOG";

// Reads one white-space separated token of at most max characters into out
// (max + 1 bytes), as the scanf conversion "%<max>s" does: leading white
// space is skipped and a longer token is cut, its rest left for the next
// scan. Advances p; false when the text ends before a token.
bool vek_scan_token(const char *&p, char *out, size_t max);

// Reads a hexadecimal number at p, white space skipped first, digits in
// either case. A value past 32 bits reads as 0xffffffff. Advances p past the
// digits; false, with p unchanged, when no digit is there. Unlike scanf's %X
// it takes no sign and no 0x prefix: the wire format carries bare digits.
bool vek_scan_hex32(const char *&p, uint32_t *value);

// The reply text "protocol reply_code s_addr state s_time", without hash.
// Returns what snprintf returns.
int vek_format_reply(char *buf, size_t size, const char *protocol, const char *reply_code,
                     const char *s_addr, const char *state, const char *s_time);

// The request body "vekctrl command from-to-device-command TIME-TICK-",
// TIME as eight hexadecimal digits, without hash. Returns what snprintf returns.
int vek_format_request(char *buf, size_t size, const char *from, const char *to, const char *device,
                       const char *command, uint32_t time, uint32_t tick);
