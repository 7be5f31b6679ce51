#!/usr/bin/python3
"""Train the 38 captures: for each amplifier and gain, a 3-channel and an
8-channel network of the fixed shape, written to resources/captures/.

    /usr/bin/python3 tools/captures/train.py            # everything, resumable

Work is split into twenty chains of neighbouring gains: six per amplifier for
the 8-channel networks, four for the 3-channel ones.  A chain trains its first gain from scratch and every next gain
warm-started from the previous one, since neighbouring gains sound alike.
The loss weighs every segment by its own level (the error-to-signal ratio of
each segment, floored at a loud output's level), so hot playing counts as
much as the rest, and the network kept is the one whose worst band of input
level (levels.py), distortion and peaks score best on the validation signal.
As a chain ends, each of its 8-channel networks gets a polishing pass.
Every finished network is checkpointed in the work directory, and a capture
file is written as soon as both of its widths are done, so an interrupted
run picks up with the next network.  --from-files starts from
the committed captures instead of from scratch: scored on the current
signals, then polished.

The machine is shared: worker processes run one thread each, slightly niced.
"""

import argparse
import datetime
import itertools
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
import levels  # noqa: E402

REPO = HERE.parent.parent
DEFAULT_OUT = REPO / "resources" / "captures"
DEFAULT_WORK = Path("/tmp/morvek-captures")

SEGMENT = 8192          # output samples per training segment
BATCH = 6               # segments per step
# A segment's error is taken relative to its own level, but never to less than
# that of a loud output (-20 dB RMS): hot segments, whose output barely grows
# with the input, then count as much as the rest, while quieter ones are
# weighed by their plain squared error.  (Normalising quiet segments too, down
# to -80 dB, trained several times worse in every band.)
LEVEL_FLOOR = 1e-2


# Chains of neighbouring gains per width; the first gain of each starts cold.
# The 8-channel networks take most of the time, so their chains are shorter
# and run side by side.
SPANS = {8: [(0, 3), (3, 6), (6, 9), (9, 12), (12, 16), (16, 19)],
         3: [(0, 5), (5, 10), (10, 14), (14, 19)]}


def chains():
    g = amps.GAINS
    return [(c, [(amp, gain) for gain in g[a:b]]) for c in (8, 3) for amp in (1, 2) for a, b in SPANS[c]]


# Steps per network.  From scratch a network needs longer than when it starts
# from the neighbouring gain's weights.
# Every 8-channel network gets one polishing pass after its chain, which
# draws POLISH_HOT of each step's segments around a window of the hottest
# band, where the networks miss most.
PLAN = {
    8: {"cold": 1600, "warm": 900, "polish": 1600, "lr_cold": 4e-3, "lr_warm": 1.5e-3,
        "lr_polish": 1e-3, "lr_end": 1e-4},
    3: {"cold": 2000, "warm": 600, "polish": 0, "lr_cold": 6e-3, "lr_warm": 2e-3,
        "lr_polish": 1e-3, "lr_end": 2e-4},
}
POLISH_HOT = 3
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
        # Both widths' chains may render the same target at once.
        tmp = path.with_suffix(f".{os.getpid()}.tmp.npz")
        np.savez(tmp, train=y_train, val=y_val)
        os.replace(tmp, path)
    d = np.load(path)
    return d["train"], d["val"]


def esr(y, yhat):
    y = np.asarray(y, dtype=np.float64)
    e = y - np.asarray(yhat, dtype=np.float64)
    return float(np.sum(e * e) / np.sum(y * y))


# ---------------------------------------------------------------- training

# The network kept is the one with the lowest score: its worst band ESR, its
# distortion miss (levels.thd_miss) or its peak miss (levels.peak_miss) times
# this weight, whichever is largest, so a miss at a tolerance counts like an
# ESR at the set's median aim, and a miss well within it does not outweigh
# a lower error.
MISS_WEIGHT = 0.01


def judge(run, scorer, x_val, y_val, thd_ref, stairs=None):
    """(band ESRs, score, distortion miss, peak miss) of a network; run maps
    an input array to its output.  Given stairs (levels.staircase's signal
    and steps, and the reference's output), its steps' peaks count too."""
    yhat = run(x_val)
    bands = scorer.band_esr(y_val, yhat)
    thd = levels.thd_miss(run, thd_ref)
    peak = levels.peak_miss(scorer.peak_ratio(y_val, yhat))
    if stairs is not None:
        signal, spans, reference = stairs
        peak = max(peak, levels.peak_miss(levels.step_peak_ratios(reference, run(signal), spans)))
    return bands, max(max(bands), MISS_WEIGHT * thd, MISS_WEIGHT * peak), thd, peak


