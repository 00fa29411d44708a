// The replay guard's file as the next daemon reads it: any bytes over the
// start of a sound file (its header and first records), at its full size or
// cut short, give a guard that holds only what fits and goes on working; a
// record it took is found again.
#include "temp_files.h"
#include "vekerr.h"
#include "vekreplay.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int64_t NOW = 1'700'000'000;
constexpr vekreplay_now AT{NOW, 5000'000'000'000};
constexpr size_t FULL = 64 + 40 * VEKREPLAY_RECORDS + VEKREPLAY_ARENA;

// A sound file with a few records, read once; the guard open on a file of
// its own.
struct setup {
    vektest::temp_dir dir;
    std::string sound;
    std::string work;
    setup() {
        const uint8_t key[16] = {7};
        vekerr note{}, err{};
        const std::string path = dir.file("vekctrl.replay");
        if (!vekreplay_open(path.c_str(), key, AT, &note, &err)) abort();
        for (int i = 0; i < 40; ++i) {
            const std::string body = "vekctrl command f-main-OUT1-ON 6553f100-" + std::to_string(i);
            const char *r = nullptr;
            size_t n = 0;
            if (vekreplay_admit(body.data(), body.size(), NOW + 100, AT, &r, &n) != VEKREPLAY_NEW)
                abort();
            if (i % 3) vekreplay_set_reply(body.data(), body.size() / 2);
        }
        sound = vektest::read_file(path);
        if (sound.size() != FULL) abort();
        work = sound;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static setup s;
    if (size == 0) return 0;
    // The first byte: cut the file short (to a length of the input's) or not.
    const bool cut = data[0] & 1;
    ++data;
    --size;
    memcpy(s.work.data(), data, size);
    const size_t length = cut ? size * 977 % FULL : FULL;
    vekerr why{};
    const vekreplay_file judged = vekreplay_restore(s.work.data(), length, AT, &why);
    if (judged != VEKREPLAY_FILE_SOUND && strnlen(why.text, sizeof why.text) == 0) abort();
    if (vekreplay_count() > VEKREPLAY_RECORDS) abort();
    // Whatever was taken, the guard goes on: a new body, then its repeat.
    const char body[] = "vekctrl command f-main-OUT2-ON 6553f100-1-";
    const char *r = nullptr;
    size_t n = 0;
    const vekreplay_verdict v = vekreplay_admit(body, sizeof body - 1, NOW + 100, AT, &r, &n);
    if (v == VEKREPLAY_NEW) {
        vekreplay_set_reply("reply", 5);
        if (vekreplay_admit(body, sizeof body - 1, NOW + 100, AT, &r, &n) != VEKREPLAY_REPEAT ||
            n != 5 || memcmp(r, "reply", 5) != 0)
            abort();
    }
    memcpy(s.work.data(), s.sound.data(), size);
    return 0;
}
