// GPIO backend on the Linux GPIO character device, through the kernel's line
// uAPI v2 (linux/gpio.h, kernel 5.10 and later). It does not use libgpiod,
// whose API differs between 1.6 and 2.x; the kernel interface is the same on
// both. Offsets on the chip are the Broadcom GPIO numbers.
#include "gpio.h"
#include "gpio_backend.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vekfd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <utility>
#include <vector>

namespace {

// Labels of the Raspberry Pi's main GPIO bank: Pi 5, Pi 4, Pi 1 to 3.
constexpr const char *PI_LABELS[] = {"pinctrl-rp1", "pinctrl-bcm2711", "pinctrl-bcm2835"};
constexpr const char *DEFAULT_CHIP = "/dev/gpiochip0";
constexpr const char *CONSUMER = "vekctrl";
// The Pi's bank has 54 lines; this leaves room for any chip of its size.
constexpr unsigned MAX_LINES = 64;

// One requested line: its request descriptor and the configuration that a
// later reconfiguration must repeat (the kernel replaces it whole).
struct line {
    vekfd fd;
    __u64 direction = 0; // GPIO_V2_LINE_FLAG_INPUT or _OUTPUT
    __u64 bias = 0;      // one GPIO_V2_LINE_FLAG_BIAS_* flag, or 0 for as-is
    unsigned level = 0;  // last level written to an output
};

vekfd chip;
unsigned chip_lines = 0;
std::string chip_path;
std::array<line, MAX_LINES> lines;

int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

vekfd open_chip(const char *path) {
    int fd;
    do fd = open(path, O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return vekfd(fd);
}

bool is_pi_label(const char *label) {
    return std::any_of(std::begin(PI_LABELS), std::end(PI_LABELS),
                       [label](const char *l) { return std::strcmp(l, label) == 0; });
}

// The /dev/gpiochipN devices in the order of N.
std::vector<std::string> chip_devices() {
    std::vector<std::pair<unsigned long, std::string>> found;
    if (DIR *dir = opendir("/dev")) {
        while (const dirent *e = readdir(dir)) {
            std::string_view name = e->d_name;
            constexpr std::string_view prefix = "gpiochip";
            if (!name.starts_with(prefix)) continue;
            std::string_view digits = name.substr(prefix.size());
            if (digits.empty() || digits.size() > 9 ||
                digits.find_first_not_of("0123456789") != std::string_view::npos)
                continue;
            found.emplace_back(std::stoul(std::string(digits)), std::string("/dev/") += name);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto &f : found) paths.push_back(std::move(f.second));
    return paths;
}

// The first chip whose label matches: a given one, or any Pi label when
// wanted is null. Chips that cannot be opened or queried are passed over.
std::string find_chip(const char *wanted) {
    for (const std::string &path : chip_devices()) {
        vekfd fd = open_chip(path.c_str());
        gpiochip_info info{};
        if (!fd || xioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) continue;
        info.label[sizeof info.label - 1] = '\0';
        if (wanted ? std::strcmp(info.label, wanted) == 0 : is_pi_label(info.label)) return path;
    }
    return {};
}

// What failed, then the system's reason, into err.
[[gnu::format(printf, 2, 3)]] bool fail(vekerr *err, const char *format, ...) {
    const int error = errno;
    char what[192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    return vekerr_set(err, "gpiod: %s: %s", what, std::strerror(error));
}

// A failed call after start-up: its line on standard error, since pigpio's
// calls return only a number.
int report(const vekerr &err) {
    std::fprintf(stderr, "vekctrl: %s\n", err.text);
    return -1;
}

int gpio_gpiod_initialise(const vekconf &conf, vekerr *err) {
    lines = {};
    chip.reset();
    const char *setting = conf.gpiochip.c_str();
    if (*setting && std::strchr(setting, '/')) {
        chip_path = setting;
    } else if (*setting) {
        chip_path = find_chip(setting);
        if (chip_path.empty()) {
            vekerr_set(err, "gpiod: no GPIO chip labelled %s", setting);
            return -1;
        }
    } else {
        chip_path = find_chip(nullptr);
        if (chip_path.empty()) chip_path = DEFAULT_CHIP;
    }

    vekfd fd = open_chip(chip_path.c_str());
    if (!fd) {
        fail(err, "cannot open %s", chip_path.c_str());
        return -1;
    }
    gpiochip_info info{};
    if (xioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
        fail(err, "%s is not a GPIO chip", chip_path.c_str());
        return -1;
    }
    chip = std::move(fd);
    chip_lines = std::min<unsigned>(info.lines, MAX_LINES);
    return 0;
}

// The line of a GPIO number, or null when the chip has no such line.
line *line_of(unsigned gpio) {
    return chip && gpio < chip_lines ? &lines[gpio] : nullptr;
}

gpio_v2_line_config config_of(__u64 direction, __u64 bias, unsigned level) {
    gpio_v2_line_config config{};
    config.flags = direction | bias;
    if (direction == GPIO_V2_LINE_FLAG_OUTPUT) {
        // Without this the kernel drives a (re)configured output low.
        config.num_attrs = 1;
        config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        config.attrs[0].attr.values = level;
        config.attrs[0].mask = 1;
    }
    return config;
}

// Requests the line, or reconfigures it when it is held already; the line
// keeps its old configuration when that fails.
int configure(unsigned gpio, line &l, __u64 direction, __u64 bias) {
    gpio_v2_line_config config = config_of(direction, bias, l.level);
    vekerr err;
    if (l.fd) {
        if (xioctl(l.fd.get(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) < 0) {
            fail(&err, "cannot configure line %u of %s", gpio, chip_path.c_str());
            return report(err);
        }
    } else {
        gpio_v2_line_request request{};
        request.offsets[0] = gpio;
        request.num_lines = 1;
        std::snprintf(request.consumer, sizeof request.consumer, "%s", CONSUMER);
        request.config = config;
        if (xioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
            fail(&err, "cannot request line %u of %s", gpio, chip_path.c_str());
            return report(err);
        }
        l.fd = vekfd(request.fd);
    }
    l.direction = direction;
    l.bias = bias;
    return 0;
}

// A mode change keeps the line's bias; a new output starts at the level last
// written (low unless a write requested the line), so the pin never glitches.
int gpio_gpiod_set_mode(unsigned gpio, unsigned mode) {
    line *l = line_of(gpio);
    if (!l) return -1;
    switch (mode) {
    case GPIO_MODE_INPUT:
        return configure(gpio, *l, GPIO_V2_LINE_FLAG_INPUT, l->bias);
    case GPIO_MODE_OUTPUT:
        return configure(gpio, *l, GPIO_V2_LINE_FLAG_OUTPUT, l->bias);
    default:
        return -1;
    }
}

// The kernel keeps a bias only on a requested line, so the mode comes first.
int gpio_gpiod_set_pull_up_down(unsigned gpio, unsigned pud) {
    line *l = line_of(gpio);
    if (!l || !l->fd) return -1;
    switch (pud) {
    case GPIO_PUD_OFF:
        return configure(gpio, *l, l->direction, GPIO_V2_LINE_FLAG_BIAS_DISABLED);
    case GPIO_PUD_DOWN:
        return configure(gpio, *l, l->direction, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN);
    case GPIO_PUD_UP:
        return configure(gpio, *l, l->direction, GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    default:
        return -1;
    }
}

int gpio_gpiod_read(unsigned gpio) {
    line *l = line_of(gpio);
    if (!l || !l->fd) return -1;
    gpio_v2_line_values values{};
    values.mask = 1;
    if (xioctl(l->fd.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) return -1;
    return static_cast<int>(values.bits & 1);
}

int gpio_gpiod_write(unsigned gpio, unsigned level) {
    line *l = line_of(gpio);
    if (!l || level > 1) return -1;
    if (!l->fd) {
        // As with pigpio, a write makes the pin an output: requested at the
        // level, so it drives nothing else from its first moment.
        l->level = level;
        return configure(gpio, *l, GPIO_V2_LINE_FLAG_OUTPUT, l->bias);
    }
    gpio_v2_line_values values{};
    values.bits = level;
    values.mask = 1;
    if (xioctl(l->fd.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) return -1;
    l->level = level;
    return 0;
}

void gpio_gpiod_terminate() {
    lines = {};
    chip.reset();
    chip_lines = 0;
}

} // namespace

const gpio_backend gpio_gpiod_backend = {
    "gpiod",         gpio_gpiod_initialise, gpio_gpiod_set_mode,  gpio_gpiod_set_pull_up_down,
    gpio_gpiod_read, gpio_gpiod_write,      gpio_gpiod_terminate,
};
