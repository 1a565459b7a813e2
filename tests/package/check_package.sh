#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a throw-away root (the
# machine's own files are not touched) and checks what a lane needs from it: the program
# in the install folder, the voice prompts beside it, the example configuration, the
# maintainer scripts, and a service unit that systemd-analyze accepts.
#   tests/package/check_package.sh <build folder>
set -euo pipefail

build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dir=home/vorel/Programs/vorel-embedded
unit=lib/systemd/system/zivarar.service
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
for d in systemd sudo gstreamer1.0-nice; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
# The libraries dpkg-shlibdeps found are the ones a cross build names (the sanitizers'
# runtimes of a test build aside).
found=$(tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -E '^lib' | grep -Ev '^lib(asan|ubsan|tsan|lsan)[0-9]' | sort)
listed=$(grep -Ev '^(#|$)' "$src/packaging/library-packages" | sort)
[ "$found" = "$listed" ] || fail "packaging/library-packages differs from dpkg-shlibdeps: $(diff <(echo "$listed") <(echo "$found") | grep '^[<>]' | tr '\n' ' ')"
dpkg-deb -e "$deb" "$tmp/control"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || fail "maintainer script $s missing or not executable"
  sh -n "$tmp/control/$s" || fail "maintainer script $s does not parse"
done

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
extra=$(cd "$root" && find . -type f ! -path "./$dir/*" ! -path "./$unit" | sort)
[ -z "$extra" ] || fail "unexpected files: $extra"

# The service unit.
u="$root/$unit"
[ -f "$u" ] || { fail "$unit missing"; exit 1; }
want=(
  "WorkingDirectory=/$dir" "ExecStart=/$dir/zivarar" "Restart=always" "KillSignal=SIGTERM"
  "User=root" "WantedBy=multi-user.target"
)
for line in "${want[@]}"; do
  grep -qx "$line" "$u" || fail "$unit lacks $line"
done
grep -Eqx 'TimeoutStopSec=[1-9][0-9]*' "$u" || fail "$unit has no bounded TimeoutStopSec"
# systemd's own check, inside the throw-away root so that ExecStart resolves there; the
# units it pulls in (sysinit.target, network-online.target, ...) are copied from this
# machine's systemd.
for d in /lib/systemd/system /usr/lib/systemd/system; do
  [ -d "$d" ] && cp -an "$d/." "$root/lib/systemd/system/"
done
# A directive it cannot parse is only a warning there, so any output fails the check.
if ! systemd-analyze verify --root="$root" "/$unit" >"$tmp/verify.log" 2>&1 || [ -s "$tmp/verify.log" ]; then
  cat "$tmp/verify.log" >&2
  fail "systemd-analyze verify"
fi

if [ "$failures" -ne 0 ]; then
  echo "package check: $failures failure(s)" >&2
  exit 1
fi
echo "package check: ok"
