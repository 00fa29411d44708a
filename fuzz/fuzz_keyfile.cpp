// The key file's parser: any text is a key or one line of refusal.
#include "vekerr.h"
#include "vekkey.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vekkey key{};
    vekerr err{};
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (vekkey_parse("fuzz.key", text, &key, &err)) return 0;
    const size_t n = strnlen(err.text, sizeof err.text);
    if (n == 0 || n == sizeof err.text || std::memchr(err.text, '\n', n)) abort();
    return 0;
}
