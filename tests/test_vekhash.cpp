// The message hash: result codes, trimming, verification and known answers
// for the shipped key. Built twice, with char signed and unsigned.
#include "vekhash.h"
#include "vekkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string request = "vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-";
const std::string request_hash = "aed7";

struct hashed {
    int code;
    std::string hash;
    std::string text; // the text after the call
};

hashed hash_of(std::string text, const uint32_t *table = nullptr) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char out[5] = "zzzz";
    const int code = vekhash(buf.data(), out, table);
    return {code, out, buf.data()};
}

// Known answers for etc/vekctrl.key, computed apart from this code.
struct known_answer {
    const char *text;
    const char *hash;
};

const known_answer known_answers[] = {
    {"a", "bf21"},
    {"ab", "a832"},
    {"a b", "30b9"},
    {"x", "60fd"},
    {"zero 3634", "000a"},
    {"vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a-", "aed7"},
    {"vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-", "2125"},
    {"\x80", "b9e4"},
    {"\xff", "5a07"},
    {"caf\xc3\xa9", "7f4a"},
    {"\xa0x\x85", "59a7"},
};

TEST(KnownAnswer, Hash) {
    for (const auto &c : known_answers) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(hash_of(c.text).code, 0);
        EXPECT_EQ(hash_of(c.text).hash, c.hash);
        EXPECT_EQ(hash_of(c.text, default_hash_table).hash, c.hash);
    }
}

TEST(KnownAnswer, AppendThenTest) {
    for (const auto &c : known_answers) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        char buf[2048] = {};
        std::strcpy(buf, c.text);
        ASSERT_EQ(vekhash_append(buf, 2047), 0);
        EXPECT_EQ(std::string(buf), std::string(c.text) + c.hash);
        ASSERT_EQ(vekhash_test(buf), 0);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(Vekhash, LongTextWrapsTheCounter) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "0123456789";
    EXPECT_EQ(hash_of(text).hash, "9953");
}

TEST(Vekhash, EveryByteValueFromUnsignedInput) {
    // Every byte but NUL, built from unsigned values, starting and ending
    // outside white space so that all of it is hashed.
    std::string text;
    for (unsigned v = 0x41; v <= 0xff; ++v) text += static_cast<char>(v);
    for (unsigned v = 0x01; v <= 0x40; ++v) text += static_cast<char>(v);
    const hashed h = hash_of(text);
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(h.hash, "0fa7");
    EXPECT_EQ(h.text, text);
}

TEST(Vekhash, MissingArguments) {
    char out[5] = "zzzz";
    EXPECT_EQ(vekhash(nullptr, out, nullptr), 1);
    EXPECT_STREQ(out, "zzzz");
    char text[] = "ab ";
    EXPECT_EQ(vekhash(text, nullptr, nullptr), 1);
    EXPECT_STREQ(text, "ab ");
}

TEST(Vekhash, EmptyOrWhiteSpaceOnly) {
    for (const char *text : {"", " ", " \t\n\v\f\r"}) {
        const hashed h = hash_of(text);
        EXPECT_EQ(h.code, 2) << '"' << text << '"';
        EXPECT_EQ(h.hash, "");
        EXPECT_EQ(h.text, text);
    }
}

TEST(Vekhash, OuterWhiteSpaceIgnoredAndTrailingCut) {
    struct {
        const char *text;
        const char *after;
    } const cases[] = {
        {"a b", "a b"},
        {" \t\n\v\f\ra b", " \t\n\v\f\ra b"},
        {"a b \t\n\v\f\r", "a b"},
        {"\r\na b\r\n", "\r\na b"},
    };
    for (const auto &c : cases) {
        const hashed h = hash_of(c.text);
        EXPECT_EQ(h.code, 0);
        EXPECT_EQ(h.hash, "30b9") << '"' << c.text << '"';
        EXPECT_EQ(h.text, c.after);
    }
}

TEST(Vekhash, HighBytesAreNeitherWhiteSpaceNorTrimmed) {
    // 0x85 and 0xa0 are white space in some encodings, never here.
    const hashed h = hash_of(" \xa0x\x85 \n");
    EXPECT_EQ(h.hash, "59a7");
    EXPECT_EQ(h.text, " \xa0x\x85");
}

struct append_case {
    const char *text;
    int32_t capacity;
    int code;
    const char *after;
};

