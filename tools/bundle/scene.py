"""The avatar's idle video: a room, a torso and the drawn head placed in each
canvas frame by that frame's paste matrix M.

One scene is sampled two ways. A canvas frame reads the head through the
inverse of M; the warp prior P of the same frame is the crop the renderer
starts from, so it reads the canvas through M: P(x, y) = canvas(M (x, y)).
Pasting an unmodified P with M therefore puts the face back where the
canvas already has it, and only what the renderer changes shows.

Coordinates: M maps crop pixel centres (integers) to canvas pixel centres,
the convention of the compositor.
"""
from dataclasses import dataclass

import numpy as np

from . import face
from .images import to_bytes

# Where the crop's centre sits on the canvas and how large the crop appears,
# as fractions of the canvas height, so that any canvas size frames the same.
HEAD_CENTRE_Y = 0.435
CROP_ON_CANVAS = 0.56


@dataclass(frozen=True)
class Geometry:
    nt: int
    crop: int
    width: int
    height: int


def paste_matrices(g, idle=True):
    """Per canvas frame the 2x3 matrix [a b c; d e f] (float64 [nt, 2, 3])
    mapping crop to canvas: a gentle sway, nod and breath that loops over
    the nt frames, so the idle video repeats without a jump."""
    s0 = CROP_ON_CANVAS * g.height / g.crop
    centre = (g.crop - 1) / 2.0
    cx, cy = (g.width - 1) / 2.0, HEAD_CENTRE_Y * g.height
    out = np.zeros((g.nt, 2, 3))
    for t in range(g.nt):
        phi = 2.0 * np.pi * t / g.nt
        k = 1.0 if idle else 0.0
        s = s0 * (1.0 + k * 0.006 * np.sin(phi + 2.0))
        theta = k * 0.015 * np.sin(phi + 1.0)
        tx = k * 0.006 * g.height * np.sin(phi)
        ty = k * 0.003 * g.height * np.sin(2.0 * phi + 0.5)
        a, b = s * np.cos(theta), -s * np.sin(theta)
        d, e = s * np.sin(theta), s * np.cos(theta)
        out[t] = [[a, b, cx + tx - (a + b) * centre], [d, e, cy + ty - (d + e) * centre]]
    return out


def _smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def background(g):
    """The room behind the head, with neck and shoulders: float RGB [h, w, 3].
    Drawn in units of the canvas height so every size shows the same room."""
    h, w = g.height, g.width
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    X = (x - (w - 1) / 2.0) / h          # 0 at the centre, canvas heights
    Y = y / h
    wall_top = np.array([0.66, 0.68, 0.70])
    wall_bottom = np.array([0.48, 0.50, 0.53])
    rgb = wall_top + (wall_bottom - wall_top) * Y[..., None]
    rgb *= (1.0 - 0.18 * np.clip(np.abs(X + 0.2) / 0.9, 0, 1) ** 2)[..., None]
    # A picture on the wall, left.
    fx0, fx1, fy0, fy1 = -0.78, -0.42, 0.14, 0.42
    frame = (X > fx0) & (X < fx1) & (Y > fy0) & (Y < fy1)
    rgb[frame] = [0.30, 0.21, 0.14]
    inner = (X > fx0 + 0.02) & (X < fx1 - 0.02) & (Y > fy0 + 0.02) & (Y < fy1 - 0.02)
    sky = np.array([0.55, 0.70, 0.85]) + (np.array([0.95, 0.80, 0.60]) - [0.55, 0.70, 0.85]) * \
        np.clip((Y - fy0) / (fy1 - fy0), 0, 1)[..., None]
    hills = Y > fy0 + 0.19 + 0.03 * np.sin(X * 18.0)
    picture = np.where(hills[..., None], np.array([0.32, 0.48, 0.30]), sky)
    rgb[inner] = picture[inner]
    # A lamp on the right.
    shade = (np.abs(X - 0.62) < 0.05 + 0.35 * (Y - 0.30)) & (Y > 0.30) & (Y < 0.45)
    rgb[shade] = [0.93, 0.86, 0.66]
    glow = np.exp(-(((X - 0.62) / 0.25) ** 2 + ((Y - 0.40) / 0.25) ** 2))
    rgb += 0.08 * glow[..., None]
    stand = (np.abs(X - 0.62) < 0.008) & (Y >= 0.45)
    rgb[stand] = [0.20, 0.20, 0.22]

    # Neck, under the chin, then the shoulders in a shirt.
    neck_x = np.abs(X) / (0.062 + 0.03 * _smoothstep(0.62, 0.74, Y))
    neck = _smoothstep(1.0, 0.97, neck_x) * (Y > 0.50)
    neck_rgb = face.SKIN * (0.74 + 0.16 * _smoothstep(0.60, 0.74, Y) - 0.12 * neck_x ** 4)[..., None]
    rgb += neck[..., None] * (neck_rgb - rgb)
    body = np.sqrt((X / 0.40) ** 2 + ((Y - 1.06) / 0.36) ** 2)
    shirt = _smoothstep(1.0, 0.995, body)
    fold = 0.8 + 0.3 * (1.0 - np.clip(np.abs(X) / 0.40, 0, 1))
    shirt_rgb = np.array([0.18, 0.30, 0.48]) * fold[..., None]
    v_neck = Y < 0.80 - 1.5 * np.abs(X)
    shirt_rgb[v_neck] = neck_rgb[v_neck]
    rgb += shirt[..., None] * (shirt_rgb - rgb)
    return np.clip(rgb, 0.0, 1.0)


