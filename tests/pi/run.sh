#!/usr/bin/env bash
# Tests the ARM daemon on a Raspberry Pi's own GPIO driver (pinctrl-bcm2835)
# with the board's own kernel and device tree, under qemu's model of the
# board. The guest runs the release build's vekctrl with its defaults and
# sends orders with vekctl; the host (world.py) plays the pins through qtest
# and holds the checks. Prints one "BOARD: PASS" or "BOARD: FAIL" line per
# check; fails when one fails or the run times out.
#
# Usage: tests/pi/run.sh pi3|pi2|pi0 [VEKCTRL_NAME=VALUE...]
#   pi3  Pi 3 Model B, Debian's arm64 kernel, out/arm64 (scripts/test-target arm64)
#   pi2  Pi 2 Model B, Debian's armhf armmp kernel, out/armhf (... armhf)
#   pi0  Pi Zero, Debian's armel rpi kernel, out/armv6 (... armv6)
# The settings given are the daemon's environment in the guest, beside its
# defaults. Environment: VEKCTRL_PI_TIMEOUT (seconds for the whole run,
# default 180), VEKCTRL_PI_FILES (the directory of the Pi 3's and the Pi
# Zero's kernels, default ../shared beside the repository). The Pi 2's kernel
# and every board's busybox come from Debian's archive, kept under build/pi.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/../.." && pwd)
limit=${VEKCTRL_PI_TIMEOUT:-180}
files=${VEKCTRL_PI_FILES:-$top/../shared}

usage() {
    echo "usage: $0 pi3|pi2|pi0 [VEKCTRL_NAME=VALUE...]" >&2
    exit 2
}
[ $# -ge 1 ] || usage
board=$1
shift
for setting in "$@"; do
    # Each setting is one word of the kernel command line.
    [[ $setting =~ ^VEKCTRL_[A-Z0-9_]+=[^[:space:]\"]*$ ]] || usage
done

cache=$top/build/pi
# The boards: qemu, machine, kernel (from Debian's package when one is
# named), device tree, the kernel's arguments, Debian architecture of
# busybox, build target and its cross tools' prefix, GPIO block address,
# modules to load.
package='' tcg=''
case $board in
pi3)
    qemu=(qemu-system-aarch64 -M raspi3b -m 1G)
    # One host thread for the four cores: with a thread each, every one of
    # the kernel's 44,000 code patches at boot (ftrace) stops them all, which
    # took 2 to 60 s on a loaded host, against 3 s on one thread. (The Pi 2's
    # kernel did not reach /init within 60 s on one thread: it keeps its four.)
    tcg=,thread=single
    dir=$files/pi3 kernel=Image.gz dtb=bcm2837-rpi-3-b.dtb
    append="console=ttyAMA0 earlycon=pl011,0x3f201000"
    arch=arm64 target=arm64 triplet=aarch64-linux-gnu gpio=0x3f200000 modules=bcm2835_wdt.ko
    ;;
pi2)
    qemu=(qemu-system-arm -M raspi2b -m 1G)
    package=linux-image-armmp kernel=zImage dtb=bcm2836-rpi-2-b.dtb
    append="console=ttyAMA0 earlycon=pl011,0x3f201000"
    arch=armhf target=armhf triplet=arm-linux-gnueabihf gpio=0x3f200000 modules=bcm2835_wdt.ko
    ;;
pi0)
    qemu=(qemu-system-arm -M raspi0)
    dir=$files/pi0 kernel=zImage dtb=bcm2835-rpi-zero.dtb
    # QEMU does not map the power domain's registers that this driver probes.
    append="console=ttyAMA0 earlycon=pl011,0x20201000 initcall_blacklist=bcm2835_power_driver_init"
    arch=armel target=armv6 triplet=arm-linux-gnueabi gpio=0x20200000 modules=
    ;;
*) usage ;;
esac

fail() {
    echo "$board: FAIL $*"
    exit 1
}

