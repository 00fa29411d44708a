#include "vekhash.h"
#include "vekkey.h"
#include "vekwire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_xdigit(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
    EXPECT_FALSE(vekwire_scan_token(p, out, 4));
    p = "";
    EXPECT_FALSE(vekwire_scan_token(p, out, 4));
}

// Exactly the six white-space characters separate tokens, whatever the
// signedness of char.
TEST(ScanToken, SeparatorsAreTheSixWhiteSpaceCharacters) {
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char text[] = {'a', static_cast<char>(c), 'b', '\0'};
        const char *p = text;
        char out[8];
        ASSERT_TRUE(vekwire_scan_token(p, out, 4));
        EXPECT_EQ(std::string(out), is_space(c) ? "a" : std::string(text));
    }
}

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
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const char *p = text;
        uint32_t value = 12345;
        EXPECT_FALSE(vekwire_scan_hex32(p, &value));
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
            EXPECT_EQ(value, static_cast<uint32_t>(strtoul(text, nullptr, 16)));
        }
    }
}

TEST(Layouts, WorkedExample) {
    char buf[128];
    vekwire_format_request_body(buf, sizeof buf, "panel", "main", "OUT1", "ON", 0x5f3a1b2c, 0x1a);
    EXPECT_STREQ(buf, "vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-");
    vekwire_format_reply_body(buf, sizeof buf, "vekctrl", "done", "panel-main-OUT1-ON", "ON",
                              "5f3a1b2c-1a-");
    EXPECT_STREQ(buf, "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-");
}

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
    for (size_t size = 0; size < 52; ++size) {
        char got[64], want[64];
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
const std::string worked_reply = "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-2125";

std::string sealed(std::string body) {
    body.resize(body.size() + 5);
    EXPECT_EQ(vekhash_append(body.data(), static_cast<int32_t>(body.size())), HASH_OK);
    return body.c_str();
}

TEST(Request, FormatsAndParsesTheWorkedExample) {
    char buf[VEKWIRE_BUF_SIZE];
    ASSERT_TRUE(vekwire_format_request(vekkey_builtin, buf, sizeof buf, "panel", "main", "OUT1",
                                       "ON", 0x5f3a1b2c, 0x1a));
    EXPECT_EQ(buf, worked_request);

    vekwire_request r;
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

    buf[strlen(buf) - 1] ^= 1;
    EXPECT_FALSE(vekwire_parse_request(vekkey_builtin, buf, strlen(buf), &r)) << "a wrong hash";
}

TEST(Request, ThatCannotFitIsNotFormatted) {
    char small[32];
    EXPECT_FALSE(vekwire_format_request(vekkey_builtin, small, sizeof small, "panel", "main",
                                        "OUT1", "ON", 0, 0));
    // A datagram the daemon could not take whole.
    const std::string from(2040, 'f');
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
    const std::string token255(255, 't');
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
        if (c.fault == f::too_long) continue;
        char body[VEKWIRE_BUF_SIZE];
        ASSERT_GT(vekwire_format_request_body(body, sizeof body, "p", c.name.c_str(), "OUT1", "ON",
                                              0x5f3a1b2c, 0x1a),
                  0);
        vekwire_request q;
        vekwire_parse_request_body(body, &q);
        EXPECT_EQ(q.to_name == c.name, c.fault == f::none) << q.to_name;
    }
}
