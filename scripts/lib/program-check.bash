# The check of a built or installed pellory-connect from outside, as a user
# and their browser meet it: run inside a fresh root with loopback only, by
# scripts/install-check and scripts/cross-check (copied into the root).
#   bash program-check.bash COMMAND...
# runs COMMAND (the program, maybe through setpriv or qemu-user) with a
# recording xdg-open first on PATH and checks its start line, the browser
# call, a heartbeat, GET / (and the page's version when VERSION is set),
# each TARGET=FILE of SERVED_FILES answered byte for byte, the idle exit
# with status 0 about 10 s after the last request, and an empty standard
# error. Prints one line per check; exits non-zero on the first failure,
# after the program's output. Every wait is bounded.
set -euo pipefail
out=$(mktemp -d /tmp/program-check.XXXXXX)
# The program may run as another user: it must reach the opener and its record.
chmod 755 "$out"
mkdir -m 755 "$out/opener"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>%s/opener/calls\n' "$out" >"$out/opener/xdg-open"
chmod 755 "$out/opener/xdg-open"
install -m 666 /dev/null "$out/opener/calls"
PATH=$out/opener:$PATH "$@" >"$out/log" 2>"$out/stderr" &
pid=$!
trap 'kill -KILL $pid 2>/dev/null || true' EXIT
trap 'exit 1' TERM INT

check() { echo "  $1"; }
die() {
  echo "FAILED: $1"
  echo "--- the program's output:"
  cat "$out/log" "$out/stderr"
  exit 1
}
wait_for() {  # seconds, condition
  local tries=$(($1 * 10))
  shift
  until eval "$1"; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    sleep 0.1
  done
}
get() {  # target, file: the whole answer, which must be 200
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$1" "$port" >&3
  timeout 20 cat <&3 >"$2"
  exec 3<&-
  local status
  status=$(head -n 1 "$2")
  [[ $status == "HTTP/1.1 200 OK"* ]] || die "GET $1: $status"
}
served_as() {  # target, file: GET target answers exactly the file
  get "$1" "$out/answer"
  local size
  size=$(stat -c %s "$2")
  grep -qai "^content-length: $size"$'\r' "$out/answer" || die "GET $1: not $size bytes long"
  cmp -s <(tail -c "$size" "$out/answer") "$2" || die "GET $1 does not answer $2"
}

wait_for 30 '[ -n "$(head -n 1 "$out/log")" ]' || die "no start line"
start=$(head -n 1 "$out/log")
[[ $start =~ ^\[INFO\]\ Starting\ server\ on\ port\ ([0-9]+)$ ]] || die "start line: $start"
port=${BASH_REMATCH[1]}
check "start line: $start"
wait_for 30 '[ -s "$out/opener/calls" ]' || die "xdg-open was not called"
opened=$(cat "$out/opener/calls")
[ "$opened" = "http://localhost:$port" ] || die "xdg-open got: $opened"
check "browser call: xdg-open $opened"
get /heartbeat "$out/heartbeat"
wait_for 10 'grep -qx "\[DEBUG\] Request: GET /heartbeat" "$out/log"' || die "no heartbeat log line"
check "GET /heartbeat: 200, logged"
get / "$out/page"
grep -q '<title>Pellory Connect</title>' "$out/page" || die "GET / is not the page"
if [ -n "${VERSION:-}" ]; then
  grep -q "Version: $VERSION" "$out/page" || die "the page does not show Version: $VERSION"
fi
check "GET /: 200, the page$([ -z "${VERSION:-}" ] || echo ", Version: $VERSION"), $(wc -c <"$out/page") bytes"
for served in ${SERVED_FILES:-}; do
  served_as "${served%%=*}" "${served#*=}"
  check "GET ${served%%=*}: the file, byte for byte"
done
last_request=$SECONDS
# The idle time-out is 10 s; the scan it waits for ends within seconds.
wait_for 60 '! kill -0 $pid 2>/dev/null' || die "still running 60 s after the last request"
status=0
wait $pid || status=$?
trap - EXIT
idle=$((SECONDS - last_request))
last=$(tail -n 1 "$out/log")
[ $status -eq 0 ] || die "exit status $status"
[ "$last" = "[INFO] Server shutting down due to timeout" ] || die "last line: $last"
[ $idle -ge 9 ] || die "ended $idle s after the last request"
check "idle exit: status 0, $idle s after the last request: $last"
[ ! -s "$out/stderr" ] || die "standard error: $(cat "$out/stderr")"
echo "--- the program's output:"
cat "$out/log"
rm -rf "$out"
