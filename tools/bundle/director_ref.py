"""A numpy evaluation of the reference director (tools/graphs), so that a
bundle's keypoints can be checked for what they do to the face without an
inference runtime: the motion field, the warp of the raw prior and the
refinement head, with the head's weights read from the ONNX model itself.

Operators follow ONNX semantics as the graph uses them: GridSample bilinear,
border padding, align_corners 0; Resize linear and cubic (a = -0.75) with
half_pixel coordinates and edge-clamped taps; Conv 3x3 with zero padding.
"""
import numpy as np
from onnx import numpy_helper

KP_SIGMA = 0.12


def identity_grid(n):
    """Pixel centres of an n x n image in normalised units, [n, n, 2] (x, y)."""
    c = (2.0 * np.arange(n) + 1.0) / n - 1.0
    gy, gx = np.meshgrid(c, c, indexing="ij")
    return np.stack([gx, gy], axis=-1)


def _linear_taps(n_in, n_out):
    x = (np.arange(n_out) + 0.5) * n_in / n_out - 0.5
    x = np.clip(x, 0.0, n_in - 1)
    i0 = np.floor(x).astype(int)
    i1 = np.minimum(i0 + 1, n_in - 1)
    f = x - i0
    return i0, i1, f


def resize_linear(img, n_out):
    """[C, n, n] -> [C, n_out, n_out], ONNX Resize linear, half_pixel."""
    i0, i1, f = _linear_taps(img.shape[1], n_out)
    rows = img[:, i0, :] * (1 - f)[None, :, None] + img[:, i1, :] * f[None, :, None]
    return rows[:, :, i0] * (1 - f)[None, None, :] + rows[:, :, i1] * f[None, None, :]


def _cubic_weights(t, a=-0.75):
    t = np.abs(t)
    return np.where(t <= 1, ((a + 2) * t - (a + 3)) * t * t + 1,
                    np.where(t < 2, ((a * t - 5 * a) * t + 8 * a) * t - 4 * a, 0.0))


def resize_cubic_x2(img):
    """[C, n, n] -> [C, 2n, 2n], ONNX Resize cubic, half_pixel, taps clamped."""
    n = img.shape[1]
    x = (np.arange(2 * n) + 0.5) / 2.0 - 0.5
    base = np.floor(x).astype(int)
    out = img
    for axis in (1, 2):
        acc = 0.0
        for k in range(-1, 3):
            idx = np.clip(base + k, 0, n - 1)
            w = _cubic_weights(x - (base + k))
            taken = np.take(out, idx, axis=axis)
            shape = [1, 1, 1]
            shape[axis] = -1
            acc = acc + taken * w.reshape(shape)
        out = acc
    return out


def conv3x3(x, w, bias=None):
    """[Cin, h, w] * [Cout, Cin, 3, 3] with zero padding 1."""
    cin, h, wd = x.shape
    p = np.zeros((cin, h + 2, wd + 2), x.dtype)
    p[:, 1:-1, 1:-1] = x
    out = np.zeros((w.shape[0], h, wd), x.dtype)
    for dy in range(3):
        for dx in range(3):
            out += np.tensordot(w[:, :, dy, dx], p[:, dy:dy + h, dx:dx + wd], axes=(1, 0))
    if bias is not None:
        out += bias.reshape(-1, 1, 1)
    return out


def flow_field(kd, ks, crop, sigma=KP_SIGMA):
    """The keypoint displacement field [crop, crop, 2] in normalised units,
    made at crop / 8 and upsampled as the graph does."""
    low = max(crop // 8, 2)
    centres = identity_grid(low).reshape(-1, 1, 2)
    kd2 = np.asarray(kd, np.float64)[:, :2]
    disp = np.asarray(ks, np.float64)[:, :2] - kd2
    w = np.exp(-0.5 / (sigma * sigma) * ((centres - kd2[None]) ** 2).sum(-1))
    flow = (w[..., None] * disp[None]).sum(1).reshape(low, low, 2).transpose(2, 0, 1)
    return resize_linear(flow, crop).transpose(1, 2, 0)


def sampling_grid(kd, ks, crop):
    """Where each output pixel reads the source, in normalised units."""
    return identity_grid(crop) + flow_field(kd, ks, crop)


def _grid_sample(img, grid):
    """Bilinear GridSample, border padding, align_corners 0: img [C, S, S]."""
    c, h, w = img.shape
    x = np.clip(((grid[..., 0] + 1.0) * w - 1.0) / 2.0, 0, w - 1)
    y = np.clip(((grid[..., 1] + 1.0) * h - 1.0) / 2.0, 0, h - 1)
    x0 = np.floor(x).astype(int)
    y0 = np.floor(y).astype(int)
    x1 = np.minimum(x0 + 1, w - 1)
    y1 = np.minimum(y0 + 1, h - 1)
    fx, fy = x - x0, y - y0
    top = img[:, y0, x0] * (1 - fx) + img[:, y0, x1] * fx
    bottom = img[:, y1, x0] * (1 - fx) + img[:, y1, x1] * fx
    return top * (1 - fy) + bottom * fy


def warp(src, grid):
    """The director's warp of src [3, S, S]: a bilinear sample of the source
    and its second differences recombined with curvature weights."""
    s = src.shape[1]
    p = np.pad(src, ((0, 0), (1, 1), (1, 1)), mode="edge")
    dxx = p[:, 1:-1, :-2] - 2 * p[:, 1:-1, 1:-1] + p[:, 1:-1, 2:]
    dyy = p[:, :-2, 1:-1] - 2 * p[:, 1:-1, 1:-1] + p[:, 2:, 1:-1]
    q = p[:, :-2, :] - 2 * p[:, 1:-1, :] + p[:, 2:, :]
    dxxyy = q[:, :, :-2] - 2 * q[:, :, 1:-1] + q[:, :, 2:]
    sampled = _grid_sample(np.concatenate([src, dxx, dyy, dxxyy]), grid)

    def curvature(coord):
        pos = ((coord + 1.0) * s - 1.0) * 0.5
        frac = pos - np.floor(pos)
        return (1.0 - frac) * frac * 0.5

    hx = curvature(grid[..., 0])
    hy = curvature(grid[..., 1])
    return sampled[0:3] - hx * sampled[3:6] - hy * sampled[6:9] + hx * hy * sampled[9:12]


def render(model, pooled, P, kp_source, kp_driving):
    """The reference director's rgb output [3, S, S] for one frame, with the
    refinement head's weights taken from `model` (an onnx.ModelProto)."""
    weights = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    crop = P.shape[1]
    warped = warp(np.asarray(P, np.float64), sampling_grid(kp_driving, kp_source, crop))
    h = crop // 2
    small = warped.reshape(3, h, 2, h, 2).mean(axis=(2, 4))
    f = conv3x3(small, weights["head_w1"].astype(np.float64), weights["head_bias"].ravel())
    blend = np.asarray(pooled, np.float64).reshape(64, -1).mean(1) @ weights["blend_w"]
    f = np.tanh(f + blend.reshape(-1, 1, 1))
    refine = conv3x3(resize_cubic_x2(f), weights["head_w2"].astype(np.float64))
    return warped + refine, warped
