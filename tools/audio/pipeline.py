"""Numpy references of the procedures that feed and run the networks: the
speech window normalisation and half rounding, the whole-utterance feature
windows, the short-window block procedure, the streaming session's
whole-utterance deltas and the chunked deltas with running-mean removal.
They follow the library's arithmetic step by step (double where it uses
double), so what they compute is what the library should compute from the
same files, up to the inference runtime's float rounding.
"""
import math
from dataclasses import dataclass

import numpy as np

from . import models as M

HALF_MIN_NORMAL = 2.0 ** -14
TRUNK_RATIO = 1598.0 / 199.0          # trunk steps per feature frame on the window grid
ENCODER_CHUNK = 24


def frames_of(n):
    return (n + M.FRAME - 1) // M.FRAME


def half_round(x):
    """Nearest half precision value, ties to even; below the smallest normal
    half a signed zero; beyond the largest, a signed infinity."""
    x = np.asarray(x, np.float32)
    with np.errstate(over="ignore"):
        out = x.astype(np.float16).astype(np.float32)
    tiny = np.abs(x) < HALF_MIN_NORMAL
    out[tiny] = np.copysign(np.float32(0.0), x[tiny])
    return out


def normalise(x):
    """Zero mean, unit population variance over the whole buffer; mean and
    variance in double, the scale in float."""
    x = np.asarray(x, np.float32)
    mean = np.mean(x, dtype=np.float64)
    var = np.mean((x.astype(np.float64) - mean) ** 2)
    scale = np.float32(1.0) / np.sqrt(np.float32(var) + np.float32(1e-7))
    return ((x.astype(np.float64) - mean) * np.float64(scale)).astype(np.float32)


def _window(pcm, start, length):
    buf = np.zeros(length, np.float32)
    lo, hi = max(0, start), min(len(pcm), start + length)
    if hi > lo:
        buf[lo - start:hi - start] = pcm[lo:hi]
    return buf


def window_frames(fe, pcm, reduce=None):
    """Feature frames of a whole utterance from 8 s windows at a 4 s hop
    (first writer wins): [F, 9216] encoder rows, or reduce(emb, i) of each."""
    n = len(pcm)
    count = frames_of(n)
    out = None
    filled = 0          # frames [0, filled) are final
    k = 0
    while True:
        emb = M.encoder_forward(fe, normalise(_window(pcm, 64000 * k, M.WINDOW)))[:, 0]   # [12, 200, 768]
        for i in range(0 if k == 0 else 50, M.WINDOW_FRAMES):
            f = 100 * k + i
            if f >= count:
                break
            if f < filled:
                continue
            row = emb[:, i].reshape(-1) if reduce is None else reduce(emb, i)
            if out is None:
                out = np.zeros((count, row.size), np.float32)
            out[f] = row
        filled = max(filled, min(100 * k + M.WINDOW_FRAMES, count))
        if 100 * k + 100 >= count:
            return out
        k += 1


