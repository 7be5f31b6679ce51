#!/usr/bin/python3
"""Designs the two loudspeaker-cabinet impulse responses and writes them as 24-bit WAV files.

Each response is built from a target magnitude curve (low resonance, midrange scoop, presence
region, cone break-up ripple, steep top roll-off), turned into a minimum-phase impulse through the
real cepstrum, given a few early reflections and an exponential room decay, and peak-normalised.

    /usr/bin/python3 tools/cabinets/make_cabinets.py [--out resources/cabinets]

Deterministic: the only randomness (the break-up ripple and the reflections) comes from fixed seeds.
"""

import argparse
import os
import struct

import numpy as np

RATE = 48000
FRAMES = 24000
FFT_SIZE = 1 << 16
PEAK = 10 ** (-0.5 / 20)  # -0.5 dBFS


def peaking_db(freqs, centre, gain_db, q):
    """Bell curve in dB on a log-frequency axis (a smooth stand-in for a peaking filter)."""
    octaves = np.log2(np.maximum(freqs, 1.0) / centre)
    width = 1.0 / (2.0 * q)  # half-width in octaves, roughly
    return gain_db * np.exp(-0.5 * (octaves / width) ** 2)


def highpass_db(freqs, corner, order):
    ratio = np.maximum(freqs, 1e-3) / corner
    return 10 * np.log10(ratio ** (2 * order) / (1 + ratio ** (2 * order)))


def lowpass_db(freqs, corner, order):
    ratio = np.maximum(freqs, 1e-3) / corner
    return -10 * np.log10(1 + ratio ** (2 * order))


def breakup_ripple_db(freqs, seed, start, depth_db):
    """Cone break-up: a seeded sum of narrow peaks and dips above `start` Hz."""
    rng = np.random.default_rng(seed)
    ripple = np.zeros_like(freqs)
    for centre in np.geomspace(start, 7000, 14) * rng.uniform(0.9, 1.1, 14):
        ripple += peaking_db(freqs, centre, rng.uniform(-depth_db, depth_db), rng.uniform(4, 9))
    return ripple


