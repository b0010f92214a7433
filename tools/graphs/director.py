"""Reference renderer graphs with the director's tensor contract.

The director warps the source image (the raw warp prior "P_rgb") with a
motion field made from the keypoints, and adds a small refinement head. Its
warp is written the way the renderer's real graphs write it: a 12-channel
boundary (the source and its second differences), one bilinear GridSample of
that boundary and a recombination with curvature weights taken from the grid.
That recombination equals a bicubic-like sample of the source, and it is the
pattern the load-time rewrites fuse into one node.

Every builder is a pure function of its arguments: parameters come from a
seeded generator, nothing is cached between calls.
"""
from dataclasses import dataclass
from typing import Tuple

import numpy as np
import onnx

from .onnx_graph import Graph, finish, tensor

KP_ROWS = 21
POOLED_SHAPE = (64, 32, 32)
FS_RED_SHAPE = (64, 64, 64)
HEAD_CHANNELS = 8
# Width of the keypoints' Gaussian influence, in normalised image units
# (the image spans [-1, 1]).
KP_SIGMA = 0.12


@dataclass(frozen=True)
class Knobs:
    """Departures from the reference director, one per refusal rule of the
    load-time rewrites or of the renderer's load checks."""
    gs_mode: str = "bilinear"          # "" leaves the attribute out
    gs_padding: str = "border"
    gs_align_corners: int = 0
    blend_name: str = "/s2/blend"
    blend_third_input: bool = False
    blend_attribute: bool = False
    second_cubic: bool = False
    cubic_transform: str = "half_pixel"
    channel_mismatch: bool = False
    second_concat: bool = False
    prgb_outside: bool = False
    cone_escape: bool = False
    boundary_shared: bool = False
    second_gridsample: bool = False
    exit_to_add: bool = False
    # Declared shapes of the graph interface, for the renderer's load checks.
    # A symbolic batch names the first dimension of every input and of the
    # output; a keypoint shape replaces the declared [B,21,3] of that input
    # (a str entry is a symbolic dimension) and the graph adapts what it is
    # fed back to 21 rows, so ONNX Runtime accepts the graph as declared.
    batch_symbol: str = ""
    kp_driving_shape: Tuple = ()
    kp_source_shape: Tuple = ()


def _identity_grid(n):
    """Pixel centres of an n x n image in GridSample's normalised units
    (align_corners 0), as [1, n, n, 2] with x first."""
    c = (2.0 * np.arange(n, dtype=np.float64) + 1.0) / n - 1.0
    gy, gx = np.meshgrid(c, c, indexing="ij")
    return np.stack([gx, gy], axis=-1)[None].astype(np.float32)


