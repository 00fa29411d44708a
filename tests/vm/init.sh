#!/bin/sh
# /init of the GPIO VM test. Sets up a simulated 54-line chip labelled like
# the Pi's, starts vekctrl on the gpiod backend and checks its pins through
# the simulator's sysfs files, then reboots, which ends qemu (-no-reboot).
# Every result is a line starting "vm: "; the last is the summary run.sh reads.
# shellcheck disable=SC2086 # the GPIO lists $outputs and $inputs split on purpose
export PATH=/bin
mount -t proc none /proc
mount -t sysfs none /sys
mount -t devtmpfs none /dev
mount -t configfs none /sys/kernel/config
mount -t tmpfs none /tmp
ifconfig lo 127.0.0.1 up

passed=0
failed=0
pass() {
    echo "vm: PASS $*"
    passed=$((passed + 1))
}
fail() {
    echo "vm: FAIL $*"
    failed=$((failed + 1))
}
finish() {
    if [ "$failed" -ne 0 ]; then
        for f in /tmp/daemon.err /tmp/daemon.out; do
            [ -s "$f" ] && tail -n 20 "$f" | sed "s#^#vm: | ${f#/tmp/}: #"
        done
    fi
    echo "vm: summary: $passed passed, $failed failed"
    reboot -f
}

# wait_for SECONDS COMMAND...: succeeds as soon as COMMAND does, fails when
# it has not within SECONDS.
wait_for() {
    end=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.02
    done
}

chip=/sys/kernel/config/gpio-sim/chip
mkdir $chip $chip/bank0
echo 54 >$chip/bank0/num_lines
echo pinctrl-bcm2835 >$chip/bank0/label
echo 1 >$chip/live
sim=/sys/devices/platform/$(cat $chip/dev_name)/$(cat $chip/bank0/chip_name)

# levels V GPIO...: every GPIO reads V.
levels() {
    want=$1
    shift
    for n in "$@"; do
        [ "$(cat "$sim/sim_gpio$n/value")" = "$want" ] || return 1
    done
}
# expect V DESCRIPTION GPIO...: passes when every GPIO reads V within 30
# seconds; a failure shows what they read.
expect() {
    want=$1
    what=$2
    shift 2
    if wait_for 30 levels "$want" "$@"; then
        pass "$what"
        return 0
    fi
    seen=
    for n in "$@"; do seen="$seen $n=$(cat "$sim/sim_gpio$n/value")"; done
    fail "$what, read:$seen"
    return 1
}
pull() { echo "pull-$2" >"$sim/sim_gpio$1/pull"; }
outputs="4 5 6 7 8 9 10 11"
inputs="20 21 22 23"
# OUT2's switched output, GPIO 5, is set active low: a relay board's input.
active_high="4 6 7 8 9 10 11"

# The outside world pulls the outputs up, so only the daemon can make them
# read low; the inputs keep the simulator's pull-down, so only the daemon's
# pull-up can make them read high.
for n in $outputs; do pull $n up; done
if ! levels 1 $outputs || ! levels 0 $inputs; then
    fail "simulated chip set up"
    finish
fi

# The loop under test, from the kernel command line (run.sh sets it).
loop=busy
for word in $(cat /proc/cmdline); do
    case "$word" in vekctrl.loop=*) loop=${word#vekctrl.loop=} ;; esac
done
echo "vm: loop $loop"

# ioctls per refresh pass: one read of every input while nothing changes,
# one more write when an output switches; a pull change on a held line.
if [ -x /bin/gpiod_passes ]; then
    counted=$(gpiod_passes 2>&1)
    echo "vm: figure: ioctls per $counted"
    if [ "$counted" = "passes: steady 1, switching 2, pull 01" ]; then
        pass "a steady pass makes one ioctl, a switching pass two; a held line takes a new pull"
    else
        fail "a steady pass makes one ioctl, a switching pass two; a held line takes a new pull," \
            "not: $counted"
    fi
fi

# The daemon's processor time in clock ticks (utime + stime of /proc/PID/stat).
cpu_ticks() {
    set -- $(sed 's/^.*) //' "/proc/$1/stat")
    echo $((${12} + ${13}))
}

# Answer of vekctl: its output and exit status, on one line.
ask() {
    out=$(timeout 20 vekctl --host 127.0.0.1 main "$@" 2>&1)
    echo "$out (status $?)"
}
# answers DEVICE COMMAND PATTERN WHAT: passes when the reply with vekctl's
# status ("done ON (status 0)") matches the shell pattern PATTERN.
answers() {
    got=$(ask "$1" "$2")
    case "$got" in
    $3) pass "$4" ;;
    *) fail "$4, not: $got" ;;
    esac
}

