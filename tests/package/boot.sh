#!/usr/bin/env bash
# Boots the package under a real systemd: a Debian bookworm tree from
# debootstrap with the .deb installed, booted as a disk image under qemu
# (TCG) with -no-reboot. A test unit in the guest orders the service with
# vekctl as a member of group vekctrl, stops and starts it, checks that the
# service user may reboot and nothing else, then sends REBOOT; the guest
# reboots for real, which ends qemu. Afterwards the guest's journal, read
# from the disk image, must show a reboot (not a power-off or a panic).
#
# Usage: tests/package/boot.sh [PACKAGE.deb]
#   without an argument: the package that `scripts/package amd64` makes
# Environment: VEKCTRL_BOOT_TIMEOUT (seconds for the boot, default 300).
# The base tree, kernel and initrd are cached in build/package/vm/ (about
# 2 minutes to make, 700 MB); delete that directory to make them afresh.
set -euo pipefail
# A mount namespace of its own for debootstrap, where one can be had (not
# inside a chroot): what it mounts in the tree then ends with it.
private_mounts=
unshare -m true 2>/dev/null && private_mounts='unshare -m'

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$top/tests/package
cache=$top/build/package/vm
limit=${VEKCTRL_BOOT_TIMEOUT:-300}
suite=bookworm
# mosquitto and the bridge's libraries: the bridge's package talks to the
# daemon's through a real broker in the guest; the web page's libraries and
# curl, its browser there.
includes=systemd-sysv,udev,kmod,linux-image-amd64,dbus,libpam-systemd,polkitd,mosquitto,mosquitto-clients,libmosquitto1,libtomlplusplus3,libmicrohttpd12,libsodium23,curl

say() { echo "boot: $*"; }
die() {
    say "FAIL $*"
    exit 1
}

