# The key directory /etc/vekctrl, which every package of vekctrl writes in:
# made where it is missing, mode 0750 root:vekctrl (dpkg makes it 0755 for
# a file it unpacks there), unless an administrator set another with
# dpkg-statoverride; as root, never through a link. scripts/package puts
# this where a maintainer script asks for it.
key_dir_made() {
	if [ -L /etc/vekctrl ]; then
		echo "$1: /etc/vekctrl is a symbolic link; refusing to change its owner or mode (make it a real directory)" >&2
		exit 1
	fi
	mkdir -p /etc/vekctrl
	if ! dpkg-statoverride --list /etc/vekctrl >/dev/null 2>&1; then
		chown -h root:vekctrl /etc/vekctrl
		chmod 0750 /etc/vekctrl
	fi
}