const append_case append_cases[] = {
    {"ab", 7, 0, "aba832"}, // length + 5
    {"ab", 6, 2, "ab"},
    {"ab  \n", 10, 0, "aba832"}, // trailing white space counts, then goes
    {"ab  \n", 9, 2, "ab  \n"},
    {" ab", 8, 0, " aba832"},
    {"", 5, 12, ""},
    {" \t\n", 8, 12, " \t\n"},
    {"ab", 4, 1, "ab"},
    {"", 4, 1, ""},
    {"ab", 0, 1, "ab"},
    {"ab", -7, 1, "ab"},
    {"vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-", 2047, 0,
     "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-2125"},
};

TEST(Append, Codes) {
    for (const auto &c : append_cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " in " + std::to_string(c.capacity));
        // A buffer of exactly the capacity, so that writing past it is caught.
        const size_t len = std::strlen(c.text);
        std::vector<char> buf(std::max(static_cast<size_t>(std::max(c.capacity, 0)), len + 1));
        std::memcpy(buf.data(), c.text, len + 1);
        EXPECT_EQ(vekhash_append(buf.data(), c.capacity), c.code);
        EXPECT_STREQ(buf.data(), c.after);
    }
}

TEST(Append, MissingText) {
    EXPECT_EQ(vekhash_append(nullptr, 2047), 1);
}

struct test_case {
    std::string text;
    int code;
    std::string after;
};

const test_case test_cases[] = {
    // Where the hash stands and what follows it.
    {request + request_hash, 0, request},
    {request + " " + request_hash, 0, request},
    {request + "\t" + request_hash + "\n", 0, request},
    {request + request_hash + "\r\n", 0, request},
    {request + " " + request_hash + " \r\n-zz", 0, request},
    {"  " + request + request_hash, 0, "  " + request},
    {"x60fd", 0, "x"},
    // Wrong hashes: the cut stands.
    {request + "AED7", 5, request},
    {request + "aed8", 5, request},
    {request + "ae-d7", 4, request + "a"},
    {"xabcd", 5, "x"},
    // No hash sent: the tick at the end of the time token is taken for one.
    {"vekctrl command panel-main-OUT1-ON 5f3a1b2c-1-", 4,
     "vekctrl command panel-main-OUT1-ON 5f3a1b"},
    {request, 4, "vekctrl command panel-main-OUT1-ON 5f3a1b2"},
    {"vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a2-", 4,
     "vekctrl command panel-main-OUT1-ON 5f3a1b2c"},
    {"vekctrl command panel-main-OUT1-ON 5f3a1b2c-1a2b-", 5,
     "vekctrl command panel-main-OUT1-ON 5f3a1b2c-"},
    {"vekctrl command panel-main-OUT1-ON 5f3a1b2c-1c88-", 0,
     "vekctrl command panel-main-OUT1-ON 5f3a1b2c-"},
    // Too short, or no room for a hash: the text is untouched.
    {"", 2, ""},
    {"abcd", 2, "abcd"},
    {"\xff\xff\xff\xff", 2, "\xff\xff\xff\xff"},
    {"zzzzz", 3, "zzzzz"},
    {"\xe1\xe2\xe3\xe4\xe5\xe6", 3, "\xe1\xe2\xe3\xe4\xe5\xe6"},
    {"a----", 3, "a----"},
    {"abcd-\n", 3, "abcd-\n"},
    // Nothing but white space before the hash.
    {"   abcd", 12, "   "},
    {" \t\n\v\f\rabcd\n", 12, " \t\n\v\f\r"},
    // High bytes in the body.
    {"caf\xc3\xa9"
     "7f4a",
     0, "caf\xc3\xa9"},
    {"\xa0x\x85"
     "59a7\n",
     0, "\xa0x\x85"},
};

TEST(Verify, Codes) {
    for (const auto &c : test_cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        EXPECT_EQ(vekhash_test(buf.data()), c.code);
        EXPECT_EQ(std::string(buf.data()), c.after);
    }
}

TEST(Verify, MissingText) {
    EXPECT_EQ(vekhash_test(nullptr), 1);
}

// A key of its own, simple enough to check by hand: "ab" indexes the table at
// (97 + 97 * 3) & 255 = 132 and (98 + 98 * 3) & 255 = 136, so the hash is
// 0x8484 ^ 0x8888 = 0x0c0c.
class GivenKey : public testing::Test {
  protected:
    void SetUp() override {
        key.kind = vekkey_kind::table;
        key.table.multiplier = 3;
        for (uint32_t i = 0; i < 256; ++i) key.table.table[i] = i * 257;
    }
    vekkey key{};
};

