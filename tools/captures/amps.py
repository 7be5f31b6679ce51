"""The two reference amplifiers that the captures are trained on.

Both are plain block diagrams of a valve guitar amplifier: input coupling,
gain stages that clip softly and asymmetrically, a tone stack, a push-pull
power stage and an output transformer.  The nonlinear part runs oversampled
(the clippers are smooth tanh curves, and each stage is band-limited before
the next one clips it) so that the 48 kHz result is free of aliasing and a
small network can learn it.  Nothing here has a time constant much longer
than the network's 132 ms of memory.

    Amp 1  "clean to crunch":  two triode stages, a mild mid dip, a loose
           power stage; gain 1.0 is almost clean, 10.0 is a bluesy crunch.
    Amp 2  "high gain":        a tightening filter, three cascaded triode
           stages, a scooped tone stack with upper-mid bite, a harder power
           stage with low resonance; gain 1.0 is on the edge of break-up,
           10.0 is saturated rhythm distortion.

`render(amp, gain, x)` is the whole interface: amp 1 or 2, gain 1.0..10.0,
x a float array at 48 kHz; it returns the amplifier's output at 48 kHz.
"""

import numpy as np
from scipy import signal

FS = 48000
GAINS = [1.0 + 0.5 * k for k in range(19)]


# ---------------------------------------------------------------- filters

def _biquad(kind, f0, fs, q=0.7071, gain_db=0.0):
    """Second-order sections of the usual audio-EQ biquads."""
    a_lin = 10.0 ** (gain_db / 40.0)
    w0 = 2 * np.pi * f0 / fs
    cw, sw = np.cos(w0), np.sin(w0)
    alpha = sw / (2 * q)
    if kind == "peak":
        b = [1 + alpha * a_lin, -2 * cw, 1 - alpha * a_lin]
        a = [1 + alpha / a_lin, -2 * cw, 1 - alpha / a_lin]
    elif kind == "lowshelf":
        s = 2 * np.sqrt(a_lin) * alpha
        b = [a_lin * ((a_lin + 1) - (a_lin - 1) * cw + s),
             2 * a_lin * ((a_lin - 1) - (a_lin + 1) * cw),
             a_lin * ((a_lin + 1) - (a_lin - 1) * cw - s)]
        a = [(a_lin + 1) + (a_lin - 1) * cw + s,
             -2 * ((a_lin - 1) + (a_lin + 1) * cw),
             (a_lin + 1) + (a_lin - 1) * cw - s]
    elif kind == "highshelf":
        s = 2 * np.sqrt(a_lin) * alpha
        b = [a_lin * ((a_lin + 1) + (a_lin - 1) * cw + s),
             -2 * a_lin * ((a_lin - 1) + (a_lin + 1) * cw),
             a_lin * ((a_lin + 1) + (a_lin - 1) * cw - s)]
        a = [(a_lin + 1) - (a_lin - 1) * cw + s,
             2 * ((a_lin - 1) - (a_lin + 1) * cw),
             (a_lin + 1) - (a_lin - 1) * cw - s]
    else:
        raise ValueError(kind)
    b = np.array(b) / a[0]
    a = np.array(a) / a[0]
    return np.concatenate([b, a])[None, :]


def _hp(order, f, fs):
    return signal.butter(order, f / (fs / 2), "high", output="sos")


def _lp(order, f, fs):
    return signal.butter(order, f / (fs / 2), "low", output="sos")


def _filt(sos, x):
    return signal.sosfilt(sos, x)


# ---------------------------------------------------------------- stages

def triode(u, bias):
    """Soft, asymmetric clipper with unit slope at rest.

    Shifting the tanh by `bias` makes one half-wave clip earlier than the
    other, the way a valve stage biased off-centre does; subtracting the rest
    value keeps silence silent.
    """
    t = np.tanh(bias)
    return (np.tanh(u + bias) - t) / (1.0 - t * t)


def power_stage(u, drive):
    """Push-pull output valves: symmetric, slightly softer knee than a plain
    tanh (the cube term rounds the onset of compression)."""
    v = drive * u
    return np.tanh(v - 0.08 * v ** 3 / (1.0 + v * v)) / drive


def _taper(gain, lo_db, hi_db):
    """Gain knob as an audio-taper drive: linear in dB over 1.0..10.0."""
    t = (gain - 1.0) / 9.0
    return 10.0 ** ((lo_db + t * (hi_db - lo_db)) / 20.0)


# ---------------------------------------------------------------- amplifiers

