// The state file: its text, its replacement on the disk, and the writer.
#include "temp_files.h"
#include "vekerr.h"
#include "vekfd.h"
#include "vekstatefile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vektest::read_file;
using vektest::write_file;

// A fixture for the tests that touch the disk. googletest builds a new object for each TEST_F, so
// each of them starts with no state file at path, which the load expected to fail below depends
// on.
class StateFile : public testing::Test {
  protected:
    vektest::temp_dir tmp;
    // Members are initialised in the order they are declared, and both of these call tmp, so they
    // must stay below it.
    std::string dir = tmp.path(), path = tmp.file("vekctrl.state");
};

// Bit i of bits is the state of device i, lowest bit first: 0b0101 turns on entries 0 and 2, shown
// in the text as OUT1 and OUT3. Entries past the table's count stay 0.
vekstatefile_states states_of(unsigned bits) {
    vekstatefile_states s{};
    for (int i = 0; i < vektable_default.count; ++i) s.state[i] = (bits >> i) & 1;
    return s;
}

TEST(StateText, IsOneLinePerDeviceAndAChecksum) {
    char text[256];
    const size_t n = vekstatefile_format(states_of(0b0101), text, sizeof text);
    // The checksum is zlib's crc32 of the lines before it (as Python's zlib.crc32 gives).
    EXPECT_EQ(std::string(text, n), "OUT1 on\nOUT2 off\nOUT3 on\nOUT4 off\ncrc32 30e2ae00\n");
    // The length returned leaves out the terminator, so a buffer of exactly n bytes is one too
    // small. The answer is then 0, not a shortened text.
    EXPECT_EQ(vekstatefile_format(states_of(0), text, n), 0u) << "no room for the terminator";
}

TEST(StateText, EveryStateReadsBackAsItWasWritten) {
    for (unsigned bits = 0; bits < 1u << vektable_default.count; ++bits) {
        char text[256];
        const size_t n = vekstatefile_format(states_of(bits), text, sizeof text);
        vekstatefile_states got{};
        vekerr err{};
        ASSERT_TRUE(vekstatefile_parse(text, n, &got, &err)) << err.text;
        for (int i = 0; i < vektable_default.count; ++i)
            EXPECT_EQ(got.state[i], (bits >> i) & 1) << bits;
        // One byte less is never read.
        EXPECT_FALSE(vekstatefile_parse(text, n - 1, &got, &err)) << bits;
    }
}

TEST_F(StateFile, SaveReplacesTheFileWholeAndLoadReadsIt) {
    vekerr err{};
    ASSERT_TRUE(vekstatefile_save(path.c_str(), states_of(0b0001), &err)) << err.text;
    struct stat first {};
    ASSERT_EQ(stat(path.c_str(), &first), 0);
    ASSERT_TRUE(vekstatefile_save(path.c_str(), states_of(0b1010), &err)) << err.text;
    struct stat second {};
    ASSERT_EQ(stat(path.c_str(), &second), 0);
    // The old file still exists while the new one is written, so its inode number cannot be
    // reused. Writing in place would keep the number.
    EXPECT_NE(first.st_ino, second.st_ino) << "a new file renamed over the old";
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

    // The complement of the saved 0b1010, so load has to change each entry to pass.
    vekstatefile_states got = states_of(0b0101);
    ASSERT_TRUE(vekstatefile_load(path.c_str(), &got, &err)) << err.text;
    for (int i = 0; i < vektable_default.count; ++i) EXPECT_EQ(got.state[i], i % 2) << i;
}

TEST_F(StateFile, FailuresNameTheFileAndLeaveEveryStateOff) {
    // All on beforehand, so that the zeros checked after each failure can only come from load
    // itself.
    vekstatefile_states got = states_of(0b1111);
    vekerr err{};
    EXPECT_FALSE(vekstatefile_load(path.c_str(), &got, &err));
    EXPECT_EQ(err.text, path + ": cannot open: No such file or directory");
    for (int32_t s : got.state) EXPECT_EQ(s, 0);

    got = states_of(0b1111);
    // open() with O_RDONLY succeeds on a directory, so a failed open alone would not give this
    // refusal.
    EXPECT_FALSE(vekstatefile_load(dir.c_str(), &got, &err));
    EXPECT_EQ(err.text, dir + ": not a regular file");
    for (int32_t s : got.state) EXPECT_EQ(s, 0);

    // Larger than any table's file, by a byte or by far: damaged, not cut.
    for (const size_t size : {size_t{4097}, size_t{100000}}) {
        std::ofstream(path, std::ios::trunc) << std::string(size, 'x');
        got = states_of(0b1111);
        EXPECT_FALSE(vekstatefile_load(path.c_str(), &got, &err));
        EXPECT_EQ(err.text, path + ": damaged: too large") << size;
        for (int32_t s : got.state) EXPECT_EQ(s, 0);
    }

    const std::string nowhere = dir + "/none/vekctrl.state";
    EXPECT_FALSE(vekstatefile_save(nowhere.c_str(), got, &err));
    EXPECT_EQ(err.text, nowhere + ".tmp: cannot create: No such file or directory");
}

