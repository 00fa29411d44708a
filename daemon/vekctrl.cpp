#include "vekctrl.h"

#include "gpio.h"
#include "vek_socket.h"
#include "vekbutton.h"
#include "vekclock.h"
#include "vekconf.h"
#include "vekconsole.h"
#include "vekerr.h"
#include "vekgate.h"
#include "vekhash.h"
#include "vekkey.h"
#include "veksettings.h"
#include "veksig.h"
#include "vekstate.h"
#include "vekstatefile.h"
#include "vekstop.h"
#include "vekswitch.h"
#include "vekversion.h"
#include "vekwait.h"
#include "vekwire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr char LOG_NAME[] = "vekctrl.txt";
constexpr char BUILTIN_KEY_WARNING[] =
    " *** WARNING: the public built-in key is in use, so anyone can forge orders: make a site "
    "key with vekctl keygen and set VEKCTRL_KEY_FILE (docs/security.md)\n";
constexpr double DEBOUNCE = 0.05;

// The debounce clock: vekclock_clock in the busy loop, vekclock_monotonic in
// the event loop. Both read the monotonic clock in the daemon (vekclock.cpp
// says why not clock()); unit tests steer them apart, so each loop is seen
// to read its own.
clock_t (*debounce_clock)() = vekclock_clock;

// Copies src into a field of size bytes; the caller has checked the length.
// Cut at the field's end as snprintf would; a copy, for the request's ten
// fields cost as much as the rest of its parse through snprintf.
template <size_t N> void set_text(char (&field)[N], const char *src) {
    const size_t n = strnlen(src, N - 1);
    memcpy(field, src, n);
    field[n] = '\0';
}

void answer(ctrl_state *cs, const char *reply_code, const char *state) {
    set_text(cs->reply_code, reply_code);
    set_text(cs->state, state);
}

// The state token PING reports for a pin state.
const char *state_token(int32_t state) {
    switch (state) {
    case 0:
        return VEKWIRE_OFF;
    case 1:
        return VEKWIRE_ON;
    case 2:
        return VEKWIRE_UNK;
    default:
        return VEKWIRE_UNDEFINED;
    }
}

void load_key(const vekconf &conf, vekkey *key) {
    vekerr err;
    if (!vekkey_load_conf(conf, key, &err)) {
        fprintf(stderr, " *** ERROR key file: %s\n", err.text);
        exit(1);
    }
}

// The GPIO backend started for the table (a warning for pins that other
// interfaces use), or the end of start-up: a GPIO the backend lacks in one
// line; a failed start with its cause, why that backend was tried when none
// was named, and the line that names it.
void start_gpio(const vekconf &conf) {
    vekerr err;
    gpio_failure failure;
    const int r = gpio_initialise(conf, &err, &failure);
    if (r == 0) {
        if (gpio_keep_free(conf.devices, &err)) fprintf(stderr, "vekctrl: warning: %s\n", err.text);
        return;
    }
    fprintf(stderr, "vekctrl: %s\n", err.text);
    if (r == GPIO_INIT_FAILED) {
        if (*failure.chosen.text) fprintf(stderr, "vekctrl: %s\n", failure.chosen.text);
        fprintf(stderr, " *** ERROR: %s\n", failure.summary.text);
    }
    exit(1);
}

void configure_pin(io_device &d, int j, int32_t first) {
    d.io_tick[j] = 0;
    d.io_time[j] = 0;
    d.io_pending[j] = 0;
    const auto gpio = static_cast<unsigned>(d.io_gpio[j]);
    switch (d.io_type[j]) {
    case IO_INPUT:
        gpio_set_mode(gpio, GPIO_MODE_INPUT);
        gpio_set_pull_up_down(gpio, GPIO_PUD_UP);
        d.io_level[j] = d.io_state[j] = gpio_read(gpio) == 0 ? 1 : 0;
        break;
    case IO_OUTPUT:
        d.io_level[j] = d.io_state[j] = first;
        gpio_set_output(gpio, static_cast<unsigned>(first));
        gpio_set_pull_up_down(gpio, GPIO_PUD_OFF);
        gpio_write(gpio, static_cast<unsigned>(d.io_level[j]));
        break;
    default:
        return;
    }
    vekclock_time(&d.io_time[j]);
    d.io_tick[j] = vekclock_clock();
}

// Hands every switched output's commanded state to the state file's writer;
// one on for a time as off, since it starts off after a restart.
void keep_states(const ctrl_state *cs) {
    vekstatefile_states s{cs->table, {}};
    for (int i = 0; i < cs->device_count; ++i) s.state[i] = vekswitch_filed(cs, i);
    vekstatefile_put(s);
}

