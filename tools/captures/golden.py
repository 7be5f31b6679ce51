#!/usr/bin/python3
"""Golden vectors for the engine's tests (tests/captures/golden/).

A short input that climbs through the playing levels (four excerpts of the
demo take, which the trainer never sees, at peaks of -30, -12, -3 and +5
dBFS, one after another), and for one capture per amplifier at low, middle
and high gain: what the trainer's 8-channel network produces for it from a
silent history (as the engine after Reset), and what the reference amplifier
produces.  Raw little-endian float32, plus manifest.json with each section's
span and the figures measured here.

    /usr/bin/python3 tools/captures/golden.py
"""

import json
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import capture_file  # noqa: E402
import listen  # noqa: E402
import network  # noqa: E402
import train  # noqa: E402

REPO = HERE.parent.parent
OUT = REPO / "tests" / "captures" / "golden"
CAPTURES = [(1, 1.0), (1, 5.5), (1, 10.0), (2, 1.0), (2, 5.5), (2, 10.0)]
# (start in the demo take in seconds, peak in dBFS): a chord, palm-muted
# chugs, the single-note line and the final chord's attack.
SECTIONS = [(0.0, -30.0), (4.05, -12.0), (6.1, -3.0), (8.0, 5.0)]
SECTION_SECONDS = 0.3


def golden_input():
    demo = listen.read_wav(REPO / "resources" / "demo" / "demo-take.wav")
    parts, spans, pos = [], [], 0
    n = int(SECTION_SECONDS * 48000)
    for start, peak_db in SECTIONS:
        seg = demo[int(start * 48000):int(start * 48000) + n]
        seg = seg / np.max(np.abs(seg)) * 10 ** (peak_db / 20)
        parts.append(seg.astype(np.float32))
        spans.append({"start": pos, "end": pos + n, "peak_dbfs": peak_db})
        pos += n
    return np.concatenate(parts), spans


def main():
    import torch
    torch.set_num_threads(2)
    x, spans = golden_input()
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.glob("*.f32"):
        old.unlink()
    x.astype("<f4").tofile(OUT / "input.f32")
    manifest = {"sample_rate": 48000, "input": "input.f32",
                "input_source": "demo take excerpts at " +
                                ", ".join(f"{s['peak_dbfs']:+.0f}" for s in spans) + " dBFS peak",
                "sections": spans, "captures": []}
    for amp, gain in CAPTURES:
        _, w8, _ = capture_file.read_capture(REPO / "resources" / "captures" /
                                             capture_file.file_name(amp, gain))
        net = network.CaptureNet(8)
        network.load_weights(net, w8)
        name = capture_file.file_name(amp, gain)[:-5]
        y_net = net.run(x)
        # The engine's own block algorithm (rings, prewarm on silence) must agree.
        ref = network.FastPathReference(w8, 8)
        ref.reset()
        y_ref = np.concatenate([ref.process(x[:1000]), ref.process(x[1000:])])
        drift = np.sqrt(np.mean((y_ref - y_net) ** 2) / np.mean(y_net ** 2))
        assert drift < 1e-5, drift
        y_amp = amps.render(amp, gain, x)
        y_net.astype("<f4").tofile(OUT / f"{name}.network.f32")
        y_amp.astype("<f4").tofile(OUT / f"{name}.amplifier.f32")
        figures = []
        for s in spans:
            a, b = s["start"], s["end"]
            figures.append({"esr": round(train.esr(y_amp[a:b], y_net[a:b]), 6),
                            "peak_ratio": round(float(np.max(np.abs(y_net[a:b])) /
                                                      np.max(np.abs(y_amp[a:b]))), 4)})
        manifest["captures"].append({
            "capture": capture_file.file_name(amp, gain),
            "network": f"{name}.network.f32",
            "amplifier": f"{name}.amplifier.f32",
            "sections": figures,
        })
        print(name, figures)
    (OUT / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")


if __name__ == "__main__":
    main()
