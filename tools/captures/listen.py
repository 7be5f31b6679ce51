#!/usr/bin/python3
"""Listening check: the demo take through the reference amplifiers and
through their captures (the trainer's 8-channel network), as WAV files in
/tmp/morvek-listen, and the long-term spectra of both in
tools/captures/spectra.png (drawn with PIL).

    /usr/bin/python3 tools/captures/listen.py
"""

import sys
import wave
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw
from scipy import signal

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import capture_file  # noqa: E402
import di_synth  # noqa: E402
import network  # noqa: E402
import train  # noqa: E402

REPO = HERE.parent.parent
LISTEN = Path("/tmp/morvek-listen")
GAINS = [1.0, 5.5, 10.0]
COLOURS = {1.0: (60, 130, 220), 5.5: (40, 170, 90), 10.0: (220, 80, 50)}


def read_wav(path):
    with wave.open(str(path), "rb") as w:
        raw = np.frombuffer(w.readframes(w.getnframes()), dtype=np.uint8).reshape(-1, 3)
    v = raw[:, 0].astype(np.int32) | (raw[:, 1].astype(np.int32) << 8) | (raw[:, 2].astype(np.int32) << 16)
    v = np.where(v >= 1 << 23, v - (1 << 24), v)
    return (v / 8388608.0).astype(np.float32)


def spectrum_db(x):
    """Welch power spectrum, smoothed to 1/6 octave on a log grid."""
    f, p = signal.welch(x, fs=48000, nperseg=8192)
    grid = np.geomspace(30.0, 20000.0, 160)
    half = np.maximum(grid * (2 ** (1 / 12) - 1), f[1])  # never narrower than a bin
    smooth = [np.mean(p[(f >= g - h) & (f <= g + h)]) for g, h in zip(grid, half)]
    return grid, 10 * np.log10(np.array(smooth) + 1e-20)


def draw(panels, path):
    """panels: list of (title, [(label, colour, dashed, f, db)])."""
    panel_h = 400
    width, height = 900, panel_h * len(panels) + 10
    img = Image.new("RGB", (width, height), (255, 255, 255))
    d = ImageDraw.Draw(img)
    left, right = 70, width - 20
    f_lo, f_hi = 30.0, 20000.0
    top_db = max(np.max(c[4]) for _, curves in panels for c in curves)
    db_hi = 10.0 * np.ceil((top_db + 5.0) / 10.0)
    db_lo = db_hi - 80.0

    def fx(f):
        return left + (np.log10(f) - np.log10(f_lo)) / (np.log10(f_hi) - np.log10(f_lo)) * (right - left)

    for k, (title, curves) in enumerate(panels):
        top = 20 + panel_h * k
        bottom = top + 270
        d.text((left, top - 15), title, fill=(0, 0, 0))
        for f in [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]:
            x = fx(f)
            d.line([(x, top), (x, bottom)], fill=(225, 225, 225))
            d.text((x - 12, bottom + 4), f"{f // 1000}k" if f >= 1000 else str(f), fill=(90, 90, 90))
        for db in range(int(db_lo), int(db_hi) + 1, 10):
            y = bottom - (db - db_lo) / (db_hi - db_lo) * (bottom - top)
            d.line([(left, y), (right, y)], fill=(225, 225, 225))
            d.text((8, y - 6), f"{db} dB", fill=(90, 90, 90))
        d.rectangle([left, top, right, bottom], outline=(0, 0, 0))
        for i, (label, colour, dashed, f, db) in enumerate(curves):
            m = (f >= f_lo) & (f <= f_hi)
            pts = [(fx(a), bottom - (np.clip(b, db_lo, db_hi) - db_lo) / (db_hi - db_lo) * (bottom - top))
                   for a, b in zip(f[m], db[m])]
            if dashed:
                for j in range(0, len(pts) - 1, 4):
                    d.line(pts[j:j + 3], fill=colour, width=2)
            else:
                d.line(pts, fill=colour, width=2)
            # Legend under the axis: references (and the DI) left, captures right.
            lx = left + (380 if dashed else 0)
            row = i // 2 if dashed else (i + 1) // 2
            ly = bottom + 24 + 14 * row
            if dashed:
                d.line([(lx, ly + 6), (lx + 6, ly + 6)], fill=colour, width=2)
                d.line([(lx + 12, ly + 6), (lx + 18, ly + 6)], fill=colour, width=2)
            else:
                d.line([(lx, ly + 6), (lx + 20, ly + 6)], fill=colour, width=2)
            d.text((lx + 26, ly), label, fill=(0, 0, 0))
    img.save(path)


def main():
    import torch
    torch.set_num_threads(2)
    LISTEN.mkdir(parents=True, exist_ok=True)
    demo = read_wav(REPO / "resources" / "demo" / "demo-take.wav")
    panels = []
    f, db = spectrum_db(demo)
    for amp in (1, 2):
        curves = [("DI (demo take)", (140, 140, 140), False, f, db)]
        for gain in GAINS:
            ref = amps.render(amp, gain, demo)
            _, w8, doc = capture_file.read_capture(REPO / "resources" / "captures" /
                                                   capture_file.file_name(amp, gain))
            net = network.CaptureNet(8)
            network.load_weights(net, w8)
            cap = net.run(demo)
            name = f"Amp{amp}-{gain:.1f}"
            di_synth.write_wav24(LISTEN / f"{name}-reference.wav", ref)
            di_synth.write_wav24(LISTEN / f"{name}-capture.wav", cap)
            e = train.esr(ref, cap)
            print(f"{name}: demo-take ESR {e:.4f}, peak {np.max(np.abs(ref)):.2f}")
            fr, dr = spectrum_db(ref)
            fc, dc = spectrum_db(cap)
            c = COLOURS[gain]
            curves.append((f"gain {gain:.1f} reference", c, False, fr, dr))
            curves.append((f"gain {gain:.1f} capture (ESR {e:.4f})", c, True, fc, dc))
        panels.append((f"Amplifier {amp}: long-term spectrum of the demo take (Welch, 8192)", curves))
    draw(panels, HERE / "spectra.png")


if __name__ == "__main__":
    main()