// The states VEKCTRL_START gives the devices that are not restored (state
// holds what the state file did); a device set on wins over a restored one
// of its interlock group, and goes on once the group's dead time from
// start-up has passed (its bit in *waiting: a daemon before may have had
// another of the group on until a moment ago). True when state changed.
bool start_states(const vekconf &conf, int32_t *state, uint32_t *waiting) {
    bool changed = false;
    const auto set = [&](int i, int32_t s) {
        changed = changed || state[i] != s;
        state[i] = s;
    };
    for (int i = 0; i < conf.devices.count; ++i)
        if (conf.start[i] != VEKCONF_START_RESTORE) set(i, conf.start[i] == VEKCONF_START_ON);
    for (int i = 0; i < conf.devices.count; ++i) {
        if (conf.start[i] != VEKCONF_START_ON || !conf.interlock[i]) continue;
        for (int k = 0; k < conf.devices.count; ++k)
            if (k != i && conf.interlock[k] == conf.interlock[i]) set(k, 0);
        *waiting |= uint32_t{1} << i;
    }
    return changed;
}

// Reads the state file for a device VEKCTRL_START restores and starts its
// writer; any file that cannot be read whole means every restored output
// starts off. Bit i of *waiting set: device i starts off and goes on after
// the dead time.
void load_states(const vekconf &conf, vekstatefile_states *first, uint32_t *waiting) {
    vekerr err;
    if (!vekstatefile_load(conf.state_file.c_str(), first, &err))
        fprintf(stderr, "vekctrl: state file %s: every switched output starts off\n", err.text);
    if (!vekstatefile_start(conf.state_file.c_str(), *first, &err)) {
        fprintf(stderr, "vekctrl: %s\n", err.text);
        exit(1);
    }
    // The file learns what the outputs are commanded.
    const bool set = start_states(conf, first->state, waiting);
    const bool changed = vekswitch_restore(conf, first->state, waiting);
    if (set || changed) vekstatefile_put(*first);
    for (int i = 0; i < conf.devices.count; ++i)
        if (*waiting >> i & 1) first->state[i] = 0;
}

// A field of the console dump: "label(value)\n", the value escaped.
void dump_field(const char *label, const char *value) {
    vekconsole_text(label);
    vekconsole_net(value);
    vekconsole_write(")\n", 2);
}

// A rejection line " *** FAILED what (got) vice (want)\n".
void report_failed(const char *what, const char *got, const char *want) {
    vekconsole_text(" *** FAILED ");
    vekconsole_text(what);
    vekconsole_text(" (");
    vekconsole_net(got);
    vekconsole_text(") vice (");
    vekconsole_net(want);
    vekconsole_write(")\n", 2);
}

// The brief console's line opens with the sender, "ADDRESS:PORT".
void brief_sender(const sockaddr_in *sender) {
    char addr[INET_ADDRSTRLEN] = "?";
    if (sender) inet_ntop(AF_INET, &sender->sin_addr, addr, sizeof addr);
    vekconsole_printf("%s:%u", addr, sender ? static_cast<unsigned>(ntohs(sender->sin_port)) : 0u);
}

// ...then the order as the request names it, " FROM-TO-DEVICE-COMMAND".
void brief_order(const ctrl_state *cs) {
    vekconsole_write(" ", 1);
    for (const char *part : {cs->from_name, cs->to_name, cs->device}) {
        vekconsole_net(part);
        vekconsole_write("-", 1);
    }
    vekconsole_net(cs->command);
}

// The state file's last save waited for, socket closed, outputs driven low
// (logical off) when so set, GPIO released, log closed, console written out.
void stop_daemon(ctrl_state *cs, const vekconf &conf) {
    vekstop_state_file();
    vekgate_stop();
    vek_socket_close();
    if (conf.stop_outputs_low) vekstop_outputs_low(*cs->table);
    gpio_terminate();
    veklog_close(&cs->log_file);
    vekstop_console();
}

// The event loop's wait before a pass that follows no datagram: none while
// it polls on, else a sleep until the first input's or switching deadline,
// or the sweep. False when no datagram waits.
bool wait_before_pass(vekwait *w, const ctrl_state *cs, unsigned sweep_ms, uint64_t *edged) {
    *edged = 0;
    if (vekwait_spinning(w, debounce_clock())) return true;
    int us = vekctrl_wait_us(cs, debounce_clock(), vekwait_sweep_us(sweep_ms));
    if (cs->sw.next_due_us != VEKSWITCH_NEVER)
        us = vekswitch_wait_us(cs, vekclock_monotonic_us(), us);
    return vekwait_sleep(us, edged);
}

void clear_request(ctrl_state *cs) {
    cs->s_addr[0] = cs->s_time[0] = '\0';
    cs->from_name[0] = cs->to_name[0] = cs->device[0] = cs->command[0] = '\0';
    cs->protocol[0] = cs->code[0] = '\0';
    cs->stime[0] = cs->stick[0] = '\0';
    cs->time = 0;
    cs->tick = 0;
}

} // namespace

