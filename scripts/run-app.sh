#!/usr/bin/env bash
# Installs what is missing, builds the Retrograb standalone app and starts it.
# It builds in the package's product folder (build-pkg, or RETROGRAB_APP_BUILD_DIR),
# never in the test build's: the two configurations differ, and sharing a
# folder would recompile part of the tree at every switch.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/product-config.sh
build_dir="${RETROGRAB_APP_BUILD_DIR:-$product_build_dir}"

./scripts/setup.sh
configure_product "$build_dir"
cmake --build "$build_dir" -j"$(nproc)" --target Retrograb_Standalone

app="$build_dir/Retrograb_artefacts/Release/Standalone/Retrograb"
if [ -z "${DISPLAY:-}" ]; then
    echo "No display: start it from a desktop session, or under Xvfb (xvfb-run -a $app)." >&2
    exit 1
fi
exec "$app" "$@"
