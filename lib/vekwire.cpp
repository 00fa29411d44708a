/*
 * Builds, seals, checks and splits the datagrams of the protocol, and reads and writes the smaller
 * texts inside their tokens: orders, timed states and pages of the device table. Outgoing text is
 * formatted first and sealed only when it fits; incoming text is copied, its hash verified, and
 * only then split into tokens, address parts and numbers. The token and hexadecimal scanners move
 * the caller's pointer along, so the order of calls is the order of the fields. Nothing is kept
 * between calls: results go into buffers the caller owns.
 */
#include "vekwire.h"

#include "vekchar.h"
#include "vekhash.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Plain char may be signed; the character tests get unsigned values, so that a byte from 0x80 up
// does not turn negative.
const unsigned char *bytes(const char *p) {
    return reinterpret_cast<const unsigned char *>(p);
}

// Walks the address: a hyphen ends the current part and moves to the next;
// past the command, a hyphen starts the command anew. Every part is shorter
// than the address, so it fits a field of the address's size.
void split_address(const char *addr, char *from, char *to, char *device, char *command) {
    // "a-b-c-d" fills all four parts, while "a-b" never touches device and command, so the caller
    // must have cleared the fields first.
    char *parts[] = {from, to, device, command};
    size_t part = 0;
    size_t w = 0;
    for (const char *c = addr; *c; ++c) {
        if (*c == '-') {
            parts[part][w] = '\0';
            // The index stops at command. "a-b-c-d-e" therefore writes "d", goes back to its start
            // and ends with command "e"; a hyphen at the very end leaves command empty.
            if (part < 3) ++part;
            w = 0;
        } else {
            parts[part][w++] = *c;
        }
    }
    parts[part][w] = '\0';
}

// The time token: "%8s-%8s-" into stime and stick, then "%X-%X-" into time and tick.
void scan_time(vekwire_request *r) {
    const char *t = r->s_time;
    const size_t n = strnlen(t, 8);
    memcpy(r->stime, t, n);
    r->stime[n] = '\0';
    // TICK's text is taken only after a TIME of exactly eight characters. "0000abcd-1f-" gives
    // stime "0000abcd" and stick "1f-", the closing hyphen included, since up to eight characters
    // are copied whatever they are.
    if (n == 8 && t[8] == '-' && t[9] != '\0') {
        const size_t k = strnlen(t + 9, 8);
        memcpy(r->stick, t + 9, k);
        r->stick[k] = '\0';
    }

    uint32_t value;
    // The numbers are read apart from the texts above, so a TIME shorter than eight digits still
    // counts here. On an early return time and tick keep the zeros the caller set.
    if (!vekwire_scan_hex32(t, &value)) return;
    r->time = value;
    if (*t != '-') return;
    ++t;
    if (vekwire_scan_hex32(t, &value)) r->tick = value;
}

// A received datagram as a terminated text in buf (VEKWIRE_BUF_SIZE bytes),
// ending at its first NUL; false when it is longer than a datagram the
// daemon takes.
bool take(const char *datagram, size_t len, char *buf) {
    if (!datagram || len > VEKWIRE_RECV_MAX) return false;
    // The search is bounded by len because a datagram need not hold a NUL. With len at most 2047,
    // the terminator still fits in the 2048 bytes of buf.
    const size_t n = strnlen(datagram, len);
    memcpy(buf, datagram, n);
    buf[n] = '\0';
    return true;
}

} // namespace

// With max 3, "abcdef" gives "abc" and leaves p at "def", which the next call reads as a token of
// its own. When no token is found, out is not written, but p has moved past the white space.
bool vekwire_scan_token(const char *&p, char *out, size_t max) {
    while (vek_is_space(*bytes(p))) ++p;
    if (*p == '\0') return false;
    size_t n = 0;
    while (n < max && *p != '\0' && !vek_is_space(*bytes(p))) out[n++] = *p++;
    out[n] = '\0';
    return true;
}

bool vekwire_scan_hex32(const char *&p, uint32_t *value) {
    // A copy of the pointer does the walking, so a failed read leaves p where it was, even before
    // white space.
    const char *q = p;
    while (vek_is_space(*bytes(q))) ++q;
    if (!vek_is_xdigit(*bytes(q))) return false;
    uint32_t v = 0;
    bool overflow = false;
    for (; vek_is_xdigit(*bytes(q)); ++q) {
        // Above 0x0fffffff the top four bits are in use and the next shift would lose them.
        // "100000000" reaches 0x10000000 after eight digits, so the ninth marks the overflow;
        // leading zeros never do. The loop goes on, so that p ends past all the digits.
        if (v > 0x0fffffffu) overflow = true;
        v = (v << 4) | vek_xdigit_value(*bytes(q));
    }
    *value = overflow ? 0xffffffffu : v;
    p = q;
    return true;
}

