"""Synthetic guitar DI: plucked strings, the capture signal and the demo take.

Everything is seeded, so the same call always gives the same samples.  The
strings are Karplus-Strong loops (one IIR comb per note, run by scipy's
lfilter), excited by a pick-shaped noise burst and coloured by a pickup
resonance, so the result behaves like a guitar plugged straight into an
interface: bright attacks, decaying partials, peaks around -6 to -12 dBFS.
"""

import numpy as np
from scipy import signal

FS = 48000

# Open strings of a guitar in standard tuning (MIDI note numbers), low to high.
OPEN_STRINGS = [40, 45, 50, 55, 59, 64]


def midi_to_hz(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def db_to_gain(db):
    return 10.0 ** (db / 20.0)


def pluck(freq, duration, rng, velocity=1.0, brightness=0.6, decay_s=2.5,
          palm_mute=False, pick_position=None):
    """One plucked string: a noise burst circulating in a lossy delay loop.

    The loop filter is 0.5 (1 + z^-1) blended with a fractional delay, so the
    pitch is exact and the upper partials die faster than the fundamental,
    as on a real string.  A palm-muted note gets a darker loop and a short
    decay.
    """
    n = int(duration * FS)
    period = FS / freq
    # The averaging loop filter adds half a sample of delay.
    total = period - 0.5
    lag = int(np.floor(total))
    frac = total - lag
    if palm_mute:
        decay_s = rng.uniform(0.12, 0.3)
        brightness *= 0.35
    # Per-period loop gain that gives a 60 dB decay in decay_s seconds.
    loop_gain = 10.0 ** (-3.0 / (decay_s * freq))
    # Loop filter: b*[0.5, 0.5] + (1-b)*[1, 0], then fractional delay (1-f, f).
    damp = 1.0 - 0.9 * brightness
    taps = np.array([1.0 - 0.5 * damp, 0.5 * damp])
    loop = np.convolve(taps, [1.0 - frac, frac]) * loop_gain
    a = np.zeros(lag + len(loop))
    a[0] = 1.0
    a[lag:] -= loop

    # Excitation: one period of noise, low-passed by how hard and where it is
    # picked, with the pick-position comb that notches some harmonics.
    burst_len = max(int(period), 2)
    excitation = np.zeros(n)
    burst = rng.uniform(-1.0, 1.0, burst_len)
    cutoff = np.clip(1500.0 + 9000.0 * brightness * velocity, 800.0, 16000.0)
    b_lp, a_lp = signal.butter(1, cutoff / (FS / 2))
    burst = signal.lfilter(b_lp, a_lp, burst)
    if pick_position is None:
        pick_position = rng.uniform(0.08, 0.25)
    comb = int(round(pick_position * period))
    if comb > 0:
        burst = burst - np.concatenate([np.zeros(comb), burst[:-comb]])
    excitation[:burst_len] = burst[: min(burst_len, n)]
    y = signal.lfilter([1.0], a, excitation)
    if palm_mute:
        # The palm also thumps the low end a little.
        b_pm, a_pm = signal.butter(2, 1200.0 / (FS / 2))
        y = signal.lfilter(b_pm, a_pm, y)
    # Release: the string is damped by the fretting hand at the end.
    release = min(int(0.04 * FS), n // 4)
    if release > 0:
        y[-release:] *= np.linspace(1.0, 0.0, release) ** 2
    peak = np.max(np.abs(y)) + 1e-12
    return velocity * y / peak


def pickup(x):
    """Magnetic pickup into an instrument input: a resonant peak near 3.5 kHz
    (coil inductance against cable capacitance) and a roll-off above it."""
    w0 = 2 * np.pi * 3500.0 / FS
    q = 1.8
    alpha = np.sin(w0) / (2 * q)
    b = np.array([(1 - np.cos(w0)) / 2, 1 - np.cos(w0), (1 - np.cos(w0)) / 2])
    a = np.array([1 + alpha, -2 * np.cos(w0), 1 - alpha])
    y = signal.lfilter(b / a[0], a / a[0], x)
    b_hp, a_hp = signal.butter(1, 60.0 / (FS / 2), "high")
    return signal.lfilter(b_hp, a_hp, y)


def add_at(buffer, start, note):
    end = min(len(buffer), start + len(note))
    if start < end:
        buffer[start:end] += note[: end - start]


CHORD_SHAPES = {
    # Offsets in semitones from the root, voiced like open and barre chords.
    "power": [0, 7, 12],
    "major": [0, 7, 12, 16, 19, 24],
    "minor": [0, 7, 12, 15, 19, 24],
    "sus4": [0, 7, 12, 17, 19],
    "dom7": [0, 7, 10, 16, 19],
    "min7": [0, 7, 10, 15, 19],
}


def strum(root, shape, duration, rng, velocity, down=True, palm_mute=False,
          spread_s=None):
    """A strummed chord: one pluck per string, offset by the strum speed."""
    notes = [root + o for o in CHORD_SHAPES[shape]]
    if not down:
        notes = notes[::-1]
    if spread_s is None:
        spread_s = rng.uniform(0.004, 0.012)
    out = np.zeros(int((duration + spread_s * len(notes) + 0.05) * FS))
    for k, note in enumerate(notes):
        v = velocity * rng.uniform(0.75, 1.0) * (0.9 ** k)
        tone = pluck(midi_to_hz(note), duration, rng, velocity=v,
                     brightness=rng.uniform(0.45, 0.8),
                     decay_s=rng.uniform(1.5, 4.0) * (1.2 - note / 120.0),
                     palm_mute=palm_mute)
        add_at(out, int(k * spread_s * FS), tone)
    return out


def phrase(rng, seconds):
    """A few seconds of playing: chords, riffs, single notes and chugs."""
    out = np.zeros(int(seconds * FS) + FS)
    tempo = rng.uniform(80, 160)
    beat = 60.0 / tempo
    t = 0.0
    style = rng.choice(["chords", "riff", "lead", "chug", "mixed"])
    while t < seconds - 0.2:
        kind = style if style != "mixed" else rng.choice(["chords", "riff", "lead", "chug"])
        start = int(t * FS)
        if kind == "chords":
            root = int(rng.integers(40, 52))
            shape = rng.choice(list(CHORD_SHAPES))
            dur = beat * rng.choice([1, 2, 4])
            add_at(out, start, strum(root, shape, dur, rng, rng.uniform(0.4, 1.0),
                                     down=bool(rng.random() < 0.7)))
            t += dur
        elif kind == "chug":
            root = int(rng.integers(40, 47))
            for _ in range(int(rng.integers(4, 9))):
                dur = beat / 2
                mute = bool(rng.random() < 0.75)
                add_at(out, int(t * FS), strum(root, "power", dur, rng,
                                               rng.uniform(0.5, 1.0), palm_mute=mute,
                                               spread_s=0.003))
                t += dur
        elif kind == "riff":
            root = int(rng.integers(40, 50))
            scale = [0, 3, 5, 7, 10, 12, 15]
            for _ in range(int(rng.integers(4, 10))):
                dur = beat * rng.choice([0.25, 0.5, 0.5, 1.0])
                note = root + int(rng.choice(scale))
                add_at(out, int(t * FS), pluck(midi_to_hz(note), dur + 0.3, rng,
                                               velocity=rng.uniform(0.4, 1.0),
                                               brightness=rng.uniform(0.4, 0.9),
                                               palm_mute=bool(rng.random() < 0.3)))
                t += dur
        else:  # lead: higher single notes, longer sustain
            root = int(rng.integers(52, 67))
            scale = [0, 2, 3, 5, 7, 8, 10, 12]
            for _ in range(int(rng.integers(3, 8))):
                dur = beat * rng.choice([0.5, 1.0, 1.5, 2.0])
                note = root + int(rng.choice(scale))
                add_at(out, int(t * FS), pluck(midi_to_hz(note), dur + 0.5, rng,
                                               velocity=rng.uniform(0.3, 1.0),
                                               brightness=rng.uniform(0.5, 0.95),
                                               decay_s=rng.uniform(2.0, 5.0)))
                t += dur
    out = pickup(out[: int(seconds * FS)])
    return out


def normalise_peak(x, peak_db):
    return x * db_to_gain(peak_db) / (np.max(np.abs(x)) + 1e-12)


def sweep(rng, seconds):
    """Logarithmic sine sweep from 30 Hz to 18 kHz at a random level."""
    n = int(seconds * FS)
    t = np.arange(n) / FS
    f0, f1 = 30.0, 18000.0
    k = np.log(f1 / f0)
    phase = 2 * np.pi * f0 * seconds / k * (np.exp(t * k / seconds) - 1.0)
    fade = np.minimum(1.0, np.minimum(t, seconds - t) / 0.05)
    return np.sin(phase) * fade * db_to_gain(rng.uniform(-30.0, -10.0))


def noise_burst(rng, seconds):
    """Band-limited noise at a random level, shaped like a DI's spectrum."""
    n = int(seconds * FS)
    x = rng.standard_normal(n)
    lo = rng.uniform(40.0, 400.0)
    hi = rng.uniform(3000.0, 12000.0)
    b, a = signal.butter(2, [lo / (FS / 2), hi / (FS / 2)], "band")
    x = signal.lfilter(b, a, x)
    x /= np.sqrt(np.mean(x ** 2)) + 1e-12
    env = np.minimum(1.0, np.minimum(np.arange(n), n - np.arange(n)) / (0.02 * FS))
    return x * env * db_to_gain(rng.uniform(-50.0, -10.0))


# Bands of input peak level (dBFS) that the capture signal covers: a
# rolled-back guitar volume sits in the first, a hot pickup with the input
# level turned up in the last.  Only a phrase's loudest notes reach its
# peak, so the hotter bands are dealt more often, which gives every band
# a fair share of the signal's time.
LEVEL_BANDS = [(-40.0, -20.0), (-20.0, -10.0), (-10.0, 0.0), (0.0, 6.0)]
BAND_DEAL = [0, 1, 2, 2, 3, 3, 3, 3]


def level_sweep(rng, seconds):
    """A sustained tone whose level glides through the whole playing range
    (-40 to +6 dBFS peak, up or down), now and then held steady on the way:
    what a swelling or decaying note asks of an amplifier, slowly enough to
    hear every level.  Mostly a pure sine, sometimes with a few partials."""
    n = int(seconds * FS)
    t = np.arange(n) / FS
    f = float(np.exp(rng.uniform(np.log(70.0), np.log(1500.0))))
    x = np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi))
    if rng.random() < 0.35:
        for k in range(2, int(rng.integers(3, 7))):
            if f * k < 12000.0:
                x += rng.uniform(0.05, 0.5) / k * np.sin(2 * np.pi * f * k * t + rng.uniform(0, 2 * np.pi))
        x /= np.max(np.abs(x)) + 1e-12
    lo, hi = LEVEL_BANDS[0][0], LEVEL_BANDS[-1][1]
    knots = np.sort(rng.uniform(0, 1, 2))
    level = np.interp(t / seconds, [0, knots[0], knots[1], 1], [lo, lo + (hi - lo) * knots[0],
                                                                lo + (hi - lo) * knots[1], hi])
    if rng.random() < 0.5:
        level = level[::-1]
    fade = np.minimum(1.0, np.minimum(t, seconds - t) / 0.02)
    return x * db_to_gain(level) * fade


