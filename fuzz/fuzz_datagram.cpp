// One received datagram's whole road, from its bytes to the reply text, on a
// record as start-up leaves it (the orders beyond the basic ones too). The first input byte chooses the datagram:
// odd, the rest of the input followed by its correct hash, so that the fuzzer
// gets past the hash test into the parser, the acceptance tests and dispatch;
// even, the rest of the input as it is.
#include "fake_clock.h"
#include "started_record.h"
#include "vekconsole.h"
#include "vekctrl.h"
#include "vekhash.h"
#include "vekwire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The daemon's fixed wall clock; the seed requests carry it as their time.
constexpr time_t WALL = 0x6553f100;

// The scratch log is emptied beyond this size.
constexpr off_t MAX_LOG = 1 << 20;

ctrl_state cs;
char dir[] = "/tmp/vekfuzz.XXXXXX";
int home_fd = -1, dir_fd = -1;

void fail(const char *what, const char *text) {
    fprintf(stderr, "datagram: %s: (%s)\n", what, text);
    abort();
}

bool one_of(const char *text, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (strcmp(text, w) == 0) return true;
    return false;
}

void remove_dir() {
    unlinkat(dir_fd, "vekctrl.txt", 0);
    rmdir(dir);
}

void check_reply(const char *reply) {
    const size_t n = strlen(reply);
    // Five tokens of at most 7, 4, 254, 9 and 254 characters, blanks, hash.
    if (n > 536) fail("reply too long", reply);
    if (strncmp(reply, "vekctrl ", 8) != 0) fail("reply protocol", reply);
    char copy[VEKWIRE_BUF_SIZE];
    memcpy(copy, reply, n + 1);
    if (vekhash_test(copy) != HASH_OK) fail("reply hash", reply);
    if (!one_of(cs.reply_code, {VEKWIRE_DONE, VEKWIRE_ERR1, VEKWIRE_ERR2, VEKWIRE_ERR3}))
        fail("reply_code", cs.reply_code);
}

// A state word, STATE's word with the seconds left, or global's page of the
// device table, which reads back whole.
bool state_ok() {
    char word[VEKWIRE_TOKEN_MAX + 1];
    uint32_t left = 0;
    if (vekwire_parse_state(cs.state, word, &left) &&
        one_of(word, {VEKWIRE_ON, VEKWIRE_OFF, VEKWIRE_UNK, VEKWIRE_UNDEFINED, VEKWIRE_NA}))
        return !left || strcmp(cs.reply_code, VEKWIRE_DONE) == 0;
    if (strcmp(cs.device, VEKWIRE_GLOBAL) != 0 || strcmp(cs.reply_code, VEKWIRE_DONE) != 0)
        return false;
    vekwire_device table[VEK_DEVICES_MAX];
    uint32_t page = 0, pages = 0;
    int count = 0;
    return vekwire_parse_table_page(cs.state, &page, &pages, table, VEK_DEVICES_MAX, &count) &&
           count == cs.device_count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || !vekconsole_start(null)) abort();
    // DELETE_LOG reopens vekctrl.txt in the working directory. The inputs
    // run in a scratch directory, so that no file of the caller is touched
    // (the log is never a link, so it cannot lead to /dev/null: it is kept
    // short instead); the fuzzer's own files stay relative to the caller's
    // directory.
    home_fd = open(".", O_RDONLY | O_DIRECTORY);
    if (home_fd < 0 || !mkdtemp(dir)) abort();
    dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0) abort();
    atexit(remove_dir);
    fake_clock::wall = WALL;
    vektest_started_record(&cs, "main", open("/dev/null", O_WRONLY));
    if (!cs.log_file.fd) abort();
    // OUT1 and OUT2 with their feedback active, OUT3 and OUT4 without.
    cs.devices[2].io_state[2] = cs.devices[2].io_level[2] = 0;
    cs.devices[3].io_state[2] = cs.devices[3].io_level[2] = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const bool hashed = data[0] & 1;
    ++data;
    --size;

    // At most what a receive delivers, and room for the hash when it is added.
    char buf[VEKWIRE_BUF_SIZE];
    const size_t room = hashed ? VEKWIRE_REPLY_CAPACITY - 5 : VEKWIRE_BUF_SIZE - 1;
    const size_t n = size < room ? size : room;
    memcpy(buf, data, n);
    buf[n] = '\0';
    if (hashed) vekhash_append(buf, VEKWIRE_REPLY_CAPACITY);

    if (fchdir(dir_fd) != 0) abort();
    const bool answered = vek_handle_datagram(&cs, buf);
    if (fchdir(home_fd) != 0) abort();
    vekconsole_commit();
    if (answered) check_reply(buf);

    if (!cs.log_file.fd) fail("log_file", "the console");
    if (lseek(cs.log_file.fd.get(), 0, SEEK_END) > MAX_LOG &&
        ftruncate(cs.log_file.fd.get(), 0) != 0)
        abort();
    if (!state_ok()) fail("state", cs.state);
    for (const io_device &d : vekctrl_devices(&cs))
        if (d.io_state[0] != 0 && d.io_state[0] != 1) fail("pin 0 state", d.name);
    return 0;
}
