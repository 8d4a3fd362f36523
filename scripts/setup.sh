#!/usr/bin/env bash
# Installs the Debian packages Retrograb needs to build, test and run, but only
# those that are missing, so a second run costs a second or two.
set -euo pipefail

packages=(
    build-essential cmake pkg-config git
    juce-modules-source libjack-jackd2-dev
    libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
    clang libclang-rt-14-dev clang-format
    jackd2 jack-tools jalv ardour
    xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core fontconfig
    python3 openssl procps psmisc ca-certificates
    sox xsettingsd openbox
    ccache dpkg-dev desktop-file-utils lintian librsvg2-bin
    libsndfile1-dev liblo-tools
    flac libflac-dev espeak-ng fluidsynth fluid-soundfont-gm
    pipewire pipewire-bin pipewire-jack pipewire-alsa wireplumber dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
