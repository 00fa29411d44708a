#!/usr/bin/env bash
# Installs the package into a fresh Debian bookworm tree with the real dpkg
# and apt, and checks what they leave there: the service user and groups, the
# site key and its modes, the enabled unit and its program, the log rotation;
# that an upgrade and a removal keep the key, a purge removes it, a new
# installation makes a new key and a key already in place is never replaced
# (only given its owner and mode); that an upgrade of an installation made
# before the board's question restarts the service, and of one left
# unanswered leaves it stopped; that links where the key directory, the
# key or the bridge's configuration go are refused, and accounts found in
# place are named.
#
#   tests/package/chroot.sh VEKCTRL_DEB [VEKMQTT_DEB]
#
# With the bridge's package too: it installs beside the first, its
# configuration readable by group vekctrl only, its service not enabled, and
# a purge of it leaves the key alone. The web page's package, where it lies
# beside the first, installs after the daemon's purge with the key
# directory as the daemon's package makes it.
#
# The tree is made once with debootstrap, with the package's dependencies
# installed, and kept in build/package/bookworm (VEKCTRL_CHROOT_CACHE); each
# run works on a fresh copy. Runs as root; nothing in it starts a service.
set -euo pipefail
# A mount namespace of its own for debootstrap, where one can be had (not
# inside a chroot): what it mounts in the tree then ends with it.
private_mounts=
unshare -m true 2>/dev/null && private_mounts='unshare -m'

deb=$(realpath "${1:?usage: tests/package/chroot.sh VEKCTRL_DEB [VEKMQTT_DEB]}")
mqtt_deb=${2:+$(realpath "$2")}
top=$(cd "$(dirname "$0")/../.." && pwd)
cache=${VEKCTRL_CHROOT_CACHE:-$top/build/package/bookworm}
work=$top/build/package/chroot
tree=$work/tree
mirror=$(awk '$1 == "URIs:" && $2 !~ /security/ { print $2; exit }' \
    /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
rm -rf "$work"
mkdir -p "$work"

# In the tree, with /proc, in a mount namespace of its own so that nothing
# stays mounted whatever happens (inside a chroot, where none can be had,
# /proc is mounted for the call and unmounted after it); never longer than
# ten minutes.
in_tree() {
    if [ -n "$private_mounts" ]; then
        timeout 600 unshare -m sh -c 'mount -t proc proc "$0/proc" && exec chroot "$@"' "$tree" "$tree" "$@"
        return
    fi
    mount -t proc proc "$tree/proc" || return
    local rc=0
    timeout 600 chroot "$tree" "$@" || rc=$?
    umount "$tree/proc"
    return $rc
}
quiet() { "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log" >&2; return 1; }; }

# The cached tree: debootstrap's minimal system, then what the package
# depends on and logrotate, so that an installation needs no network.
# The client's package, which the others depend on, beside the daemon's.
ctl_deb=$(dirname "$deb")/vekctl_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb
# Our own packages are not in the mirror: each is installed from its file.
ours() { sed -E 's/(^|, )vek[a-z]+ \([^)]*\)//g; s/^, //'; }
want="$(dpkg-deb -f "$deb" Depends | ours), $(dpkg-deb -f "$ctl_deb" Depends | ours), logrotate"
if [ -n "$mqtt_deb" ]; then
    want="$want, $(dpkg-deb -f "$mqtt_deb" Depends | ours)"
fi
# The web page's package, where it lies beside the daemon's.
web_deb=$(dirname "$deb")/vekweb_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).deb
if [ -f "$web_deb" ]; then
    want="$want, $(dpkg-deb -f "$web_deb" Depends | ours)"
else
    web_deb=
