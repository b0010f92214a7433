"""The speech-to-motion networks, each as seeded parameters, an ONNX graph
made from them and a numpy forward of the same arithmetic (float32, in the
graph's order), so that references can run the whole pipeline without an
inference runtime.

The speech encoder is a fixed spectral frontend: Hann-windowed quadrature
filters at every 25 Hz bin of a 640-sample frame, squared and summed into
the overall energy and six bands, log-compressed so that silence is 0 and a
frame at the window's RMS level is about 1. Its twelve "hidden layers" are
linear projections of those seven values; every layer writes them into one
shared 7-dimensional subspace (with its own gain) and adds other content
and biases only in the orthogonal complement, so any average of layers is
read back exactly by one projection. The short-window trunk estimates the
same seven energies with about a seventh of the encoder's multiply-adds
(see TrunkBank); its head reads them back from the trunk's channels and
projects them like the encoder. The decoders turn the values into three
motions (see bundle.drive.speech_motions): the F1 region (800-1500 Hz) and
the overall energy open the jaw, energy above 1500 Hz against the F1
region spreads the lips and the lack of it rounds them, and the brows lift
when the mouth is nearly wide open.
"""
from dataclasses import dataclass

import numpy as np
from onnx import TensorProto

from graphs import Graph, finish, tensor

PRODUCER = "dozor_core tools/audio"
RATE = 16000
FRAME = 640                    # samples per output frame (40 ms)
WINDOW = 128000                # samples the full encoder reads (8 s)
WINDOW_FRAMES = WINDOW // FRAME
LAYERS = 12
WIDTH = 768
FRAME_VALUES = LAYERS * WIDTH
BAND_EDGES_HZ = (50, 300, 800, 1500, 2500, 4000, 8001)
FEATURES = len(BAND_EDGES_HZ)  # overall energy, then the six bands
# Energy (relative to the window's mean square) that counts as silence:
# a feature is log(1 + E / floor) / log(1 + 1 / floor).
ENERGY_FLOOR = 1e-4
EMBED_SCALE = 8.0
LAYER_GAINS = (0.2, 0.35, 0.5, 0.7, 0.9, 1.0, 1.1, 1.1, 1.0, 0.9, 0.6, 0.4)

TRUNK_SAMPLES = 32000
TRUNK_HOP = 80
# The frontend reads frame a of an 8 s window at trunk step 8.03 a, which
# lies 2.4 a samples after the frame's own start; steps that cover
# [80 j - 240, 80 j + 400) split that drift into +-240 samples over a window.
TRUNK_PAD = 240
TRUNK_CHANNELS = 640
TRUNK_STEPS = (TRUNK_SAMPLES + 2 * TRUNK_PAD - FRAME) // TRUNK_HOP + 1
TRUNK_SCALE = 4.0
# The trunk's filters: 160 samples (100 Hz bins), one set every hop; a
# step's frame is covered by 7 of them.
TRUNK_FILTER = 160
TRUNK_BINS = TRUNK_FILTER // 2
TRUNK_PIECES = (FRAME - TRUNK_FILTER) // TRUNK_HOP + 1
TRUNK_PIECE_STEPS = TRUNK_STEPS + TRUNK_PIECES - 1
HEAD_ROWS = 8

KEYPOINT_VALUES = 63
FCA_LAYERS = (4, 5, 6, 7, 8, 9)
FCA_OFFSETS = (-1, 0, 1, 2, 3, 4, 5)
FCA_HIDDEN = 384
FCA_BOTTLENECK = 32

