#!/usr/bin/env bash
# Builds the Debian package retrograb_<version>_amd64.deb from a product
# configuration in a build folder of its own (build-pkg unless one is given),
# and prints its path. Install it with: sudo apt install ./build-pkg/package/retrograb_*.deb
#
# A folder of its own, because the test build turns on a test seam
# (RETROGRAB_E2E_SAVE_PATH) that must never reach a user; the JUCE objects the
# test build compiled come from ccache, so this costs little more than linking.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/product-config.sh
build_dir="${1:-$product_build_dir}"

./scripts/setup.sh >/dev/null
configure_product "$build_dir"
cmake --build "$build_dir" -j"$(nproc)"
rm -f "$build_dir"/package/retrograb_*.deb # only the package of this build remains for apt to find
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls "$(cd "$build_dir" && pwd)"/package/retrograb_*.deb
