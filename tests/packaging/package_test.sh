#!/usr/bin/env bash
# package_test.sh -- checks the Debian package: its control fields and runtime dependencies,
# its file list, maintainer scripts and conffiles, the unit's systemd-analyze exposure, that
# the man pages render without warnings and the bash completion completes; then installs it
# into a throwaway root (an overlay over / in private mount and network namespaces, so the
# machine is left as it was) and there runs the maintainer scripts, the server as the
# unprivileged tx_capture user with only CAP_NET_RAW and CAP_NET_ADMIN and the packaged
# settings, captures on the loopback interface, a refused non-local console, an orderly stop
# on SIGTERM, and the purge. Parts that need systemd as PID 1 are skipped with a message
# unless it runs (and TX_PACKAGE_TEST_HOST=1 allows installing on this machine).
# Usage: package_test.sh tx-capture_<version>_<arch>.deb      (as root)
set -uo pipefail

deb=$(realpath "${1:?usage: $0 PACKAGE.deb}")
passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "ok    $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
skip() { skipped=$((skipped + 1)); echo "skip  $1: $2"; }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

[ "$(id -u)" -eq 0 ] || { echo "package_test.sh: must run as root"; exit 1; }
work=$(mktemp -d /tmp/tx_package_test.XXXXXX)
trap 'rm -rf "$work"' EXIT

# ---- The package as a file -------------------------------------------------------------
check "the package is named tx-capture" test "$(dpkg-deb -f "$deb" Package)" = tx-capture
depends=$(dpkg-deb -f "$deb" Depends)
echo "      Depends: $depends"
for needed in libc6 libpcap0.8 libssl3 libstdc++6 adduser; do
  check "depends on $needed" grep -q "\b$needed\b" <<<"$depends"
done
check "depends on no development package" bash -c '! grep -q -- "-dev\b" <<<"$1"' _ "$depends"
size=$(stat -c %s "$deb")
echo "      size: $size bytes, installed: $(dpkg-deb -f "$deb" Installed-Size) KiB"
check "the package is under 4 MB" test "$size" -lt 4000000

dpkg-deb -c "$deb" | awk '{ print $6 ($7 ? " " $7 " " $8 : "") }' | sed 's|^\./|/|' >"$work/files"
for path in /usr/libexec/tx_capture/tx_capture_server /usr/libexec/tx_capture/tx_capture \
            /usr/libexec/tx_capture/tx_path_probe /usr/libexec/tx_capture/tx_dsa \
            /usr/bin/tx_console /usr/lib/systemd/system/tx_capture_server.service \
            /etc/tx_capture/settings.conf /etc/tx_capture/capture_auth \
            /usr/share/man/man8/tx_capture_server.8.gz /usr/share/man/man8/tx_capture.8.gz \
            /usr/share/man/man8/tx_path_probe.8.gz /usr/share/man/man8/tx_dsa.8.gz \
            /usr/share/man/man1/tx_console.1.gz /usr/share/bash-completion/completions/tx_console \
            /usr/share/tx_capture/make-certificates; do
  check "ships $path" grep -qx -- "$path" "$work/files"
done
check "links /usr/sbin/tx_capture_server to the private directory" \
  grep -qx -- "/usr/sbin/tx_capture_server -> ../libexec/tx_capture/tx_capture_server" "$work/files"
check "ships nothing outside /usr and /etc" bash -c '! grep -v -e "^/usr/" -e "^/etc/" -e "^/$" "$1"' _ "$work/files"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is executable shell that parses" bash -c '[ -x "$1" ] && sh -n "$1"' _ "$work/control/$script"
done
check "postinst creates the tx_capture system user" grep -q "adduser --system" "$work/control/postinst"
check "postrm removes the state and log directories on purge" grep -q "rm -rf /var/lib/tx_capture /var/log/tx_capture" "$work/control/postrm"
check "settings and authentication file are conffiles" \
  diff <(sort "$work/control/conffiles") <(printf '/etc/tx_capture/capture_auth\n/etc/tx_capture/settings.conf\n')

dpkg-deb -x "$deb" "$work/tree"
unit="$work/tree/usr/lib/systemd/system/tx_capture_server.service"
if command -v systemd-analyze >/dev/null; then
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "      systemd-analyze security exposure: ${exposure:-none}"
  check "the unit's exposure is 4.0 or less" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 4.0) }'
