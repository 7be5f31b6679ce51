#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Idempotent: when
# everything is present it only checks and returns.
set -euo pipefail

packages=(
    # toolchain
    g++ cmake ninja-build pkg-config git
    # engine
    libeigen3-dev nlohmann-json3-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # the sources of a decimal-comma locale that tests build (localedef)
    locales
    # JUCE and what it needs on Linux
    juce-modules-source juce-tools
    libasound2-dev libfreetype-dev libfontconfig-dev libpng-dev libjpeg-dev zlib1g-dev
    libx11-dev libxext-dev libxrender-dev libxrandr-dev libxinerama-dev libxcursor-dev
    fonts-dejavu-core fonts-dejavu-extra fontconfig-config
    # fuzzing (libFuzzer) and the sanitizer runtimes
    clang-14 libclang-rt-14-dev
    # the Standalone window under a virtual display, and screenshots of it
    xvfb x11-apps imagemagick
    # what LV2 hosts read from the bundle (lv2info, lv2ls)
    lilv-utils
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "setup.sh: missing packages: ${missing[*]}" >&2
        echo "setup.sh: there is no sudo here: run this script as root, or install them as root" >&2
        exit 1
    fi
    sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