fi
stamp="bookworm minbase; $want"
if [ "$(cat "$cache.stamp" 2>/dev/null)" != "$stamp" ]; then
    echo "chroot: making the bookworm tree in ${cache#"$top"/} (about a minute)"
    if [ ! -f "$cache/etc/debian_version" ]; then
        umount -R -l "$cache.new/proc" "$cache.new/sys" 2>/dev/null || true
        rm -rf "$cache.new"
        mkdir -p "$(dirname "$cache")"
        timeout 900 $private_mounts debootstrap --variant=minbase bookworm "$cache.new" "$mirror" \
            >"$cache.debootstrap.log" 2>&1 ||
            { tail -20 "$cache.debootstrap.log" >&2; exit 1; }
        mv "$cache.new" "$cache"
    fi
    cp /etc/resolv.conf "$cache/etc/resolv.conf"
    tree=$cache
    quiet in_tree apt-get update
    DEBIAN_FRONTEND=noninteractive quiet in_tree \
        apt-get satisfy -y --no-install-recommends "$want"
    in_tree apt-get clean
    echo "$stamp" >"$cache.stamp"
    tree=$work/tree
fi

cp -a "$cache" "$tree"
# Services never start in the tree.
printf '#!/bin/sh\nexit 101\n' >"$tree/usr/sbin/policy-rc.d"
chmod 755 "$tree/usr/sbin/policy-rc.d"
mkdir -p "$tree/tmp/pkg"

version=$(dpkg-deb -f "$deb" Version)
cp "$deb" "$tree/tmp/pkg/first.deb"
cp "$ctl_deb" "$tree/tmp/pkg/vekctl.deb"
# The upgrade: the same package with a higher version.
dpkg-deb -R "$deb" "$work/up"
sed -i "s/^Version: .*/Version: $version+up1/" "$work/up/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/up" "$tree/tmp/pkg/up.deb" >/dev/null

failed=0
pass() { echo "chroot: PASS $*"; }
fail() {
    echo "chroot: FAIL $*"
    failed=$((failed + 1))
}
# check DESCRIPTION COMMAND...: the command succeeds.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
apt_get() { DEBIAN_FRONTEND=noninteractive quiet in_tree apt-get -y --no-install-recommends "$@"; }
# apt_refuses PATTERN ARGS...: apt-get ARGS fails, and says PATTERN (grep -E);
# apt_log ARGS...: apt-get ARGS succeeds; what it says is in $work/apt.log.
apt_refuses() {
    local pattern=$1
    shift
    if DEBIAN_FRONTEND=noninteractive in_tree apt-get -y --no-install-recommends "$@" \
        >"$work/apt.log" 2>&1; then
        echo "  apt-get $* succeeded" >&2
        return 1
    fi
    grep -q -E -- "$pattern" "$work/apt.log" || { cat "$work/apt.log" >&2; return 1; }
}
# purge PACKAGE...: purged if installed, as dpkg does it.
purge() { quiet in_tree dpkg --purge "$@"; }
apt_log() {
    DEBIAN_FRONTEND=noninteractive in_tree apt-get -y --no-install-recommends "$@" \
        >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }
}
# mode_is PATH MODE OWNER GROUP
mode_is() {
    local got
    got=$(in_tree stat -c '%a %U %G' "$1")
    [ "$got" = "$2 $3 $4" ] || { echo "  $1: $got, not $2 $3 $4" >&2; return 1; }
}
key_sum() { sha256sum <"$tree/etc/vekctrl/key" | cut -d' ' -f1; }
gone() { [ ! -e "$tree$1" ] && [ ! -L "$tree$1" ]; }

# vekctl with the installed key, as USER (a new network namespace without
# a link up, so nothing leaves it): 2 means the key could not be used, 3
# that it was and no reply came.
vekctl_as() {
    local rc=0
    unshare -n chroot "$tree" setpriv --reuid="$1" --regid="$1" --init-groups \
        vekctl --timeout 0.1 --key /etc/vekctrl/key main OUT1 PING >/dev/null 2>&1 || rc=$?
    echo "$rc"
}

wants=/etc/systemd/system/multi-user.target.wants/vekctrl.service
# answer VALUE: the board's question answered as a fleet's preseed does.
answer() {
    echo "vekctrl vekctrl/relay_board select $1" | quiet in_tree debconf-set-selections
}
board_is() { [ "$(sed -n 's/^VEKCTRL_ACTIVE_LOW=//p' "$tree/etc/vekctrl/board")" = "$1" ]; }