# Cues: linear reads of the seven features (overall, then bands 50-300,
# 300-800, 800-1500, 1500-2500, 2500-4000, 4000-8000 Hz). "open" rises with
# the F1 region and falls with a murmur below 300 Hz (nasals, closed lips);
# "spread" weighs energy above 1500 Hz against the F1 region; "voice" is the
# overall energy and gates spreading, so silence leaves the corners alone.
OPEN_CUE = (0.3 / 0.8, -0.5 / 0.8, 0.5 / 0.8, 1.0 / 0.8, 0.0, 0.0, 0.0)
SPREAD_CUE = (0.0, 0.0, 0.0, -2.0, 3.0, 0.0, 1.0)
VOICE_CUE = (1.0 / 0.3, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
# Biases of the cues on raw features (streaming path) and on features with
# the loud frames' mean removed (chunked path).
RAW_CUE_BIAS = (-0.25 / 0.8, 0.3, -1.0)
CENTRED_CUE_BIAS = (0.45, 0.1, 1.7)
# Chunked path: weight of each context frame (offsets -1..5; the lips move
# a little ahead of the sound) and how far the frames may stray from the
# mean before they count as speech at all: an utterance that opens with
# silence is centred on that silence, which must not pass for speech at its
# mean level.
FCA_KAPPA = (0.1, 0.45, 0.25, 0.12, 0.05, 0.03, 0.0)
ACTIVITY_GAIN = 3.0
ACTIVITY_BIAS = -0.15

# Recurrent motion cells: unit 0 follows the opening, unit 1 the spreading,
# each a leaky follower (update gate fixed) through tanh(a (2 t - 1)) and
# tanh(a s); the rest are free units. The output mixes in MOMENTUM of the
# previous frame's motion, read back from "prev".
CELL_SLOPE = 1.2
OPEN_KEEP = 0.25
SPREAD_KEEP = 0.5
MOMENTUM = 0.15
EMPHASIS_FROM = 0.75

ATTN_SIGMA = 1.5               # frames: width of the positional attention kernel
ATTN_CONTRAST = 1.5            # score difference between distance 0 and 3
ATTN_MIX = 0.6                 # attention's share against the frame itself, per layer
VOICE_SLOPE = 8.0
VOICE_LEVEL = 0.45


def _f32(a):
    return np.asarray(a, np.float32)


def _sigmoid(x):
    return _f32(1.0 / (1.0 + np.exp(-x)))


def _orthonormal_rows(rng, rows, cols):
    q, _ = np.linalg.qr(rng.normal(size=(cols, rows)))
    return q.T                                        # [rows, cols], q q^T = I


# ---------------------------------------------------------------- frontend

@dataclass(frozen=True)
class TrunkBank:
    """How the trunk estimates a frame's seven energies without the 640
    filters of 640 taps at every step. Short sine-windowed filters (160
    taps, bins every 100 Hz) run once per hop; a frame's band energy is the
    weighted sum of the band energies of the 7 overlapping pieces it
    covers. The squares of sine windows at half overlap add up to a
    constant, so the weights reproduce the squared Hann window of the
    frame to within about 6 %; and a bin whose 100 Hz cell straddles a band
    edge counts for each band by the share of its cell on that side. Every
    energy is a sum of squares, as in the encoder, never a difference of
    large ones, so float32 sums in another order move a feature by rounding
    only."""
    filters: np.ndarray        # [160, 1, 160] windowed cos and sin filters of bins 1..80
    bands: np.ndarray          # [7, 160, 1] the share of each squared filter in each feature
    weights: np.ndarray        # [7, 1, 7] each piece's weight in its frame, the same for every feature


def _trunk_bank():
    n = np.arange(TRUNK_FILTER)
    window = np.sin(np.pi * (n + 0.5) / TRUNK_FILTER)
    bins = np.arange(1, TRUNK_BINS + 1)
    phase = 2.0 * np.pi * np.outer(n, bins) / TRUNK_FILTER
    # The encoder's scale: the summed power of all bins is the mean square
    # for white noise.
    norm = 1.0 / np.sqrt(TRUNK_BINS * np.sum(window ** 2))
    filters = np.concatenate([np.cos(phase), np.sin(phase)], axis=1) * window[:, None] * norm
    step = RATE / TRUNK_FILTER
    cell = np.concatenate([bins, bins]) * step
    bands = np.ones((FEATURES, 2 * TRUNK_BINS))
    for b in range(FEATURES - 1):
        lo, hi = BAND_EDGES_HZ[b], BAND_EDGES_HZ[b + 1]
        hi = np.inf if hi > RATE / 2 else hi
        bands[b + 1] = np.clip(np.minimum(cell + step / 2, hi) - np.maximum(cell - step / 2, lo), 0.0, step) / step
    # Piece weights: least squares of the pieces' squared windows against
    # the frame's, each normalised to unit sum, then scaled to sum to 1 so
    # that white noise keeps its level.
    frame_window = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(FRAME) / FRAME)
    pieces = np.zeros((FRAME, TRUNK_PIECES))
    for j in range(TRUNK_PIECES):
        pieces[j * TRUNK_HOP:j * TRUNK_HOP + TRUNK_FILTER, j] = window ** 2 / np.sum(window ** 2)
    weights = np.linalg.lstsq(pieces, frame_window ** 2 / np.sum(frame_window ** 2), rcond=None)[0]
    weights /= weights.sum()
    return TrunkBank(_f32(filters.T[:, None, :]), _f32(bands[:, :, None]),
                     _f32(np.tile(weights, (FEATURES, 1, 1))))


@dataclass(frozen=True)
class Frontend:
    """Parameters shared by the full encoder and the short-window pair."""
    basis: np.ndarray          # [640, 640] Hann-windowed cos and sin filters
    bands: np.ndarray          # [640, 7] which squared filters sum into each feature
    subspace: np.ndarray       # [7, 768] orthonormal rows: where the features live
    project: np.ndarray        # [7, 9216] per-layer projection
    bias: np.ndarray           # [9216]
    mix: np.ndarray            # [640, 7] orthonormal columns: trunk channels
    trunk: TrunkBank