int vekwire_format_request_body(char *buf, size_t size, const char *from, const char *to,
                                const char *device, const char *command, uint32_t time,
                                uint32_t tick) {
    // TIME is padded to eight digits, which scan_time needs to find TICK's text; TICK is not
    // padded. Time 0x1234 and tick 0xab end the body with "00001234-ab-".
    return snprintf(buf, size, "%s %s %s-%s-%s-%s %08x-%x-", VEKWIRE_PROTOCOL, VEKWIRE_CODE, from,
                    to, device, command, static_cast<unsigned>(time), static_cast<unsigned>(tick));
}

bool vekwire_format_request(const vekkey &key, char *buf, size_t size, const char *from,
                            const char *to, const char *device, const char *command, uint32_t time,
                            uint32_t tick) {
    const size_t capacity = std::min<size_t>(size, VEKWIRE_REPLY_CAPACITY);
    const int n = vekwire_format_request_body(buf, size, from, to, device, command, time, tick);
    // snprintf returns the length the whole body needs, so n below capacity proves that nothing
    // was cut. Only then is the body sealed, and the seal gets the same limit because the hash
    // must fit in it too.
    return n >= 0 && static_cast<size_t>(n) < capacity &&
           vekhash_seal(key, buf, static_cast<int32_t>(capacity)) == HASH_OK;
}