echo "chroot: installing $(basename "$deb") into a fresh bookworm tree"
check "install the client's package vekctl" apt_get install /tmp/pkg/vekctl.deb
check "the client's package makes the system group vekctrl" \
    in_tree sh -c 'gid=$(getent group vekctrl | cut -d: -f3); [ -n "$gid" ] && [ "$gid" -lt 1000 ]'
check "install with apt, noninteractive and the board's question unanswered" \
    apt_log install /tmp/pkg/first.deb
check "unanswered: the service is not enabled" gone "$wants"
# One version, rising with each commit, for the packages and the programs.
check "the version $version is the project's and the commit's" \
    sh -c 'echo "$0" | grep -qxE "[0-9]+(\.[0-9]+)+\+git[0-9]{8}\.[0-9]{6}\.[0-9a-f]{8}"' "$version"
for p in vekctrl vekctl veksim; do
    check "$p --version says $version" test "$(in_tree $p --version)" = "$p $version"
done
check "unanswered: no answer is kept" gone /etc/vekctrl/board
check "unanswered: the installation says in one line what to do" \
    grep -qx 'vekctrl: the service is installed but not started until you say how the relay board is driven: sudo dpkg-reconfigure vekctrl' \
    "$work/apt.log"
answer active-low
check "dpkg-reconfigure with the answer preseeded" \
    quiet in_tree dpkg-reconfigure -fnoninteractive vekctrl
check "active low: kept as VEKCTRL_ACTIVE_LOW=all in /etc/vekctrl/board" board_is all
check "the board's file is no conffile" \
    sh -c '! chroot "$1" dpkg-query -W -f="\${Conffiles}" vekctrl | grep -q /etc/vekctrl/board' sh "$tree"

# Users and groups.
check "system groups gpio and vekctrl" \
    in_tree sh -c 'for g in gpio vekctrl; do
        gid=$(getent group $g | cut -d: -f3); [ -n "$gid" ] && [ "$gid" -lt 1000 ] || exit 1
    done'
check "system user vekctrl: no home, no login" \
    in_tree sh -c 'getent passwd vekctrl | awk -F: "\$3 < 1000 && \$6 == \"/nonexistent\" &&
        \$7 ~ /nologin\$/ { ok = 1 } END { exit !ok }"'
check "user vekctrl in groups vekctrl (primary) and gpio" \
    in_tree sh -c '[ "$(id -gn vekctrl)" = vekctrl ] && id -Gn vekctrl | tr " " "\n" | grep -qx gpio'

# The key.
check "key directory /etc/vekctrl: 0750 root:vekctrl" mode_is /etc/vekctrl 750 root vekctrl
check "key /etc/vekctrl/key: 0640 root:vekctrl" mode_is /etc/vekctrl/key 640 root vekctrl
check "key is a regular file" test -f "$tree/etc/vekctrl/key" -a ! -L "$tree/etc/vekctrl/key"
check "a new installation's key is a MAC key" grep -q '^hmac-sha256 [0-9a-f]\{64\}$' "$tree/etc/vekctrl/key"
first_key=$(key_sum)
in_tree useradd --create-home --groups vekctrl owner
in_tree useradd --create-home stranger
if unshare -n true 2>/dev/null; then
    check "the service user can use the key" test "$(vekctl_as vekctrl)" = 3
    check "a member of group vekctrl can use the key" test "$(vekctl_as owner)" = 3
    check "anyone else cannot" test "$(vekctl_as stranger)" = 2
else
    echo "chroot: SKIP using the key: network namespaces are refused here"
fi

# The service and its files.
check "answered: vekctrl.service enabled for multi-user.target" test -L "$tree$wants"
unit=$tree/usr/lib/systemd/system/vekctrl.service
[ -f "$unit" ] || unit=$tree/lib/systemd/system/vekctrl.service
check "every program in ExecStart= is installed" \
    sh -c 'progs=$(sed -n "s/^ExecStart=[-@:+!]*//p" "$1" | tr " " "\n" | grep "^/")
        [ -n "$progs" ] && for p in $progs; do [ -x "$2$p" ] || { echo "  $p is missing" >&2; exit 1; }; done' \
    sh "$unit" "$tree"
