"""Checks of the speech-to-motion networks, printed as a report:

    python3 -m audio.check [graphs] [frontend] [lipsync] [--seconds 20] [--seed 0]

graphs    every ONNX graph, run by graphs.numpy_eval from the model alone,
          against the numpy forward of the same parameters, on small inputs
          and small variants (fails the run on a mismatch);
frontend  how far the short-window pair's frames are from the full
          encoder's on the same speech-like audio, and what each costs per
          320 ms block in multiply-adds;
lipsync   the streaming and chunked pipelines on speech-like audio: how
          the lip opening follows the loudness, how still the face is in
          silence, how the corners move for spread and rounded vowels.

Without names, all three run. Each part also holds its figures to the
floors below, well under what the networks reach, and the run fails when
one is missed: a sign, a band, a scale or a layer gone wrong misses them.
"""
import argparse
import sys
import time

import numpy as np

from bundle import drive
from graphs import numpy_eval

from . import members
from . import models as M
from . import pipeline as P
from . import speech

# Float32 against float32 in another order; the trunk's output is float16.
TOLERANCE = 2e-5
HALF_TOLERANCE = 2.0 ** -10
# Floors of the figures (reached on every seed tried: about 0.16, 0.91,
# 0.66 and 0.015; a block of the pair costs 0.14 of an encoder run).
MAX_PAIR_DIFFERENCE = 0.25         # relative RMS, short-window frames against the full encoder's
MIN_PAIR_CORRELATION = 0.85        # per feature
MAX_PAIR_COST = 1.0 / 3.0          # a block's trunk and head against one full encoder run
MIN_OPENING_CORRELATION = 0.5      # lip opening against the frame RMS
MAX_SILENCE_SHARE = 0.05           # mean delta size in silence against that in speech


def _rel(got, want):
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    if got.shape != want.shape:
        return float("inf")
    return float(np.max(np.abs(got - want)) / max(np.max(np.abs(want)), 1e-30))


def graph_cases(seed=0):
    """(name, model, feeds, numpy outputs, tolerance) for every network and
    its variants, on small random inputs."""
    rng = np.random.default_rng(seed)
    motions = drive.speech_motions()
    fe = M.make_frontend(seed)
    x = P.normalise(rng.normal(size=M.WINDOW).astype(np.float32))
    yield "speech encoder", M.build_encoder(fe), {"input_values": x[None]}, [M.encoder_forward(fe, x)], TOLERANCE
    xt = P.normalise(rng.normal(size=M.TRUNK_SAMPLES).astype(np.float32))
    for dynamic in (False, True):
        yield (f"trunk{' (dynamic steps)' if dynamic else ''}", M.build_trunk(fe, dynamic),
               {"input_values": xt[None]}, [M.trunk_forward(fe, xt)], HALF_TOLERANCE)
    rows = M.trunk_forward(fe, xt)[0, :, 100:100 + M.HEAD_ROWS].T.astype(np.float32)
    yield "head", M.build_head(fe), {"x": rows}, [M.head_forward(fe, rows)], TOLERANCE
    for h, layers, width, left, window in ((16, 2, True, 4, 1), (16, 1, False, 0, 0), (24, 3, True, 2, 2)):
        enc = M.make_stream_encoder(fe, h, layers, 12, width, seed + 1)
        t = 9
        feat = P.half_round(rng.normal(0.0, 0.3, (1, t, M.LAYERS, M.WIDTH)))
        feeds = {"feat": feat, "pos_window": enc.pos[[P.pos_row(f, 12) for f in range(20, 20 + t)]][None],
                 "attn": P.band(t, left, window)}
        ctx, wn = M.stream_encoder_forward(enc, feeds["feat"], feeds["pos_window"], feeds["attn"])
        yield (f"stream encoder h {h}, {layers} layers, band -{left}..+{window}{', wn' if width else ''}",
               M.build_stream_encoder(enc), feeds, [ctx] + ([wn] if width else []), TOLERANCE)
        dec = M.make_stream_decoder(h, motions, seed + 2)
        feeds = {"ctx_t": ctx[:, 4], "prev": rng.normal(0.0, 1.0, (1, M.KEYPOINT_VALUES)).astype(np.float32),
                 "h": rng.normal(0.0, 0.5, (1, 1, h)).astype(np.float32)}
        yield (f"stream decoder h {h}", M.build_stream_decoder(dec), feeds,
               list(M.stream_decoder_forward(dec, feeds["ctx_t"], feeds["prev"], feeds["h"])), TOLERANCE)
    fca = M.make_chunk_decoder(fe, motions, seed + 3)
    for name, scale in (("speech", 0.3), ("silence", 0.0)):
        feeds = {"cond": rng.normal(0.0, scale, (1, len(M.FCA_OFFSETS) * M.WIDTH)).astype(np.float32),
                 "prev": rng.normal(0.0, 0.01, (1, M.KEYPOINT_VALUES)).astype(np.float32),
                 "h": rng.normal(0.0, 0.5, (1, 1, M.FCA_HIDDEN)).astype(np.float32)}
        yield (f"chunk decoder, {name}", M.build_chunk_decoder(fca), feeds,
               list(M.chunk_decoder_forward(fca, feeds["cond"], feeds["prev"], feeds["h"])), TOLERANCE)