def steady_tone(rng, seconds, peak_db):
    """A held sine at one level: the steady distortion of the amplifier."""
    n = int(seconds * FS)
    t = np.arange(n) / FS
    f = float(np.exp(rng.uniform(np.log(70.0), np.log(2000.0))))
    fade = np.minimum(1.0, np.minimum(t, seconds - t) / 0.02)
    return np.sin(2 * np.pi * f * t) * fade * db_to_gain(peak_db)


def ringing_note(rng):
    """A hard-picked note or chord left to ring out, from a hot peak down
    through every quieter level."""
    seconds = rng.uniform(4.0, 7.0)
    if rng.random() < 0.5:
        note = int(rng.integers(40, 72))
        x = pluck(midi_to_hz(note), seconds, rng, velocity=1.0,
                  brightness=rng.uniform(0.5, 0.9), decay_s=rng.uniform(3.0, 7.0))
    else:
        x = strum(int(rng.integers(40, 52)), rng.choice(list(CHORD_SHAPES)), seconds, rng, 1.0)
    return normalise_peak(pickup(x), rng.uniform(0.0, LEVEL_BANDS[-1][1]))


# Kinds of section, dealt in shuffled rounds like the bands, so that even a
# short signal holds every kind in its share: seven phrases to one of each
# other kind.
SECTION_DEAL = ["phrase"] * 7 + ["ring", "level sweep", "tone", "sweep", "noise"]


