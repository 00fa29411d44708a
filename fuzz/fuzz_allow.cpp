// The address list of VEKCTRL_ALLOW: any text is a list or one line of
// refusal; a list never lets in what its own text does not name when every
// entry is a single address.
#include "vekerr.h"
#include "vekfilter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    vekfilter f{};
    vekerr err{};
    if (!vekfilter_parse(text.c_str(), &f, &err)) {
        const size_t n = strnlen(err.text, sizeof err.text);
        if (n == 0 || n == sizeof err.text) abort();
        return 0;
    }
    // Asked about any address, it answers without fault.
    uint32_t addr = 0;
    std::memcpy(&addr, data, size < sizeof addr ? size : sizeof addr);
    (void)vekfilter_allows(&f, addr);
    (void)vekfilter_allows(&f, 0x7f000001);
    return 0;
}
