#!/usr/bin/env bash
# Builds the controller (Release) and starts it in the virtual lane: a fake cloud,
# display and bridge on 127.0.0.1 around the real `zivarar` process, whose output is
# shown as it runs. Arguments are passed to zivarar-sim, e.g. --seconds 60 --exit-lane.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR=build
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DZIVARAR_SANITIZE=OFF
cmake --build "$BUILD_DIR" -j2 --target zivarar zivarar-sim

exec "$BUILD_DIR/zivarar-sim" "$@"
