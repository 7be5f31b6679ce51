#!/usr/bin/python3
"""Rewrites the committed captures as train.py writes them now: each
network's head bias moved so that its output on silence is 0
(network.without_offset), everything else as it stands.  The captures
trained before train.py did this carried that offset; running this again
changes nothing.

    /usr/bin/python3 tools/captures/zero_offsets.py
"""

import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import capture_file  # noqa: E402
import network  # noqa: E402

CAPTURES = HERE.parent.parent / "resources" / "captures"


def main():
    for amp in (1, 2):
        for gain in amps.GAINS:
            path = CAPTURES / capture_file.file_name(amp, gain)
            w3, w8, doc = capture_file.read_capture(path)
            z3, z8 = network.without_offset(w3, 3), network.without_offset(w8, 8)
            if np.array_equal(z3, w3) and np.array_equal(z8, w8):
                continue
            offset = network.offset_on_silence(w8, 8)
            path.write_text(capture_file.capture_text(z3, z8, doc["metadata"]))
            print(f"{path.name}: offset {offset:+.2e} on silence taken out")


if __name__ == "__main__":
    main()
