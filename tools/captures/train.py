#!/usr/bin/python3
"""Train the 38 captures: for each amplifier and gain, a 3-channel and an
8-channel network of the fixed shape, written to resources/captures/.

    /usr/bin/python3 tools/captures/train.py            # everything, resumable

Work is split into eight chains (four gain ranges per amplifier).  A chain
trains its first gain from scratch and every next gain warm-started from the
previous one, since neighbouring gains sound alike.  An optional second
round (--rounds 2) continues every capture at a low learning rate, worst
first; the committed set did not need it.  Every finished capture is
checkpointed in the work directory and written to its file at once, so an
interrupted run picks up with the next capture.

The machine is shared: at most 8 worker processes, one thread each, niced.
"""

import argparse
import datetime
import json
import multiprocessing as mp
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import amps  # noqa: E402
import capture_file  # noqa: E402
import di_synth  # noqa: E402

REPO = HERE.parent.parent
DEFAULT_OUT = REPO / "resources" / "captures"
DEFAULT_WORK = Path("/tmp/morvek-captures")

SEGMENT = 8192          # output samples per training segment
BATCH = 4               # segments per step


def chains():
    """Eight chains of neighbouring gains; the first of each starts cold."""
    g = amps.GAINS
    spans = [g[0:5], g[5:10], g[10:14], g[14:19]]
    return [[(amp, gain) for gain in span] for amp in (1, 2) for span in spans]


# Steps per capture.  From scratch a network needs longer than when it starts
# from the neighbouring gain's weights.
PLAN = {
    8: {"cold": 1600, "warm": 1000, "refine": 300,
        "lr_cold": 4e-3, "lr_warm": 1.5e-3, "lr_refine": 6e-4, "lr_end": 1e-4},
    3: {"cold": 1000, "warm": 600, "refine": 0,
        "lr_cold": 6e-3, "lr_warm": 2e-3, "lr_refine": 1e-3, "lr_end": 2e-4},
}
VALIDATE_EVERY = 400


# ---------------------------------------------------------------- data

def signals(work):
    path = work / "signals.npz"
    if not path.exists():
        train, val = di_synth.training_and_validation()
        np.savez(path.with_suffix(".tmp.npz"), train=train, val=val)
        os.replace(path.with_suffix(".tmp.npz"), path)
    d = np.load(path)
    return d["train"], d["val"]


def targets(work, amp, gain, train, val):
    path = work / f"target-{amp}-{gain:.1f}.npz"
    if not path.exists():
        y_train = amps.render(amp, gain, train)
        y_val = amps.render(amp, gain, val)
        tmp = path.with_suffix(".tmp.npz")
        np.savez(tmp, train=y_train, val=y_val)
        os.replace(tmp, path)
    d = np.load(path)
    return d["train"], d["val"]


def esr(y, yhat):
    y = np.asarray(y, dtype=np.float64)
    e = y - np.asarray(yhat, dtype=np.float64)
    return float(np.sum(e * e) / np.sum(y * y))


# ---------------------------------------------------------------- training

def fit(channels, init, x, y, x_val, y_val, steps, lr, lr_end, seed, log):
    """Adam on the error-to-signal ratio of random segments, cosine-decayed
    learning rate; returns (best weights, best validation ESR)."""
    import torch
    import network

    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    net = network.CaptureNet(channels)
    if init is not None:
        network.load_weights(net, init)
    best_flat = network.flatten_weights(net)
    best = esr(y_val, net.run(x_val)) if init is not None else float("inf")
    if steps == 0:
        return best_flat, best
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    span = network.LOOKBACK + SEGMENT
    xt = torch.from_numpy(x)
    yt = torch.from_numpy(y)
    t0 = time.time()
    running = None
    for step in range(1, steps + 1):
        frac = (step - 1) / max(steps - 1, 1)
        for group in opt.param_groups:
            group["lr"] = lr_end + 0.5 * (lr - lr_end) * (1 + np.cos(np.pi * frac))
        starts = rng.integers(0, len(x) - span, BATCH)
        xb = torch.stack([xt[s:s + span] for s in starts])
        yb = torch.stack([yt[s + network.LOOKBACK:s + span] for s in starts])
        opt.zero_grad()
        pred = net(xb)
        loss = torch.sum((pred - yb) ** 2) / (torch.sum(yb ** 2) + 1e-9)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        value = float(loss)
        running = value if running is None else 0.98 * running + 0.02 * value
        if step % VALIDATE_EVERY == 0 or step == steps:
            v = esr(y_val, net.run(x_val))
            if v < best:
                best = v
                best_flat = network.flatten_weights(net)
            log(f"{channels}ch step {step}/{steps} train {running:.4f} val {v:.4f} "
                f"best {best:.4f} ({time.time() - t0:.0f} s)")
    return best_flat, best


