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
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Labels of the Raspberry Pi's main GPIO bank: Pi 5, Pi 4, Pi 1 to 3.
constexpr const char *PI_LABELS[] = {"pinctrl-rp1", "pinctrl-bcm2711", "pinctrl-bcm2835"};
constexpr const char *DEFAULT_CHIP = "/dev/gpiochip0";
constexpr const char *CONSUMER = "vekctrl";
// The Pi's bank has 54 lines; this leaves room for any chip of its size.
constexpr unsigned MAX_LINES = 64;

// One line: the request that holds it and the configuration that a later
// reconfiguration must repeat (the kernel replaces it whole). A claimed line
// has a slot in the one request of all claimed lines; any other line a
// request of its own.
struct line {
    vekfd fd;             // a line's own request
    bool grouped = false; // held by the group request, at bit `slot`
    unsigned slot = 0;
    __u64 direction = 0; // GPIO_V2_LINE_FLAG_INPUT or _OUTPUT
    __u64 bias = 0;      // one GPIO_V2_LINE_FLAG_BIAS_* flag, or 0 for as-is
    unsigned level = 0;  // last level written to an output
    unsigned wanted = 0; // the level asked for in the current pass
};

vekfd chip;
unsigned chip_lines = 0;
std::string chip_path;
std::array<line, MAX_LINES> lines;
bool edges = false; // the event loop runs: inputs of the group report edges

// The group request: every claimed line, held exclusively, so nothing but
// this process changes its outputs and a level written need not be repeated.
vekfd group;
unsigned group_size = 0;
std::array<unsigned, GPIO_V2_LINES_MAX> group_gpio{};
__u64 group_inputs = 0; // slots of the group's inputs

// The current pass: one read of every group input at its start.
bool in_pass = false;
bool pass_read_ok = false;
__u64 pass_values = 0;

unsigned long ioctl_count = 0;

