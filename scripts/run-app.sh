#!/usr/bin/env bash
# Installs what is missing, builds the Retrograb standalone app and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRETROGRAB_E2E_SAVE_PATH=OFF # the test build may have left it on
cmake --build build -j"$(nproc)" --target Retrograb_Standalone

app=build/Retrograb_artefacts/Release/Standalone/Retrograb
if [ -z "${DISPLAY:-}" ]; then
    echo "No display: start it from a desktop session, or under Xvfb (xvfb-run -a $app)." >&2
    exit 1
fi
exec "$app" "$@"