void vekctrl_record(ctrl_state *cs, const char *name, const vekconf &conf) {
    *cs = ctrl_state{};
    set_text(cs->name, name);
    set_text(cs->state, VEKWIRE_UNK);
    set_text(cs->reply_code, VEKWIRE_UNK);
    cs->console_brief = conf.console_brief;
    cs->log_file.path = LOG_NAME;
    vek_fill_devices(cs, conf.devices);
}

void vek_fill_devices(ctrl_state *cs, const vektable &table) {
    vekswitch_clear(cs);
    cs->table = &table;
    cs->device_count = table.count;
    for (int i = 0; i < table.count; ++i) {
        io_device &d = cs->devices[i];
        set_text(d.name, table.devices[i].name);
        d.enabled = 1;
        for (int j = 0; j < VEK_PINS; ++j) {
            d.io_type[j] = table.devices[i].io_type[j];
            d.io_gpio[j] = table.devices[i].io_gpio[j];
            d.io_debounce[j] = DEBOUNCE;
        }
    }
}

void vek_configure_pins(ctrl_state *cs, const vekconf &conf, const vekstatefile_states *first) {
    for (int i = 0; i < cs->device_count; ++i) {
        io_device &d = cs->devices[i];
        const uint32_t bit = uint32_t{1} << i;
        if (d.io_type[VEK_PIN_SWITCHED] == IO_OUTPUT)
            gpio_set_active_low(static_cast<unsigned>(d.io_gpio[VEK_PIN_SWITCHED]),
                                conf.active_low & bit);
        if (d.io_type[VEK_PIN_INDICATOR] == IO_OUTPUT)
            gpio_set_active_low(static_cast<unsigned>(d.io_gpio[VEK_PIN_INDICATOR]),
                                conf.indicator_active_low & bit);
    }
    // Every line the table uses, named once with its first logical level
    // before the calls below, so the backend can hold them together; it
    // still works when they cannot be.
    gpio_line used[std::size_t{VEK_DEVICES_MAX} * VEK_PINS];
    unsigned count = 0;
    for (int i = 0; i < cs->device_count; ++i) {
        const io_device &d = cs->devices[i];
        for (int j = 0; j < VEK_PINS; ++j) {
            const auto gpio = static_cast<unsigned>(d.io_gpio[j]);
            const unsigned level = j == VEK_PIN_SWITCHED && first && first->state[i] != 0 ? 1 : 0;
            if (d.io_type[j] == IO_INPUT)
                used[count++] = {gpio, GPIO_MODE_INPUT, GPIO_PUD_UP, 0};
            else if (d.io_type[j] == IO_OUTPUT)
                used[count++] = {gpio, GPIO_MODE_OUTPUT, GPIO_PUD_OFF, level};
        }
    }
    if (count) gpio_claim(used, count);
    for (int i = 0; i < cs->device_count; ++i)
        for (int j = 0; j < VEK_PINS; ++j)
            configure_pin(cs->devices[i], j,
                          j == VEK_PIN_SWITCHED && first ? first->state[i] != 0 : 0);
    // A button's level at start-up is no press.
    for (int i = 0; i < cs->device_count; ++i) {
        io_device &d = cs->devices[i];
        d.button = d.io_type[VEK_PIN_BUTTON] == IO_INPUT ? conf.button[i] : 0;
        d.button_seen = d.io_state[VEK_PIN_BUTTON];
    }
}

// getopt_long in order ("-" first: the name comes back where it stands);
// "--" ends the options. Kept as strict as the options always were: a name
// only whole (no abbreviation), -h alone, and a lone "-" an option too.
vekctrl_args vekctrl_parse_args(int argc, char **argv, const char **name, vekerr *err) {
    enum { OPT_VERSION = 256 };
    static const option options[] = {{"help", no_argument, nullptr, 'h'},
                                     {"version", no_argument, nullptr, OPT_VERSION},
                                     {nullptr, 0, nullptr, 0}};
    *name = nullptr;
    opterr = 0; // our own message
    optind = 0; // from the start, however often it is called
    for (;;) {
        const int at = optind == 0 ? 1 : optind; // the argument looked at
        const int id = getopt_long(argc, argv, "-h", options, nullptr);
        if (id == -1) break;
        const char *arg = argv[at];
        const bool whole = id == 'h' ? strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0
                           : id == OPT_VERSION ? strcmp(arg, "--version") == 0
                           : id == 1           ? strcmp(arg, "-") != 0
                                               : false;
        if (!whole) {
            vekerr_set(err, "unknown option '%.64s' (see vekctrl --help)", arg);
            return VEKCTRL_ARGS_BAD;
        }
        if (id == 'h') return VEKCTRL_ARGS_HELP;
        if (id == OPT_VERSION) return VEKCTRL_ARGS_VERSION;
        if (!*name) *name = optarg;
    }
    if (!*name && optind < argc) *name = argv[optind];
    // Empty is a name (requests "a--OUT1-ON" reach it); longer than the
    // record holds, start-up says.
    const vekwire_name_fault fault =
        *name ? vekwire_name_check(*name, SIZE_MAX) : vekwire_name_fault::none;
    if (fault != vekwire_name_fault::none) {
        vekerr_set(err, "server name '%.64s' holds %s: orders could never reach it, since %s",
                   *name, fault == vekwire_name_fault::hyphen ? "a hyphen" : "white space",
                   fault == vekwire_name_fault::hyphen
                       ? "their address is split at hyphens"
                       : "a request's tokens are split at white space");
        return VEKCTRL_ARGS_BAD;
    }
    return VEKCTRL_ARGS_RUN;
}

