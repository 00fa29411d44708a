// Reading key files: the accepted notations, every refusal with its message,
// and the choice between VEKCTRL_KEY_FILE and the built-in key.
#include "temp_files.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vekkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The test key: multiplier 3, entry i is i * 257 (0 to 65535, all distinct).
vekkey test_key() {
    // 257 is the largest step that keeps 255 * step within 16 bits (255 * 257 = 65535). The loader
    // refuses entries of 65536 or more and repeated ones, so a change to this formula must keep
    // both rules.
    vekkey k{};
    k.kind = vekkey_kind::table;
    k.table.multiplier = 3;
    for (uint32_t i = 0; i < 256; ++i) k.table.table[i] = i * 257;
    return k;
}

// One number a line: the multiplier on line 2, table entry i on line i + 3.
std::vector<std::string> test_key_lines() {
    std::vector<std::string> lines{"# test key", "3"};
    for (int i = 0; i < 256; ++i) lines.push_back(std::to_string(i * 257));
    return lines;
}

// The line end follows the last line too; a text without a final line end has to be built another
// way.
std::string join(const std::vector<std::string> &lines, const char *eol = "\n") {
    std::string s;
    for (const auto &l : lines) s += l + eol;
    return s;
}

// Replaces one whole line, counted from 1, so the lines after it keep their numbers and the
// expected messages can name them. The text may hold several numbers or none. A line number
// outside the file throws from at().
std::string with_line(int line_no, const std::string &text) {
    auto lines = test_key_lines();
    lines.at(static_cast<size_t>(line_no - 1)) = text;
    return join(lines);
}

// Looks at the kind and the table half only. The secret and mac_state are not compared, so tests
// of MAC keys check those fields themselves.
bool same_key(const vekkey &a, const vekkey &b) {
    return a.kind == b.kind && a.table.multiplier == b.table.multiplier &&
           std::memcmp(a.table.table, b.table.table, sizeof a.table.table) == 0;
}

// A recognisable filling for a key that a load should replace or leave alone. Each table entry
// becomes 0x5a5a5a5a, far above the 65535 a key file may hold, so no successful load can produce
// it.
vekkey poisoned_key() {
    vekkey k;
    std::memset(&k, 0x5a, sizeof k);
    return k;
}

// Google Test builds a new fixture object for each test, so each test has its own directory and no
// key file is left over from another.
class KeyFile : public testing::Test {
  protected:
    vektest::temp_dir tmp;
    // Must stay below tmp: members are initialised in the order of declaration, and this one reads
    // tmp.
    fs::path dir = tmp.path();

    // Written with the mode given, whatever the umask.
    std::string write(const std::string &text, mode_t mode = 0600) {
        // The name is the same on each call, so a second write replaces the first file and an
        // earlier returned path then leads to the new text. Reopening for writing needs the
        // owner's write bit, which the modes used in these tests keep.
        const std::string path = (dir / "key").string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // The mode given to open is reduced by the umask and ignored for a file that exists
        // already. Setting it here makes 0644 really 0644 even under umask 077, without which the
        // tests of refused modes would fail.
        EXPECT_EQ(fchmod(fd, mode), 0);
        close(fd);
        return path;
    }

    // The message of a refused load, checking that the key was left alone.
    std::string refusal(const std::string &path) {
        // Starting from the poisoned key shows a loader that fills in the multiplier or some
        // entries before it finds the error: same_key below would then differ.
        vekkey k = poisoned_key();
        vekerr err{};
        EXPECT_FALSE(vekkey_load(path.c_str(), &k, &err));
        EXPECT_TRUE(same_key(k, poisoned_key()));
        return err.text;
    }
};

TEST_F(KeyFile, ShippedKeyIsTheBuiltInKey) {
    std::ifstream in(VEKCTRL_SHIPPED_KEY);
    std::stringstream text;
    text << in.rdbuf();
    // A shipped file that could not be opened gives an empty text; stopping here tells that apart
    // from a key that fails to parse.
    ASSERT_FALSE(text.str().empty());

    vekkey k = poisoned_key();
    vekerr err{};
    // The text goes through write so that the copy has mode 0600. The shipped file itself may be
    // readable by others, which the loader refuses.
    ASSERT_TRUE(vekkey_load(write(text.str()).c_str(), &k, &err)) << err.text;
    EXPECT_TRUE(same_key(k, vekkey_builtin));
    EXPECT_TRUE(std::equal(k.table.table, k.table.table + 256, default_hash_table));
}

