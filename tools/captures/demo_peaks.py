#!/usr/bin/python3
"""The demo take through the built plug-in at input +12 dB against the
reference amplifier and cabinet on the same input: output peaks and ESR, for
both amplifiers at dial settings 0, 20, 50, 80 and 100.

    /usr/bin/python3 tools/captures/demo_peaks.py [build/bin/morvek-talum-render]

The reference path is the plug-in's own at 48 kHz: input level, amplifier,
the cabinet response scaled by -18 dB, output level 0 dB.
"""

import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from scipy import signal
from scipy.io import wavfile

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import listen  # noqa: E402

REPO = HERE.parent.parent
INPUT_DB = 12.0
DIALS = (0, 20, 50, 80, 100)
CABINET_GAIN = 6042.841976612003 / 48000.0


def dial_gain(dial):
    return 1.0 + 0.5 * min(18, int(np.floor(18 * dial / 100.0 + 1e-4)))


def cabinet(amp):
    _, ir = wavfile.read(REPO / "resources" / "cabinets" / f"Vell {amp}.wav")
    return ir.astype(np.float64) / 2 ** 31 if ir.dtype == np.int32 else ir / 8388608.0


def main():
    renderer = Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "bin" / "morvek-talum-render")
    take_path = REPO / "resources" / "demo" / "demo-take.wav"
    take = listen.read_wav(take_path).astype(np.float64)
    x = take * 10 ** (INPUT_DB / 20)
    print("| amplifier | dial | gain | plug-in peak | reference peak | difference (dB) | ESR |")
    print("|---|---|---|---|---|---|---|")
    worst = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for amp in (1, 2):
            ir = cabinet(amp) * CABINET_GAIN
            for dial in DIALS:
                out = Path(tmp) / f"{amp}-{dial}.wav"
                subprocess.run([str(renderer), str(take_path), "-o", str(out), "--amp", str(dial),
                                "--amplifier", str(amp), "--input-gain", str(INPUT_DB),
                                "--format", "float", "-q"], check=True)
                _, y = wavfile.read(out)
                y = np.asarray(y, np.float64).reshape(len(y), -1)[:, 0]
                gain = dial_gain(dial)
                ref = signal.fftconvolve(amps.render(amp, gain, x).astype(np.float64), ir)[:len(x)]
                diff = 20 * np.log10(np.max(np.abs(y)) / np.max(np.abs(ref)))
                esr = np.sum((y - ref) ** 2) / np.sum(ref ** 2)
                worst = max(worst, abs(diff))
                print(f"| {amp} | {dial} | {gain:.1f} | {np.max(np.abs(y)):.3f} | {np.max(np.abs(ref)):.3f} | "
                      f"{diff:+.2f} | {esr:.4f} |")
    print(f"largest peak difference {worst:.2f} dB")


if __name__ == "__main__":
    main()