void vekctrl_init(ctrl_state *cs, int argc, char **argv) {
    const char *name = nullptr;
    vekerr err;
    switch (vekctrl_parse_args(argc, argv, &name, &err)) {
    case VEKCTRL_ARGS_RUN:
        break;
    case VEKCTRL_ARGS_HELP:
        veksettings_usage();
        exit(0);
    case VEKCTRL_ARGS_VERSION:
        printf("vekctrl %s\n", VEKCTRL_VERSION);
        exit(0);
    case VEKCTRL_ARGS_BAD:
        fprintf(stderr, "vekctrl: %s\n", err.text);
        exit(1);
    }

    // Read before anything starts; every later step takes its settings here.
    const vekconf &conf = veksettings_load();
    if (!name) name = conf.server.c_str();
    if (!vekconsole_start(STDOUT_FILENO)) {
        perror(" *** ERROR console thread");
        exit(1);
    }
    vek_init_socket(conf);
    debounce_clock = conf.loop == VEKCONF_LOOP_EVENT ? vekclock_monotonic : vekclock_clock;

    if (strlen(name) > sizeof cs->name - 1) {
        fprintf(stderr, " *** ERROR server name longer than %zu characters\n", sizeof cs->name - 1);
        exit(1);
    }
    vekctrl_record(cs, name, conf);

    load_key(conf, &cs->key);
    // With a MAC key a replay is the one forgery left: the guard is on
    // unless set off, and its records outlast a restart in its file.
    vekgate_init(conf, veksettings_replay_guard(conf, cs->key.kind == vekkey_kind::mac));
    start_gpio(conf);
    // After the GPIO library: pigpio takes these signals when it starts.
    if (!veksig_install(veksig_hup::take)) {
        perror(" *** ERROR signal handlers");
        exit(1);
    }
    veklog_open(&cs->log_file, LOG_NAME, false);

    vekstatefile_states first{&conf.devices, {}};
    uint32_t waiting = 0;
    if (conf.start_restore) {
        load_states(conf, &first, &waiting);
    } else {
        start_states(conf, first.state, &waiting);
        for (int i = 0; i < conf.devices.count; ++i)
            if (waiting >> i & 1) first.state[i] = 0;
    }
    vek_configure_pins(cs, conf, &first);
    const int64_t started = vekclock_monotonic_us();
    vekswitch_setup(cs, conf, started);
    for (int i = 0; i < cs->device_count; ++i)
        if (waiting >> i & 1) vekswitch_on(cs, i, started);

    // The console dump's local time needs the zone, read here once.
    tzset();
    for (const io_device &d : vekctrl_devices(cs))
        vekconsole_printf("%s %d : io_type[] = %d %d %d %d  io_gpio[] - %d %d %d %d\n", d.name,
                          d.enabled, d.io_type[VEK_PIN_SWITCHED], d.io_type[VEK_PIN_UNUSED],
                          d.io_type[VEK_PIN_FEEDBACK], d.io_type[VEK_PIN_INDICATOR],
                          d.io_gpio[VEK_PIN_SWITCHED], d.io_gpio[VEK_PIN_UNUSED],
                          d.io_gpio[VEK_PIN_FEEDBACK], d.io_gpio[VEK_PIN_INDICATOR]);
    vekconsole_commit();
    // Once start-up has gone well, so that it is the last word before the loop.
    if (vekkey_is_builtin(cs->key)) fputs(BUILTIN_KEY_WARNING, stderr);
}

void vek_parse_buf(const char *buf, ctrl_state *cs) {
    if (!buf || !cs) {
        fprintf(stderr, " *** ERROR: NULL pointer in vek_parse_buf()\n");
        exit(1);
    }
    // Fields a request leaves out must not keep an earlier request's values.
    clear_request(cs);

    vekwire_request r;
    vekwire_parse_request_body(buf, &r);
    set_text(cs->protocol, r.protocol);
    set_text(cs->code, r.code);
    set_text(cs->s_addr, r.s_addr);
    set_text(cs->s_time, r.s_time);
    set_text(cs->from_name, r.from_name);
    set_text(cs->to_name, r.to_name);
    set_text(cs->device, r.device);
    set_text(cs->command, r.command);
    set_text(cs->stime, r.stime);
    set_text(cs->stick, r.stick);
    cs->time = static_cast<time_t>(r.time);
    cs->tick = r.tick;
    if (cs->console_brief)
        brief_order(cs);
    else
        vek_dump_request(cs);
}