def section(kind, rng, band):
    """One section of the capture signal; band() deals the next band of
    input peak level to the kinds that take one."""
    if kind == "phrase":
        lo, hi = band()
        return normalise_peak(phrase(rng, rng.uniform(3.0, 7.0)), rng.uniform(lo, hi))
    if kind == "ring":
        return ringing_note(rng)
    if kind == "level sweep":
        return level_sweep(rng, rng.uniform(2.0, 4.0))
    if kind == "tone":
        lo, hi = band()
        return steady_tone(rng, rng.uniform(0.5, 1.5), rng.uniform(lo, hi))
    if kind == "sweep":
        lo, hi = band()
        return normalise_peak(sweep(rng, rng.uniform(1.0, 3.0)), rng.uniform(lo, hi))
    return noise_burst(rng, rng.uniform(0.5, 2.0))


def capture_signal(seed, seconds):
    """The capture signal: mostly playing, phrases peaking in every band of
    LEVEL_BANDS, with notes ringing out from a hot peak, level sweeps and
    held sine tones, log sweeps and noise at low and high levels, and short
    silences between sections.  Kinds are dealt in shuffled rounds of
    SECTION_DEAL, bands in shuffled rounds of BAND_DEAL."""
    rng = np.random.default_rng(seed)
    parts = []
    total = 0
    target = int(seconds * FS)
    bands, deck = [], []

    def band():
        if not bands:
            bands.extend(rng.permutation(BAND_DEAL))
        return LEVEL_BANDS[bands.pop()]

    while total < target:
        if not deck:
            deck = [SECTION_DEAL[i] for i in rng.permutation(len(SECTION_DEAL))]
        p = section(deck.pop(), rng, band)
        gap = np.zeros(int(rng.uniform(0.05, 0.4) * FS))
        parts += [p, gap]
        total += len(p) + len(gap)
    return np.concatenate(parts)[:target].astype(np.float32)


