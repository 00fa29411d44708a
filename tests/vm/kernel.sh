#!/usr/bin/env bash
# Prints the path of a kernel with the gpio-sim driver for the VM test:
# VEKCTRL_VM_KERNEL when set; else the prebuilt ../shared/vm/bzImage beside
# the repository; else one built from Debian's linux-source-6.1 with
# kernel.config, cached under ~/.cache/vekctrl (about 9 CPU-minutes once).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
config=$here/kernel.config

if [ -n "${VEKCTRL_VM_KERNEL:-}" ]; then
    echo "$VEKCTRL_VM_KERNEL"
    exit 0
fi
if [ -f "$repo/../shared/vm/bzImage" ]; then
    echo "$repo/../shared/vm/bzImage"
    exit 0
fi

source_tar=/usr/src/linux-source-6.1.tar.xz
"$repo/scripts/setup" kernel || exit 1
if ! version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) ||
    [ ! -f "$source_tar" ]; then
    echo "vm: no kernel: linux-source-6.1 is not installed (scripts/setup installs it)" >&2
    exit 1
fi

# A new configuration or kernel source version gets a kernel of its own.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vekctrl
key=$(cat "$config" - <<<"$version" | sha256sum | cut -c1-16)
kernel=$cache/bzImage-$key
if [ -f "$kernel" ]; then
    echo "$kernel"
    exit 0
fi

mkdir -p "$cache"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "vm: building the test kernel from linux-source-6.1 $version in $work" >&2
tar -xf "$source_tar" -C "$work" --strip-components=1
cp "$config" "$work/.config"
if ! { make -C "$work" olddefconfig && make -C "$work" -j"$(nproc)" bzImage; } \
    >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log" >&2
    echo "vm: the test kernel did not build" >&2
    exit 1
fi
cp "$work/arch/x86/boot/bzImage" "$kernel.tmp"
mv "$kernel.tmp" "$kernel"
echo "$kernel"
