"""Assembles a complete bundle — manifest, identity tables, mask, drive rows,
canvas, warp prior, renderer models and the audio networks — in memory,
applies the requested layout and damage, and writes it as a directory or a
single-file container. The speech encoder the audio networks read is not a
bundle member (every avatar of a deployment shares it); build() writes it
into a directory of its own when asked.
"""
import json
import os
import re
import shutil
import sys
from dataclasses import dataclass, field, replace
from typing import Optional, Tuple

import numpy as np

import graphs
from audio import members as audio_members

from . import drive, face, layout, media, pkv
from .images import to_bytes
from .scene import Geometry, Scene

CANVAS_MODES = ("jpeg", "movie", "both", "none")
PRIOR_MODES = ("raw", "hevc", "both", "none")
POOLED_SHAPE = (64, 32, 32)
FS_RED_SHAPE = (64, 64, 64)


@dataclass(frozen=True)
class Options:
    """What to build. Member names in omit/truncate/append are logical or
    stored names; a name ending in "/" matches every member below it."""
    nt: int = 3
    crop: int = 64
    width: int = 160
    height: int = 120
    frames: int = 4                       # drive rows
    agent: str = "test"
    layout: str = "legacy"
    canvas: str = "jpeg"
    prior: str = "raw"
    fs_red: bool = False
    models: Tuple[Tuple[str, str], ...] = (("b1", "director"),)  # (key, graph or "@file")
    stamp: Optional[Tuple[int, int]] = None    # canvas M is authored on
    idle: bool = True
    blink: bool = False
    seed: int = 0
    model_seed: Optional[int] = None      # seed of the models' weights; default seed
    amount: float = 1.3
    sigma: float = 2.0
    ksize: int = 13
    omit: Tuple[str, ...] = ()
    truncate: Tuple[Tuple[str, int], ...] = ()
    append: Tuple[Tuple[str, int], ...] = ()
    set_keys: Tuple[Tuple[str, object], ...] = ()
    unset_keys: Tuple[str, ...] = ()
    a2x: Optional[audio_members.Stream] = None   # the streaming session's members
    fca: bool = False                             # the chunked decoder fca_stream.onnx


@dataclass
class Bundle:
    """Members by stored name, and the logical name each was made under."""
    files: dict = field(default_factory=dict)
    logical: dict = field(default_factory=dict)


def model_batch(key):
    """Frames per call a model key asks for: b24_fp32 -> 24; 1 otherwise."""
    m = re.match(r"b(\d+)", key)
    return int(m.group(1)) if m and int(m.group(1)) > 0 else 1


def _check(o):
    if o.nt < 1 or o.crop < 16 or o.crop % 8 or o.width < 1 or o.height < 1 or o.frames < 0:
        raise ValueError(f"bad geometry: nt {o.nt}, crop {o.crop} (a multiple of 8, at least 16), "
                         f"canvas {o.width}x{o.height}, frames {o.frames}")
    if o.canvas not in CANVAS_MODES:
        raise ValueError(f"canvas must be one of {', '.join(CANVAS_MODES)}, got {o.canvas!r}")
    if o.prior not in PRIOR_MODES:
        raise ValueError(f"prior must be one of {', '.join(PRIOR_MODES)}, got {o.prior!r}")
    layout.stored_name("manifest.json", o.layout)


