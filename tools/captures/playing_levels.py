#!/usr/bin/python3
"""Every committed capture (its 8-channel network, the one the plug-in runs)
against its reference amplifier across playing levels, on material the
trainer never saw: the demo take and a held-out synthetic DI (phrases of a
seed of their own), each played at peaks of -40 to 0 dBFS, and a held 220 Hz
sine at -40 to 0 dBFS.

Per capture: its output offset on silence (the reference has none), and per
level the ESR as it is and with that offset removed; with it removed, the
output level (RMS) and peak against the reference's, the long-term spectral balance (third-octave bands from 40 Hz to
10 kHz within 40 dB of the loudest, worst difference in dB), the output's
crest factor (a measure of drive), and for the sine its THD and the 2nd and
3rd harmonics' levels against the reference's.  Then along the dial: whether
more gain ever gives less drive than the step before (THD of the sine, crest
factor of the playing) where the reference gives more, and steps whose error
stands out of line with both neighbours.

    /usr/bin/python3 tools/captures/playing_levels.py [workers]    # about 10 min on 4

Results go to /tmp/morvek-playing-levels.json (cached by file contents) and
a summary to the standard output.
"""

import sys
from pathlib import Path

import numpy as np
from scipy import signal

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import capture_file  # noqa: E402
import di_synth  # noqa: E402
import levels  # noqa: E402
import listen  # noqa: E402
import report  # noqa: E402

REPO = HERE.parent.parent
CACHE = Path("/tmp/morvek-playing-levels.json")
LEVELS_DB = (-40.0, -30.0, -20.0, -12.0, -6.0, -3.0, 0.0)
SINE_DB = (-40.0, -30.0, -20.0, -12.0, -6.0, 0.0)
DI_SEED = 606060      # neither the training nor the validation seed
DI_SECONDS = 12.0
WORKERS = 4
THIRD_OCTAVES = 1000.0 * 2.0 ** (np.arange(-14, 11) / 3.0)   # 40 Hz .. 10 kHz


def held_out_di():
    rng = np.random.default_rng(DI_SEED)
    parts = [di_synth.phrase(rng, DI_SECONDS / 3) for _ in range(3)]
    return np.concatenate(parts).astype(np.float64)


def third_octave_db(x):
    f, p = signal.welch(np.asarray(x, np.float64), fs=amps.FS, nperseg=8192)
    out = []
    for c in THIRD_OCTAVES:
        m = (f >= c * 2 ** (-1 / 6)) & (f < c * 2 ** (1 / 6))
        out.append(10 * np.log10(np.sum(p[m]) + 1e-30))
    return np.array(out)