TEST_F(KeyFile, Notations) {
    // Zeros after 0x are only padding and the prefix may be a capital 0X, unlike a decimal number,
    // where a leading zero is refused.
    std::string hex_one_line = "0X00000003";
    const char *spaces[] = {" ", "\t", "\v", "\f", "\r", " \t\v\f\r "};
    for (int i = 0; i < 256; ++i) {
        char num[16];
        // Even entries are padded lowercase, odd ones unpadded uppercase. Entry 10 (2570) is
        // written 0x0a0a after a carriage return, entry 11 (2827) 0xB0B after the mixed run of
        // blanks.
        std::snprintf(num, sizeof num, i % 2 ? "0x%X" : "0x%04x", i * 257);
        hex_one_line += spaces[i % 6];
        hex_one_line += num;
    }
    auto commented = test_key_lines();
    // The # touches the number, so a comment must end a number without a blank before it.
    for (auto &l : commented) l += "#glued # comment";
    commented.insert(commented.begin() + 5, "   # a line of comment only");
    commented.insert(commented.begin() + 9, "");

    const std::string cases[] = {
        join(test_key_lines()),
        hex_one_line, // with no line end at all
        join(test_key_lines(), "\r\n"),
        join(commented),
    };
    for (const auto &text : cases) {
        vekkey k = poisoned_key();
        vekerr err{};
        EXPECT_TRUE(vekkey_load(write(text).c_str(), &k, &err)) << err.text;
        EXPECT_TRUE(same_key(k, test_key())) << text.substr(0, 60);
    }
}

// The largest multiplier that fits, 2^32 - 1; Malformed has the value one above it refused.
TEST_F(KeyFile, LargestMultiplier) {
    vekkey k;
    vekerr err{};
    ASSERT_TRUE(vekkey_load(write(with_line(2, "0xffffffff")).c_str(), &k, &err));
    EXPECT_EQ(k.table.multiplier, 0xffffffffu);
}

// Only the permissions of others count against a key file: the group may read it, and with 0660
// also write it.
TEST_F(KeyFile, GroupMayRead) {
    vekkey k;
    vekerr err{};
    EXPECT_TRUE(vekkey_load(write(join(test_key_lines()), 0640).c_str(), &k, &err)) << err.text;
    EXPECT_TRUE(vekkey_load(write(join(test_key_lines()), 0660).c_str(), &k, &err)) << err.text;
}

TEST_F(KeyFile, Malformed) {
    auto too_many = test_key_lines();
    too_many.push_back("7");
    auto too_few = test_key_lines();
    too_few.pop_back();

    struct {
        std::string text;
        std::string message; // after the file name
    } const cases[] = {
        {"", ": 0 numbers, expected 257"},
        {"# nothing but a comment\n", ": 0 numbers, expected 257"},
        {join(too_few), ": 256 numbers, expected 257"},
        {join(too_many), ":259: more than 257 numbers"},
        {with_line(258, "1 2"), ":258: more than 257 numbers"},
        {with_line(12, "70000"), ":12: entry 9 is 65536 or more"},
        {with_line(12, "65536"), ":12: entry 9 is 65536 or more"},
        {with_line(12, "0x10000"), ":12: entry 9 is 65536 or more"},
        {with_line(12, "99999999999999999999999"), ":12: entry 9 is 65536 or more"},
        {with_line(2, "4294967296"), ":2: the multiplier is 2^32 or more"},
        {with_line(2, "0x000100000000"), ":2: the multiplier is 2^32 or more"},
        {with_line(20, "0x303"), ":20: entry 17 repeats entry 3 (line 6)"},
        {with_line(258, "0"), ":258: entry 255 repeats entry 0 (line 3)"},
        {with_line(12, "010"),
         ":12: the 11th number has a leading zero (C would read it as octal)"},
        {with_line(12, "00"), ":12: the 11th number has a leading zero (C would read it as octal)"},
        {with_line(7, "a\x01\xff"),
         ":7: the 6th number is not an integer (decimal, or hexadecimal with 0x)"},
    };
    for (const auto &c : cases) {
        const std::string path = write(c.text);
        EXPECT_EQ(refusal(path), path + c.message);
    }
}