def _features(p, shape, rng):
    """Per-frame feature maps [C, h, w] made from the prior p [S, S, 3]: a
    fixed random mix of its colours, averaged over blocks. Only their size
    matters to the renderer; being made from the face keeps them plausible."""
    c, h, w = shape
    s = p.shape[0]
    ys = (np.arange(h) * s) // h
    xs = (np.arange(w) * s) // w
    step = max(1, s // h)
    cells = np.add.reduceat(np.add.reduceat(p, ys, axis=0), xs, axis=1) / (step * max(1, s // w))
    mix = rng.normal(0.0, 1.5, (c, 3))
    bias = rng.normal(0.0, 0.3, (c, 1, 1))
    return np.tanh(np.tensordot(mix, cells.transpose(2, 0, 1), axes=(1, 0)) + bias)


def manifest(o, has_prior_movie):
    stamp_w, stamp_h = o.stamp or (o.width, o.height)
    doc = {
        "format": "le-bundle-v0",
        "agent": o.agent,
        "NT": o.nt,
        "H": o.height,
        "W": o.width,
        "crop": o.crop,
        "amount": o.amount,
        "sigma": o.sigma,
        "ksize": o.ksize,
        "frames": o.frames,
        "M_src_w": stamp_w,
        "M_src_h": stamp_h,
    }
    if has_prior_movie:
        doc["P_hevc"] = layout.PRIOR_MOVIE
    for key in o.unset_keys:
        doc.pop(key, None)
    for key, value in o.set_keys:
        doc[key] = value
    return (json.dumps(doc, indent=2) + "\n").encode()


def authored_matrices(M, o):
    """M as stored: authored on the stamp's canvas, which the library scales
    back to this canvas by W / M_src_w and H / M_src_h."""
    stamp_w, stamp_h = o.stamp or (o.width, o.height)
    out = np.array(M, np.float64, copy=True)
    out[:, 0, :] *= stamp_w / o.width
    out[:, 1, :] *= stamp_h / o.height
    return out.astype(np.float32)


def model_bytes(key, source, crop, seed):
    if source.startswith("@"):
        with open(source[1:], "rb") as f:
            return f.read()
    return graphs.build(source, model_batch(key), crop, seed).SerializeToString()


def make_members(o):
    """Every member by logical name, before layout and damage."""
    _check(o)
    g = Geometry(o.nt, o.crop, o.width, o.height)
    scene = Scene(g, idle=o.idle, blink=o.blink)
    rng = np.random.default_rng(o.seed)
    files = {}

    prior = np.empty((o.nt, 3, o.crop, o.crop), np.float16)
    pooled = np.empty((o.nt,) + POOLED_SHAPE, np.float16)
    fs_red = np.empty((o.nt,) + FS_RED_SHAPE, np.float16) if o.fs_red else None
    prior_bytes = []
    for t in range(o.nt):
        p = scene.prior(t)
        prior[t] = p.transpose(2, 0, 1)
        pooled[t] = _features(p, POOLED_SHAPE, np.random.default_rng(o.seed + 1))
        if fs_red is not None:
            fs_red[t] = _features(p, FS_RED_SHAPE, np.random.default_rng(o.seed + 2))
        if o.prior in ("hevc", "both"):
            prior_bytes.append(to_bytes(p))
    files["pooled64.f16"] = pooled.tobytes()
    if o.prior in ("raw", "both"):
        files["P.f16"] = prior.tobytes()
    if o.prior in ("hevc", "both"):
        files[layout.PRIOR_MOVIE] = media.movie(prior_bytes, o.nt, o.crop, o.crop, "hevc", "mov")
    if fs_red is not None:
        files["fs_red.f16"] = fs_red.tobytes()
    files["M.f32"] = authored_matrices(scene.M, o).tobytes()
    files["mask_512.u8"] = face.paste_mask(o.crop).tobytes()

    xs, xd, si = drive.idle_drive(o.frames, o.nt, int(rng.integers(1 << 30)))
    files["drive/xs.f32"] = xs.astype("<f4").tobytes()
    files["drive/xd.f32"] = xd.astype("<f4").tobytes()
    files["drive/si.i32"] = si.astype("<i4").tobytes()

    def canvas_frames():
        return (scene.canvas(t) for t in range(o.nt))

    if o.canvas in ("jpeg", "both"):
        for t, data in enumerate(media.jpeg_frames(canvas_frames(), o.nt, o.width, o.height)):
            files[layout.canvas_frame(t)] = data
    if o.canvas in ("movie", "both"):
        files[layout.CANVAS_MOVIE] = media.movie(canvas_frames(), o.nt, o.width, o.height, "h264", "mp4")

    seed = o.seed if o.model_seed is None else o.model_seed
    for key, source in o.models:
        files[layout.model_member(key)] = model_bytes(key, source, o.crop, seed)
    motions = drive.speech_motions()
    if o.a2x is not None:
        files.update(audio_members.stream_members(o.a2x, motions, drive.canvas_keypoints(o.nt), seed))
    if o.fca:
        files.update(audio_members.chunk_members(motions, seed))
    files["manifest.json"] = manifest(o, o.prior in ("hevc", "both"))
    return files


def _matches(pattern, logical, stored):
    if pattern.endswith("/"):
        return logical.startswith(pattern) or stored.startswith(pattern)
    return pattern in (logical, stored)


def _select(bundle, pattern):
    hits = [s for s, l in bundle.logical.items() if _matches(pattern, l, s)]
    if not hits:
        raise ValueError(f"no member matches {pattern!r}; members: {', '.join(sorted(bundle.files))}")
    return hits


def arrange(files, o):
    """Applies the layout, then the damage, to members by logical name."""
    b = Bundle()
    for logical, data in files.items():
        stored = layout.stored_name(logical, o.layout)
        b.files[stored] = data
        b.logical[stored] = logical
    for pattern in o.omit:
        for s in _select(b, pattern):
            del b.files[s]
            del b.logical[s]
    for pattern, n in o.truncate:
        for s in _select(b, pattern):
            b.files[s] = b.files[s][:max(0, n)]
    for pattern, n in o.append:
        for s in _select(b, pattern):
            b.files[s] = b.files[s] + bytes(max(0, n))
    return b


def _write_tree(files, root):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def write(bundle, out, container=False, replace_existing=False):
    """Writes the bundle to `out`: a directory, or one container file. The
    result appears under its final name only when complete."""
    out = out.rstrip("/") or out
    if os.path.lexists(out) and not replace_existing:
        raise FileExistsError(f"{out} exists; pass --replace to overwrite it")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    if container:
        if os.path.isdir(out):
            raise IsADirectoryError(f"{out} is a directory; a container is one file")
        pkv.write_container(bundle.files, out)
        stale = pkv.unwrap_marker(out)
        if os.path.exists(stale):
            # The library reuses an unpacked directory for as long as its
            # marker exists, whatever the container holds now.
            print(f"bundle: note: {stale} marks an earlier unpack of {out}; the library keeps "
                  f"reading that directory until the marker is removed", file=sys.stderr)
        return
    if os.path.lexists(out) and not os.path.isdir(out):
        raise NotADirectoryError(f"{out} exists and is not a directory")
    tmp = f"{out}.tmp.{os.getpid()}"
    shutil.rmtree(tmp, ignore_errors=True)
    try:
        os.makedirs(tmp)
        _write_tree(bundle.files, tmp)
        if os.path.isdir(out):
            old = f"{out}.old.{os.getpid()}"
            os.rename(out, old)
            os.rename(tmp, out)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(tmp, out)
    except BaseException:
        shutil.rmtree(tmp, ignore_errors=True)
        raise


def build(o, out, container=False, replace_existing=False, speech_dir=None):
    """Builds and writes one bundle, and the speech encoder into speech_dir
    when given; returns the bundle's stored member names."""
    b = arrange(make_members(o), o)
    write(b, out, container, replace_existing)
    if speech_dir:
        audio_members.write_files(audio_members.speech_encoder_files(), speech_dir)
    return sorted(b.files)


def demo_options(**overrides):
    """The demo avatar: a 512 crop on a 1920x1080 canvas, 60 idle frames,
    10 s of speech-like drive rows, the reference director as model b1, as
    model "render" (the key the offline stream opens) and as the 24-frame
    chunk model b24_fp32 (the real-time session renders speech in chunks of
    it), and the audio networks of both speech paths.

    The director's refinement head has random weights that shift the crop's
    colours; with seed 0 the demo face comes out about 9 levels off (a tinted
    patch inside the mask), with seed 55 about 1.3, which the mask hides."""
    base = Options(nt=60, crop=512, width=1920, height=1080, frames=250, agent="demo",
                   blink=True, models=(("b1", "director"), ("render", "director"), ("b24_fp32", "director")),
                   model_seed=55,
                   a2x=audio_members.DEMO_STREAM, fca=True)
    return replace(base, **overrides)