# The polishing pass adds held tones to every step, each weighed by its own
# level: a steady tone shows the smooth distortion of a clean or half-driven
# amplifier, which phrases hide under their attacks.
TONES = 48
TONE_BATCH = 2
# Down to the softest playing: a network that tracks playing there can still
# add a percent of distortion to a held tone its clean amplifier leaves pure.
TONE_LOW = -45.0


# The harmonics' error is taken relative to the reference's harmonics, but
# never to less than this share of the tone's energy (harmonics 40 dB down).
DISTORTION_FLOOR = 1e-4


def tone_bank(amp, gain, seed):
    """TONES held sines (80 Hz - 1.2 kHz, peak TONE_LOW to 0 dBFS), each one
    network span long with a 20 ms fade-in, and the amplifier's output for
    the span's last SEGMENT samples."""
    import network
    rng = np.random.default_rng(seed)
    span = network.LOOKBACK + SEGMENT
    t = np.arange(span) / amps.FS
    xs, ys = [], []
    for _ in range(TONES):
        f = np.exp(rng.uniform(np.log(80.0), np.log(1200.0)))
        x = (10 ** (rng.uniform(TONE_LOW, 0.0) / 20) * np.sin(2 * np.pi * f * t)
             * np.minimum(1.0, t / 0.02)).astype(np.float32)
        xs.append(x)
        ys.append(amps.render(amp, gain, x)[network.LOOKBACK:])
    return np.stack(xs), np.stack(ys)


def hot_starts(x):
    """Segment starts whose output span holds a whole 100 ms window of x
    peaking in the hottest band, one run of starts per such window."""
    import network
    hot = np.flatnonzero(levels.window_bands(x) == len(levels.BANDS) - 1)
    first = hot * levels.WINDOW + levels.WINDOW - SEGMENT - network.LOOKBACK
    ok = (first >= 0) & (first + SEGMENT - levels.WINDOW + network.LOOKBACK + SEGMENT <= len(x))
    return first[ok]


def harmonic_mask(tones):
    """(Hann window of SEGMENT samples, spectrum of each tone's reference
    output, mask of the bins that lie off its fundamental) for a tone bank."""
    import torch
    window = torch.hann_window(SEGMENT, periodic=True, dtype=torch.float32)
    spectrum = torch.fft.rfft(torch.from_numpy(tones[1]) * window)
    fundamental = torch.argmax(spectrum.abs(), dim=1)
    bins = torch.arange(spectrum.shape[1])
    return window, spectrum, ((bins[None, :] - fundamental[:, None]).abs() > 3).float()


