#!/usr/bin/env bash
# The packaged lane on a virtual board: a Debian 12 amd64 virtual machine (qemu) with the
# lane's .deb installed as the operating guide (docs/operating.md) tells a technician (user vorel, linger, the unit
# enabled), systemd as its service manager with the unit's watchdog, and the virtual
# lane's peers (zivarar-board: cloud, display, bridge, GPIO register file, printer, QR
# scanner, card reader emulator, companion) beside it in a unit of their own. The host
# reaches the machine only through qemu's user networking (restrict=on) forwarded to
# 127.0.0.1.
#
#   scripts/virtual-board.sh           the full run: boot, watchdog, 50 power cuts, a boot
#                                      with the clock at 2020, the file system checked
#   scripts/virtual-board.sh --short   boot, watchdog and 3 power cuts (a few minutes)
#   options: --cuts N (power cuts), --keep (leave the work folder), --image (build only)
#
# It builds the controller and the board's peers (Release, build-board/), the package,
# and once the disk image's base (mmdebstrap, cached in build-board/image/ until the
# package's dependencies change). Each power cut kills qemu with SIGKILL at a random
# moment of a card exit (every third one between the reader's charge and the lane
# hearing of it: the reader holds its answer), boots again, waits for the lane to serve
# and lets the vehicle leave. At the end the ledger over all cuts (the reader's charges
# against settlement rows, failed-transaction rows, the payment journal and the cloud's
# gate-outs, all synced to the guest's disk before they are answered): lost 0, charged
# twice 0, every file parses, and e2fsck finds the disk clean. Exit status 0 when all of
# that holds.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

cuts=50
short=0
keep=0
image_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=1; cuts=3 ;;
    --cuts) cuts=$2; shift ;;
    --keep) keep=1 ;;
    --image) image_only=1 ;;
    *) echo "usage: scripts/virtual-board.sh [--short] [--cuts N] [--keep] [--image]" >&2; exit 2 ;;
  esac
  shift
done
[ "$(id -u)" -eq 0 ] || { echo "virtual-board: run as root (mmdebstrap, the image's owners)" >&2; exit 1; }

bash scripts/install-deps.sh board

build=$src/build-board
cache=$build/image
mkdir -p "$cache"
log() { printf '[board %(%H:%M:%S)T] %s\n' -1 "$*"; }

# --- the program, its peers and the package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZIVARAR_SANITIZE=OFF -DZIVARAR_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target zivarar zivarar_webrtc zivarar-board prompts
rm -rf "$build/pkg"
(cd "$build" && cpack -G DEB -B "$build/pkg" >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/pkg/zivarar_*.deb)
log "package $(basename "$deb")"

# --- the base image: Debian 12 with systemd, udev, the kernel and the package's
# dependencies (the package itself goes in at each run). Cached by what it holds.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | grep -v '^$' | sort -u | tr '\n' ',')
base_pkgs="systemd-sysv,udev,dbus,libpam-systemd,sudo,linux-image-amd64,initramfs-tools,e2fsprogs,kmod,procps,iproute2,libcpp-httplib0.11,libbrotli1,${depends%,}"
base_version=2  # raise when the base's making changes
key=$(printf '%s\n' "$base_pkgs" "$base_version" | sha256sum | cut -c1-16)
base=$cache/base-$key
if [ ! -d "$base" ]; then
  log "building the base image (mmdebstrap; a few minutes, once)"
  rm -rf "$cache"/base-*
  # The root's fstab entry before the initramfs is made, so that it checks the root file
  # system at each boot (after a power cut: the journal replayed, or a repair) as an
  # installed Debian does.
  mmdebstrap --variant=minbase --include="$base_pkgs" --skip=cleanup/apt/lists \
    --customize-hook='printf "/dev/vda / ext4 rw,errors=remount-ro 0 1\n" >"$1/etc/fstab"' \
    --customize-hook='chroot "$1" update-initramfs -u -k all' \
    bookworm "$base.part" \
    http://deb.debian.org/debian >"$cache/mmdebstrap.log" 2>&1 || { tail -30 "$cache/mmdebstrap.log" >&2; exit 1; }
  mv "$base.part" "$base"
