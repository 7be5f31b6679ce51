#!/usr/bin/env bash
# Installs what is missing, builds the plug-ins and the renderer, renders the bundled demo take
# through both amplifiers at a few dial settings, and prints where everything was put.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVEK_BUILD_DIR:-$root/build}"
jobs="${MORVEK_JOBS:-$(nproc)}"
out="${MORVEK_DEMO_DIR:-$root/out/demo}"
dials=(${MORVEK_DEMO_DIALS:-20 50 80})

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
# The plug-ins (every format) and the renderer; tests and benchmarks are left to scripts/test.sh.
cmake --build "$build" -j "$jobs" --target morvek_shared_All morvek-talum-render

renderer="$build/bin/morvek-talum-render"
mkdir -p "$out"
echo
echo "Rendering $root/resources/demo/demo-take.wav into $out"
for amp in 1 2; do
    for dial in "${dials[@]}"; do
        file="$out/amp${amp}-dial${dial}.wav"
        # The processor's preparation line goes to the log; shown only when a render fails.
        if ! "$renderer" --amplifier "$amp" --amp "$dial" -o "$file" -q 2>"$out/render.log"; then
            cat "$out/render.log" >&2
            exit 1
        fi
        echo "  amplifier $amp, dial $dial: $file"
    done
done

artefacts="$build/plugin/morvek_shared_artefacts/Release"
echo
echo "Plug-ins built in $artefacts:"
for kind in VST3/"Morvek Talum.vst3" LV2/"Morvek Talum.lv2" Standalone/"Morvek Talum"; do
    if [[ -e "$artefacts/$kind" ]]; then
        echo "  $artefacts/$kind"
    fi
done
echo "Renderer: $renderer (options: $renderer --help, or the README)"
echo "Install the LV2 and VST3 bundles into ~/.lv2 and ~/.vst3 with: cmake --install \"$build\""
