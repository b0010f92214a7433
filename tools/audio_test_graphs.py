"""Small speech networks with the exact tensor contracts of the streaming
audio-to-expression session, the bundles around them, and numpy references
of the feature procedures and the whole-utterance deltas, written from the
rules rather than from the library:

- w2v.onnx: the full encoder, input_values [1, 128000] -> audio_emb
  [12, 200, 768]; trunk.onnx / trunk_dyn.onnx: the short-window trunk,
  [1, 32000] -> float16 [1, 640, 400] (static or unnamed time length);
  head.onnx: x [8, 640] -> emb [8, 9216].
- bundle_<name>/: a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin,
  a2x_enc_stream.onnx (banded attention layers over feat + pos_window with
  the attn band; a second "wn" output when width is on) and a2x_dec.onnx
  (a recurrent step: ctx_t, prev, h -> m, h_out).
- speech.f32: the test audio; ref_*.f32: what the rules give for it.
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

RATE = 16000
FRAME = 640
WINDOW = 128000
WINDOW_FRAMES = 200
HOP_FRAMES = 100
TRUNK = 32000
TRUNK_STEP = 80
STEPS = TRUNK // TRUNK_STEP
CHANNELS = 640
BLOCK = 8
FEAT = 12 * 768
KP = 63
RATIO = 1598.0 / 199.0

# name: (h, window, left, layers, wn output, meta width text, NT, P)
BUNDLES = {
    "plain": (16, 0, 2, 2, False, None, 4, 24),
    "ahead": (16, 1, 2, 3, True, "true", 5, 40),
    "worked": (16, 3, 1, 2, False, "false", 1, 24),
}


def model(nodes, inputs, outputs, inits, name):
    g = helper.make_graph(nodes, name, inputs, outputs, inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    return m


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def init(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# ---- frontend networks ------------------------------------------------------

class FrontendWeights:
    def __init__(self, seed=1):
        rng = np.random.default_rng(seed)
        self.w1 = rng.normal(0, 1 / np.sqrt(640), (640, 4)).astype(np.float32)
        self.w2 = rng.normal(0, 1, (4, FEAT)).astype(np.float32)
        self.t1 = rng.normal(0, 1 / np.sqrt(80), (80, CHANNELS)).astype(np.float32)
        self.h1 = rng.normal(0, 1 / np.sqrt(640), (640, 4)).astype(np.float32)
        self.h2 = rng.normal(0, 1, (4, FEAT)).astype(np.float32)

    def encoder(self, window):
        frames = window.reshape(WINDOW_FRAMES, 640).astype(np.float32)
        emb = np.tanh(frames @ self.w1) @ self.w2
        return emb.reshape(WINDOW_FRAMES, 12, 768).transpose(1, 0, 2)

    def trunk(self, window):
        steps = window.reshape(STEPS, TRUNK_STEP).astype(np.float32) @ self.t1
        return steps.T.astype(np.float16)

    def head(self, x):
        return np.tanh(x.astype(np.float32) @ self.h1) @ self.h2


def encoder_graph(w):
    nodes = [
        helper.make_node("Reshape", ["input_values", "frames_shape"], ["frames"]),
        helper.make_node("MatMul", ["frames", "w1"], ["a"]),
        helper.make_node("Tanh", ["a"], ["t"]),
        helper.make_node("MatMul", ["t", "w2"], ["e"]),
        helper.make_node("Reshape", ["e", "emb_shape"], ["e3"]),
        helper.make_node("Transpose", ["e3"], ["audio_emb"], perm=[1, 0, 2]),
    ]
    inits = [init("frames_shape", np.array([WINDOW_FRAMES, 640], np.int64)), init("w1", w.w1),
             init("w2", w.w2), init("emb_shape", np.array([WINDOW_FRAMES, 12, 768], np.int64))]
    return model(nodes, [f32("input_values", [1, WINDOW])], [f32("audio_emb", [12, WINDOW_FRAMES, 768])],
                 inits, "w2v")


def trunk_graph(w, static=True):
    nodes = [
        helper.make_node("Reshape", ["input_values", "steps_shape"], ["steps"]),
        helper.make_node("MatMul", ["steps", "t1"], ["s"]),
        helper.make_node("Transpose", ["s"], ["st"], perm=[1, 0]),
        helper.make_node("Cast", ["st"], ["h16"], to=TensorProto.FLOAT16),
        helper.make_node("Unsqueeze", ["h16", "axis0"], ["trunk_out"]),
    ]
    # Without a fixed input length the runtime cannot tell the time length
    # either: the session learns it from its first run.
    inits = [init("steps_shape", np.array([STEPS if static else -1, TRUNK_STEP], np.int64)),
             init("t1", w.t1), init("axis0", np.array([0], np.int64))]
    out = helper.make_tensor_value_info("trunk_out", TensorProto.FLOAT16,
                                        [1, CHANNELS, STEPS if static else "time"])
    return model(nodes, [f32("input_values", [1, TRUNK if static else "samples"])], [out], inits, "trunk")


def head_graph(w):
    nodes = [
        helper.make_node("MatMul", ["x", "h1"], ["a"]),
        helper.make_node("Tanh", ["a"], ["t"]),
        helper.make_node("MatMul", ["t", "h2"], ["emb"]),
    ]
    return model(nodes, [f32("x", [BLOCK, CHANNELS])], [f32("emb", [BLOCK, FEAT])],
                 [init("h1", w.h1), init("h2", w.h2)], "head")


# ---- streaming model ----------------------------------------------------------

class StreamModel:
    def __init__(self, h, layers, wn, seed):
        rng = np.random.default_rng(seed)
        self.h, self.layers, self.wn = h, layers, wn
        self.proj = rng.normal(0, 1 / np.sqrt(FEAT), (FEAT, h)).astype(np.float32)
        self.qkv = [[rng.normal(0, 1 / np.sqrt(h), (h, h)).astype(np.float32) for _ in range(3)]
                    for _ in range(layers)]
        self.wnw = rng.normal(0, 1 / np.sqrt(h), (h, 1)).astype(np.float32)
        self.a = rng.normal(0, 1 / np.sqrt(h), (h, h)).astype(np.float32)
        self.b = rng.normal(0, 0.5 / np.sqrt(KP), (KP, h)).astype(np.float32)
        self.c = rng.normal(0, 0.5 / np.sqrt(h), (h, h)).astype(np.float32)
        self.d = rng.normal(0, 1 / np.sqrt(h), (h, KP)).astype(np.float32)
        self.scale = np.float32(1 / np.sqrt(h))

    def encode(self, feat, pos, attn):
        """feat [T, 9216], pos [T, h], attn [T, T] -> rows [T, h], wn [T]."""
        x = feat.astype(np.float32) @ self.proj + pos
        for q, k, v in self.qkv:
            s = (x @ q) @ (x @ k).T * self.scale + attn
            s = np.exp(s - s.max(axis=1, keepdims=True))
            s /= s.sum(axis=1, keepdims=True)
            x = np.tanh(x + s @ (x @ v))
        return x, (x @ self.wnw)[:, 0]

    def decode(self, ctx, prev, state):
        hh = np.tanh(ctx @ self.a + prev @ self.b + state @ self.c)
        return hh @ self.d, hh

    def encoder_graph(self):
        h = self.h
        nodes = [
            helper.make_node("Reshape", ["feat", "flat"], ["f2"]),
            helper.make_node("MatMul", ["f2", "proj"], ["p"]),
            helper.make_node("Add", ["p", "pos_window"], ["x0"]),
        ]
        inits = [init("flat", np.array([1, -1, FEAT], np.int64)), init("proj", self.proj),
                 init("scale", np.array(self.scale, np.float32))]
        x = "x0"
        for i, (q, k, v) in enumerate(self.qkv):
            inits += [init(f"q{i}", q), init(f"k{i}", k), init(f"v{i}", v)]
            nodes += [
                helper.make_node("MatMul", [x, f"q{i}"], [f"Q{i}"]),
                helper.make_node("MatMul", [x, f"k{i}"], [f"K{i}"]),
                helper.make_node("MatMul", [x, f"v{i}"], [f"V{i}"]),
                helper.make_node("Transpose", [f"K{i}"], [f"Kt{i}"], perm=[0, 2, 1]),
                helper.make_node("MatMul", [f"Q{i}", f"Kt{i}"], [f"S{i}"]),
                helper.make_node("Mul", [f"S{i}", "scale"], [f"Ss{i}"]),
                helper.make_node("Squeeze", ["attn", "axis1"], [f"A{i}"]),
                helper.make_node("Add", [f"Ss{i}", f"A{i}"], [f"M{i}"]),
                helper.make_node("Softmax", [f"M{i}"], [f"W{i}"], axis=-1),
                helper.make_node("MatMul", [f"W{i}", f"V{i}"], [f"O{i}"]),
                helper.make_node("Add", [x, f"O{i}"], [f"R{i}"]),
                helper.make_node("Tanh", [f"R{i}"], [f"X{i}"]),
            ]
            x = f"X{i}"
        inits.append(init("axis1", np.array([1], np.int64)))
        nodes.append(helper.make_node("Identity", [x], ["ctx"]))
        outputs = [f32("ctx", [1, "T", h])]
        if self.wn:
            inits += [init("wnw", self.wnw), init("wn_shape", np.array([1, -1], np.int64))]
            nodes += [helper.make_node("MatMul", [x, "wnw"], ["wn3"]),
                      helper.make_node("Reshape", ["wn3", "wn_shape"], ["wn"])]
            outputs.append(f32("wn", [1, "T"]))
        inputs = [f32("feat", [1, "T", 12, 768]), f32("pos_window", [1, "T", h]),
                  f32("attn", [1, 1, "T", "T"])]
        return model(nodes, inputs, outputs, inits, "a2x_enc")

    def decoder_graph(self):
        h = self.h
        nodes = [
            helper.make_node("MatMul", ["ctx_t", "A"], ["ca"]),
            helper.make_node("MatMul", ["prev", "B"], ["pb"]),
            helper.make_node("Reshape", ["h", "h2"], ["hf"]),
            helper.make_node("MatMul", ["hf", "C"], ["hc"]),
            helper.make_node("Add", ["ca", "pb"], ["s1"]),
            helper.make_node("Add", ["s1", "hc"], ["s2"]),
            helper.make_node("Tanh", ["s2"], ["hh"]),
            helper.make_node("MatMul", ["hh", "D"], ["m"]),
            helper.make_node("Reshape", ["hh", "h3"], ["h_out"]),
        ]
        inits = [init("A", self.a), init("B", self.b), init("C", self.c), init("D", self.d),
                 init("h2", np.array([1, h], np.int64)), init("h3", np.array([1, 1, h], np.int64))]
        inputs = [f32("ctx_t", [1, h]), f32("prev", [1, KP]), f32("h", [1, 1, h])]
        outputs = [f32("m", [1, KP]), f32("h_out", [1, 1, h])]
        return model(nodes, inputs, outputs, inits, "a2x_dec")


# ---- the rules, in numpy -------------------------------------------------------

def half_round(x):
    """Nearest binary16 (ties to even) with magnitudes below 2^-14 flushed to
    a zero of the same sign, back in float32."""
    x = np.asarray(x, np.float32)
    r = x.astype(np.float16).astype(np.float32)
    return np.where(np.abs(x) < 2.0 ** -14, np.copysign(np.float32(0), x), r).astype(np.float32)


def normalise(x):
    x = x.astype(np.float64)
    mean = x.mean()
    var = ((x - mean) ** 2).mean()
    scale = np.float32(1.0) / np.sqrt(np.float32(var) + np.float32(1e-7))
    return ((x - mean) * np.float64(scale)).astype(np.float32)


def legacy_features(w, pcm, usable, finished, right, need):
    """The legacy window procedure from a fresh stream: 8 s windows every
    4 s; before the end a frame needs `right` frames of audio after it."""
    feats = []
    ws = filled = 0
    frames_usable = (usable + FRAME - 1) // FRAME
    while filled < need:
        lim = ws + WINDOW_FRAMES
        if not finished:
            lim = min(lim, max(0, frames_usable - right))
        window = np.zeros(WINDOW, np.float32)
        count = min(usable - FRAME * ws, WINDOW)
        if count > 0:
            window[:count] = pcm[FRAME * ws:FRAME * ws + count]
        emb = w.encoder(normalise(window))
        for i in range(0 if ws == 0 else 50, WINDOW_FRAMES):
            f = ws + i
            if f < filled:
                continue
            if f >= lim:
                break
            assert f == len(feats)
            feats.append(half_round(emb[:, i, :].reshape(FEAT)))
        filled = max(filled, min(ws + WINDOW_FRAMES, lim))
        if not finished and ws + WINDOW_FRAMES - 1 >= lim:
            break
        ws += HOP_FRAMES
    return np.array(feats, np.float32).reshape(-1, FEAT)


def trunk_position(k, start):
    if k < WINDOW_FRAMES:
        a, wstart = k, 0
    else:
        a, wstart = k % HOP_FRAMES + HOP_FRAMES, FRAME * (HOP_FRAMES * (k // HOP_FRAMES) - HOP_FRAMES)
    return (wstart - start) / TRUNK_STEP + a * 8.030150753768844


def block_features(w, pcm, usable, finished, block, need):
    """The short-window block procedure from a fresh stream."""
    feats = []
    pos = 0
    while pos < need:
        end = (block + pos + BLOCK) * FRAME
        if not finished and usable < end:
            break
        start = end - TRUNK
        window = np.zeros(TRUNK, np.float32)
        lo, hi = max(0, start), min(usable, end)
        if hi > lo:
            window[lo - start:hi - start] = pcm[lo:hi]
        x = w.trunk(normalise(window)).astype(np.float32)
        steps = x.shape[1]
        inputs = np.zeros((BLOCK, CHANNELS), np.float32)
        for j in range(BLOCK):
            p = trunk_position(pos + j, start)
            s = int(np.floor(p))
            assert 0 <= s < steps
            t = p - s
            blend = (1.0 - t) * x[:, s].astype(np.float64) + t * x[:, min(s + 1, steps - 1)].astype(np.float64)
            inputs[j] = half_round(blend.astype(np.float32))
        feats.extend(half_round(w.head(inputs)))
        pos += BLOCK
    return np.array(feats, np.float32).reshape(-1, FEAT)


def pos_row(pos, f):
    rows = pos.shape[0]
    half = rows // 2
    return pos[f] if f < rows else pos[half + (f - rows) % (rows - half)]


def band(t, left, window):
    r = np.arange(t)[:, None]
    k = np.arange(t)[None, :]
    return np.where((k >= r - left) & (k <= r + window), 0.0, -np.inf).astype(np.float32)


def whole_deltas(w, net, meta, pos, norm, pcm, prime):
    """The whole-utterance deltas and wn values of `pcm`."""
    n = len(pcm)
    frames = (n + FRAME - 1) // FRAME
    feats = legacy_features(w, pcm, n, True, 0, frames)
    left_l, win_l = meta["left"] * meta["layers"], meta["window"] * meta["layers"]
    rows = np.zeros((frames, net.h), np.float32)
    wn = np.zeros(frames, np.float32)
    for a in range(0, frames, 24):
        b = min(a + 24, frames)
        c0, c1 = max(0, a - left_l), min(frames, b + win_l)
        p = np.array([pos_row(pos, f) for f in range(c0, c1)], np.float32)
        ctx, wv = net.encode(feats[c0:c1], p, band(c1 - c0, meta["left"], meta["window"]))
        rows[a:b] = ctx[a - c0:b - c0]
        wn[a:b] = wv[a - c0:b - c0]
    prev, state = prime
    out = np.zeros((frames, KP), np.float32)
    for f in range(frames):
        m, state = net.decode(rows[f:f + 1], prev, state)
        prev = m
        out[f] = norm[:KP] + m[0] * norm[KP:2 * KP]
    return out, wn


def silence_prime(w, net, meta, pos, frames):
    n = min(frames, WINDOW_FRAMES)
    emb = w.encoder(np.zeros(WINDOW, np.float32))
    feats = np.stack([half_round(emb[:, i, :].reshape(FEAT)) for i in range(n)])
    p = np.array([pos_row(pos, f) for f in range(n)], np.float32)
    rows, _ = net.encode(feats, p, band(n, meta["left"], meta["window"]))
    prev, state = np.zeros((1, KP), np.float32), np.zeros((1, net.h), np.float32)
    for f in range(n):
        prev, state = net.decode(rows[f:f + 1], prev, state)
    return prev, state


def speech(seconds, seed):
    """Voiced-sounding test audio: harmonics of a wandering pitch under a
    syllable envelope, with pauses, peak about 0.5."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f0 = 120 + 20 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    voice = sum(np.sin(k * phase) / k for k in range(1, 12))
    envelope = np.clip(np.sin(2 * np.pi * 3.1 * t), 0, None) * (np.sin(2 * np.pi * 0.23 * t) > -0.3)
    x = voice * envelope + 0.01 * rng.normal(size=n)
    return (0.5 * x / np.abs(x).max()).astype(np.float32)