TEST_F(KeyFile, NotIntegers) {
    for (const char *tok :
         {"abc", "-1", "+1", "1.5", "0x", "0xg1", "12u", "1e3", "0b101", "0x1;"}) {
        const std::string path = write(with_line(7, tok));
        EXPECT_EQ(refusal(path),
                  path + ":7: the 6th number is not an integer (decimal, or hexadecimal with 0x)");
    }
}

// The count in words, on one line: n - 1 good numbers, then a bad one.
TEST_F(KeyFile, NumbersAreCountedInWords) {
    // 11 to 13 and 111 to 113 take "th" although they end in 1, 2 or 3, while 21, 22, 23 and 101
    // follow their last digit. 257 is the last number a table key holds; one more would bring the
    // message about the count instead.
    for (const char *nth : {"1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", "22nd",
                            "23rd", "101st", "111th", "112th", "113th", "257th"}) {
        std::string text;
        // atoi stops at the letters, so "21st" gives 20 numbers, 0 to 19, before the x. They are
        // small and distinct, so the x is the first thing to refuse.
        for (int i = 0; i < std::atoi(nth) - 1; ++i) text += std::to_string(i) + " ";
        const std::string path = write(text + "x\n");
        EXPECT_EQ(refusal(path), path + ":1: the " + nth +
                                     " number is not an integer (decimal, or hexadecimal with 0x)");
    }
}

// A bad token may be a mistyped key value: no message shows it, nor the value
// it stands for.
TEST_F(KeyFile, MessagesNeverShowTheKey) {
    struct {
        int line;
        std::string token;
        std::vector<std::string> hidden; // besides the token
    } const cases[] = {
        {2, "0x8313d68b00", {"8313d68b"}}, // the multiplier too large
        {2, "98765432109", {}},
        {12, "0xdacc0", {"dacc"}}, // an entry too large
        {12, "987654", {}},
        {20, "0xd9d9", {"d9d9", "55769"}}, // repeated later, by entry 217
        {20, "55769", {"d9d9"}},
        {12, "0987", {"987"}},    // a leading zero
        {7, "0xdaccz", {"dacc"}}, // not an integer
        {7, "banana", {}},
        {7, std::string(300, 'q'), {}}, // longer than the message
        {7, "\x1b]0;owned\x07", {"owned", "\x1b"}},
    };
    for (const auto &c : cases) {
        const std::string path = write(with_line(c.line, c.token));
        // The path is taken off first, since the name of the temporary directory could hold one of
        // the searched strings by chance.
        const std::string message = refusal(path).substr(path.size());
        SCOPED_TRACE(message);
        // Eight characters are enough to find a token that was cut to fit the record, such as the
        // 300 q's; a shorter token is searched whole.
        EXPECT_EQ(message.find(c.token.substr(0, 8)), std::string::npos) << "not even cut short";
        for (const auto &h : c.hidden) EXPECT_EQ(message.find(h), std::string::npos) << h;
    }
}

TEST_F(KeyFile, OthersMayNotReadOrWrite) {
    // Reading alone (0604), writing alone (0602) and both are each refused; the text is a good
    // key, so the mode is the only reason.
    for (mode_t mode : {0644, 0604, 0602, 0666}) {
        const std::string path = write(join(test_key_lines()), mode);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        EXPECT_EQ(refusal(path),
                  path + ": readable or writable by others (mode " + octal + "); chmod o-rw it");
    }
}

TEST_F(KeyFile, CannotRead) {
    const std::string missing = (dir / "none").string();
    EXPECT_EQ(refusal(missing), missing + ": cannot open: No such file or directory");

    // Mode 0700 gives others no access, so the file type is the only thing left to refuse.
    fs::create_directory(dir / "sub");
    fs::permissions(dir / "sub", fs::perms::owner_all);
    const std::string sub = (dir / "sub").string();
    EXPECT_EQ(refusal(sub), sub + ": not a regular file");
    // Opened without waiting for a writer, then refused.
    const std::string fifo = (dir / "fifo").string();
    // With no writer, a plain blocking open for reading would wait here for ever and hang the
    // test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal(fifo), fifo + ": not a regular file");
    EXPECT_EQ(refusal("/dev/null"), "/dev/null: not a regular file") << "mode 0666, but not a file";

    // The comment line alone is 1048576 bytes, the limit itself, and the line end and the good key
    // behind it go over. The size must be reported, not a count of the numbers in a part of the
    // file.
    const std::string huge = write(std::string(1 << 20, '#') + "\n" + join(test_key_lines()));
    EXPECT_EQ(refusal(huge), huge + ": larger than 1048576 bytes");
}

