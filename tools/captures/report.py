#!/usr/bin/python3
"""Measures every committed capture against its reference amplifier and
writes the figures into README.md between the markers, and the distortion
curves into drive.png.

    /usr/bin/python3 tools/captures/report.py     # about 2 minutes on 6 workers

Per capture and width: ESR per band of input peak level on the validation
signal (levels.Scorer; the trainer records the same figures in the file's
metadata), the capture's output peak over the reference's per band and on
the demo take at every level of levels.STAIRCASE_DB, and the distortion of a
220 Hz sine at each of levels.THD_LEVELS.  Results are cached in /tmp/morvek-report.json
by file contents, so a rerun after a partial retrain measures only what changed.
"""

import hashlib
import json
import multiprocessing as mp
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import capture_file  # noqa: E402
import di_synth  # noqa: E402
import levels  # noqa: E402
import listen  # noqa: E402

REPO = HERE.parent.parent
CACHE = Path("/tmp/morvek-report.json")
BEGIN = "<!-- figures begin -->"
END = "<!-- figures end -->"
# Bars the captures are held to.
ESR_BAR = 0.03
ESR_MEDIAN_BAR = 0.01
DRIVE_FALL = 0.5
# A worker renders the references oversampled and holds up to 3.5 GB: more
# at once than this ran a 24 GB machine out of memory, and the pool waits
# forever for a worker the kernel killed.
WORKERS = 6


def capture_path(amp, gain):
    return REPO / "resources" / "captures" / capture_file.file_name(amp, gain)


def measure(job):
    amp, gain = job
    import torch
    import network
    torch.set_num_threads(1)
    x_val = di_synth.capture_signal(di_synth.VALIDATION_SEED, di_synth.VALIDATION_SECONDS)
    demo = listen.read_wav(REPO / "resources" / "demo" / "demo-take.wav")
    stairs, spans = levels.staircase(demo)
    scorer = levels.Scorer(x_val)
    y_val = amps.render(amp, gain, x_val)
    y_stairs = amps.render(amp, gain, stairs)
    w3, w8, _ = capture_file.read_capture(capture_path(amp, gain))
    result = {"thd_reference": levels.reference_thd(amp, gain)}
    for c, w in ((3, w3), (8, w8)):
        net = network.CaptureNet(c)
        network.load_weights(net, w)
        out_val = net.run(x_val)
        out_stairs = net.run(stairs)
        result[str(c)] = {
            "band_esr": scorer.band_esr(y_val, out_val),
            "band_peak": scorer.peak_ratio(y_val, out_val),
            "stair_peak": levels.step_peak_ratios(y_stairs, out_stairs, spans),
            "thd": [levels.thd(net.run(levels.sine(db))) for db in levels.THD_LEVELS],
        }
    return amp, gain, result


def digest(amp, gain):
    return hashlib.sha256(capture_path(amp, gain).read_bytes()).hexdigest()


def measure_all(workers, measure_one=measure, cache_path=CACHE):
    """measure_one's results for every capture, on a pool of workers, cached in cache_path by
    the files' contents."""
    cache = json.loads(cache_path.read_text()) if cache_path.exists() else {}
    jobs = [(a, g) for a in (1, 2) for g in amps.GAINS
            if cache.get(f"{a}-{g}", {}).get("digest") != digest(a, g)]
    if jobs:
        with mp.get_context("fork").Pool(min(workers, len(jobs))) as pool:
            for amp, gain, r in pool.imap_unordered(measure_one, jobs):
                r["digest"] = digest(amp, gain)
                cache[f"{amp}-{gain}"] = r
                cache_path.write_text(json.dumps(cache))
    return {(a, g): cache[f"{a}-{g}"] for a in (1, 2) for g in amps.GAINS}


def fmt(v):
    return f"{v:.4f}"