int vekwire_format_reply_body(char *buf, size_t size, const char *protocol, const char *result,
                              const char *s_addr, const char *state, const char *s_time) {
    // What snprintf(buf, size, "%s %s %s %s %s", ...) writes and returns,
    // without its parsing of the format on every reply.
    size_t n = 0;
    for (const char *part : {protocol, result, s_addr, state, s_time}) {
        if (n) {
            if (n < size) buf[n] = ' ';
            ++n;
        }
        const size_t len = strlen(part);
        // The test comes first because size - n is unsigned and would wrap once n has passed size.
        if (n < size) memcpy(buf + n, part, std::min(len, size - n));
        n += len;
    }
    if (size) buf[std::min(n, size - 1)] = '\0';
    // A length that int cannot hold becomes -1, which vekwire_format_reply refuses like an error
    // of snprintf.
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

bool vekwire_format_reply(const vekkey &key, char *buf, size_t size, const char *protocol,
                          const char *result, const char *s_addr, const char *state,
                          const char *s_time) {
    const size_t capacity = std::min<size_t>(size, VEKWIRE_REPLY_CAPACITY);
    const int n = vekwire_format_reply_body(buf, size, protocol, result, s_addr, state, s_time);
    // As for a request, a body that was cut is never sealed: the length test stands before the
    // call.
    return n >= 0 && static_cast<size_t>(n) < capacity &&
           vekhash_seal(key, buf, static_cast<int32_t>(capacity)) == HASH_OK;
}

void vekwire_parse_request_body(const char *body, vekwire_request *out) {
    *out = vekwire_request{};
    const char *p = body;
    // The chain stops at the first missing token and the later fields stay empty, which the two
    // splitters below accept. Nothing is judged here: a wrong protocol or code word is stored as
    // it came, for the caller to compare.
    if (vekwire_scan_token(p, out->protocol, VEKWIRE_TOKEN_MAX) &&
        vekwire_scan_token(p, out->code, VEKWIRE_TOKEN_MAX) &&
        vekwire_scan_token(p, out->s_addr, VEKWIRE_TOKEN_MAX))
        vekwire_scan_token(p, out->s_time, VEKWIRE_TOKEN_MAX);
    split_address(out->s_addr, out->from_name, out->to_name, out->device, out->command);
    scan_time(out);
}

bool vekwire_parse_request(const vekkey &key, const char *datagram, size_t len,
                           vekwire_request *out) {
    char buf[VEKWIRE_BUF_SIZE];
    // The order matters: buf is filled only when take succeeds, and no field is split before the
    // hash has verified. On false, out is untouched.
    if (!take(datagram, len, buf) || vekhash_verify(key, buf) != HASH_OK) return false;
    vekwire_parse_request_body(buf, out);
    return true;
}

bool vekwire_parse_reply(const vekkey &key, const char *datagram, size_t len, vekwire_reply *out) {
    char buf[VEKWIRE_BUF_SIZE];
    if (!take(datagram, len, buf) || vekhash_verify(key, buf) != HASH_OK) return false;
    // The fields gather in a local reply that is copied out at the end, so a refused datagram
    // leaves the caller's reply as it was.
    vekwire_reply r{};
    char protocol[VEKWIRE_TOKEN_MAX + 1];
    char extra[VEKWIRE_TOKEN_MAX + 2];
    char *const fields[] = {protocol, r.result, r.s_addr, r.state, r.s_time};
    const char *p = buf;
    for (char *field : fields) {
        // One character more than a token may have tells a longer one.
        if (!vekwire_scan_token(p, extra, VEKWIRE_TOKEN_MAX + 1) ||
            strlen(extra) > VEKWIRE_TOKEN_MAX)
            return false;
        memcpy(field, extra, strlen(extra) + 1);
    }
    // A sixth token makes the reply malformed; reading one character of it is enough to know it is
    // there.
    if (vekwire_scan_token(p, extra, 1) || strcmp(protocol, VEKWIRE_PROTOCOL) != 0) return false;
    split_address(r.s_addr, r.from_name, r.to_name, r.device, r.command);
    *out = r;
    return true;
}

bool vekwire_answers(const vekwire_reply &reply, const vekwire_request &request) {
    // Both tokens are compared as text. Two requests with the same address differ only in the time
    // token, so a sender that repeats an order needs a fresh TIME or TICK to tell the replies
    // apart.
    return strcmp(reply.s_addr, request.s_addr) == 0 && strcmp(reply.s_time, request.s_time) == 0;
}

namespace {

// A decimal number of digits only, without a leading zero, from 1 to most;
// 0 when text is none.
uint32_t positive(std::string_view text, uint32_t most) {
    // Ten digits are enough for the largest uint32_t, 4294967295, and ten nines still fit in
    // uint64_t, so the sum below cannot overflow before it is compared with most. Refusing a
    // leading zero also refuses "0", which keeps the result 0 free to mean failure.
    if (text.empty() || text.size() > 10 || text[0] == '0') return 0;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v <= most ? static_cast<uint32_t>(v) : 0;
}

// The word and the number of "WORD:N", or the word alone (number 0, and
// had_number false).
struct word_number {
    // Both views point into the text that was split, which must outlive them.
    std::string_view word;
    std::string_view number;
    bool had_number;
};
word_number split_number(std::string_view text) {
    // "ON:" is not the same as "ON": its number is empty but had_number is true, so the callers
    // refuse it instead of taking the bare word.
    const size_t colon = text.find(VEKWIRE_FOR_SEPARATOR);
    if (colon == std::string_view::npos) return {text, {}, false};
    return {text.substr(0, colon), text.substr(colon + 1), true};
}

// The position of a word is the value of its vekwire_kind (none 0, output 1, sensor 2).
// parse_entry and format_entry both rely on it, so the two lists must change together.
constexpr std::string_view KIND_WORDS[] = {"none", "switch", "sensor"};

// Leaves out the separators of an entry, a page, an address and a token, so a checked name cannot
// be split anywhere on its way.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One entry "NAME:KIND[,ATTRIBUTE...]" into out; false when it is none.
bool parse_entry(std::string_view text, vekwire_device *out) {
    *out = vekwire_device{};
    const size_t colon = text.find(':');
    // The length is tested before the copy below, which leaves room for the terminator in
    // out->name.
    if (colon == std::string_view::npos || colon == 0 || colon > VEKTABLE_NAME_MAX) return false;
    const std::string_view name = text.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), name_char)) return false;
    memcpy(out->name, name.data(), name.size());
    out->name[name.size()] = '\0';
    text.remove_prefix(colon + 1);
    size_t comma = text.find(',');
    // Without a comma the position is npos, and substr then takes the whole rest; the attribute
    // and its key below are cut the same way.
    const std::string_view kind = text.substr(0, comma);
    const auto *k = std::find(std::begin(KIND_WORDS), std::end(KIND_WORDS), kind);
    if (k == std::end(KIND_WORDS)) return false;
    out->kind = static_cast<vekwire_kind>(k - std::begin(KIND_WORDS));
    // For "FAN:switch,pulse=500,group=2" the loop sees "pulse=500", then "group=2". Order does not
    // matter, and a repeated attribute with a value overwrites the earlier one.
    while (comma != std::string_view::npos) {
        text.remove_prefix(comma + 1);
        comma = text.find(',');
        const std::string_view attribute = text.substr(0, comma);
        const size_t eq = attribute.find('=');
        const std::string_view key = attribute.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : attribute.substr(eq + 1);
        // Catches a trailing or doubled comma: "FAN:switch," leaves an empty attribute and is
        // refused.
        if (key.empty()) return false;
        if (key == "feedback") {
            out->feedback = true;
        } else if (key == "pulse") {
            if (!(out->pulse_ms = positive(value, UINT32_MAX))) return false;
        } else if (key == "group") {
            const uint32_t g = positive(value, VEK_DEVICES_MAX);
            if (!g) return false;
            out->group = static_cast<int32_t>(g);
        } else if (key == "button") {
            if (value.empty() || value.size() > VEKWIRE_BUTTON_MAX ||
                !std::all_of(value.begin(), value.end(), name_char))
                return false;
            memcpy(out->button, value.data(), value.size());
            out->button[value.size()] = '\0';
        }
        // Any other attribute is a later daemon's: passed over.
    }
    return true;
}

