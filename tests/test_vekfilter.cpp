// The address filter: what its lists accept, and which addresses they allow.
#include "vekfilter.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// Table-driven tests that climb from single addresses, through comma-separated network lists, to
// the allow decision made on a parsed list. Expected addresses are plain numbers with the first
// octet in the top byte, so they compare directly with what the parser stores. Each table row
// starts with a fresh error record and output, so rows share no state. The refusal rows preload
// that output with a marker, which shows whether a failed parse changed it.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    // Unsigned operands keep the shift defined for a first octet of 128 or more. Octets are not
    // masked, so a value above 255 would spill into its neighbour; ip(10, 1, 2, 3) is 0x0a010203.
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(FilterAddress, Parse) {
    struct {
        const char *text;
        bool ok;
        uint32_t addr;
    } cases[] = {
        {"127.0.0.1", true, ip(127, 0, 0, 1)},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xffffffff},
        {"192.168.10.200", true, ip(192, 168, 10, 200)},
        // What inet_aton would take but a reader of the setting would misread.
        {"127.1", false, 0},
        {"010.0.0.1", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"2130706433", false, 0},
        {"256.0.0.1", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.", false, 0},
        {".1.2.3", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.4 ", false, 0},
        {"1.2.3.0004", false, 0},
        {"1.2.3.-4", false, 0},
        {"1.2.3.04", false, 0},
        {"00.1.2.3", false, 0},
        {"+1.2.3.4", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.4/", false, 0},
        {"255.255.255.255.", false, 0},
        {"1234.1.1.1", false, 0},
        {"", false, 0},
        {"localhost", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t addr = 12345;
        vekerr err{};
        ASSERT_EQ(vekfilter_parse_address(c.text, strlen(c.text), &addr, &err), c.ok);
        if (c.ok) {
            EXPECT_EQ(addr, c.addr);
            char back[16];
            vekfilter_format_address(addr, back);
            // The round trip holds because an accepted address has just one spelling, without
            // leading zeros.
            EXPECT_STREQ(back, c.text);
        } else {
            EXPECT_EQ(addr, 12345u) << "left alone on failure";
            EXPECT_NE(strstr(err.text, "is not an IPv4 address"), nullptr) << err.text;
        }
    }
}

// The length bounds the parse: the bytes after it are never read.
TEST(FilterAddress, ReadsOnlyLenBytes) {
    uint32_t addr = 0;
    vekerr err{};
    ASSERT_TRUE(vekfilter_parse_address("10.1.2.3/8", 8, &addr, &err));
    EXPECT_EQ(addr, ip(10, 1, 2, 3));
    // A NUL inside the length does not end the address early.
    EXPECT_FALSE(vekfilter_parse_address("10.1.2.3\0junk", 13, &addr, &err));
}

TEST(FilterList, ParsesNetworks) {
    struct {
        const char *text;
        // Networks are expected in list order. A /25 clears the low 7 bits, giving 0xffffff80, and
        // an address without a prefix counts as /32.
        std::vector<vekfilter_net> nets;
    } cases[] = {
        {"127.0.0.1/32", {{ip(127, 0, 0, 1), 0xffffffff}}},
        {"127.0.0.1", {{ip(127, 0, 0, 1), 0xffffffff}}},
        {"0.0.0.0/0", {{0, 0}}},
        {"10.0.0.0/8", {{ip(10, 0, 0, 0), 0xff000000}}},
        {"192.168.1.128/25", {{ip(192, 168, 1, 128), 0xffffff80}}},
        {"10.0.0.0/8, 192.168.1.0/24 ,\t172.16.0.1",
         {{ip(10, 0, 0, 0), 0xff000000},
          {ip(192, 168, 1, 0), 0xffffff00},
          {ip(172, 16, 0, 1), 0xffffffff}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vekfilter f{};
        vekerr err{};
        ASSERT_TRUE(vekfilter_parse(c.text, &f, &err)) << err.text;
        // This must stop the test on a mismatch, because the loop below runs to f.count and would
        // index past the expected vector.
        ASSERT_EQ(f.count, c.nets.size());
        for (size_t i = 0; i < f.count; ++i) {
            EXPECT_EQ(f.nets[i].addr, c.nets[i].addr) << i;
            EXPECT_EQ(f.nets[i].mask, c.nets[i].mask) << i;
        }
    }
}

TEST(FilterList, RefusesWithAReason) {
    std::string many;
    // The inclusive bound makes one network more than the limit. Each is a valid /8, so only the
    // count can cause the refusal.
    for (int i = 0; i <= VEKFILTER_MAX_NETS; ++i)
        many += (i ? "," : "") + std::to_string(i) + ".0.0.0/8";
    struct {
        std::string text;
        const char *reason;
    } cases[] = {
        {"", "an empty network"},
        {" ", "an empty network"},
        {"10.0.0.0/8,", "an empty network"},
        {",10.0.0.0/8", "an empty network"},
        {"10.0.0.0/8,,10.1.0.0/16", "an empty network"},
        {"10.0.0.0/33", "not a number from 0 to 32"},
        {"10.0.0.0/", "not a number from 0 to 32"},
        {"10.0.0.0/08", "not a number from 0 to 32"},
        {"10.0.0.0/-1", "not a number from 0 to 32"},
        {"10.0.0.0/8/8", "not a number from 0 to 32"},
        {"10.0.0.0 /8", "is not an IPv4 address"},
        {"10.0.0/8", "is not an IPv4 address"},
        {"192.168.1.20/24", "'192.168.1.20/24' has bits set past its prefix (the network is "
                            "192.168.1.0/24)"},
        {"1.0.0.0/0", "bits set past its prefix"},
        {many, "more than 32 networks"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vekfilter f{};
        // No row lists 7 networks, so a parser that cleared or advanced the count before failing
        // would show up.
        f.count = 7;
        vekerr err{};
        ASSERT_FALSE(vekfilter_parse(c.text.c_str(), &f, &err));
        EXPECT_NE(strstr(err.text, c.reason), nullptr) << err.text;
        EXPECT_EQ(f.count, 7u) << "left alone on failure";
    }
}

TEST(FilterList, Allows) {
    struct {
        const char *list;
        uint32_t addr;
        bool allowed;
    } cases[] = {
        {"127.0.0.1/32", ip(127, 0, 0, 1), true},
        {"127.0.0.1/32", ip(127, 0, 0, 2), false},
        {"127.0.0.1/32", ip(126, 0, 0, 1), false},
        {"192.168.1.0/24", ip(192, 168, 1, 0), true},
        {"192.168.1.0/24", ip(192, 168, 1, 255), true},
        {"192.168.1.0/24", ip(192, 168, 2, 1), false},
        {"192.168.1.0/24", ip(192, 168, 0, 255), false},
        {"192.168.1.128/25", ip(192, 168, 1, 127), false},
        {"192.168.1.128/25", ip(192, 168, 1, 128), true},
        {"0.0.0.0/0", ip(8, 8, 8, 8), true},
        {"0.0.0.0/0", 0xffffffff, true},
        {"128.0.0.0/1", ip(127, 255, 255, 255), false},
        {"128.0.0.0/1", ip(128, 0, 0, 0), true},
        {"10.0.0.0/8,192.168.1.0/24", ip(192, 168, 1, 7), true},
        {"10.0.0.0/8,192.168.1.0/24", ip(10, 200, 0, 1), true},
        {"10.0.0.0/8,192.168.1.0/24", ip(11, 0, 0, 1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.addr));
        vekfilter f{};
        vekerr err{};
        ASSERT_TRUE(vekfilter_parse(c.list, &f, &err)) << err.text;
        EXPECT_EQ(vekfilter_allows(&f, c.addr), c.allowed);
    }
    const vekfilter none{};
    EXPECT_FALSE(vekfilter_allows(&none, ip(127, 0, 0, 1)));
}

} // namespace