def _motion_grid(g, kp_driving, kp_source, crop, prefix=""):
    """A sampling grid [B, crop, crop, 2]: identity plus Gaussian-weighted
    keypoint displacements, computed at crop/8 and upsampled bilinearly."""
    low = max(crop // 8, 2)
    p = prefix
    i64 = np.int64
    kd = g.node("Slice", [kp_driving, g.const(p + "kp_xy_starts", [0], i64),
                          g.const(p + "kp_xy_ends", [2], i64), g.const(p + "kp_xy_axes", [2], i64)])
    ks = g.node("Slice", [kp_source, p + "kp_xy_starts", p + "kp_xy_ends", p + "kp_xy_axes"])
    disp = g.node("Sub", [ks, kd])                                    # [B,21,2]
    axis1 = g.const(p + "axis1", [1], i64)
    kd4 = g.node("Unsqueeze", [kd, axis1])                            # [B,1,21,2]
    disp4 = g.node("Unsqueeze", [disp, axis1])
    centres = g.const(p + "field_centres", _identity_grid(low).reshape(1, low * low, 1, 2))
    diff = g.node("Sub", [centres, kd4])                              # [B,L*L,21,2]
    dist2 = g.node("ReduceSum", [g.node("Mul", [diff, diff]), g.const(p + "axis3", [3], i64)],
                   keepdims=1)                                        # [B,L*L,21,1]
    gain = g.const(p + "kp_gain", np.float32(-0.5 / (KP_SIGMA * KP_SIGMA)))
    weight = g.node("Exp", [g.node("Mul", [dist2, gain])])
    flow = g.node("ReduceSum", [g.node("Mul", [weight, disp4]), g.const(p + "axis2", [2], i64)],
                  keepdims=0)                                         # [B,L*L,2]
    flow = g.node("Reshape", [flow, g.const(p + "flow_shape", [-1, low, low, 2], i64)])
    flow = g.node("Transpose", [flow], perm=[0, 3, 1, 2])             # [B,2,L,L]
    scale = crop / low
    flow = g.node("Resize", [flow, "", g.const(p + "flow_scales", [1, 1, scale, scale])],
                  mode="linear", coordinate_transformation_mode="half_pixel")
    flow = g.node("Transpose", [flow], perm=[0, 2, 3, 1])             # [B,S,S,2]
    return g.node("Add", [g.const(p + "identity_grid", _identity_grid(crop)), flow], outputs=["grid"])


def _second_differences(g, src):
    """Dxx, Dyy and Dxxyy of `src` [B,3,S,S] with edge-replicated borders."""
    pads = g.constant_node("boundary_pads", [0, 0, 1, 1, 0, 0, 1, 1], np.int64)
    padded = g.node("Pad", [src, pads], mode="edge", outputs=["src_padded"])
    d = np.array([1.0, -2.0, 1.0])
    kernels = {
        "dxx": np.outer([0.0, 1.0, 0.0], d),
        "dyy": np.outer(d, [0.0, 1.0, 0.0]),
        "dxxyy": np.outer(d, d),
    }
    out = []
    for name, k in kernels.items():
        w = g.const(name + "_w", np.broadcast_to(k, (3, 1, 3, 3)))
        out.append(g.node("Conv", [padded, w], outputs=[name], name="/" + name, group=3,
                          kernel_shape=[3, 3]))
    return out


def _curvature_weight(g, grid, axis, size):
    """(1 - t) * t / 2 for the fractional part t of the unnormalised sample
    coordinate along `axis` (0 = x, 1 = y), as [B,1,S,S]."""
    i64 = np.int64
    a = "xy"[axis]
    coord = g.node("Slice", [grid, g.const(f"grid_{a}_start", [axis], i64),
                             g.const(f"grid_{a}_end", [axis + 1], i64), g.const(f"grid_{a}_axis", [3], i64)])
    one = "one" if any(t.name == "one" for t in g.inits) else g.const("one", np.float32(1.0))
    half = "half" if any(t.name == "half" for t in g.inits) else g.const("half", np.float32(0.5))
    extent = g.const(f"extent_{a}", np.float32(size))
    pos = g.node("Mul", [g.node("Sub", [g.node("Mul", [g.node("Add", [coord, one]), extent]), one]), half])
    frac = g.node("Sub", [pos, g.node("Floor", [pos])])
    h = g.node("Mul", [g.node("Mul", [g.node("Sub", [one, frac]), frac]), half])
    return g.node("Transpose", [h], perm=[0, 3, 1, 2], outputs=["h" + a])


def _gridsample(g, data, grid, k, outputs):
    attrs = {"padding_mode": k.gs_padding, "align_corners": k.gs_align_corners}
    if k.gs_mode:
        attrs["mode"] = k.gs_mode
    return g.node("GridSample", [data, grid], outputs=outputs, name="/warp/GridSample", **attrs)


def _warp(g, src, grid, crop, k):
    """The director warp block; returns (warped value, extra values that the
    variants feed into the output sum)."""
    extras = []
    dxx, dyy, dxxyy = _second_differences(g, src)
    boundary = g.node("Concat", [src, dxx, dyy, dxxyy], axis=1, outputs=["boundary"], name="/boundary")
    sampled = _gridsample(g, boundary, grid, k, ["sampled"])
    i64 = np.int64
    axis = g.const("channel_axis", [1], i64)
    s = []
    for i in range(4):
        s.append(g.node("Slice", [sampled, g.const(f"slice{i}_start", [3 * i], i64),
                                  g.const(f"slice{i}_end", [3 * i + 3], i64), axis],
                        outputs=[f"sampled{i}"]))
    hx = _curvature_weight(g, grid, 0, crop)
    hy = _curvature_weight(g, grid, 1, crop)
    hxy = g.node("Mul", [hx, hy], outputs=["hxy"])
    t = g.node("Sub", [s[0], g.node("Mul", [hx, s[1]])])
    t = g.node("Sub", [t, g.node("Mul", [hy, s[2]])])
    warped = g.node("Add", [t, g.node("Mul", [hxy, s[3]])], outputs=["warped"])
    small = g.const("small_gain", np.float32(0.01))
    if k.cone_escape:
        extras.append(g.node("Mul", [dxx, small]))
    if k.boundary_shared:
        extras.append(g.node("Mul", [g.node("ReduceMean", [boundary], axes=[1], keepdims=1), small]))
    if k.second_gridsample:
        again = _gridsample(g, boundary, grid, k, ["sampled_again"])
        g.nodes[-1].name = "/warp/GridSample_again"
        extras.append(g.node("Mul", [g.node("ReduceMean", [again], axes=[1], keepdims=1), small]))
    return warped, extras


def _blend(g, pooled, k, channels, rng):
    """A tiny projection of the pooled identity features: MatMul on 2-D
    operands, named as the student blend the rewrite looks for."""
    ctx = g.node("ReduceMean", [pooled], axes=[2, 3], keepdims=0)              # [B,64]
    w = g.const("blend_w", rng.normal(0.0, 0.02, (POOLED_SHAPE[0], channels)))
    inputs = [ctx, w]
    if k.blend_third_input:
        inputs.append(g.const("blend_c", np.zeros(channels)))
    attrs = {"transB": 0} if k.blend_attribute else {}
    out = g.node("MatMul", inputs, name=k.blend_name, outputs=["blend"], **attrs)
    return g.node("Reshape", [out, g.const("blend_shape", [-1, channels, 1, 1], np.int64)])


def _cubic_x2(g, x, transform, name, out):
    scales = "up_scales" if any(t.name == "up_scales" for t in g.inits) else g.const("up_scales", [1, 1, 2, 2])
    attrs = {"mode": "cubic", "coordinate_transformation_mode": transform}
    return g.node("Resize", [x, "", scales], name=name, outputs=[out], **attrs)


def _head(g, warped, blend4, k, channels, rng):
    """Refinement added to the warped image: half resolution features, a
    per-channel bias, cubic x2 upsampling and a Conv back to RGB."""
    small = g.node("AveragePool", [warped], kernel_shape=[2, 2], strides=[2, 2])
    inner = channels + 3 if k.channel_mismatch else channels
    f = g.node("Conv", [small, g.const("head_w1", rng.normal(0.0, 0.2, (inner, 3, 3, 3)))],
               pads=[1, 1, 1, 1], name="/head/conv1")
    f = g.node("Add", [f, g.const("head_bias", rng.normal(0.0, 0.1, (inner, 1, 1)))])
    if k.channel_mismatch:
        # The bias sits on a wider tensor than the one that reaches the
        # Resize: a 1x1 Conv narrows it in between.
        f = g.node("Conv", [f, g.const("head_narrow", rng.normal(0.0, 0.3, (channels, inner, 1, 1)))])
    f = g.node("Tanh", [g.node("Add", [f, blend4])])
    up = _cubic_x2(g, f, k.cubic_transform, "/head/Resize", "head_up")
    refine = g.node("Conv", [up, g.const("head_w2", rng.normal(0.0, 0.01, (3, channels, 3, 3)))],
                    pads=[1, 1, 1, 1], name="/head/conv2", outputs=["refine"])
    extras = []
    if k.second_cubic:
        again = _cubic_x2(g, small, "half_pixel", "/head/Resize_again", "head_up_again")
        extras.append(g.node("Mul", [again, g.const("again_gain", np.float32(0.01))]))
    return refine, extras


def _kp_adapter(g, name, shape):
    """The value the director reads for keypoint input `name` declared as
    `shape`: the input itself when it is the usual [B,21,3], else its first
    21 rows (zero rows appended when it declares fewer)."""
    if not shape:
        return name
    i64 = np.int64
    if len(shape) == 2:
        return g.node("Reshape", [name, g.const(name + "_rows", [-1, KP_ROWS, 3], i64)])
    rows = shape[1]
    if isinstance(rows, int) and rows < KP_ROWS:
        pads = g.const(name + "_pads", [0, 0, 0, 0, KP_ROWS - rows, 0], i64)
        return g.node("Pad", [name, pads], mode="constant")
    return g.node("Slice", [name, g.const(name + "_start", [0], i64),
                            g.const(name + "_end", [KP_ROWS], i64), g.const(name + "_axis", [1], i64)])


def build_director(batch=1, crop=64, seed=0, knobs=Knobs()):
    """The reference director: inputs pooled64 [B,64,32,32], P_rgb [B,3,S,S],
    kp_driving and kp_source [B,21,3]; output rgb [B,3,S,S]."""
    if crop < 16 or crop % 8:
        raise ValueError(f"crop must be a multiple of 8 of at least 16, got {crop}")
    if batch < 1:
        raise ValueError(f"batch must be at least 1, got {batch}")
    rng = np.random.default_rng(seed)
    k = knobs
    g = Graph()
    kd = _kp_adapter(g, "kp_driving", k.kp_driving_shape)
    ks = _kp_adapter(g, "kp_source", k.kp_source_shape)
    grid = _motion_grid(g, kd, ks, crop)
    warped, extras = _warp(g, "P_rgb", grid, crop, k)
    blend4 = _blend(g, "pooled64", k, HEAD_CHANNELS, rng)
    refine, head_extras = _head(g, warped, blend4, k, HEAD_CHANNELS, rng)
    extras += head_extras
    small = "small_gain"
    if k.prgb_outside:
        extras.append(g.node("Mul", ["P_rgb", small]))
    if k.second_concat:
        both = g.node("Concat", ["P_rgb", "P_rgb"], axis=1, name="/second_concat")
        extras.append(g.node("Mul", [g.node("ReduceMean", [both], axes=[1], keepdims=1), small]))
    if k.exit_to_add:
        # An Add reading the recombination's result directly.
        total = g.node("Add", [warped, refine], outputs=["rgb"] if not extras else None)
        if extras:
            g.node("Sum", [total] + extras, outputs=["rgb"])
    else:
        # Sum, not Add: a Mul/Sub/Add reading "warped" would count as part of
        # the recombination.
        g.node("Sum", [warped, refine] + extras, outputs=["rgb"], name="/out")
    b = k.batch_symbol or batch
    inputs = [tensor("pooled64", (b,) + POOLED_SHAPE), tensor("P_rgb", (b, 3, crop, crop)),
              tensor("kp_driving", k.kp_driving_shape or (b, KP_ROWS, 3)),
              tensor("kp_source", k.kp_source_shape or (b, KP_ROWS, 3))]
    return finish(g, inputs, [tensor("rgb", (b, 3, crop, crop))], "director")


def build_featsynth(batch=1, crop=64, seed=0):
    """A FeatSynth graph: inputs fs_red [B,64,64,64], pooled [B,64,32,32],
    kd and ks [B,21,3]; output rgb [B,3,S,S]. No P_rgb, so no source cone."""
    rng = np.random.default_rng(seed)
    g = Graph()
    img = g.node("Conv", ["fs_red", g.const("fs_w", rng.normal(0.0, 0.1, (3, 64, 1, 1)))])
    img = g.node("Sigmoid", [img])
    s = crop / FS_RED_SHAPE[1]
    img = g.node("Resize", [img, "", g.const("fs_scales", [1, 1, s, s])], mode="linear",
                 coordinate_transformation_mode="half_pixel")
    grid = _motion_grid(g, "kd", "ks", crop)
    warped = _gridsample(g, img, grid, Knobs(), ["warped"])
    blend4 = _blend(g, "pooled", Knobs(), 3, rng)
    g.node("Add", [warped, blend4], outputs=["rgb"])
    inputs = [tensor("fs_red", (batch,) + FS_RED_SHAPE), tensor("pooled", (batch,) + POOLED_SHAPE),
              tensor("kd", (batch, KP_ROWS, 3)), tensor("ks", (batch, KP_ROWS, 3))]
    return finish(g, inputs, [tensor("rgb", (batch, 3, crop, crop))], "featsynth")


def build_warp_block(batch=1, crop=512, grid_producer=True):
    """Only the director warp: inputs P_rgb [B,3,S,S] and grid_in [B,S,S,2];
    output warped [B,3,S,S]. The grid passes an Identity so that it has a
    producer, as it has in the director; without it the input feeds the
    GridSample directly."""
    g = Graph()
    grid = "grid_in"
    if grid_producer:
        grid = g.node("Identity", ["grid_in"], outputs=["grid"])
    _warp(g, "P_rgb", grid, crop, Knobs())
    inputs = [tensor("P_rgb", (batch, 3, crop, crop)), tensor("grid_in", (batch, crop, crop, 2))]
    return finish(g, inputs, [tensor("warped", (batch, 3, crop, crop))], "warp_block")


def build_head_resize(channels=16, size=256, seed=0):
    """A cubic x2 Resize of x [1,C,size,size] followed by a Conv: the
    smallest graph the head rewrite accepts. The Conv (1x1, one output
    channel, stride 16) reads every channel but costs next to nothing, so a
    timing of the graph is a timing of the upsampling."""
    rng = np.random.default_rng(seed)
    g = Graph()
    x = g.node("Add", ["x", g.const("bias", rng.normal(0.0, 0.1, (channels, 1, 1)))])
    up = _cubic_x2(g, x, "half_pixel", "/head/Resize", "up")
    g.node("Conv", [up, g.const("mix", rng.normal(0.0, 0.3, (1, channels, 1, 1)))], strides=[16, 16],
           outputs=["y"])
    side = (2 * size + 15) // 16
    return finish(g, [tensor("x", (1, channels, size, size))], [tensor("y", (1, 1, side, side))],
                  "head_resize")


# name -> (knobs, whether ONNX itself accepts the graph)
VARIANTS = {
    "director": (Knobs(), True),
    "gs_nearest": (Knobs(gs_mode="nearest"), True),
    "gs_zeros": (Knobs(gs_padding="zeros"), True),
    "gs_align_corners": (Knobs(gs_align_corners=1), True),
    "gs_no_mode": (Knobs(gs_mode=""), True),
    "gs_twice": (Knobs(second_gridsample=True), True),
    "blend_third_input": (Knobs(blend_third_input=True), False),
    "blend_attribute": (Knobs(blend_attribute=True), False),
    "blend_long_name": (Knobs(blend_name="/s2/blend/MatMul"), True),
    "two_cubic": (Knobs(second_cubic=True), True),
    "cubic_align_corners": (Knobs(cubic_transform="align_corners"), True),
    "channel_mismatch": (Knobs(channel_mismatch=True), True),
    "two_concat": (Knobs(second_concat=True), True),
    "prgb_outside": (Knobs(prgb_outside=True), True),
    "cone_escape": (Knobs(cone_escape=True), True),
    "boundary_shared": (Knobs(boundary_shared=True), True),
    "exit_to_add": (Knobs(exit_to_add=True), True),
    "symbolic_batch": (Knobs(batch_symbol="N"), True),
    "kp_driving_22": (Knobs(kp_driving_shape=(1, 22, 3)), True),
    "kp_driving_20": (Knobs(kp_driving_shape=(1, 20, 3)), True),
    "kp_driving_dynamic": (Knobs(kp_driving_shape=(1, "rows", 3)), True),
    "kp_driving_2d": (Knobs(kp_driving_shape=(1, 63)), True),
    "kp_source_22": (Knobs(kp_source_shape=(1, 22, 3)), True),
}

OTHER_GRAPHS = ("featsynth", "warp_block", "warp_block_grid_input", "head_resize")


def build(name, batch=1, crop=64, seed=0):
    """Any graph by name: a director variant or one of OTHER_GRAPHS."""
    if name in VARIANTS:
        model = build_director(batch, crop, seed, VARIANTS[name][0])
        if VARIANTS[name][1]:
            onnx.checker.check_model(model)
        return model
    if name == "featsynth":
        model = build_featsynth(batch, crop, seed)
    elif name == "warp_block":
        model = build_warp_block(batch, crop)
    elif name == "warp_block_grid_input":
        model = build_warp_block(batch, crop, grid_producer=False)
    elif name == "head_resize":
        # crop is the input side here: the Resize doubles it
        model = build_head_resize(16, crop, seed)
    else:
        raise KeyError(f"unknown graph '{name}'; known: {', '.join(names())}")
    onnx.checker.check_model(model)
    return model


def names():
    return list(VARIANTS) + list(OTHER_GRAPHS)


def save(model, path):
    with open(path, "wb") as f:
        f.write(model.SerializeToString())
