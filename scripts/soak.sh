#!/usr/bin/env bash
# The long soak: builds the controller (Release, its own build folder) and runs
# zivarar-soak, by default 1,000 vehicles through an entry lane and 1,000 through an exit
# lane, each lane's controller never restarted. Arguments go to zivarar-soak, e.g.
# --vehicles 200, or --kill-every 20 (the exit lane's controller killed during every 20th
# vehicle's charge and started again; the ledger at the end holds those charges too). The default took 1 h 38 min on a 2-core machine (about 5.9 s a vehicle,
# the two lanes side by side); CI runs 25 + 25. Ctrl-C lets each lane finish its
# vehicle and report what it served so far; a second Ctrl-C stops at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=build-soak
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DZIVARAR_SANITIZE=OFF -DZIVARAR_TESTS=OFF
cmake --build "$BUILD_DIR" -j2 --target zivarar zivarar-soak

exec "$BUILD_DIR/zivarar-soak" "$@"
