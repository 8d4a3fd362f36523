#!/usr/bin/env bash
# Builds the VST3 and LV2 plug-ins and installs them into the user's plug-in
# folders (~/.vst3 and ~/.lv2), where Linux hosts look for them. The bundles
# come from the project's install rules (the same the Debian package uses) in
# the package's product build folder, staged and then copied into the
# per-user folders.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/product-config.sh
./scripts/setup.sh
build_dir=$product_build_dir
configure_product "$build_dir"
cmake --build "$build_dir" -j"$(nproc)" --target Retrograb_VST3 Retrograb_LV2

vst3_dir="${RETROGRAB_VST3_DIR:-$HOME/.vst3}"
lv2_dir="${RETROGRAB_LV2_DIR:-$HOME/.lv2}"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build_dir" --component vst3 --strip --prefix "$stage" >/dev/null
cmake --install "$build_dir" --component lv2 --strip --prefix "$stage" >/dev/null

mkdir -p "$vst3_dir" "$lv2_dir"
rm -rf "$vst3_dir/Retrograb.vst3" "$lv2_dir/Retrograb.lv2"
cp -r "$stage/lib/vst3/Retrograb.vst3" "$vst3_dir/"
cp -r "$stage/lib/lv2/Retrograb.lv2" "$lv2_dir/"
echo "Installed $vst3_dir/Retrograb.vst3 and $lv2_dir/Retrograb.lv2"
