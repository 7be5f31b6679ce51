"""Measures of how a capture follows its amplifier at every playing level.

    band_esr    error-to-signal ratio per band of input peak level: the signal
                is cut into 100 ms windows, each window goes to the band that
                its input peak falls in (windows quieter than the lowest band
                count only in the whole)
    peak_ratio  the capture's output peak over the reference's, per band
    thd         harmonic distortion of a held 220 Hz sine, in percent
    staircase   a take at peaks from -40 to +6 dBFS, one after another, and
                step_peak_ratios, the capture's peak over the reference's
                in each step

The same functions score the trainer's validation, the README's tables and
the suite's hot-level test input.
"""

import numpy as np

import di_synth

FS = 48000
WINDOW = FS // 10
BANDS = di_synth.LEVEL_BANDS
BAND_NAMES = [f"{lo:+.0f}..{hi:+.0f}" for lo, hi in BANDS]
# From soft playing, where a clean amplifier adds almost nothing, to hot.
THD_LEVELS = (-40.0, -30.0, -20.0, -12.0, -6.0)
STAIRCASE_DB = (-40.0, -30.0, -20.0, -10.0, -6.0, -3.0, 0.0, 3.0, 6.0)


def window_bands(x):
    """Band index (or -1) of every 100 ms window of x."""
    n = len(x) // WINDOW
    peaks = np.max(np.abs(np.asarray(x[:n * WINDOW], np.float64)).reshape(n, WINDOW), axis=1)
    db = 20 * np.log10(peaks + 1e-12)
    out = np.full(n, -1)
    for k, (lo, hi) in enumerate(BANDS):
        out[(db >= lo) & (db < hi if k < len(BANDS) - 1 else db <= hi + 1e-6)] = k
    return out


class Scorer:
    """Band ESR and peak ratios of outputs for one fixed input."""

    def __init__(self, x):
        self.bands = window_bands(x)
        self.n = len(self.bands) * WINDOW

    def _split(self, v):
        return np.asarray(v[:self.n], np.float64).reshape(-1, WINDOW)

    def band_esr(self, y, yhat):
        """[ESR per band ..., ESR of the whole]."""
        yw = self._split(y)
        ew = yw - self._split(yhat)
        e2 = np.sum(ew * ew, axis=1)
        y2 = np.sum(yw * yw, axis=1)
        out = []
        for k in range(len(BANDS)):
            m = self.bands == k
            out.append(float(np.sum(e2[m]) / max(np.sum(y2[m]), 1e-30)) if m.any() else float("nan"))
        out.append(float(np.sum(e2) / max(np.sum(y2), 1e-30)))
        return out

    def peak_ratio(self, y, yhat):
        """Output peak of the capture over the reference's, per band."""
        yw = np.max(np.abs(self._split(y)), axis=1)
        hw = np.max(np.abs(self._split(yhat)), axis=1)
        return [float(np.max(hw[self.bands == k]) / np.max(yw[self.bands == k]))
                for k in range(len(BANDS))]

    def score(self, y, yhat):
        """One number to choose the best network by: the worst band."""
        return max(self.band_esr(y, yhat))


def sine(level_db, seconds=1.0, f0=220.0):
    t = np.arange(int(seconds * FS)) / FS
    return (10 ** (level_db / 20) * np.sin(2 * np.pi * f0 * t)).astype(np.float32)


def thd(y, f0=220.0):
    """Total harmonic distortion (percent) of the second half of y."""
    y = np.asarray(y[len(y) // 2:], np.float64)
    n = len(y)
    spectrum = np.abs(np.fft.rfft(y * np.hanning(n)))

    def partial(f):
        k = int(round(f * n / FS))
        return np.sqrt(np.sum(spectrum[k - 3:k + 4] ** 2))

    harmonics = [partial(f0 * k) for k in range(2, 60) if f0 * k < FS / 2 - 500]
    return float(100 * np.sqrt(np.sum(np.square(harmonics))) / partial(f0))


def reference_thd(amp, gain):
    import amps
    return [thd(amps.render(amp, gain, sine(db))) for db in THD_LEVELS]


# Capture output peaks are held within this share of the reference's.
PEAK_TOLERANCE = 0.10


def peak_miss(ratios):
    """How far peak ratios (Scorer.peak_ratio) miss 1, as a share of
    PEAK_TOLERANCE; the worst band counts."""
    return max(abs(r - 1.0) for r in ratios) / PEAK_TOLERANCE


def distortion_miss(measured, reference):
    """How far distortion figures (one per THD_LEVELS) miss the amplifier's,
    as a share of the tolerance (20 % of the reference or 1 point, whichever
    is larger); the worst level counts."""
    return max(abs(m - ref) / max(0.2 * ref, 1.0) for m, ref in zip(measured, reference))


def thd_miss(run, reference):
    """distortion_miss of a capture; run maps an input array to its output."""
    return distortion_miss([thd(run(sine(db))) for db in THD_LEVELS], reference)


def staircase(take):
    """The take at each level of STAIRCASE_DB in turn, with a short silence
    between steps; returns (signal, [(start, end) of every step])."""
    gap = np.zeros(FS // 4, np.float32)
    parts, spans, pos = [], [], 0
    base = take / np.max(np.abs(take))
    for db in STAIRCASE_DB:
        step = (base * 10 ** (db / 20)).astype(np.float32)
        parts += [step, gap]
        spans.append((pos, pos + len(step)))
        pos += len(step) + len(gap)
    return np.concatenate(parts), spans


def step_peak_ratios(reference, output, spans):
    """Output peak over the reference's in each step of a staircase."""
    return [float(np.max(np.abs(output[a:b])) / np.max(np.abs(reference[a:b]))) for a, b in spans]