check "conffiles /etc/default/vekctrl and /etc/logrotate.d/vekctrl" \
    sh -c 'in_dpkg=$(chroot "$1" dpkg-query -W -f="\${Conffiles}" vekctrl)
        echo "$in_dpkg" | grep -q "/etc/default/vekctrl " &&
        echo "$in_dpkg" | grep -q "/etc/logrotate.d/vekctrl "' sh "$tree"

# Log rotation as logrotate runs it, on a state directory as systemd makes it.
in_tree install -d -o vekctrl -g vekctrl -m 0750 /var/lib/vekctrl
in_tree setpriv --reuid=vekctrl --regid=vekctrl --init-groups \
    sh -c 'echo "vekctrl command a-main-OUT1-ON 6789abcd-1-0000" >>/var/lib/vekctrl/vekctrl.txt'
# logrotate moves it aside (the daemon, told by SIGHUP, makes the next one).
check "logrotate moves the log aside" \
    sh -c 'quiet() { "$@" >"$0" 2>&1 || { cat "$0" >&2; exit 1; }; }
        quiet chroot "$1" logrotate --force /etc/logrotate.d/vekctrl &&
        [ -s "$1/var/lib/vekctrl/vekctrl.txt.1" ] && [ ! -e "$1/var/lib/vekctrl/vekctrl.txt" ]' \
    "$work/logrotate.log" "$tree"

# Upgrade, removal, purge.
check "upgrade to $version+up1" apt_get install /tmp/pkg/up.deb
check "upgrade: installed version is $version+up1" \
    test "$(in_tree dpkg-query -W -f='${Version}' vekctrl)" = "$version+up1"
check "upgrade keeps the key" test "$(key_sum)" = "$first_key"
check "upgrade keeps the key's modes" mode_is /etc/vekctrl/key 640 root vekctrl
check "upgrade keeps the answer and the service enabled" sh -c '[ -L "$1$2" ]' sh "$tree" "$wants"
sed -i 's/^VEKCTRL_ACTIVE_LOW=.*/VEKCTRL_ACTIVE_LOW=OUT1,OUT3/' "$tree/etc/vekctrl/board"
check "an administrator's edit of the answer" \
    quiet in_tree dpkg-reconfigure -fnoninteractive vekctrl
check "is kept by dpkg-reconfigure" board_is OUT1,OUT3
answer active-high
sed -i 's/^VEKCTRL_ACTIVE_LOW=.*/VEKCTRL_ACTIVE_LOW=all/' "$tree/etc/vekctrl/board"
quiet in_tree dpkg-reconfigure -fnoninteractive vekctrl
check "and read back as the answer, over the one in debconf's database" board_is all

check "remove" apt_get remove vekctrl
check "remove: the programs are gone" gone /usr/sbin/vekctrl
check "remove keeps the key" test "$(key_sum)" = "$first_key"

check "purge" apt_get purge vekctrl
for f in /etc/vekctrl/key /etc/vekctrl/board /etc/vekctrl /etc/default/vekctrl /etc/logrotate.d/vekctrl \
    /var/lib/vekctrl /etc/systemd/system/multi-user.target.wants/vekctrl.service; do
    check "purge removes $f" gone "$f"
done

check "purge forgets the answer" \
    sh -c '! chroot "$1" debconf-show vekctrl 2>/dev/null | grep -q "relay_board: active"' sh "$tree"
check "install again after the purge" apt_get install /tmp/pkg/first.deb
check "a new installation makes a new key" test "$(key_sum)" != "$first_key"

# Links where the key directory, the key or the bridge's configuration go:
# refused before anything is changed, so what they point to keeps its owner
# and mode.
in_tree install -d -m 0755 /srv/other
echo private >"$tree/srv/other/private"
chmod 0600 "$tree/srv/other/private"
purge vekctrl
rm -rf "$tree/etc/vekctrl"
ln -s /srv/other "$tree/etc/vekctrl"
check "/etc/vekctrl a link: the installation is refused" \
    apt_refuses '/etc/vekctrl is a symbolic link' install /tmp/pkg/first.deb
