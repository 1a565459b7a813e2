#!/usr/bin/env bash
# Builds the controller for the lane's ARM64 board on this (amd64) machine and runs it
# under qemu-user:
#   1. sets up Debian's cross compiler, qemu-user with a binfmt handler (arm64 programs
#      start like native ones, also when a test starts the controller as a child) and an
#      arm64 system root: the Debian arm64 packages the build links, unpacked by
#      mmdebstrap into $ZIVARAR_ARM64_SYSROOT (default /var/cache/zivarar/arm64-sysroot).
#      Installing them beside the machine's own packages (multiarch) does not work on
#      Debian 12: yaml-cpp's and GStreamer's development packages cannot be installed for
#      two architectures at once, and apt would swap out the amd64 ones the native build
#      needs. Idempotent: nothing is fetched when everything is there;
#   2. cross-builds with cmake/aarch64-linux-gnu.cmake into build-arm64 (Release;
#      build-arm64-unit with --quick);
#   3. runs the tests under qemu: by default every test but the lane scenarios, plus one
#      lane scenario (an entry-lane vehicle through the real arm64 binary); with --quick
#      only the pure unit tests (what CI runs);
#   4. measures the arm64 controller's start-up time and resident memory under qemu
#      (bench_spine's BM_Startup; not with --quick);
#   5. builds the arm64 package (build-arm64/zivarar_<version>_arm64.deb), not with --quick.
# Each step's wall-clock time is printed at the end. --setup-only stops after step 1,
# --build-only after step 2.
#   bash scripts/arm64.sh [--quick] [--setup-only | --build-only]
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
setup_only=0
build_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --setup-only) setup_only=1 ;;
    --build-only) build_only=1 ;;
    *) echo "usage: $0 [--quick] [--setup-only | --build-only]" >&2; exit 2 ;;
  esac
done

BUILD_DIR=build-arm64
# The lane scenario run under qemu in the full form.
LANE_SCENARIO='EntryLane.FullCycleFromArrivalToStandby'
# Left out under qemu: the lane scenarios (each runs the controller as a child process,
# slow there), the missing-program cases (qemu-user's vfork cannot report a failed exec:
# the child ends with 127 instead) and the intercom call (a WebRTC peer in a network
# namespace).
SKIPPED='^((DisplayLane|EntryLane|ExitLane|GpioLane|IntercomLane|RemoteLane|LaneSoundness|LaneStartup|IntercomCall)[.]|RunCommand.OutcomesOfAProgram$|JournalQuery.MissingJournalctlIsAnError$)'

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

timings=()
step_start=0
begin() { step_start=$(date +%s); echo "arm64: $1"; }
end() { timings+=("$1 $(( $(date +%s) - step_start )) s"); }

# --- 1. toolchain, libraries, qemu ------------------------------------------------
begin "setup"
bash scripts/install-deps.sh   # native tools: cmake, pkg-config, espeak-ng/sox/lame for the prompts

HOST_PACKAGES=(crossbuild-essential-arm64 qemu-user-static mmdebstrap file)
# The system root: what the build links and the tests load at run time.
SYSROOT_PACKAGES=(
  libc6-dev libstdc++-12-dev
  libcurl4-openssl-dev libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev
  libfmt-dev libusb-1.0-0-dev libopus-dev portaudio19-dev libmpg123-dev libasound2-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  libgtest-dev libgmock-dev libbenchmark-dev
)
SYSROOT=${ZIVARAR_ARM64_SYSROOT:-/var/cache/zivarar/arm64-sysroot}

missing=()
for p in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "arm64: installing ${missing[*]}"
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# binfmt handler for arm64 programs; the package's own registration (systemd-binfmt)
# does not run on a machine without systemd. The F flag keeps the interpreter open, so
# it also works inside the tests' mount namespaces.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  conf=/usr/lib/binfmt.d/qemu-aarch64.conf
  [ -r "$conf" ] || { echo "arm64: $conf missing (qemu-user-static)" >&2; exit 1; }
  grep -v '^#' "$conf" | $SUDO tee "$binfmt/register" >/dev/null
