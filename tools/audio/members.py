"""The files the speech-to-motion path reads, by name, as bytes: the speech
encoder and its short-window pair (deployed beside the bundles, shared by
all of them), and the bundle's own members — the streaming session's meta,
tables, encoder and decoder, the idle keypoint track and the chunked
decoder.

The speech encoder's seed must be the one the bundle's networks were made
against: they read its feature subspace. Bundles and the demo's encoder all
use SPEECH_SEED.
"""
import json
import os
from dataclasses import dataclass

import numpy as np

from . import models as M

SPEECH_SEED = 0
ENCODER = "w2v.onnx"
PAIRS = {
    "current": ("audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"),
    "legacy": ("w2v_trunk32.onnx", "w2v_head32.onnx"),
}
FCA = "fca_stream.onnx"


@dataclass(frozen=True)
class Stream:
    """The streaming session's networks and meta values."""
    h: int = 256
    window: int = 2
    left: int = 4
    layers: int = 2
    width: bool = True
    silence_prime: int = 0
    pos_rows: int = 400


# The demo avatar's streaming session: a 256-wide encoder looking 4 frames
# back and 2 ahead per layer, with the "wn" output and a silence-primed
# decoder.
DEMO_STREAM = Stream(h=256, window=2, left=4, layers=2, width=True, silence_prime=50)
# What a test bundle gets when it asks for a streaming session: small and fast.
TEST_STREAM = Stream(h=16, window=1, left=4, layers=2, width=False)


def _check(s):
    if s.window < 0 or s.left < 0 or s.layers < 0:
        raise ValueError(f"window, left and layers must not be negative, got {s.window}, {s.left}, {s.layers}")
    M.stream_dims(s.h)


def _bytes(model):
    return model.SerializeToString()


def speech_encoder_files(seed=SPEECH_SEED, pair="current", lt_dynamic=False):
    """{file name: bytes} of the full encoder and (unless pair is "none")
    the short-window trunk and head under the pair's names."""
    fe = M.make_frontend(seed)
    files = {ENCODER: _bytes(M.build_encoder(fe))}
    if pair != "none":
        trunk, head = PAIRS[pair]
        files[trunk] = _bytes(M.build_trunk(fe, lt_dynamic))
        files[head] = _bytes(M.build_head(fe))
    return files


def meta(s):
    doc = {"h": s.h, "window": s.window, "left": s.left, "layers": s.layers, "width": s.width,
           "silence_prime": s.silence_prime}
    return (json.dumps(doc, indent=2) + "\n").encode()


def stream_networks(s, motions, seed, speech_seed=SPEECH_SEED):
    """(frontend, encoder, decoder) of a streaming session."""
    _check(s)
    fe = M.make_frontend(speech_seed)
    enc = M.make_stream_encoder(fe, s.h, s.layers, s.pos_rows, s.width, seed + 1)
    dec = M.make_stream_decoder(s.h, motions, seed + 2)
    return fe, enc, dec


def stream_members(s, motions, keypoints, seed=0, speech_seed=SPEECH_SEED):
    """{logical member name: bytes} of the streaming session; keypoints
    [NT, 21, 3] is the idle track, motions [3, 21, 3] the decoders' motions."""
    _, enc, dec = stream_networks(s, motions, seed, speech_seed)
    mean, std = M.motion_norm(motions)
    return {
        "a2x_meta.json": meta(s),
        "a2x_pos.f32": enc.pos.astype("<f4").tobytes(),
        "a2x_norm.f32": np.concatenate([mean, std]).astype("<f4").tobytes(),
        "xs_target.bin": np.asarray(keypoints, "<f4").reshape(-1, M.KEYPOINT_VALUES).tobytes(),
        "a2x_enc_stream.onnx": _bytes(M.build_stream_encoder(enc)),
        "a2x_dec.onnx": _bytes(M.build_stream_decoder(dec)),
    }


def chunk_decoder(motions, seed=0, speech_seed=SPEECH_SEED):
    return M.make_chunk_decoder(M.make_frontend(speech_seed), motions, seed + 3)


def chunk_members(motions, seed=0, speech_seed=SPEECH_SEED):
    """{logical member name: bytes} of the chunked path's decoder."""
    return {FCA: _bytes(M.build_chunk_decoder(chunk_decoder(motions, seed, speech_seed)))}


def write_files(files, directory):
    """Writes {name: bytes} into `directory` (created when missing); each
    file appears under its final name only when complete."""
    os.makedirs(directory, exist_ok=True)
    for name, data in files.items():
        path = os.path.join(directory, name)
        tmp = f"{path}.tmp.{os.getpid()}"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
