#include "vekctrl.h"

#include "gpio.h"
#include "vek_socket.h"
#include "vekclock.h"
#include "vekhash.h"
#include "vekkey.h"
#include "vekstate.h"
#include "vekwire.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char LOG_NAME[] = "vekctrl.txt";
constexpr char LOG_WARNING[] = "  ***WARNING: Printing Logfile to stdout";
constexpr double TIME_WINDOW = 100.0;
constexpr double DEBOUNCE = 0.05;

struct device_default {
    const char *name;
    int32_t io_type[VEK_PINS];
    int32_t io_gpio[VEK_PINS];
};

// Pin 0 switched output, 1 none, 2 feedback input, 3 indicator output.
constexpr device_default device_table[VEK_DEVICES] = {
    {"OUT1", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {4, 0, 20, 8}},
    {"OUT2", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {5, 0, 21, 9}},
    {"OUT3", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {6, 0, 22, 10}},
    {"OUT4", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {7, 0, 23, 11}},
};

// Copies src into a field of size bytes; the caller has checked the length.
template <size_t N> void set_text(char (&field)[N], const char *src) {
    snprintf(field, N, "%s", src);
}

void answer(ctrl_state *cs, const char *reply_code, const char *state) {
    set_text(cs->reply_code, reply_code);
    set_text(cs->state, state);
}

// The state token PING reports for a pin state.
const char *state_token(int32_t state) {
    switch (state) {
    case 0:
        return VEK_OFF;
    case 1:
        return VEK_ON;
    case 2:
        return VEK_UNK;
    default:
        return VEK_UNDEFINED;
    }
}

void open_log(ctrl_state *cs, const char *mode) {
    cs->log_file = fopen(LOG_NAME, mode);
    if (!cs->log_file) {
        cs->log_file = stdout;
        puts(LOG_WARNING);
    }
}

void load_key() {
    vekhash_key key;
    char err[512];
    if (!vekkey_load_env(&key, err, sizeof err)) {
        fprintf(stderr, " *** ERROR key file: %s\n", err);
        exit(1);
    }
    vekhash_set_key(key);
}

void configure_pin(io_device &d, int j) {
    d.io_tick[j] = 0;
    d.io_time[j] = 0;
    d.io_pending[j] = 0;
    d.io_debounce[j] = DEBOUNCE;
    const auto gpio = static_cast<unsigned>(d.io_gpio[j]);
    switch (d.io_type[j]) {
    case IO_INPUT:
        gpio_set_mode(gpio, GPIO_MODE_INPUT);
        gpio_set_pull_up_down(gpio, GPIO_PUD_UP);
        d.io_level[j] = d.io_state[j] = gpio_read(gpio) == 0 ? 1 : 0;
        break;
    case IO_OUTPUT:
        d.io_level[j] = d.io_state[j] = 0;
        gpio_set_mode(gpio, GPIO_MODE_OUTPUT);
        gpio_set_pull_up_down(gpio, GPIO_PUD_OFF);
        gpio_write(gpio, static_cast<unsigned>(d.io_level[j]));
        break;
    default:
        return;
    }
    vek_time(&d.io_time[j]);
    d.io_tick[j] = vek_clock();
}

void clear_request(ctrl_state *cs) {
    cs->s_addr[0] = cs->s_time[0] = '\0';
    cs->from_name[0] = cs->to_name[0] = cs->device[0] = cs->command[0] = '\0';
    cs->protocol[0] = cs->code[0] = '\0';
    cs->stime[0] = cs->stick[0] = '\0';
    cs->time = 0;
    cs->tick = 0;
}

// Walks the address: a hyphen ends the current part and moves to the next;
// past the command, a hyphen starts the command anew.
void split_address(ctrl_state *cs) {
    char *parts[] = {cs->from_name, cs->to_name, cs->device, cs->command};
    size_t part = 0;
    size_t w = 0;
    for (const char *c = cs->s_addr; *c; ++c) {
        if (*c == '-') {
            parts[part][w] = '\0';
            if (part < 3) ++part;
            w = 0;
        } else {
            parts[part][w++] = *c;
        }
    }
    parts[part][w] = '\0';
}

// The time token: "%8s-%8s-" into stime and stick, then "%X-%X-" into time and tick.
void scan_time(ctrl_state *cs) {
    const char *t = cs->s_time;
    const size_t n = strnlen(t, 8);
    memcpy(cs->stime, t, n);
    cs->stime[n] = '\0';
    if (n == 8 && t[8] == '-' && t[9] != '\0') {
        const size_t k = strnlen(t + 9, 8);
        memcpy(cs->stick, t + 9, k);
        cs->stick[k] = '\0';
    }

    uint32_t value;
    if (!vek_scan_hex32(t, &value)) return;
    cs->time = static_cast<time_t>(value);
    if (*t != '-') return;
    ++t;
    if (vek_scan_hex32(t, &value)) cs->tick = value;
}

} // namespace

