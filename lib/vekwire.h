// The wire protocol, whole: the port, the sizes, the words, and both directions of the request and
// the reply. The daemon, vekctl, the test harness and every other peer use it; nothing else knows
// the layout.
//
// A request body is "vekctrl command FROM-TO-DEVICE-COMMAND TIME-TICK-", a
// reply body "vekctrl RESULT FROM-TO-DEVICE-COMMAND STATE TIME-TICK-", each
// sealed with the key the caller gives (vekhash_seal: a table key's four
// hexadecimal digits appended).
#pragma once

#include "vekchar.h"
#include "vektable.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

struct vekkey;

// The daemon's UDP port.
inline constexpr uint16_t VEKWIRE_PORT = 1962;
// A received datagram's buffer; at most VEKWIRE_RECV_MAX bytes are taken, so
// that a terminator always fits. A reply (with its hash) fits in
// VEKWIRE_REPLY_CAPACITY bytes. A token is read up to VEKWIRE_TOKEN_MAX
// characters.
enum { VEKWIRE_BUF_SIZE = 2048, VEKWIRE_RECV_MAX = 2047, VEKWIRE_REPLY_CAPACITY = 2047 };
enum { VEKWIRE_TOKEN_MAX = 254 };

// The time test: a request is carried out only when its time is at most
// this many seconds from the daemon's wall clock, either way; the replay
// guard keeps a body for as long.
inline constexpr int VEKWIRE_TIME_WINDOW = 100;

inline constexpr char VEKWIRE_PROTOCOL[] = "vekctrl";
inline constexpr char VEKWIRE_CODE[] = "command";

// Result tokens of a reply.
inline constexpr char VEKWIRE_DONE[] = "done";
inline constexpr char VEKWIRE_ERR1[] = "ERR1"; // no such device, or device not enabled
inline constexpr char VEKWIRE_ERR2[] = "ERR2"; // the device's feedback input is not active
inline constexpr char VEKWIRE_ERR3[] = "ERR3"; // command not accepted by the device
inline constexpr char VEKWIRE_UNK[] = "UNK";   // start-up value; also PING of state 2

// State tokens of a reply.
inline constexpr char VEKWIRE_ON[] = "ON";
inline constexpr char VEKWIRE_OFF[] = "OFF";
inline constexpr char VEKWIRE_UNDEFINED[] = "UNDEFINED";
inline constexpr char VEKWIRE_NA[] = "NA";

// Device and command words of a request address.
inline constexpr char VEKWIRE_CMD_ON[] = "ON";
inline constexpr char VEKWIRE_CMD_OFF[] = "OFF";
inline constexpr char VEKWIRE_CMD_PING[] = "PING";
inline constexpr char VEKWIRE_CMD_SHUTDOWN[] = "SHUTDOWN";
inline constexpr char VEKWIRE_CMD_REBOOT[] = "REBOOT";
inline constexpr char VEKWIRE_CMD_DELETE_LOG[] = "DELETE_LOG";

// Orders beyond the basic ones. A daemon that lacks one answers it as any
// command it does not take (ERR3), so an older daemon never misreads it.
inline constexpr char VEKWIRE_CMD_TOGGLE[] = "TOGGLE";   // ON when commanded off, else OFF
inline constexpr char VEKWIRE_CMD_STATE[] = "STATE";     // PING with a running timer's time left
inline constexpr char VEKWIRE_CMD_DEVICES[] = "DEVICES"; // global: a page of the device table
// "ON:N": ON for N seconds, 1 to VEKWIRE_FOR_MAX (a day).
inline constexpr char VEKWIRE_FOR_SEPARATOR = ':';
enum : uint32_t { VEKWIRE_FOR_MAX = 86400 };

// A device's command word as read.
enum class vekwire_order : uint8_t { other, on, off, ping, toggle, on_for, state };
struct vekwire_device_order {
    vekwire_order order;
    uint32_t seconds; // on_for: 1 to VEKWIRE_FOR_MAX
};
// Reads a device's command word, compared exactly as the basic words are:
// "ON:N" only with N in decimal digits, no leading zero, 1 to
// VEKWIRE_FOR_MAX; anything else is vekwire_order::other.
vekwire_device_order vekwire_read_order(const char *command);
// The command word of ON for seconds ("ON:600"); false when seconds is out
// of range or it does not fit in size bytes.
bool vekwire_format_on_for(char *buf, size_t size, uint32_t seconds);