def fit(channels, init, x, y, x_val, y_val, steps, lr, lr_end, seed, log, thd_ref, tones=None, hot=0,
        distortion=0.0, overshoot=0.0, stairs=None, validate_every=VALIDATE_EVERY):
    """Adam on the level-weighted error-to-signal ratio of random segments
    (hot of them holding a window of the hottest band; plus, given a tone
    bank, that of TONE_BATCH held tones), cosine-decayed learning rate;
    returns (best weights, best band ESRs).  For the networks that miss a
    figure: distortion weighs the error of the tones' harmonics against the
    reference's harmonics (DISTORTION_FLOOR keeps near-pure tones from
    outweighing the rest), overshoot the output above each segment's
    reference peak; stairs (see judge) counts in the choice."""
    import torch
    import network

    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    scorer = levels.Scorer(x_val)
    net = network.CaptureNet(channels)
    if init is not None:
        network.load_weights(net, init)
    if distortion:
        window, tone_spectra, off_fundamental = harmonic_mask(tones)

    def score():
        return judge(net.run, scorer, x_val, y_val, thd_ref, stairs)[:2]

    best_flat = network.flatten_weights(net)
    best, best_score = score() if init is not None else ([float("inf")] * 5, float("inf"))
    if steps == 0:
        return best_flat, best
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    span = network.LOOKBACK + SEGMENT
    xt = torch.from_numpy(x)
    yt = torch.from_numpy(y)
    t0 = time.time()
    running = None
    hot_first = hot_starts(x) if hot else None
    for step in range(1, steps + 1):
        frac = (step - 1) / max(steps - 1, 1)
        for group in opt.param_groups:
            group["lr"] = lr_end + 0.5 * (lr - lr_end) * (1 + np.cos(np.pi * frac))
        starts = rng.integers(0, len(x) - span, BATCH)
        if hot:
            starts[:hot] = rng.choice(hot_first, hot) + rng.integers(0, SEGMENT - levels.WINDOW + 1, hot)
        xb = torch.stack([xt[s:s + span] for s in starts])
        yb = torch.stack([yt[s + network.LOOKBACK:s + span] for s in starts])
        opt.zero_grad()
        pred = net(xb)
        err = torch.sum((pred - yb) ** 2, dim=1)
        energy = torch.sum(yb ** 2, dim=1) + LEVEL_FLOOR * SEGMENT
        loss = torch.mean(err / energy)
        if overshoot:
            peak = yb.abs().max(dim=1, keepdim=True).values
            loss = loss + overshoot * torch.mean(torch.sum(torch.relu(pred.abs() - peak) ** 2, dim=1) / energy)
        if tones is not None:
            pick = rng.integers(0, TONES, TONE_BATCH)
            tx = torch.from_numpy(tones[0][pick])
            ty = torch.from_numpy(tones[1][pick])
            tp = net(tx)
            loss = loss + torch.mean(torch.sum((tp - ty) ** 2, dim=1) / torch.sum(ty ** 2, dim=1))
            if distortion:
                reference, off = tone_spectra[pick], off_fundamental[pick]
                miss = torch.sum((torch.fft.rfft(tp * window) - reference).abs() ** 2 * off, dim=1)
                harmonics = (torch.sum(reference.abs() ** 2 * off, dim=1)
                             + DISTORTION_FLOOR * torch.sum(reference.abs() ** 2, dim=1))
                loss = loss + distortion * torch.mean(miss / harmonics)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        value = float(loss)
        running = value if running is None else 0.98 * running + 0.02 * value
        if step % validate_every == 0 or step == steps:
            v, now = score()
            if now < best_score:
                best, best_score = v, now
                best_flat = network.flatten_weights(net)
            log(f"{channels}ch step {step}/{steps} train {running:.4f} val "
                + " ".join(f"{e:.4f}" for e in v) + f" score {now:.4f} best {best_score:.4f} "
                f"({time.time() - t0:.0f} s)")
    return best_flat, best


# ---------------------------------------------------------------- bookkeeping

def state_path(work, amp, gain, channels):
    return work / f"state-{amp}-{gain:.1f}-{channels}ch.npz"


def load_state(work, amp, gain, channels):
    p = state_path(work, amp, gain, channels)
    if not p.exists():
        return None
    d = np.load(p, allow_pickle=False)
    return {k: d[k] for k in d.files}


def save_state(work, amp, gain, channels, state):
    p = state_path(work, amp, gain, channels)
    tmp = p.with_suffix(f".{os.getpid()}.tmp.npz")
    np.savez(tmp, **state)
    os.replace(tmp, p)


def submodel_figures(channels, state):
    """A network's entry in the capture file's training metadata."""
    e = [float(v) for v in state["esr"]]
    return {"channels": channels, "steps": int(state["steps"]),
            "validation_esr": round(e[-1], 6),
            "validation_esr_by_input_peak": {
                name: round(v, 6) for name, v in zip(levels.BAND_NAMES, e[:-1])}}


