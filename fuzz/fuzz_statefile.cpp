// The state file's parser: any bytes are states or one line of refusal, and
// what it accepts it writes back to the same states.
#include "vekerr.h"
#include "vekstatefile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vekstatefile_states states{};
    vekerr err{};
    if (!vekstatefile_parse(reinterpret_cast<const char *>(data), size, &states, &err)) {
        const size_t n = strnlen(err.text, sizeof err.text);
        if (n == 0 || n == sizeof err.text) abort();
        return 0;
    }
    char out[4096];
    const size_t len = vekstatefile_format(states, out, sizeof out);
    vekstatefile_states again{};
    if (len == 0 || len >= sizeof out || !vekstatefile_parse(out, len, &again, &err)) abort();
    for (int i = 0; i < states.table->count; ++i)
        if (states.state[i] != again.state[i]) abort();
    return 0;
}
