"""Writing and reading the capture model files.

A capture is a "SlimmableContainer" of two "WaveNet" submodels, 3 channels
(max_value 0.5) then 8 channels (max_value 1.0), both at 48000 Hz.  Floats
are written as the shortest decimal text that reads back to the same
float32, which keeps each file small and the weights exact.
"""

import json
import numpy as np

import network

VERSION = "0.7.0"
SAMPLE_RATE = 48000
FILM_KEYS = ["conv_pre_film", "conv_post_film", "input_mixin_pre_film",
             "input_mixin_post_film", "activation_pre_film", "activation_post_film",
             "layer1x1_post_film", "head1x1_post_film"]


def file_name(amp, gain):
    return f"Amp{amp}-{gain:.1f}.json"


def wavenet_config(channels):
    n = len(network.KERNEL_SIZES)
    layer = {
        "input_size": 1,
        "condition_size": 1,
        "channels": channels,
        "bottleneck": channels,
        "head": {"out_channels": 1, "kernel_size": network.HEAD_KERNEL, "bias": True},
        "kernel_sizes": list(network.KERNEL_SIZES),
        "dilations": list(network.DILATIONS),
        "activation": [{"type": "LeakyReLU", "negative_slope": network.NEGATIVE_SLOPE}] * n,
        "gating_mode": ["none"] * n,
        "secondary_activation": [None] * n,
        "layer1x1": {"active": True, "groups": 1},
        "head1x1": {"active": False, "out_channels": channels, "groups": 1},
        "groups_input": 1,
        "groups_input_mixin": 1,
    }
    for key in FILM_KEYS:
        layer[key] = {"active": False, "shift": True, "groups": 1}
    layer["slimmable"] = None
    return {"layers": [layer], "head": None, "head_scale": network.HEAD_SCALE}


def float32_text(v):
    """Shortest decimal text that reads back as the same float32."""
    v = np.float32(v)
    if v == 0 or 1e-4 <= abs(v) < 1e6:
        return np.format_float_positional(v, unique=True, trim="-")
    return np.format_float_scientific(v, unique=True, trim="-")


def _weights_text(flat):
    return "[" + ",".join(float32_text(v) for v in np.asarray(flat, dtype=np.float32)) + "]"


def wavenet_model(channels, flat):
    assert len(flat) == network.weight_count(channels)
    return {"version": VERSION, "architecture": "WaveNet", "config": wavenet_config(channels),
            "weights": "@WEIGHTS@", "sample_rate": SAMPLE_RATE}


def capture_text(flat3, flat8, metadata):
    """The whole file as text, top-level keys in the fixed order."""
    doc = {
        "version": VERSION,
        "metadata": metadata,
        "architecture": "SlimmableContainer",
        "config": {"submodels": [
            {"max_value": 0.5, "model": wavenet_model(3, flat3)},
            {"max_value": 1.0, "model": wavenet_model(8, flat8)},
        ]},
        "weights": [],
        "sample_rate": SAMPLE_RATE,
    }
    text = json.dumps(doc, separators=(",", ":"), allow_nan=False)
    # Splice the weight lists in as written above (json would print float64 digits).
    first = text.index('"@WEIGHTS@"')
    text = text[:first] + _weights_text(flat3) + text[first + len('"@WEIGHTS@"'):]
    second = text.index('"@WEIGHTS@"')
    text = text[:second] + _weights_text(flat8) + text[second + len('"@WEIGHTS@"'):]
    return text + "\n"


def read_capture(path):
    """(weights of the 3-channel model, weights of the 8-channel model, doc)."""
    with open(path) as f:
        doc = json.load(f)
    subs = doc["config"]["submodels"]
    return (np.array(subs[0]["model"]["weights"], dtype=np.float32),
            np.array(subs[1]["model"]["weights"], dtype=np.float32), doc)