def check_graphs(seed=0):
    """Prints one line per case; returns the number of mismatches."""
    bad = 0
    for name, model, feeds, want, tolerance in graph_cases(seed):
        got = numpy_eval.run(model, feeds)
        errors = [_rel(g, w) for g, w in zip(got, want)]
        ok = len(got) == len(want) and all(e <= tolerance for e in errors)
        bad += not ok
        print(f"  {'ok  ' if ok else 'FAIL'} {name}: outputs {len(got)} (want {len(want)}), "
              f"largest relative difference {max(errors):.2e}")
    return bad


def _relative_rms(a, b):
    return float(np.sqrt(np.mean((a.astype(np.float64) - b) ** 2) / np.mean(b.astype(np.float64) ** 2)))


def _corr(a, b):
    return float(np.corrcoef(a, b)[0, 1])


def _floor(ok, text):
    """Prints a missed floor; returns 1 when missed."""
    if not ok:
        print(f"  FAIL {text}")
    return 0 if ok else 1


def multiply_adds(model, feeds):
    """Multiply-adds of the matrix products and convolutions of one run."""
    total = 0

    def count(node, inputs, output):
        nonlocal total
        if node.op_type == "MatMul":
            total += output.size * inputs[0].shape[-1]
        elif node.op_type == "Conv":
            total += output.size * inputs[1].shape[1] * int(np.prod(inputs[1].shape[2:]))

    numpy_eval.run(model, feeds, count)
    return total


def block_costs(fe):
    """(legacy, short-window): multiply-adds per block of 8 frames, one full
    encoder run against one trunk run and one head run."""
    zeros = np.zeros((1, M.WINDOW), np.float32)
    legacy = multiply_adds(M.build_encoder(fe), {"input_values": zeros})
    pair = (multiply_adds(M.build_trunk(fe), {"input_values": zeros[:, :M.TRUNK_SAMPLES]})
            + multiply_adds(M.build_head(fe), {"x": np.zeros((M.HEAD_ROWS, M.TRUNK_CHANNELS), np.float32)}))
    return legacy, pair


def check_frontend(seconds, seed):
    """The short-window block procedure against the 8 s windows; returns the
    number of floors missed."""
    fe = M.make_frontend(members.SPEECH_SEED)
    legacy, pair = block_costs(fe)
    print(f"  multiply-adds per block: legacy {legacy / 1e6:.1f} M (one encoder run), short-window "
          f"{pair / 1e6:.1f} M (trunk and head), {pair / legacy:.3f} of legacy")
    u = speech.utterance(seconds, seed)
    count = P.frames_of(len(u.pcm))
    start = time.perf_counter()
    full = P.half_round(P.window_frames(fe, u.pcm))
    blocks = P.block_frames(fe, u.pcm)[:count]
    took = time.perf_counter() - start
    weights = np.array(M.LAYER_GAINS) / np.sum(M.LAYER_GAINS)
    readout = M.layer_readout(fe, weights)

    def features(frames):
        return np.einsum("flw,l->fw", frames.reshape(-1, M.LAYERS, M.WIDTH), weights.astype(np.float32)) @ readout

    speaking = np.array([label != "sil" for label in u.labels])
    overall = _relative_rms(blocks, full)
    print(f"  {seconds:.0f} s of speech-like audio, {count} frames ({took:.1f} s in numpy)")
    print(f"  relative RMS difference of the 9216-value frames: all {overall:.3f}, "
          f"first 200 frames {_relative_rms(blocks[:200], full[:200]):.3f}, "
          f"later {_relative_rms(blocks[200:], full[200:]):.3f}, speech frames "
          f"{_relative_rms(blocks[speaking], full[speaking]):.3f}")
    fb, ff = features(blocks), features(full)
    corr = [_corr(fb[:, k], ff[:, k]) for k in range(M.FEATURES)]
    print(f"  the seven features: mean absolute difference {np.abs(fb - ff).mean():.3f} (range about 0..1.1), "
          f"correlation per feature {' '.join(f'{c:.3f}' for c in corr)}")
    return (_floor(overall <= MAX_PAIR_DIFFERENCE, f"frames differ by {overall:.3f} > {MAX_PAIR_DIFFERENCE}")
            + _floor(min(corr) >= MIN_PAIR_CORRELATION,
                     f"a feature correlates only {min(corr):.3f} < {MIN_PAIR_CORRELATION}")
            + _floor(pair <= MAX_PAIR_COST * legacy,
                     f"a block costs {pair / legacy:.3f} of an encoder run > {MAX_PAIR_COST:.3f}"))