TEST_F(KeyFile, NoReadPermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    // Others have no access under 0200, so it is the open that fails, not the check of the mode.
    const std::string path = write(join(test_key_lines()), 0200);
    EXPECT_EQ(refusal(path), path + ": cannot open: Permission denied");
}

TEST_F(KeyFile, LongOrNoMessageRecord) {
    // A message longer than the record is cut, and still terminated.
    const std::string long_path = (dir / std::string(240, 'k')).string();
    // An empty file is refused for its count of numbers, a message that begins with the path. The
    // 240-character name and the 25 characters after it already pass 255, wherever the temporary
    // directory is.
    const std::string path = write("");
    ASSERT_TRUE(fs::copy_file(path, long_path));
    vekkey k;
    vekerr err;
    // Filled without a NUL, so the terminator found below must have been written by the load.
    std::memset(err.text, 'x', sizeof err.text);
    EXPECT_FALSE(vekkey_load(long_path.c_str(), &k, &err));
    EXPECT_EQ(std::string(err.text), (long_path + ": 0 numbers, expected 257").substr(0, 255));
    // A missing message record must not be written to, and a missing path or key must give false,
    // not a crash.
    EXPECT_FALSE(vekkey_load(path.c_str(), &k, nullptr));
    EXPECT_FALSE(vekkey_load(nullptr, &k, nullptr));
    EXPECT_FALSE(vekkey_load(path.c_str(), nullptr, nullptr));
}

// The key the settings choose: VEKCTRL_KEY_FILE read by vekconf, loaded by
// vekkey_load_conf.
bool load_from_environment(vekkey *key, vekerr *err) {
    vekconf conf;
    // If reading the settings fails, the key is not touched and err keeps that failure's message,
    // because && skips the second call.
    return vekconf_load(&conf, err, "VEKCTRL_KEY_FILE") && vekkey_load_conf(conf, key, err);
}

class KeyFromEnvironment : public KeyFile {
  protected:
    // TearDown also runs after a failed ASSERT, so the variable cannot reach the next test in the
    // same process.
    void TearDown() override {
        unsetenv("VEKCTRL_KEY_FILE");
        KeyFile::TearDown();
    }
};

TEST_F(KeyFromEnvironment, UnsetMeansBuiltIn) {
    // The variable may be set in the environment the tests are started from.
    unsetenv("VEKCTRL_KEY_FILE");
    vekkey k = poisoned_key();
    vekerr err{};
    ASSERT_TRUE(load_from_environment(&k, &err));
    EXPECT_TRUE(same_key(k, vekkey_builtin));
}

TEST_F(KeyFromEnvironment, NamedFile) {
    setenv("VEKCTRL_KEY_FILE", write(join(test_key_lines())).c_str(), 1);
    vekkey k = poisoned_key();
    vekerr err{};
    ASSERT_TRUE(load_from_environment(&k, &err)) << err.text;
    EXPECT_TRUE(same_key(k, test_key()));
}

TEST_F(KeyFromEnvironment, BadFileIsNotReplacedByBuiltIn) {
    // The contents are a good key and only the mode is wrong, so the refusal cannot come from
    // parsing.
    const std::string path = write(join(test_key_lines()), 0644);
    setenv("VEKCTRL_KEY_FILE", path.c_str(), 1);
    vekkey k = poisoned_key();
    vekerr err{};
    EXPECT_FALSE(load_from_environment(&k, &err));
    EXPECT_EQ(std::string(err.text),
              path + ": readable or writable by others (mode 0644); chmod o-rw it");
    // Still poisoned, so neither the refused file's key nor the built-in one was put in its place.
    EXPECT_TRUE(same_key(k, poisoned_key()));
}

TEST_F(KeyFromEnvironment, SetButEmpty) {
    // Set to nothing is an error, unlike unset, which chooses the built-in key.
    setenv("VEKCTRL_KEY_FILE", "", 1);
    vekkey k = poisoned_key();
    vekerr err{};
    EXPECT_FALSE(load_from_environment(&k, &err));
    EXPECT_STREQ(err.text, "VEKCTRL_KEY_FILE is set but empty");
    EXPECT_TRUE(same_key(k, poisoned_key()));
}

} // namespace

