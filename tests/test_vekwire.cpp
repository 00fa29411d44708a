/*
 * Checks the text protocol spoken between daemon and clients, from single tokens and hexadecimal
 * numbers up to whole sealed datagrams, names, orders and device tables. Most tests are tables of
 * inputs with the expected result, and where a formatter and a parser belong together, the output
 * of one is fed to the other. Worked examples pin the exact bytes on the wire, so a change that
 * breaks them also breaks talk with programs already running. Datagrams meant to fail for their
 * layout are given a correct hash first, so that the hash cannot be what refuses them.
 */
#include "vekhash.h"
#include "vekkey.h"
#include "vekwire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Spelt out instead of calling isspace, whose answer depends on the locale. It takes values from 1
// to 255, not a char that may be negative.
bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_xdigit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scanner moves p past what it has read, so repeated calls walk through the text. With a limit
// of 4, cdefg comes out as cdef and then g: the excess is left for the next call, not dropped.
TEST(ScanToken, ReadsTokensAsPercentSDoes) {
    const char *text = " \t ab\r\ncdefg\v\f\n";
    const char *p = text;
    char out[8];
    ASSERT_TRUE(vekwire_scan_token(p, out, 4));
    EXPECT_STREQ(out, "ab");
    ASSERT_TRUE(vekwire_scan_token(p, out, 4));
    EXPECT_STREQ(out, "cdef");
    ASSERT_TRUE(vekwire_scan_token(p, out, 4));
    EXPECT_STREQ(out, "g");
    // White space alone is left, and that makes no token.
    EXPECT_FALSE(vekwire_scan_token(p, out, 4));
    p = "";
    EXPECT_FALSE(vekwire_scan_token(p, out, 4));
}

// Exactly the six white-space characters separate tokens, whatever the
// signedness of char.
TEST(ScanToken, SeparatorsAreTheSixWhiteSpaceCharacters) {
    // Starts at 1 because a zero byte would end the string. Values from 128 up become negative
    // where char is signed, which is the case a careless comparison gets wrong.
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char text[] = {'a', static_cast<char>(c), 'b', '\0'};
        const char *p = text;
        char out[8];
        ASSERT_TRUE(vekwire_scan_token(p, out, 4));
        EXPECT_EQ(std::string(out), is_space(c) ? "a" : std::string(text));
    }
}

// Too large a number sticks at 0xffffffff instead of wrapping, and its digits are still consumed
// to the end: 100000000 is 2 to the 32nd and uses all 9 characters. Leading zeros do not count
// towards overflow. There is no 0x prefix, so 0x1a reads as 0 and stops at the x.
TEST(ScanHex32, Numbers) {
    struct {
        const char *text;
        uint32_t value;
        size_t used; // characters consumed
    } cases[] = {
        {"5f3a1b2c-1a-", 0x5f3a1b2c, 8},
        {"5F3A1B2C", 0x5f3a1b2c, 8},
        {" \t\n\v\f\r1a-", 0x1a, 8},
        {"0", 0, 1},
        {"ffffffff", 0xffffffff, 8},
        {"fffffffe", 0xfffffffe, 8},
        {"000000000000001a", 0x1a, 16},
        {"100000000", 0xffffffff, 9},
        {"123456789abcdef0123456789", 0xffffffff, 25},
        {"0x1a", 0, 1},
        {"9:", 9, 1},
        {"Fg", 15, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        uint32_t value = 12345;
        ASSERT_TRUE(vekwire_scan_hex32(p, &value));
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.used);
    }
}

TEST(ScanHex32, NoNumberLeavesValueAndPosition) {
    // 0xa0 (octal 240) is white space in some locales, never here.
    const char *texts[] = {"", " \t", "-1a", "+1a", "g1", "\2401", " -"};
    // An octal escape takes at most three digits, so "\2401" is the byte 0xa0 followed by the
    // digit 1.
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const char *p = text;
        uint32_t value = 12345;
        EXPECT_FALSE(vekwire_scan_hex32(p, &value));
        // On failure even the white space already skipped is given back, as the texts that begin
        // with a space show. A caller can try another reading from the same place.
        EXPECT_EQ(p, text);
        EXPECT_EQ(value, 12345u);
    }
}

