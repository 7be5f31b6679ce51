#!/usr/bin/python3
"""Everything this folder makes, in order: the 38 captures (resumable), the
golden vectors, the listening renders and spectra, the figures and the
distortion plot, and the demo take at +12 dB through the built plug-in when
the renderer has been built.

    /usr/bin/python3 tools/captures/make_all.py [--workers N]
"""

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent


def run(script, *args):
    print(f"== {script}", flush=True)
    subprocess.run([sys.executable, str(HERE / script), *args], check=True)


if __name__ == "__main__":
    run("train.py", *sys.argv[1:])
    run("golden.py")
    run("listen.py")
    run("report.py")
    renderer = REPO / "build" / "bin" / "morvek-talum-render"
    if renderer.exists():
        run("demo_peaks.py", str(renderer))
    else:
        print(f"== demo_peaks.py skipped: build the renderer first ({renderer})")