check "and the directory it points to is left as it was" mode_is /srv/other 755 root root
check "and no key is written there" gone /srv/other/key
echo other >"$tree/srv/other/key"
purge vekctrl
check "a purge does not remove a key through the link" test -f "$tree/srv/other/key"
rm -f "$tree/etc/vekctrl" "$tree/srv/other/key"
mkdir -p "$tree/etc/vekctrl"
ln -s /srv/other/private "$tree/etc/vekctrl/key"
check "/etc/vekctrl/key a link: the installation is refused" \
    apt_refuses '/etc/vekctrl/key is a symbolic link' install /tmp/pkg/first.deb
check "and the file it points to is left as it was" mode_is /srv/other/private 600 root root
rm "$tree/etc/vekctrl/key"
purge vekctrl

# A key placed before the package, by anyone and with any mode: kept, and
# given the owner and mode the daemon needs, with one line that says so.
mkdir -p "$tree/etc/vekctrl"
printf '# my own key\n' >"$tree/etc/vekctrl/key"
in_tree chown owner:owner /etc/vekctrl/key
chmod 0666 "$tree/etc/vekctrl/key"
own_key=$(key_sum)
check "install over a key already in place (0666, owned by a user)" \
    apt_log install /tmp/pkg/first.deb
check "that key is kept" test "$(key_sum)" = "$own_key"
check "and given mode 0640 root:vekctrl" mode_is /etc/vekctrl/key 640 root vekctrl
check "and the installation says so" \
    grep -q 'kept the key /etc/vekctrl/key found in place (mode 666 owner:owner), now mode 640 root:vekctrl' \
    "$work/apt.log"

if [ -n "$mqtt_deb" ]; then
    cp "$mqtt_deb" "$tree/tmp/pkg/mqtt.deb"
    own=$(key_sum)
    # The bridge's configuration a link to a private file: refused before
    # it is unpacked, so the file stays private.
    ln -s /srv/other/private "$tree/etc/vekctrl/vekmqtt.toml"
    check "/etc/vekctrl/vekmqtt.toml a link: the bridge's installation is refused" \
        apt_refuses 'vekmqtt.toml is a symbolic link' install /tmp/pkg/mqtt.deb
    check "and the file it points to is left as it was" mode_is /srv/other/private 600 root root
    rm "$tree/etc/vekctrl/vekmqtt.toml"
    purge vekmqtt
    check "install the bridge's package" apt_get install /tmp/pkg/mqtt.deb
    check "its configuration: 0640 root:vekctrl" mode_is /etc/vekctrl/vekmqtt.toml 640 root vekctrl
    check "the key directory stays 0750 root:vekctrl" mode_is /etc/vekctrl 750 root vekctrl
    check "its service is not enabled before it is configured" \
        test ! -e "$tree/etc/systemd/system/multi-user.target.wants/vekmqtt.service"
    check "purge the bridge's package" apt_get purge vekmqtt
    check "that purge removes its configuration" gone /etc/vekctrl/vekmqtt.toml
    check "and leaves the key" test "$(key_sum)" = "$own"

    # The bridge on a machine without the daemon (next to Home Assistant).
    purge vekctrl
    check "the bridge's package installs without the daemon's" apt_get install /tmp/pkg/mqtt.deb
    check "and does not pull it in" \
        sh -c '! chroot "$1" dpkg-query -W -f="\${Status}" vekctrl 2>/dev/null | grep -qx "install ok installed"' sh "$tree"
    check "its key directory: 0750 root:vekctrl" mode_is /etc/vekctrl 750 root vekctrl
    check "its shipped configuration is refused, as its start would be, until the daemon's key is there" \
        sh -c '! chroot "$1" vekmqtt --check --config /etc/vekctrl/vekmqtt.toml 2>"$2" &&
            grep -q "daemon\[0\].key_file: /etc/vekctrl/key: cannot open" "$2"' sh "$tree" "$tree/tmp/check.err"
    purge vekmqtt
fi