cd /tmp || exit 1

# A site key, as every installation makes one (with the built-in key the
# daemon warns on standard error); vekctl reads it from the same setting.
(umask 077 && vekctl keygen >/tmp/site.key) || fail "vekctl keygen makes a site key"
export VEKCTRL_KEY_FILE=/tmp/site.key

# GPIO 5 is sampled from before the daemon starts until after its first
# orders: requested high from the first moment, it never reads low.
vmsample "$sim/sim_gpio5/value" sampler.stop sampler.started >sampler.count &
wait_for 30 test -f sampler.started || fail "sampler of GPIO 5 started"

(
    VEKCTRL_GPIO=gpiod VEKCTRL_ACTIVE_LOW=OUT2 VEKCTRL_LOOP=$loop vekctrl >daemon.out 2>daemon.err &
    echo $! >daemon.pid
    wait $!
    echo $? >daemon.status
) &

expect 0 "outputs GPIO 4 and 6 to 11 low after start-up" $active_high
expect 1 "active-low output GPIO 5 high (off) after start-up" 5
if [ -f daemon.status ]; then
    fail "vekctrl running after start-up: it ended with status $(cat daemon.status)"
    finish
fi
expect 1 "feedback inputs GPIO 20 to 23 pulled up" $inputs

# Idle processor time over 10 s (1000 ticks at USER_HZ 100): a figure, no check.
if pid=$(cat daemon.pid 2>/dev/null) && before=$(cpu_ticks "$pid"); then
    sleep 10
    used=$(($(cpu_ticks "$pid") - before))
    echo "vm: figure: $loop loop idle CPU $used of 1000 ticks" \
        "($((used / 10)).$((used % 10)) % of one core)"
fi

pull 20 down
expect 1 "indicator GPIO 8 high after OUT1's feedback GPIO 20 is pulled low" 8

answers OUT1 ON "done ON (status 0)" "vekctl main OUT1 ON answers done ON"
expect 1 "output GPIO 4 high after ON" 4

touch sampler.stop
wait_for 30 test -s sampler.count
read -r samples lows <sampler.count
if [ "${lows:-none}" = 0 ]; then
    pass "active-low GPIO 5 never read low from before start-up on ($samples samples)"
else
    fail "active-low GPIO 5 never read low from before start-up on: $lows low of $samples samples"
fi
answers OUT2 ON "ERR2 *(status 1)" "vekctl main OUT2 ON answers ERR2 (no feedback), as on any board"
expect 0 "active-low output GPIO 5 low (on) after ON" 5
ask OUT2 OFF >/dev/null
expect 1 "active-low output GPIO 5 high (off) after OFF" 5

pull 20 up
expect 0 "indicator GPIO 8 low after the feedback is released" 8
answers OUT1 OFF "ERR2 *(status 1)" "vekctl main OUT1 OFF answers ERR2"

# The outputs read their outside pull-up again once the daemon has let go.
answer=$(ask global SHUTDOWN)
if [ "$answer" = "done NA (status 0)" ] && wait_for 30 test -f daemon.status &&
    [ "$(cat daemon.status)" = 0 ] && levels 1 $outputs; then
    pass "SHUTDOWN stops the daemon with status 0 and releases the outputs"
else
    fail "SHUTDOWN stops the daemon with status 0 and releases the outputs, not:" \
        "$answer, daemon status $(cat daemon.status 2>/dev/null || echo none)"
fi
if [ -s daemon.err ]; then
    fail "vekctrl wrote nothing on standard error"
else
    pass "vekctrl wrote nothing on standard error"
fi