TEST(ScanHex32, DigitsAreExactlyTheHexadecimalOnes) {
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char text[] = {static_cast<char>(c), '\0'};
        const char *p = text;
        uint32_t value = 99;
        const bool digit = is_xdigit(c);
        EXPECT_EQ(vekwire_scan_hex32(p, &value), digit);
        if (digit) {
            // The library's own conversion supplies the expected value, and it is asked just for
            // characters that are digits.
            EXPECT_EQ(value, static_cast<uint32_t>(strtoul(text, nullptr, 16)));
        }
    }
}

// Both bodies end in the hyphen after the tick, where the hash is to be attached. The numbers are
// written in lower-case hexadecimal without padding, so 0x1a becomes 1a.
TEST(Layouts, WorkedExample) {
    char buf[128];
    vekwire_format_request_body(buf, sizeof buf, "panel", "main", "OUT1", "ON", 0x5f3a1b2c, 0x1a);
    EXPECT_STREQ(buf, "vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-");
    vekwire_format_reply_body(buf, sizeof buf, "vekctrl", "done", "panel-main-OUT1-ON", "ON",
                              "5f3a1b2c-1a-");
    EXPECT_STREQ(buf, "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-");
}

// The time token keeps its capitals and the address its extra hyphen: both are copied as text, not
// parsed and written again. The sender compares them as text, so a tidied spelling would no longer
// match.
TEST(Layouts, ReplyEchoesTheWholeAddressAndTimeToken) {
    char buf[128];
    vekwire_format_reply_body(buf, sizeof buf, "vekctrl", "ERR3", "a-main-OUT1-OFF-ON", "UNDEFINED",
                              "5F3A1B2C-1A-");
    EXPECT_STREQ(buf, "vekctrl ERR3 a-main-OUT1-OFF-ON UNDEFINED 5F3A1B2C-1A-");
}

// In every buffer size, short of the reply and past it, what snprintf with
// "%s %s %s %s %s" writes and returns: cut, never overrun, the full length.
TEST(Layouts, ReplyInAShortBufferIsCutAsSnprintfCutsIt) {
    const char *parts[] = {"vekctrl", "done", "panel-main-OUT1-ON", "", "5f3a1b2c-1a-"};
    // The full reply has 45 characters and needs 46 bytes, so the sizes run from nothing at all to
    // a few bytes more than enough. The empty fourth part leaves two spaces side by side.
    for (size_t size = 0; size < 52; ++size) {
        char got[64], want[64];
        // The filler makes stray writes visible: all 64 bytes are compared below, including those
        // beyond the size that was passed.
        memset(got, '#', sizeof got);
        memset(want, '#', sizeof want);
        const int n =
            vekwire_format_reply_body(got, size, parts[0], parts[1], parts[2], parts[3], parts[4]);
        const int m = snprintf(want, size, "%s %s %s %s %s", parts[0], parts[1], parts[2], parts[3],
                               parts[4]);
        EXPECT_EQ(n, m) << size;
        EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << size;
    }
}

// The sealed datagrams, with the built-in key's hashes.
const std::string worked_request = "vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-aed7";
// The last four characters are the hash, attached directly to the hyphen that ends the time token.
const std::string worked_reply = "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-2125";

// Makes a datagram with a valid hash out of any body, well formed or not. The 5 added bytes hold
// the four digits of the hash and a terminating NUL.
std::string sealed(std::string body) {
    body.resize(body.size() + 5);
    EXPECT_EQ(vekhash_append(body.data(), static_cast<int32_t>(body.size())), HASH_OK);
    // Going through c_str() ends the string at the first NUL, so the terminator does not become
    // part of the datagram.
    return body.c_str();
}

