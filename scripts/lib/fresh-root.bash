# Fresh minimal Debian roots for the by-hand checks: copies of a base root
# made once with debootstrap, and commands run inside them. Sourced by
# scripts/install-check, scripts/package-in-root and scripts/cross-check,
# which set `log` and define `say` and `fail`.

# The Debian mirrors this machine's apt already uses: the main archive
# (security: the security archive), or nothing.
debian_mirror() {
  local uris mirror
  uris=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{ print $1 }' || true)
  if [ "${1:-}" = security ]; then
    mirror=$(awk '/security/ { print; exit }' <<<"$uris")
  else
    mirror=$(awk '$0 != "" && !/security/ { print; exit }' <<<"$uris")
    [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 ~ /^(bookworm|trixie)$/ { print $2; exit }' \
      /etc/apt/sources.list 2>/dev/null || true)
  fi
  echo "$mirror"
}

# Prints the base root of suite $1: /tmp/fresh/root-SUITE when it exists
# (it is only ever copied), otherwise one of our own in folder $2, made
# with debootstrap on first use; two runs at once make it once.
base_root() {
  local suite=$1 work=$2 base mirror
  base=/tmp/fresh/root-$suite
  [ ! -x "$base/bin/bash" ] || { echo "$base"; return; }
  base=$work/base-$suite
  exec 9>"$base.lock"
  flock 9
  if [ ! -x "$base/bin/bash" ]; then
    command -v debootstrap >/dev/null || fail "debootstrap is missing (apt-get install debootstrap)"
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || fail "no Debian mirror found in the apt sources"
    say "making the base root $base with debootstrap (about a minute)" >&2
    rm -rf --one-file-system "$base.new"
    debootstrap --variant=minbase "$suite" "$base.new" "$mirror" >>"$log" 2>&1 ||
      { rm -rf --one-file-system "$base.new"; fail "debootstrap failed (see $log)"; }
    mv "$base.new" "$base"
  fi
  flock -u 9
  exec 9>&-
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
# with it; with OFFLINE=1 also in a network namespace with loopback only,
# with DEVICES=1 also with the machine's /dev and a /run of its own, and
# with APT_CACHE=DIR with DIR as apt's package cache.
in_root() {
  local unshare=(unshare -m --propagation private)
  [ "${OFFLINE:-}" = 1 ] && unshare+=(-n)
  "${unshare[@]}" /bin/sh -c '
    root=$1 offline=$2 devices=$3 cache=$4
    shift 4
    [ "$offline" != 1 ] || ip link set lo up || exit 1
    mount -t proc proc "$root/proc" || exit 1
    if [ "$devices" = 1 ]; then
      mount --rbind /dev "$root/dev" && mount -t tmpfs tmpfs "$root/run" || exit 1
    fi
    [ -z "$cache" ] || mount --bind "$cache" "$root/var/cache/apt/archives" || exit 1
    exec chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LC_ALL=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' sh "$ROOT" "${OFFLINE:-}" "${DEVICES:-}" "${APT_CACHE:-}" "$@"
}