hashed key_hash_of(const vekhash_key &key, std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char out[5] = "zzzz";
    const int code = vekhash_key_hash(key, buf.data(), out);
    return {code, out, buf.data()};
}

TEST_F(GivenKey, UsedByAllThree) {
    EXPECT_EQ(key_hash_of(key.table, "ab").hash, "0c0c");
    EXPECT_EQ(key_hash_of(key.table, "\xe9t\xe9").hash, "3c3c");

    char buf[2048];
    std::strcpy(buf, request.c_str());
    ASSERT_EQ(vekhash_seal(key, buf, 2047), 0);
    EXPECT_EQ(std::string(buf), request + "2626");
    EXPECT_EQ(vekhash_verify(key, buf), 0);

    std::strcpy(buf, (request + request_hash).c_str());
    EXPECT_EQ(vekhash_verify(key, buf), 5);
}

// The key-taking forms keep the result codes and the cut of the built-in ones.
TEST_F(GivenKey, SameCodesAsTheBuiltInForms) {
    const char *texts[] = {"", "abcd", "    x", "x1234", "xyz zzzz", "  \t\n", "x 2626\n"};
    for (const char *t : texts) {
        SCOPED_TRACE(testing::PrintToString(t));
        char a[64], b[64];
        std::strcpy(a, t);
        std::strcpy(b, t);
        const int builtin = vekhash_test(a);
        const int given = vekhash_verify(key, b);
        EXPECT_EQ(builtin == HASH_MISMATCH || builtin == HASH_OK,
                  given == HASH_MISMATCH || given == HASH_OK);
        if (builtin != HASH_MISMATCH && builtin != HASH_OK) {
            EXPECT_EQ(given, builtin);
        }
        EXPECT_STREQ(a, b);
        for (int32_t capacity : {0, 4, 5, 8, 64}) {
            std::strcpy(a, t);
            std::strcpy(b, t);
            EXPECT_EQ(vekhash_append(a, capacity), vekhash_seal(key, b, capacity)) << capacity;
        }
    }
}

// The built-in forms keep the built-in key whatever key another caller holds.
TEST_F(GivenKey, BuiltInFormsUseTheBuiltInKey) {
    EXPECT_EQ(hash_of("ab").hash, "a832");
    EXPECT_EQ(hash_of("ab", default_hash_table).hash, "a832");
    // Another table goes with the built-in multiplier.
    vekhash_key other = key.table;
    other.multiplier = vekhash_builtin_key.multiplier;
    EXPECT_EQ(hash_of("ab", key.table.table).hash, key_hash_of(other, "ab").hash);
    EXPECT_NE(hash_of("ab", key.table.table).hash, "0c0c");
}

} // namespace

