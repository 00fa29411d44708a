#!/bin/sh
# The test inside the booted guest (tests/package/boot.sh), run once as root
# by a oneshot unit after the vekctrl service has started. Each result is a
# line "boottest: PASS ..." or "boottest: FAIL ..."; the account ends with
# "boottest: summary: N passed, M failed". Then it sends REBOOT, after which
# the guest must reboot through the service and its polkit rule; if it has
# not within 60 s, it says so and powers the guest off instead.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
sim=/var/lib/vekctrl/vekctrl-gpio.sim
passed=0
failed=0
say() { echo "boottest: $*"; }
pass() {
    say "PASS $*"
    passed=$((passed + 1))
}
fail() {
    say "FAIL $*"
    failed=$((failed + 1))
}
check() { # check DESCRIPTION COMMAND...: passes when COMMAND succeeds
    what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# as USER COMMAND...: COMMAND as USER with USER's groups, outside any sandbox.
as() {
    u=$1
    shift
    setpriv --reuid="$u" --regid="$(id -g "$u")" --init-groups "$@"
}
# order USER DEVICE COMMAND: vekctl as USER against server main; prints the reply.
order() {
    as "$1" vekctl --key /etc/vekctrl/key --timeout 1 --retries 2 main "$2" "$3" 2>&1
}
# wait_for SECONDS COMMAND...: succeeds as soon as COMMAND does.
wait_for() {
    end=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -ge "$end" ] && return 1
        sleep 0.2
    done
}
answers() { order tester OUT1 PING | grep -q -E '^(done|ERR[0-9]) '; }
service() { systemctl show vekctrl.service -p "$1" --value; }

# The switched outputs' levels, sampled from before the service starts
# until sample_stop: a line per sample of "GPIO:LEVEL" for each that is an
# output by then (a pin the daemon has not made an output drives nothing).
debs=/var/tmp/vektest
samples=/run/boottest.samples
sample_start() {
    rm -f /run/boottest.stop
    : >"$samples"
    (
        while [ ! -e /run/boottest.stop ]; do
            if [ -s "$sim" ]; then
                VEKCTRL_SIM_FILE=$sim veksim show 2>/dev/null |
                    awk '$2 == "output" && $1 >= 4 && $1 <= 7 { printf "%s:%s ", $1, $5 } END { print "" }'
            fi >>"$samples"
            sleep 0.01
        done
    ) &
    sampler=$!
}
sample_stop() {
    touch /run/boottest.stop
    wait "$sampler"
}
# never_at LEVEL: some samples saw all four outputs, and none saw one at LEVEL.
never_at() {
    grep -q '4:[01] 5:[01] 6:[01] 7:[01]' "$samples" && ! grep -q ":$1" "$samples"
}
active() { systemctl is-active --quiet vekctrl.service; }
# hardened PEER: the peer's service runs under its unit's sandbox: a user
# systemd made for it (DynamicUser: a uid of 61184 to 65519), no new
# privileges, no capability at all.
hardened() {
    peer_pid=$(systemctl show "$1.service" -p MainPID --value)
    peer_uid=$(stat -c %u "/proc/$peer_pid" 2>/dev/null)
    check "$1 runs as a user systemd made for it (uid $peer_uid)" \
        sh -c '[ "${0:-0}" -ge 61184 ] && [ "$0" -le 65519 ]' "$peer_uid"
    check "$1 has no new privileges" grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$peer_pid/status"
    check "$1 has an empty bounding set" grep -q '^CapBnd:[[:space:]]*0000000000000000$' "/proc/$peer_pid/status"
}
preseed() { echo "vekctrl vekctrl/relay_board select $1" | debconf-set-selections; }

say "begin"
# Installed without an answer (noninteractive): not enabled, not started,
# the GPIO never touched.
check "unanswered: the service did not start at boot" sh -c '! systemctl is-active --quiet vekctrl.service'
check "unanswered: the service is not enabled" sh -c '! systemctl is-enabled --quiet vekctrl.service'
check "unanswered: no GPIO was touched (no simulated bank)" test ! -e "$sim"