// The state token of STATE: PING's state, and when a timer will switch the
// output off (ON for a time, a pulse), ":" and the seconds left, rounded up:
// "ON:593".
bool vekwire_format_state(char *buf, size_t size, const char *state, uint32_t left_s);
// Splits a state token of STATE or PING into its state word (out, at least
// VEKWIRE_TOKEN_MAX + 1 bytes) and the seconds left (0: no timer); false
// when the part after ":" is no number from 1 to VEKWIRE_FOR_MAX.
bool vekwire_parse_state(const char *token, char *state, uint32_t *left_s);

// The device table as peers learn it: global's DEVICES (the first page) or
// DEVICES:K (page K, from 1) answers "done" with the page as its state
// token, "K/N;ENTRY;ENTRY...", N the number of pages; a page past the last
// is answered ERR3. Each ENTRY is NAME:KIND[,ATTRIBUTE...]: KIND "switch"
// (an output), "sensor" (an input and no output) or "none"; the attributes
// "feedback" (a feedback input), "pulse=MS", "group=N" (interlock group),
// "button=MODE" (a local button or switch). A peer ignores an attribute it
// does not know, so that more can come.
enum class vekwire_kind : uint8_t { none, output, sensor };
enum { VEKWIRE_BUTTON_MAX = 15, VEKWIRE_PAGES_MAX = VEK_DEVICES_MAX };
struct vekwire_device {
    char name[VEKTABLE_NAME_MAX + 1];
    vekwire_kind kind;
    bool feedback;
    uint32_t pulse_ms;                   // 0: none
    int32_t group;                       // 0: none
    char button[VEKWIRE_BUTTON_MAX + 1]; // the mode, "" none
};
// The page a global command asks for: 1 for DEVICES, K for DEVICES:K (K in
// decimal, no leading zero, 1 to VEKWIRE_PAGES_MAX); 0 when it is no table
// request.
uint32_t vekwire_read_table_request(const char *command);
// The command word for page page ("DEVICES" for 1, "DEVICES:K" for more).
bool vekwire_format_table_request(char *buf, size_t size, uint32_t page);
// Page page of the count devices into out (size bytes, at most
// VEKWIRE_TOKEN_MAX characters are written) and the number of pages into
// *pages; false when there is no such page. Entries fill a page whole, in
// table order; a table of no device has one empty page "1/1".
bool vekwire_format_table_page(const vekwire_device *devices, int count, uint32_t page, char *out,
                               size_t size, uint32_t *pages);
// Reads a page: its number, the number of pages, and its entries appended
// to out from out[*count] on (at most max in all); false, with *count as it
// was, when the token is no well-formed page or holds more than fit.
bool vekwire_parse_table_page(const char *token, uint32_t *page, uint32_t *pages,
                              vekwire_device *out, int max, int *count);

// The one rule for a name that stands as a part of a request's address
// FROM-TO-DEVICE-COMMAND (a peer's, a daemon's, a device's): a hyphen
// separates the parts and white space the tokens, so a name holding either
// could never arrive whole. The wire carries an empty part (two hyphens side
// by side); longer than max (the caller's cap; an address token past
// VEKWIRE_TOKEN_MAX is cut) is refused. What a caller refuses besides (an
// empty name, other characters) it says beside its call.
enum class vekwire_name_fault : uint8_t { none, too_long, hyphen, space };
inline vekwire_name_fault vekwire_name_check(std::string_view name, size_t max) {
    if (name.size() > max) return vekwire_name_fault::too_long;
    for (const char ch : name) {
        if (ch == '-') return vekwire_name_fault::hyphen;
        if (vek_is_space(static_cast<unsigned char>(ch))) return vekwire_name_fault::space;
    }
    return vekwire_name_fault::none;
}