namespace {

// MAC keys. The RFC 4231 test cases, cut to the tag's 16 bytes.
TEST(MacTag, Rfc4231TestCases) {
    const std::string long_key(131, '\xaa');
    const struct {
        std::string key, data;
        const char *tag;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c7"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a7"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
         "\x16\x17\x18\x19",
         std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f"},
        {long_key,
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944"},
    };
    for (const auto &c : cases) {
        char out[33];
        vekhash_mac(reinterpret_cast<const uint8_t *>(c.key.data()), c.key.size(), c.data.data(),
                    c.data.size(), out);
        EXPECT_STREQ(out, c.tag) << c.data.substr(0, 20);
    }
}

// The worked example of docs/protocol.md: secret bytes 0 to 31.
vekkey worked_key() {
    uint8_t secret[VEKKEY_SECRET_SIZE];
    for (int i = 0; i < VEKKEY_SECRET_SIZE; ++i) secret[i] = static_cast<uint8_t>(i);
    return vekkey_mac(secret);
}
const std::string worked_request_tag = "49ef5176f964da5f406180d5a138855b";
const std::string worked_reply = "vekctrl done panel-main-OUT1-ON ON 5f3a1b2c-1a-";
const std::string worked_reply_tag = "6ff7bad1a1e5ad9f0ca366e3f6bd170b";

std::string sealed(const vekkey &key, const std::string &text, int32_t capacity = 2047) {
    std::vector<char> buf(2048);
    std::memcpy(buf.data(), text.c_str(), text.size() + 1);
    EXPECT_EQ(vekhash_seal(key, buf.data(), capacity), HASH_OK);
    return buf.data();
}

// vekhash_verify on a copy of text: its code and what the text became.
hashed verified(const vekkey &key, const std::string &text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    const int code = vekhash_verify(key, buf.data());
    return {code, "", buf.data()};
}

TEST(MacTag, WorkedExample) {
    const vekkey key = worked_key();
    EXPECT_EQ(sealed(key, request), request + worked_request_tag);
    EXPECT_EQ(sealed(key, worked_reply), worked_reply + worked_reply_tag);
    // The bytes the table hash covers, no more: white space around the body
    // is not, and the tag follows the body directly.
    EXPECT_EQ(sealed(key, "  " + request + " \r\n"), "  " + request + worked_request_tag);
    EXPECT_EQ(vekhash_digits(key), 32);
    EXPECT_EQ(vekhash_digits(vekkey_builtin), 4);
}

TEST(MacTag, VerifiesAndCutsAsTheTableHashDoes) {
    const vekkey key = worked_key();
    const std::string forms[] = {
        request + worked_request_tag,
        request + " " + worked_request_tag,
        request + "\t" + worked_request_tag + "\r\n",
        request + worked_request_tag + "\n" + "zz!",
        " " + request + worked_request_tag,
    };
    for (const auto &f : forms) {
        const hashed h = verified(key, f);
        EXPECT_EQ(h.code, HASH_OK) << f;
        EXPECT_EQ(h.text, f[0] == ' ' ? " " + request : request) << f;
    }
}

TEST(MacTag, Refusals) {
    const vekkey key = worked_key();
    std::string upper = worked_request_tag;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string table_hashed = request + request_hash; // the built-in key's hash
    const struct {
        const char *what;
        std::string text;
        int code;
    } cases[] = {
        // The 32 characters that end at its last digit hold the body's "-".
        {"a table hash", table_hashed, HASH_NOT_HEX},
        {"the tag in capitals", request + upper, HASH_MISMATCH},
        {"a tag one digit short", request + worked_request_tag.substr(1), HASH_NOT_HEX},
        {"a tag one digit long", request + "0" + worked_request_tag, HASH_MISMATCH},
        {"a tag of another body", worked_reply + worked_request_tag, HASH_MISMATCH},
        {"another secret's tag", request + "5" + worked_request_tag.substr(1), HASH_MISMATCH},
        {"a table key's hash", sealed(vekkey_builtin, request), HASH_NOT_HEX},
        {"no body", "  " + worked_request_tag, HASH_INNER + HASH_SHORT},
        {"32 characters", worked_request_tag, HASH_SHORT},
        {"a tag at the start only", "x" + worked_request_tag.substr(0, 31) + "-", HASH_NO_ROOM},
        {"not all digits",
         "abc" + worked_request_tag.substr(0, 15) + "-" + worked_request_tag.substr(16),
         HASH_NOT_HEX},
    };
    for (const auto &c : cases) EXPECT_EQ(verified(key, c.text).code, c.code) << c.what;
    EXPECT_EQ(vekhash_verify(key, nullptr), HASH_MISSING);
}

TEST(MacTag, EveryByteFlippedFails) {
    const vekkey key = worked_key();
    const std::string good = request + worked_request_tag;
    for (size_t i = 0; i < good.size(); ++i) {
        for (unsigned char bit : {0x01, 0x20, 0x80}) {
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ bit);
            // A flip that makes white space of a body's last character changes
            // no covered byte only when the body had ended there; none does.
            EXPECT_NE(verified(key, bad).code, HASH_OK) << i << " ^ " << int{bit};
        }
    }
}

TEST(MacTag, RandomTagsFail) {
    const vekkey key = worked_key();
    uint64_t x = 0x9e3779b97f4a7c15u; // xorshift: the same tags every run
    char tag[33];
    for (int n = 0; n < 100000; ++n) {
        for (int i = 0; i < 32; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            tag[i] = "0123456789abcdef"[x & 0xf];
        }
        tag[32] = '\0';
        ASSERT_NE(verified(key, request + tag).code, HASH_OK) << tag;
    }
}

TEST(MacTag, SealCodes) {
    const vekkey key = worked_key();
    char buf[64] = "body";
    EXPECT_EQ(vekhash_seal(key, nullptr, 64), HASH_MISSING);
    EXPECT_EQ(vekhash_seal(key, buf, 32), HASH_MISSING);
    EXPECT_EQ(vekhash_seal(key, buf, 36), HASH_SHORT);
    EXPECT_STREQ(buf, "body");
    EXPECT_EQ(vekhash_seal(key, buf, 37), HASH_OK);
    char blank[64] = " \t ";
    EXPECT_EQ(vekhash_seal(key, blank, 64), HASH_INNER + HASH_SHORT);
}

} // namespace
