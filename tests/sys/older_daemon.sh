#!/bin/sh
# A daemon from before TOGGLE, ON:N, STATE and DEVICES (the commit OLD of
# this repository, built from its own tree) before today's vekctl: each new
# word is answered ERR3 and changes nothing, the old words are answered as
# ever, and vekctl's status falls back to the default table.
#   older_daemon.sh TOP OLD VEKCTL WORK     (run through tests/netns-run)
set -u
top=$1 old=$2 vekctl=$3 work=$4
if ! git -C "$top" cat-file -e "$old^{commit}" 2>/dev/null; then
    echo "SKIP: commit $old is not in this clone (a shallow one)"
    exit 0
fi
rm -rf "$work" && mkdir -p "$work/src" "$work/run" || exit 1
git -C "$top" archive "$old" | tar -x -C "$work/src" || exit 1
# The daemon alone: no tests, peers or benchmarks to build.
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEKCTRL_TESTS=OFF \
    -DVEKCTRL_BENCH=OFF -DVEKCTRL_MQTT=OFF -DVEKCTRL_WEB=OFF >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/build" --target vekctrl >>"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; exit 1; }
daemon=$(find "$work/build" -maxdepth 2 -name vekctrl -type f -perm -u+x | head -n 1)
cd "$work/run" || exit 1
VEKCTRL_GPIO=sim VEKCTRL_LOOP=event VEKCTRL_DEVICES=OUT1:4,OUT2:5 "$daemon" main >daemon.out 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT
fails=0
# expect EXIT-STATUS OUTPUT ARGS...: vekctl's output and status.
expect() {
    want_rc=$1 want=$2
    shift 2
    got=$("$vekctl" --timeout 1 "$@" 2>&1)
    rc=$?
    if [ "$rc" != "$want_rc" ] || [ "$got" != "$want" ]; then
        echo "FAIL: vekctl $*: '$got' (status $rc), want '$want' (status $want_rc)"
        fails=$((fails + 1))
    else
        echo "PASS: vekctl $*: $got"
    fi
}
i=0
until "$vekctl" --timeout 0.2 main OUT1 PING >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 50 ] || { echo "FAIL: the old daemon never answered"; cat daemon.out; exit 1; }
done
expect 1 "ERR3 UNDEFINED" main OUT1 TOGGLE
expect 1 "ERR3 UNDEFINED" main OUT1 ON --for 10m
expect 1 "ERR3 UNDEFINED" main OUT1 STATE
expect 1 "ERR3 NA" main global DEVICES
expect 1 "ERR3 NA" main global DEVICES:2
# None of them switched anything.
expect 0 "done OFF" main OUT1 PING
expect 0 "done ON" main OUT2 ON
expect 0 "done ON" main OUT2 PING
expect 0 "done OFF" main OUT2 OFF
# vekctl's status of the daemon's own table: the default one, said so.
status=$("$vekctl" --timeout 1 status main 2>&1)
case $status in
*OUT1*OUT4*) echo "PASS: status falls back to the default table" ;;
*) echo "FAIL: status: $status"; fails=$((fails + 1)) ;;
esac
echo "$fails failed"
[ "$fails" -eq 0 ]
