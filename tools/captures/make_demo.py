#!/usr/bin/python3
"""Writes the demo guitar take, resources/demo/demo-take.wav (10 s, 48 kHz,
mono, 24-bit), with the same string synthesis as the capture signal."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import di_synth  # noqa: E402

if __name__ == "__main__":
    out = HERE.parent.parent / "resources" / "demo" / "demo-take.wav"
    out.parent.mkdir(parents=True, exist_ok=True)
    di_synth.write_wav24(out, di_synth.demo_take())
    print(out)