def make_frontend(seed=0):
    rng = np.random.default_rng(seed)
    n = np.arange(FRAME)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * n / FRAME)
    bins = np.arange(1, FRAME // 2 + 1)
    phase = 2.0 * np.pi * np.outer(n, bins) / FRAME
    # Scaled so that the summed power of all bins is the frame's mean square
    # for white noise.
    norm = 1.0 / np.sqrt(len(bins) * np.sum(window ** 2))
    basis = np.concatenate([np.cos(phase), np.sin(phase)], axis=1) * window[:, None] * norm
    freq = np.concatenate([bins, bins]) * (RATE / FRAME)
    bands = np.zeros((FRAME, FEATURES))
    bands[:, 0] = 1.0
    for b in range(FEATURES - 1):
        bands[:, b + 1] = (freq >= BAND_EDGES_HZ[b]) & (freq < BAND_EDGES_HZ[b + 1])
    u = _orthonormal_rows(rng, FEATURES, WIDTH)
    complement = np.eye(WIDTH) - u.T @ u
    project = np.zeros((FEATURES, LAYERS, WIDTH))
    bias = np.zeros((LAYERS, WIDTH))
    for layer, gain in enumerate(LAYER_GAINS):
        other = rng.normal(0.0, 0.5 / np.sqrt(WIDTH), (FEATURES, WIDTH)) @ complement
        project[:, layer] = EMBED_SCALE * (gain * u + other)
        bias[layer] = rng.normal(0.0, 0.05, WIDTH) @ complement
    # The layers the chunked decoder averages carry no net bias: silence
    # then gives a zero vector there, and the loudness ranking of frames
    # follows their energy.
    fca = list(FCA_LAYERS)
    bias[fca] -= bias[fca].mean(axis=0)
    mix = _orthonormal_rows(rng, FEATURES, TRUNK_CHANNELS).T
    return Frontend(_f32(basis), _f32(bands), _f32(u), _f32(project.reshape(FEATURES, FRAME_VALUES)),
                    _f32(bias.reshape(FRAME_VALUES)), _f32(mix), _trunk_bank())


_LOG_FLOOR = np.float32(np.log(ENERGY_FLOOR))
_LOG_SCALE = np.float32(1.0 / np.log1p(1.0 / ENERGY_FLOOR))


def _compress(power):
    return (np.log(power + np.float32(ENERGY_FLOOR)) - _LOG_FLOOR) * _LOG_SCALE


def frame_features(fe, frames):
    """The seven features of each 640-sample row of `frames` [F, 640]."""
    spectrum = _f32(frames) @ fe.basis
    return _compress((spectrum * spectrum) @ fe.bands)


def encoder_forward(fe, samples):
    """The full encoder: 128 000 normalised samples -> audio_emb [12, 1, 200, 768]."""
    f = frame_features(fe, _f32(samples).reshape(WINDOW_FRAMES, FRAME))
    emb = f @ fe.project + fe.bias
    return emb.reshape(WINDOW_FRAMES, LAYERS, WIDTH).transpose(1, 0, 2).reshape(LAYERS, 1, WINDOW_FRAMES, WIDTH)


def _compress_graph(g, energy):
    """The log-compressed features of band energies `energy`."""
    logged = g.node("Log", [g.node("Add", [energy, g.const("energy_floor", np.float32(ENERGY_FLOOR))])])
    return g.node("Mul", [g.node("Sub", [logged, g.const("log_floor", _LOG_FLOOR)]),
                          g.const("log_scale", _LOG_SCALE)], outputs=["features"])


def build_encoder(fe):
    g = Graph()
    i64 = np.int64
    frames = g.node("Reshape", ["input_values", g.const("frames_shape", [WINDOW_FRAMES, FRAME], i64)])
    spectrum = g.node("MatMul", [frames, g.const("filters", fe.basis)])
    f = _compress_graph(g, g.node("MatMul", [g.node("Mul", [spectrum, spectrum]), g.const("bands", fe.bands)]))
    emb = g.node("Add", [g.node("MatMul", [f, g.const("project", fe.project)]), g.const("bias", fe.bias)])
    emb = g.node("Reshape", [emb, g.const("layers_shape", [WINDOW_FRAMES, LAYERS, WIDTH], i64)])
    emb = g.node("Transpose", [emb], perm=[1, 0, 2])
    g.node("Reshape", [emb, g.const("out_shape", [LAYERS, 1, WINDOW_FRAMES, WIDTH], i64)],
           outputs=["audio_emb"])
    return finish(g, [tensor("input_values", (1, WINDOW))],
                  [tensor("audio_emb", (LAYERS, 1, WINDOW_FRAMES, WIDTH))], "speech_encoder", PRODUCER)


def trunk_forward(fe, samples):
    """The trunk: 32 000 normalised samples -> float16 [1, 640, 399]."""
    t = fe.trunk
    x = np.zeros(TRUNK_SAMPLES + 2 * TRUNK_PAD, np.float32)
    x[TRUNK_PAD:TRUNK_PAD + TRUNK_SAMPLES] = samples
    starts = np.arange(TRUNK_PIECE_STEPS) * TRUNK_HOP
    pieces = x[starts[:, None] + np.arange(TRUNK_FILTER)[None, :]]
    spectrum = pieces @ t.filters[:, 0].T                                # [405, 160]
    energy = (spectrum * spectrum) @ t.bands[:, :, 0].T                      # [405, 7]
    weights = t.weights[0, 0]
    framed = sum(weights[j] * energy[j:j + TRUNK_STEPS] for j in range(TRUNK_PIECES))
    f = _compress(framed)                                            # [399, 7]
    channels = (fe.mix * np.float32(TRUNK_SCALE)) @ f.T              # [640, 399]
    return channels[None].astype(np.float16)


def build_trunk(fe, dynamic_steps=False):
    t = fe.trunk
    g = Graph()
    i64 = np.int64
    x = g.node("Reshape", ["input_values", g.const("signal_shape", [1, 1, TRUNK_SAMPLES], i64)])
    spectrum = g.node("Conv", [x, g.const("filters", t.filters)], strides=[TRUNK_HOP],
                  pads=[TRUNK_PAD, TRUNK_PAD], kernel_shape=[TRUNK_FILTER])   # [1, 160, LT + 6]
    energy = g.node("Conv", [g.node("Mul", [spectrum, spectrum]), g.const("bands", t.bands)],
                    kernel_shape=[1])                                         # [1, 7, LT + 6]
    framed = g.node("Conv", [energy, g.const("piece_weights", t.weights)], kernel_shape=[TRUNK_PIECES],
                    group=FEATURES)                                           # [1, 7, LT]
    f = _compress_graph(g, framed)
    mixed = g.node("MatMul", [g.const("mix", fe.mix * np.float32(TRUNK_SCALE)), f])
    g.node("Cast", [mixed], outputs=["trunk_features"], to=TensorProto.FLOAT16)
    steps = "steps" if dynamic_steps else TRUNK_STEPS
    return finish(g, [tensor("input_values", (1, TRUNK_SAMPLES))],
                  [tensor("trunk_features", (1, TRUNK_CHANNELS, steps), TensorProto.FLOAT16)],
                  "speech_trunk", PRODUCER)


def head_forward(fe, x):
    """The head: [8, 640] trunk columns -> [8, 9216] feature frames."""
    f = _f32(x) @ (fe.mix / np.float32(TRUNK_SCALE))
    return f @ fe.project + fe.bias


def build_head(fe):
    g = Graph()
    f = g.node("MatMul", ["x", g.const("unmix", fe.mix / np.float32(TRUNK_SCALE))])
    g.node("Add", [g.node("MatMul", [f, g.const("project", fe.project)]), g.const("bias", fe.bias)],
           outputs=["emb"])
    return finish(g, [tensor("x", (HEAD_ROWS, TRUNK_CHANNELS))], [tensor("emb", (HEAD_ROWS, FRAME_VALUES))],
                  "speech_head", PRODUCER)


def layer_readout(fe, weights):
    """[768, 7]: the features of a frame from the weighted sum over layers
    of its 768-value rows (weights [12])."""
    gain = float(np.dot(weights, LAYER_GAINS))
    return _f32(fe.subspace.T / (EMBED_SCALE * gain))


# ------------------------------------------------------- recurrent motion

@dataclass(frozen=True)
class MotionCell:
    """A GRU cell over input x and the output head that turns units 0 and 1
    into keypoint deltas. x ends with prev (63 values) and the two targets
    (opening, spreading)."""
    wx: np.ndarray             # [3, X, H] for update, reset, candidate
    bx: np.ndarray             # [3, H]
    wh: np.ndarray             # [3, H, H]
    bh: np.ndarray             # [3, H]
    select: np.ndarray         # [H, 2]
    select_bias: np.ndarray    # [2]
    from_prev: np.ndarray      # [63, 2]: opening and spreading of the previous frame
    from_prev_bias: np.ndarray  # [2]
    motions: np.ndarray        # [3, 63]
    mean: np.ndarray           # [63] output normalisation; zeros and ones when raw
    inv_std: np.ndarray        # [63]


def make_cell(rng, inputs, hidden, motions, mean=None, std=None):
    """A cell whose x has `inputs` values (prev and the two targets last)."""
    if hidden < 2:
        raise ValueError(f"a motion cell needs at least 2 hidden units, got {hidden}")
    motions = np.asarray(motions, np.float64).reshape(3, KEYPOINT_VALUES)
    raw = mean is None
    mean = np.zeros(KEYPOINT_VALUES) if raw else np.asarray(mean, np.float64)
    std = np.ones(KEYPOINT_VALUES) if raw else np.asarray(std, np.float64)
    wx = rng.normal(0.0, 0.5 / np.sqrt(inputs), (3, inputs, hidden))
    wh = rng.normal(0.0, 0.5 / np.sqrt(hidden), (3, hidden, hidden))
    bx = rng.normal(0.0, 0.1, (3, hidden))
    bh = rng.normal(0.0, 0.1, (3, hidden))
    # Units 0 and 1 are leaky followers of the targets and nothing else.
    for unit, keep in ((0, OPEN_KEEP), (1, SPREAD_KEEP)):
        wx[:, :, unit] = 0.0
        wh[:, :, unit] = 0.0
        bh[:, unit] = 0.0
        bx[:, unit] = 0.0
        bx[0, unit] = np.log(keep / (1.0 - keep))
    a = CELL_SLOPE
    wx[2, inputs - 2, 0] = 2.0 * a
    bx[2, 0] = -a
    wx[2, inputs - 1, 1] = a
    select = np.zeros((hidden, 2))
    select[0, 0] = 0.5 / np.tanh(a)
    select[1, 1] = 1.0 / np.tanh(a)
    # The previous frame's motion amounts from its (denormalised) delta.
    unmix = np.linalg.pinv(motions)[:, :2]                          # [63, 2]
    from_prev = std[:, None] * unmix
    from_prev_bias = mean @ unmix
    return MotionCell(_f32(wx), _f32(bx), _f32(wh), _f32(bh), _f32(select), _f32([0.5, 0.0]),
                      _f32(from_prev), _f32(from_prev_bias), _f32(motions), _f32(mean), _f32(1.0 / std))


_LOWER = _f32([[0.0, -1.0]])
_UPPER = _f32([[1.0, 1.0]])


def cell_forward(c, x, h, prev):
    """One step: x [1, X], h [1, H], prev [1, 63] -> (m [1, 63], h' [1, H])."""
    z = _sigmoid(x @ c.wx[0] + c.bx[0] + h @ c.wh[0] + c.bh[0])
    r = _sigmoid(x @ c.wx[1] + c.bx[1] + h @ c.wh[1] + c.bh[1])
    n = np.tanh(x @ c.wx[2] + c.bx[2] + r * (h @ c.wh[2] + c.bh[2]))
    h2 = (np.float32(1.0) - z) * n + z * h
    now = np.maximum(np.minimum(h2 @ c.select + c.select_bias, _UPPER), _LOWER)
    before = prev @ c.from_prev + c.from_prev_bias
    amounts = now * np.float32(1.0 - MOMENTUM) + before * np.float32(MOMENTUM)
    emphasis = np.clip((amounts[:, :1] - np.float32(EMPHASIS_FROM)) * np.float32(4.0), 0.0, 1.0)
    delta = np.concatenate([amounts, emphasis], axis=1) @ c.motions
    return (delta - c.mean) * c.inv_std, h2


def cell_graph(g, c, x, h, prev, m_out, h_out, h_shape):
    """The cell's nodes; writes m_out [1, 63] and h_out (reshaped to h_shape)."""
    gates = []
    for k, name in enumerate(("update", "reset", "candidate")):
        gx = g.node("Add", [g.node("MatMul", [x, g.const(f"{name}_wx", c.wx[k])]), g.const(f"{name}_bx", c.bx[k])])
        gh = g.node("Add", [g.node("MatMul", [h, g.const(f"{name}_wh", c.wh[k])]), g.const(f"{name}_bh", c.bh[k])])
        gates.append((gx, gh))
    z = g.node("Sigmoid", [g.node("Add", list(gates[0]))])
    r = g.node("Sigmoid", [g.node("Add", list(gates[1]))])
    n = g.node("Tanh", [g.node("Add", [gates[2][0], g.node("Mul", [r, gates[2][1]])])])
    one = g.const("one", np.float32(1.0))
    h2 = g.node("Add", [g.node("Mul", [g.node("Sub", [one, z]), n]), g.node("Mul", [z, h])])
    g.node("Reshape", [h2, g.const("state_shape", h_shape, np.int64)], outputs=[h_out])
    now = g.node("Add", [g.node("MatMul", [h2, g.const("select", c.select)]), g.const("select_bias", c.select_bias)])
    now = g.node("Max", [g.node("Min", [now, g.const("upper", _UPPER)]), g.const("lower", _LOWER)])
    before = g.node("Add", [g.node("MatMul", [prev, g.const("from_prev", c.from_prev)]),
                            g.const("from_prev_bias", c.from_prev_bias)])
    amounts = g.node("Add", [g.node("Mul", [now, g.const("fresh", np.float32(1.0 - MOMENTUM))]),
                             g.node("Mul", [before, g.const("momentum", np.float32(MOMENTUM))])])
    i64 = np.int64
    opening = g.node("Slice", [amounts, g.const("first_start", [0], i64), g.const("first_end", [1], i64),
                               g.const("axis1", [1], i64)])
    lifted = g.node("Mul", [g.node("Sub", [opening, g.const("emphasis_from", np.float32(EMPHASIS_FROM))]),
                            g.const("four", np.float32(4.0))])
    emphasis = g.node("Clip", [lifted, g.const("zero", np.float32(0.0)), one])
    delta = g.node("MatMul", [g.node("Concat", [amounts, emphasis], axis=1), g.const("motions", c.motions)])
    g.node("Mul", [g.node("Sub", [delta, g.const("mean", c.mean)]), g.const("inv_std", c.inv_std)], outputs=[m_out])


def _targets_forward(y, gate=None):
    """Opening and spreading targets [1, 2] from cue values y [1, 3]."""
    opening = np.clip(y[:, :1], 0.0, 1.0)
    spreading = np.tanh(y[:, 1:2]) * np.clip(y[:, 2:3], 0.0, 1.0)
    t = np.concatenate([opening, spreading], axis=1)
    return t if gate is None else t * gate


def _targets_graph(g, y, gate=None):
    i64 = np.int64
    axis = g.const("cue_axis", [1], i64)

    def column(k):
        return g.node("Slice", [y, g.const(f"cue{k}_start", [k], i64), g.const(f"cue{k}_end", [k + 1], i64), axis])

    zero, one = g.const("cue_zero", np.float32(0.0)), g.const("cue_one", np.float32(1.0))
    opening = g.node("Clip", [column(0), zero, one])
    spreading = g.node("Mul", [g.node("Tanh", [column(1)]), g.node("Clip", [column(2), zero, one])])
    t = g.node("Concat", [opening, spreading], axis=1)
    return t if gate is None else g.node("Mul", [t, gate])


def _cue_matrix(rows, offset):
    """[rows, 3]: the three cues reading features placed at rows offset.."""
    w = np.zeros((rows, 3))
    w[offset:offset + FEATURES] = np.array([OPEN_CUE, SPREAD_CUE, VOICE_CUE]).T
    return _f32(w)


# ------------------------------------------------------ streaming encoder

@dataclass(frozen=True)
class StreamEncoder:
    layer_weights: np.ndarray  # [12, 1]
    w_in: np.ndarray           # [768, h]
    b_in: np.ndarray           # [h]
    pos: np.ndarray            # [P, h] positional table
    wq: np.ndarray             # [L, h, h]
    wk: np.ndarray
    wv: np.ndarray
    keep: np.ndarray           # [h] residual share
    free: np.ndarray           # [h] 1 on the free (tanh) dimensions
    w_wn: np.ndarray           # [h, 1]
    b_wn: np.ndarray           # [1]
    width: bool


def stream_dims(h):
    """(signal, positional, free) dimension ranges of an encoder of width h."""
    pairs = max(1, (h - FEATURES) // 4)
    if h < FEATURES + 2 * pairs + 1:
        raise ValueError(f"the streaming encoder needs h >= {FEATURES + 3}, got {h}")
    sig = range(0, FEATURES)
    pos = range(FEATURES, FEATURES + 2 * pairs)
    return sig, pos, range(pos.stop, h)


def positional_table(h, rows):
    """[rows, h]: sinusoids whose period is the table's repeating second
    half, so the wrap of long streams onto it is seamless; their amplitudes
    make q . k a Gaussian of the frame distance."""
    if rows < 2:
        raise ValueError(f"the positional table needs at least 2 rows, got {rows}")
    _, pos, _ = stream_dims(h)
    period = rows - rows // 2
    table = np.zeros((rows, h))
    f = np.arange(rows)
    for m in range(len(pos) // 2):
        w = 2.0 * np.pi * (m + 1) / period
        amp = np.exp(-0.25 * (w * ATTN_SIGMA) ** 2)
        table[:, pos.start + 2 * m] = amp * np.cos(w * f)
        table[:, pos.start + 2 * m + 1] = amp * np.sin(w * f)
    return _f32(table)


def make_stream_encoder(fe, h=256, layers=2, rows=400, width=True, seed=0):
    rng = np.random.default_rng(seed)
    sig, pos, free = stream_dims(h)
    weights = np.array(LAYER_GAINS) / np.sum(LAYER_GAINS)
    w_in = np.zeros((WIDTH, h))
    w_in[:, sig] = layer_readout(fe, weights)
    w_in[:, free] = rng.normal(0.0, 1.0 / np.sqrt(WIDTH), (WIDTH, len(free)))
    b_in = np.zeros(h)
    b_in[free] = rng.normal(0.0, 0.1, len(free))
    table = positional_table(h, rows)
    kernel = np.sum(table[:, pos][0] ** 2), np.dot(table[0, pos], table[3, pos])
    gamma = ATTN_CONTRAST / max(kernel[0] - kernel[1], ATTN_CONTRAST / 10.0)
    qk_scale = np.sqrt(gamma * np.sqrt(h))
    wq = np.zeros((layers, h, h))
    wk = np.zeros((layers, h, h))
    wv = np.zeros((layers, h, h))
    share = ATTN_MIX / (1.0 + ATTN_MIX)
    for layer in range(layers):
        for w in (wq, wk):
            w[layer][np.ix_(pos, pos)] = np.eye(len(pos)) * qk_scale
            w[layer][np.ix_(free, free)] = rng.normal(0.0, 0.3 / np.sqrt(max(1, len(free))), (len(free), len(free)))
        wv[layer][np.ix_(sig, sig)] = np.eye(len(sig)) * share
        wv[layer][np.ix_(sig, free)] = rng.normal(0.0, 0.5 / np.sqrt(len(sig)), (len(sig), len(free)))
        wv[layer][np.ix_(free, free)] = rng.normal(0.0, 0.6 / np.sqrt(max(1, len(free))), (len(free), len(free)))
    keep = np.ones(h)
    keep[sig] = 1.0 - share
    mask = np.zeros(h)
    mask[free] = 1.0
    w_wn = np.zeros((h, 1))
    w_wn[0, 0] = VOICE_SLOPE
    return StreamEncoder(_f32(weights.reshape(LAYERS, 1)), _f32(w_in), _f32(b_in), table, _f32(wq), _f32(wk),
                         _f32(wv), _f32(keep), _f32(mask), _f32(w_wn), _f32([-VOICE_SLOPE * VOICE_LEVEL]), width)


def stream_encoder_forward(e, feat, pos_window, attn):
    """feat [1, T, 12, 768], pos_window [1, T, h], attn [1, 1, T, T] ->
    (context [1, T, h], wn [1, T] or None)."""
    x = np.sum(_f32(feat) * e.layer_weights, axis=2) @ e.w_in + e.b_in + _f32(pos_window)
    band = _f32(attn)[:, 0]
    scale = np.float32(1.0 / np.sqrt(x.shape[-1]))
    for q_w, k_w, v_w in zip(e.wq, e.wk, e.wv):
        scores = (x @ q_w) @ (x @ k_w).transpose(0, 2, 1) * scale + band
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        a = scores / scores.sum(axis=-1, keepdims=True)
        x = x * e.keep + a @ (x @ v_w)
        x = x * (np.float32(1.0) - e.free) + np.tanh(x) * e.free
    wn = _sigmoid(x @ e.w_wn + e.b_wn)[..., 0] if e.width else None
    return x, wn


def build_stream_encoder(e):
    g = Graph()
    i64 = np.int64
    h = e.w_in.shape[1]
    summed = g.node("ReduceSum", [g.node("Mul", ["feat", g.const("layer_weights", e.layer_weights)]),
                                  g.const("layer_axis", [2], i64)], keepdims=0)
    x = g.node("Add", [g.node("Add", [g.node("MatMul", [summed, g.const("w_in", e.w_in)]),
                                      g.const("b_in", e.b_in)]), "pos_window"])
    band = g.node("Squeeze", ["attn", g.const("head_axis", [1], i64)])
    scale = g.const("score_scale", np.float32(1.0 / np.sqrt(h)))
    keep, free = g.const("keep", e.keep), g.const("free", e.free)
    fixed = g.const("fixed", np.float32(1.0) - e.free)
    for layer in range(len(e.wq)):
        q = g.node("MatMul", [x, g.const(f"wq{layer}", e.wq[layer])])
        k = g.node("Transpose", [g.node("MatMul", [x, g.const(f"wk{layer}", e.wk[layer])])], perm=[0, 2, 1])
        scores = g.node("Add", [g.node("Mul", [g.node("MatMul", [q, k]), scale]), band])
        a = g.node("Softmax", [scores], axis=-1)
        v = g.node("MatMul", [x, g.const(f"wv{layer}", e.wv[layer])])
        x = g.node("Add", [g.node("Mul", [x, keep]), g.node("MatMul", [a, v])])
        last = layer == len(e.wq) - 1
        x = g.node("Add", [g.node("Mul", [x, fixed]), g.node("Mul", [g.node("Tanh", [x]), free])],
                   outputs=["context"] if last else None)
    if not len(e.wq):
        x = g.node("Identity", [x], outputs=["context"])
    outputs = [tensor("context", (1, "T", h))]
    if e.width:
        logit = g.node("Add", [g.node("MatMul", [x, g.const("w_wn", e.w_wn)]), g.const("b_wn", e.b_wn)])
        g.node("Squeeze", [g.node("Sigmoid", [logit]), g.const("wn_axis", [2], i64)], outputs=["wn"])
        outputs.append(tensor("wn", (1, "T")))
    inputs = [tensor("feat", (1, "T", LAYERS, WIDTH)), tensor("pos_window", (1, "T", h)),
              tensor("attn", (1, 1, "T", "T"))]
    return finish(g, inputs, outputs, "a2x_stream_encoder", PRODUCER)


# ------------------------------------------------------ streaming decoder

@dataclass(frozen=True)
class StreamDecoder:
    cues: np.ndarray           # [h, 3]
    cue_bias: np.ndarray       # [3]
    cell: MotionCell


def motion_norm(motions):
    """(mean [63], std [63]) of the streaming decoder's deltas: a typical
    speaking amount of each motion, and a spread that never vanishes."""
    m = np.asarray(motions, np.float64).reshape(3, KEYPOINT_VALUES)
    mean = 0.35 * m[0] + 0.1 * m[1]
    std = np.maximum(0.5 * np.abs(m[0]) + 0.6 * np.abs(m[1]) + 0.3 * np.abs(m[2]), 0.004)
    return _f32(mean), _f32(std)


def make_stream_decoder(h, motions, seed=0):
    rng = np.random.default_rng(seed)
    mean, std = motion_norm(motions)
    cell = make_cell(rng, h + KEYPOINT_VALUES + 2, h, motions, mean, std)
    return StreamDecoder(_cue_matrix(h, 0), _f32(RAW_CUE_BIAS), cell)


def stream_decoder_forward(d, ctx, prev, h):
    """ctx [1, h], prev [1, 63] (normalised), h [1, 1, h] -> (m [1, 63], h_out [1, 1, h])."""
    ctx, prev = _f32(ctx), _f32(prev)
    state = _f32(h).reshape(1, -1)
    targets = _targets_forward(ctx @ d.cues + d.cue_bias)
    m, state = cell_forward(d.cell, np.concatenate([ctx, prev, targets], axis=1), state, prev)
    return m, state.reshape(1, 1, -1)


def build_stream_decoder(d):
    g = Graph()
    h = d.cues.shape[0]
    y = g.node("Add", [g.node("MatMul", ["ctx_t", g.const("cues", d.cues)]), g.const("cue_bias", d.cue_bias)])
    targets = _targets_graph(g, y)
    x = g.node("Concat", ["ctx_t", "prev", targets], axis=1)
    state = g.node("Reshape", ["h", g.const("flat_state", [1, h], np.int64)])
    cell_graph(g, d.cell, x, state, "prev", "m", "h_out", [1, 1, h])
    inputs = [tensor("ctx_t", (1, h)), tensor("prev", (1, KEYPOINT_VALUES)), tensor("h", (1, 1, h))]
    outputs = [tensor("m", (1, KEYPOINT_VALUES)), tensor("h_out", (1, 1, h))]
    return finish(g, inputs, outputs, "a2x_decoder", PRODUCER)


# -------------------------------------------------------- chunked decoder

@dataclass(frozen=True)
class ChunkDecoder:
    readout: np.ndarray        # [768, 32]: features, then free projections
    kappa: np.ndarray          # [7, 1]
    cues: np.ndarray           # [7, 3]
    cue_bias: np.ndarray       # [3]
    cell: MotionCell


def make_chunk_decoder(fe, motions, seed=0):
    rng = np.random.default_rng(seed)
    weights = np.zeros(LAYERS)
    weights[list(FCA_LAYERS)] = 1.0 / len(FCA_LAYERS)
    readout = np.zeros((WIDTH, FCA_BOTTLENECK))
    readout[:, :FEATURES] = layer_readout(fe, weights)
    readout[:, FEATURES:] = rng.normal(0.0, 1.0 / np.sqrt(WIDTH), (WIDTH, FCA_BOTTLENECK - FEATURES))
    inputs = len(FCA_OFFSETS) * FCA_BOTTLENECK + KEYPOINT_VALUES + 2
    cell = make_cell(rng, inputs, FCA_HIDDEN, motions)
    return ChunkDecoder(_f32(readout), _f32(np.reshape(FCA_KAPPA, (-1, 1))), _cue_matrix(FEATURES, 0),
                        _f32(CENTRED_CUE_BIAS), cell)


def chunk_decoder_forward(d, cond, prev, h):
    """cond [1, 5376], prev [1, 63] (raw), h [1, 1, 384] -> (m [1, 63], hn [1, 1, 384])."""
    prev = _f32(prev)
    z = _f32(cond).reshape(len(FCA_OFFSETS), WIDTH) @ d.readout
    sig = z[:, :FEATURES]
    activity = np.sum(np.abs(sig) * d.kappa, keepdims=True).reshape(1, 1)
    gate = np.clip(activity * np.float32(ACTIVITY_GAIN) + np.float32(ACTIVITY_BIAS), 0.0, 1.0)
    y = np.sum(sig * d.kappa, axis=0, keepdims=True) @ d.cues + d.cue_bias
    targets = _targets_forward(y, gate)
    x = np.concatenate([z.reshape(1, -1), prev, targets], axis=1)
    m, state = cell_forward(d.cell, x, _f32(h).reshape(1, -1), prev)
    return m, state.reshape(1, 1, -1)


def build_chunk_decoder(d):
    g = Graph()
    i64 = np.int64
    rows = len(FCA_OFFSETS)
    z = g.node("MatMul", [g.node("Reshape", ["cond", g.const("context_shape", [rows, WIDTH], i64)]),
                          g.const("readout", d.readout)])
    sig = g.node("Slice", [z, g.const("sig_start", [0], i64), g.const("sig_end", [FEATURES], i64),
                           g.const("sig_axis", [1], i64)])
    kappa = g.const("kappa", d.kappa)
    activity = g.node("ReduceSum", [g.node("Mul", [g.node("Abs", [sig]), kappa])], keepdims=1)
    gate = g.node("Clip", [g.node("Add", [g.node("Mul", [activity, g.const("activity_gain", np.float32(ACTIVITY_GAIN))]),
                                          g.const("activity_bias", np.float32(ACTIVITY_BIAS))]),
                           g.const("gate_lo", np.float32(0.0)), g.const("gate_hi", np.float32(1.0))])
    weighted = g.node("ReduceSum", [g.node("Mul", [sig, kappa]), g.const("time_axis", [0], i64)],
                      keepdims=1)
    y = g.node("Add", [g.node("MatMul", [weighted, g.const("cues", d.cues)]), g.const("cue_bias", d.cue_bias)])
    targets = _targets_graph(g, y, gate)
    flat = g.node("Reshape", [z, g.const("flat_context", [1, rows * FCA_BOTTLENECK], i64)])
    x = g.node("Concat", [flat, "prev", targets], axis=1)
    state = g.node("Reshape", ["h", g.const("flat_state", [1, FCA_HIDDEN], i64)])
    cell_graph(g, d.cell, x, state, "prev", "m", "hn", [1, 1, FCA_HIDDEN])
    inputs = [tensor("cond", (1, rows * WIDTH)), tensor("prev", (1, KEYPOINT_VALUES)),
              tensor("h", (1, 1, FCA_HIDDEN))]
    outputs = [tensor("m", (1, KEYPOINT_VALUES)), tensor("hn", (1, 1, FCA_HIDDEN))]
    return finish(g, inputs, outputs, "fca_decoder", PRODUCER)