# The web page's package after the daemon's purge took the key directory:
# the directory it unpacks its configuration into is made as the daemon's
# package makes it.
if [ -n "$web_deb" ]; then
    cp "$web_deb" "$tree/tmp/pkg/web.deb"
    purge vekctrl
    rm -rf "$tree/etc/vekctrl"
    check "the web page's package installs without the daemon's" apt_get install /tmp/pkg/web.deb
    check "its key directory: 0750 root:vekctrl" mode_is /etc/vekctrl 750 root vekctrl
    check "its configuration: 0640 root:vekctrl" mode_is /etc/vekctrl/vekweb.toml 640 root vekctrl
    check "its service is not enabled before it is configured" \
        test ! -e "$tree/etc/systemd/system/multi-user.target.wants/vekweb.service"
    purge vekweb
fi

# The board's question answered as a fleet preseeds it, right or wrong, at
# the installation or with dpkg-reconfigure afterwards: what is kept in
# /etc/vekctrl/board (- for no file, dir for the directory left alone),
# whether the service is enabled, and the line the installation must say.
# Unanswered, nothing is enabled, so no relay is ever switched.
# A preseeded value that is no choice is no answer, whatever debconf's
# noninteractive frontend would make of it (its first choice).
not_started='vekctrl: the service is installed but not started until you say how the relay board is driven: sudo dpkg-reconfigure vekctrl'
unused='vekctrl: VEKCTRL_ACTIVE_LOW in /etc/default/vekctrl is not used: /etc/vekctrl/board decides (sudo dpkg-reconfigure vekctrl, or edit that file)'
board_cases=(
    # preseed | in place before | how | board | enabled | says
    "active-low|-|install|all|yes|"
    "active-high|-|install||yes|"
    "active-low|-|reconfigure|all|yes|"
    "active-high|-|reconfigure||yes|"
    "on|-|install|-|no|$not_started"
    "on|-|reconfigure|-|no|$not_started"
    "active_high|-|install|-|no|$not_started"
    "active_high|-|reconfigure|-|no|$not_started"
    "|-|install|-|no|$not_started"
    "|-|reconfigure|-|no|$not_started"
    "per-device|-|install|-|no|$not_started"
    "per-device|list|install|OUT1,OUT3|yes|"
    "active-high|list|reconfigure|OUT1,OUT3|yes|"
    "active-low|dir|install|dir|refused|vekctrl: /etc/vekctrl/board is not a regular file; refusing it"
    "active-low|default|reconfigure|all|yes|$unused"
)
for c in "${board_cases[@]}"; do
    IFS='|' read -r value before how want enabled says <<<"$c"
    case $before in
    list) what="preseeded '$value' over a board file listing OUT1,OUT3, $how:" ;;
    dir) what="preseeded '$value' with a directory at the board's path, $how:" ;;
    default) what="preseeded '$value' with VEKCTRL_ACTIVE_LOW in /etc/default/vekctrl, $how:" ;;
    *) what="preseeded '$value', $how:" ;;
    esac
    purge vekctrl
    rm -rf "$tree/etc/vekctrl/board"
    case $before in
    list) mkdir -p "$tree/etc/vekctrl" && echo 'VEKCTRL_ACTIVE_LOW=OUT1,OUT3' >"$tree/etc/vekctrl/board" ;;
    dir) mkdir -p "$tree/etc/vekctrl/board" ;;
    esac
    ok=yes
    if [ "$how" = install ]; then
        answer "$value"
        DEBIAN_FRONTEND=noninteractive in_tree apt-get -y --no-install-recommends install /tmp/pkg/first.deb \
            >"$work/apt.log" 2>&1 || ok=
    else
        apt_get install /tmp/pkg/first.deb
        [ "$before" != default ] || echo 'VEKCTRL_ACTIVE_LOW=OUT1,OUT3' >>"$tree/etc/default/vekctrl"
        answer "$value"
        DEBIAN_FRONTEND=noninteractive in_tree dpkg-reconfigure vekctrl >"$work/apt.log" 2>&1 || ok=
    fi
    case $enabled in
    refused) check "$what refused" test -z "$ok" ;;
    *) check "$what succeeds" test -n "$ok" ;;
    esac
    case $want in
    -) check "$what no answer is kept" gone /etc/vekctrl/board ;;
    dir) check "$what the directory is left empty" sh -c '[ -d "$1" ] && [ -z "$(ls -A "$1")" ]' sh "$tree/etc/vekctrl/board" ;;
    *) check "$what the board file holds VEKCTRL_ACTIVE_LOW=$want" board_is "$want" ;;
    esac
    if [ "$enabled" = yes ]; then
        check "$what the service is enabled" test -L "$tree$wants"
    else
        check "$what the service is not enabled" gone "$wants"
    fi
    [ -z "$says" ] || check "$what it says \"$says\"" grep -qxF -- "$says" "$work/apt.log"
    case $value in
    active-low | active-high | per-device) ;;
    *) check "$what it names the value that is no answer" grep -qF -- "'$value' is not an answer" "$work/apt.log" ;;
    esac
    if [ -z "$says" ] || [ "$says" = "$unused" ]; then
        check "$what it does not say it is not started" sh -c '! grep -qF -- "$0" "$1"' "$not_started" "$work/apt.log"
    fi