# A mistyped answer is no answer, at the installation and with
# dpkg-reconfigure: the service is neither enabled nor started, so no relay
# is switched on (no pin is touched at all), and the one line says what to do.
for typo in on active_high ''; do
    dpkg --purge vekctrl >/tmp/out 2>&1
    preseed "$typo"
    DEBIAN_FRONTEND=noninteractive dpkg -i "$debs/first.deb" >/tmp/out 2>&1
    rc=$?
    preseed "$typo"
    DEBIAN_FRONTEND=noninteractive dpkg-reconfigure vekctrl >>/tmp/out 2>&1
    sleep 2
    check "preseeded '$typo': installs (status $rc)" test "$rc" -eq 0
    check "preseeded '$typo': not started" sh -c '! systemctl is-active --quiet vekctrl.service'
    check "preseeded '$typo': not enabled" sh -c '! systemctl is-enabled --quiet vekctrl.service'
    check "preseeded '$typo': no relay on, no GPIO touched (no simulated bank)" test ! -e "$sim"
    check "preseeded '$typo': says what to do" grep -q 'not started until you say how the relay board is driven: sudo dpkg-reconfigure vekctrl' /tmp/out
done

# A fleet's preseeded answer at installation: active high, every output off
# (low) from the moment it is an output.
dpkg --purge vekctrl >/tmp/out 2>&1
preseed active-high
sample_start
DEBIAN_FRONTEND=noninteractive dpkg -i "$debs/first.deb" >/tmp/out 2>&1
rc=$?
wait_for 60 answers
sample_stop
check "preseeded active high: installs (status $rc)" test "$rc" -eq 0
check "preseeded active high: the service runs" active
check "preseeded active high: no output ever high ($(sort -u "$samples" | tr '\n' '|'))" never_at 1

# Active low, answered after a noninteractive installation with
# dpkg-reconfigure: every output off (high) from the moment it is an output.
dpkg --purge vekctrl >/tmp/out 2>&1
DEBIAN_FRONTEND=noninteractive dpkg -i "$debs/first.deb" >/tmp/out 2>&1
check "reinstalled unanswered: says what to do" grep -q 'sudo dpkg-reconfigure vekctrl' /tmp/out
check "reinstalled unanswered: not started" sh -c '! systemctl is-active --quiet vekctrl.service'
preseed active-low
sample_start
DEBIAN_FRONTEND=noninteractive dpkg-reconfigure vekctrl >/tmp/out 2>&1
wait_for 60 answers
sample_stop
check "active low by dpkg-reconfigure: the service runs" active
check "active low: no output ever low ($(sort -u "$samples" | tr '\n' '|'))" never_at 0

if ! wait_for 60 answers; then
    fail "the service answers a PING within 60 s"
    systemctl status vekctrl.service --no-pager -n 20
else
    pass "the service answers a PING"
fi

# The sandbox really applies: the daemon runs as its user, cannot gain
# privileges and holds no capability at all.
pid=$(service MainPID)
st=/proc/$pid/status
check "the daemon runs as user vekctrl" test "$(stat -c %U "/proc/$pid")" = vekctrl
check "the daemon has no new privileges" grep -q '^NoNewPrivs:[[:space:]]*1$' "$st"
check "the daemon has an empty bounding set" grep -q '^CapBnd:[[:space:]]*0000000000000000$' "$st"

# The installed unit, as this systemd sees it, rates at most 2.0 ("OK").
# (Without COLUMNS, systemd-analyze prints nothing when not on a terminal.)
analyze() { COLUMNS=200 systemd-analyze security --no-pager "$@" vekctrl.service 2>&1; }
exposure=$(analyze | grep -o 'level for vekctrl.service: .*')
analyze --threshold=20 >/dev/null
check "the service's exposure is at most 2.0 ($exposure)" test $? -eq 0

# PrivateUsers= leaves only root and the service user mapped, yet the kernel
# still checks the real groups: the gpio group keeps the chips (root:gpio
# 0660 on a Pi) open to the daemon. This kernel has no GPIO chip, so a file
# of the same owner and mode stands for one.
echo gpio >/run/boottest-gpio
chown root:gpio /run/boottest-gpio
chmod 0660 /run/boottest-gpio
got=$(systemd-run --quiet --wait --pipe -p User=vekctrl -p SupplementaryGroups=gpio \
    -p PrivateUsers=yes -p NoNewPrivileges=yes cat /run/boottest-gpio 2>&1)
