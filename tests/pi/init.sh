#!/bin/sh
# /init of the emulated Pi. Sets the clock from the kernel command line,
# then does what the host (tests/pi/world.py) asks on the console, one line
# each, and answers with lines starting "pi: ". The host plays the pins and
# holds the checks; this side only runs the daemon and vekctl.
#   start          vekctrl in /tmp, in the background, with the VEKCTRL_*
#                  settings of the kernel command line; "pi: exited STATUS"
#                  follows whenever it ends
#   ask ARGS...    vekctl --host 127.0.0.1 main ARGS...; answers its output
#                  and exit status
#   log            the daemon's log and standard error, then "pi: end"
#   off            powers the machine off, which ends qemu
export PATH=/bin
/bin/busybox mount -t proc none /proc
/bin/busybox --install -s /bin
mount -t sysfs none /sys
mount -t devtmpfs none /dev
mount -t tmpfs none /tmp
ifconfig lo 127.0.0.1 up
# The Pi 3's watchdog is a module; without it poweroff leaves qemu running.
for module in /lib/modules/*.ko; do
    [ -f "$module" ] && insmod "$module"
done

# The Pi has no clock of its own: the host passes its time at boot, to which
# the seconds since boot are added. The daemon drops orders more than 100 s
# off its clock.
host_time=
read -r cmdline </proc/cmdline
for word in $cmdline; do
    case $word in
    vekpi.time=*) host_time=${word#vekpi.time=} ;;
    VEKCTRL_*=*) export "${word?}" ;;
    esac
done
if [ -n "$host_time" ]; then
    up=$(cut -d. -f1 /proc/uptime)
    date -s "@$((host_time + up))" >/dev/null
fi

cd /tmp || exit 1
# A site key, as every installation makes one (with the built-in key the
# daemon warns on standard error); vekctl reads it from the same setting.
(umask 077 && vekctl keygen >/tmp/site.key) || echo "pi: vekctl keygen failed"
export VEKCTRL_KEY_FILE=/tmp/site.key
stty -echo
echo "pi: ready $(date +%s)"
while read -r verb args; do
    case $verb in
    start)
        (
            vekctrl >daemon.out 2>daemon.err
            echo "pi: exited $?"
        ) &
        echo "pi: started"
        ;;
    ask)
        # shellcheck disable=SC2086 # the order's words split on purpose
        out=$(timeout 20 vekctl --host 127.0.0.1 main $args 2>&1)
        status=$?
        # shellcheck disable=SC2086 # on one line, whatever vekctl wrote
        echo "pi: answer" $out "(status $status)"
        ;;
    log)
        for f in vekctrl.txt daemon.err; do
            [ -f $f ] && sed "s#^#pi: $f #" $f
        done
        echo "pi: end"
        ;;
    off) poweroff -f ;;
    *) echo "pi: unknown request $verb" ;;
    esac
done
poweroff -f