def write(path, array):
    np.ascontiguousarray(array, np.float32).tofile(path)


def build_bundle(out, name, spec, frontend, pcm):
    h, window, left, layers, wn, width, nt, rows = spec
    seed = sum(map(ord, name))
    rng = np.random.default_rng(seed)
    net = StreamModel(h, layers, wn, seed)
    d = os.path.join(out, "bundle_" + name)
    os.makedirs(d, exist_ok=True)
    meta = {"h": h, "window": window, "left": left, "layers": layers}
    text = json.dumps(meta)
    if width is not None:
        text = text[:-1] + ', "width": ' + width + "}"
    with open(os.path.join(d, "a2x_meta.json"), "w") as f:
        f.write(text)
    pos = rng.normal(0, 0.5, (rows, h)).astype(np.float32)
    norm = np.concatenate([rng.normal(0, 0.1, KP), rng.uniform(0.5, 1.5, KP)]).astype(np.float32)
    xs = rng.normal(0, 0.3, (nt, KP)).astype(np.float32)
    write(os.path.join(d, "a2x_pos.f32"), pos)
    write(os.path.join(d, "a2x_norm.f32"), norm)
    write(os.path.join(d, "xs_target.bin"), xs)
    onnx.save(net.encoder_graph(), os.path.join(d, "a2x_enc_stream.onnx"))
    onnx.save(net.decoder_graph(), os.path.join(d, "a2x_dec.onnx"))
    zero = (np.zeros((1, KP), np.float32), np.zeros((1, h), np.float32))
    deltas, wnv = whole_deltas(frontend, net, meta, pos, norm, pcm, zero)
    write(os.path.join(out, f"ref_deltas_{name}.f32"), deltas)
    write(os.path.join(out, f"ref_wn_{name}.f32"), wnv)
    primed = silence_prime(frontend, net, meta, pos, 30)
    deltas, _ = whole_deltas(frontend, net, meta, pos, norm, pcm, primed)
    write(os.path.join(out, f"ref_deltas_{name}_primed30.f32"), deltas)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="directory that receives models, bundles and references")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    w = FrontendWeights()
    onnx.save(encoder_graph(w), os.path.join(args.out, "w2v.onnx"))
    onnx.save(trunk_graph(w, True), os.path.join(args.out, "trunk.onnx"))
    onnx.save(trunk_graph(w, False), os.path.join(args.out, "trunk_dyn.onnx"))
    onnx.save(head_graph(w), os.path.join(args.out, "head.onnx"))
    pcm = speech(10.3, 7)  # 258 frames: three windows, the last one partial
    write(os.path.join(args.out, "speech.f32"), pcm)
    n = len(pcm)
    frames = (n + FRAME - 1) // FRAME
    write(os.path.join(args.out, "ref_legacy_finished.f32"), legacy_features(w, pcm, n, True, 12, frames))
    # Streaming, 7.5 blocks short of the end: the right context cuts windows.
    usable = 5120 * 25
    write(os.path.join(args.out, "ref_legacy_u25blocks_r12.f32"),
          legacy_features(w, pcm, usable, False, 12, frames))
    write(os.path.join(args.out, "ref_block_finished.f32"), block_features(w, pcm, n, True, 12, frames))
    write(os.path.join(args.out, "ref_block_u25blocks_b12.f32"),
          block_features(w, pcm, usable, False, 12, frames))
    for name, spec in BUNDLES.items():
        build_bundle(args.out, name, spec, w, pcm)


if __name__ == "__main__":
    main()