# The base tree, kernel and small initrd, made once; the stamp names what
# they were made from, so a change of the list makes them again.
make_base() {
    local stamp="$suite $includes" mirror kver
    if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp" ]; then
        return
    fi
    say "making the base tree in ${cache#"$top"/} (about 2 minutes)"
    # A debootstrap cut short may have left its /proc mounted there.
    umount -R -l "$cache/base/proc" "$cache/base/sys" 2>/dev/null || true
    rm -rf "$cache"
    mkdir -p "$cache"
    mirror=$(awk '$1=="URIs:" && $2 !~ /security/ {print $2; exit}' \
        /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    timeout 900 $private_mounts debootstrap --variant=minbase --include="$includes" "$suite" "$cache/base" \
        "${mirror:-http://deb.debian.org/debian}" >"$cache/debootstrap.log" 2>&1 ||
        die "debootstrap failed, see ${cache#"$top"/}/debootstrap.log"
    chroot "$cache/base" apt-get clean
    echo guest >"$cache/base/etc/hostname"
    printf '127.0.0.1 localhost\n127.0.1.1 guest\n' >"$cache/base/etc/hosts"
    echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$cache/base/etc/fstab"
    # A small initrd (only the disk's modules) boots about 4 s sooner.
    kver=$(ls "$cache/base/lib/modules")
    mkdir -p "$cache/base/tmp/itc"
    cp -a "$cache/base/etc/initramfs-tools/." "$cache/base/tmp/itc/"
    sed -i 's/^MODULES=.*/MODULES=list/' "$cache/base/tmp/itc/initramfs.conf"
    printf 'virtio_pci\nvirtio_blk\next4\n' >>"$cache/base/tmp/itc/modules"
    chroot "$cache/base" mkinitramfs -d /tmp/itc -o /tmp/initrd "$kver" 2>/dev/null
    mv "$cache/base/tmp/initrd" "$cache/initrd"
    rm -rf "$cache/base/tmp/itc"
    cp "$cache/base/boot/vmlinuz-$kver" "$cache/vmlinuz"
    echo "$stamp" >"$cache/stamp"
}

[ "$(id -u)" = 0 ] || die "must run as root (debootstrap, chroot, the image's owners)"
for tool in debootstrap qemu-system-x86_64 mkfs.ext4 debugfs journalctl; do
    command -v "$tool" >/dev/null ||
        die "$tool is needed (scripts/setup installs debootstrap, qemu-system-x86, e2fsprogs, systemd)"
done
if [ $# -ge 1 ]; then
    deb=$1
else
    "$top/scripts/package" amd64 >/dev/null || die "scripts/package amd64 failed"
    # shellcheck disable=SC2012 # the newest of our own files
    deb=$(ls -t "$top"/out/amd64/vekctrl_*_amd64.deb 2>/dev/null | head -n 1)
fi
[ -f "${deb:-}" ] || die "no package ${deb:-in out/amd64}"
start=$SECONDS
make_base
say "base tree ready after $((SECONDS - start)) s"

work=$(mktemp -d "$top/build/package/boot.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
cp -a "$cache/base" "$tree"
cp "$deb" "$tree/tmp/vekctrl.deb"
# The client's package, which the daemon's depends on, and the bridge's,
# from beside it.
ver=$(dpkg-deb -f "$deb" Version)
cp "$(dirname "$deb")/vekctl_${ver}_amd64.deb" "$tree/tmp/vekctl.deb"
bridge=
for peer in vekmqtt vekweb; do
    if [ -f "$(dirname "$deb")/${peer}_${ver}_amd64.deb" ]; then
        cp "$(dirname "$deb")/${peer}_${ver}_amd64.deb" "$tree/tmp/$peer.deb"
        bridge="$bridge /tmp/$peer.deb"
    fi
done
# apt resolves the package's dependencies: those in the base tree, and any
# other from the mirror with the lists debootstrap left.
# Noninteractive and unanswered: the guest answers the board's question.
DEBIAN_FRONTEND=noninteractive timeout 300 chroot "$tree" apt-get install -y -q --no-install-recommends /tmp/vekctl.deb /tmp/vekctrl.deb $bridge \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; die "the package does not install"; }
# The same package for the guest's installations, and as a higher version
# for its upgrade.
mkdir -p "$tree/var/tmp/vektest"
mv "$tree/tmp/vekctrl.deb" "$tree/var/tmp/vektest/first.deb"
rm -f "$tree/tmp/vekctl.deb" "$tree/tmp/vekmqtt.deb" "$tree/tmp/vekweb.deb"
dpkg-deb -R "$deb" "$work/up"
sed -i "s/^Version: .*/&+up1/" "$work/up/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/up" "$tree/var/tmp/vektest/up.deb" >/dev/null
rm -rf "$work/up"
# Debian's kernel has no gpio-sim: the daemon runs on the simulated bank (a
# drop-in, which a purge in the guest leaves).
mkdir -p "$tree/etc/systemd/system/vekctrl.service.d"
printf '[Service]\nEnvironment=VEKCTRL_GPIO=sim\n' >"$tree/etc/systemd/system/vekctrl.service.d/sim.conf"
chroot "$tree" useradd --no-create-home --groups vekctrl tester
install -m 0755 "$here/guest.sh" "$tree/usr/local/sbin/boottest"
cat >"$tree/etc/systemd/system/boottest.service" <<'UNIT'
[Unit]
Description=The package's boot test
After=multi-user.target vekctrl.service
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/boottest
StandardOutput=journal+console
StandardError=journal+console
[Install]
WantedBy=multi-user.target
UNIT
chroot "$tree" systemctl enable boottest.service >/dev/null 2>&1
mkfs.ext4 -q -F -d "$tree" "$work/disk.img" 2G # no loop device: owners and modes kept
rm -rf "$tree"

say "image made after $((SECONDS - start)) s; booting the guest (qemu, TCG; at most $limit s)"
booted=$SECONDS
status=0
# TCG, not KVM: KVM hangs on some of our machines before the kernel starts.
timeout -k 10 "$limit" qemu-system-x86_64 -M q35 -m 1G -smp 2 -accel tcg -nodefaults \
    -display none -no-reboot -serial "file:$work/serial.log" \
    -kernel "$cache/vmlinuz" -initrd "$cache/initrd" \
    -append "root=/dev/vda rw console=ttyS0 quiet panic=-1 systemd.mask=serial-getty@ttyS0.service" \
    -drive "file=$work/disk.img,format=raw,if=virtio" </dev/null >"$work/qemu.log" 2>&1 ||
    status=$?
tr -d '\r' <"$work/serial.log" | grep -a -o 'boottest: .*' || true
say "qemu ended after $((SECONDS - booted)) s"
[ "$status" -eq 124 ] && die "the guest did not end within $limit s"
[ "$status" -eq 0 ] || { cat "$work/qemu.log"; die "qemu failed (status $status)"; }

# The guest's journal, read from the disk image without mounting it.
debugfs -R "rdump /var/log/journal $work" "$work/disk.img" >/dev/null 2>&1
journalctl -D "$work/journal" --no-pager -o short-monotonic >"$work/journal.txt" 2>/dev/null || true
journalctl -D "$work/journal" --no-pager -u vekctrl.service >"$work/service.txt" 2>/dev/null || true
result=0
expect() { # expect DESCRIPTION FILE PATTERN: PATTERN (grep -E) is in FILE
    if grep -a -q -E -- "$3" "$2"; then
        say "PASS $1"
    else
        say "FAIL $1"
        result=1
    fi
}
expect "every check in the guest passed" "$work/serial.log" 'boottest: summary: [0-9]+ passed, 0 failed'
expect "REBOOT was sent and answered \"done NA\"" "$work/serial.log" 'boottest: REBOOT sent, reply: done NA'
# The package's brief console: one line a datagram.
expect "the daemon took the REBOOT order" "$work/service.txt" ' 127\.0\.0\.1:[0-9]+ [^ ]*-main-global-REBOOT: done NA'
expect "logind rebooted the guest" "$work/journal.txt" 'The system will reboot now!'
expect "the guest reached reboot.target" "$work/journal.txt" 'Reached target reboot.target'
if grep -a -q -E 'boottest: FAIL|Reached target poweroff.target|Kernel panic' \
    "$work/serial.log" "$work/journal.txt"; then
    say "FAIL a check failed, the guest powered off or it panicked"
    result=1
fi
if [ "$result" -ne 0 ]; then
    say "the service's journal:"
    tail -n 40 "$work/service.txt"
    mkdir -p "$top/build/package"
    cp "$work/serial.log" "$work/journal.txt" "$work/service.txt" "$top/build/package/" 2>/dev/null || true
    say "serial log and journal kept in build/package/"
fi
[ "$result" -eq 0 ] && say "all passed"
exit "$result"