TEST(Request, FormatsAndParsesTheWorkedExample) {
    char buf[VEKWIRE_BUF_SIZE];
    ASSERT_TRUE(vekwire_format_request(vekkey_builtin, buf, sizeof buf, "panel", "main", "OUT1",
                                       "ON", 0x5f3a1b2c, 0x1a));
    EXPECT_EQ(buf, worked_request);

    vekwire_request r;
    // The parser keeps the time twice: as text, where stick retains its hyphen, and as the numbers
    // time and tick.
    ASSERT_TRUE(vekwire_parse_request(vekkey_builtin, buf, strlen(buf), &r));
    EXPECT_STREQ(r.protocol, "vekctrl");
    EXPECT_STREQ(r.code, "command");
    EXPECT_STREQ(r.s_addr, "panel-main-OUT1-ON");
    EXPECT_STREQ(r.s_time, "5f3a1b2c-1a-");
    EXPECT_STREQ(r.from_name, "panel");
    EXPECT_STREQ(r.to_name, "main");
    EXPECT_STREQ(r.device, "OUT1");
    EXPECT_STREQ(r.command, "ON");
    EXPECT_STREQ(r.stime, "5f3a1b2c");
    EXPECT_STREQ(r.stick, "1a-");
    EXPECT_EQ(r.time, 0x5f3a1b2cu);
    EXPECT_EQ(r.tick, 0x1au);

    // Flipping the lowest bit turns the final 7 into a 6, still a valid digit, so the datagram is
    // refused for the value of its hash and not for its form.
    buf[strlen(buf) - 1] ^= 1;
    EXPECT_FALSE(vekwire_parse_request(vekkey_builtin, buf, strlen(buf), &r)) << "a wrong hash";
}

TEST(Request, ThatCannotFitIsNotFormatted) {
    char small[32];
    EXPECT_FALSE(vekwire_format_request(vekkey_builtin, small, sizeof small, "panel", "main",
                                        "OUT1", "ON", 0, 0));
    // A datagram the daemon could not take whole.
    const std::string from(2040, 'f');
    // The buffer has ample room this time, so the refusal comes from the limit on a datagram
    // rather than from the space given.
    char buf[4096];
    EXPECT_FALSE(vekwire_format_request(vekkey_builtin, buf, sizeof buf, from.c_str(), "main",
                                        "OUT1", "ON", 0, 0));
}

TEST(Reply, FormatsAndParsesTheWorkedExample) {
    char buf[VEKWIRE_BUF_SIZE];
    ASSERT_TRUE(vekwire_format_reply(vekkey_builtin, buf, sizeof buf, "vekctrl", "done",
                                     "panel-main-OUT1-ON", "ON", "5f3a1b2c-1a-"));
    EXPECT_EQ(buf, worked_reply);

    vekwire_reply r;
    // The command is taken from the echoed address and the state from the token after it. They
    // agree here, but an error reply shows that they need not.
    ASSERT_TRUE(vekwire_parse_reply(vekkey_builtin, buf, strlen(buf), &r));
    EXPECT_STREQ(r.result, "done");
    EXPECT_STREQ(r.s_addr, "panel-main-OUT1-ON");
    EXPECT_STREQ(r.from_name, "panel");
    EXPECT_STREQ(r.to_name, "main");
    EXPECT_STREQ(r.device, "OUT1");
    EXPECT_STREQ(r.command, "ON");
    EXPECT_STREQ(r.state, "ON");
    EXPECT_STREQ(r.s_time, "5f3a1b2c-1a-");
}