void vek_dump_request(const ctrl_state *cs) {
    dump_field("name = (", cs->name);
    dump_field("s_addr = (", cs->s_addr);
    dump_field("s_time = (", cs->s_time);
    dump_field("from_name = (", cs->from_name);
    dump_field("to_name = (", cs->to_name);
    dump_field("device = (", cs->device);
    dump_field("command = (", cs->command);
    dump_field("protocol = (", cs->protocol);
    vekconsole_text("stime = (");
    vekconsole_net(cs->stime);
    vekconsole_text(") time = (");
    vekconsole_hex8(static_cast<uint32_t>(cs->time));
    vekconsole_write(") ", 2);
    vekconsole_ctime(cs->time);
    vekconsole_text("stick = (");
    vekconsole_net(cs->stick);
    vekconsole_text(") tick = (");
    vekconsole_hex8(cs->tick);
    vekconsole_write(")\n", 2);
    dump_field("state = (", cs->state);
    dump_field("code = (", cs->code);
}

void vek_process_device_cmd(ctrl_state *cs, int index) {
    if (!cs) {
        fprintf(stderr, " *** ERROR: NULL pointer in vek_process_device_cmd()\n");
        exit(1);
    }
    // An index that names no entry is answered like a device that matches none.
    if (index < 0 || index >= cs->device_count || cs->devices[index].enabled != 1) {
        answer(cs, VEKWIRE_ERR1, VEKWIRE_UNDEFINED);
        return;
    }
    io_device &d = cs->devices[index];
    const vekswitch_rule &rule = cs->sw.rules[index];
    const vekwire_device_order order = vekwire_read_order(cs->command);
    const bool sensor = vekctrl_is_sensor(d);
    const int32_t before = d.io_state[VEK_PIN_SWITCHED];
    // Switching another device (interlock), waiting (dead time) or a time
    // (which the state file does not keep) changes more than this output.
    const bool more =
        rule.group != 0 || rule.timer != VEKSWITCH_NONE || order.order == vekwire_order::on_for;
    const uint32_t filed = more ? vekswitch_filed_mask(cs) : 0;
    switch (order.order) {
    case vekwire_order::on:
    case vekwire_order::off:
    case vekwire_order::toggle:
    case vekwire_order::on_for: {
        // The clock only for a rule that keeps time.
        const bool timed = rule.pulse_ms || rule.group || rule.timer != VEKSWITCH_NONE ||
                           order.order == vekwire_order::on_for || cs->sw.watchdog_s;
        const int64_t now = timed ? vekclock_monotonic_us() : 0;
        const char *state = vekswitch_order(cs, index, order, now);
        if (!state) {
            answer(cs, VEKWIRE_ERR3, VEKWIRE_UNDEFINED);
            break;
        }
        // Only what a controller orders keeps the outputs on.
        if (cs->sw.watchdog_s) vekswitch_feed(cs, now);
        answer(cs, VEKWIRE_DONE, state);
        break;
    }
    case vekwire_order::ping:
    case vekwire_order::state: {
        // A sensor's state is its input's; waiting out a dead time, a
        // device is on as far as its peers know.
        const char *state = sensor ? state_token(d.io_state[VEK_PIN_FEEDBACK])
                            : rule.timer == VEKSWITCH_DEAD
                                ? VEKWIRE_ON
                                : state_token(d.io_state[VEK_PIN_SWITCHED]);
        const uint32_t left = order.order == vekwire_order::state && rule.timer != VEKSWITCH_NONE
                                  ? vekswitch_left_s(cs, index, vekclock_monotonic_us())
                                  : 0;
        if (!left) {
            answer(cs, VEKWIRE_DONE, state);
            break;
        }
        char token[VEKWIRE_TOKEN_MAX + 1];
        vekwire_format_state(token, sizeof token, state, left);
        answer(cs, VEKWIRE_DONE, token);
        break;
    }
    default:
        answer(cs, VEKWIRE_ERR3, VEKWIRE_UNDEFINED);
        break;
    }
    // Orders stand even when the feedback fails the device; a device
    // without a feedback input is taken as having an active one. A
    // sensor's input is what it reports, never a failure.
    if (!sensor && d.io_type[VEK_PIN_FEEDBACK] != IO_NONE && d.io_state[VEK_PIN_FEEDBACK] != 1)
        answer(cs, VEKWIRE_ERR2, VEKWIRE_UNDEFINED);
    if (more ? vekswitch_filed_mask(cs) != filed : d.io_state[VEK_PIN_SWITCHED] != before)
        keep_states(cs);
}