namespace {

// Byte i of the secret has the value i, so a wrong order or swapped digits show at the index where
// they happen.
const std::string secret_hex = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";

TEST_F(KeyFile, MacKeyForms) {
    const std::string forms[] = {
        "hmac-sha256 " + secret_hex + "\n",
        "hmac-sha256 " + secret_hex,
        "# made by vekctl keygen --mac\n\n  hmac-sha256\t" + secret_hex +
            "  # site key\r\n\n# end\n",
    };
    // The forms cover a missing final line end, blanks before the word, a tab after it, a comment
    // behind the secret, CRLF, and comment or empty lines on both sides.
    for (const auto &text : forms) {
        vekkey k = poisoned_key();
        vekerr err{};
        ASSERT_TRUE(vekkey_load(write(text).c_str(), &k, &err)) << err.text;
        EXPECT_EQ(k.kind, vekkey_kind::mac);
        for (int i = 0; i < VEKKEY_SECRET_SIZE; ++i) EXPECT_EQ(k.secret[i], i);
        EXPECT_FALSE(vekkey_is_builtin(k));
    }
}

// Refused with one line that names the file and line and shows no part of
// the secret, the key left alone.
TEST_F(KeyFile, BadMacKeyFiles) {
    const std::string s = secret_hex;
    std::string upper = s;
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string must = "a MAC key line is hmac-sha256 in lowercase, a blank, then the "
                             "secret's 64 lowercase hexadecimal digits";
    const struct {
        std::string text;
        std::string message; // after "PATH:"
    } cases[] = {
        {"hmac-sha256 " + s.substr(2) + "\n", "1: the secret is not 64 lowercase hexadecimal "
                                              "digits (32 bytes)"},
        {"hmac-sha256 " + s + "00\n", "1: the secret is not 64 lowercase hexadecimal digits "
                                      "(32 bytes)"},
        {"hmac-sha256 " + upper + "\n", "1: the secret is not 64 lowercase hexadecimal digits "
                                        "(32 bytes)"},
        {"hmac-sha256 " + s.substr(0, 63) + "g\n", "1: the secret is not 64 lowercase "
                                                   "hexadecimal digits (32 bytes)"},
        {"hmac-sha256 0x" + s.substr(2) + "\n", "1: the secret is not 64 lowercase hexadecimal "
                                                "digits (32 bytes)"},
        {"hmac-sha256\n" + s + "\n", "1: no secret after hmac-sha256"},
        {"hmac-sha256 " + s + " " + s + "\n", "1: more than one word after hmac-sha256"},
        {"# key\nhmac-sha256 " + s + "\nhmac-sha256 " + s + "\n",
         "3: more after the hmac-sha256 line; a MAC key file holds that line and comments only"},
        {"hmac-sha256 " + s + "\n3\n0\n1\n", "2: more after the hmac-sha256 line; a MAC key file "
                                             "holds that line and comments only"},
        {"hmac-sha256 " + s + "\n" + s + "\n", "2: more after the hmac-sha256 line; a MAC key "
                                               "file holds that line and comments only"},
        {"hmac-sha256 " + s.substr(0, 32) + std::string(1, '\0') + s.substr(32) + "\n",
         "1: the secret is not 64 lowercase hexadecimal digits (32 bytes)"},
        // Meant as a MAC key line, not read as a table key's numbers.
        {"\xef\xbb\xbfhmac-sha256 " + s + "\n",
         "1: a UTF-8 byte-order mark, which a key file must not hold; " + must},
        {"\xef\xbb\xbf# site key\nhmac-sha256 " + s + "\n",
         "1: a UTF-8 byte-order mark, which a key file must not hold; " + must},
        {"HMAC-SHA256 " + s + "\n", "1: hmac-sha256 not in lowercase; " + must},
        {"# site key\n\nHmac-Sha256 " + s + "\n", "3: hmac-sha256 not in lowercase; " + must},
        {"hmac-sha256" + s + "\n", "1: no blank after hmac-sha256; " + must},
        {"hmac-sha256:" + s + "\n", "1: no blank after hmac-sha256; " + must},
        {"HMAC-SHA256" + upper + "\n", "1: no blank after hmac-sha256; " + must},
        {"hmac-sha256\xc2\xa0" + s + "\n", "1: no blank after hmac-sha256; " + must},
        {"hmac-sha1 " + s + "\n", "1: not hmac-sha256; " + must},
        {"hmac" + s + "\n", "1: not hmac-sha256; " + must},
    };
    for (const auto &c : cases) {
        const std::string path = write(c.text);
        const std::string message = refusal(path);
        EXPECT_EQ(message, path + ":" + c.message) << c.text;
        // The secret is searched in its eight groups of eight digits, in both cases, since a
        // message might repeat the capitals it was given. A run of 15 or more digits always holds
        // one whole group.
        for (size_t i = 0; i + 8 <= s.size(); i += 8) {
            EXPECT_EQ(message.find(s.substr(i, 8)), std::string::npos) << message;
            EXPECT_EQ(message.find(upper.substr(i, 8)), std::string::npos) << message;
        }
    }
}

// A table key file that mentions the word is still read as a table, and
// refused where the word stands.
TEST_F(KeyFile, TheKindIsTheFirstWords) {
    auto lines = test_key_lines();
    lines.push_back("hmac-sha256 " + secret_hex);
    const std::string message = refusal(write(join(lines)));
    EXPECT_NE(message.find(":259: more than 257 numbers"), std::string::npos) << message;
}

} // namespace