// Whatever is found at the temporary's name: a stale temporary of a killed
// save is replaced; nothing else is opened, written or waited for.
TEST_F(StateFile, OnlyANewFileIsWrittenAtTheTemporaryName) {
    const std::string temp = path + ".tmp", victim = dir + "/victim";
    // make puts something at the temporary's name and saved says whether the save must then
    // succeed. A hard link is a regular file like the stale one, so the save goes ahead, but the
    // victim must keep its text: writing through the shared inode would change it.
    const struct {
        const char *name;
        std::function<void()> make;
        bool saved;
    } cases[] = {
        {"stale temporary", [&] { write_file(temp, "OUT1 o"); }, true},
        {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0); }, true},
        {"symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0); }, false},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0); }, false},
        {"directory", [&] { ASSERT_EQ(mkdir(temp.c_str(), 0700), 0); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Written before make, because link() needs an existing file.
        write_file(victim, "kept\n");
        c.make();
        // A reader on the FIFO, so that a writer that opened it would not hang.
        const vekfd reader(open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        vekerr err{};
        EXPECT_EQ(vekstatefile_save(path.c_str(), states_of(0b0010), &err), c.saved) << err.text;
        char text[256];
        const std::string want(text, vekstatefile_format(states_of(0b0010), text, sizeof text));
        if (c.saved) {
            EXPECT_EQ(read_file(path), want);
            EXPECT_NE(access(temp.c_str(), F_OK), 0);
        } else {
            EXPECT_EQ(err.text, temp + ": not a regular file, left as it is");
            EXPECT_NE(access(path.c_str(), F_OK), 0);
            struct stat st {};
            // lstat, not stat, since the symbolic link itself must still be there, whatever it
            // points to.
            EXPECT_EQ(lstat(temp.c_str(), &st), 0);
        }
        EXPECT_EQ(read_file(victim), "kept\n");
        unlink(path.c_str());
        // unlink clears files, links and the FIFO, and rmdir the directory. The one that does not
        // apply fails harmlessly, and the next case finds the name free.
        unlink(temp.c_str());
        rmdir(temp.c_str());
    }
}

TEST_F(StateFile, TheWriterSavesTheLastStatesBeforeItStops) {
    vekerr err{};
    ASSERT_TRUE(vekstatefile_start(path.c_str(), states_of(0), &err)) << err.text;
    EXPECT_FALSE(vekstatefile_start(path.c_str(), states_of(0), &err)) << "one writer";
    // States come faster than they need to be saved, and only the last counts: 200 % 16 is 8, so
    // OUT4 alone is on.
    for (unsigned bits = 1; bits <= 200; ++bits) vekstatefile_put(states_of(bits % 16));
    EXPECT_TRUE(vekstatefile_stop(5000));
    char text[256];
    EXPECT_EQ(read_file(path),
              std::string(text, vekstatefile_format(states_of(200 % 16), text, sizeof text)));
    vekstatefile_put(states_of(1)); // after the stop: nothing happens
    EXPECT_TRUE(vekstatefile_stop(0));
}

TEST_F(StateFile, AWriterThatCannotSaveSaysSoAtTheStop) {
    const std::string nowhere = dir + "/none/vekctrl.state";
    vekerr err{};
    // Starting succeeds although the directory is missing; the failure shows only once a save is
    // tried.
    ASSERT_TRUE(vekstatefile_start(nowhere.c_str(), states_of(0), &err)) << err.text;
    // Capture begins before the put, as the writer may report its error at any moment after it.
    testing::internal::CaptureStderr();
    vekstatefile_put(states_of(1));
    EXPECT_FALSE(vekstatefile_stop(5000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " *** ERROR state file " + nowhere +
                                                          ".tmp: cannot create: No such file or "
                                                          "directory\n");
}

} // namespace