// An entry as the daemon writes it; its length, or 0 when it does not fit.
size_t format_entry(const vekwire_device &d, char *buf, size_t size) {
    const std::string_view kind = KIND_WORDS[static_cast<size_t>(d.kind)];
    // Each attribute starts empty and is left out when unset. ",button=" takes 8 characters, so
    // with the terminator the button text needs VEKWIRE_BUTTON_MAX + 9 bytes.
    char pulse[24] = "", group[24] = "", button[VEKWIRE_BUTTON_MAX + 9] = "";
    if (d.pulse_ms) snprintf(pulse, sizeof pulse, ",pulse=%u", static_cast<unsigned>(d.pulse_ms));
    if (d.group) snprintf(group, sizeof group, ",group=%d", static_cast<int>(d.group));
    if (*d.button) snprintf(button, sizeof button, ",button=%s", d.button);
    const int n = snprintf(buf, size, "%s:%.*s%s%s%s%s", d.name, static_cast<int>(kind.size()),
                           kind.data(), d.feedback ? ",feedback" : "", pulse, group, button);
    return n < 0 || static_cast<size_t>(n) >= size ? 0 : static_cast<size_t>(n);
}

// "K/N" takes at most this many characters, and the ";" before the entries.
constexpr size_t PAGE_HEAD = 6;

} // namespace

vekwire_device_order vekwire_read_order(const char *command) {
    // A string_view makes == compare characters, not pointers; case counts, so "on" is other.
    const std::string_view c = command;
    if (c == VEKWIRE_CMD_ON) return {vekwire_order::on, 0};
    if (c == VEKWIRE_CMD_OFF) return {vekwire_order::off, 0};
    if (c == VEKWIRE_CMD_PING) return {vekwire_order::ping, 0};
    if (c == VEKWIRE_CMD_TOGGLE) return {vekwire_order::toggle, 0};
    if (c == VEKWIRE_CMD_STATE) return {vekwire_order::state, 0};
    const word_number w = split_number(c);
    // "ON:600" gives on_for with 600 seconds. "ON:", "ON:0", "ON:060" and "ON:86401" all make
    // positive return 0 and fall through to other.
    if (w.had_number && w.word == VEKWIRE_CMD_ON)
        if (const uint32_t s = positive(w.number, VEKWIRE_FOR_MAX))
            return {vekwire_order::on_for, s};
    return {vekwire_order::other, 0};
}

bool vekwire_format_on_for(char *buf, size_t size, uint32_t seconds) {
    if (seconds < 1 || seconds > VEKWIRE_FOR_MAX) return false;
    const int n = snprintf(buf, size, "%s%c%u", VEKWIRE_CMD_ON, VEKWIRE_FOR_SEPARATOR,
                           static_cast<unsigned>(seconds));
    return n > 0 && static_cast<size_t>(n) < size;
}

