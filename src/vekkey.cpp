#include "vekkey.h"

#include "vekchar.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int key_numbers = 257;
// Far more than any key file with comments needs; stops a runaway read.
constexpr size_t max_file_size = 1 << 20;

[[gnu::format(printf, 3, 4)]] bool fail(char *err, size_t errlen, const char *fmt, ...) {
    if (err != nullptr && errlen > 0) {
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(err, errlen, fmt, ap);
        va_end(ap);
    }
    return false;
}

struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

enum class number_error { none, not_number, leading_zero };

// Decimal or 0x hexadecimal, as C writes them; octal and suffixes are refused
// so that every reader of the file sees the same values. Saturates at
// UINT64_MAX, which every caller refuses.
number_error parse_number(std::string_view tok, uint64_t *value) {
    uint64_t v = 0;
    auto add = [&v](unsigned base, unsigned digit) {
        v = v > (UINT64_MAX - digit) / base ? UINT64_MAX : v * base + digit;
    };
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
        for (char ch : tok.substr(2)) {
            const auto c = static_cast<unsigned char>(ch);
            if (!vek_is_xdigit(c)) return number_error::not_number;
            add(16, vek_xdigit_value(c));
        }
    } else {
        for (char ch : tok) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < '0' || c > '9') return number_error::not_number;
            add(10, c - '0');
        }
        if (tok.size() > 1 && tok[0] == '0') return number_error::leading_zero;
    }
    *value = v;
    return number_error::none;
}

// Shows a bad token safely: bounded, and without control bytes.
std::string printable(std::string_view tok) {
    std::string s(tok.substr(0, 40));
    for (char &c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) c = '?';
    }
    if (tok.size() > 40) s += "...";
    return s;
}

bool read_file(const char *path, std::string *text, char *err, size_t errlen) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(err, errlen, "%s: cannot open: %s", path, std::strerror(errno));
    fd_closer closer{fd};

    // Checked on the open file, so the file read is the file checked.
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(err, errlen, "%s: cannot stat: %s", path, std::strerror(errno));
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        return fail(err, errlen, "%s: readable or writable by others (mode %04o); chmod o-rw it",
                    path, static_cast<unsigned>(st.st_mode & 07777));
    }

    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(err, errlen, "%s: cannot read: %s", path, std::strerror(errno));
        if (n == 0) break;
        text->append(buf, static_cast<size_t>(n));
        if (text->size() > max_file_size) {
            return fail(err, errlen, "%s: larger than %zu bytes", path, max_file_size);
        }
    }
    return true;
}

bool parse_key(const char *path, std::string_view text, vekhash_key *key, char *err,
               size_t errlen) {
    vekhash_key k{};
    int line_of[256];
    int count = 0;
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            ++i;
        } else if (vek_is_space(c)) {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else {
            const size_t start = i;
            while (i < text.size() && text[i] != '#' &&
                   !vek_is_space(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            const std::string_view tok = text.substr(start, i - start);
            if (count == key_numbers) {
                return fail(err, errlen, "%s:%d: more than %d numbers", path, line, key_numbers);
            }
            uint64_t v = 0;
            switch (parse_number(tok, &v)) {
            case number_error::none:
                break;
            case number_error::leading_zero:
                return fail(err, errlen,
                            "%s:%d: '%s' has a leading zero (C would read it as octal)", path, line,
                            printable(tok).c_str());
            case number_error::not_number:
                return fail(err, errlen,
                            "%s:%d: '%s' is not an integer (decimal, or hexadecimal with 0x)", path,
                            line, printable(tok).c_str());
            }
            if (count == 0) {
                if (v > UINT32_MAX) {
                    return fail(err, errlen, "%s:%d: multiplier %s does not fit in 32 bits", path,
                                line, printable(tok).c_str());
                }
                k.multiplier = static_cast<uint32_t>(v);
            } else {
                const int entry = count - 1;
                if (v > 0xffff) {
                    return fail(err, errlen, "%s:%d: table value %s is 65536 or more", path, line,
                                printable(tok).c_str());
                }
                for (int e = 0; e < entry; ++e) {
                    if (k.table[e] == v) {
                        return fail(err, errlen, "%s:%d: table value %s repeats entry %d (line %d)",
                                    path, line, printable(tok).c_str(), e, line_of[e]);
                    }
                }
                k.table[entry] = static_cast<uint32_t>(v);
                line_of[entry] = line;
            }
            ++count;
        }
    }
    if (count != key_numbers) {
        return fail(err, errlen, "%s: %d numbers, expected %d", path, count, key_numbers);
    }
    *key = k;
    return true;
}

} // namespace

bool vekkey_load(const char *path, vekhash_key *key, char *err, size_t errlen) {
    if (path == nullptr || key == nullptr) return fail(err, errlen, "vekkey_load: no file or key");
    std::string text;
    return read_file(path, &text, err, errlen) && parse_key(path, text, key, err, errlen);
}

bool vekkey_load_env(vekhash_key *key, char *err, size_t errlen) {
    if (key == nullptr) return fail(err, errlen, "vekkey_load_env: no key");
    const char *path = std::getenv("VEKCTRL_KEY_FILE");
    if (path == nullptr) {
        *key = vekhash_builtin_key;
        return true;
    }
    // Set but empty is a mistake, not a request for the public built-in key.
    if (*path == '\0') return fail(err, errlen, "VEKCTRL_KEY_FILE is set but empty");
    return vekkey_load(path, key, err, errlen);
}
