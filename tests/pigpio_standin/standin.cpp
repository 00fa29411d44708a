// A stand-in for pigpio's library on machines without it: the six functions
// the pigpio backend calls, each recorded as one line ("gpioSetMode 4 1").
// The daemon calls them in a loop that never pauses, so the stand-in keeps
// the first calls and the last ones in memory and writes them when the
// process ends, to the file named by PIGPIO_STANDIN_LOG: the first HEAD calls,
// then "# N calls not recorded" if any were dropped, then the last TAIL calls.
//   PIGPIO_STANDIN_INIT  gpioInitialise's result (default 79, a version number)
//   PIGPIO_STANDIN_READ  gpioRead's result for some GPIOs, as "20=0,21=-3";
//                        every other GPIO reads 1, as with its pull-up
// Like pigpio, gpioInitialise takes SIGINT, SIGTERM and SIGHUP for itself;
// its handler ends the process with status 255.
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <unistd.h>

namespace {

constexpr unsigned GPIOS = 54;
// pigpio's results for a bad GPIO number and for calls before gpioInitialise.
constexpr int BAD_GPIO = -3;
constexpr int NOT_INITIALISED = -31;
constexpr int VERSION = 79;

constexpr size_t HEAD = 1024;
constexpr size_t TAIL = 1024;
constexpr size_t LINE = 40;

class recorder {
  public:
    ~recorder() { save(); }

    // Room for the next call's line.
    char *next() {
        char *line = calls_ < HEAD ? head_[calls_] : tail_[(calls_ - HEAD) % TAIL];
        ++calls_;
        return line;
    }

  private:
    void save() const {
        const char *path = getenv("PIGPIO_STANDIN_LOG");
        if (!path || !*path) return;
        FILE *f = fopen(path, "w");
        if (!f) return;
        for (size_t i = 0; i < calls_ && i < HEAD; ++i) fprintf(f, "%s\n", head_[i]);
        if (calls_ > HEAD) {
            const size_t later = calls_ - HEAD;
            const size_t kept = later < TAIL ? later : TAIL;
            if (later > kept) fprintf(f, "# %zu calls not recorded\n", later - kept);
            for (size_t i = later - kept; i < later; ++i) fprintf(f, "%s\n", tail_[i % TAIL]);
        }
        fclose(f);
    }

    char head_[HEAD][LINE] = {};
    char tail_[TAIL][LINE] = {};
    size_t calls_ = 0;
};

recorder rec;
bool initialised = false;
int levels[GPIOS];

// A decimal integer from -999 to 999 at s; false if there is none.
bool scan_small(const char *s, char **end, long *value) {
    *value = strtol(s, end, 10);
    return *end != s && *value >= -999 && *value <= 999;
}

bool load_levels() {
    for (int &l : levels) l = 1;
    const char *s = getenv("PIGPIO_STANDIN_READ");
    while (s && *s) {
        char *end;
        long gpio, level;
        if (!scan_small(s, &end, &gpio) || gpio < 0 || gpio >= static_cast<long>(GPIOS) ||
            *end != '=' || !scan_small(end + 1, &end, &level) || (*end && *end != ',')) {
            fprintf(stderr, "pigpio stand-in: cannot read PIGPIO_STANDIN_READ at '%s'\n", s);
            return false;
        }
        levels[gpio] = static_cast<int>(level);
        s = *end ? end + 1 : end;
    }
    return true;
}

int initialise_result() {
    const char *s = getenv("PIGPIO_STANDIN_INIT");
    char *end;
    long r;
    if (s && *s && scan_small(s, &end, &r) && !*end) return static_cast<int>(r);
    return VERSION;
}

int check(unsigned gpio) {
    if (!initialised) return NOT_INITIALISED;
    return gpio < GPIOS ? 0 : BAD_GPIO;
}

void take_signal(int) {
    _exit(255);
}

} // namespace

extern "C" {

int gpioInitialise(void) {
    snprintf(rec.next(), LINE, "gpioInitialise");
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, take_signal);
    if (!load_levels()) return -1;
    const int r = initialise_result();
    initialised = r >= 0;
    return r;
}

int gpioSetMode(unsigned gpio, unsigned mode) {
    snprintf(rec.next(), LINE, "gpioSetMode %u %u", gpio, mode);
    return check(gpio);
}

int gpioSetPullUpDown(unsigned gpio, unsigned pud) {
    snprintf(rec.next(), LINE, "gpioSetPullUpDown %u %u", gpio, pud);
    return check(gpio);
}

int gpioRead(unsigned gpio) {
    snprintf(rec.next(), LINE, "gpioRead %u", gpio);
    const int r = check(gpio);
    return r < 0 ? r : levels[gpio];
}

int gpioWrite(unsigned gpio, unsigned level) {
    snprintf(rec.next(), LINE, "gpioWrite %u %u", gpio, level);
    return check(gpio);
}

void gpioTerminate(void) {
    snprintf(rec.next(), LINE, "gpioTerminate");
    initialised = false;
}

} // extern "C"