def minimum_phase(magnitude_db):
    """Minimum-phase impulse of a one-sided magnitude curve (FFT_SIZE/2 + 1 points)."""
    log_mag = np.log(10 ** (magnitude_db / 20))
    cepstrum = np.fft.irfft(log_mag, FFT_SIZE)
    fold = np.zeros(FFT_SIZE)
    fold[0] = cepstrum[0]
    fold[1:FFT_SIZE // 2] = 2 * cepstrum[1:FFT_SIZE // 2]
    fold[FFT_SIZE // 2] = cepstrum[FFT_SIZE // 2]
    return np.fft.irfft(np.exp(np.fft.rfft(fold)), FFT_SIZE)


VOICINGS = {
    # Open-back 2x12: looser low end, bright, a strong rear-wave reflection.
    "Vell 1": dict(
        highpass=(75.0, 2), lowpass=(5000.0, 8),
        bells=[(110.0, 5.5, 1.6), (420.0, -3.0, 1.0), (1200.0, 1.5, 1.2),
               (2600.0, 5.0, 1.5), (4300.0, 2.5, 2.5)],
        ripple=(11, 1500.0, 3.0),
        reflections=[(0.0011, -0.32), (0.0029, 0.18), (0.0047, -0.09)],
        decay=0.006, seed=101),
    # Closed-back 4x12: tighter, deeper resonance, darker top, thick low mids.
    "Vell 2": dict(
        highpass=(62.0, 3), lowpass=(4400.0, 9),
        bells=[(95.0, 7.0, 2.2), (250.0, 1.5, 1.0), (650.0, -3.5, 1.1),
               (2200.0, 3.5, 1.4), (3400.0, 2.0, 2.0)],
        ripple=(23, 1300.0, 2.5),
        reflections=[(0.0007, 0.22), (0.0016, 0.12), (0.0034, -0.07)],
        decay=0.004, seed=202),
}


def design(voicing):
    freqs = np.fft.rfftfreq(FFT_SIZE, 1.0 / RATE)
    curve = highpass_db(freqs, *voicing["highpass"]) + lowpass_db(freqs, *voicing["lowpass"])
    for centre, gain, q in voicing["bells"]:
        curve += peaking_db(freqs, centre, gain, q)
    seed, start, depth = voicing["ripple"]
    curve += breakup_ripple_db(freqs, seed, start, depth)
    curve = np.maximum(curve, -120.0)
    impulse = minimum_phase(curve)[:FRAMES]

    # Early reflections: delayed, slightly darker copies of the direct sound.
    response = impulse.copy()
    smooth = np.convolve(impulse, np.hanning(9) / np.hanning(9).sum())[:FRAMES]
    for delay, gain in voicing["reflections"]:
        offset = int(round(delay * RATE))
        response[offset:] += gain * smooth[:FRAMES - offset]

    # A short, diffuse room tail that dies well inside the first 8192 samples.
    rng = np.random.default_rng(voicing["seed"])
    t = np.arange(FRAMES) / RATE
    tail = rng.standard_normal(FRAMES) * np.exp(-t / voicing["decay"]) * 0.02
    tail = np.convolve(tail, impulse[:512])[:FRAMES]
    response += tail

    # Fade the last part so the file ends in silence.
    fade = np.ones(FRAMES)
    fade_start = int(0.12 * RATE)
    fade[fade_start:] = np.cos(np.linspace(0, np.pi / 2, FRAMES - fade_start)) ** 2
    response *= fade
    return response * (PEAK / np.max(np.abs(response)))


def pcm24(samples):
    ints = np.clip(np.round(samples * 8388608.0), -8388608, 8388607).astype(np.int32)
    raw = ints.astype("<i4").tobytes()
    return b"".join(raw[i:i + 3] for i in range(0, len(raw), 4))


def chunk(chunk_id, payload):
    data = chunk_id.encode("ascii") + struct.pack("<I", len(payload)) + payload
    return data + (b"\0" if len(payload) % 2 else b"")


def fmt_payload(extended):
    base = struct.pack("<HHIIHH", 1, 1, RATE, RATE * 3, 3, 24)
    if not extended:
        return base
    # 40-byte form: extension size, valid bits, channel mask (front centre), PCM sub-format GUID.
    guid = bytes.fromhex("0100000000001000800000aa00389b71")
    return base + struct.pack("<HHI", 22, 24, 4) + guid


def fixed_text(text, size):
    return text.encode("ascii").ljust(size, b"\0")


def bext_payload(name):
    return (fixed_text(f"Morvek Talum cabinet response {name}", 256)
            + fixed_text("Morvek cabinet designer", 32)
            + fixed_text("MT-CAB-0002", 32)
            + fixed_text("2026-12-21", 10) + fixed_text("12:00:00", 8)
            + struct.pack("<IIH", 0, 0, 1) + bytes(64) + bytes(10) + bytes(180))


def recorder_chunk(chunk_id, size, seed):
    rng = np.random.default_rng(seed)
    return chunk(chunk_id, rng.integers(0, 256, size, dtype=np.uint8).tobytes())


def riff(chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write_cabinets(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    data1 = pcm24(design(VOICINGS["Vell 1"]))
    data2 = pcm24(design(VOICINGS["Vell 2"]))
    # Plain layout: padding chunk, 16-byte format, samples.
    vell1 = riff([chunk("JUNK", bytes(52)), chunk("fmt ", fmt_payload(False)), chunk("data", data1)])
    # Broadcast-recorder layout: more chunks than a reader knows, one of odd size (pad byte).
    vell2 = riff([chunk("JUNK", bytes(28)), chunk("bext", bext_payload("Vell 2")),
                  chunk("fmt ", fmt_payload(True)),
                  recorder_chunk("mtin", 64, 1), recorder_chunk("mtpk", 376, 2),
                  chunk("data", data2),
                  recorder_chunk("mtrg", 92, 3), recorder_chunk("mtmk", 301, 4),
                  recorder_chunk("mtxt", 396, 5)])
    for name, blob in (("Vell 1.wav", vell1), ("Vell 2.wav", vell2)):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(blob)
        print(f"{name}: {len(blob)} bytes")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(here, "..", "..", "resources", "cabinets"))
    write_cabinets(os.path.normpath(parser.parse_args().out))


if __name__ == "__main__":
    main()