def _bilinear(img, x, y):
    """Samples img [h, w, c] at float pixel positions (centres at integers);
    positions outside read the nearest edge pixel."""
    h, w = img.shape[:2]
    x = np.clip(x, 0, w - 1)
    y = np.clip(y, 0, h - 1)
    x0 = np.minimum(np.floor(x).astype(np.int64), w - 2) if w > 1 else np.zeros_like(x, np.int64)
    y0 = np.minimum(np.floor(y).astype(np.int64), h - 2) if h > 1 else np.zeros_like(y, np.int64)
    fx = (x - x0)[..., None]
    fy = (y - y0)[..., None]
    x1 = np.minimum(x0 + 1, w - 1)
    y1 = np.minimum(y0 + 1, h - 1)
    top = img[y0, x0] * (1 - fx) + img[y0, x1] * fx
    bottom = img[y1, x0] * (1 - fx) + img[y1, x1] * fx
    return top * (1 - fy) + bottom * fy


class Scene:
    """The idle video of one avatar. Heads are drawn once per eye state;
    frames are made on demand, so no frame list is ever held in memory."""

    SUPERSAMPLE = 2

    def __init__(self, g, idle=True, blink=True):
        self.g = g
        self.M = paste_matrices(g, idle)
        self.bg = background(g)
        self.bg_bytes = to_bytes(self.bg)
        self.blink = self._blinks(g.nt) if blink else np.zeros(g.nt)
        self._heads = {}

    @staticmethod
    def _blinks(nt):
        """One blink, a little past the middle of the loop."""
        b = np.zeros(nt)
        if nt >= 8:
            start = int(nt * 0.6)
            for i, v in enumerate((0.5, 1.0, 1.0, 0.5)):
                b[start + i] = v
        return b

    def _head(self, blink):
        """(premultiplied RGBA drawn SUPERSAMPLE times finer, the same at
        crop resolution) for one eye state."""
        if blink not in self._heads:
            k = self.SUPERSAMPLE
            if blink == 0.0:
                rgb, alpha = face.head_layer(self.g.crop, k)
                fine = np.concatenate([rgb, alpha[..., None]], axis=-1)
            else:
                # Only the eyes change: redraw their window over the open face.
                fine = self._head(0.0)[0].copy()
                window = face.eye_window(self.g.crop, k)
                rgb, alpha = face.head_layer(self.g.crop, k, blink, window)
                fine[window] = np.concatenate([rgb, alpha[..., None]], axis=-1)
            n = self.g.crop
            # A box average of the fine drawing is exactly what sampling it at
            # the crop's pixel centres bilinearly gives when k = 2.
            coarse = fine.reshape(n, k, n, k, 4).mean(axis=(1, 3))
            self._heads[blink] = (fine, coarse)
        return self._heads[blink]

    def footprint(self, t):
        """Canvas bounding box (x0, x1, y0, y1), inclusive, of frame t's crop."""
        g = self.g
        corners = np.array([[0, 0, 1], [g.crop - 1, 0, 1], [0, g.crop - 1, 1], [g.crop - 1, g.crop - 1, 1]])
        pts = corners @ self.M[t].T
        x0 = max(0, int(np.floor(pts[:, 0].min())) - 1)
        x1 = min(g.width - 1, int(np.ceil(pts[:, 0].max())) + 1)
        y0 = max(0, int(np.floor(pts[:, 1].min())) - 1)
        y1 = min(g.height - 1, int(np.ceil(pts[:, 1].max())) + 1)
        return x0, x1, y0, y1

    def canvas(self, t):
        """Canvas frame t as RGB bytes [h, w, 3]: the room with the head
        composited through the inverse of M. Only the crop's footprint is
        worked on in floating point; the rest is the room's bytes."""
        fine, _ = self._head(self.blink[t])
        out = self.bg_bytes.copy()
        x0, x1, y0, y1 = self.footprint(t)
        if x0 > x1 or y0 > y1:
            return out
        A = self.M[t][:, :2]
        inv = np.linalg.inv(A)
        Y, X = np.mgrid[y0:y1 + 1, x0:x1 + 1].astype(np.float64)
        dx, dy = X - self.M[t][0, 2], Y - self.M[t][1, 2]
        cx = inv[0, 0] * dx + inv[0, 1] * dy
        cy = inv[1, 0] * dx + inv[1, 1] * dy
        k = self.SUPERSAMPLE
        # Fine texel centre of crop position c is k c + (k - 1) / 2; outside
        # the drawing the head is transparent.
        fx, fy = k * cx + (k - 1) / 2.0, k * cy + (k - 1) / 2.0
        n = fine.shape[0]
        padded = np.pad(fine, ((1, 1), (1, 1), (0, 0)))
        head = _bilinear(padded, fx + 1, fy + 1)
        outside = (fx < -1) | (fy < -1) | (fx > n) | (fy > n)
        head[outside] = 0.0
        room = self.bg[y0:y1 + 1, x0:x1 + 1]
        out[y0:y1 + 1, x0:x1 + 1] = to_bytes(head[..., :3] + (1.0 - head[..., 3:4]) * room)
        return out

    def prior(self, t):
        """The warp prior of frame t as float RGB [crop, crop, 3]: the crop
        that M cuts out of canvas frame t."""
        _, coarse = self._head(self.blink[t])
        n = self.g.crop
        y, x = np.mgrid[0:n, 0:n].astype(np.float64)
        M = self.M[t]
        room = _bilinear(self.bg, M[0, 0] * x + M[0, 1] * y + M[0, 2], M[1, 0] * x + M[1, 1] * y + M[1, 2])
        return coarse[..., :3] + (1.0 - coarse[..., 3:4]) * room
