/*
 * Checks how vek_parse_buf turns the text of a request into the fields of a ctrl_state, and the
 * dump it prints while doing so. White space cuts the text into tokens, the first four of which
 * are kept: protocol, code, address and time. The address is then split at its dashes, and the
 * time token is kept both as text and as numbers. The fixture holds one record and one console
 * capture, and table-driven tests feed both through parse(). A later test enters through
 * vek_handle_datagram instead, to cover the hash in front of the parser.
 */
#include "console_capture.h"
#include "console_reference.h"
#include "fake_clock.h"
#include "started_record.h"
#include "vekctrl.h"
#include "vekhash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <sys/mman.h>

namespace {

// A request with every field different from the cases below, so that a field
// a case does not fill shows whether the parser cleared it.
constexpr char EARLIER[] = "vkx cmd old-older-OLD9-OLDCMD 11111111-22222222-";

// The expected record, filled by position, so the order here must match the braces in the
// expect_fields() calls. The strings are borrowed pointers and must outlive the comparison.
struct fields {
    const char *protocol, *code, *s_addr, *s_time;
    const char *from_name, *to_name, *device, *command;
    const char *stime, *stick;
    long long time;
    uint32_t tick;
};

class Parser : public testing::Test {
  protected:
    // The dump shows local time, so the zone is fixed before each test; one test below changes TZ,
    // and this undoes it for whichever runs next.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        fake_clock::reset();
        vektest_started_record(&cs, "main");
    }

    // Parses body and returns what it printed.
    std::string parse(const std::string &body) {
        // A C string is passed, so a NUL inside body would end the request there. Taking the
        // output each time leaves the next call with its own dump alone.
        vek_parse_buf(body.c_str(), &cs);
        return console.take();
    }

    // Parses body after an earlier request has filled every field.
    void parse_after_earlier(const std::string &body) {
        parse(EARLIER);
        parse(body);
    }

    // Covers what a request fills. The record's name and state do not come from the request, so
    // tests that care check them apart.
    void expect_fields(const fields &f) {
        EXPECT_STREQ(cs.protocol, f.protocol);
        EXPECT_STREQ(cs.code, f.code);
        EXPECT_STREQ(cs.s_addr, f.s_addr);
        EXPECT_STREQ(cs.s_time, f.s_time);
        EXPECT_STREQ(cs.from_name, f.from_name);
        EXPECT_STREQ(cs.to_name, f.to_name);
        EXPECT_STREQ(cs.device, f.device);
        EXPECT_STREQ(cs.command, f.command);
        EXPECT_STREQ(cs.stime, f.stime);
        EXPECT_STREQ(cs.stick, f.stick);
        EXPECT_EQ(static_cast<long long>(cs.time), f.time);
        EXPECT_EQ(cs.tick, f.tick);
    }

    ctrl_state cs;
    console_capture console;
};

TEST_F(Parser, WorkedExampleFillsEveryField) {
    // The time token is cut after eight characters: "5f3a1b2c", a dash that is dropped, then
    // "1a-". The text keeps its closing dash, while the number stops at it, giving 0x1a.
    parse_after_earlier("vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-");
    expect_fields({"vekctrl", "command", "panel-main-OUT1-ON", "5f3a1b2c-1a-", "panel", "main",
                   "OUT1", "ON", "5f3a1b2c", "1a-", 0x5f3a1b2c, 0x1a});
    EXPECT_STREQ(cs.name, "main");
    EXPECT_STREQ(cs.state, "UNK");
}

TEST_F(Parser, PrintsTheConsoleDump) {
    struct {
        const char *state, *body, *dump;
    } cases[] = {
        {"UNK", "vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-",
         "name = (main)\n"
         "s_addr = (panel-main-OUT1-ON)\n"
         "s_time = (5f3a1b2c-1a-)\n"
         "from_name = (panel)\n"
         "to_name = (main)\n"
         "device = (OUT1)\n"
         "command = (ON)\n"
         "protocol = (vekctrl)\n"
         "stime = (5f3a1b2c) time = (5f3a1b2c) Mon Aug 17 05:52:44 2020\n"
         "stick = (1a-) tick = (0000001a)\n"
         "state = (UNK)\n"
         "code = (command)\n"},
        // state is the last reply's; a time past 2038 stays positive.
        {"ON", "vekctrl command a-main-OUT2-OFF 80000000-0000ffff",
         "name = (main)\n"
         "s_addr = (a-main-OUT2-OFF)\n"
         "s_time = (80000000-0000ffff)\n"
         "from_name = (a)\n"
         "to_name = (main)\n"
         "device = (OUT2)\n"
         "command = (OFF)\n"
         "protocol = (vekctrl)\n"
         "stime = (80000000) time = (80000000) Tue Jan 19 03:14:08 2038\n"
         "stick = (0000ffff) tick = (0000ffff)\n"
         "state = (ON)\n"
         "code = (command)\n"},
        {"OFF", "",
         "name = (main)\n"
         "s_addr = ()\n"
         "s_time = ()\n"
         "from_name = ()\n"
         "to_name = ()\n"
         "device = ()\n"
         "command = ()\n"
         "protocol = ()\n"
         "stime = () time = (00000000) Thu Jan  1 00:00:00 1970\n"
         "stick = () tick = (00000000)\n"
         "state = (OFF)\n"
         "code = ()\n"},
    };
    // The state is set after the earlier request and before the tested one, as the parser prints
    // it but does not fill it. The dump is compared whole, so line order and spacing count too.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        parse(EARLIER);
        snprintf(cs.state, sizeof cs.state, "%s", c.state);
        EXPECT_EQ(parse(c.body), c.dump);
    }
}

