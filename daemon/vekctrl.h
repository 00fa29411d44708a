// The controller: its one record, start-up, the request loop, the parser,
// command execution and the pin refresh pass.
#pragma once

#include "vekconf.h"
#include "vekkey.h"
#include "veklog.h"
#include "vekswitch.h"
#include "vektable.h"
#include "vekwire.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <span>

struct vekerr;
struct vekstatefile_states;

struct io_device {
    char name[256];
    int32_t enabled;
    int32_t io_type[VEK_PINS];
    int32_t io_state[VEK_PINS];
    int32_t io_level[VEK_PINS];
    clock_t io_tick[VEK_PINS];
    time_t io_time[VEK_PINS];
    int32_t io_pending[VEK_PINS];
    double io_debounce[VEK_PINS];
    int32_t io_gpio[VEK_PINS];
    uint8_t button;      // VEKCTRL_BUTTONS: a vekconf_button, its input pin VEK_PIN_BUTTON
    int32_t button_seen; // the button's debounced state its last order came from
};

// A sensor: an input and no output; it reports the input and takes no order.
inline bool vekctrl_is_sensor(const io_device &d) {
    return d.io_type[VEK_PIN_SWITCHED] != IO_OUTPUT && d.io_type[VEK_PIN_FEEDBACK] == IO_INPUT;
}

struct ctrl_state {
    char name[256];
    char s_addr[VEKWIRE_BUF_SIZE];
    char s_time[VEKWIRE_BUF_SIZE];
    char from_name[256];
    char to_name[256];
    char device[256];
    char command[256];
    char protocol[256];
    char code[256];
    char state[256];
    char stime[9];
    char stick[9];
    uint32_t tick;
    time_t time;
    char reply_code[256];
    io_device devices[VEK_DEVICES_MAX];
    int32_t device_count; // entries 0 to device_count - 1 are the table
    vekswitch_state sw;   // pulses, interlock and watchdog of the table
    veklog log_file;
    const vektable *table = &vektable_default; // the one the entries were filled from
    bool console_brief = false;                // VEKCTRL_CONSOLE: brief
    // What the hash test and the reply's hash use: the key file's, loaded
    // at start-up, else the built-in key.
    vekkey key = vekkey_builtin;
};

// The entries of the table in use.
inline std::span<io_device> vekctrl_devices(ctrl_state *cs) {
    return {cs->devices, static_cast<size_t>(cs->device_count)};
}
inline std::span<const io_device> vekctrl_devices(const ctrl_state *cs) {
    return {cs->devices, static_cast<size_t>(cs->device_count)};
}

// What the command line asks for.
enum vekctrl_args { VEKCTRL_ARGS_RUN, VEKCTRL_ARGS_HELP, VEKCTRL_ARGS_VERSION, VEKCTRL_ARGS_BAD };

// Reads the command line: an argument that starts with a hyphen is an option
// (--help, --version; "--" ends the options), the first other one is the
// server name (none: *name is null, and VEKCTRL_SERVER names it), further
// ones are ignored. A server name that
// holds a hyphen is refused, since an order's address is split at hyphens.
// VEKCTRL_ARGS_RUN leaves the name in *name, VEKCTRL_ARGS_BAD the reason in err.
vekctrl_args vekctrl_parse_args(int argc, char **argv, const char **name, vekerr *err);

// Takes the command line (--help and --version answer and end the process
// with status 0, bad arguments with status 1), reads the settings, opens the
// socket, takes the server name, loads the
// key, starts the GPIO library, opens the log, fills the device table and
// configures the pins. Ends the process with status 1 when any of that fails.
void vekctrl_init(ctrl_state *cs, int argc, char **argv);

// Start-up's record before anything outside it starts, which tests and
// fuzz targets build too: every field cleared, the server name, state and
// reply "UNK", the console's form and the log's name (the console serves
// until veklog_open), and the device table of conf filled.
void vekctrl_record(ctrl_state *cs, const char *name, const vekconf &conf);
// Start-up's last table steps, also used by tests to build the record
// without a socket: the device table (its names, pin types, GPIOs and every
// pin's debounce interval; table outlives the record's use), then every pin
// configured and stamped: inputs read active low, outputs driven off from
// their first moment, each switched output to its state in first when that
// is given. The outputs conf names active low are so at the GPIO layer.
void vek_fill_devices(ctrl_state *cs, const vektable &table);
void vek_configure_pins(ctrl_state *cs, const vekconf &conf,
                        const vekstatefile_states *first = nullptr);

// Splits a request body into the record's fields and prints the console dump.
// Every field it fills is cleared first, so none keeps an earlier request's value.
void vek_parse_buf(const char *buf, ctrl_state *cs);
// The console dump of the request fields, network text escaped.
void vek_dump_request(const ctrl_state *cs);

// The dispatch step: finds the addressed device and carries out the command.
void vek_dispatch(ctrl_state *cs);
// Carries out the command on device entry index (0 to device_count - 1); any other index is
// answered "ERR1" like a device name that matches no entry. Both functions
// leave the outcome in reply_code and state and end the process on a null record.
void vek_process_device_cmd(ctrl_state *cs, int index);
// The device table as global's DEVICES tells it, one entry for each enabled
// device in table order, into out (VEK_DEVICES_MAX entries); their number.
int vekctrl_table(const ctrl_state *cs, vekwire_device *out);

// One pass over every pin of the table: debounce inputs, drive outputs.
void vek_update_gpio_states(ctrl_state *cs);
// The same pass told which GPIOs (bit n for GPIO n) saw an edge since the
// last pass: a pending input among them that still differs from its state
// went through that state unseen, so its timing starts anew.
void vekctrl_refresh(ctrl_state *cs, uint64_t edged);
// The event loop's longest sleep in microseconds after a pass: sweep_us, or
// less when a pending input's interval runs out first (0: at once). now is
// the debounce clock's reading.
int vekctrl_wait_us(const ctrl_state *cs, clock_t now, int sweep_us);

// What the loop does once a datagram is handled; false (VEK_DROP) is nothing.
enum vek_outcome {
    VEK_DROP = 0,     // refused: no reply
    VEK_ANSWER,       // buf holds the reply: send it, log it, then the stop decision
    VEK_ANSWER_AGAIN, // a repeat under the replay guard: send buf, the first reply, only
};

// Everything that happens to one received datagram in buf, in this order:
// the filters on the sender, its echo, the hash test, the parse, the
// acceptance tests, the replay guard, the log line, dispatch and the reply
// text, which buf then holds. sender is where it came from
// (vek_socket_sender); the filters on the sender are skipped without it.
vek_outcome vek_handle_datagram(ctrl_state *cs, char *buf, const sockaddr_in *sender = nullptr);

// main's body: start-up, then the request loop until SHUTDOWN, REBOOT,
// SIGTERM or SIGINT, then the stop sequence.
int vekctrl_main(int argc, char **argv);
