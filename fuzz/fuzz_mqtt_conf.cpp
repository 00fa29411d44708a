// The bridge's configuration: any text is a configuration or one line of
// refusal that names the file.
#include "vekerr.h"
#include "vekmqtt_conf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    vekmqtt_conf conf;
    vekerr err{};
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (vekmqtt_conf_parse(text, "fuzz.toml", &conf, &err)) return 0;
    const size_t n = strnlen(err.text, sizeof err.text);
    if (n == 0 || n == sizeof err.text || std::strncmp(err.text, "fuzz.toml", 9) != 0) abort();
    return 0;
}