fi

# The system root is made again only when its package list changed; it is built beside
# the old one and swapped in whole, so an interrupted run leaves no half root behind.
stamp="$(IFS=,; echo "${SYSROOT_PACKAGES[*]}")"
if [ "$(cat "$SYSROOT/.zivarar-packages" 2>/dev/null)" != "$stamp" ]; then
  echo "arm64: making the arm64 system root in $SYSROOT"
  sources=/etc/apt/sources.list.d/debian.sources
  [ -r "$sources" ] || sources=/etc/apt/sources.list
  $SUDO rm -rf "$SYSROOT.new"
  $SUDO mkdir -p "$(dirname "$SYSROOT")"
  $SUDO mmdebstrap --quiet --mode=root --variant=extract --architectures=arm64 \
    --include="$stamp" bookworm "$SYSROOT.new" "$sources"
  # qemu looks up every absolute path in the system root first: its device nodes would
  # stand in for the machine's (/dev/ptmx of an unmounted devpts: no pseudo-terminals).
  $SUDO rm -rf "$SYSROOT.new/dev"
  echo "$stamp" | $SUDO tee "$SYSROOT.new/.zivarar-packages" >/dev/null
  $SUDO rm -rf "$SYSROOT"
  $SUDO mv "$SYSROOT.new" "$SYSROOT"
fi
# qemu takes the arm64 loader and libraries from the system root (also for the
# controller a test starts through binfmt).
export QEMU_LD_PREFIX="$SYSROOT"
end setup
[ "$setup_only" -eq 1 ] && { printf '  %s\n' "${timings[@]}"; exit 0; }

# --- 2. cross build ---------------------------------------------------------------
begin "build"
if [ "$quick" -eq 1 ]; then
  BUILD_DIR=build-arm64-unit
  options=(-DZIVARAR_UNIT_TESTS_ONLY=ON)
  targets=(zivarar_tests)
else
  options=(-DZIVARAR_UNIT_TESTS_ONLY=OFF -DZIVARAR_BENCH=ON)
  targets=(zivarar zivarar-sim zivarar_tests prompts bench_spine)
fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DZIVARAR_ARM64_SYSROOT="$SYSROOT" -DCMAKE_BUILD_TYPE=Release -DZIVARAR_SANITIZE=OFF \
  "${options[@]}"
cmake --build "$BUILD_DIR" -j2 --target "${targets[@]}"
end build
[ "$build_only" -eq 1 ] && { printf '  %s\n' "${timings[@]}"; exit 0; }

# --- 3. tests under qemu ----------------------------------------------------------
begin "tests"
file "$BUILD_DIR/zivarar" | grep -q 'ARM aarch64' || { echo "arm64: $BUILD_DIR/zivarar is not an arm64 program" >&2; exit 1; }
cd "$BUILD_DIR"
if [ "$quick" -eq 1 ]; then
  ctest --output-on-failure -j2   # the build holds only the unit tests
else
  ctest --output-on-failure -j2 -E "$SKIPPED"
  ctest --output-on-failure -R "^${LANE_SCENARIO}\$"
fi
cd ..
end tests

# Start-up time and resident memory of the arm64 controller under qemu (the figures
# include qemu's own work and memory: for the trend only).
if [ "$quick" -eq 0 ]; then
  begin "start-up benchmark"
  "$BUILD_DIR/bench_spine" --benchmark_filter=BM_Startup
  end "start-up benchmark"
fi

# --- 4. arm64 package ---------------------------------------------------------------
if [ "$quick" -eq 0 ]; then
  begin "package"
  (cd "$BUILD_DIR" && cpack -G DEB)
  ls -l "$BUILD_DIR"/*.deb
  end package
fi

echo "arm64: times"
printf '  %s\n' "${timings[@]}"