int vekctrl_table(const ctrl_state *cs, vekwire_device *out) {
    int n = 0;
    for (int i = 0; i < cs->device_count; ++i) {
        const io_device &d = cs->devices[i];
        if (d.enabled != 1) continue; // answered as no device
        vekwire_device &e = out[n++];
        e = vekwire_device{};
        set_text(e.name, d.name);
        const bool output = d.io_type[VEK_PIN_SWITCHED] == IO_OUTPUT;
        const bool input = d.io_type[VEK_PIN_FEEDBACK] == IO_INPUT;
        e.kind = output ? vekwire_kind::output : input ? vekwire_kind::sensor : vekwire_kind::none;
        e.feedback = output && input;
        e.pulse_ms = cs->sw.rules[i].pulse_ms;
        e.group = cs->sw.rules[i].group;
        set_text(e.button, vekconf_button_words[d.button]);
    }
    return n;
}

void vek_dispatch(ctrl_state *cs) {
    if (!cs) {
        fprintf(stderr, " *** ERROR: NULL pointer in vek_dispatch()\n");
        exit(1);
    }
    int index = 0;
    while (index < cs->device_count && strcmp(cs->device, cs->devices[index].name) != 0) ++index;

    if (strcmp(cs->device, VEKWIRE_GLOBAL) == 0) {
        set_text(cs->state, VEKWIRE_NA);
        if (strcmp(cs->command, VEKWIRE_CMD_SHUTDOWN) == 0 ||
            strcmp(cs->command, VEKWIRE_CMD_REBOOT) == 0) {
            set_text(cs->reply_code, VEKWIRE_DONE);
        } else if (strcmp(cs->command, VEKWIRE_CMD_DELETE_LOG) == 0) {
            veklog_reopen(&cs->log_file, true);
            set_text(cs->reply_code, VEKWIRE_DONE);
        } else if (const uint32_t page = vekwire_read_table_request(cs->command)) {
            vekwire_device table[VEK_DEVICES_MAX];
            uint32_t pages = 0;
            const bool found = vekwire_format_table_page(table, vekctrl_table(cs, table), page,
                                                         cs->state, sizeof cs->state, &pages);
            if (!found) set_text(cs->state, VEKWIRE_NA); // a page past the last
            set_text(cs->reply_code, found ? VEKWIRE_DONE : VEKWIRE_ERR3);
        } else {
            set_text(cs->reply_code, VEKWIRE_ERR3);
        }
    } else if (index < cs->device_count) {
        vek_process_device_cmd(cs, index);
    } else {
        answer(cs, VEKWIRE_ERR1, VEKWIRE_UNDEFINED);
    }
}

void vek_update_gpio_states(ctrl_state *cs) {
    vekctrl_refresh(cs, 0);
}

void vekctrl_refresh(ctrl_state *cs, uint64_t edged) {
    if (!cs) {
        fprintf(stderr, " *** NULL Pointer in vek_update_gpio_states()\n");
        exit(1);
    }
    vekstate_clock clock{debounce_clock};
    gpio_pass_begin();
    for (io_device &d : vekctrl_devices(cs)) {
        for (int j = 0; j < VEK_PINS; ++j) {
            const auto gpio = static_cast<unsigned>(d.io_gpio[j]);
            if (d.io_type[j] == IO_INPUT) {
                d.io_level[j] = gpio_read(gpio) == 0 ? 1 : 0;
                // An input that saw an edge while pending and still differs
                // went back to its state in between: the pass that would have
                // seen that ends the timing, as a busy pass would have.
                if (gpio < 64 && (edged >> gpio & 1) && d.io_pending[j] &&
                    d.io_level[j] != (d.io_state[j] != 0))
                    vekstate_update_instate(d.io_state[j] != 0, &d.io_state[j], &d.io_tick[j],
                                            &d.io_time[j], d.io_debounce[j], &d.io_pending[j],
                                            clock);
                vekstate_update_instate(d.io_level[j], &d.io_state[j], &d.io_tick[j], &d.io_time[j],
                                        d.io_debounce[j], &d.io_pending[j], clock);
            } else if (d.io_type[j] == IO_OUTPUT) {
                update_outstate(&d.io_level[j], d.io_state[j], &d.io_time[j]);
                gpio_write(gpio, static_cast<unsigned>(d.io_level[j]));
            }
            // The indicator takes the feedback state in the pass that changes
            // it; without a feedback input, the switched output's state.
            if (j == VEK_PIN_FEEDBACK)
                d.io_state[VEK_PIN_INDICATOR] =
                    d.io_state[d.io_type[VEK_PIN_FEEDBACK] == IO_NONE ? VEK_PIN_SWITCHED
                                                                      : VEK_PIN_FEEDBACK];
        }
    }
    gpio_pass_end();
    // After the pins: an output that a timer switches on goes high a pass
    // after the others of its group went low.
    if (cs->sw.next_due_us != VEKSWITCH_NEVER) {
        if (vekswitch_run(cs, vekclock_monotonic_us())) {
            keep_states(cs);
            vekconsole_commit();
        }
    }
    // A button that changed gives its order once its input is debounced;
    // after the timers, so that the pass it asks for comes.
    if (vekbutton_run(cs)) {
        keep_states(cs);
        vekconsole_commit();
    }
}