def _amp1(x, gain, os_factor):
    fs = FS * os_factor
    y = _filt(_hp(1, 25.0, fs), x)                    # input coupling
    y = _filt(_lp(1, 14000.0, fs), y)                 # grid stopper
    # Bright cap: a treble lift that fades as the gain comes up.
    y = _filt(_biquad("highshelf", 2500.0, fs, 0.6, 4.0 * (1.0 - (gain - 1) / 9)), y)
    y = triode(_taper(gain, 0.0, 24.0) * y, 0.35)     # first triode
    y = _filt(_hp(1, 70.0, fs), y)                    # coupling cap
    y = _filt(_lp(1, 9000.0, fs), y)                  # Miller roll-off
    # Tone stack: a gentle mid dip around 600 Hz with fuller lows and highs.
    y = _filt(_biquad("lowshelf", 140.0, fs, 0.7, 2.0), y)
    y = _filt(_biquad("peak", 600.0, fs, 0.7, -5.0), y)
    y = _filt(_biquad("highshelf", 3200.0, fs, 0.7, 2.5), y)
    y = triode(_taper(gain, 2.0, 10.0) * 0.6 * y, -0.25)   # second triode
    y = _filt(_hp(1, 40.0, fs), y)
    y = _filt(_lp(1, 8000.0, fs), y)
    y = power_stage(0.9 * y, 1.3)
    # Output transformer and speaker-side band limits.
    y = _filt(_hp(2, 65.0, fs), y)
    y = _filt(_lp(2, 9500.0, fs), y)
    return y


def _amp2(x, gain, os_factor):
    fs = FS * os_factor
    y = _filt(_hp(1, 30.0, fs), x)                    # input coupling
    # Tightening: take most of the lows out before anything clips.
    low = _filt(_lp(1, 500.0, fs), y)
    y = y - 0.75 * low
    y = _filt(_lp(1, 12000.0, fs), y)
    y = triode(_taper(gain, 8.0, 38.0) * y, 0.4)      # first triode
    y = _filt(_hp(1, 160.0, fs), y)
    y = _filt(_lp(1, 8000.0, fs), y)
    y = triode(_taper(gain, 6.0, 18.0) * 0.5 * y, -0.3)  # second triode
    y = _filt(_hp(1, 90.0, fs), y)
    y = _filt(_lp(1, 6500.0, fs), y)
    y = triode(2.0 * 0.5 * y, 0.2)                    # third triode (cathode follower-ish)
    y = _filt(_lp(1, 7000.0, fs), y)
    # Tone stack: scooped mids, a bite around 1.8 kHz, softened top.
    y = _filt(_biquad("lowshelf", 110.0, fs, 0.7, 4.0), y)
    y = _filt(_biquad("peak", 550.0, fs, 0.8, -7.0), y)
    y = _filt(_biquad("peak", 1800.0, fs, 1.0, 3.0), y)
    y = _filt(_biquad("highshelf", 6000.0, fs, 0.7, -3.0), y)
    y = power_stage(0.8 * y, 1.6)
    # Output transformer with the speaker's low resonance.
    y = _filt(_hp(2, 55.0, fs), y)
    y = _filt(_biquad("peak", 95.0, fs, 1.2, 3.0), y)
    y = _filt(_lp(2, 7500.0, fs), y)
    return y


# Output trims (dB) that keep the loudness rising only gently with gain.
# Measured once with `calibrate()` below and written in here.
_TRIM_DB = {
    1: [9.12, 7.83, 6.57, 5.33, 4.13, 2.96, 1.83, 0.76, -0.25, -1.19, -2.05,
        -2.82, -3.5, -4.09, -4.58, -4.99, -5.31, -5.57, -5.76],
    2: [5.3, 3.63, 2.09, 0.71, -0.51, -1.54, -2.41, -3.12, -3.7, -4.15, -4.5,
        -4.76, -4.94, -5.06, -5.11, -5.13, -5.1, -5.04, -4.96],
}
_OUTPUT_DB = {1: (-22.0, -16.0), 2: (-20.0, -15.0)}

OVERSAMPLING = {1: 4, 2: 8}


def _raw(amp, gain, x):
    os_factor = OVERSAMPLING[amp]
    up = signal.resample_poly(np.asarray(x, dtype=np.float64), os_factor, 1)
    y = (_amp1 if amp == 1 else _amp2)(up, gain, os_factor)
    return signal.resample_poly(y, 1, os_factor)


def render(amp, gain, x):
    """The amplifier's output at 48 kHz for input x (48 kHz), as float32."""
    y = _raw(amp, gain, x) * 10.0 ** (trim_db(amp, gain) / 20.0)
    return y.astype(np.float32)


def trim_db(amp, gain):
    table = _TRIM_DB[amp]
    if table is None:
        return 0.0
    return float(np.interp(gain, GAINS, table))


def calibrate(x):
    """Trims that put the output RMS of `x` on a line from the quiet to the
    loud end of _OUTPUT_DB (printed, to be pasted into _TRIM_DB)."""
    result = {}
    for amp in (1, 2):
        lo, hi = _OUTPUT_DB[amp]
        trims = []
        for g in GAINS:
            y = _raw(amp, g, x)
            rms_db = 10 * np.log10(np.mean(y ** 2) + 1e-20)
            target = lo + (g - 1.0) / 9.0 * (hi - lo)
            trims.append(round(target - rms_db, 2))
        result[amp] = trims
    return result
