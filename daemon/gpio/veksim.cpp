// veksim: plays the outside world of the simulated GPIO bank.
#include "simbank.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vekversion.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char USAGE[] = "usage: veksim set GPIO 0|1   drive GPIO low or high from outside\n"
                         "       veksim float GPIO     release GPIO\n"
                         "       veksim get GPIO       print the level a read of GPIO gives\n"
                         "       veksim show           list the pins in use\n"
                         "       veksim --help | --version\n"
                         "The bank is the file VEKCTRL_SIM_FILE (default vekctrl-gpio.sim).\n";

[[noreturn, gnu::format(printf, 1, 2)]] void usage_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "veksim: ");
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n%s", USAGE);
    exit(2);
}

unsigned parse_gpio(const char *text) {
    char *end = nullptr;
    const long v = strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v >= SIMBANK_GPIOS)
        usage_error("GPIO must be a number from 0 to 53, not '%s'", text);
    return static_cast<unsigned>(v);
}

void show(const simbank &bank) {
    static const char *const modes[] = {"input", "output"};
    static const char *const pulls[] = {"off", "down", "up"};
    static const char *const drives[] = {"-", "low", "high"};
    printf("GPIO  mode    pull  outside  level\n");
    for (unsigned g = 0; g < SIMBANK_GPIOS; ++g) {
        if (!bank.get(g, &simbank_pin::used)) continue;
        const unsigned mode = bank.get(g, &simbank_pin::mode);
        const unsigned pull = bank.get(g, &simbank_pin::pull);
        const unsigned drive = bank.get(g, &simbank_pin::drive);
        printf("%4u  %-6s  %-4s  %-7s  %d\n", g, mode < 2 ? modes[mode] : "?",
               pull < 3 ? pulls[pull] : "?", drive < 3 ? drives[drive] : "?", bank.read(g));
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) usage_error("%s", "no command given");
    const char *cmd = argv[1];
    if (strcmp(cmd, "--help") == 0 || strcmp(cmd, "-h") == 0) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (strcmp(cmd, "--version") == 0) {
        printf("veksim %s\n", VEKCTRL_VERSION);
        return 0;
    }

    const int want_args = strcmp(cmd, "show") == 0                               ? 2
                          : strcmp(cmd, "set") == 0                              ? 4
                          : strcmp(cmd, "float") == 0 || strcmp(cmd, "get") == 0 ? 3
                                                                                 : 0;
    if (want_args == 0) usage_error("unknown command '%s'", cmd);
    if (argc != want_args) usage_error("wrong number of arguments for '%s'", cmd);

    const unsigned gpio = argc > 2 ? parse_gpio(argv[2]) : 0;
    simbank_drive drive = SIMBANK_FLOAT;
    if (strcmp(cmd, "set") == 0) {
        if (strcmp(argv[3], "0") == 0)
            drive = SIMBANK_LOW;
        else if (strcmp(argv[3], "1") == 0)
            drive = SIMBANK_HIGH;
        else
            usage_error("level must be 0 or 1, not '%s'", argv[3]);
    }

    vekconf conf;
    vekerr err;
    simbank bank;
    if (!vekconf_load(&conf, &err, "VEKCTRL_SIM_FILE") || !bank.open(conf.sim_file.c_str(), &err)) {
        fprintf(stderr, "veksim: %s\n", err.text);
        return 1;
    }
    if (strcmp(cmd, "show") == 0)
        show(bank);
    else if (strcmp(cmd, "get") == 0)
        printf("%d\n", bank.read(gpio));
    else
        bank.drive(gpio, drive);
    return 0;
}
