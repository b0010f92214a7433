"""Looks at a built bundle without the library: renders chosen drive rows
with the numpy director, pastes them into their canvas frames with a
bilinear paste under the mask and writes PNGs, and measures two things a
demo must get right — that pasting the unmodified prior with M reproduces
the canvas face, and how far the drive opens the mouth."""
import json
import os

import numpy as np
import onnx

import ffmpeg_cli

from . import director_ref, face, images, layout
from .scene import _bilinear


class BundleReader:
    """Members of a bundle directory by logical name, in either layout."""

    def __init__(self, directory):
        self.dir = directory
        with open(os.path.join(directory, "manifest.json")) as f:
            self.manifest = json.load(f)
        m = self.manifest
        self.nt, self.crop, self.W, self.H = m["NT"], m["crop"], m["W"], m["H"]
        self.frames = m["frames"]

    def path(self, logical):
        return layout.member_path(self.dir, logical)

    def array(self, logical, dtype, shape):
        return np.fromfile(self.path(logical), dtype=dtype).reshape(shape)

    def canvas(self, si):
        """Canvas frame si as float RGB, decoded by the ffmpeg CLI."""
        jpg = self.path(layout.canvas_frame(si))
        if os.path.exists(jpg):
            source = ["-i", jpg]
        else:
            source = ["-i", self.path(layout.CANVAS_MOVIE), "-vf", f"select=eq(n\\,{si})", "-frames:v", "1"]
        raw = ffmpeg_cli.run(ffmpeg_cli.command(*source, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"))
        return np.frombuffer(raw, np.uint8).reshape(self.H, self.W, 3) / 255.0

    def matrices(self):
        M = self.array("M.f32", "<f4", (self.nt, 2, 3)).astype(np.float64)
        M[:, 0, :] *= self.W / self.manifest["M_src_w"]
        M[:, 1, :] *= self.H / self.manifest["M_src_h"]
        return M


def paste(canvas, crop_rgb, mask, M):
    """Bilinear paste of crop [S, S, 3] into canvas [H, W, 3] under the mask:
    the compositor's geometry without its sharpening and Lanczos filter."""
    h, w = canvas.shape[:2]
    s = crop_rgb.shape[0]
    corners = np.array([[0, 0, 1], [s - 1, 0, 1], [0, s - 1, 1], [s - 1, s - 1, 1]]) @ M.T
    x0, x1 = max(0, int(corners[:, 0].min())), min(w - 1, int(corners[:, 0].max()) + 1)
    y0, y1 = max(0, int(corners[:, 1].min())), min(h - 1, int(corners[:, 1].max()) + 1)
    out = canvas.copy()
    Y, X = np.mgrid[y0:y1 + 1, x0:x1 + 1].astype(np.float64)
    inv = np.linalg.inv(M[:, :2])
    dx, dy = X - M[0, 2], Y - M[1, 2]
    cx = inv[0, 0] * dx + inv[0, 1] * dy
    cy = inv[1, 0] * dx + inv[1, 1] * dy
    inside = (cx >= 0) & (cy >= 0) & (cx <= s - 1) & (cy <= s - 1)
    alpha = _bilinear(mask[..., None] / 255.0, cx, cy)[..., 0] * inside
    colour = _bilinear(crop_rgb, cx, cy)
    region = out[y0:y1 + 1, x0:x1 + 1]
    region += alpha[..., None] * (colour - region)
    return out, (x0, x1, y0, y1)


def mouth_opening(crop_rgb):
    """Rows of dark mouth interior (luma below 0.3) on the crop's centre
    column, between the nose and the chin."""
    s = crop_rgb.shape[0]
    col = crop_rgb[:, s // 2 - 2:s // 2 + 3].mean(axis=1)
    luma = col @ np.array([0.299, 0.587, 0.114])
    top, bottom = int((face.MOUTH_Y - 0.12 + 1) * s / 2), int((face.MOUTH_Y + 0.16 + 1) * s / 2)
    return int((luma[top:bottom] < 0.3).sum())


def preview(bundle_dir, out_dir, key="b1", rows=None):
    """Writes PNGs for the given drive rows (default: rest, half and widest
    opening) and returns the measurements as a dict."""
    b = BundleReader(bundle_dir)
    os.makedirs(out_dir, exist_ok=True)
    model = onnx.load(b.path(layout.model_member(key)))
    xs = b.array("drive/xs.f32", "<f4", (b.frames, 21, 3))
    xd = b.array("drive/xd.f32", "<f4", (b.frames, 21, 3))
    si = b.array("drive/si.i32", "<i4", (b.frames,))
    if not os.path.exists(b.path("P.f16")):
        raise ValueError(f"{bundle_dir} has no raw warp prior to preview; build it with --prior raw or both")
    P = np.memmap(b.path("P.f16"), np.float16, "r", shape=(b.nt, 3, b.crop, b.crop))
    pooled = np.memmap(b.path("pooled64.f16"), np.float16, "r", shape=(b.nt, 64, 32, 32))
    mask = b.array("mask_512.u8", np.uint8, (-1,))[:b.crop * b.crop].reshape(b.crop, b.crop)
    M = b.matrices()
    lip = np.array(face.LOWER_LIP_ROWS)
    gap = (xd[:, lip, 1].mean(1) - xs[:, lip, 1].mean(1)) if b.frames else np.zeros(0)
    if rows is None:
        order = np.argsort(gap)
        rows = sorted({int(order[0]), int(order[len(order) // 2]), int(order[-1])}) if b.frames else []

    report = {"rows": {}}
    # The unmodified prior pasted back must reproduce the canvas face.
    canvas0 = b.canvas(0)
    prior0 = P[0].astype(np.float64).transpose(1, 2, 0)
    back, (x0, x1, y0, y1) = paste(canvas0, prior0, mask, M[0])
    report["prior_paste_mean_abs_error"] = float(np.abs(back - canvas0)[y0:y1 + 1, x0:x1 + 1].mean() * 255.0)
    report["prior_paste_max_abs_error"] = float(np.abs(back - canvas0)[y0:y1 + 1, x0:x1 + 1].max() * 255.0)

    strips = []
    for r in rows:
        f = int(si[r])
        rgb, warped = director_ref.render(model, pooled[f], P[f], xs[r], xd[r])
        crop_rgb = np.clip(rgb, 0, 1).transpose(1, 2, 0)
        pasted, (x0, x1, y0, y1) = paste(b.canvas(f), crop_rgb, mask, M[f])
        images.write_png(os.path.join(out_dir, f"crop_row{r:04d}.png"), images.to_bytes(crop_rgb))
        images.write_png(os.path.join(out_dir, f"canvas_row{r:04d}.png"), images.to_bytes(pasted))
        s = b.crop
        strips.append(crop_rgb[int(0.55 * s):int(0.85 * s), int(0.3 * s):int(0.7 * s)])
        report["rows"][r] = {"si": f, "lip_drop": float(gap[r]), "mouth_dark_rows": mouth_opening(crop_rgb),
                             "refine_mean_abs": float(np.abs(rgb - warped).mean() * 255.0)}
    if strips:
        images.write_png(os.path.join(out_dir, "mouths.png"), images.to_bytes(np.concatenate(strips, axis=1)))
    report["prior_mouth_dark_rows"] = mouth_opening(prior0)
    return report