# ---------------------------------------------------------------- bookkeeping

def state_path(work, amp, gain):
    return work / f"state-{amp}-{gain:.1f}.npz"


def load_state(work, amp, gain):
    p = state_path(work, amp, gain)
    if not p.exists():
        return None
    d = np.load(p, allow_pickle=False)
    return {k: d[k] for k in d.files}


def save_state(work, amp, gain, state):
    p = state_path(work, amp, gain)
    tmp = p.with_suffix(".tmp.npz")
    np.savez(tmp, **state)
    os.replace(tmp, p)


def write_capture(out, amp, gain, state, y_val_pred_loudness):
    meta = {
        "date": datetime.date.today().isoformat(),
        "loudness": round(y_val_pred_loudness, 3),
        "gain": gain,
        "amplifier": amp,
        "reference": f"tools/captures/amps.py amplifier {amp}, gain {gain:.1f}",
        "training": {
            "signal": "tools/captures/di_synth.py capture signal, "
                      f"{di_synth.TRAIN_SECONDS:.0f} s training, "
                      f"{di_synth.VALIDATION_SECONDS:.0f} s validation",
            "loss": "error-to-signal ratio",
            "submodels": [
                {"channels": 3, "steps": int(state["steps3"]),
                 "validation_esr": round(float(state["esr3"]), 6)},
                {"channels": 8, "steps": int(state["steps8"]),
                 "validation_esr": round(float(state["esr8"]), 6)},
            ],
        },
    }
    text = capture_file.capture_text(state["w3"], state["w8"], meta)
    path = out / capture_file.file_name(amp, gain)
    tmp = path.with_suffix(".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def loudness_db(flat8, x_val):
    import network
    import torch
    net = network.CaptureNet(8)
    network.load_weights(net, flat8)
    y = net.run(x_val)
    return 10 * np.log10(np.mean(np.asarray(y, np.float64) ** 2) + 1e-20)


def seed_of(amp, gain, channels, stage):
    return int(amp * 100000 + gain * 1000 + channels * 10 + stage)


# ---------------------------------------------------------------- workers

def _worker_init():
    try:
        os.nice(10)
    except OSError:
        pass
    import torch
    torch.set_num_threads(1)


def run_chain(args):
    chain, out, work = args
    out, work = Path(out), Path(work)
    x, x_val = signals(work)
    prev = None
    for amp, gain in chain:
        name = f"Amp{amp}-{gain:.1f}"

        def log(msg, name=name):
            print(f"[{time.strftime('%H:%M:%S')}] {name} {msg}", flush=True)

        state = load_state(work, amp, gain)
        if state is not None and int(state["round"]) >= 1:
            log(f"round 1 already done: 8ch {float(state['esr8']):.4f} 3ch {float(state['esr3']):.4f}")
            prev = state
            continue
        y, y_val = targets(work, amp, gain, x, x_val)
        state = {}
        for c in (8, 3):
            p = PLAN[c]
            init = None if prev is None else prev[f"w{c}"]
            steps = p["cold"] if init is None else p["warm"]
            lr = p["lr_cold"] if init is None else p["lr_warm"]
            w, e = fit(c, init, x, y, x_val, y_val, steps, lr, p["lr_end"],
                       seed_of(amp, gain, c, 1), log)
            state[f"w{c}"] = w
            state[f"esr{c}"] = np.float64(e)
            state[f"steps{c}"] = np.int64(steps + (0 if prev is None else int(prev[f"steps{c}"])))
        state["round"] = np.int64(1)
        save_state(work, amp, gain, state)
        write_capture(out, amp, gain, state, loudness_db(state["w8"], x_val))
        log(f"round 1 done: 8ch {state['esr8']:.4f} 3ch {state['esr3']:.4f}")
        prev = state
    return [(a, g) for a, g in chain]


def run_refine(args):
    (amp, gain), out, work = args
    out, work = Path(out), Path(work)
    name = f"Amp{amp}-{gain:.1f}"

    def log(msg):
        print(f"[{time.strftime('%H:%M:%S')}] {name} {msg}", flush=True)

    state = load_state(work, amp, gain)
    if state is None or int(state["round"]) >= 2:
        return
    x, x_val = signals(work)
    y, y_val = targets(work, amp, gain, x, x_val)
    for c in (8, 3):
        p = PLAN[c]
        if p["refine"] == 0:
            continue
        w, e = fit(c, state[f"w{c}"], x, y, x_val, y_val, p["refine"], p["lr_refine"],
                   p["lr_end"], seed_of(amp, gain, c, 2), log)
        if e < float(state[f"esr{c}"]):
            state[f"w{c}"] = w
            state[f"esr{c}"] = np.float64(e)
        state[f"steps{c}"] = np.int64(int(state[f"steps{c}"]) + p["refine"])
    state["round"] = np.int64(2)
    save_state(work, amp, gain, state)
    write_capture(out, amp, gain, state, loudness_db(state["w8"], x_val))
    log(f"round 2 done: 8ch {float(state['esr8']):.4f} 3ch {float(state['esr3']):.4f}")


def summary(work):
    rows = []
    for amp in (1, 2):
        for gain in amps.GAINS:
            s = load_state(work, amp, gain)
            if s is not None:
                rows.append((amp, gain, float(s["esr8"]), float(s["esr3"]), int(s["round"])))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--workers", type=int, default=8, help="worker processes (1 thread each)")
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT)
    ap.add_argument("--work", type=Path, default=DEFAULT_WORK,
                    help="checkpoints and rendered targets")
    ap.add_argument("--rounds", type=int, default=1, choices=(1, 2),
                    help="2 adds a low-rate pass over every capture, worst first")
    args = ap.parse_args()
    args.workers = min(args.workers, 8)
    args.out.mkdir(parents=True, exist_ok=True)
    args.work.mkdir(parents=True, exist_ok=True)
    signals(args.work)

    t0 = time.time()
    ctx = mp.get_context("fork")
    with ctx.Pool(args.workers, initializer=_worker_init) as pool:
        jobs = [(c, str(args.out), str(args.work)) for c in chains()]
        for _ in pool.imap_unordered(run_chain, jobs):
            done = sum(1 for r in summary(args.work) if r[4] >= 1)
            print(f"== {done}/38 captures through round 1 ({time.time() - t0:.0f} s)", flush=True)
        if args.rounds >= 2:
            order = sorted(summary(args.work), key=lambda r: -r[2])
            jobs = [((a, g), str(args.out), str(args.work)) for a, g, *_ in order]
            for _ in pool.imap_unordered(run_refine, jobs):
                done = sum(1 for r in summary(args.work) if r[4] >= 2)
                print(f"== {done}/38 captures through round 2 ({time.time() - t0:.0f} s)",
                      flush=True)
    rows = summary(args.work)
    (args.work / "summary.json").write_text(json.dumps(rows))
    e8 = [r[2] for r in rows]
    print(f"done in {time.time() - t0:.0f} s; 8ch ESR max {max(e8):.4f} median {np.median(e8):.4f}")


if __name__ == "__main__":
    main()
