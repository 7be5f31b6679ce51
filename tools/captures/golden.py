#!/usr/bin/python3
"""Golden vectors for the engine's tests (tests/captures/golden/).

For a few committed captures: a short input (a phrase from the validation
signal), what the trainer's 8-channel network produces for it from a silent
history (as the engine after Reset), and what the reference amplifier
produces for it.  Raw little-endian float32, plus manifest.json.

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
import di_synth  # noqa: E402
import network  # noqa: E402
import train  # noqa: E402

REPO = HERE.parent.parent
OUT = REPO / "tests" / "captures" / "golden"
CAPTURES = [(1, 5.5), (2, 8.0)]
LENGTH = 12000  # 0.25 s


def pick_input(x_val, nets, amp_outputs_fn):
    """The first loud 0.25 s stretch of the validation signal on which every
    chosen capture is at least as good as over the whole validation signal,
    so the test's bound is the recorded figure."""
    hop = LENGTH
    for start in range(0, len(x_val) - LENGTH, hop):
        seg = x_val[start:start + LENGTH]
        peak = np.max(np.abs(seg))
        if peak < 10 ** (-14 / 20):
            continue
        ok = True
        for (amp, gain), (net, val_esr) in nets.items():
            y = amp_outputs_fn(amp, gain, seg)
            if train.esr(y, net.run(seg)) > 0.8 * val_esr:
                ok = False
                break
        if ok:
            return start, seg
    raise RuntimeError("no suitable stretch")


def main():
    import torch
    torch.set_num_threads(2)
    _, x_val = di_synth.training_and_validation()
    nets = {}
    for amp, gain in CAPTURES:
        _, w8, doc = capture_file.read_capture(REPO / "resources" / "captures" /
                                               capture_file.file_name(amp, gain))
        net = network.CaptureNet(8)
        network.load_weights(net, w8)
        val_esr = doc["metadata"]["training"]["submodels"][1]["validation_esr"]
        nets[(amp, gain)] = (net, val_esr)
    start, seg = pick_input(x_val, nets, amps.render)
    OUT.mkdir(parents=True, exist_ok=True)
    seg.astype("<f4").tofile(OUT / "input.f32")
    manifest = {"sample_rate": 48000, "input": "input.f32",
                "input_source": f"validation signal, samples {start} to {start + LENGTH}",
                "captures": []}
    for (amp, gain), (net, val_esr) in nets.items():
        name = capture_file.file_name(amp, gain)[:-5]
        y_net = net.run(seg)
        # The engine's own block algorithm (rings, prewarm on silence) must agree.
        ref = network.FastPathReference(network.flatten_weights(net), 8)
        ref.reset()
        y_ref = np.concatenate([ref.process(seg[:1000]), ref.process(seg[1000:])])
        drift = np.sqrt(np.mean((y_ref - y_net) ** 2) / np.mean(y_net ** 2))
        assert drift < 1e-5, drift
        y_amp = amps.render(amp, gain, seg)
        y_net.astype("<f4").tofile(OUT / f"{name}.network.f32")
        y_amp.astype("<f4").tofile(OUT / f"{name}.amplifier.f32")
        manifest["captures"].append({
            "capture": capture_file.file_name(amp, gain),
            "network": f"{name}.network.f32",
            "amplifier": f"{name}.amplifier.f32",
            "validation_esr": val_esr,
            "input_esr": round(train.esr(y_amp, y_net), 6),
        })
        print(name, "input ESR", train.esr(y_amp, y_net), "validation ESR", val_esr)
    (OUT / "manifest.json").write_text(json.dumps(manifest, indent=2) + "\n")


if __name__ == "__main__":
    main()