int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do {
        ++ioctl_count;
        r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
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
    paths.reserve(found.size());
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

void gpio_gpiod_terminate();

int gpio_gpiod_initialise(const vekconf &conf, vekerr *err) {
    gpio_gpiod_terminate();
    edges = conf.loop == VEKCONF_LOOP_EVENT;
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

__u64 flags_of(const line &l) {
    __u64 flags = l.direction | l.bias;
    if (edges && l.direction == GPIO_V2_LINE_FLAG_INPUT)
        flags |= GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    return flags;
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

// The group's whole configuration: the first line's flags as the default,
// one attribute per other set of flags, and the outputs' levels. False when
// the lines need more attributes than a request has.
bool group_config(gpio_v2_line_config *config) {
    *config = {};
    config->flags = flags_of(lines[group_gpio[0]]);
    __u64 outputs = 0, levels = 0;
    for (unsigned slot = 0; slot < group_size; ++slot) {
        const line &l = lines[group_gpio[slot]];
        const __u64 bit = __u64{1} << slot;
        if (l.direction == GPIO_V2_LINE_FLAG_OUTPUT) {
            outputs |= bit;
            if (l.level) levels |= bit;
        }
        const __u64 flags = flags_of(l);
        if (flags == config->flags) continue;
        gpio_v2_line_config_attribute *a = config->attrs;
        gpio_v2_line_config_attribute *const used = a + config->num_attrs;
        while (a != used && a->attr.flags != flags) ++a;
        if (a == used) {
            if (config->num_attrs + 1 >= GPIO_V2_LINE_NUM_ATTRS_MAX) return false;
            ++config->num_attrs;
            a->attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
            a->attr.flags = flags;
        }
        a->mask |= bit;
    }
    if (outputs) {
        gpio_v2_line_config_attribute &a = config->attrs[config->num_attrs++];
        a.attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        a.attr.values = levels;
        a.mask = outputs;
    }
    return true;
}

void note_inputs() {
    group_inputs = 0;
    for (unsigned slot = 0; slot < group_size; ++slot)
        if (lines[group_gpio[slot]].direction == GPIO_V2_LINE_FLAG_INPUT)
            group_inputs |= __u64{1} << slot;
}

int gpio_gpiod_claim(const gpio_line *wanted, unsigned count) {
    vekerr err;
    if (!chip) return -1;
    if (group || count == 0 || count > GPIO_V2_LINES_MAX) {
        vekerr_set(&err, "gpiod: cannot claim %u lines of %s together", count, chip_path.c_str());
        return report(err);
    }
    for (unsigned i = 0; i < count; ++i) {
        const gpio_line &w = wanted[i];
        line *l = line_of(w.gpio);
        if (!l || l->fd || l->grouped || w.mode > GPIO_MODE_OUTPUT || w.pud > GPIO_PUD_UP ||
            w.level > 1) {
            vekerr_set(&err, "gpiod: cannot claim line %u of %s", w.gpio, chip_path.c_str());
            for (unsigned j = 0; j < i; ++j) lines[wanted[j].gpio] = line{};
            return report(err);
        }
        static constexpr __u64 BIAS[] = {GPIO_V2_LINE_FLAG_BIAS_DISABLED,
                                         GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN,
                                         GPIO_V2_LINE_FLAG_BIAS_PULL_UP};
        l->grouped = true;
        l->slot = i;
        l->direction =
            w.mode == GPIO_MODE_OUTPUT ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
        l->bias = BIAS[w.pud];
        l->level = l->wanted = w.level;
        group_gpio[i] = w.gpio;
    }
    group_size = count;

    gpio_v2_line_request request{};
    for (unsigned i = 0; i < count; ++i) request.offsets[i] = group_gpio[i];
    request.num_lines = count;
    std::snprintf(request.consumer, sizeof request.consumer, "%s", CONSUMER);
    const bool fits = group_config(&request.config);
    if (!fits) errno = E2BIG;
    if (!fits || xioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
        fail(&err, "cannot request %u lines of %s together", count, chip_path.c_str());
        for (unsigned i = 0; i < count; ++i) lines[group_gpio[i]] = line{};
        group_size = 0;
        return report(err);
    }
    group = vekfd(request.fd);
    // Events are drained until none is left; a read must not wait for one.
    if (edges) fcntl(group.get(), F_SETFL, fcntl(group.get(), F_GETFL) | O_NONBLOCK);
    note_inputs();
    return 0;
}

// Requests the line, or reconfigures it when it is held already; the line
// keeps its old configuration when that fails. A claimed line already
// configured so costs nothing.
int configure(unsigned gpio, line &l, __u64 direction, __u64 bias) {
    vekerr err;
    if (l.grouped) {
        if (l.direction == direction && l.bias == bias) return 0;
        const __u64 old_direction = l.direction, old_bias = l.bias;
        l.direction = direction;
        l.bias = bias;
        gpio_v2_line_config config;
        const bool fits = group_config(&config);
        if (!fits) errno = E2BIG;
        if (!fits || xioctl(group.get(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) < 0) {
            l.direction = old_direction;
            l.bias = old_bias;
            fail(&err, "cannot configure line %u of %s", gpio, chip_path.c_str());
            return report(err);
        }
        note_inputs();
        return 0;
    }
    gpio_v2_line_config config = config_of(direction, bias, l.level);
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

bool held(const line &l) {
    return l.grouped || l.fd;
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
    if (!l || !held(*l)) return -1;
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
    if (!l || !held(*l)) return -1;
    gpio_v2_line_values values{};
    if (l->grouped) {
        const __u64 bit = __u64{1} << l->slot;
        if (in_pass && (group_inputs & bit)) return pass_read_ok ? (pass_values & bit) != 0 : -1;
        values.mask = bit;
        if (xioctl(group.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) return -1;
        return (values.bits & bit) != 0;
    }
    values.mask = 1;
    if (xioctl(l->fd.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) return -1;
    return static_cast<int>(values.bits & 1);
}

// Writes the levels of the group's lines in mask; false when the kernel refuses.
bool group_write(__u64 mask, __u64 bits) {
    gpio_v2_line_values values{};
    values.mask = mask;
    values.bits = bits;
    if (xioctl(group.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) return false;
    for (unsigned slot = 0; slot < group_size; ++slot)
        if (mask & (__u64{1} << slot)) lines[group_gpio[slot]].level = (bits >> slot) & 1;
    return true;
}

int gpio_gpiod_write(unsigned gpio, unsigned level) {
    line *l = line_of(gpio);
    if (!l || level > 1) return -1;
    if (l->grouped) {
        // Held exclusively: the line keeps the level last written.
        if (in_pass) {
            l->wanted = level;
            return 0;
        }
        if (l->level == level) return 0;
        const __u64 bit = __u64{1} << l->slot;
        return group_write(bit, level ? bit : 0) ? 0 : -1;
    }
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

// One read of every group input for the whole pass.
void gpio_gpiod_pass_begin() {
    if (!group) return;
    for (unsigned slot = 0; slot < group_size; ++slot) {
        line &l = lines[group_gpio[slot]];
        l.wanted = l.level;
    }
    in_pass = true;
    pass_read_ok = false;
    if (!group_inputs) return;
    gpio_v2_line_values values{};
    values.mask = group_inputs;
    pass_read_ok = xioctl(group.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) == 0;
    pass_values = values.bits;
}

// One write of the outputs whose level changed in the pass, none when none
// did. A failed write is made again by the next pass that asks for the level.
void gpio_gpiod_pass_end() {
    if (!in_pass) return;
    in_pass = false;
    __u64 mask = 0, bits = 0;
    for (unsigned slot = 0; slot < group_size; ++slot) {
        const line &l = lines[group_gpio[slot]];
        if (l.direction != GPIO_V2_LINE_FLAG_OUTPUT || l.wanted == l.level) continue;
        mask |= __u64{1} << slot;
        if (l.wanted) bits |= __u64{1} << slot;
    }
    if (mask) group_write(mask, bits);
}

int gpio_gpiod_event_fd() {
    return edges && group && group_inputs ? group.get() : -1;
}

// Drains the queued edge events; the GPIOs they were on.
uint64_t gpio_gpiod_event_take() {
    uint64_t seen = 0;
    if (!edges || !group) return seen;
    gpio_v2_line_event events[16];
    for (;;) {
        const ssize_t n = ::read(group.get(), events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto count = static_cast<size_t>(n) / sizeof events[0];
        for (size_t i = 0; i < count; ++i)
            if (events[i].offset < 64) seen |= uint64_t{1} << events[i].offset;
        if (count < std::size(events)) break;
    }
    return seen;
}

void gpio_gpiod_terminate() {
    in_pass = false;
    group.reset();
    group_size = 0;
    group_inputs = 0;
    lines = {};
    chip.reset();
    chip_lines = 0;
}

// The chip's lines, as far as this backend reaches (MAX_LINES).
unsigned gpio_gpiod_gpios(const char **where) {
    *where = chip_path.c_str();
    return chip ? chip_lines : 0;
}

} // namespace

unsigned long gpio_gpiod_ioctls() {
    return ioctl_count;
}

const gpio_backend gpio_gpiod_backend = {
    .name = "gpiod",
    .initialise = gpio_gpiod_initialise,
    .set_mode = gpio_gpiod_set_mode,
    .set_pull_up_down = gpio_gpiod_set_pull_up_down,
    .read = gpio_gpiod_read,
    .write = gpio_gpiod_write,
    .terminate = gpio_gpiod_terminate,
    .gpios = gpio_gpiod_gpios,
    .claim = gpio_gpiod_claim,
    .pass_begin = gpio_gpiod_pass_begin,
    .pass_end = gpio_gpiod_pass_end,
    .event_fd = gpio_gpiod_event_fd,
    .event_take = gpio_gpiod_event_take,
};