# A table of its own, as a relay board is wired: a plain relay without
# feedback and with a push button, a gate whose relay is pulsed, with
# feedback and indicator, and a door contact with an indicator.
(
    VEKCTRL_GPIO=gpiod VEKCTRL_DEVICES=PUMP:17,GATE:26:19:13,DOOR:-:21:12 \
        VEKCTRL_PULSE=GATE:3000 VEKCTRL_BUTTONS=PUMP:22:toggle \
        VEKCTRL_LOOP=$loop vekctrl >daemon2.out 2>daemon2.err &
    wait $!
    echo $? >daemon2.status
) &
expect 0 "table: outputs GPIO 17, 26 and indicators 13, 12 low after start-up" 17 26 13 12
expect 1 "table: feedback inputs GPIO 19, 21 and button GPIO 22 pulled up" 19 21 22
answers PUMP ON "done ON (status 0)" "table: PUMP, without feedback, answers done ON"
expect 1 "table: PUMP's output GPIO 17 high after ON" 17
pull 19 down
expect 1 "table: GATE's indicator GPIO 13 high once its feedback GPIO 19 is pulled low" 13
answers GATE ON "done ON (status 0)" "table: GATE ON answers done ON"
expect 1 "table: GATE's output GPIO 26 high after ON" 26
expect 0 "table: GATE's output GPIO 26 low again after its pulse" 26
answer=$(timeout 20 vekctl --host 127.0.0.1 status main PUMP GATE 2>&1 | tr -s ' \n' ' ')
case "$answer" in
"device result state PUMP done ON GATE done OFF ") pass "table: vekctl status of PUMP and GATE" ;;
*) fail "table: vekctl status of PUMP and GATE, not: $answer" ;;
esac
pull 22 down
expect 0 "table: PUMP's output GPIO 17 low after a press of its button GPIO 22" 17
pull 22 up
answers DOOR PING "done OFF (status 0)" "table: the sensor DOOR answers done OFF while open"
pull 21 down
expect 1 "table: DOOR's indicator GPIO 12 high once its contact GPIO 21 is closed" 12
answers DOOR PING "done ON (status 0)" "table: the sensor DOOR answers done ON while closed"
answers DOOR ON "ERR3 *(status 1)" "table: the sensor DOOR takes no order"
ask global SHUTDOWN >/dev/null
if wait_for 30 test -f daemon2.status && [ "$(cat daemon2.status)" = 0 ] &&
    grep -q "^PUMP 1 : io_type\[\] = 1 0 2 2  io_gpio\[\] - 17 22 0 0$" daemon2.out &&
    grep -q "^vekctrl button GPIO22-main-PUMP-TOGGLE OFF [0-9a-f]*-$" daemon2.out &&
    grep -q "^vekctrl button GPIO22-main-PUMP-TOGGLE OFF [0-9a-f]*-$" vekctrl.txt &&
    grep -q "^GATE: pulse of 3000 ms ended, output OFF$" daemon2.out && ! [ -s daemon2.err ]; then
    pass "table: start-up shows the table, the console and the log the press, the console the" \
        "pulse's end, nothing on standard error"
else
    fail "table: start-up lines, the press, the pulse's end and a quiet standard error, not:" \
        "$(head -c 400 daemon2.out) / $(head -c 200 daemon2.err)"
fi

# A GPIO beyond the chip's 54 lines stops start-up with one line before a
# line is requested (the table is never shown).
timeout 20 env VEKCTRL_GPIO=gpiod VEKCTRL_DEVICES=PUMP:17,GATE:26:54 VEKCTRL_LOOP=$loop \
    vekctrl >daemon3.out 2>daemon3.err
status=$?
refusal="$(cat daemon3.err)"
case "$status $refusal" in
"1 vekctrl: VEKCTRL_DEVICES: GATE's feedback is GPIO 54, which /dev/gpiochip"*" does not have (it has GPIO 0 to 53)")
    if [ -s daemon3.out ]; then
        fail "table: a GPIO beyond the chip's lines, yet the table was shown: $(head -c 200 daemon3.out)"
    else
        pass "table: a GPIO beyond the chip's 54 lines stops start-up with one line"
    fi
    ;;
*) fail "table: a GPIO beyond the chip's 54 lines stops start-up with one line, not: status $status, $refusal" ;;
esac
finish