bool vekwire_format_state(char *buf, size_t size, const char *state, uint32_t left_s) {
    // left_s is not checked against VEKWIRE_FOR_MAX here, yet vekwire_parse_state refuses more, so
    // the caller must keep it in range.
    const int n = left_s ? snprintf(buf, size, "%s%c%u", state, VEKWIRE_FOR_SEPARATOR,
                                    static_cast<unsigned>(left_s))
                         : snprintf(buf, size, "%s", state);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool vekwire_parse_state(const char *token, char *state, uint32_t *left_s) {
    // The cut at VEKWIRE_TOKEN_MAX bounds the word, so that it and its terminator fit in state.
    // "ON:593" gives "ON" and 593; for "ON:0" the result is false and state is not written.
    const word_number w = split_number(std::string_view(token).substr(0, VEKWIRE_TOKEN_MAX));
    *left_s = 0;
    if (w.had_number && !(*left_s = positive(w.number, VEKWIRE_FOR_MAX))) return false;
    memcpy(state, w.word.data(), w.word.size());
    state[w.word.size()] = '\0';
    return true;
}

uint32_t vekwire_read_table_request(const char *command) {
    const word_number w = split_number(command);
    if (w.word != VEKWIRE_CMD_DEVICES) return 0;
    // "DEVICES" and "DEVICES:1" both ask for page 1, though vekwire_format_table_request writes
    // only the bare word for it.
    return w.had_number ? positive(w.number, VEKWIRE_PAGES_MAX) : 1;
}

bool vekwire_format_table_request(char *buf, size_t size, uint32_t page) {
    if (page < 1 || page > VEKWIRE_PAGES_MAX) return false;
    const int n = page == 1 ? snprintf(buf, size, "%s", VEKWIRE_CMD_DEVICES)
                            : snprintf(buf, size, "%s%c%u", VEKWIRE_CMD_DEVICES,
                                       VEKWIRE_FOR_SEPARATOR, static_cast<unsigned>(page));
    return n > 0 && static_cast<size_t>(n) < size;
}

bool vekwire_format_table_page(const vekwire_device *devices, int count, uint32_t page, char *out,
                               size_t size, uint32_t *pages) {
    // Pages are cut in one walk; the one asked for is kept on the way.
    char entries[VEKWIRE_TOKEN_MAX + 1];
    size_t used = 0;
    uint32_t at = 1;
    char wanted[VEKWIRE_TOKEN_MAX + 1] = "";
    char entry[VEKWIRE_TOKEN_MAX + 1];
    for (int i = 0; i < count; ++i) {
        const size_t n = format_entry(devices[i], entry, sizeof entry);
        // An entry too long for a page of its own fails the whole table, whichever page was asked
        // for. This also ensures that an entry moved to a new page fits there.
        if (!n || PAGE_HEAD + 1 + n > VEKWIRE_TOKEN_MAX) return false;
        // used counts the ";" before each entry. With entries of 60 characters, the fourth makes 6
        // + 183 + 61 = 250 and stays; the fifth would make 311, so it opens the next page.
        if (used && PAGE_HEAD + used + 1 + n > VEKWIRE_TOKEN_MAX) {
            if (at == page) memcpy(wanted, entries, used + 1);
            ++at;
            used = 0;
        }
        entries[used] = ';';
        memcpy(entries + used + 1, entry, n + 1);
        used += 1 + n;
    }
    // The loop closes a page only when another entry overflows it, so the last page is kept here.
    // With no device, used is 0 and the terminator makes the empty page "1/1".
    if (at == page) {
        entries[used] = '\0';
        memcpy(wanted, entries, used + 1);
    }
    *pages = at;
    // The number of pages is already stored, so the caller learns it even when the page it asked
    // for does not exist.
    if (page < 1 || page > at) return false;
    const int n = snprintf(out, size, "%u/%u%s", static_cast<unsigned>(page),
                           static_cast<unsigned>(at), wanted);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool vekwire_parse_table_page(const char *token, uint32_t *page, uint32_t *pages,
                              vekwire_device *out, int max, int *count) {
    std::string_view t = token;
    if (t.size() > VEKWIRE_TOKEN_MAX) return false;
    size_t semicolon = t.find(';');
    const std::string_view head = t.substr(0, semicolon);
    const size_t slash = head.find('/');
    if (slash == std::string_view::npos) return false;
    const uint32_t k = positive(head.substr(0, slash), VEKWIRE_PAGES_MAX);
    const uint32_t n = positive(head.substr(slash + 1), VEKWIRE_PAGES_MAX);
    if (!k || !n || k > n) return false;
    // Counting in a local keeps *count unchanged on failure, but entries of out from *count on may
    // already be overwritten by then.
    int c = *count;
    while (semicolon != std::string_view::npos) {
        t.remove_prefix(semicolon + 1);
        semicolon = t.find(';');
        // Room is tested before parse_entry writes to out[c]. "1/1" has no semicolon and adds no
        // entry, while "1/1;" holds an empty entry and is refused.
        if (c >= max || !parse_entry(t.substr(0, semicolon), &out[c])) return false;
        ++c;
    }
    *page = k;
    *pages = n;
    *count = c;
    return true;
}