def tables(m):
    out = []
    band_cols = " | ".join(levels.BAND_NAMES)
    for c in ("8", "3"):
        out += [f"ESR per band of input peak level (dBFS), {c} channels; peak ratio = worst of "
                "capture peak / reference peak over the bands and the staircase:", "",
                f"| capture | {band_cols} | whole | peak ratio | "
                + " | ".join(f"THD {db:.0f} dBFS ref / cap (%)" for db in levels.THD_LEVELS) + " |",
                "|---|" + "---|" * (len(levels.BANDS) + 2 + len(levels.THD_LEVELS))]
        for (amp, gain), r in m.items():
            s = r[c]
            peaks = s["band_peak"] + s["stair_peak"]
            worst = max(peaks, key=lambda p: abs(p - 1.0))
            thd = " | ".join(f"{ref:.1f} / {cap:.1f}" for ref, cap in zip(r["thd_reference"], s["thd"]))
            out.append(f"| {capture_file.file_name(amp, gain)} | "
                       + " | ".join(fmt(e) for e in s["band_esr"]) + f" | {worst:.3f} | {thd} |")
        out.append("")
    out += ["| figure | bar | 8 ch | 3 ch |", "|---|---|---|---|"]
    for label, bar, fn in [
        ("worst band ESR of any capture", f"<= {ESR_BAR}", lambda s: max(max(v["band_esr"]) for v in s)),
        ("median over the 38 of each capture's worst band", f"<= {ESR_MEDIAN_BAR}",
         lambda s: float(np.median([max(v["band_esr"]) for v in s]))),
        ("median whole-signal ESR", f"<= {ESR_MEDIAN_BAR}",
         lambda s: float(np.median([v["band_esr"][-1] for v in s]))),
        ("peak ratio furthest from 1", f"1 +- {levels.PEAK_TOLERANCE}",
         lambda s: max((p for v in s for p in v["band_peak"] + v["stair_peak"]), key=lambda p: abs(p - 1))),
        ("largest THD miss (share of tolerance)", "<= 1", lambda s: max(v["thd_miss"] for v in s)),
        ("largest THD fall from one gain to the next (points)", f"<= {DRIVE_FALL}", None),
    ]:
        row = [label, bar]
        for c in ("8", "3"):
            subs = []
            for (amp, gain), r in m.items():
                s = dict(r[c])
                s["thd_miss"] = levels.distortion_miss(s["thd"], r["thd_reference"])
                subs.append(s)
            row.append(f"{drive_fall(m, c):.2f}" if fn is None else f"{fn(subs):.4f}")
        out.append("| " + " | ".join(row) + " |")
    return "\n".join(out)


def drive_fall(m, c):
    worst = 0.0
    for amp in (1, 2):
        for k in range(len(levels.THD_LEVELS)):
            curve = [m[(amp, g)][c]["thd"][k] for g in amps.GAINS]
            worst = max(worst, max(a - b for a, b in zip(curve, curve[1:])))
    return worst


def plot(m, path):
    """Distortion along the dial, reference solid, capture dashed."""
    from PIL import Image, ImageDraw
    w, h = 900, 760
    img = Image.new("RGB", (w, h), (255, 255, 255))
    d = ImageDraw.Draw(img)
    colours = {-40.0: (150, 150, 150), -30.0: (40, 160, 90), -20.0: (60, 130, 220),
               -12.0: (160, 70, 190), -6.0: (220, 80, 50)}
    for panel, amp in enumerate((1, 2)):
        top, bottom, left, right = 30 + panel * 370, 330 + panel * 370, 70, w - 30
        highest = max(max(max(r["thd_reference"]), max(r["8"]["thd"]))
                      for (a, _), r in m.items() if a == amp)
        top_thd = 10 * np.ceil((highest + 2) / 10)

        def px(g):
            return left + (g - 1.0) / 9.0 * (right - left)

        def py(v):
            return bottom - v / top_thd * (bottom - top)

        d.text((left, top - 20), f"Amplifier {amp}: THD of a 220 Hz sine along the gain "
               "(reference solid, 8-channel capture dashed)", fill=(0, 0, 0))
        for g in amps.GAINS[::2]:
            d.line([(px(g), top), (px(g), bottom)], fill=(225, 225, 225))
            d.text((px(g) - 8, bottom + 4), f"{g:.0f}", fill=(90, 90, 90))
        for v in np.arange(0, top_thd + 1, 10):
            d.line([(left, py(v)), (right, py(v))], fill=(225, 225, 225))
            d.text((10, py(v) - 6), f"{v:.0f} %", fill=(90, 90, 90))
        d.rectangle([left, top, right, bottom], outline=(0, 0, 0))
        for k, db in enumerate(levels.THD_LEVELS):
            ref = [(px(g), py(m[(amp, g)]["thd_reference"][k])) for g in amps.GAINS]
            cap = [(px(g), py(m[(amp, g)]["8"]["thd"][k])) for g in amps.GAINS]
            d.line(ref, fill=colours[db], width=2)
            for a, b in zip(cap, cap[1:]):
                mid = ((a[0] + b[0]) / 2, (a[1] + b[1]) / 2)
                d.line([a, mid], fill=colours[db], width=2)
            for x, y in cap:
                d.ellipse([x - 3, y - 3, x + 3, y + 3], outline=colours[db])
            d.text((left + 10, top + 10 + 14 * k), f"{db:.0f} dBFS", fill=colours[db])
    img.save(path)


def main():
    m = measure_all(workers=int(sys.argv[1]) if len(sys.argv) > 1 else WORKERS)
    text = tables(m)
    print(text)
    plot(m, HERE / "drive.png")
    readme = HERE / "README.md"
    content = readme.read_text()
    if BEGIN in content and END in content:
        head, rest = content.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        readme.write_text(head + BEGIN + "\n" + text + "\n" + END + tail)


if __name__ == "__main__":
    main()
