"""Speech-like test audio without a voice: syllables of a consonant and a
vowel, grouped into phrases with pauses, at 16 kHz.

Vowels are sums of the harmonics of a wandering pitch, each harmonic
weighted by the vowel's formant resonances (a source-filter voice written
in the frequency domain), so their spectra differ the way real vowels do:
"a" open and low-heavy, "i" and "e" with a high second formant, "u" and "o"
with all energy low. Consonants are fricative noise ("s" high, "f" broad),
a nasal murmur ("m", lips shut) or a stop (a closure, then a burst). Every
40 ms frame gets a label, so a check can ask what the mouth does where.
"""
from dataclasses import dataclass

import numpy as np

RATE = 16000
FRAME = 640

# First three formants (Hz) and the mouth opening each vowel asks for.
VOWELS = {
    "a": ((730, 1090, 2440), 1.0),
    "e": ((530, 1840, 2480), 0.7),
    "i": ((300, 2290, 3010), 0.35),
    "o": ((570, 840, 2410), 0.7),
    "u": ((320, 870, 2240), 0.35),
}
CONSONANTS = ("s", "f", "m", "p", "t", "k")
FORMANT_BANDWIDTH = (80.0, 110.0, 160.0)
NOISE_FLOOR = 10 ** (-55 / 20)     # background noise, relative to the voice's RMS


@dataclass
class Utterance:
    pcm: np.ndarray          # float32 samples, peak about 0.5
    labels: list             # per 40 ms frame: "sil", a vowel or a consonant


def _formant_gain(f, formants):
    g = np.ones_like(f)
    for F, B in zip(formants, FORMANT_BANDWIDTH):
        g *= F * F / np.sqrt((F * F - f * f) ** 2 + (B * f) ** 2)
    return g


def _voiced(n, f0, formants, rng, nasal=False):
    """n samples of a voiced sound: harmonics of f0 (array of n Hz values)
    shaped by the formants; a nasal keeps only a low murmur."""
    phase = 2.0 * np.pi * np.cumsum(f0) / RATE + rng.uniform(0, 2 * np.pi)
    out = np.zeros(n)
    top = int(7600 / f0.min())
    for k in range(1, top + 1):
        fk = k * f0
        amp = (1.0 / k) * (_formant_gain(fk, (250, 2200, 3000)) * np.exp(-fk / 600.0)
                           if nasal else _formant_gain(fk, formants))
        amp = np.where(fk < 7800, amp, 0.0)
        out += amp * np.sin(k * phase)
    return out


def _noise(n, lo, hi, rng):
    """White noise kept between lo and hi Hz."""
    spectrum = np.fft.rfft(rng.normal(0.0, 1.0, n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    spectrum[(f < lo) | (f > hi)] = 0.0
    x = np.fft.irfft(spectrum, n)
    return x / (np.sqrt(np.mean(x * x)) + 1e-12)


def _ramp(n, edge):
    env = np.ones(n)
    e = min(edge, n // 2)
    if e > 0:
        r = 0.5 - 0.5 * np.cos(np.pi * np.arange(e) / e)
        env[:e] = r
        env[n - e:] = r[::-1]
    return env


def utterance(seconds=12.0, seed=0, lead=0.5):
    """About `seconds` of phrases (3 to 8 syllables, pauses of 0.25 to
    0.7 s between them), starting after `lead` seconds of quiet."""
    rng = np.random.default_rng(seed)
    total = int(seconds * RATE)
    pcm = np.zeros(total)
    owner = np.full(total, "sil", dtype=object)
    pos = int(lead * RATE)
    base_f0 = rng.uniform(105, 135)
    voice_rms = 0.0
    while pos < total:
        syllables = int(rng.integers(3, 9))
        for s in range(syllables):
            c = CONSONANTS[int(rng.integers(len(CONSONANTS)))]
            v = list(VOWELS)[int(rng.integers(len(VOWELS)))]
            # Declination over the phrase, a little wander per syllable.
            f0_here = base_f0 * (1.12 - 0.2 * s / syllables) * rng.uniform(0.95, 1.05)
            cn = int(rng.uniform(0.05, 0.10) * RATE)
            vn = int(rng.uniform(0.11, 0.22) * RATE)
            if pos + cn + vn > total:
                pos = total
                break
            if c in ("s", "f"):
                band = (3800, 7800) if c == "s" else (1200, 7800)
                level = 0.25 if c == "s" else 0.08
                seg = level * _noise(cn, *band, rng) * _ramp(cn, 160)
            elif c == "m":
                seg = 0.35 * _voiced(cn, np.full(cn, f0_here), None, rng, nasal=True) * _ramp(cn, 160)
            else:
                seg = np.zeros(cn)
                burst = min(200, cn)
                lo = {"p": 400, "t": 3000, "k": 1500}[c]
                seg[cn - burst:] = 0.3 * _noise(burst, lo, 7800, rng) * np.exp(-np.arange(burst) / 60.0)
            pcm[pos:pos + cn] = seg
            owner[pos:pos + cn] = c
            pos += cn
            f0 = f0_here * (1.0 + 0.04 * np.sin(np.linspace(0, np.pi, vn)))
            vowel = _voiced(vn, f0, VOWELS[v][0], rng)
            vowel *= _ramp(vn, int(0.03 * RATE)) * rng.uniform(0.6, 1.0) / (np.sqrt(np.mean(vowel ** 2)) + 1e-12)
            pcm[pos:pos + vn] = vowel
            owner[pos:pos + vn] = v
            voice_rms = max(voice_rms, float(np.sqrt(np.mean(vowel ** 2))))
            pos += vn
        pos += int(rng.uniform(0.25, 0.7) * RATE)
    pcm += NOISE_FLOOR * max(voice_rms, 1e-3) * rng.normal(0.0, 1.0, total)
    pcm *= 0.5 / (np.abs(pcm).max() + 1e-12)
    frames = (total + FRAME - 1) // FRAME
    labels = []
    for f in range(frames):
        seg = owner[f * FRAME:(f + 1) * FRAME]
        kinds, counts = np.unique(seg, return_counts=True)
        labels.append(str(kinds[np.argmax(counts)]))
    return Utterance(pcm.astype(np.float32), labels)


def frame_rms(pcm):
    """RMS of each 40 ms frame (the last one zero-padded)."""
    n = len(pcm)
    frames = (n + FRAME - 1) // FRAME
    x = np.zeros(frames * FRAME, np.float64)
    x[:n] = pcm
    return np.sqrt(np.mean(x.reshape(frames, FRAME) ** 2, axis=1))
