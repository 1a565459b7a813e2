#!/usr/bin/env bash
# Makes docs/dashboard.png, the picture of the dashboard in the README and docs/virtual-lane.md: the browser test
# drives a whole entry from the page in headless Chromium and keeps a screenshot of it
# taken with the ticket printed and the barrier up.
#   bash scripts/dashboard-screenshot.sh     (BUILD_DIR=... to use another build folder)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${BUILD_DIR:-build-ci}"
cmake -S . -B "$BUILD_DIR" -DZIVARAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD_DIR" -j2 --target zivarar_tests
mkdir -p docs
ZIVARAR_DASHBOARD_SCREENSHOT="$PWD/docs/dashboard.png" \
  "$BUILD_DIR/component_sim_tests" --gtest_filter='DashboardPage.AWholeEntryDrivenFromThePage'
echo "dashboard-screenshot: docs/dashboard.png"
