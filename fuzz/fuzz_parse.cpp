// Feeds the request parser every text a datagram can hold and checks each
// field it fills against the C library's reading of the same text: sscanf for
// the tokens and the time token's text parts, strtoull for the two numbers.
#include "started_record.h"
#include "vekconsole.h"
#include "vekctrl.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

ctrl_state cs;

void fail(const char *what, const char *got, const char *want) {
    fprintf(stderr, "parser: %s is (%s), expected (%s)\n", what, got, want);
    abort();
}

void expect_text(const char *what, const char *got, const std::string &want) {
    if (want != got) fail(what, got, want.c_str());
}

void expect_number(const char *what, unsigned long long got, unsigned long long want) {
    if (got != want) fail(what, std::to_string(got).c_str(), std::to_string(want).c_str());
}

// The hexadecimal number at p as the parser must read it: white space
// skipped, then the longest run of digits, its value capped at 32 bits.
bool hex_number(const char *&p, unsigned long long *value) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const char *q = p;
    while (isxdigit(static_cast<unsigned char>(*q))) ++q;
    if (q == p) return false;
    const std::string digits(p, q);
    errno = 0;
    *value = strtoull(digits.c_str(), nullptr, 16);
    if (errno == ERANGE || *value > 0xffffffffu) *value = 0xffffffffu;
    p = q;
    return true;
}

void check(const char *buf) {
    char tok[4][256] = {};
    sscanf(buf, "%254s %254s %254s %254s", tok[0], tok[1], tok[2], tok[3]);
    expect_text("protocol", cs.protocol, tok[0]);
    expect_text("code", cs.code, tok[1]);
    expect_text("s_addr", cs.s_addr, tok[2]);
    expect_text("s_time", cs.s_time, tok[3]);

    // Part k is the text after the k-th hyphen; command is the last part from
    // the fourth on.
    std::string parts[4];
    const std::string addr = tok[2];
    size_t start = 0;
    for (int k = 0;; ++k) {
        const size_t end = addr.find('-', start);
        parts[k < 3 ? k : 3] = addr.substr(start, end - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    expect_text("from_name", cs.from_name, parts[0]);
    expect_text("to_name", cs.to_name, parts[1]);
    expect_text("device", cs.device, parts[2]);
    expect_text("command", cs.command, parts[3]);

    char stime[9] = {}, stick[9] = {};
    sscanf(tok[3], "%8s-%8s-", stime, stick);
    expect_text("stime", cs.stime, stime);
    expect_text("stick", cs.stick, stick);

    unsigned long long time = 0, tick = 0;
    const char *p = tok[3];
    if (hex_number(p, &time) && *p == '-') {
        ++p;
        hex_number(p, &tick);
    }
    expect_number("time", static_cast<unsigned long long>(cs.time), time);
    expect_number("tick", cs.tick, tick);

    expect_text("name", cs.name, "main");
    expect_text("state", cs.state, "UNK");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The console dump is not the fuzzer's to show.
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || !vekconsole_start(null)) abort();
    vektest_started_record(&cs, "main");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A received datagram: at most 2047 bytes, ending at its first NUL.
    char buf[VEKWIRE_BUF_SIZE];
    const size_t n = size < VEKWIRE_BUF_SIZE - 1 ? size : VEKWIRE_BUF_SIZE - 1;
    memcpy(buf, data, n);
    buf[n] = '\0';
    vek_parse_buf(buf, &cs);
    vekconsole_commit();
    check(buf);
    return 0;
}
