#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a throw-away root (the
# machine's own files are not touched) and checks what a lane needs from it: the program
# in the install folder, the voice prompts beside it, the example configuration, the
# maintainer scripts, polkit's rule of vorel's system-unit steps, the display
# application's system unit, a confined user unit that systemd-analyze accepts (its
# exposure score printed), and the udev rule of vorel's devices. The maintainer
# scripts then run against a copy of the machine's /etc (real addgroup and adduser) with
# fake udevadm and systemctl first on PATH.
#   tests/package/check_package.sh <build folder>
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dir=home/vorel/Programs/vorel-embedded
unit=usr/lib/systemd/user/zivarar.service
polkit_rule=usr/share/polkit-1/rules.d/60-zivarar.rules
fe_unit=etc/systemd/system/frontend.service
fe_dropin=usr/lib/systemd/system/frontend.service.d/zivarar.conf
rules=usr/lib/udev/rules.d/60-zivarar.rules
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; exit 1; }
debs=("$tmp"/pkg/zivarar_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { fail "no single zivarar_*.deb: ${debs[*]}"; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control data: name, the build machine's architecture, what the program runs or loads.
arch=$(dpkg --print-architecture)
[ "$(dpkg-deb -f "$deb" Package)" = zivarar ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture $(dpkg-deb -f "$deb" Architecture), want $arch"
depends=$(dpkg-deb -f "$deb" Depends)
for d in adduser systemd dbus polkitd gstreamer1.0-nice; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
# The libraries dpkg-shlibdeps found, with those of the WebRTC module built into the
# program (which GStreamer and GLib come from), are the ones a cross build derives from the
# program's and the module's NEEDED entries (the sanitizers' runtimes of a test build
# aside).
sanitizers='^lib(asan|ubsan|tsan|lsan)[0-9]'
found=$(tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -E '^lib' | grep -Ev "$sanitizers" | sort -u)
derived=$(for f in "$build/zivarar" "$build/zivarar_webrtc.so"; do
  cmake -DPROGRAM="$f" -P "$src/cmake/library_depends.cmake" 2>&1
done | grep -Ev "$sanitizers" | sort -u)
[ "$found" = "$derived" ] || fail "library packages derived from the program and its module differ from Depends: $(diff <(echo "$derived") <(echo "$found") | grep '^[<>]' | tr '\n' ' ')"
grep -Eq "(^|, )libgstreamer1.0-0( |,|$)" <<<"$depends" || fail "Depends lacks the WebRTC module's libgstreamer1.0-0: $depends"
dpkg-deb -e "$deb" "$tmp/control"
# The sudo rules of earlier builds go on the upgrade, through dpkg's own helper in each of
# the three scripts it needs.
for s in preinst postinst postrm; do
  grep -qx 'dpkg-maintscript-helper rm_conffile /etc/sudoers.d/zivarar 1.30.0~staging~dateIn zivarar -- "$@"' \
    "$tmp/control/$s" || fail "$s does not remove the old sudo rules"
done
for s in preinst postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || fail "maintainer script $s missing or not executable"
  sh -n "$tmp/control/$s" || fail "maintainer script $s does not parse"
done
# An upgrade must not overwrite a site's edits of the files under /etc.
[ "$(cat "$tmp/control/conffiles" 2>/dev/null)" = "/$fe_unit" ] ||
  fail "conffiles: $(cat "$tmp/control/conffiles" 2>/dev/null)"

# Debian's package checker. Tags kept on purpose:
# - dir-or-file-in-home: the service runs in /home/vorel/Programs/vorel-embedded, where it
#   replaces its own program on an update and installs the companion program, and the
#   display application lives in vorel's folder beside it: that is the lane's layout.
# - systemd-service-in-odd-location: frontend.service is the display application's system
#   unit, which the controller looks for, enables and restarts in /etc/systemd/system.
# - maintainer-script-calls-systemctl: prerm stops vorel's own user unit; Debian's
#   helpers (deb-systemd-invoke) speak only to the system manager. prerm also stops and
#   disables frontend.service, which the controller enabled with systemctl itself, so
#   deb-systemd-helper has no record of it to undo; postrm's daemon-reload after a purge
#   drops that unit.
# - maintainer-script-should-not-use-dpkg-maintscript-helper: the package is made by CPack,
#   not debhelper, so no debian/maintscript writes the calls that remove the old sudo rules;
#   the scripts hold the same calls dh_installdeb would write.
kept='dir-or-file-in-home|systemd-service-in-odd-location|maintainer-script-calls-systemctl|maintainer-script-should-not-use-dpkg-maintscript-helper'
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || true
  tags=$(grep -E '^[EWI]: ' "$tmp/lintian.log" | grep -Ev "^[EWI]: zivarar[^:]*: ($kept) " || true)
  [ -z "$tags" ] || fail "lintian: $tags"
else
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
fi

# Files, unpacked into the throw-away root.
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
[ -x "$root/$dir/zivarar" ] || fail "$dir/zivarar missing or not executable"
# The package's program is the built one, stripped: the same build id.
build_id() { readelf -n "$1" | awk '/Build ID/ {print $3}'; }
[ -n "$(build_id "$build/zivarar")" ] && [ "$(build_id "$root/$dir/zivarar")" = "$(build_id "$build/zivarar")" ] ||
  fail "$dir/zivarar is not the built program"
cmp -s "$root/$dir/config.example.yaml" "$src/config.example.yaml" || fail "$dir/config.example.yaml"
[ ! -e "$root/$dir/config.yaml" ] || fail "the package must not own config.yaml (the lane rewrites it)"
prompts=$(grep -Eo '^  "[a-z_]+\|' "$src/scripts/make-prompts.sh" | tr -d ' "|')
[ -n "$prompts" ] || fail "no prompt names found in make-prompts.sh"
for p in $prompts; do
  f="$root/$dir/media/v2/$p.mp3"
  [ -s "$f" ] || { fail "prompt $p.mp3 missing or empty"; continue; }
  # An MP3 begins with an ID3 tag or a frame sync.
  head -c 3 "$f" | od -An -tx1 | grep -Eq '49 44 33|ff f[2-b]' || fail "$p.mp3 is not an MP3 file"
done
# The update keyring: the package's folder, with what the source tree's holds.
diff -rq "$root/usr/share/zivarar/keys" "$src/packaging/keys" >/dev/null || fail "usr/share/zivarar/keys differs from packaging/keys"
cmp -s "$root/usr/share/zivarar/zivarar-alerts.yml" "$src/packaging/zivarar-alerts.yml" || fail "usr/share/zivarar/zivarar-alerts.yml"
extra=$(cd "$root" && find . -type f ! -path "./$dir/*" ! -path "./$unit" ! -path "./$polkit_rule" ! -path "./$fe_unit" \
  ! -path "./$fe_dropin" ! -path "./$rules" \
  ! -path ./usr/share/doc/zivarar/copyright ! -path ./usr/share/doc/zivarar/changelog.gz \
  ! -path ./usr/share/zivarar/zivarar-alerts.yml ! -path './usr/share/zivarar/keys/*' | sort)
[ -z "$extra" ] || fail "unexpected files: $extra"

# polkit's rule: vorel may restart the display application's unit, start the NFC service
# and reload the manager, nothing else; above all not enable or link unit files, which
# would let a unit file vorel wrote run as root at the next boot.
pr="$root/$polkit_rule"
[ "$(stat -c %a "$pr" 2>/dev/null)" = 644 ] || fail "$polkit_rule missing or not mode 0644"
grep -q 'subject.user !== "vorel") return polkit.Result.NOT_HANDLED' "$pr" || fail "$polkit_rule is not limited to vorel"
granted=$(grep -o '"org\.freedesktop\.[a-z0-9.-]*"' "$pr" | sort -u | tr '\n' ' ')
[ "$granted" = '"org.freedesktop.systemd1.manage-units" "org.freedesktop.systemd1.reload-daemon" ' ] ||
  fail "$polkit_rule names other actions: $granted"
for pair in 'frontend.service" && verb === "restart"' 'nfc.service" && verb === "start"'; do
  grep -qF "unit === \"$pair" "$pr" || fail "$polkit_rule lacks $pair"
done
[ "$(grep -c 'polkit.Result.YES' "$pr")" = 3 ] || fail "$polkit_rule grants more than its three steps"
[ ! -e "$root/etc/sudoers.d" ] || fail "the package ships sudo rules: the controller runs no sudo"

# The display application's folder (handed to vorel by postinst) and system unit, shipped
# because vorel can create neither.
[ -d "$root/home/vorel/Programs/vorel-frontend" ] || fail "home/vorel/Programs/vorel-frontend missing"
grep -q '/home/vorel/Programs/vorel-frontend' "$tmp/control/postinst" || fail "postinst does not hand the display application's folder to vorel"
cmp -s "$root/$fe_unit" "$src/packaging/frontend.service" || fail "$fe_unit"
[ "$(stat -c %a "$root/$fe_unit" 2>/dev/null)" = 644 ] || fail "$fe_unit not mode 0644"
# Enabled by the package before the program is there, the unit is skipped until then.
grep -qx 'ConditionPathIsExecutable=/home/vorel/Programs/vorel-frontend/start.sh' "$root/$fe_dropin" 2>/dev/null ||
  fail "$fe_dropin does not hold the start back until the program is installed"

# The service unit: a user unit of vorel.
u="$root/$unit"
[ -f "$u" ] || { fail "$unit missing"; exit 1; }
want=(
  "WorkingDirectory=/$dir" "ExecStart=/$dir/zivarar" "Restart=always" "KillSignal=SIGTERM"
  "WantedBy=default.target" "Type=notify" "NotifyAccess=main"
)
for line in "${want[@]}"; do
  grep -qx "$line" "$u" || fail "$unit lacks $line"
done
grep -Eqx 'TimeoutStopSec=[1-9][0-9]*' "$u" || fail "$unit has no bounded TimeoutStopSec"
# The controller pings three times per interval while its poller samples: a few seconds.
grep -Eqx 'WatchdogSec=([5-9]|[1-5][0-9])' "$u" || fail "$unit has no watchdog of 5 to 59 s"
! grep -q '^User=' "$u" || fail "$unit is a user unit: no User="
# A lane that ends its run with status 1 (after a failed start-up update, or the pause of
# a lost device) is started again however often that happens: systemd never gives up with
# "start request repeated too quickly", and waits a moment between runs.
grep -qx 'StartLimitIntervalSec=0' "$u" || fail "$unit lets systemd give up restarting: no StartLimitIntervalSec=0"
grep -Eqx 'RestartSec=[1-9][0-9]*' "$u" || fail "$unit has no RestartSec of a second or more"
# The longest pause before such an exit (5 min) comes after READY=1, so it is no start
# timeout; the start itself (the cloud's parameters, the devices) stays within the bound.
grep -Eqx 'TimeoutStartSec=[1-9][0-9]*' "$u" || fail "$unit has no bounded TimeoutStartSec"
# systemd's own check of the user unit. Its ExecStart must resolve: in a private mount
# namespace the throw-away root's /home stands over the machine's (nothing of the
# machine is changed). A user manager needs a runtime folder of its own.
mkdir -m 700 "$tmp/run"
if ! XDG_RUNTIME_DIR="$tmp/run" unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1/home" /home &&
      exec systemd-analyze --user verify "$1/$2"' sh "$root" "$unit" >"$tmp/verify.log" 2>&1 ||
   [ -s "$tmp/verify.log" ]; then
  # A directive it cannot parse is only a warning there, so any output fails the check.
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify"
fi

# The unit's confinement: systemd's own rating of what a taken-over controller could
# reach (0 none, 10 everything), printed, and held at 6.0 or below. The unit file says
# for each setting why it is on or why it cannot be.
XDG_RUNTIME_DIR="$tmp/run" systemd-analyze security --offline=true --user "$u" >"$tmp/security.log" 2>&1 || true
score=$(sed -nE 's/^→ Overall exposure level for [^:]*: ([0-9.]+) .*/\1/p' "$tmp/security.log")
if [ -z "$score" ]; then
  cat "$tmp/security.log" >&2
  fail "systemd-analyze security gave no score"
else
  echo "systemd-analyze security: exposure $score of the unit $unit"
  awk -v s="$score" 'BEGIN { exit !(s <= 6.0) }' || fail "exposure $score of $unit is above 6.0"
fi
grep -qx 'NoNewPrivileges=yes' "$u" || fail "$unit lets the controller gain privileges"

# The udev rule: /dev/gpiomem to the group gpio, the USB printer and QR scanner (whose ids
# come from the cloud at run time) by what they are, each for its group only.
r="$root/$rules"
[ "$(stat -c %a "$r" 2>/dev/null)" = 644 ] || fail "$rules missing or not mode 0644"
for line in 'KERNEL=="gpiomem", GROUP="gpio", MODE="0660"' \
            'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ENV{ID_USB_INTERFACES}=="*:0701??:*", GROUP="plugdev", MODE="0660"' \
            'SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", ENV{ID_USB_INTERFACES}=="*:030101:*", GROUP="plugdev", MODE="0660"'; do
  grep -qxF "$line" "$r" 2>/dev/null || fail "$rules lacks: $line"
done
! grep -Eq 'MODE="0?[0-7]{2}[1-7]"' "$r" || fail "$rules opens a device to every user"
# vorel must end up in every group a rule hands a device to, in dialout (the reader) and
# in audio (the speaker and the microphone).
rule_groups=$( (grep -Eo 'GROUP="[^"]+"' "$r" || true) | cut -d'"' -f2 | sort -u | tr '\n' ' ')

# The maintainer scripts, run for real in a private mount namespace: a copy of the
# machine's /etc (so addgroup and adduser change only the copy), the throw-away root's
# /home, and a /run of its own in which udev and systemd are "running" when a case makes
# /run/udev/control or /run/systemd/system. udevadm and systemctl are fakes that only
# record their calls. Nothing of the machine is changed.
mkdir "$tmp/m" "$tmp/m/etc" "$tmp/m/run" "$tmp/m/fakebin"
cp -a /etc/. "$tmp/m/etc/"
for p in udevadm systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$p" "$tmp/m/calls" >"$tmp/m/fakebin/$p"
  chmod 755 "$tmp/m/fakebin/$p"
done
cat >"$tmp/m/maint.sh" <<'INNER'
set -u
n=0
fail() { echo "FAIL: $*" >&2; n=$((n + 1)); }
mount --make-rprivate / && mount --bind "$ROOT/home" /home && mount --bind "$M/etc" /etc &&
  mount --bind "$M/run" /run || { echo "FAIL: private mounts for the maintainer scripts" >&2; exit 1; }
export PATH="$M/fakebin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
calls=$M/calls
dir=/$DIR
run() {
  : >"$calls"
  DPKG_MAINTSCRIPT_NAME=$1 DPKG_MAINTSCRIPT_PACKAGE=zivarar sh "$CONTROL/$1" "${@:2}" >>"$M/maint.log" 2>&1 ||
    fail "$* ended with status $?"
}
called() { grep -qxF "$1" "$calls"; }
member() { id -nG vorel 2>/dev/null | tr ' ' '\n' | grep -qx "$1"; }

# A fresh Debian 12: no group gpio (plugdev taken away too), vorel not made yet.
for g in gpio plugdev; do getent group "$g" >/dev/null && groupdel "$g"; done
getent passwd vorel >/dev/null && userdel vorel
run postinst configure
for g in gpio dialout plugdev audio; do
  gid=$(getent group "$g" | cut -d: -f3)
  [ -n "$gid" ] || { fail "postinst did not make the group $g"; continue; }
  [ "$gid" -lt 1000 ] || fail "group $g is not a system group (gid $gid)"
done

# vorel made after the package, udev running: vorel joins the groups, owns its folders,
# and udev reads the new rule and applies it to the devices there now.
useradd -l -M -d /home/vorel -s /bin/sh vorel
mkdir -p /run/udev && : >/run/udev/control
run postinst configure
for g in $RULE_GROUPS dialout audio; do
  member "$g" || fail "postinst did not add vorel to $g (groups: $(id -nG vorel))"
done
for f in "$dir" "$dir/zivarar" "$dir/media/v2" /home/vorel/Programs/vorel-frontend; do
  [ "$(stat -c %U "$f")" = vorel ] || fail "postinst did not hand $f to vorel"
done
# vorel's home, which dpkg made for root before vorel existed, is handed to vorel (only
# the home and Programs: the package's own folders are handed over above).
for f in /home/vorel /home/vorel/Programs; do
  [ "$(stat -c %U "$f")" = vorel ] || fail "postinst did not hand $f to vorel"
done
grep -q "zivarar: /home/vorel belonged to root" "$M/maint.log" || fail "postinst did not say it handed /home/vorel to vorel"
called "udevadm control --reload-rules" || fail "postinst did not reload the udev rules: $(cat "$calls")"
grep -q '^udevadm trigger' "$calls" || fail "postinst did not apply the rules to present devices"

# A second configure (dpkg-reconfigure, an upgrade) changes nothing.
cp /etc/group /etc/gshadow "$M/"
run postinst configure
cmp -s /etc/group "$M/group" && cmp -s /etc/gshadow "$M/gshadow" || fail "a second postinst changed the groups"

# Without a running udev (a chroot, a container) udevadm is left alone.
rm -rf /run/udev
run postinst configure
! grep -q '^udevadm' "$calls" || fail "postinst ran udevadm without a running udev: $(cat "$calls")"

# The display application's unit is enabled (the controller may restart it, not enable
# it) at the first install and on the upgrade from the builds whose controller enabled it
# through sudo; a later upgrade leaves a site's choice alone.
run preinst install
run postinst configure
called "systemctl enable frontend.service" || fail "postinst did not enable frontend.service: $(cat "$calls")"
run preinst upgrade 1.30.0~staging~dateIn
run postinst configure 1.30.0~staging~dateIn
called "systemctl enable frontend.service" || fail "the upgrade from the sudo build did not enable frontend.service"
run postinst configure 1.31.0
! called "systemctl enable frontend.service" || fail "a later upgrade enabled frontend.service again"

# prerm: a removal stops and disables both units; an upgrade leaves them running.
mkdir -p /run/systemd/system
run prerm upgrade 1.30.0
! grep -q 'frontend\|zivarar' "$calls" || fail "prerm upgrade touched a unit: $(cat "$calls")"
run prerm remove
called "systemctl disable --now frontend.service" || fail "prerm remove did not stop frontend.service: $(cat "$calls")"
called "systemctl --user -M vorel@ disable --now zivarar.service" || fail "prerm remove did not stop zivarar.service"

# postrm: a purge deletes config.yaml and its unfinished rewrites (the cloud password, the
# command token), removing a link vorel planted there, not what it points at, and a
# folder of such a name does not fail it; the settlement records, the companion
# program's file, the logs and the rest stay.
kept="log_deduct/2026-12-16:G01.csv log_failed_transaction.csv .log_failed_transaction.csv.Qw3rTy
  log_files/2026-12-16:G01.txt log_STI/2026-12-16:G01.txt version_zivarar.txt vazozir2 zivarar_1.29.0"
secret="config.yaml .config.yaml.Ab12Cd"
for f in $kept $secret; do mkdir -p "$(dirname "$dir/$f")" && echo "password: s3cret" >"$dir/$f"; done
echo keep >"$M/victim"
ln -s "$M/victim" "$dir/.config.yaml.Lk9x2Q"
mkdir "$dir/.config.yaml.D1r5Xz"
run postrm remove
[ -f "$dir/config.yaml" ] || fail "postrm remove deleted config.yaml (only a purge may)"
run postrm purge
for f in $secret .config.yaml.Lk9x2Q; do
  [ ! -e "$dir/$f" ] && [ ! -L "$dir/$f" ] || fail "postrm purge left $f"
done
[ -f "$M/victim" ] || fail "postrm purge followed a link out of the install folder"
for f in $kept; do
  [ -f "$dir/$f" ] || fail "postrm purge deleted $f"
done
run postrm purge

# --- The operating guide's install steps: the sh blocks of docs/operating.md marked
# <!-- package-check -->, in order, in one shell as a technician types them, on a board
# where neither vorel nor the package's groups exist yet and the package's files are
# unpacked (owned by root, as dpkg leaves them). apt, loginctl and editor are fakes that
# record their calls; apt's install of ./zivarar_*.deb runs the package's postinst, and
# the Prometheus steps find the group the prometheus package makes.
userdel vorel 2>/dev/null; for g in gpio plugdev; do getent group "$g" >/dev/null && groupdel "$g"; done
chown -hR root:root /home/vorel
getent group prometheus >/dev/null || groupadd --system prometheus
mkdir -p /etc/prometheus "$M/guidebin" "$M/guidedir"
for p in apt loginctl editor; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$p" "$calls" >"$M/guidebin/$p"
done
printf 'for a; do case "$a" in ./zivarar_*.deb) DPKG_MAINTSCRIPT_NAME=postinst DPKG_MAINTSCRIPT_PACKAGE=zivarar exec sh "%s/postinst" configure;; esac; done\n' "$CONTROL" >>"$M/guidebin/apt"
chmod 755 "$M/guidebin"/*
awk '/^<!-- package-check -->$/ {mark = 1; next}
     mark && /^```sh$/ {copy = 1; mark = 0; next}
     copy && /^```$/ {copy = 0; next}
     copy {print}
     {mark = 0}' "$GUIDE" >"$M/guide.sh"
grep -q 'zivarar_.*\.deb' "$M/guide.sh" || fail "docs/operating.md marks no block that installs the package"
: >"$calls"
(cd "$M/guidedir" && PATH="$M/guidebin:$PATH" bash -e "$M/guide.sh") >>"$M/maint.log" 2>&1 ||
  fail "the operating guide's steps ended with status $?"
for g in $RULE_GROUPS dialout audio systemd-journal; do
  member "$g" || fail "after the guide's steps vorel is not in $g (groups: $(id -nG vorel))"
done
for f in /home/vorel /home/vorel/Programs "$dir" "$dir/zivarar"; do
  [ "$(stat -c %U "$f")" = vorel ] || fail "after the guide's steps $f is not vorel's"
done
[ "$(stat -c '%U %a' "$dir/config.yaml" 2>/dev/null)" = "vorel 600" ] || fail "the guide's config.yaml is not vorel's with mode 0600"
token=$(sed -n 's/^command_token: "\([0-9a-f]\{64\}\)"$/\1/p' "$dir/config.yaml" 2>/dev/null)
[ -n "$token" ] || fail "the guide's config.yaml has no command_token of 64 hex digits"
[ "$(stat -c '%U:%G %a' /etc/prometheus/zivarar-token 2>/dev/null)" = "root:prometheus 640" ] &&
  [ "$(cat /etc/prometheus/zivarar-token)" = "$token" ] || fail "the guide's token file is not the lane's token, root:prometheus 0640"
for c in "apt update" "loginctl enable-linger vorel" "systemctl --user -M vorel@ enable --now zivarar.service"; do
  called "$c" || fail "the guide's steps did not run '$c': $(cat "$calls")"
done
grep -Eq '^apt install .*\./zivarar_[^ ]+\.deb' "$calls" || fail "the guide's steps did not install the package with apt"
exit "$n"
INNER
rc=0
ROOT="$root" M="$tmp/m" CONTROL="$tmp/control" DIR="$dir" RULE_GROUPS="$rule_groups" GUIDE="$src/docs/operating.md" \
  unshare -m bash "$tmp/m/maint.sh" || rc=$?
if [ "$rc" -ne 0 ]; then
  cat "$tmp/m/maint.log" >&2 2>/dev/null || true
  failures=$((failures + rc))
fi

if [ "$failures" -ne 0 ]; then
  echo "package check: $failures failure(s)" >&2
  exit 1
fi
echo "package check: ok"
