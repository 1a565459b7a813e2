#!/usr/bin/env bash
# Installs the Debian 12 packages the controller, its tests and the virtual lane need;
# with the argument "board" also those of the virtual board (scripts/virtual-board.sh:
# the disk image is built with mmdebstrap and booted with qemu).
# Idempotent: packages already installed are skipped, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev libyaml-cpp-dev libssl-dev
  libfmt-dev libusb-1.0-0-dev libopus-dev portaudio19-dev libmpg123-dev libasound2-dev
  libasound2-plugins alsa-utils
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice
  iproute2 python3 python3-aiortc
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  espeak-ng sox lame
  chromium chromium-driver zbar-tools
  systemd dpkg-dev sudo ccache lintian faketime
  prometheus
)
if [ "${1:-}" = board ]; then
  PACKAGES+=(mmdebstrap qemu-system-x86 qemu-utils e2fsprogs curl)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