TEST_F(Parser, TokenScan) {
    // A token holds at most 254 characters, and the scan goes on at the next one without skipping.
    // With 254 p's and a q, the q becomes the code, "command" the address and the address the time
    // token; "t" is then a fifth token and is dropped.
    const std::string p254(254, 'p');
    struct {
        std::string body;
        const char *protocol, *code;
        std::string s_addr, s_time;
    } cases[] = {
        {" \t\n\v\f\rvekctrl\t\tcommand\r\na-main-OUT1-ON\v\f5f3a1b2c-1a-\n", "vekctrl", "command",
         "a-main-OUT1-ON", "5f3a1b2c-1a-"},
        {"vekctrl command a-main-OUT1-ON 5f3a1b2c-1a- more tokens", "vekctrl", "command",
         "a-main-OUT1-ON", "5f3a1b2c-1a-"},
        // Bytes 128 to 255 are not white space.
        {"vekctrl\xa0\x85 command", "vekctrl\xa0\x85", "command", "", ""},
        {"vekctrl command", "vekctrl", "command", "", ""},
        {" \t ", "", "", "", ""},
        {p254 + " command a-main-OUT1-ON t", p254.c_str(), "command", "a-main-OUT1-ON", "t"},
        // The 255th character is read as the next token.
        {p254 + "q command a-main-OUT1-ON t", p254.c_str(), "q", "command", "a-main-OUT1-ON"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        parse_after_earlier(c.body);
        EXPECT_STREQ(cs.protocol, c.protocol);
        EXPECT_STREQ(cs.code, c.code);
        EXPECT_EQ(cs.s_addr, c.s_addr);
        EXPECT_EQ(cs.s_time, c.s_time);
    }
}

TEST_F(Parser, AddressOf300CharactersLeavesTheRealTimeTokenUnread) {
    // The address has 12 + 288 = 300 characters. The first 254 become s_addr, whose command part
    // is 254 - 12 = 242 x's, and the other 46 become s_time. The real time token is then the fifth
    // and is ignored.
    const std::string addr = "a-main-OUT1-" + std::string(288, 'x');
    parse_after_earlier("vekctrl command " + addr + " 5f3a1b2c-1a-");
    expect_fields({"vekctrl", "command", addr.substr(0, 254).c_str(), std::string(46, 'x').c_str(),
                   "a", "main", "OUT1", std::string(242, 'x').c_str(), "xxxxxxxx", "", 0, 0});
}

TEST_F(Parser, AddressSplit) {
    const std::string long_part(254, 'd');
    // The first three parts go to from_name, to_name and device by position. The command is the
    // text after the last dash once three parts precede it, so OFF-ON gives ON and a closing dash
    // gives an empty command. Empty parts keep their place, as in "a--OUT1-ON".
    struct {
        std::string addr;
        const char *from_name, *to_name, *device, *command;
    } cases[] = {
        {"a-main-OUT1-ON", "a", "main", "OUT1", "ON"},
        {"a-main-OUT1-OFF-ON", "a", "main", "OUT1", "ON"},
        {"a-main-OUT1-ON-X-PING", "a", "main", "OUT1", "PING"},
        {"a-main-OUT1-", "a", "main", "OUT1", ""},
        {"a-main-OUT1-ON-", "a", "main", "OUT1", ""},
        {"-main-OUT1-ON", "", "main", "OUT1", "ON"},
        {"a--OUT1-ON", "a", "", "OUT1", "ON"},
        {"a-main--ON", "a", "main", "", "ON"},
        {"---", "", "", "", ""},
        {"a-main", "a", "main", "", ""},
        {"panel", "panel", "", "", ""},
        {long_part, long_part.c_str(), "", "", ""},
        {"--" + long_part.substr(2), "", "", long_part.c_str() + 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        parse_after_earlier("vekctrl command " + c.addr + " 5f3a1b2c-1a-");
        EXPECT_EQ(cs.s_addr, c.addr);
        EXPECT_STREQ(cs.from_name, c.from_name);
        EXPECT_STREQ(cs.to_name, c.to_name);
        EXPECT_STREQ(cs.device, c.device);
        EXPECT_STREQ(cs.command, c.command);
    }
}

TEST_F(Parser, TimeToken) {
    // Text and numbers follow different rules. stime is the first eight characters whatever they
    // are, and stick up to eight more, only if the ninth character is a dash. time reads hex
    // digits from the start, and tick reads them after a dash that directly follows those digits.
    // A number too large for 32 bits becomes 0xffffffff, and one without digits 0.
    struct {
        const char *s_time, *stime, *stick;
        // Wider than 32 bits, so that 0x80000000 is compared as a positive number.
        long long time;
        uint32_t tick;
    } cases[] = {
        {"5f3a1b2c-1a-", "5f3a1b2c", "1a-", 0x5f3a1b2c, 0x1a},
        {"5F3A1B2C-1A-", "5F3A1B2C", "1A-", 0x5f3a1b2c, 0x1a},
        {"5f3a1b2c-0000001a-", "5f3a1b2c", "0000001a", 0x5f3a1b2c, 0x1a},
        {"5f3a1b2c-1a", "5f3a1b2c", "1a", 0x5f3a1b2c, 0x1a},
        {"5f3a1b2c-123456789-", "5f3a1b2c", "12345678", 0x5f3a1b2c, 0xffffffff},
        {"5f3a1b2c", "5f3a1b2c", "", 0x5f3a1b2c, 0},
        {"5f3a1b2c-", "5f3a1b2c", "", 0x5f3a1b2c, 0},
        {"5f3a1b2c-zz-", "5f3a1b2c", "zz-", 0x5f3a1b2c, 0},
        {"5f3a1b2cz1a-", "5f3a1b2c", "", 0x5f3a1b2c, 0},
        // A short time part runs on into the tick for stime, not for time.
        {"1a2b-3c-", "1a2b-3c-", "", 0x1a2b, 0x3c},
        {"1a2b-3c-4d-", "1a2b-3c-", "", 0x1a2b, 0x3c},
        {"1a2b3c4d5-6-", "1a2b3c4d", "", 0xffffffff, 6},
        {"000000005f3a1b2c-1-", "00000000", "", 0x5f3a1b2c, 1},
        {"ffffffff-ffffffff-", "ffffffff", "ffffffff", 0xffffffff, 0xffffffff},
        {"80000000-0-", "80000000", "0-", 0x80000000, 0},
        {"zz-1a-", "zz-1a-", "", 0, 0},
        // No sign and no 0x prefix.
        {"-5f3a1b2c-1a-", "-5f3a1b2", "", 0, 0},
        {"5f3a1b2c--1a-", "5f3a1b2c", "-1a-", 0x5f3a1b2c, 0},
        {"0x5f3a1b2c-1a-", "0x5f3a1b", "", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s_time);
        parse_after_earlier(std::string("vekctrl command a-main-OUT1-ON ") + c.s_time);
        EXPECT_STREQ(cs.s_time, c.s_time);
        EXPECT_STREQ(cs.stime, c.stime);
        EXPECT_STREQ(cs.stick, c.stick);
        EXPECT_EQ(static_cast<long long>(cs.time), c.time);
        EXPECT_EQ(cs.tick, c.tick);
    }
}

TEST_F(Parser, RequestWithFewerPartsClearsTheRest) {
    parse_after_earlier("vekctrl command panel");
    expect_fields({"vekctrl", "command", "panel", "", "panel", "", "", "", "", "", 0, 0});
    parse_after_earlier("vekctrl");
    expect_fields({"vekctrl", "", "", "", "", "", "", "", "", "", 0, 0});
}

// Text after the first NUL of a datagram is not part of it, hash included.
TEST_F(Parser, DatagramEndsAtItsFirstNul) {
    const std::string body = "vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-";
    char hashed[VEKWIRE_BUF_SIZE];
    snprintf(hashed, sizeof hashed, "%s", body.c_str());
    ASSERT_EQ(vekhash_append(hashed, VEKWIRE_REPLY_CAPACITY), HASH_OK);
    // What vekhash_append added behind the body, kept apart so that it can be placed beyond a NUL.
    const std::string hash = hashed + body.size();

    cs.log_file.fd.reset(memfd_create("log", 0));
    ASSERT_TRUE(cs.log_file.fd);
    // The same second as in the request's time token, so the request is zero seconds old.
    fake_clock::wall = 0x5f3a1b2c;

    char buf[VEKWIRE_BUF_SIZE] = {};
    memcpy(buf, body.data(), body.size());
    // One byte is skipped and stays zero from the initialiser, so the text ends before its hash.
    // The output expected below has no dump, so the request must be refused before it is parsed.
    memcpy(buf + body.size() + 1, hash.data(), hash.size());
    EXPECT_FALSE(vek_handle_datagram(&cs, buf));
    EXPECT_EQ(console.take(), body + "\n*** FAILED HASH\n");

    // Cleared so that nothing of the first datagram remains. This time the hash is in place and
    // the stray "ffff" lies beyond the NUL, where it must not spoil the check.
    memset(buf, 0, sizeof buf);
    memcpy(buf, hashed, strlen(hashed));
    memcpy(buf + strlen(hashed) + 1, "ffff", 4);
    EXPECT_TRUE(vek_handle_datagram(&cs, buf));
    const std::string out = console.take();
    EXPECT_NE(out.find("\n OK\n"), std::string::npos) << out;
    veklog_close(&cs.log_file);
}

// The dump is built without printf and without ctime, and must show
// printable requests exactly as the printf of each line with ctime did.
TEST_F(Parser, DumpIsTheSameAsPrintfAndCtimeGave) {
    std::vector<std::string> bodies = {
        "vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-",
        "vekctrl command a-main-OUT2-OFF ffffffff-ffffffff-",
        "",
        "x",
        "vekctrl command " + std::string(300, 'y') + " 80000000-0-",
        "vekctrl command a-main-OUT1-PING 7fffffff-zz- extra \\ tokens",
    };
    // A fixed seed, so that a failing body comes up again on the next run.
    std::mt19937 rng(1962);
    for (int i = 0; i < 300; ++i) {
        std::string b = "vekctrl command ";
        const size_t n = rng() % 80;
        // Gives 0x20 to 0x7e, printable characters only, since others are escaped in the dump and
        // would differ from plain printf. Spaces among them also vary the number of tokens.
        for (size_t k = 0; k < n; ++k) b += static_cast<char>(' ' + rng() % 95);
        char time_token[24];
        snprintf(time_token, sizeof time_token, " %x-%x-", static_cast<unsigned>(rng()),
                 static_cast<unsigned>(rng() % 4096));
        bodies.push_back(b + (i % 2 ? time_token : ""));
    }
    // The second zone has summer time, so both offsets are tried: 5f3a1b2c, in August, is 05:52:44
    // in UTC and 07:52:44 there.
    for (const char *zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const std::string &body : bodies) {
            SCOPED_TRACE(body);
            const std::string dump = parse(body);
            char *expected = nullptr;
            size_t size = 0;
            FILE *out = open_memstream(&expected, &size);
            ASSERT_NE(out, nullptr);
            // The reference prints from the record that parse() has just filled, so this compares
            // the formatting and not the parsing.
            vektest_reference_dump(out, &cs);
            // The memory stream's pointer and size are only sure to be current after a flush or
            // close, so this comes before they are read. The buffer is then ours to free.
            fclose(out);
            EXPECT_EQ(dump, std::string(expected, size));
            free(expected);
        }
    }
}

// Bytes from the network that a terminal or a log reader would act on are
// shown escaped; the fields themselves keep them.
TEST_F(Parser, DumpEscapesControlBytes) {
    // Each hex escape is followed by a character that is no hex digit, as the compiler would
    // otherwise take it into the escape.
    const std::string dump = parse("vekctrl command a\x1b[2J-main-OUT1-ON\x7f 5f3a1b2c-\x01-");
    EXPECT_STREQ(cs.from_name, "a\x1b[2J");
    EXPECT_NE(dump.find("s_addr = (a\\x1b[2J-main-OUT1-ON\\x7f)\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("from_name = (a\\x1b[2J)\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("stick = (\\x01-) tick"), std::string::npos) << dump;
    // Where char is signed, bytes from 128 up are negative and fail here too. The cast prints the
    // byte's number instead of sending it raw to the terminal.
    for (const char c : dump) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
}

TEST(ParserDeathTest, NullTextOrRecordIsFatal) {
    ctrl_state cs;
    vektest_started_record(&cs, "main");
    // The call runs in a child process, so its exit does not end the test run. The pattern is
    // matched against the child's standard error, hence the escaped stars and brackets.
    EXPECT_EXIT(vek_parse_buf(nullptr, &cs), testing::ExitedWithCode(1),
                " \\*\\*\\* ERROR: NULL pointer in vek_parse_buf\\(\\)\n");
    EXPECT_EXIT(vek_parse_buf("vekctrl", nullptr), testing::ExitedWithCode(1),
                " \\*\\*\\* ERROR: NULL pointer in vek_parse_buf\\(\\)\n");
}

} // namespace