int vekctrl_wait_us(const ctrl_state *cs, clock_t now, int sweep_us) {
    double wait = sweep_us;
    for (const io_device &d : vekctrl_devices(cs)) {
        for (int j = 0; j < VEK_PINS; ++j) {
            if (d.io_type[j] != IO_INPUT || !d.io_pending[j]) continue;
            const auto elapsed = static_cast<double>(vekstate_elapsed_ticks(d.io_tick[j], now));
            wait = std::min(wait, d.io_debounce[j] * 1e6 - elapsed);
        }
    }
    // Rounded up, since waking early only costs another wait; but not for
    // the last bits of the product, which a fused multiply (arm64) keeps.
    return wait <= 0 ? 0 : static_cast<int>(std::ceil(wait - 1e-6));
}

namespace {

// The hash test, which cuts the hash off buf in place; false, reported, when
// it fails.
bool hash_passes(const ctrl_state *cs, char *buf, bool brief) {
    if (vekhash_verify(cs->key, buf) == HASH_OK) return true;
    vekgate_hash_failed();
    vekconsole_line(brief ? " *** FAILED HASH" : "*** FAILED HASH");
    return false;
}

// The acceptance tests of a parsed request: protocol, code, this server, and
// its time within the window of the wall clock, read once into *now; false,
// reported, at the first that fails.
bool acceptable(const ctrl_state *cs, time_t *now) {
    if (strcmp(cs->protocol, VEKWIRE_PROTOCOL) != 0) {
        report_failed("PROTOCOL", cs->protocol, VEKWIRE_PROTOCOL);
        return false;
    }
    if (strcmp(cs->code, VEKWIRE_CODE) != 0) {
        report_failed("CODE", cs->code, VEKWIRE_CODE);
        return false;
    }
    if (strcmp(cs->to_name, cs->name) != 0) {
        report_failed("not this server", cs->to_name, cs->name);
        return false;
    }
    *now = vekclock_time(nullptr);
    if (*now == static_cast<time_t>(-1)) {
        perror(" *** ERROR time()");
        exit(1);
    }
    const double diff = fabs(difftime(*now, cs->time));
    if (diff > VEKWIRE_TIME_WINDOW) {
        vekconsole_printf(" *** FAILED TIME MISMATCH (%f vice %.1f max)\n", diff,
                          double{VEKWIRE_TIME_WINDOW});
        return false;
    }
    return true;
}

} // namespace

vek_outcome vek_handle_datagram(ctrl_state *cs, char *buf, const sockaddr_in *sender) {
    // buf: the datagram as received, ended by a NUL.
    // The filters on the sender come first: what they drop is not even echoed.
    if (sender && !vekgate_screen(*sender)) return VEK_DROP;
    // Brief: one line, which each refusal below ends with its reason.
    const bool brief = cs->console_brief;
    if (brief)
        brief_sender(sender);
    else
        vekconsole_net_line(buf);

    if (!hash_passes(cs, buf, brief)) return VEK_DROP;
    // buf: the body; the hash, what followed it and the white space before
    // it cut off, any white space in front still there.

    vek_parse_buf(buf, cs);
    time_t now = 0;
    if (!acceptable(cs, &now)) return VEK_DROP;

    std::string_view first_reply;
    switch (vekgate_accepted(buf, cs->time, now, &first_reply)) {
    case VEKGATE_CARRY_OUT:
        break;
    case VEKGATE_REPEAT:
        memcpy(buf, first_reply.data(), first_reply.size());
        buf[first_reply.size()] = '\0';
        // buf: the reply sent the first time, to be sent again as it is.
        return VEK_ANSWER_AGAIN;
    case VEKGATE_REFUSED:
        return VEK_DROP;
    }

    // A log on the console writes its lines there: the brief line is then
    // ended first and its result comes on a line of its own.
    const bool split = brief && !cs->log_file.fd;
    if (split) vekconsole_write("\n", 1);
    veklog_line(&cs->log_file, buf);
    if (!brief) vekconsole_line(" OK");

    vek_dispatch(cs);

    if (!vekwire_format_reply(cs->key, buf, VEKWIRE_BUF_SIZE, cs->protocol, cs->reply_code,
                              cs->s_addr, cs->state, cs->s_time)) {
        fprintf(stderr, " *** ERROR in vekhash_append()\n");
        exit(1);
    }
    // buf: the reply, sealed with its hash.
    vekgate_replied(buf);
    if (!brief) {
        vekconsole_net_line(buf);
    } else {
        if (split) {
            brief_sender(sender);
            brief_order(cs);
        }
        vekconsole_printf(": %s %s\n", cs->reply_code, cs->state);
    }
    return VEK_ANSWER;
}

