#!/usr/bin/env bash
# Tests the gpiod backend on a real kernel: boots a small kernel with a
# simulated GPIO chip under qemu, with an initramfs holding busybox, the
# given vekctrl and vekctl (and gpiod_passes, which counts ioctls per pass)
# and their libraries, the pin sampler vmsample (tests/vm/sampler.cpp, built
# beside vekctrl), and init.sh as /init.
# Prints the checks' result lines; fails when one fails or the run times out.
#
# Usage: tests/vm/run.sh VEKCTRL VEKCTL [GPIOD_PASSES]
# Environment: VEKCTRL_VM_TIMEOUT (seconds for the whole boot, default 240),
# VEKCTRL_VM_KERNEL (a kernel to use instead of the prebuilt or cached one),
# VEKCTRL_VM_SAMPLER (vmsample elsewhere than beside VEKCTRL),
# VEKCTRL_VM_LOOP (the daemon's VEKCTRL_LOOP, default busy).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
limit=${VEKCTRL_VM_TIMEOUT:-240}

loop=${VEKCTRL_VM_LOOP:-busy}
case "$loop" in
busy | event) ;;
*)
    echo "vm: FAIL VEKCTRL_VM_LOOP must be busy or event, not $loop"
    exit 1
    ;;
esac

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
    echo "usage: $0 VEKCTRL VEKCTL [GPIOD_PASSES]" >&2
    exit 2
fi
sampler=${VEKCTRL_VM_SAMPLER:-$(dirname "$1")/vmsample}
for program in "$@" "$sampler" "$(command -v busybox || echo busybox)"; do
    if [ ! -x "$program" ]; then
        echo "vm: FAIL no program $program"
        exit 1
    fi
done
if ! command -v qemu-system-x86_64 >/dev/null || ! command -v cpio >/dev/null; then
    echo "vm: FAIL qemu-system-x86_64 and cpio are needed (scripts/setup installs them)"
    exit 1
fi
kernel=$("$here/kernel.sh")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/tmp"

# add PROGRAM NAME: PROGRAM as /bin/NAME, with the libraries and the
# dynamic loader that ldd lists, at their own paths.
add() {
    cp -L "$1" "$root/bin/$2"
    local lib
    for lib in $(ldd "$1" 2>/dev/null | grep -o '/[^ ]*' || true); do
        [ -e "$root$lib" ] || cp -L --parents "$lib" "$root"
    done
}
add "$(command -v busybox)" busybox
add "$1" vekctrl
add "$2" vekctl
add "$sampler" vmsample
[ $# -eq 3 ] && add "$3" gpiod_passes
for applet in $("$root/bin/busybox" --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
cp "$here/init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip >"$work/initrd.gz"

# TCG, not KVM: KVM hangs on some of our machines before the kernel starts.
status=0
timeout -k 10 "$limit" qemu-system-x86_64 -accel tcg -m 512 -smp 1 -nic none \
    -display none -monitor none -serial "file:$work/console" -no-reboot \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 vekctrl.loop=$loop" </dev/null || status=$?

tr -d '\r' <"$work/console" | grep '^vm: ' || true
summary=$(tr -d '\r' <"$work/console" | grep '^vm: summary: ' || true)
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "vm: FAIL the VM did not finish within $limit seconds; its console ends:"
    tr -d '\r' <"$work/console" | tail -n 20
    exit 1
fi
if [ -z "$summary" ]; then
    echo "vm: FAIL the VM ended without a summary (qemu status $status); its console ends:"
    tr -d '\r' <"$work/console" | tail -n 20
    exit 1
fi
case "$summary" in
*", 0 failed") exit 0 ;;
*) exit 1 ;;
esac