check "PrivateUsers keeps the gpio group's access (got: $got)" test "$got" = gpio

# An order from a member of group vekctrl: OUT1's feedback pulled active, then ON.
veksim_set() { VEKCTRL_SIM_FILE=$sim veksim set "$1" "$2"; }
veksim_get() { VEKCTRL_SIM_FILE=$sim veksim get "$1"; }
veksim_set 20 0
got=$(order tester OUT1 ON)
check "vekctl as a member of group vekctrl gets \"done ON\" (got: $got)" test "$got" = "done ON"
check "OUT1 on drives GPIO 4 low (active low)" wait_for 5 sh -c "[ \"\$(VEKCTRL_SIM_FILE=$sim veksim get 4)\" = 0 ]"

# An upgrade restarts the service: OUT1 stays on through it, the others off.
sample_start
DEBIAN_FRONTEND=noninteractive dpkg -i "$debs/up.deb" >/tmp/out 2>&1
rc=$?
sleep 1
wait_for 60 answers
sample_stop
check "upgrade to $(dpkg-query -W -f='${Version}' vekctrl) (status $rc)" test "$rc" -eq 0
check "upgrade: OUT1 on and the others off in every sample ($(sort -u "$samples" | tr '\n' '|'))" \
    sh -c "grep -q '4:0 5:1 6:1 7:1' $samples && ! grep -q -e '4:1' -e '[567]:0' $samples"
got=$(order tester OUT1 PING)
check "upgrade: OUT1 still answers on (got: $got)" test "$got" = "done ON"

# The bridge's package beside the daemon's, both as shipped: enabled, it
# talks to the daemon through the guest's broker with the daemon's key, and
# a switch turned on over MQTT drives its output on.
if [ -x /usr/bin/vekmqtt ]; then
    check "vekmqtt --check finds the shipped configuration good" \
        vekmqtt --check --config /etc/vekctrl/vekmqtt.toml
    check "the bridge's service starts" systemctl enable --now vekmqtt.service
    hardened vekmqtt
    mqtt_on() {
        mosquitto_pub -t vekctrl/main/OUT2/set -m ON &&
            sleep 0.5 && [ "$(VEKCTRL_SIM_FILE=$sim veksim get 5)" = 0 ]
    }
    check "a switch turned on over MQTT drives OUT2 on (GPIO 5 low)" wait_for 60 mqtt_on
    got=$(mosquitto_sub -C 1 -W 10 -t vekctrl/main/OUT2/state 2>&1)
    check "and its state topic says ON (got: $got)" test "$got" = ON
    systemctl disable --now vekmqtt.service >/dev/null 2>&1
fi

# The web page's package as shipped, with a password: its hardened service
# reads the daemon's key through group vekctrl, and a switch turned on from
# the page's API drives its output on.
if [ -x /usr/bin/vekweb ]; then
    echo 'guest password' | vekweb --hash-password |
        install -m 0640 -g vekctrl /dev/stdin /etc/vekctrl/vekweb.password
    got=$(vekweb --check --config /etc/vekctrl/vekweb.toml 2>&1)
    check "vekweb --check finds the shipped configuration good, with no warning (got: $got)" \
        test "$got" = "/etc/vekctrl/vekweb.toml: good; daemons: 1"
    check "the web page's service starts" systemctl enable --now vekweb.service
    web=http://127.0.0.1:8080
    check "it serves the page" wait_for 60 curl -sf -o /dev/null $web/
    hardened vekweb
    got=$(curl -s -o /dev/null -w '%{http_code}' -H "Origin: $web" \
        -d '{"password":"wrong"}' $web/api/login)
    check "a wrong password is refused (got: $got)" test "$got" = 401
    got=$(curl -s -o /dev/null -w '%{http_code}' -c /tmp/jar -H "Origin: $web" \
        -d '{"password":"guest password"}' $web/api/login)
    check "the password logs in (got: $got)" test "$got" = 200
    web_on() {
        curl -sf -o /dev/null -b /tmp/jar -H "Origin: $web" -d '{"state":"ON"}' \
            $web/api/daemons/main/OUT3 &&
            sleep 0.5 && [ "$(VEKCTRL_SIM_FILE=$sim veksim get 6)" = 0 ]
    }
    check "a switch turned on from the page drives OUT3 on (GPIO 6 low)" wait_for 60 web_on
    web_shows_on() {
        got=$(curl -s -b /tmp/jar $web/api/daemons)
        echo "$got" | grep -q '"available":true' &&
            echo "$got" | grep -q '"name":"OUT3"[^}]*"state":"ON"'
    }
    wait_for 30 web_shows_on
    check "the page's daemon is available with OUT3 on (got: $got)" web_shows_on
    # listen = "::" is every address, IPv4 ones too: an IPv4 phone reaches
    # the page.
    sed -i 's/^listen = .*/listen = "::"/' /etc/vekctrl/vekweb.toml
    systemctl restart vekweb.service
    wait_for 30 curl -sf -o /dev/null "http://[::1]:8080/"
    for url in "http://[::1]:8080/" http://127.0.0.1:8080/; do
        got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url")
        check "listen = \"::\": $url answers (got: $got)" test "$got" = 200
    done
    systemctl disable --now vekweb.service >/dev/null 2>&1
