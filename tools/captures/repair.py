#!/usr/bin/python3
"""One more pass for 8-channel networks that still miss a figure after
polishing, warm from their checkpoints in the work directory (where it has
none, from their capture files); each writes its capture file anew.

    /usr/bin/python3 tools/captures/repair.py Amp2-2.5 --distortion 0.1
    /usr/bin/python3 tools/captures/repair.py Amp1-1.0 --overshoot 30 --stairs

A pass is like the polishing pass (held tones, hot segments), at a lower
learning rate, scored every 200 steps (--validate-every), with two optional
terms: --distortion weighs the error of the held tones' harmonics (a
network that follows playing closely can still distort a steady tone a few
points more than its amplifier: on the tones' whole error the harmonics
hardly count); --overshoot weighs output above each segment's reference
peak.  --stairs counts in the choice of network the peaks of a take that is
not the demo take (same synthesis, another seed) at every level of the
staircase.
"""

import argparse
import multiprocessing as mp
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import di_synth  # noqa: E402
import levels  # noqa: E402
import train  # noqa: E402

STEPS = 1600
VALIDATE_EVERY = 200
STAIRS_SEED = 5151


def repair(args):
    name, distortion, overshoot, stairs, lr, steps, every, out, work = args
    amp, gain = int(name[3]), float(name.split("-")[1])
    out, work = Path(out), Path(work)
    log = train.logger(amp, gain)
    state = train.load_state(work, amp, gain, 8)
    if state is None:
        # No checkpoint (a new work directory): start from the capture file.
        train.seed_from_file((out, work, amp, gain))
        state = train.load_state(work, amp, gain, 8)
    x, x_val = train.signals(work)
    y, y_val = train.targets(work, amp, gain, x, x_val)
    held_out = None
    if stairs:
        signal, spans = levels.staircase(di_synth.demo_take(seed=STAIRS_SEED))
        held_out = (signal, spans, amps.render(amp, gain, signal))
    log(f"repair pass: worst band {max(state['esr']):.4f}")
    w, e = train.fit(8, state["w"], x, y, x_val, y_val, steps, lr, lr / 10, train.seed_of(amp, gain, 8, 7), log,
                     levels.reference_thd(amp, gain), train.tone_bank(amp, gain, train.seed_of(amp, gain, 8, 6)),
                     train.POLISH_HOT, distortion, overshoot, held_out, every)
    log(f"repaired: worst band {max(e):.4f}")
    train.save_pass(out, work, amp, gain, 8, state, w, e, steps, x_val, log)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("names", nargs="+", help="captures such as Amp2-2.5")
    ap.add_argument("--distortion", type=float, default=0.0)
    ap.add_argument("--overshoot", type=float, default=0.0)
    ap.add_argument("--stairs", action="store_true")
    ap.add_argument("--lr", type=float, default=5e-4, help="falling to a tenth")
    ap.add_argument("--steps", type=int, default=STEPS)
    ap.add_argument("--validate-every", type=int, default=VALIDATE_EVERY, help="steps between scorings")
    ap.add_argument("--out", type=Path, default=train.DEFAULT_OUT)
    ap.add_argument("--work", type=Path, default=train.DEFAULT_WORK)
    args = ap.parse_args()
    jobs = [(n, args.distortion, args.overshoot, args.stairs, args.lr, args.steps, args.validate_every,
             str(args.out), str(args.work))
            for n in args.names]
    with mp.get_context("fork").Pool(len(jobs), initializer=train._worker_init) as pool:
        pool.map(repair, jobs, chunksize=1)


if __name__ == "__main__":
    main()