TRAIN_SEED = 20261229
# The first seed from 77229 on whose 90 s give every level band at least 6 s,
# at least half of it playing (phrases and ringing notes), so that no band's
# figure is one test tone's.
VALIDATION_SEED = 77230
TRAIN_SECONDS = 180.0
VALIDATION_SECONDS = 90.0


def training_and_validation():
    return (capture_signal(TRAIN_SEED, TRAIN_SECONDS),
            capture_signal(VALIDATION_SEED, VALIDATION_SECONDS))


def demo_take(seed=4242):
    """About ten seconds of a riff at 120 bpm in E minor: open chords, a
    palm-muted chug, a single-note line and a ringing final chord."""
    rng = np.random.default_rng(seed)
    beat = 0.5
    out = np.zeros(int(11.0 * FS))
    t = 0.0

    def at(sec):
        return int(sec * FS)

    # Bar 1-2: chords, E minor, C, G, D.
    for root, shape in [(40, "minor"), (48, "major"), (43, "major"), (50, "major")]:
        add_at(out, at(t), strum(root, shape, beat * 2 - 0.02, rng, 0.9))
        t += beat * 1.5
        add_at(out, at(t), strum(root, shape, beat * 0.5, rng, 0.6, down=False))
        t += beat * 0.5
    # Bar 3: palm-muted eighths on low E with accents on a power chord.
    for k in range(8):
        accent = k in (3, 7)
        add_at(out, at(t), strum(40 if not accent else 43, "power", beat / 2, rng,
                                 1.0 if accent else 0.75, palm_mute=not accent,
                                 spread_s=0.003))
        t += beat / 2
    # Bar 4: single-note line in E minor pentatonic.
    line = [64, 67, 69, 71, 74, 71, 69, 67]
    for note in line:
        add_at(out, at(t), pluck(midi_to_hz(note), beat / 2 + 0.3, rng,
                                 velocity=rng.uniform(0.7, 0.95), brightness=0.75,
                                 decay_s=3.0))
        t += beat / 2
    # Final chord, left ringing.
    add_at(out, at(t), strum(40, "minor", 2.0, rng, 1.0))
    out = pickup(out[: at(10.0)])
    fade = np.ones_like(out)
    fade[-at(0.3):] = np.linspace(1.0, 0.0, at(0.3))
    return normalise_peak(out * fade, -8.0)


def write_wav24(path, x, fs=FS):
    """Mono 24-bit PCM WAV."""
    import wave
    q = np.clip(np.round(np.asarray(x, dtype=np.float64) * 8388607.0), -8388608, 8388607)
    q = q.astype(np.int32)
    raw = np.zeros((len(q), 3), dtype=np.uint8)
    raw[:, 0] = q & 0xFF
    raw[:, 1] = (q >> 8) & 0xFF
    raw[:, 2] = (q >> 16) & 0xFF
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(fs)
        w.writeframes(raw.tobytes())


def write_wav16(path, x, fs=FS):
    import wave
    q = np.clip(np.round(np.asarray(x) * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(fs)
        w.writeframes(q.tobytes())