# fetch PACKAGE: Debian's PACKAGE, unpacked in $work/deb.
fetch() {
    rm -rf "$work/deb"
    mkdir -p "$work/deb"
    if ! (cd "$work/deb" && apt-get download "$1") >"$work/deb/log" 2>&1; then
        cat "$work/deb/log" >&2
        fail "apt-get download $1 failed (scripts/setup adds the architecture)"
    fi
    dpkg-deb -x "$work/deb"/*.deb "$work/deb/tree"
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$package" ]; then
    # The kernel that the metapackage stands for now, its board's tree and its
    # modules, kept from the package.
    name=$(apt-cache depends "$package:$arch" 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
    [ -n "$name" ] || fail "apt-cache finds no $package:$arch (scripts/setup adds the architecture)"
    dir=$cache/$name
    if [ ! -f "$dir/$kernel" ]; then
        fetch "$name:$arch"
        version=${name#linux-image-}
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp"
        cp "$work/deb/tree/boot/vmlinuz-$version" "$dir.tmp/$kernel"
        cp "$work/deb/tree/usr/lib/linux-image-$version/$dtb" "$dir.tmp/"
        for m in $modules; do
            cp "$(find "$work/deb/tree/lib/modules" -name "$m")" "$dir.tmp/"
        done
        mv "$dir.tmp" "$dir"
    fi
fi
for f in "$dir/$kernel" "$dir/$dtb" ${modules:+"$dir/$modules"}; do
    [ -f "$f" ] || fail "no $f (VEKCTRL_PI_FILES names the kernels' directory)"
done
for program in "${qemu[0]}" fdtput cpio /usr/bin/python3; do
    command -v "$program" >/dev/null ||
        fail "no $program (scripts/setup installs it)"
done

out=$top/out/$target
if [ ! -x "$out/vekctrl" ] || [ ! -x "$out/vekctl" ]; then
    echo "$board: no release build in out/$target; making it with scripts/test-target $target" >&2
    "$top/scripts/test-target" "$target" >&2 || fail "scripts/test-target $target failed"
fi

# Debian's static busybox for the guest.
busybox=$cache/busybox-$arch
if [ ! -f "$busybox" ]; then
    fetch "busybox-static:$arch"
    mkdir -p "$cache"
    cp "$work/deb/tree/bin/busybox" "$busybox.tmp"
    mv "$busybox.tmp" "$busybox"
fi

root=$work/root
mkdir -p "$root/bin" "$root/lib/modules" "$root/dev" "$root/proc" "$root/sys" "$root/tmp"
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"

# add PROGRAM: PROGRAM in /bin, with its dynamic loader and the libraries it
# needs, one after another, from the cross compiler's library directory.
add() {
    cp "$1" "$root/bin/"
    local todo=("$1") file lib interp
    while [ ${#todo[@]} -gt 0 ]; do
        file=${todo[0]}
        todo=("${todo[@]:1}")
        interp=$("$triplet-readelf" -lW "$file" | sed -n 's/.*interpreter: \(.*\)]$/\1/p')
        if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
            mkdir -p "$(dirname "$root$interp")"
            cp -L "/usr/$triplet/lib/$(basename "$interp")" "$root$interp"
        fi
        for lib in $("$triplet-readelf" -dW "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
            [ -e "$root/lib/$lib" ] && continue
            [ -f "/usr/$triplet/lib/$lib" ] || fail "$1 needs $lib, not in /usr/$triplet/lib"
            cp -L "/usr/$triplet/lib/$lib" "$root/lib/"
            todo+=("/usr/$triplet/lib/$lib")
        done
    done
}
add "$out/vekctrl"
add "$out/vekctl"
[ -z "$modules" ] || cp "$dir/$modules" "$root/lib/modules/"
cp "$here/init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip >"$work/initrd.gz"

# The tree as the board's firmware would pass it. On the Pi 3 a Bluetooth
# device claims the console's UART; without it the console takes input, as
# dtoverlay=disable-bt does on a real Pi 3.
cp "$dir/$dtb" "$work/board.dtb"
if [ "$board" = pi3 ]; then
    fdtput -r "$work/board.dtb" /soc/serial@7e201000/bluetooth
fi
# A seed for the kernel's random generator, as a boot loader passes it:
# without one vekctl's first random tick waits seconds for entropy.
# shellcheck disable=SC2046 # one argument per byte
fdtput -t bx "$work/board.dtb" /chosen rng-seed $(od -An -tx1 -N32 /dev/urandom)

/usr/bin/python3 "$here/world.py" --name "$board" --gpio "$gpio" --limit "$limit" \
    --console "$work/console" -- \
    "${qemu[@]}" -accel "tcg$tcg" -kernel "$dir/$kernel" -dtb "$work/board.dtb" \
    -initrd "$work/initrd.gz" -display none -monitor none -nic none -no-reboot \
    -append "$append rdinit=/init quiet panic=-1 $*"