def lip_sync_report(name, deltas, u):
    """Lip opening against loudness, stillness in silence, corners by vowel;
    returns the number of floors missed."""
    motions = drive.speech_motions().reshape(3, M.KEYPOINT_VALUES)
    amounts = deltas @ np.linalg.pinv(motions)              # [F, 3] opening, spreading, emphasis
    opening = amounts[:, 0]
    rms = speech.frame_rms(u.pcm)[:len(deltas)]
    labels = np.array(u.labels[:len(deltas)])
    # Silence well inside a pause: two frames away from any sound.
    quiet = labels == "sil"
    inner = quiet & np.roll(quiet, 2) & np.roll(quiet, -2) & np.roll(quiet, 1) & np.roll(quiet, -1)
    size = np.linalg.norm(deltas, axis=1)
    vowels = np.isin(labels, list(speech.VOWELS))
    corr = _corr(opening, rms)
    still = size[inner].mean() / size[~quiet].mean()
    mean_open = {v: opening[labels == v].mean() for v in speech.VOWELS}
    mean_spread = {v: amounts[labels == v, 1].mean() for v in speech.VOWELS}
    print(f"  {name}: correlation of the lip opening with the frame RMS {corr:.3f}, "
          f"with log RMS {_corr(opening, np.log(rms + 1e-4)):.3f}")
    print(f"    delta size (L2 of 63 values): silence {size[inner].mean():.5f} (max {size[inner].max():.5f}), "
          f"speech {size[~quiet].mean():.5f}, vowels {size[vowels].mean():.5f}")
    print(f"    mean opening: silence {opening[inner].mean():.3f}, "
          + ", ".join(f"{v} {opening[labels == v].mean():.2f}" for v in list(speech.VOWELS) + ["m", "s"]))
    print("    mean spreading: " + ", ".join(f"{v} {amounts[labels == v, 1].mean():+.2f}"
                                             for v in list(speech.VOWELS) + ["s"]))
    return (_floor(corr >= MIN_OPENING_CORRELATION, f"opening follows the RMS by {corr:.3f} < {MIN_OPENING_CORRELATION}")
            + _floor(still <= MAX_SILENCE_SHARE, f"silence moves the face {still:.3f} of speech > {MAX_SILENCE_SHARE}")
            + _floor(mean_open["a"] > mean_open["e"] > mean_open["i"] and mean_open["o"] > mean_open["u"],
                     "the vowels do not open in the order a > e > i, o > u")
            + _floor(min(mean_spread["e"], mean_spread["i"]) > 0 > max(mean_spread["o"], mean_spread["u"]),
                     "e and i do not spread the lips, or o and u do not round them"))


def check_lip_sync(seconds, seed):
    """Both speech paths on speech-like audio; returns the floors missed."""
    motions = drive.speech_motions()
    u = speech.utterance(seconds, seed)
    stream = members.DEMO_STREAM
    fe, enc, dec = members.stream_networks(stream, motions, 0)
    mean, std = M.motion_norm(motions)
    setup = P.StreamSetup(enc, dec, stream.left, stream.window, stream.layers, mean, std, stream.silence_prime)
    print(f"  {seconds:.0f} s of speech-like audio; the demo bundle's networks")
    start = time.perf_counter()
    deltas, _ = P.stream_deltas(fe, setup, u.pcm)
    missed = lip_sync_report(f"streaming: 8 s windows, banded encoder, decoder "
                             f"({time.perf_counter() - start:.1f} s in numpy)", deltas, u)
    live, _ = P.stream_deltas(fe, setup, u.pcm, P.block_frames(fe, u.pcm))
    missed += lip_sync_report("streaming on the short-window pair's frames", live, u)
    start = time.perf_counter()
    chunked = P.chunk_deltas(fe, members.chunk_decoder(motions), u.pcm)
    missed += lip_sync_report(f"chunked: running-mean removal, 7-frame context "
                              f"({time.perf_counter() - start:.1f} s in numpy)", chunked, u)
    return missed


def main(argv=None):
    ap = argparse.ArgumentParser(prog="audio.check", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", nargs="*", help="graphs, frontend, lipsync (default: all)")
    ap.add_argument("--seconds", type=float, default=20.0, help="length of the test audio (default 20)")
    ap.add_argument("--seed", type=int, default=0, help="seed of the test audio and inputs (default 0)")
    args = ap.parse_args(argv)
    parts = ("graphs", "frontend", "lipsync")
    unknown = [w for w in args.what if w not in parts]
    if unknown:
        ap.error(f"unknown part(s) {', '.join(unknown)}; known: {', '.join(parts)}")
    what = args.what or parts
    failures = 0
    if "graphs" in what:
        print("graphs against the numpy forwards:")
        failures += check_graphs(args.seed)
    if "frontend" in what:
        print("short-window pair against the full encoder:")
        failures += check_frontend(args.seconds, args.seed)
    if "lipsync" in what:
        print("lip sync:")
        failures += check_lip_sync(args.seconds, args.seed)
    if failures:
        print(f"audio.check: {failures} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