def harmonic_db(y, k, f0=220.0):
    """Level of the k-th harmonic against the fundamental (dB), second half."""
    y = np.asarray(y[len(y) // 2:], np.float64)
    n = len(y)
    s = np.abs(np.fft.rfft(y * np.hanning(n)))

    def partial(f):
        b = int(round(f * n / amps.FS))
        return np.sqrt(np.sum(s[b - 3:b + 4] ** 2))
    return float(20 * np.log10(partial(k * f0) / partial(f0) + 1e-12))


def rms_db(x):
    return float(10 * np.log10(np.mean(np.square(np.asarray(x, np.float64))) + 1e-30))


def compare(y, yhat, dc):
    """Figures of a capture's output yhat against the reference's y; those
    marked _ac are taken with the capture's offset on silence (dc) removed,
    so that they show what remains of the difference."""
    y = np.asarray(y, np.float64)
    yhat = np.asarray(yhat, np.float64)
    ac = yhat - dc
    energy = np.sum(y * y)
    sy, sh = third_octave_db(y), third_octave_db(ac)
    keep = sy >= np.max(sy) - 40.0
    diff = np.where(keep, np.abs(sh - sy), 0.0)
    return {
        "esr": float(np.sum((y - yhat) ** 2) / energy),
        "esr_ac": float(np.sum((y - ac) ** 2) / energy),
        "level_db": rms_db(ac) - rms_db(y),
        "peak_ratio": float(np.max(np.abs(ac)) / np.max(np.abs(y))),
        "spectrum_db": float(np.max(diff)),
        "spectrum_hz": float(THIRD_OCTAVES[int(np.argmax(diff))]),
        "crest_ref": float(20 * np.log10(np.max(np.abs(y))) - rms_db(y)),
        "crest_cap": float(20 * np.log10(np.max(np.abs(ac))) - rms_db(ac)),
    }


def measure(job):
    amp, gain = job
    import torch
    import network
    torch.set_num_threads(1)
    _, w8, _ = capture_file.read_capture(report.capture_path(amp, gain))
    net = network.CaptureNet(8)
    network.load_weights(net, w8)
    sources = {"demo": listen.read_wav(REPO / "resources" / "demo" / "demo-take.wav").astype(np.float64),
               "di": held_out_di()}
    dc = float(np.mean(net.run(np.zeros(amps.FS // 2, np.float32))[amps.FS // 4:]))
    result = {"dc": dc}
    for name, take in sources.items():
        base = take / np.max(np.abs(take))
        rows = []
        for db in LEVELS_DB:
            x = (base * 10 ** (db / 20)).astype(np.float32)
            rows.append(compare(amps.render(amp, gain, x), net.run(x), dc))
        result[name] = rows
    rows = []
    for db in SINE_DB:
        x = levels.sine(db)
        y, yhat = amps.render(amp, gain, x), net.run(x) - dc
        rows.append({"thd_ref": levels.thd(y), "thd_cap": levels.thd(yhat),
                     "h2": harmonic_db(yhat, 2) - harmonic_db(y, 2),
                     "h3": harmonic_db(yhat, 3) - harmonic_db(y, 3),
                     "level_db": rms_db(yhat[len(x) // 2:]) - rms_db(y[len(x) // 2:])})
    result["sine"] = rows
    return amp, gain, result


def summary(m):
    lines = []
    for source in ("demo", "di"):
        lines += [f"{source}: worst over levels {LEVELS_DB[0]:+.0f}..{LEVELS_DB[-1]:+.0f} dBFS peak "
                  "(level of the worst ESR in brackets)", "",
                  "| capture | offset on silence | worst ESR | worst ESR without the offset | level dB (min..max) | "
                  "peak ratio (min..max) | spectrum dB | crest ref / cap at 0 dBFS |",
                  "|---|---|---|---|---|---|---|---|"]
        for (amp, gain), r in m.items():
            rows = r[source]
            k = int(np.argmax([row["esr"] for row in rows]))
            j = int(np.argmax([row["esr_ac"] for row in rows]))
            lv = [row["level_db"] for row in rows]
            pk = [row["peak_ratio"] for row in rows]
            lines.append(f"| Amp{amp}-{gain:.1f} | {r['dc']:+.1e} | {rows[k]['esr']:.4f} ({LEVELS_DB[k]:+.0f}) | "
                         f"{rows[j]['esr_ac']:.4f} ({LEVELS_DB[j]:+.0f}) | "
                         f"{min(lv):+.2f}..{max(lv):+.2f} | {min(pk):.3f}..{max(pk):.3f} | "
                         f"{spectrum(rows)} | "
                         f"{rows[-1]['crest_ref']:.1f} / {rows[-1]['crest_cap']:.1f} |")
        lines.append("")
    lines += ["sine 220 Hz: THD ref / cap (%) per level, worst 2nd and 3rd harmonic difference (dB)", "",
              "| capture | " + " | ".join(f"{db:+.0f}" for db in SINE_DB) + " | H2 | H3 |",
              "|---|" + "---|" * (len(SINE_DB) + 2)]
    for (amp, gain), r in m.items():
        rows = r["sine"]
        h2 = max((row["h2"] for row in rows), key=abs)
        h3 = max((row["h3"] for row in rows), key=abs)
        lines.append(f"| Amp{amp}-{gain:.1f} | " + " | ".join(
            f"{row['thd_ref']:.1f} / {row['thd_cap']:.1f}" for row in rows) + f" | {h2:+.1f} | {h3:+.1f} |")
    lines.append("")
    lines += order_findings(m)
    return "\n".join(lines)


def spectrum(rows):
    worst = max(rows, key=lambda row: row["spectrum_db"])
    return f"{worst['spectrum_db']:.1f} at {worst['spectrum_hz']:.0f} Hz"


def order_findings(m):
    """Steps where more gain gives the capture less drive while the
    reference gets more (or less by far less), and error outliers."""
    out = ["Along the dial:"]
    for amp in (1, 2):
        gains = amps.GAINS
        for k, db in enumerate(SINE_DB):
            for a, b in zip(gains, gains[1:]):
                ref = m[(amp, b)]["sine"][k]["thd_ref"] - m[(amp, a)]["sine"][k]["thd_ref"]
                cap = m[(amp, b)]["sine"][k]["thd_cap"] - m[(amp, a)]["sine"][k]["thd_cap"]
                if cap < -0.5 and cap < ref - 0.5:
                    out.append(f"  amp {amp} sine {db:+.0f} dBFS: THD {gain_step(a, b)} capture {cap:+.2f} points, "
                               f"reference {ref:+.2f}")
        for source in ("demo", "di"):
            for k, db in enumerate(LEVELS_DB):
                for a, b in zip(gains, gains[1:]):
                    ref = m[(amp, b)][source][k]["crest_ref"] - m[(amp, a)][source][k]["crest_ref"]
                    cap = m[(amp, b)][source][k]["crest_cap"] - m[(amp, a)][source][k]["crest_cap"]
                    if cap > 0.5 and cap > ref + 0.5:
                        out.append(f"  amp {amp} {source} {db:+.0f} dBFS: crest {gain_step(a, b)} capture "
                                   f"{cap:+.2f} dB, reference {ref:+.2f} (less drive)")
                esr = [m[(amp, g)][source][k]["esr_ac"] for g in gains]
                for i in range(1, len(gains) - 1):
                    if esr[i] > 3 * max(esr[i - 1], esr[i + 1]) and esr[i] > 0.002:
                        out.append(f"  amp {amp} {source} {db:+.0f} dBFS: ESR (offset removed) at gain {gains[i]:.1f} "
                                   f"{esr[i]:.4f}, neighbours {esr[i - 1]:.4f} / {esr[i + 1]:.4f}")
    if len(out) == 1:
        out.append("  nothing out of order")
    return out


def gain_step(a, b):
    return f"{a:.1f} -> {b:.1f}"


def main():
    m = report.measure_all(int(sys.argv[1]) if len(sys.argv) > 1 else WORKERS, measure, CACHE)
    print(summary(m))


if __name__ == "__main__":
    main()