done
purge vekctrl
rm -rf "$tree/etc/vekctrl/board"
[ ! -f "$tree/etc/default/vekctrl" ] || sed -i '/^VEKCTRL_ACTIVE_LOW=/d' "$tree/etc/default/vekctrl"

# Accounts made before the package: kept, as systemd-sysusers keeps them,
# with one line for each that says what was found.
purge vekmqtt vekctrl
in_tree userdel vekctrl 2>/dev/null
in_tree groupdel vekctrl 2>/dev/null || true
in_tree useradd --create-home --shell /bin/bash vekctrl
in_tree usermod -aG vekctrl owner
check "install beside a login user vekctrl and a group vekctrl with members" \
    apt_log install /tmp/pkg/first.deb
check "the installation names the group's members" \
    grep -q 'kept the existing group vekctrl; its members (owner) may read the key' "$work/apt.log"
check "the installation names the login user" \
    grep -q 'kept the existing user vekctrl, which can log in (shell /bin/bash)' "$work/apt.log"

# An upgrade of an installation made before the board's question existed
# (the service enabled, no answer kept, the question never seen) keeps the
# service running: it is restarted, as every upgrade does. One left
# unanswered by this package stays stopped. No systemd runs in the tree: a
# stand-in deb-systemd-invoke records what the scripts ask of it.
purge vekweb vekmqtt vekctrl
invoke=$tree/usr/bin/deb-systemd-invoke
mv "$invoke" "$invoke.real"
printf '#!/bin/sh\necho "$*" >>/tmp/invoked\n' >"$invoke"
chmod 755 "$invoke"
mkdir -p "$tree/run/systemd/system"
invoked() { grep -qx "$1 vekctrl.service" "$tree/tmp/invoked" 2>/dev/null; }
answer active-low
apt_get install /tmp/pkg/first.deb
rm "$tree/etc/vekctrl/board"
printf 'RESET vekctrl/relay_board\nFSET vekctrl/relay_board seen false\n' |
    DEBIAN_FRONTEND=noninteractive quiet in_tree debconf-communicate vekctrl
check "an installation as made before the question: enabled, no answer" \
    sh -c '[ -L "$1$2" ] && [ ! -e "$1/etc/vekctrl/board" ] &&
        chroot "$1" debconf-show vekctrl | grep -qx "  vekctrl/relay_board: later"' sh "$tree" "$wants"
rm -f "$tree/tmp/invoked"
check "its upgrade to $version+up1" apt_log install /tmp/pkg/up.deb
check "restarts the service" invoked restart
check "and keeps it enabled" test -L "$tree$wants"
check "and does not say it is not started" sh -c '! grep -q "$0" "$1"' "$not_started" "$work/apt.log"
check "and writes no answer (/etc/default/vekctrl holds as before)" gone /etc/vekctrl/board
purge vekctrl
apt_get install /tmp/pkg/first.deb
rm -f "$tree/tmp/invoked"
check "an upgrade of an installation left unanswered" apt_log install /tmp/pkg/up.deb
check "neither starts nor enables the service" \
    sh -c '! grep -qE "^(start|restart) " "$1/tmp/invoked" 2>/dev/null && [ ! -e "$1$2" ]' sh "$tree" "$wants"
