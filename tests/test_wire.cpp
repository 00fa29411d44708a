/*
 * Pins down how the wire format is read and written: the two scanners, for tokens and for
 * hexadecimal numbers, and the layouts of the request and reply bodies. The scanners move the
 * caller's read position, so successive calls walk through one text. Two tests try every byte
 * value from 1 to 255 against the local predicates, whose plain comparisons depend on no locale.
 */
#include "vekwire.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    // The limit of 4 leaves out the terminating null. "cdefg" is longer, so this call stores
    // "cdef" and the next one picks up the "g" instead of skipping it.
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
    // Starts at 1 because a zero byte would end the text.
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
        // Leading white space counts too: six separators and "1a" make 8. Digits past 32 bits are
        // still consumed while the value stays at 0xffffffff, so "100000000" uses 9.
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

// The escape in "\2401" ends after three octal digits, leaving byte 0xa0 followed by "1".
TEST(ScanHex32, NoNumberLeavesValueAndPosition) {
    // 0xa0 (octal 240) is white space in some locales, never here.
    const char *texts[] = {"", " \t", "-1a", "+1a", "g1", "\2401", " -"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const char *p = text;
        uint32_t value = 12345;
        EXPECT_FALSE(vekwire_scan_hex32(p, &value));
        // White space skipped before the failure is given back as well, as " -" shows.
        EXPECT_EQ(p, text);
        EXPECT_EQ(value, 12345u);
    }
}

TEST(ScanHex32, DigitsAreExactlyTheHexadecimalOnes) {
    for (int c = 1; c < 256; ++c) {
        SCOPED_TRACE(c);
        const char text[] = {static_cast<char>(c), '\0'};
        const char *p = text;
        // No single digit yields 99, so an unwritten value would show.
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

// The time token is passed as text, so its upper-case digits survive, as does an address of five
// parts.
TEST(Layouts, ReplyEchoesTheWholeAddressAndTimeToken) {
    char buf[128];
    vekwire_format_reply_body(buf, sizeof buf, "vekctrl", "ERR3", "a-main-OUT1-OFF-ON", "UNDEFINED",
                              "5F3A1B2C-1A-");
    EXPECT_STREQ(buf, "vekctrl ERR3 a-main-OUT1-OFF-ON UNDEFINED 5F3A1B2C-1A-");
}

} // namespace