def block_frames(fe, pcm, block=12):
    """Feature frames of a finished utterance by the short-window procedure:
    one 2 s trunk window per 8 frames, ending `block` frames after them, and
    the head on trunk columns interpolated at each frame's place on the 8 s
    window grid. Returns [8 * ceil(F / 8), 9216], half-rounded."""
    n = len(pcm)
    need = frames_of(n)
    out = []
    pos = 0
    while pos < need:
        end = (block + pos + 8) * M.FRAME
        start = end - M.TRUNK_SAMPLES
        x = M.trunk_forward(fe, normalise(_window(pcm, start, M.TRUNK_SAMPLES)))[0].astype(np.float32)
        steps = x.shape[1]
        rows = np.zeros((M.HEAD_ROWS, M.TRUNK_CHANNELS), np.float32)
        for j, k in enumerate(range(pos, pos + M.HEAD_ROWS)):
            a, w = (k, 0) if k < 200 else (k % 100 + 100, M.FRAME * (100 * (k // 100) - 100))
            p = (w - start) / M.TRUNK_HOP + a * TRUNK_RATIO
            s = math.floor(p)
            if s < 0 or s >= steps:
                raise RuntimeError("w2v_win: trunk pos out of range")
            t = p - s
            mixed = (1.0 - t) * x[:, s].astype(np.float64) + t * x[:, min(s + 1, steps - 1)].astype(np.float64)
            rows[j] = half_round(mixed.astype(np.float32))
        out.append(half_round(M.head_forward(fe, rows)))
        pos += M.HEAD_ROWS
    return np.concatenate(out) if out else np.zeros((0, M.FRAME_VALUES), np.float32)


def pos_row(f, rows):
    """The positional table row of stream frame f: the table, then its
    second half over and over."""
    half = rows // 2
    return f if f < rows else half + (f - rows) % (rows - half)


def band(count, left, window):
    """The attention band [1, 1, T, T]: 0 where r - left <= k <= r + window."""
    r = np.arange(count)[:, None]
    k = np.arange(count)[None, :]
    inside = (k >= r - left) & (k <= r + window)
    return np.where(inside, np.float32(0.0), np.float32(-np.inf)).astype(np.float32)[None, None]


@dataclass(frozen=True)
class StreamSetup:
    """What the streaming session reads from a2x_meta.json and the tables."""
    encoder: M.StreamEncoder
    decoder: M.StreamDecoder
    left: int
    window: int
    layers: int
    mean: np.ndarray
    std: np.ndarray
    silence_prime: int = 0


def _encode(s, feats, c0, c1):
    rows = len(s.encoder.pos)
    pos = s.encoder.pos[[pos_row(f, rows) for f in range(c0, c1)]][None]
    feat = feats[c0:c1].reshape(1, c1 - c0, M.LAYERS, M.WIDTH)
    return M.stream_encoder_forward(s.encoder, feat, pos, band(c1 - c0, s.left, s.window))


def _decode(s, ctx, prev, h):
    out = np.zeros((len(ctx), M.KEYPOINT_VALUES), np.float32)
    for f in range(len(ctx)):
        prev, h = M.stream_decoder_forward(s.decoder, ctx[f:f + 1], prev, h)
        out[f] = prev[0]
    return out, prev, h


def primed_state(fe, s):
    """(prev, h) after decoding the encoder's view of silence, or zeros."""
    h = s.encoder.w_in.shape[1]
    prev, state = np.zeros((1, M.KEYPOINT_VALUES), np.float32), np.zeros((1, 1, h), np.float32)
    count = min(s.silence_prime, M.WINDOW_FRAMES)
    if count <= 0:
        return prev, state
    emb = M.encoder_forward(fe, np.zeros(M.WINDOW, np.float32))[:, 0, :count]       # [12, n, 768]
    feats = half_round(emb.transpose(1, 0, 2).reshape(count, M.FRAME_VALUES))
    ctx, _ = _encode(s, feats, 0, count)
    _, prev, state = _decode(s, ctx[0], prev, state)
    return prev, state


def stream_deltas(fe, s, pcm, feats=None):
    """The streaming session's whole-utterance deltas [F, 63] (and the "wn"
    values [F] when the encoder has them): features from 8 s windows (or
    the given ones), the encoder in chunks of 24 frames with their band
    context, the decoder from the primed state."""
    count = frames_of(len(pcm))
    if feats is None:
        feats = half_round(window_frames(fe, pcm))
    left_all, win_all = s.left * s.layers, s.window * s.layers
    ctx = np.zeros((count, s.encoder.w_in.shape[1]), np.float32)
    wn = np.zeros(count, np.float32)
    for a in range(0, count, ENCODER_CHUNK):
        b = min(a + ENCODER_CHUNK, count)
        c0, c1 = max(0, a - left_all), min(count, b + win_all)
        out, w = _encode(s, feats, c0, c1)
        ctx[a:b] = out[0, a - c0:b - c0]
        if w is not None:
            wn[a:b] = w[0, a - c0:b - c0]
    prev, h = primed_state(fe, s)
    m, _, _ = _decode(s, ctx, prev, h)
    return s.mean + m * s.std, (wn if s.encoder.width else None)


def _layer_mean(emb, i):
    acc = np.zeros(M.WIDTH, np.float32)
    for layer in M.FCA_LAYERS:
        acc += emb[layer, i]
    return acc / np.float32(len(M.FCA_LAYERS))


def centred(feats):
    """Each frame minus the running mean of the frames so far that are
    louder (by vector norm) than the 20th percentile of the norms so far;
    the first seven frames always count."""
    e = np.sqrt(np.sum(feats.astype(np.float64) ** 2, axis=1))
    total = np.zeros(feats.shape[1], np.float32)
    count = 0
    out = np.zeros_like(feats)
    for j in range(len(feats)):
        theta = 0.0
        if j > 6:
            s = np.sort(e[:j + 1])
            p = 0.2 * j
            lo, hi = math.floor(p), math.ceil(p)
            theta = s[lo] + (s[hi] - s[lo]) * (p - lo)
        if theta < e[j]:
            total += feats[j]
            count += 1
        out[j] = feats[j] - total / np.float32(max(count, 1))
    return out


def chunk_deltas(fe, decoder, pcm):
    """The chunked deltas [F, 63]: layer-averaged window features, running
    mean removal, a 7-frame context per frame and the decoder from zero."""
    feats = centred(window_frames(fe, pcm, _layer_mean))
    count = len(feats)
    prev = np.zeros((1, M.KEYPOINT_VALUES), np.float32)
    h = np.zeros((1, 1, M.FCA_HIDDEN), np.float32)
    out = np.zeros((count, M.KEYPOINT_VALUES), np.float32)
    for f in range(count):
        idx = [min(max(f + o, 0), count - 1) for o in M.FCA_OFFSETS]
        prev, h = M.chunk_decoder_forward(decoder, feats[idx].reshape(1, -1), prev, h)
        out[f] = prev[0]
    return out