fi
[ "$image_only" -eq 1 ] && { log "base image: $base"; exit 0; }

work=$(mktemp -d /tmp/zivarar-board-XXXXXX)
qemu_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill -9 "$qemu_pid" 2>/dev/null || true
  if [ "$keep" -eq 1 ]; then log "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- this run's disk: the base, then the package installed as the operating guide says
root=$work/root
mkdir "$root"
cp -a "$base/." "$root/"
cp "$deb" "$root/tmp/"
install -m 755 "$build/zivarar-board" "$root/usr/local/bin/zivarar-board"
echo board >"$root/etc/hostname"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\n' >"$root/etc/fstab"
mkdir -p "$root/etc/systemd/network"
printf '[Match]\nName=en*\n[Network]\nDHCP=yes\n' >"$root/etc/systemd/network/10-wired.network"
# The board's peers: a unit of their own, ready before vorel's service manager starts the
# lane (they write its config.yaml and the unit's drop-in first).
cat >"$root/etc/systemd/system/zivarar-board.service" <<'UNIT'
[Unit]
Description=The virtual board's peers of the lane (cloud, display, GPIO, reader, ...)
Before=user@1000.service
[Service]
Type=notify
NotifyAccess=main
User=vorel
StateDirectory=zivarar-board
Environment=XDG_RUNTIME_DIR=/run/user/1000
ExecStart=/usr/local/bin/zivarar-board --state /var/lib/zivarar-board --install /home/vorel/Programs/vorel-embedded --listen 0.0.0.0:7700
AmbientCapabilities=CAP_SYS_TIME
[Install]
WantedBy=multi-user.target
UNIT
# The display application and the companion program are not part of this test: units
# that stay up in their place, so the lane finds them running (the package enables the
# display application's unit; its start script stands there as if installed). The NFC
# service is a stand-in the lane itself must start, through polkit, from its confined unit.
mkdir -p "$root/etc/systemd/system/frontend.service.d"
printf '[Service]\nExecStart=\nExecStart=/bin/sleep infinity\n' >"$root/etc/systemd/system/frontend.service.d/board.conf"
printf '[Unit]\nDescription=NFC service stand-in\n[Service]\nExecStart=/bin/sleep infinity\n' >"$root/etc/systemd/system/nfc.service"
cat >"$root/tmp/setup.sh" <<'SETUP'
set -e
adduser --disabled-password --gecos '' vorel >/dev/null
apt-get install -y -qq --no-install-recommends /tmp/zivarar_*.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; exit 1; }
adduser vorel systemd-journal >/dev/null
mkdir -p /var/lib/systemd/linger && touch /var/lib/systemd/linger/vorel      # loginctl enable-linger vorel
u=/home/vorel/.config/systemd/user
mkdir -p "$u/default.target.wants"
ln -sf /usr/lib/systemd/user/zivarar.service "$u/default.target.wants/zivarar.service"   # systemctl --user enable
printf '[Unit]\nDescription=companion stand-in\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=default.target\n' >"$u/vazozir2.service"
ln -sf ../vazozir2.service "$u/default.target.wants/vazozir2.service"
chown -R vorel: /home/vorel/.config
printf '#!/bin/sh\nexec sleep infinity\n' >/home/vorel/Programs/vorel-frontend/start.sh
chmod 755 /home/vorel/Programs/vorel-frontend/start.sh
chown vorel: /home/vorel/Programs/vorel-frontend/start.sh
systemctl is-enabled --quiet frontend.service || { echo "the package did not enable frontend.service"; exit 1; }
systemctl enable zivarar-board.service systemd-networkd.service >/dev/null 2>&1
# The run ends with a clean power-off that the board asks for.
echo 'vorel ALL=(root) NOPASSWD: /usr/bin/systemctl poweroff' >/etc/sudoers.d/zivarar-board
passwd -d root >/dev/null
SETUP
for m in proc sys dev; do mount --bind "/$m" "$root/$m"; done
chroot "$root" sh /tmp/setup.sh || { for m in proc sys dev; do umount "$root/$m"; done; exit 1; }
for m in proc sys dev; do umount "$root/$m"; done
rm -f "$root"/tmp/*.deb "$root/tmp/setup.sh"
cp "$root"/boot/vmlinuz-* "$work/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/initrd"
disk=$work/disk.img
truncate -s 4G "$disk"
mkfs.ext4 -q -F -L board -d "$root" "$disk"
rm -rf "$root"

# --- the machine
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
api=http://127.0.0.1:$port
boots=0
accel=tcg
if [ -e /dev/kvm ] && [ ! -f "$cache/kvm-hangs" ] && [ ! -f "$cache/kvm-works" ]; then probe_kvm=1; else probe_kvm=0; fi
[ -f "$cache/kvm-works" ] && accel=kvm

boot() {  # [rtc base]
  boots=$((boots + 1))
  local rtc=${1:-utc}
  qemu-system-x86_64 -accel "$accel" -smp 2 -m 1024 -display none -no-reboot \
    -kernel "$work/vmlinuz" -initrd "$work/initrd" \
    -append "root=/dev/vda ro console=ttyS0 loglevel=7 systemd.show_status=0" \
    -drive "file=$disk,if=virtio,format=raw,cache=writeback" \
    -netdev "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:7700" \
    -device virtio-net-pci,netdev=n0,romfile= \
    -rtc "base=$rtc" \
    -serial "file:$work/console-$boots.log" >"$work/qemu-$boots.log" 2>&1 &
  qemu_pid=$!
  boot_t0=$(date +%s.%N)
}
cut_power() {
  kill -9 "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=""
}
get() { curl -s --max-time "${2:-20}" "$api$1" || true; }
post() { curl -s --max-time "${2:-200}" -X POST -d '' "$api$1" || true; }
field() { python3 -c 'import json,sys
try: d=json.load(sys.stdin)
except Exception: d={}
v=d
for k in sys.argv[1].split("."): v=v.get(k,"") if isinstance(v,dict) else ""
print(str(v).lower() if isinstance(v,bool) else v)' "$1"; }
since() { python3 -c "import sys,time; print('%.1f' % (time.time()-float(sys.argv[1])))" "$1"; }
# Waits until the lane's unit is active and its status line says it serves.
wait_serving() {  # timeout seconds
  local deadline=$(( $(date +%s) + $1 )) s
  while [ "$(date +%s)" -lt "$deadline" ]; do
    s=$(get /status 5 || true)
    if [ "$(field ActiveState <<<"$s")" = active ] && grep -q 'serving' <<<"$(field StatusText <<<"$s")"; then
      last_status=$s
      return 0
    fi
    [ -n "$qemu_pid" ] && ! kill -0 "$qemu_pid" 2>/dev/null && return 1
    sleep 0.5
  done
  return 1
}
report=$work/report.txt
say() { log "$*"; echo "$*" >>"$report"; }
fail=0

if [ "$probe_kvm" -eq 1 ]; then
  accel=kvm
  boot
  if wait_serving 60; then touch "$cache/kvm-works"; else touch "$cache/kvm-hangs"; accel=tcg; cut_power; fi
  boots=0
fi
log "accelerator: $accel"

# 1. Boot to the lane serving.
[ -n "$qemu_pid" ] || boot
wait_serving 300 || { say "FAIL: the lane did not serve after the first boot"; tail -40 "$work/console-$boots.log"; exit 1; }
say "boot to serving: $(since "$boot_t0") s on the wall clock (guest uptime $(field uptime <<<"$last_status") s, accelerator $accel)"
say "  status: $(field StatusText <<<"$last_status")"
# The confined controller (no sudo, no new privileges) started a system unit through
# polkit's rule at its start.
for _ in $(seq 1 20); do [ "$(field nfc <<<"$(get /status 5)")" = active ] && break; sleep 0.5; done
if [ "$(field nfc <<<"$(get /status 5)")" = active ]; then
  say "nfc.service: started by the confined controller through polkit"
else
  say "FAIL: nfc.service is not active: the confined controller could not start it"; fail=1
fi
# polkit's rule for vorel: the lane's own steps pass, the others are refused.
p=$(post /polkit 120)
say "  polkit for vorel: $p"
[ "$(field daemon-reload <<<"$p")" = ok ] && [ "$(field 'restart frontend' <<<"$p")" = ok ] &&
  [ "$(field 'enable frontend' <<<"$p")" != ok ] && [ "$(field 'stop frontend' <<<"$p")" != ok ] ||
  { say "FAIL: polkit's rule lets vorel do other than the lane's steps"; fail=1; }
# ... and the kernel holds it confined as the unit says.
c=$(get /status 5)
conf="NoNewPrivs $(field confinement.NoNewPrivs <<<"$c"), Seccomp $(field confinement.Seccomp <<<"$c"), own user namespace $(field confinement.user_ns_own <<<"$c"), own mount namespace $(field confinement.mnt_ns_own <<<"$c")"
say "  confinement of the controller: $conf"
[ "$conf" = "NoNewPrivs 1, Seccomp 2, own user namespace yes, own mount namespace yes" ] ||
  { say "FAIL: the controller is not confined as its unit says"; fail=1; }

# 2. The watchdog: the controller stopped with SIGSTOP is restarted by systemd.
pid=$(field MainPID <<<"$last_status")
restarts=$(field NRestarts <<<"$last_status")
t0=$(date +%s.%N)
[ "$(post /stop-controller | field stopped)" = true ] || { say "FAIL: could not stop the controller"; fail=1; }
while :; do
  s=$(get /status 5 || true)
  if [ "$(field MainPID <<<"$s")" != "$pid" ] && [ "$(field MainPID <<<"$s")" != 0 ] && grep -q serving <<<"$(field StatusText <<<"$s")"; then break; fi
  if [ "$(since "$t0" | cut -d. -f1)" -gt 120 ]; then say "FAIL: no restart within 120 s of SIGSTOP"; fail=1; break; fi
  sleep 0.5
done
why=$(get /journal?lines=300 | grep -E 'Watchdog timeout|watchdog|Main process exited' | head -3 | sed 's/^[^:]*: //' | tr '\n' ' ' || true)
say "watchdog: SIGSTOP to serving again in $(since "$t0") s (WatchdogSec=10, RestartSec=3); restarts $restarts -> $(field NRestarts <<<"$s"); journal: $why"

# 3. One card exit uncut: how long an exit takes here (the cuts fall within that span).
t0=$(date +%s.%N)
r=$(post /exit)
exit_t=$(since "$t0")
[ "$(field closed <<<"$r")" = true ] || { say "FAIL: an uncut card exit did not finish: $r"; fail=1; }
say "a card exit, uncut: $exit_t s (arrival to standby again)"

# 4. Power cuts during card exits.
left=0 stayed=0 none=0
for i in $(seq 1 "$cuts"); do
  t0=$(date +%s.%N)
  if [ $((i % 3)) -eq 0 ]; then
    mode=charge
    r=$(post "/exit?cut=charge")
    [ "$(field charged <<<"$r")" = true ] || { say "cut $i: FAIL: no charge to cut after: $r"; fail=1; }
    cut_power
    at="between the reader's charge and the lane hearing of it"
  else
    mode=any
    r=$(post "/exit?cut=any")
    delay=$(python3 -c 'import random,sys; print("%.2f" % random.uniform(0.1, float(sys.argv[1])))' "$exit_t")
    sleep "$delay"
    cut_power
    at="${delay} s into the exit"
  fi
  boot
  if ! wait_serving 300; then say "cut $i: FAIL: the lane did not serve again"; fail=1; tail -30 "$work/console-$boots.log"; break; fi
  up=$(since "$boot_t0")
  res=$(post /resume 260)
  if [ "$(field vehicle <<<"$res")" = none ]; then
    none=$((none + 1)); how="none on the lane (its exit had not begun or was over)"
  elif [ "$(field left <<<"$res")" = true ]; then
    left=$((left + 1)); how="left"
  else
    stayed=$((stayed + 1)); how="stayed ($(field error <<<"$res"))"; fail=1
  fi
  # The kernel's own word on the disk at this boot: a journal replayed is expected after
  # a cut; an ext4 error is a fault.
  disk_says=$(grep -acE 'recovering journal|EXT4-fs \(vda\): recovery complete' "$work/console-$boots.log" || true)
  if grep -aqiE 'UNEXPECTED INCONSISTENCY|FILE SYSTEM WAS MODIFIED|Clearing orphaned|Deleted inode' "$work/console-$boots.log"; then
    say "cut $i: the boot's fsck: $(grep -aiE 'INCONSISTENCY|MODIFIED|orphaned|Deleted inode' "$work/console-$boots.log" | head -3 | tr '\n' ' ')"
  fi
  if grep -aqE 'EXT4-fs error|EXT4-fs warning' "$work/console-$boots.log"; then
    say "cut $i: FAIL: $(grep -aE 'EXT4-fs (error|warning)' "$work/console-$boots.log" | head -3)"; fail=1
  fi
  say "cut $i ($mode, $at): serving again $up s after power-on; vehicle $how; journal replays $disk_says; cycle $(since "$t0") s"
done
say "vehicles after the cuts: $left left, $none none on the lane, $stayed stayed"

# 5. A boot with the clock at 2020 (no battery), stepped to the real time once serving.
if [ "$short" -eq 0 ]; then
  cut_power
  boot 2020-01-01T00:00:00
  if wait_serving 300; then
    say "boot at 2020: serving, guest clock $(date -u -d @"$(field epoch <<<"$last_status")" '+%F %T') UTC"
    post "/clock?epoch=$(date +%s)" >/dev/null
    t0=$(date +%s.%N)
    r=$(post /exit)
    say "  clock stepped to now; a card exit then: $(field charged <<<"$r") charged, barrier $(field opened <<<"$r"), closed $(field closed <<<"$r") in $(since "$t0") s"
    [ "$(field closed <<<"$r")" = true ] || fail=1
  else
    say "FAIL: the lane did not serve when booted at 2020"; fail=1
  fi
fi

# 6. The ledger over every cut, then a clean power-off and the file system checked.
ledger=$(get /ledger 60)
say "ledger: $ledger"
for k in lost charged_twice unreadable_lines unreadable_csv_files; do
  [ "$(field "$k" <<<"$ledger")" = 0 ] || { say "FAIL: $k is $(field "$k" <<<"$ledger")"; fail=1; }
done
# A clean power-off, then the disk as the last boot's journal recovery and shutdown left it.
post /poweroff 10 >/dev/null || true
for _ in $(seq 1 240); do kill -0 "$qemu_pid" 2>/dev/null || break; sleep 0.5; done
cut_power
if fsck_out=$(e2fsck -fn "$disk" 2>&1); then
  say "e2fsck -fn after the last shutdown: clean ($(tail -1 <<<"$fsck_out"))"
else
  say "FAIL: e2fsck -fn found faults:"; say "$(head -20 <<<"$fsck_out")"; fail=1
fi
lost_found=$(debugfs -R 'ls -p /lost+found' "$disk" 2>/dev/null | awk -F/ '$3 != 0 && $6 != "." && $6 != ".."' | grep -c . || true)
say "lost+found entries: $lost_found"
[ "$lost_found" = 0 ] || fail=1

echo
cat "$report"
[ "$fail" -eq 0 ] && { echo "virtual board passed"; exit 0; }
echo "virtual board FAILED"; exit 1
