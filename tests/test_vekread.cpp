// Reading a file a user names: everything but a small regular file is
// refused at once with one line, and a secret that others may read too.
#include "harness.h"
#include "vekread.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sys::temp_dir;
using sys::write_file;

struct read_result {
    bool ok;
    std::string text; // the content, or the message
};

// The text starts out non-empty so that a read which leaves it alone or appends to it shows up in
// the comparison, above all for the empty file. The default cap of 64 bytes is what the sizes 64
// and 65 in the tests below are measured against.
read_result read(const std::string &path, vekread_access access, size_t max = 64) {
    std::string text = "left over";
    vekerr err{};
    const bool ok = vekread_file(path.c_str(), max, access, &text, &err);
    return {ok, ok ? text : std::string(err.text)};
}

TEST(ReadFile, ReadsASmallRegularFileThroughALink) {
    temp_dir dir;
    write_file(dir.file("f"), "one\ntwo\n", 0600);
    // The target is relative, so it resolves from the link's own directory, whatever the working
    // directory of the test run.
    ASSERT_EQ(symlink("f", dir.file("link").c_str()), 0);
    for (const char *name : {"f", "link"}) {
        const read_result r = read(dir.file(name), vekread_access::secret);
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, "one\ntwo\n");
    }
    write_file(dir.file("empty"), "", 0600);
    EXPECT_EQ(read(dir.file("empty"), vekread_access::any).text, "");
    write_file(dir.file("full"), std::string(64, 'x'), 0600);
    EXPECT_TRUE(read(dir.file("full"), vekread_access::any).ok) << "the cap itself is allowed";
}

TEST(ReadFile, RefusesAtOnceWhatIsNoSmallRegularFile) {
    temp_dir dir;
    const std::string fifo = dir.file("fifo"), sub = dir.file("sub"), big = dir.file("big");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    write_file(big, std::string(65, 'x'), 0600);
    ASSERT_EQ(symlink(fifo.c_str(), dir.file("to_fifo").c_str()), 0);
    // symlink() does not need its target to exist. The failure comes when the link is followed,
    // and the message must name the path asked for, not the missing target.
    ASSERT_EQ(symlink(dir.file("none").c_str(), dir.file("dangling").c_str()), 0);
    const struct {
        std::string path, message;
    } cases[] = {
        {fifo, fifo + ": not a regular file"}, // no writer comes: a blocking open would hang
        {dir.file("to_fifo"), dir.file("to_fifo") + ": not a regular file"},
        {sub, sub + ": not a regular file"},
        {"/dev/zero", "/dev/zero: not a regular file"},
        {big, big + ": larger than 64 bytes"},
        {dir.file("none"), dir.file("none") + ": cannot open: No such file or directory"},
        {dir.file("dangling"), dir.file("dangling") + ": cannot open: No such file or directory"},
    };
    for (const auto &c : cases) {
        // Type and size are refused with the same message for both kinds of access. /dev/zero
        // usually has mode 0666, so as a secret it gets this message only if the type is checked
        // before the mode.
        for (vekread_access access : {vekread_access::any, vekread_access::secret}) {
            const read_result r = read(c.path, access);
            EXPECT_FALSE(r.ok) << c.path;
            EXPECT_EQ(r.text, c.message);
        }
    }
}

TEST(ReadFile, ASecretThatOthersMayReadOrWriteIsRefused) {
    temp_dir dir;
    for (unsigned mode : {0604u, 0602u, 0644u, 0666u}) {
        // The mode goes into the name in decimal, 0604 as "s388", which gives each mode a file of
        // its own.
        const std::string path = dir.file("s" + std::to_string(mode));
        write_file(path, "secret\n", mode);
        // Under a umask of 022, a file created with 0602 would end up 0600, with no bit for others
        // left to refuse.
        ASSERT_EQ(chmod(path.c_str(), mode), 0); // past the umask
        char octal[8];
        snprintf(octal, sizeof octal, "%04o", mode);
        const read_result r = read(path, vekread_access::secret);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text,
                  path + ": readable or writable by others (mode " + octal + "); chmod o-rw it");
        EXPECT_TRUE(read(path, vekread_access::any).ok) << "not a secret: anyone may read it";
    }
    // Through a link: the mode checked is the file's, not the link's 0777.
    write_file(dir.file("private"), "secret\n", 0640);
    ASSERT_EQ(symlink("private", dir.file("link").c_str()), 0);
    // Mode 0640 lets the group read and still passes: only the bits for others count.
    EXPECT_TRUE(read(dir.file("link"), vekread_access::secret).ok);
}

} // namespace
