#!/usr/bin/python3
"""Prints the table of validation figures of the committed captures (read
from their metadata) and writes it into README.md between the markers."""

import json
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import capture_file  # noqa: E402

REPO = HERE.parent.parent
BEGIN = "<!-- figures begin -->"
END = "<!-- figures end -->"


def rows():
    for amp in (1, 2):
        for gain in amps.GAINS:
            path = REPO / "resources" / "captures" / capture_file.file_name(amp, gain)
            if not path.exists():
                yield amp, gain, None
                continue
            meta = json.loads(path.read_text())["metadata"]
            subs = meta["training"]["submodels"]
            yield amp, gain, (subs[1]["validation_esr"], subs[0]["validation_esr"],
                              subs[1]["steps"], subs[0]["steps"], meta["loudness"],
                              path.stat().st_size)


def table():
    lines = ["| capture | ESR 8 ch | ESR 3 ch | steps 8 ch | steps 3 ch | loudness (dB) | bytes |",
             "|---|---|---|---|---|---|---|"]
    e8 = {1: [], 2: []}
    e3 = {1: [], 2: []}
    for amp, gain, r in rows():
        name = capture_file.file_name(amp, gain)
        if r is None:
            lines.append(f"| {name} | - | - | - | - | - | - |")
            continue
        e8[amp].append(r[0])
        e3[amp].append(r[1])
        lines.append(f"| {name} | {r[0]:.4f} | {r[1]:.4f} | {r[2]} | {r[3]} | {r[4]:.1f} | {r[5]} |")
    lines.append("")
    lines.append("| set | 8 ch max | 8 ch median | 3 ch max | 3 ch median |")
    lines.append("|---|---|---|---|---|")
    for label, a, b in [("Amp1", e8[1], e3[1]), ("Amp2", e8[2], e3[2]),
                        ("all 38", e8[1] + e8[2], e3[1] + e3[2])]:
        if a:
            lines.append(f"| {label} | {max(a):.4f} | {np.median(a):.4f} | "
                         f"{max(b):.4f} | {np.median(b):.4f} |")
    return "\n".join(lines)


def main():
    text = table()
    print(text)
    readme = HERE / "README.md"
    content = readme.read_text()
    if BEGIN in content and END in content:
        head, rest = content.split(BEGIN, 1)
        _, tail = rest.split(END, 1)
        readme.write_text(head + BEGIN + "\n" + text + "\n" + END + tail)


if __name__ == "__main__":
    main()