fi
got=$(as nobody vekctl --key /etc/vekctrl/key main OUT1 PING 2>&1)
rc=$?
check "a user outside group vekctrl cannot read the key (status $rc)" test "$rc" -eq 2

# The grant is narrow: the service user may not power off, and another user
# may not reboot. Either mistake ends the guest before REBOOT is sent.
as vekctrl systemctl poweroff >/tmp/out 2>&1
rc=$?
check "the service user is refused systemctl poweroff (status $rc: $(head -n 1 /tmp/out))" \
    test "$rc" -ne 0
as tester systemctl reboot >/tmp/out 2>&1
rc=$?
check "a member of group vekctrl is refused systemctl reboot (status $rc)" test "$rc" -ne 0

# A stop ends the daemon through its stop sequence: status 0, log whole.
check "systemctl stop vekctrl succeeds" systemctl stop vekctrl.service
check "the daemon exited with status 0 ($(service ExecMainCode)/$(service ExecMainStatus))" \
    test "$(service ExecMainCode)/$(service ExecMainStatus)" = "1/0"
check "the service stopped as a success ($(service Result))" test "$(service Result)" = success
# The daemon's own lines only (not systemd's about it): the last one says why
# it stopped, so nothing was held back in its console when it ended.
check "the daemon's last journal line tells the stop" sh -c \
    "journalctl -b _SYSTEMD_UNIT=vekctrl.service -o cat | tail -n 1 | grep -q 'stopping on SIGTERM'"
log=/var/lib/vekctrl/vekctrl.txt
check "the log holds the ON request and reply" grep -q -- '-main-OUT1-ON ' "$log"
check "the log ends with a whole line" test "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n'
check "the log is not readable by others" test "$(stat -c %a "$log")" = 640

# The board's answer (active low) is the one place of the polarity: an
# active-high VEKCTRL_ACTIVE_LOW in /etc/default/vekctrl is not used, and
# the start says so.
echo 'VEKCTRL_ACTIVE_LOW=' >>/etc/default/vekctrl
check "systemctl start vekctrl succeeds" systemctl start vekctrl.service
check "the service answers again after the restart" wait_for 30 answers
check "the start says VEKCTRL_ACTIVE_LOW in /etc/default/vekctrl is not used" sh -c \
    "journalctl -b -u vekctrl.service -o cat | grep -qxF 'vekctrl: VEKCTRL_ACTIVE_LOW in /etc/default/vekctrl is not used: /etc/vekctrl/board decides (sudo dpkg-reconfigure vekctrl, or edit that file)'"
check "and the board's answer holds: OUT4 off is GPIO 7 high" test "$(veksim_get 7)" = 1
sed -i '/^VEKCTRL_ACTIVE_LOW=$/d' /etc/default/vekctrl

say "summary: $passed passed, $failed failed"
sync
got=$(order tester global REBOOT)
say "REBOOT sent, reply: $got"
sleep 60
say "FAIL no reboot within 60 s of REBOOT"
systemctl status vekctrl.service --no-pager -n 20
systemctl poweroff