def write_capture(out, amp, gain, s3, s8, y_val_pred_loudness):
    meta = {
        "date": datetime.date.today().isoformat(),
        "loudness": round(y_val_pred_loudness, 3),
        "gain": gain,
        "amplifier": amp,
        "reference": f"tools/captures/amps.py amplifier {amp}, gain {gain:.1f}",
        "training": {
            "signal": "tools/captures/di_synth.py capture signal, "
                      f"{di_synth.TRAIN_SECONDS:.0f} s training, "
                      f"{di_synth.VALIDATION_SECONDS:.0f} s validation, "
                      "input peaks -40 to +6 dBFS",
            "loss": "error-to-signal ratio per segment, floored at -20 dB RMS",
            "submodels": [submodel_figures(3, s3), submodel_figures(8, s8)],
        },
    }
    text = capture_file.capture_text(*written_weights(s3, s8), meta)
    path = out / capture_file.file_name(amp, gain)
    tmp = path.with_suffix(f".{os.getpid()}.tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def written_weights(s3, s8):
    """What a capture file holds of the two checkpoints: their weights with
    the output on silence taken to 0."""
    import network
    return network.without_offset(s3["w"], 3), network.without_offset(s8["w"], 8)


def is_written(out, amp, gain, s3, s8):
    """The capture file holds exactly these two networks and their figures
    (so a run that stopped between checkpoint and file writes it on resume,
    and a file scored on another validation signal is written anew)."""
    path = out / capture_file.file_name(amp, gain)
    if not path.exists():
        return False
    w3, w8, doc = capture_file.read_capture(path)
    recorded = [sub["validation_esr"] for sub in doc["metadata"]["training"]["submodels"]]
    e3, e8 = written_weights(s3, s8)
    return (np.array_equal(w3, e3) and np.array_equal(w8, e8)
            and recorded == [submodel_figures(c, s)["validation_esr"] for c, s in ((3, s3), (8, s8))])


def loudness_db(flat8, x_val):
    import network
    import torch
    net = network.CaptureNet(8)
    network.load_weights(net, flat8)
    y = net.run(x_val)
    return 10 * np.log10(np.mean(np.asarray(y, np.float64) ** 2) + 1e-20)


def seed_from_file(args):
    """Checkpoints of the two networks in one capture file, where there are
    none, scored on the current validation signal and not yet polished: a
    run then only polishes them and writes the file anew."""
    out, work, amp, gain = args
    out, work = Path(out), Path(work)
    path = out / capture_file.file_name(amp, gain)
    if not path.exists():
        return
    x, x_val = signals(work)
    w3, w8, doc = capture_file.read_capture(path)
    subs = doc["metadata"]["training"]["submodels"]
    for channels, w, sub in ((3, w3, subs[0]), (8, w8, subs[1])):
        if load_state(work, amp, gain, channels) is not None:
            continue
        y, y_val = targets(work, amp, gain, x, x_val)
        _, e = fit(channels, w, x, y, x_val, y_val, 0, 0.0, 0.0, 0, print, levels.reference_thd(amp, gain))
        save_state(work, amp, gain, channels, {"w": w, "esr": np.array(e), "steps": np.int64(sub["steps"])})
        print(f"Amp{amp}-{gain:.1f} {channels}ch from its file: worst band {max(e):.4f}", flush=True)


def seed_of(amp, gain, channels, stage):
    return int(amp * 100000 + gain * 1000 + channels * 10 + stage)


# ---------------------------------------------------------------- workers

def _worker_init():
    try:
        os.nice(2)
    except OSError:
        pass
    import torch
    torch.set_num_threads(1)


# Rendering a target oversampled takes a few GB; more at once than this
# starved the machine of memory.
RENDER_WORKERS = 3


def render_target(args):
    work, amp, gain = args
    x, x_val = signals(Path(work))
    targets(Path(work), amp, gain, x, x_val)


def logger(amp, gain):
    """A log function that stamps each line with the time and the capture."""
    name = f"Amp{amp}-{gain:.1f}"
    return lambda msg: print(f"[{time.strftime('%H:%M:%S')}] {name} {msg}", flush=True)


def run_chain(args):
    channels, chain, out, work = args
    out, work = Path(out), Path(work)
    x, x_val = signals(work)
    p = PLAN[channels]
    prev = None
    for amp, gain in chain:
        log = logger(amp, gain)
        state = load_state(work, amp, gain, channels)
        trained = state is None
        if trained:
            y, y_val = targets(work, amp, gain, x, x_val)
            init = None if prev is None else prev["w"]
            steps = p["cold"] if init is None else p["warm"]
            lr = p["lr_cold"] if init is None else p["lr_warm"]
            w, e = fit(channels, init, x, y, x_val, y_val, steps, lr, p["lr_end"],
                       seed_of(amp, gain, channels, 1), log, levels.reference_thd(amp, gain))
            state = {"w": w, "esr": np.array(e),
                     "steps": np.int64(steps + (0 if prev is None else int(prev["steps"])))}
            save_state(work, amp, gain, channels, state)
            log(f"{channels}ch done: worst band {max(e):.4f}")
        prev = state
        s3, s8 = load_state(work, amp, gain, 3), load_state(work, amp, gain, 8)
        if s3 is not None and s8 is not None and (trained or not is_written(out, amp, gain, s3, s8)):
            write_capture(out, amp, gain, s3, s8, loudness_db(s8["w"], x_val))
            log("capture written")
    return channels, chain


def run_polish(args):
    """One more pass for an 8-channel network, warm from itself."""
    channels, amp, gain, out, work = args
    out, work = Path(out), Path(work)
    log = logger(amp, gain)
    state = load_state(work, amp, gain, channels)
    p = PLAN[channels]
    if state is None or int(state.get("polished", 0)) or p["polish"] == 0:
        return
    x, x_val = signals(work)
    y, y_val = targets(work, amp, gain, x, x_val)
    log(f"{channels}ch polishing: worst band {max(state['esr']):.4f}")
    w, e = fit(channels, state["w"], x, y, x_val, y_val, p["polish"], p["lr_polish"], p["lr_end"],
               seed_of(amp, gain, channels, 2), log, levels.reference_thd(amp, gain),
               tone_bank(amp, gain, seed_of(amp, gain, channels, 3)), POLISH_HOT)
    save_pass(out, work, amp, gain, channels, state, w, e, p["polish"], x_val, log)


def save_pass(out, work, amp, gain, channels, state, w, e, steps, x_val, log):
    """Checkpoints the network that a pass of steps made from state, marked
    polished, and writes its capture file anew once both widths are done."""
    state = {"w": w, "esr": np.array(e), "steps": np.int64(int(state["steps"]) + steps),
             "polished": np.int64(1)}
    save_state(work, amp, gain, channels, state)
    s3, s8 = load_state(work, amp, gain, 3), load_state(work, amp, gain, 8)
    if s3 is not None and s8 is not None and not is_written(out, amp, gain, s3, s8):
        write_capture(out, amp, gain, s3, s8, loudness_db(s8["w"], x_val))
        log("capture written")


def summary(work):
    rows = []
    for amp in (1, 2):
        for gain in amps.GAINS:
            s8, s3 = load_state(work, amp, gain, 8), load_state(work, amp, gain, 3)
            if s8 is not None and s3 is not None:
                rows.append((amp, gain, [float(v) for v in s8["esr"]], [float(v) for v in s3["esr"]]))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--workers", type=int, default=16, help="worker processes (1 thread each)")
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT)
    ap.add_argument("--work", type=Path, default=DEFAULT_WORK,
                    help="checkpoints and rendered targets")
    ap.add_argument("--polish-only", action="store_true",
                    help="only polish the networks already finished (may run beside a training run)")
    ap.add_argument("--from-files", action="store_true",
                    help="start from the networks in the capture files: score them, polish them")
    args = ap.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    args.work.mkdir(parents=True, exist_ok=True)
    signals(args.work)

    t0 = time.time()
    ctx = mp.get_context("fork")
    with ctx.Pool(RENDER_WORKERS, initializer=_worker_init) as pool:
        pool.map(render_target, [(str(args.work), a, g) for a in (1, 2) for g in amps.GAINS])
    if args.from_files:
        with ctx.Pool(args.workers, initializer=_worker_init) as pool:
            pool.map(seed_from_file, [(str(args.out), str(args.work), a, g)
                                           for a in (1, 2) for g in amps.GAINS])
    # Longest chains first, so the last ones to finish are short.
    jobs = [] if args.polish_only else sorted(chains(), key=lambda j: (-j[0], -len(j[1])))
    finished = [(8, [(a, g) for a in (1, 2) for g in amps.GAINS])] if args.polish_only else []
    with ctx.Pool(args.workers, initializer=_worker_init) as pool:
        # A chain's networks are polished as soon as it ends, on the workers
        # that the chains no longer need.
        polishing = []
        chain_jobs = [(c, ch, str(args.out), str(args.work)) for c, ch in jobs]
        for channels, chain in itertools.chain(finished, pool.imap_unordered(run_chain, chain_jobs)):
            if jobs:
                print(f"== {len(summary(args.work))}/38 captures with both widths "
                      f"({time.time() - t0:.0f} s)", flush=True)
            polishing += [pool.apply_async(run_polish, ((channels, a, g, str(args.out), str(args.work)),))
                          for a, g in chain]
        for job in polishing:
            job.get()
        print(f"== polished ({time.time() - t0:.0f} s)", flush=True)
    rows = summary(args.work)
    (args.work / "summary.json").write_text(json.dumps(rows))
    worst8 = [max(r[2]) for r in rows]
    print(f"done in {time.time() - t0:.0f} s; 8ch worst band max {max(worst8):.4f} "
          f"median {np.median(worst8):.4f}")


if __name__ == "__main__":
    main()