namespace {

enum batch_end { BATCH_GO_ON, BATCH_SHUTDOWN, BATCH_REBOOT };

// The event loop's batch of n datagrams, each down the datagram's road in
// turn; then the log lines of them all in one write, and only then their
// replies, in one call. An accepted SHUTDOWN or REBOOT ends the batch after
// its own reply: those behind it are not handled (the socket's close drops
// them, as it drops what still waits in its queue).
batch_end answer_batch(ctrl_state *cs, vek_socket_batch *b, int n) {
    batch_end end = BATCH_GO_ON;
    int handled = 0;
    // The batch's log lines are staged, and written before its replies.
    cs->log_file.batching = true;
    while (handled < n && end == BATCH_GO_ON) {
        const int i = handled++;
        if (b->len[i] == 0) continue;
        // Each datagram's whole account goes to the console in one piece:
        // the one before it is committed first, the last after the replies.
        vekconsole_commit();
        const vek_outcome outcome = vek_handle_datagram(cs, b->buf[i], &b->sender[i]);
        b->reply[i] = outcome != VEK_DROP;
        // A repeat under the replay guard is answered again, and that is all.
        if (outcome == VEK_ANSWER) veklog_line(&cs->log_file, b->buf[i]);
        if (outcome != VEK_ANSWER) continue;
        if (strcmp(cs->command, VEKWIRE_CMD_SHUTDOWN) == 0) end = BATCH_SHUTDOWN;
        if (strcmp(cs->command, VEKWIRE_CMD_REBOOT) == 0) end = BATCH_REBOOT;
    }
    veklog_flush(&cs->log_file);
    cs->log_file.batching = false;
    vek_socket_send_batch(b, handled);
    vekconsole_commit();
    return end;
}

} // namespace

int vekctrl_main(int argc, char **argv) {
    ctrl_state cs{};
    char buf[VEKWIRE_BUF_SIZE];
    sockaddr_in sender{};
    vekctrl_init(&cs, argc, argv);
    const vekconf &conf = veksettings();
    const bool event = conf.loop == VEKCONF_LOOP_EVENT;

    // The event loop sleeps only after a pass that found no datagram, so a
    // burst is taken as fast as the busy loop takes it; a wake with nothing
    // on the socket skips the receive, which could only find nothing.
    bool received = false;
    vekwait wait;
    // The event loop's batch: fixed memory, none of it on the heap.
    static vek_socket_batch batch;
    for (;;) {
        if (veksig_pending.load(std::memory_order_relaxed)) {
            const veksig_events e = veksig_take();
            if (e.stop) {
                vekconsole_printf(" *** stopping on %s\n", vekstop_signal_name(e.stop));
                break;
            }
            if (e.hup) veklog_reopen(&cs.log_file, false);
            vekconsole_commit();
        }
        uint64_t edged = 0;
        bool waiting = true;
        if (event && !received) waiting = wait_before_pass(&wait, &cs, conf.sweep_ms, &edged);
        vekctrl_refresh(&cs, edged);
        if (event) {
            // A burst is taken a batch a pass, and the pins refreshed as
            // soon as it is answered.
            const int taken = waiting ? vek_socket_recv_batch(&batch) : 0;
            received = taken > 0;
            if (!received) continue;
            vekwait_datagram(&wait, debounce_clock());
            const batch_end end = answer_batch(&cs, &batch, taken);
            if (end == BATCH_GO_ON) continue;
            if (end == BATCH_REBOOT) vekstop_reboot(conf.reboot_command);
            break;
        }
        received = waiting && vek_socket_getbuf(buf) > 0;
        if (!received) continue;
        vek_socket_sender(&sender);
        const vek_outcome outcome = vek_handle_datagram(&cs, buf, &sender);
        if (outcome != VEK_DROP) vek_socket_sendbuf(buf);
        // A repeat under the replay guard is answered again, and that is all.
        if (outcome == VEK_ANSWER) veklog_line(&cs.log_file, buf);
        // The datagram's whole account goes to the console in one piece.
        vekconsole_commit();
        if (outcome != VEK_ANSWER) continue;
        if (strcmp(cs.command, VEKWIRE_CMD_SHUTDOWN) == 0) break;
        if (strcmp(cs.command, VEKWIRE_CMD_REBOOT) == 0) {
            vekstop_reboot(conf.reboot_command);
            break;
        }
    }

    stop_daemon(&cs, conf);
    return 0;
}