TEST(Reply, OnlyAWellFormedReplyParses) {
    // The token is longer than the parser accepts, although the datagram as a whole is short
    // enough.
    const std::string token255(255, 't');
    // Each refused row has one thing wrong. The overlong datagram, for one, still has five tokens
    // and a right hash, with 2040 spaces as its sole fault. The junk after the NUL is built with
    // an explicit length, since a plain literal would end at the NUL.
    const struct {
        const char *what;
        std::string datagram;
        bool parses;
    } cases[] = {
        {"worked example", worked_reply, true},
        {"bytes after a NUL are not part of it", worked_reply + std::string("\0junk", 5), true},
        {"address of many hyphens", sealed("vekctrl ERR3 a-main-OUT1-OFF-ON UNDEFINED 5f-1-"),
         true},
        {"wrong hash", "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-2126", false},
        {"no hash", "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-", false},
        {"a request", worked_request, false},
        {"four tokens", sealed("vekctrl done panel-main-OUT1-ON ON"), false},
        {"six tokens", sealed("vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a- more"), false},
        {"another protocol", sealed("vekctrl2 done panel-main-OUT1-ON ON 5f3a1b2c-1a-"), false},
        {"a token longer than the daemon reads",
         sealed("vekctrl done " + token255 + " ON 5f3a1b2c-1a-"), false},
        {"longer than a datagram the daemon takes",
         sealed("vekctrl done a-b-c-d" + std::string(2040, ' ') + "ON 5f-1-"), false},
    };
    for (const auto &c : cases) {
        vekwire_reply r;
        EXPECT_EQ(vekwire_parse_reply(vekkey_builtin, c.datagram.data(), c.datagram.size(), &r),
                  c.parses)
            << c.what;
    }
}

TEST(Reply, AnswersTheRequestWhoseAddressAndTimeItEchoes) {
    vekwire_request q;
    ASSERT_TRUE(
        vekwire_parse_request(vekkey_builtin, worked_request.data(), worked_request.size(), &q));
    // What the reply says does not matter: an ERR2 answers the request as well as a done. The
    // address and time token must match as text, so 1a without its final hyphen is refused
    // although the number is the same.
    const struct {
        std::string reply;
        bool answers;
    } cases[] = {
        {worked_reply, true},
        {sealed("vekctrl ERR2 panel-main-OUT1-ON UNDEFINED 5f3a1b2c-1a-"), true},
        {sealed("vekctrl done panel-main-OUT1-OFF OFF 5f3a1b2c-1a-"), false},
        {sealed("vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1b-"), false},
        {sealed("vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a"), false},
    };
    for (const auto &c : cases) {
        vekwire_reply r;
        // Every reply here has to parse, so that a false below can come from the comparison alone.
        ASSERT_TRUE(vekwire_parse_reply(vekkey_builtin, c.reply.data(), c.reply.size(), &r))
            << c.reply;
        EXPECT_EQ(vekwire_answers(r, q), c.answers) << c.reply;
    }
}

} // namespace

// The one rule for a name in an address, and what it means on the wire: a
// name it passes arrives whole as the daemon's to_name; one it refuses for
// its characters never does.
TEST(Name, TheRuleIsWhatArrivesWhole) {
    using f = vekwire_name_fault;
    // The limit is passed in by the caller, so 32 is allowed and 33 is not. Length is judged
    // first, then the characters from left to right: "a b-c" is reported for its space and "a-b c"
    // for its hyphen.
    const struct {
        std::string name;
        size_t max;
        f fault;
    } cases[] = {
        {"main", 32, f::none},
        {"", 32, f::none}, // two hyphens side by side: an empty part
        {"a_b9", 32, f::none},
        {"\xc3\xa9t\xc3\xa9", 32, f::none}, // bytes past 127 are no white space
        {"x\x01y", 32, f::none},            // nor is a control byte other than the six
        {std::string(32, 'n'), 32, f::none},
        {std::string(33, 'n'), 32, f::too_long},
        {std::string(300, '-'), 254, f::too_long}, // the length first, as callers report
        {"north-wing", 32, f::hyphen},
        {"-", 32, f::hyphen},
        {"main-", 32, f::hyphen},
        {"a b", 32, f::space},
        {"a\tb", 32, f::space},
        {"a\nb", 32, f::space},
        {"a\vb", 32, f::space},
        {"a\fb", 32, f::space},
        {"main\r", 32, f::space},
        {"a b-c", 32, f::space}, // the first fault found
        {"a-b c", 32, f::hyphen},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vekwire_name_check(c.name, c.max), c.fault);
        // A name over the caller's limit may still arrive whole, so the comparison on the wire
        // proves nothing about it.
        if (c.fault == f::too_long) continue;
        char body[VEKWIRE_BUF_SIZE];
        ASSERT_GT(vekwire_format_request_body(body, sizeof body, "p", c.name.c_str(), "OUT1", "ON",
                                              0x5f3a1b2c, 0x1a),
                  0);
        vekwire_request q;
        // The result of the parse is not checked, because a bad name may also spoil the rest of
        // the body. What counts is the to_name that comes out.
        vekwire_parse_request_body(body, &q);
        // A hyphen shifts the parts: p-north-wing-OUT1-ON cannot be told from one addressed to
        // north with wing as its device. White space instead ends the token in the middle of the
        // address.
        EXPECT_EQ(q.to_name == c.name, c.fault == f::none) << q.to_name;
    }
}

