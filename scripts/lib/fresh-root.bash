# Fresh minimal Debian roots for the by-hand package checks: copies of a
# base root made once with debootstrap, and commands run inside them.
# Sourced by scripts/install-check and scripts/package-in-root, which set
# `log` and define `say` and `fail`.

# Prints the base root of suite $1: /tmp/fresh/root-SUITE when it exists
# (it is only ever copied), otherwise one of our own in folder $2, made
# with debootstrap on first use.
base_root() {
  local suite=$1 work=$2 base mirror
  base=/tmp/fresh/root-$suite
  if [ ! -x "$base/bin/bash" ]; then
    base=$work/base-$suite
    if [ ! -x "$base/bin/bash" ]; then
      # The Debian mirror this machine's apt already uses.
      mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        grep -v security | head -n 1 | awk '{ print $1 }' || true)
      [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 ~ /^(bookworm|trixie)$/ { print $2; exit }' \
        /etc/apt/sources.list 2>/dev/null || true)
      [ -n "$mirror" ] || fail "no Debian mirror found in the apt sources"
      say "making the base root $base with debootstrap (about a minute)" >&2
      rm -rf --one-file-system "$base"
      debootstrap --variant=minbase "$suite" "$base" "$mirror" >>"$log" 2>&1 ||
        { rm -rf --one-file-system "$base"; fail "debootstrap failed (see $log)"; }
    fi
  fi
  echo "$base"
}

# Copies base root $1 to $2 with this machine's DNS settings.
copy_root() {
  cp -a "$1" "$2"
  cp /etc/resolv.conf "$2/etc/resolv.conf"
}

# Removes root $1. Every mount of in_root lives in a mount namespace that
# has ended by now; --one-file-system guards against one that has not.
remove_root() {
  rm -rf --one-file-system "$1"
}

# Runs a command in root $ROOT with /proc, in a mount namespace that ends
# with it; with OFFLINE=1 also in a network namespace with loopback only.
in_root() {
  local unshare=(unshare -m --propagation private)
  [ "${OFFLINE:-}" = 1 ] && unshare+=(-n)
  "${unshare[@]}" /bin/sh -c '
    root=$1 offline=$2
    shift 2
    [ "$offline" != 1 ] || ip link set lo up || exit 1
    mount -t proc proc "$root/proc" || exit 1
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LC_ALL=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' sh "$ROOT" "${OFFLINE:-}" "$@"
}