void vek_fill_devices(ctrl_state *cs) {
    for (int i = 0; i < VEK_DEVICES; ++i) {
        io_device &d = cs->devices[i];
        set_text(d.name, device_table[i].name);
        d.enabled = 1;
        for (int j = 0; j < VEK_PINS; ++j) {
            d.io_type[j] = device_table[i].io_type[j];
            d.io_gpio[j] = device_table[i].io_gpio[j];
        }
    }
}

void vek_configure_pins(ctrl_state *cs) {
    for (io_device &d : cs->devices)
        for (int j = 0; j < VEK_PINS; ++j) configure_pin(d, j);
}

void vekctrl_init(ctrl_state *cs, int argc, char **argv) {
    vek_init_socket();

    const char *name = argc < 2 ? "main" : argv[1];
    if (strlen(name) > sizeof cs->name - 1) {
        fprintf(stderr, " *** ERROR server name longer than %zu characters\n", sizeof cs->name - 1);
        exit(1);
    }
    set_text(cs->name, name);

    load_key();
    if (gpio_initialise() < 0) {
        fprintf(stderr, " *** ERROR: pigpio initialization failed\n");
        exit(1);
    }
    open_log(cs, "a");

    clear_request(cs);
    set_text(cs->state, VEK_UNK);
    set_text(cs->reply_code, VEK_UNK);

    vek_fill_devices(cs);
    vek_configure_pins(cs);

    // ctime in the console dump reads the zone; load it before the loop.
    tzset();
    for (const io_device &d : cs->devices) {
        printf("%s %d : ", d.name, d.enabled);
        printf("io_type[] = %d %d %d %d  io_gpio[] - %d %d %d %d\n", d.io_type[0], d.io_type[1],
               d.io_type[2], d.io_type[3], d.io_gpio[0], d.io_gpio[1], d.io_gpio[2], d.io_gpio[3]);
    }
}

void vek_parse_buf(const char *buf, ctrl_state *cs) {
    if (!buf || !cs) {
        fprintf(stderr, " *** ERROR: NULL pointer in vek_parse_buf()\n");
        exit(1);
    }
    // Fields a request leaves out must not keep an earlier request's values.
    clear_request(cs);

    const char *p = buf;
    if (vek_scan_token(p, cs->protocol, VEK_TOKEN_MAX) &&
        vek_scan_token(p, cs->code, VEK_TOKEN_MAX) && vek_scan_token(p, cs->s_addr, VEK_TOKEN_MAX))
        vek_scan_token(p, cs->s_time, VEK_TOKEN_MAX);
    split_address(cs);
    scan_time(cs);

    const time_t t = cs->time;
    const char *when = ctime(&t);
    printf("name = (%s)\n", cs->name);
    printf("s_addr = (%s)\n", cs->s_addr);
    printf("s_time = (%s)\n", cs->s_time);
    printf("from_name = (%s)\n", cs->from_name);
    printf("to_name = (%s)\n", cs->to_name);
    printf("device = (%s)\n", cs->device);
    printf("command = (%s)\n", cs->command);
    printf("protocol = (%s)\n", cs->protocol);
    printf("stime = (%s) time = (%08x) %s", cs->stime,
           static_cast<unsigned>(static_cast<uint32_t>(cs->time)), when ? when : "\n");
    printf("stick = (%s) tick = (%08x)\n", cs->stick, static_cast<unsigned>(cs->tick));
    printf("state = (%s)\n", cs->state);
    printf("code = (%s)\n", cs->code);
}

void vek_process_device_cmd(ctrl_state *cs, int index) {
    if (!cs) {
        fprintf(stderr, " *** ERROR: NULL pointer in vek_process_device_cmd()\n");
        exit(1);
    }
    // An index that names no entry is answered like a device that matches none.
    if (index < 0 || index >= VEK_DEVICES || cs->devices[index].enabled != 1) {
        answer(cs, VEK_ERR1, VEK_UNDEFINED);
        return;
    }
    io_device &d = cs->devices[index];
    if (strcmp(cs->command, VEK_CMD_ON) == 0) {
        d.io_state[0] = 1;
        answer(cs, VEK_DONE, VEK_ON);
    } else if (strcmp(cs->command, VEK_CMD_OFF) == 0) {
        d.io_state[0] = 0;
        answer(cs, VEK_DONE, VEK_OFF);
    } else if (strcmp(cs->command, VEK_CMD_PING) == 0) {
        answer(cs, VEK_DONE, state_token(d.io_state[0]));
    } else {
        answer(cs, VEK_ERR3, VEK_UNDEFINED);
    }
    // ON and OFF stand even when the feedback fails the device.
    if (d.io_state[2] != 1) answer(cs, VEK_ERR2, VEK_UNDEFINED);
}