// What keygen writes reads back as the key it made, both kinds, through the
// file a user would keep (mode 0600): the one format, in both directions.
TEST_F(KeyFile, GeneratedKeysRoundTripThroughTheirFile) {
    for (const vekkey_kind kind : {vekkey_kind::table, vekkey_kind::mac}) {
        SCOPED_TRACE(kind == vekkey_kind::mac ? "mac" : "table");
        vekkey made;
        vekerr err{};
        ASSERT_TRUE(vekkey_generate(kind, &made, &err)) << err.text;
        ASSERT_EQ(made.kind, kind);
        const std::string text = vekkey_format(made);
        // rfind from position 0 can match only at the start, so this tests a prefix: the text
        // opens with a comment, which the loader has to skip.
        EXPECT_EQ(text.rfind("# vekctrl ", 0), 0u) << text;
        vekkey back = poisoned_key();
        ASSERT_TRUE(vekkey_load(write(text).c_str(), &back, &err)) << err.text;
        ASSERT_EQ(back.kind, kind);
        if (kind == vekkey_kind::mac) {
            // same_key does not look at these two fields. The file holds the secret but not
            // mac_state, so equal states show that loading derives the same state from the secret
            // as generating does.
            EXPECT_EQ(std::memcmp(back.secret, made.secret, sizeof made.secret), 0);
            EXPECT_EQ(std::memcmp(back.mac_state, made.mac_state, sizeof made.mac_state), 0);
        } else {
            EXPECT_TRUE(same_key(back, made));
            // A generated multiplier has an odd low byte other than 1 and 255. 255 would be a poor
            // choice in a sum like c + c * multiplier taken & 255: it gives 256 * c, which is 0
            // there for any c.
            const uint32_t low = made.table.multiplier & 0xff;
            EXPECT_TRUE(low % 2 == 1 && low != 1 && low != 0xff) << made.table.multiplier;
        }
        EXPECT_FALSE(vekkey_is_builtin(back));
    }
    // A given key too: the built-in one, the largest values a file holds.
    for (const vekkey &given : {vekkey_builtin, test_key()}) {
        vekkey back = poisoned_key();
        vekerr err{};
        // Parsed straight from the text, so no file or mode is involved; "key" stands where
        // messages would have the path.
        ASSERT_TRUE(vekkey_parse("key", vekkey_format(given), &back, &err)) << err.text;
        EXPECT_TRUE(same_key(back, given));
    }
    // Entry 255 is 65535 already. 65534 is no multiple of 257, so as entry 0 it repeats no other
    // entry and the key stays acceptable.
    vekkey largest = test_key();
    largest.table.multiplier = UINT32_MAX;
    largest.table.table[255] = 0xffff;
    largest.table.table[0] = 0xfffe;
    vekkey back = poisoned_key();
    vekerr err{};
    ASSERT_TRUE(vekkey_parse("key", vekkey_format(largest), &back, &err)) << err.text;
    EXPECT_TRUE(same_key(back, largest));
}