// The fields of a request. Tokens are cut at VEKWIRE_TOKEN_MAX characters;
// the address parts and the time token's parts are read as the daemon reads
// them (see vekwire_parse_request_body).
struct vekwire_request {
    char protocol[VEKWIRE_TOKEN_MAX + 1];
    char code[VEKWIRE_TOKEN_MAX + 1];
    char s_addr[VEKWIRE_TOKEN_MAX + 1]; // FROM-TO-DEVICE-COMMAND
    char s_time[VEKWIRE_TOKEN_MAX + 1]; // TIME-TICK-
    char from_name[VEKWIRE_TOKEN_MAX + 1];
    char to_name[VEKWIRE_TOKEN_MAX + 1];
    char device[VEKWIRE_TOKEN_MAX + 1];
    char command[VEKWIRE_TOKEN_MAX + 1];
    char stime[9]; // the time token's first eight characters
    char stick[9]; // up to eight characters after "TIME-", when TIME has eight
    uint32_t time; // TIME read as hexadecimal; 0 when it is no number
    uint32_t tick; // TICK read as hexadecimal; 0 when it is no number
};

// The fields of a reply.
struct vekwire_reply {
    char result[VEKWIRE_TOKEN_MAX + 1];
    char s_addr[VEKWIRE_TOKEN_MAX + 1]; // the request's address token
    char from_name[VEKWIRE_TOKEN_MAX + 1];
    char to_name[VEKWIRE_TOKEN_MAX + 1];
    char device[VEKWIRE_TOKEN_MAX + 1];
    char command[VEKWIRE_TOKEN_MAX + 1];
    char state[VEKWIRE_TOKEN_MAX + 1];
    char s_time[VEKWIRE_TOKEN_MAX + 1]; // the request's time token
};

// Reads one white-space separated token of at most max characters into out
// (max + 1 bytes), as the scanf conversion "%<max>s" does: leading white
// space is skipped and a longer token is cut, its rest left for the next
// scan. Advances p; false when the text ends before a token.
bool vekwire_scan_token(const char *&p, char *out, size_t max);

// Reads a hexadecimal number at p, white space skipped first, digits in
// either case. A value past 32 bits reads as 0xffffffff. Advances p past the
// digits; false, with p unchanged, when no digit is there. Unlike scanf's %X
// it takes no sign and no 0x prefix: the wire format carries bare digits.
bool vekwire_scan_hex32(const char *&p, uint32_t *value);

// The request body, TIME as eight hexadecimal digits, without hash. Returns
// what snprintf returns.
int vekwire_format_request_body(char *buf, size_t size, const char *from, const char *to,
                                const char *device, const char *command, uint32_t time,
                                uint32_t tick);
// The request datagram (body and hash) sealed with key in buf; false when it
// does not fit in size bytes or in a datagram the daemon takes whole.
bool vekwire_format_request(const vekkey &key, char *buf, size_t size, const char *from,
                            const char *to, const char *device, const char *command, uint32_t time,
                            uint32_t tick);

// The reply body "protocol result s_addr state s_time", without hash.
// Returns what snprintf returns.
int vekwire_format_reply_body(char *buf, size_t size, const char *protocol, const char *result,
                              const char *s_addr, const char *state, const char *s_time);
// The reply datagram sealed with key in buf (at least VEKWIRE_REPLY_CAPACITY
// bytes); false when it does not fit in VEKWIRE_REPLY_CAPACITY bytes.
bool vekwire_format_reply(const vekkey &key, char *buf, size_t size, const char *protocol,
                          const char *result, const char *s_addr, const char *state,
                          const char *s_time);

// Splits a request body (hash already cut off) into out, every field cleared
// first: protocol, code, address and time tokens; the address split at
// hyphens into from, to, device and command (past the command a hyphen
// starts the command anew); the time token into stime, stick, time and tick.
void vekwire_parse_request_body(const char *body, vekwire_request *out);
// Verifies the hash of a received request datagram of len bytes (it ends at
// its first NUL) with key and splits its body into out; false when the hash fails.
bool vekwire_parse_request(const vekkey &key, const char *datagram, size_t len,
                           vekwire_request *out);

// Verifies the hash of a received reply datagram of len bytes (it ends at its
// first NUL) with key and splits it into out; false when it is no well-formed reply:
// hash, exactly five tokens of at most VEKWIRE_TOKEN_MAX characters, the
// first the protocol word.
bool vekwire_parse_reply(const vekkey &key, const char *datagram, size_t len, vekwire_reply *out);

// True when reply answers request: it echoes the request's address token and
// time token.
bool vekwire_answers(const vekwire_reply &reply, const vekwire_request &request);
