// Outside text as it is shown: the daemon's escaping and the tools' form of
// it, which must agree byte for byte.
#include "vektext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string escaped(const char *text) {
    std::string out;
    while (*text) {
        char buf[64];
        out.append(buf, vektext_escape(buf, sizeof buf, text));
    }
    return out;
}

TEST(TextEscape, ControlBytesAndOnlyThoseAreEscapedInBothForms) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-",
         "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-"},
        {" !\"#\\~", " !\"#\\~"},
        {"ON\nFORGED LINE", "ON\\x0aFORGED LINE"},
        {"\r\t\x1b[2J\x7f", "\\x0d\\x09\\x1b[2J\\x7f"},
        {"\x01\x1f\x20", "\\x01\\x1f "},
        {"K\xc3\xbc\x80\xff", "K\xc3\xbc\x80\xff"}, // not control bytes: kept as sent
        {"", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(escaped(c.in), c.out) << c.in;
        EXPECT_EQ(vektext_escaped(c.in), c.out) << c.in;
    }
}

TEST(TextEscape, NeverSplitsAnEscape) {
    const char *text = "ab\ncd";
    char out[4];
    const char *p = text;
    EXPECT_EQ(vektext_escape(out, 3, p), 2u); // "ab"; "\x0a" does not fit in the one byte left
    EXPECT_EQ(p, text + 2);
    EXPECT_EQ(vektext_escape(out, 4, p), 4u);
    EXPECT_EQ(std::string(out, 4), "\\x0a");
    EXPECT_EQ(vektext_escape(out, 0, p), 0u);
    EXPECT_EQ(p, text + 3);
}

TEST(TextEscape, TheToolsFormShowsANulAndCutsLongText) {
    EXPECT_EQ(vektext_escaped(std::string("a\0b", 3)), "a\\x00b");
    EXPECT_EQ(vektext_escaped("abcdef", 3), "abc...");
    EXPECT_EQ(vektext_escaped("abc", 3), "abc");
    EXPECT_EQ(vektext_escaped("\n\n\n\n", 2), "\\x0a\\x0a...");
}

} // namespace