void vek_dispatch(ctrl_state *cs) {
    if (!cs) {
        fprintf(stderr, " *** ERROR: NULL pointer in vek_dispatch()\n");
        exit(1);
    }
    int index = 0;
    while (index < VEK_DEVICES && strcmp(cs->device, cs->devices[index].name) != 0) ++index;

    if (strcmp(cs->device, VEK_GLOBAL) == 0) {
        set_text(cs->state, VEK_NA);
        if (strcmp(cs->command, VEK_CMD_SHUTDOWN) == 0 ||
            strcmp(cs->command, VEK_CMD_REBOOT) == 0) {
            set_text(cs->reply_code, VEK_DONE);
        } else if (strcmp(cs->command, VEK_CMD_DELETE_LOG) == 0) {
            if (cs->log_file != stdout) fclose(cs->log_file);
            open_log(cs, "w");
            set_text(cs->reply_code, VEK_DONE);
        } else {
            set_text(cs->reply_code, VEK_ERR3);
        }
    } else if (index < VEK_DEVICES) {
        vek_process_device_cmd(cs, index);
    } else {
        answer(cs, VEK_ERR1, VEK_UNDEFINED);
    }
}

void vek_update_gpio_states(ctrl_state *cs) {
    if (!cs) {
        fprintf(stderr, " *** NULL Pointer in vek_update_gpio_states()\n");
        exit(1);
    }
    for (io_device &d : cs->devices) {
        for (int j = 0; j < VEK_PINS; ++j) {
            const auto gpio = static_cast<unsigned>(d.io_gpio[j]);
            if (d.io_type[j] == IO_INPUT) {
                d.io_level[j] = gpio_read(gpio) == 0 ? 1 : 0;
                update_instate(d.io_level[j], &d.io_state[j], &d.io_tick[j], &d.io_time[j],
                               d.io_debounce[j], &d.io_pending[j]);
            } else if (d.io_type[j] == IO_OUTPUT) {
                update_outstate(&d.io_level[j], d.io_state[j], &d.io_time[j]);
                gpio_write(gpio, static_cast<unsigned>(d.io_level[j]));
            }
            // The indicator takes the feedback state in the pass that changes it.
            if (j == 2) d.io_state[3] = d.io_state[2];
        }
    }
}

bool vek_handle_datagram(ctrl_state *cs, char *buf) {
    puts(buf);
    if (vekhash_test(buf) != HASH_OK) {
        puts("*** FAILED HASH");
        return false;
    }
    vek_parse_buf(buf, cs);
    if (strcmp(cs->protocol, VEK_PROTOCOL) != 0) {
        printf(" *** FAILED PROTOCOL (%s) vice (%s)\n", cs->protocol, VEK_PROTOCOL);
        return false;
    }
    if (strcmp(cs->code, VEK_CODE) != 0) {
        printf(" *** FAILED CODE (%s) vice (%s)\n", cs->code, VEK_CODE);
        return false;
    }
    if (strcmp(cs->to_name, cs->name) != 0) {
        printf(" *** FAILED not this server (%s) vice (%s)\n", cs->to_name, cs->name);
        return false;
    }
    const time_t now = vek_time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        perror(" *** ERROR time()");
        exit(1);
    }
    const double diff = fabs(difftime(now, cs->time));
    if (diff > TIME_WINDOW) {
        printf(" *** FAILED TIME MISMATCH (%f vice 100.0 max)\n", diff);
        return false;
    }

    fprintf(cs->log_file, "%s\n", buf);
    fflush(cs->log_file);
    puts(" OK");

    vek_dispatch(cs);

    vek_format_reply(buf, VEK_BUF_SIZE, cs->protocol, cs->reply_code, cs->s_addr, cs->state,
                     cs->s_time);
    if (vekhash_append(buf, VEK_REPLY_CAPACITY) != HASH_OK) {
        fprintf(stderr, " *** ERROR in vekhash_append()\n");
        exit(1);
    }
    puts(buf);
    return true;
}

int vekctrl_main(int argc, char **argv) {
    ctrl_state cs{};
    char buf[VEK_BUF_SIZE];
    vekctrl_init(&cs, argc, argv);

    for (;;) {
        vek_update_gpio_states(&cs);
        if (vek_socket_getbuf(buf) <= 0) continue;
        if (!vek_handle_datagram(&cs, buf)) continue;
        vek_socket_sendbuf(buf);
        fprintf(cs.log_file, "%s\n", buf);
        fflush(cs.log_file);
        if (strcmp(cs.command, VEK_CMD_SHUTDOWN) == 0) break;
        if (strcmp(cs.command, VEK_CMD_REBOOT) == 0) {
            const int rc = system("sudo shutdown -r now");
            (void)rc;
            break;
        }
    }

    vek_socket_close();
    gpio_terminate();
    if (cs.log_file != stdout) fclose(cs.log_file);
    return 0;
}