else
  skip "the unit's exposure" "systemd-analyze is not installed"
fi
for key in "User=tx_capture" "AmbientCapabilities=CAP_NET_RAW CAP_NET_ADMIN" \
           "CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN" "NoNewPrivileges=yes" \
           "ProtectSystem=strict" "PrivateTmp=yes" \
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_PACKET AF_NETLINK" "KillMode=mixed"; do
  check "the unit sets $key" grep -qx -- "$key" "$unit"
done

for page in "$work"/tree/usr/share/man/man*/*.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  check "$(basename "$page") renders without warnings" test -z "$warnings"
  [ -n "$warnings" ] && echo "$warnings" | head -5
done

# ---- Installed into a throwaway root ---------------------------------------------------
# The inner script runs in private mount and network namespaces: a tmpfs holds the overlay's
# upper layer, so every change (the user, /etc, /var) vanishes with the namespaces.
cat >"$work/inner.sh" <<'INNER'
set -uo pipefail
work=$1 deb=$2
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok    $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1${2:+: $2}"; }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
finish() { echo "inner: $passed passed, $failed failed"; exit 0; }

layers=$work/layers
mkdir -p "$layers"
mount -t tmpfs tmpfs "$layers" || { fail "tmpfs for the throwaway root"; finish; }
mkdir -p "$layers/upper" "$layers/work" "$layers/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root" ||
  { fail "overlay over / for the throwaway root"; finish; }
root=$layers/root
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
in_root() { chroot "$root" "$@"; }
ip link set lo up
# A second address, so a console can come from somewhere that is not 127.0.0.1.
ip addr add 192.0.2.1/32 dev lo

cp "$deb" "$root/tmp/package.deb"
echo "man-db man-db/auto-update boolean false" | in_root debconf-set-selections 2>/dev/null
if in_root dpkg -i /tmp/package.deb >"$root/tmp/dpkg.log" 2>&1; then
  pass "dpkg -i installs the package and runs its postinst"
else
  fail "dpkg -i" "$(tail -5 "$root/tmp/dpkg.log")"; finish
fi
check "the tx_capture system user exists" bash -c 'chroot "$1" getent passwd tx_capture >/dev/null' _ "$root"
uid=$(in_root id -u tx_capture)
check "tx_capture is a system user" test "$uid" -lt 1000
check "the state directory belongs to tx_capture, 0750" \
  test "$(in_root stat -c '%U %a' /var/lib/tx_capture)" = "tx_capture 750"
check "the log directory belongs to tx_capture, 0750" \
  test "$(in_root stat -c '%U %a' /var/log/tx_capture)" = "tx_capture 750"
check "the configuration is readable by tx_capture only" \
  test "$(in_root stat -c '%U:%G %a' /etc/tx_capture/capture_auth)" = "root:tx_capture 640"

if in_root systemd-analyze verify /usr/lib/systemd/system/tx_capture_server.service >"$root/tmp/verify.log" 2>&1; then
  pass "systemd-analyze verify accepts the installed unit"
else
  fail "systemd-analyze verify" "$(head -3 "$root/tmp/verify.log")"
fi

# The server as the service would run it: the unprivileged user, the two capabilities in the
# ambient, inheritable and bounding sets, no new privileges, the packaged settings.
touch "$root/tmp/before-start"
sleep 1
caps=-all,+net_raw,+net_admin
start_server() {  # start_server: sets server to its pid, waits until it says it listens
  local before
  before=$(grep -c "listening on" "$root/tmp/server.err" 2>/dev/null)
  chroot "$root" setpriv --reuid=tx_capture --regid=tx_capture --init-groups \
    --inh-caps=$caps --ambient-caps=$caps --bounding-set=$caps --no-new-privs \
    env -i TX_CAPTURE_SETTINGS=/etc/tx_capture/settings.conf PATH=/usr/bin:/bin \
    /usr/sbin/tx_capture_server 2>>"$root/tmp/server.err" &
  server=$!
  for _ in $(seq 100); do
    [ "$(grep -c "listening on" "$root/tmp/server.err" 2>/dev/null)" -gt "${before:-0}" ] && break
    sleep 0.2
  done
}
stop_server() {  # stop_server: SIGTERM, then waits; returns the server's exit status
  kill -TERM "$server"
  for _ in $(seq 150); do kill -0 "$server" 2>/dev/null || break; sleep 0.2; done
  wait "$server"
}
start_server
check "the server says it listens on 0.0.0.0:27401" grep -q "^<5>listening on 0.0.0.0:27401 (encrypted level 1)" "$root/tmp/server.err"
check "the start-up line names the settings and the directories" grep -q \
  "^<6>tx_capture_server .* starting: settings /etc/tx_capture/settings.conf, configuration in /etc/tx_capture/, data in /var/lib/tx_capture, logs in /var/log/tx_capture, authentication file /etc/tx_capture/capture_auth$" \
  "$root/tmp/server.err"
status=/proc/$server/status
check "the server runs as tx_capture" test "$(awk '/^Uid:/ { print $2 }' "$status")" = "$uid"
check "its effective capabilities are CAP_NET_RAW and CAP_NET_ADMIN only" \
  test "$(awk '/^CapEff:/ { print $2 }' "$status")" = 0000000000003000
check "its bounding set holds nothing else" test "$(awk '/^CapBnd:/ { print $2 }' "$status")" = 0000000000003000

console() { in_root timeout 60 /usr/bin/tx_console "$@"; }
traffic() {  # UDP datagrams to 127.0.0.2:9 for a few seconds, in the background
  in_root bash -c 'for i in $(seq 60); do echo hi >/dev/udp/127.0.0.2/9; sleep 0.1; done' &
}
check "a local console is admitted" console info
check "the admission is in the operator's log" grep -q '^<6>admitted 127.0.0.1 user "root" at level 1$' "$root/tmp/server.err"

traffic
if console capture -i lo -c 5 -f "udp port 9" --save pkg bench first >"$root/tmp/capture.out" 2>&1; then
  pass "an on-demand capture by the unprivileged server"
else
  fail "an on-demand capture" "$(tail -3 "$root/tmp/capture.out")"
fi
check "the stored capture lands in /var/lib/tx_capture, owned by tx_capture" bash -c \
  '[ -n "$(chroot "$1" find /var/lib/tx_capture -type f -user tx_capture -path "*pkg*" | head -1)" ]' _ "$root"
check "capture started and stopped are in the operator's log" bash -c \
  'grep -q "^<6>capture started: on lo for root@127.0.0.1$" "$1" && grep -q "^<6>capture stopped: on lo for root@127.0.0.1 (.*5 packets accepted" "$1"' _ "$root/tmp/server.err"

check "a continuous capture starts" console ccap start --task pkg --console c1 -i lo -f udp
traffic
sleep 3
# A continuous capture outlives a restart of the service and is taken up again by its agent.
stop_server
check "SIGTERM stops the server with status 0" test $? -eq 0
start_server
check "the restarted server takes the continuous capture up again" grep -q \
  "^<5>continuous capture restarted: task pkg console c1 on lo$" "$root/tmp/server.err"
traffic
sleep 2
check "a continuous capture stops" console ccap stop --task pkg --console c1
check "its rolling buffer is in /var/lib/tx_capture" test -d "$root/var/lib/tx_capture/rolling_buffer/pkg/c1"
check "continuous capture stopped is in the operator's log" grep -q "^<6>continuous capture stopped: task pkg console c1 on lo" "$root/tmp/server.err"
check "a continuous capture is deleted" console ccap delete --task pkg --console c1
check "continuous capture deleted is in the operator's log" grep -q "^<5>deleted continuous capture task pkg console c1" "$root/tmp/server.err"

console --host 192.0.2.1 info >"$root/tmp/refused.out" 2>&1
check "a console from 192.0.2.1 is refused (exit 4)" test $? -eq 4
check "the refusal is in the operator's log" grep -q '^<5>refused 192.0.2.1 user "root" at level 1: not admitted by the authentication file$' "$root/tmp/server.err"

# Nothing written outside the state and log directories (and /tmp) since the start.
written=$(cd "$layers/upper" && find . -type f -newer "$root/tmp/before-start" \
  ! -path "./var/lib/tx_capture/*" ! -path "./var/log/tx_capture/*" | head -5)
check "the server writes only in /var/lib/tx_capture and /var/log/tx_capture" test -z "$written"
[ -n "$written" ] && echo "$written"

stop_server
check "SIGTERM stops the restarted server with status 0" test $? -eq 0
check "every operator line carries a priority" bash -c '! grep -qv "^<[0-7]>" "$1"' _ "$root/tmp/server.err"
echo "      operator's log of the run:"
sed 's/^/        /' "$root/tmp/server.err"

# The completion lists the console's own commands and options.
check "bash completes tx_console subcommands" in_root bash -c \
  '. /usr/share/bash-completion/completions/tx_console
   COMP_WORDS=(tx_console cc); COMP_CWORD=1; _tx_console; [ "${COMPREPLY[*]}" = ccap ] || exit 1
   COMP_WORDS=(tx_console ccap st); COMP_CWORD=2; _tx_console; [ "${COMPREPLY[*]}" = "start stop" ] || exit 1
   COMP_WORDS=(tx_console --port 1 capture --co); COMP_CWORD=4; _tx_console; [ "${COMPREPLY[*]}" = --count ]'

# Installing again (an upgrade in place) keeps the administrator's edits and the state.
echo "192.0.2.10 +" >>"$root/etc/tx_capture/capture_auth"
if in_root dpkg -i --force-confold /tmp/package.deb >"$root/tmp/dpkg2.log" 2>&1; then
  pass "installing again over the installed package"
else
  fail "installing again" "$(tail -5 "$root/tmp/dpkg2.log")"
fi
check "an edited authentication file survives it" grep -qx "192.0.2.10 +" "$root/etc/tx_capture/capture_auth"
check "the stored capture survives it" bash -c \
  '[ -n "$(chroot "$1" find /var/lib/tx_capture -type f -path "*pkg*" | head -1)" ]' _ "$root"

if in_root dpkg --purge tx-capture >"$root/tmp/purge.log" 2>&1; then
  pass "dpkg --purge removes the package"
else
  fail "dpkg --purge" "$(tail -5 "$root/tmp/purge.log")"
fi
check "purge removes the tx_capture user and group" bash -c '! chroot "$1" getent passwd tx_capture && ! chroot "$1" getent group tx_capture' _ "$root"
for d in /var/lib/tx_capture /var/log/tx_capture /etc/tx_capture /usr/libexec/tx_capture; do
  check "purge removes $d" test ! -e "$root$d"
done
finish
INNER

if unshare --mount --net --fork --propagation private bash "$work/inner.sh" "$work" "$deb" >"$work/inner.log" 2>&1; then :; fi
cat "$work/inner.log"
inner=$(sed -n 's/^inner: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$work/inner.log")
if [ -n "$inner" ]; then
  passed=$((passed + ${inner% *}))
  failed=$((failed + ${inner#* }))
else
  fail "the throwaway root ran to its end"
fi

# ---- Under systemd ---------------------------------------------------------------------
pid1=$(cat /proc/1/comm 2>/dev/null)
if [ ! -d /run/systemd/system ]; then
  skip "the service under systemd (systemctl, journal, sandbox at run time)" \
    "systemd is not running here (PID 1 is ${pid1:-unknown})"
elif [ "${TX_PACKAGE_TEST_HOST:-0}" != 1 ]; then
  skip "the service under systemd" "systemd runs, but installing on this machine needs TX_PACKAGE_TEST_HOST=1"
else
  if DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >"$work/apt.log" 2>&1; then
    pass "apt installs the package on this machine"
    sleep 2
    check "the service is active" systemctl is-active --quiet tx_capture_server
    check "it runs as tx_capture" test "$(systemctl show -p User --value tx_capture_server)" = tx_capture
    check "the journal shows it listening" bash -c 'journalctl -u tx_capture_server -b --no-pager | grep -q "listening on 0.0.0.0:27401"'
    check "a local console is admitted" timeout 60 tx_console info
    check "the journal shows the admission" bash -c 'journalctl -u tx_capture_server -b --no-pager | grep -q "admitted 127.0.0.1"'
    check "apt purge removes it" bash -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y tx-capture >/dev/null 2>&1'
  else
    fail "apt install on this machine" "$(tail -3 "$work/apt.log")"
  fi
fi

echo "package_test: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
