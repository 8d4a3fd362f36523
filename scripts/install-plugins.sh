#!/usr/bin/env bash
# Builds the VST3 and LV2 plug-ins and installs them into the user's plug-in
# folders (~/.vst3 and ~/.lv2), where Linux hosts look for them.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRETROGRAB_E2E_SAVE_PATH=OFF # the test build may have left it on
cmake --build build -j"$(nproc)" --target Retrograb_VST3 Retrograb_LV2

artefacts=build/Retrograb_artefacts/Release
vst3_dir="${RETROGRAB_VST3_DIR:-$HOME/.vst3}"
lv2_dir="${RETROGRAB_LV2_DIR:-$HOME/.lv2}"
mkdir -p "$vst3_dir" "$lv2_dir"
rm -rf "$vst3_dir/Retrograb.vst3" "$lv2_dir/Retrograb.lv2"
cp -r "$artefacts/VST3/Retrograb.vst3" "$vst3_dir/"
cp -r "$artefacts/LV2/Retrograb.lv2" "$lv2_dir/"
echo "Installed $vst3_dir/Retrograb.vst3 and $lv2_dir/Retrograb.lv2"
