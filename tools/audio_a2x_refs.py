"""Fixtures of the streaming audio-to-expression tests: bundles and speech
encoders written by the audio tool's command line, speech-like audio, and
what the numpy references of tools/audio say the library must compute from
them:

    python3 audio_a2x_refs.py --out DIR

DIR/frontend/ holds the speech encoder with the short-window pair beside it
(frontend_dyn/: the trunk's time length left symbolic); DIR/bundle_<name>/
the bundles of BUNDLES, each with a speech encoder and no pair; speech.f32
the audio; ref_*.f32 the references (float32, frame after frame).
"""
import argparse
import os

import numpy as np
import onnx
from onnx import numpy_helper

from audio import members
from audio import models as M
from audio import pipeline as P
from audio import speech
from audio.__main__ import main as write_audio_files
from bundle import drive

H = 16
BLOCK = 12        # the short-window block right context (LE_A2X_W2V_RIGHT default)
RIGHT = 12        # the legacy right context
USABLE = 25 * 5120  # a stream 25 blocks in: the right context cuts the windows
PRIME = 30

# name: window, left, layers, width, idle rows, positional rows
BUNDLES = {
    "plain": (0, 2, 2, False, 4, 24),
    "ahead": (1, 2, 3, True, 5, 40),      # the second half of the table repeats from frame 40
    "worked": (3, 1, 2, False, 1, 24),    # 6 frames of look-ahead, one idle row
}


def write(path, array):
    np.ascontiguousarray(array, np.float32).tofile(path)


def bundle_args(name):
    window, left, layers, width, nt, rows = BUNDLES[name]
    args = ["--pair", "none", "--h", str(H), "--window", str(window), "--left", str(left),
            "--layers", str(layers), "--nt", str(nt), "--pos-rows", str(rows), "--mark-rows"]
    return args + (["--width"] if width else [])


def stream_setup(name, prime):
    window, left, layers, width, _, rows = BUNDLES[name]
    s = members.Stream(h=H, window=window, left=left, layers=layers, width=width, silence_prime=prime,
                       pos_rows=rows)
    motions = drive.speech_motions()
    _, enc, dec = members.stream_networks(s, motions, 0)
    mean, std = M.motion_norm(motions)
    return P.StreamSetup(enc, dec, left, window, layers, mean, std, prime)


def legacy_frames(fe, pcm, usable, finished, right):
    """The legacy window procedure of a fresh stream, run until every frame
    it can make is final: 8 s windows every 4 s, each frame from the first
    window that covers it, and before the end only frames with `right`
    frames of audio after them. Half-rounded [frames, 9216]."""
    frames = P.frames_of(usable)
    limit = float("inf") if finished else max(0, frames - right)
    out = []
    start = 0
    while len(out) < min(frames, limit):
        window = np.zeros(M.WINDOW, np.float32)
        count = min(usable - M.FRAME * start, M.WINDOW)
        if count > 0:
            window[:count] = pcm[M.FRAME * start:M.FRAME * start + count]
        emb = M.encoder_forward(fe, P.normalise(window))[:, 0]   # [12, 200, 768]
        for i in range(0 if start == 0 else 50, M.WINDOW_FRAMES):
            f = start + i
            if f >= limit:
                break
            if f == len(out):
                out.append(emb[:, i].reshape(-1))
        start += 100
    return P.half_round(np.array(out, np.float32).reshape(-1, M.FRAME_VALUES))


def streaming_block_count(usable, block):
    """Frames the block procedure makes final before the end of a stream."""
    pos = 0
    while (block + pos + 8) * M.FRAME <= usable:
        pos += 8
    return pos


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="directory that receives everything")
    out = ap.parse_args().out
    os.makedirs(out, exist_ok=True)
    for d, extra in (("frontend", []), ("frontend_dyn", ["--lt-dynamic"])):
        if write_audio_files(["--out", os.path.join(out, d), "--pair", "current"] + extra) != 0:
            raise SystemExit(f"the audio tool failed for {d}")
    # With a fixed input length the runtime works the time length out
    # whatever the graph declares: only an open input, reshaped to an open
    # length, leaves it open.
    trunk = os.path.join(out, "frontend_dyn", members.PAIRS["current"][0])
    model = onnx.load(trunk)
    model.graph.input[0].type.tensor_type.shape.dim[1].dim_param = "samples"
    reshape = next(n for n in model.graph.node if n.op_type == "Reshape")
    shape = next(t for t in model.graph.initializer if t.name == reshape.input[1])
    dims = numpy_helper.to_array(shape).copy()
    dims[-1] = -1
    shape.CopyFrom(numpy_helper.from_array(dims, shape.name))
    onnx.save(model, trunk)
    for name in BUNDLES:
        if write_audio_files(["--out", os.path.join(out, "bundle_" + name)] + bundle_args(name)) != 0:
            raise SystemExit(f"the audio tool failed for bundle_{name}")

    pcm = speech.utterance(seconds=10.3, seed=3).pcm   # 258 frames: three windows, the last partial
    write(os.path.join(out, "speech.f32"), pcm)
    fe = M.make_frontend(members.SPEECH_SEED)
    legacy = legacy_frames(fe, pcm, len(pcm), True, RIGHT)
    write(os.path.join(out, "ref_legacy_finished.f32"), legacy)
    write(os.path.join(out, "ref_legacy_streaming.f32"), legacy_frames(fe, pcm, USABLE, False, RIGHT))
    write(os.path.join(out, "ref_block_finished.f32"), P.block_frames(fe, pcm, BLOCK))
    write(os.path.join(out, "ref_block_streaming.f32"),
          P.block_frames(fe, pcm[:USABLE], BLOCK)[:streaming_block_count(USABLE, BLOCK)])
    for name in BUNDLES:
        feats = legacy[:P.frames_of(len(pcm))]
        deltas, wn = P.stream_deltas(fe, stream_setup(name, 0), pcm, feats)
        write(os.path.join(out, f"ref_deltas_{name}.f32"), deltas)
        if wn is not None:
            write(os.path.join(out, f"ref_wn_{name}.f32"), wn)
        primed, _ = P.stream_deltas(fe, stream_setup(name, PRIME), pcm, feats)
        write(os.path.join(out, f"ref_deltas_{name}_primed{PRIME}.f32"), primed)


if __name__ == "__main__":
    main()
