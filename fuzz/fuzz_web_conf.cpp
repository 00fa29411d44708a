// vekweb's configuration: any text is a configuration or one line of
// refusal that names the file.
#include "vekerr.h"
#include "vekweb_conf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    vekweb_conf conf;
    vekerr err{};
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (vekweb_conf_parse(text, "fuzz.toml", &conf, &err)) {
        // What it takes is what vekweb can run with.
        if (conf.web.port == 0 || conf.web.login_failures < 1 ||
            (conf.web.password_hash.empty() && !vekweb_conf_loopback(conf.web.listen)) ||
            conf.web.cert.empty() != conf.web.key.empty())
            abort();
        return 0;
    }
    const size_t n = strnlen(err.text, sizeof err.text);
    if (n == 0 || n == sizeof err.text || std::strncmp(err.text, "fuzz.toml", 9) != 0) abort();
    // One line: the file's text is shown escaped.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(err.text[i]) < 0x20 || err.text[i] == 0x7f) abort();
    return 0;
}