TEST(Orders, DeviceCommandWords) {
    using o = vekwire_order;
    // The number after ON: runs from 1 to 86400 in plain digits. A leading zero, sign or unit
    // makes the whole word other, never a plain ON, so a damaged time cannot switch something on
    // for good. 4294967297 is 2 to the 32nd plus 1 and would pass as 1 if it wrapped.
    const struct {
        const char *word;
        o order;
        uint32_t seconds;
    } cases[] = {
        {"ON", o::on, 0},
        {"OFF", o::off, 0},
        {"PING", o::ping, 0},
        {"TOGGLE", o::toggle, 0},
        {"STATE", o::state, 0},
        {"ON:1", o::on_for, 1},
        {"ON:600", o::on_for, 600},
        {"ON:86400", o::on_for, 86400},
        // Compared exactly, as the basic words are.
        {"on", o::other, 0},
        {"toggle", o::other, 0},
        {"ON ", o::other, 0},
        {"ON:", o::other, 0},
        {"ON:0", o::other, 0},
        {"ON:0600", o::other, 0},
        {"ON:86401", o::other, 0},
        {"ON:+5", o::other, 0},
        {"ON:-5", o::other, 0},
        {"ON:5s", o::other, 0},
        {"ON:4294967297", o::other, 0},
        {"ON:99999999999", o::other, 0},
        {"OFF:5", o::other, 0},
        {"ON:5:5", o::other, 0},
        {"", o::other, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        const vekwire_device_order r = vekwire_read_order(c.word);
        EXPECT_EQ(r.order, c.order);
        EXPECT_EQ(r.seconds, c.seconds);
    }
    char buf[16];
    ASSERT_TRUE(vekwire_format_on_for(buf, sizeof buf, 600));
    EXPECT_STREQ(buf, "ON:600");
    EXPECT_FALSE(vekwire_format_on_for(buf, sizeof buf, 0));
    EXPECT_FALSE(vekwire_format_on_for(buf, sizeof buf, VEKWIRE_FOR_MAX + 1));
    // The text has six characters, so six bytes leave no room for the NUL. The answer is false
    // rather than a shortened ON:60, which would be a valid order for another time.
    EXPECT_FALSE(vekwire_format_on_for(buf, 6, 600)); // "ON:600" needs 7 bytes
}

TEST(Orders, StateTokenWithTheTimeLeft) {
    char buf[VEKWIRE_TOKEN_MAX + 1];
    ASSERT_TRUE(vekwire_format_state(buf, sizeof buf, "ON", 593));
    EXPECT_STREQ(buf, "ON:593");
    // Zero stands for no time left to report and is written without a colon. The parser in turn
    // refuses ON:0, so there is one spelling for it.
    ASSERT_TRUE(vekwire_format_state(buf, sizeof buf, "OFF", 0));
    EXPECT_STREQ(buf, "OFF");
    const struct {
        const char *token;
        bool ok;
        const char *state;
        uint32_t left;
    } cases[] = {
        {"ON:593", true, "ON", 593}, {"ON", true, "ON", 0},    {"UNK", true, "UNK", 0},
        {"ON:0", false, "", 0},      {"ON:x", false, "", 0},   {"ON:", false, "", 0},
        {"ON:86401", false, "", 0},  {"ON:012", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        char state[VEKWIRE_TOKEN_MAX + 1] = "";
        // Starts at 7 so that a plain ON has to set it to 0 and cannot pass by leaving it alone.
        uint32_t left = 7;
        EXPECT_EQ(vekwire_parse_state(c.token, state, &left), c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(state, c.state);
        EXPECT_EQ(left, c.left);
    }
}

TEST(Table, RequestWords) {
    // Zero means that the word is no request for a table, which works because pages count from 1.
    // DEVICES alone and DEVICES:1 both ask for the first page, though the formatter writes just
    // the shorter form.
    const struct {
        const char *word;
        uint32_t page;
    } cases[] = {{"DEVICES", 1},   {"DEVICES:1", 1},  {"DEVICES:7", 7},  {"DEVICES:32", 32},
                 {"DEVICES:0", 0}, {"DEVICES:33", 0}, {"DEVICES:02", 0}, {"DEVICES:", 0},
                 {"devices", 0},   {"DEVICE", 0},     {"DEVICESX", 0}};
    for (const auto &c : cases) EXPECT_EQ(vekwire_read_table_request(c.word), c.page) << c.word;
    char buf[16];
    ASSERT_TRUE(vekwire_format_table_request(buf, sizeof buf, 1));
    EXPECT_STREQ(buf, "DEVICES");
    ASSERT_TRUE(vekwire_format_table_request(buf, sizeof buf, 3));
    EXPECT_STREQ(buf, "DEVICES:3");
    EXPECT_FALSE(vekwire_format_table_request(buf, sizeof buf, 0));
}

namespace {

vekwire_device device(const char *name, vekwire_kind kind, bool feedback = false,
                      uint32_t pulse_ms = 0, int32_t group = 0, const char *button = "") {
    // The braces zero the whole struct first. snprintf then cuts a text that is too long and
    // terminates it within the field.
    vekwire_device d{};
    snprintf(d.name, sizeof d.name, "%s", name);
    d.kind = kind;
    d.feedback = feedback;
    d.pulse_ms = pulse_ms;
    d.group = group;
    snprintf(d.button, sizeof d.button, "%s", button);
    return d;
}

// Compares the texts up to their NUL. Comparing raw memory would also take in padding and the
// bytes behind the NUL, which carry no meaning.
bool same(const vekwire_device &a, const vekwire_device &b) {
    return strcmp(a.name, b.name) == 0 && a.kind == b.kind && a.feedback == b.feedback &&
           a.pulse_ms == b.pulse_ms && a.group == b.group && strcmp(a.button, b.button) == 0;
}

} // namespace

TEST(Table, TheWorkedExample) {
    using k = vekwire_kind;
    // Each device has a different mix of attributes, and the page leaves out those at their
    // default: PUMP has none and is written as just PUMP:switch.
    const vekwire_device t[] = {device("PUMP", k::output),
                                device("GATE", k::output, true, 500),
                                device("UP", k::output, false, 0, 1),
                                device("DOWN", k::output, false, 0, 1),
                                device("LAMP", k::output, false, 0, 0, "flip"),
                                device("DOOR", k::sensor)};
    char page[VEKWIRE_TOKEN_MAX + 1];
    uint32_t pages = 0;
    ASSERT_TRUE(vekwire_format_table_page(t, 6, 1, page, sizeof page, &pages));
    EXPECT_STREQ(page, "1/1;PUMP:switch;GATE:switch,feedback,pulse=500;UP:switch,group=1;"
                       "DOWN:switch,group=1;LAMP:switch,button=flip;DOOR:sensor");
    EXPECT_EQ(pages, 1u);
    vekwire_device back[VEK_DEVICES_MAX];
    int count = 0;
    uint32_t k_ = 0, n_ = 0;
    ASSERT_TRUE(vekwire_parse_table_page(page, &k_, &n_, back, VEK_DEVICES_MAX, &count));
    ASSERT_EQ(count, 6);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(same(back[i], t[i])) << i;
    // Six short entries fit on one page, so there is no page 2 to format. An empty table still has
    // a first page, which tells the reader that there are no devices.
    EXPECT_FALSE(vekwire_format_table_page(t, 6, 2, page, sizeof page, &pages));
    EXPECT_TRUE(vekwire_format_table_page(t, 0, 1, page, sizeof page, &pages));
    EXPECT_STREQ(page, "1/1");
}

// The largest table, every attribute at its longest: pages of whole
// entries, each within a token, that read back as the table.
TEST(Table, AFullTablePagesWhole) {
    vekwire_device t[VEK_DEVICES_MAX];
    for (int i = 0; i < VEK_DEVICES_MAX; ++i) {
        char name[VEKTABLE_NAME_MAX + 1];
        // Pads the number with zeros to the full length of a name, giving names that are as long
        // as allowed and still all different.
        snprintf(name, sizeof name, "%0*d", VEKTABLE_NAME_MAX, i);
        t[i] = device(name, vekwire_kind::output, true, 3600000, VEK_DEVICES_MAX, "toggle");
    }
    char page[VEKWIRE_TOKEN_MAX + 1];
    uint32_t pages = 0;
    // The first call is there to learn the number of pages, which bounds the loop below.
    ASSERT_TRUE(vekwire_format_table_page(t, VEK_DEVICES_MAX, 1, page, sizeof page, &pages));
    ASSERT_GT(pages, 1u);
    vekwire_device back[VEK_DEVICES_MAX];
    // The count lives outside the loop because the parser appends: each page's entries go in after
    // those already read, and the total is checked at the end.
    int count = 0;
    for (uint32_t p = 1; p <= pages; ++p) {
        ASSERT_TRUE(vekwire_format_table_page(t, VEK_DEVICES_MAX, p, page, sizeof page, &pages));
        EXPECT_LE(strlen(page), size_t{VEKWIRE_TOKEN_MAX});
        uint32_t k_ = 0, n_ = 0;
        ASSERT_TRUE(vekwire_parse_table_page(page, &k_, &n_, back, VEK_DEVICES_MAX, &count))
            << page;
        EXPECT_EQ(k_, p);
        // Every page names the total, so a reader knows from any of them how many to fetch.
        EXPECT_EQ(n_, pages);
    }
    ASSERT_EQ(count, VEK_DEVICES_MAX);
    for (int i = 0; i < VEK_DEVICES_MAX; ++i) EXPECT_TRUE(same(back[i], t[i])) << i;
}

TEST(Table, OnlyAWellFormedPageIsRead) {
    // Unknown attributes are skipped so that an older reader can follow a newer daemon, but a
    // known one with a bad value spoils the page. The page number may not exceed the total, and
    // the total may not exceed 32.
    const struct {
        const char *token;
        bool ok;
    } cases[] = {
        {"1/1", true},
        {"1/2;A:switch", true},
        {"2/2;A:switch,feedback;B:none", true},
        {"1/1;A:switch,colour=red,later", true}, // a later daemon's attributes
        {"", false},
        {"NA", false},
        {"0/1;A:switch", false},
        {"2/1;A:switch", false},
        {"1/33;A:switch", false},
        {"1/1;", false},
        {"1/1;A", false},
        {"1/1;:switch", false},
        {"1/1;A:relay", false},
        {"1/1;A-B:switch", false},
        {"1/1;A:switch,pulse=0", false},
        {"1/1;A:switch,pulse=x", false},
        {"1/1;A:switch,group=33", false},
        {"1/1;A:switch,button=", false},
        {"1/1;A:switch,button=a/b", false},
        {"1/1;A:switch,", false},
        {"1/1;AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:switch", false}, // 33 characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token);
        vekwire_device out[2];
        int count = 0;
        uint32_t k = 0, n = 0;
        EXPECT_EQ(vekwire_parse_table_page(c.token, &k, &n, out, 2, &count), c.ok);
        if (!c.ok) {
            // A refused page adds nothing to the count, even if some of its entries were good.
            EXPECT_EQ(count, 0);
        }
    }
    // More entries than the caller has room for.
    vekwire_device out[1];
    int count = 0;
    uint32_t k = 0, n = 0;
    // The first entry would fit, yet the page is refused as a whole rather than cut to one device,
    // so a caller cannot mistake part of a table for all of it.
    EXPECT_FALSE(vekwire_parse_table_page("1/1;A:switch;B:switch", &k, &n, out, 1, &count));
    EXPECT_EQ(count, 0);
}