check "and says it is not started" grep -q "$not_started" "$work/apt.log"
rm -rf "$tree/run/systemd"
mv "$invoke.real" "$invoke"

# A fleet's apt repository as scripts/repo writes it, signed with a key made
# here: added in the tree, installed from, upgraded from; a tampered
# Release is refused.
purge vekweb vekmqtt vekctrl
export GNUPGHOME=$work/gnupg
mkdir -m 0700 "$GNUPGHOME"
quiet gpg --batch --passphrase '' --quick-gen-key "vekctrl test repository" ed25519 sign never
repo=$tree/srv/repo
export VEKCTRL_REPO_KEY="vekctrl test repository"
check "scripts/repo writes a signed repository" quiet "$top/scripts/repo" "$repo" "$deb" "$ctl_deb"
check "and names the architecture it holds" grep -q 'packages for amd64, signed by' "$work/last.log"
mkdir -p "$tree/etc/apt/keyrings"
cp "$repo/vekctrl.gpg" "$tree/etc/apt/keyrings/vekctrl.gpg"
echo "deb [signed-by=/etc/apt/keyrings/vekctrl.gpg] file:/srv/repo stable main" \
    >"$tree/etc/apt/sources.list.d/vekctrl.list"
# Only this repository's lists are fetched: the tree needs no network.
repo_update() {
    apt_log update -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/vekctrl.list \
        -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
}
check "apt-get update with the repository added" repo_update
check "apt-get install vekctrl from it" apt_log install vekctrl
check "the version installed is $version" \
    test "$(in_tree dpkg-query -W -f='${Version}' vekctrl)" = "$version"
check "scripts/repo adds a newer version" quiet "$top/scripts/repo" "$repo" "$tree/tmp/pkg/up.deb"
check "and takes the same file again" quiet "$top/scripts/repo" "$repo" "$tree/tmp/pkg/up.deb"
# Another build under a version already in the pool: apt would never
# fetch it, so it is refused, and the pool keeps what it had.
dpkg-deb -R "$tree/tmp/pkg/up.deb" "$work/again"
echo rebuilt >>"$work/again/usr/share/doc/vekctrl/README.md"
dpkg-deb --root-owner-group -b "$work/again" "$work/again.deb" >/dev/null
pooled=$(sha256sum <"$repo/pool/main/vekctrl_${version}+up1_$(dpkg-deb -f "$deb" Architecture).deb")
repo_refuses() {
    ! "$top/scripts/repo" "$repo" "$deb" "$work/again.deb" >"$work/repo.log" 2>&1 &&
        grep -q "is in the pool already, with other contents than $work/again.deb" "$work/repo.log"
}
check "scripts/repo refuses another package of a name and version in its pool" repo_refuses
check "and the pool keeps the first" \
    test "$(sha256sum <"$repo/pool/main/vekctrl_${version}+up1_$(dpkg-deb -f "$deb" Architecture).deb")" = "$pooled"
repo_update
check "apt-get upgrade" apt_log upgrade
check "upgrades to $version+up1" \
    test "$(in_tree dpkg-query -W -f='${Version}' vekctrl)" = "$version+up1"
sed -i 's/^Label: vekctrl$/Label: vekctrI/' "$repo/dists/stable/InRelease" "$repo/dists/stable/Release"
# apt keeps the lists it had and says why.
refused() {
    repo_update 2>/dev/null
    grep -q "GPG error: file:/srv/repo stable InRelease: The following signatures were invalid: BADSIG" \
        "$work/apt.log" && ! grep -q "Label: vekctrI" "$tree"/var/lib/apt/lists/*srv_repo*Release
}
check "a tampered Release is refused" refused
gpgconf --kill gpg-agent 2>/dev/null || true
unset GNUPGHOME VEKCTRL_REPO_KEY

echo "chroot: $failed failed"
# The tree stays for a look after a failure only.
[ "$failed" -eq 0 ] && rm -rf "$tree"
[ "$failed" -eq 0 ]
