"""A procedurally drawn head: skin, ears, hair, eyes, brows, nose and lips
slightly parted over the upper teeth, with the 21 keypoints that locate its
features and the soft paste mask that covers it.

Everything is drawn in the director's keypoint units: the crop spans [-1, 1]
on both axes, x to the right, y down, and a pixel centre i sits at
(2 i + 1) / side - 1. So a keypoint and the feature it names are at the same
coordinates, whatever the crop size.
"""
import numpy as np

SKIN = np.array([0.86, 0.66, 0.55])
SKIN_SHADOW = np.array([0.66, 0.45, 0.38])
HAIR = np.array([0.20, 0.13, 0.08])
LIP_UPPER = np.array([0.66, 0.31, 0.33])
LIP_LOWER = np.array([0.74, 0.38, 0.39])
MOUTH_INSIDE = np.array([0.22, 0.05, 0.07])
TEETH = np.array([0.94, 0.92, 0.86])
SCLERA = np.array([0.95, 0.94, 0.92])
IRIS = np.array([0.30, 0.42, 0.30])
BROW = np.array([0.24, 0.16, 0.11])

# The mouth at rest: lips parted by a thin gap that shows the upper teeth, so
# that a warp which pulls the lips apart widens a real mouth interior.
MOUTH_Y = 0.34
MOUTH_HALF_WIDTH = 0.13
MOUTH_GAP = 0.019          # half the parting at the centre
EYE_Y = -0.08
EYE_X = 0.20

# Keypoint rows: (name, x, y). The last eight are the lip group.
KEYPOINTS = (
    ("chin", 0.00, 0.64),
    ("jaw_left", -0.40, 0.40),
    ("jaw_right", 0.40, 0.40),
    ("brow_left_outer", -0.30, -0.215),
    ("brow_left_inner", -0.10, -0.225),
    ("brow_right_inner", 0.10, -0.225),
    ("brow_right_outer", 0.30, -0.215),
    ("eye_left", -EYE_X, EYE_Y),
    ("eye_right", EYE_X, EYE_Y),
    ("nose_bridge", 0.00, -0.06),
    ("nose_tip", 0.00, 0.12),
    ("cheek_left", -0.30, 0.15),
    ("cheek_right", 0.30, 0.15),
    ("mouth_left", -MOUTH_HALF_WIDTH, MOUTH_Y - 0.008),
    ("mouth_right", MOUTH_HALF_WIDTH, MOUTH_Y - 0.008),
    ("lip_upper_left", -0.06, MOUTH_Y - 0.040),
    ("lip_upper", 0.00, MOUTH_Y - 0.042),
    ("lip_upper_right", 0.06, MOUTH_Y - 0.040),
    ("lip_lower_left", -0.06, MOUTH_Y + 0.045),
    ("lip_lower", 0.00, MOUTH_Y + 0.048),
    ("lip_lower_right", 0.06, MOUTH_Y + 0.045),
)


def _rows(*names):
    index = {name: i for i, (name, _, _) in enumerate(KEYPOINTS)}
    return tuple(index[n] for n in names)


CHIN_ROWS = _rows("chin")
BROW_ROWS = _rows("brow_left_outer", "brow_left_inner", "brow_right_inner", "brow_right_outer")
CORNER_ROWS = _rows("mouth_left", "mouth_right")
UPPER_LIP_ROWS = _rows("lip_upper_left", "lip_upper", "lip_upper_right")
LOWER_LIP_ROWS = _rows("lip_lower_left", "lip_lower", "lip_lower_right")
LIP_ROWS = CORNER_ROWS + UPPER_LIP_ROWS + LOWER_LIP_ROWS


def keypoints():
    """The 21 keypoints of the drawn face as float32 [21, 3]; z is a rough
    depth (0 at the face plane, positive towards the viewer)."""
    kp = np.zeros((len(KEYPOINTS), 3), np.float32)
    for i, (_, x, y) in enumerate(KEYPOINTS):
        kp[i] = (x, y, 0.0)
    for row, z in zip(_rows("nose_tip", "jaw_left", "jaw_right"), (0.12, -0.1, -0.1)):
        kp[row, 2] = z                    # the nose stands out, the jaw lies back
    return kp


def pixel_coords(side, supersample=1):
    """Normalised coordinates of the pixel centres of a side x side crop
    drawn supersample times finer: (u, v) arrays of shape [n, n]."""
    n = side * supersample
    c = (2.0 * np.arange(n) + 1.0) / n - 1.0
    v, u = np.meshgrid(c, c, indexing="ij")
    return u, v


def _cover(sdf, px):
    """Coverage of a shape given its signed distance (negative inside), with
    a one-pixel soft edge so shapes are anti-aliased at any size."""
    return np.clip(0.5 - sdf / px, 0.0, 1.0)


def _ellipse_sdf(u, v, cx, cy, rx, ry):
    return (np.sqrt(((u - cx) / rx) ** 2 + ((v - cy) / ry) ** 2) - 1.0) * min(rx, ry)


def _over(rgb, colour, alpha):
    a = alpha[..., None]
    rgb *= 1.0 - a
    rgb += a * colour
    return rgb


def _face_sdf(u, v):
    """The face: an oval whose lower half narrows towards the chin."""
    t = np.clip(v / 0.64, 0.0, 1.0)
    rx = 0.46 * (1.0 - 0.32 * t * t)
    return (np.sqrt((u / rx) ** 2 + (v / 0.64) ** 2) - 1.0) * 0.55


def _draw_eye(rgb, u, v, cx, px, blink):
    s = (u - cx) / 0.075
    inside = np.clip(1.0 - s * s, 0.0, None)
    open_h = 0.040 * (1.0 - blink)
    top = EYE_Y - open_h * inside - 0.004
    bottom = EYE_Y + 0.6 * open_h * inside + 0.004 * (1.0 - blink)
    # Socket shadow and lid crease.
    shade = np.exp(-(((u - cx) / 0.10) ** 2 + ((v - EYE_Y + 0.01) / 0.05) ** 2))
    _over(rgb, SKIN_SHADOW, 0.35 * shade)
    crease = np.exp(-(((v - (EYE_Y - 0.055 * np.sqrt(inside) - 0.005)) / 0.006) ** 2)) * (np.abs(s) < 1.05)
    _over(rgb, SKIN_SHADOW * 0.8, 0.45 * crease)
    if open_h > 0.002:
        opening = _cover(top - v, px) * _cover(v - bottom, px) * (np.abs(s) < 1.0)
        eye = np.broadcast_to(SCLERA, rgb.shape).copy()
        iris = _cover(np.hypot(u - cx, v - EYE_Y - 0.002) - 0.034, px)
        eye = _over(eye, IRIS * (0.8 + 0.4 * np.clip((v - EYE_Y + 0.03) / 0.06, 0, 1))[..., None], iris)
        pupil = _cover(np.hypot(u - cx, v - EYE_Y - 0.002) - 0.015, px)
        eye = _over(eye, np.array([0.04, 0.03, 0.03]), pupil)
        eye = _over(eye, np.array([1.0, 1.0, 1.0]),
                    0.9 * _cover(np.hypot(u - cx + 0.010, v - EYE_Y + 0.010) - 0.006, px))
        # The upper lid shades the top of the eyeball.
        eye *= (1.0 - 0.35 * np.exp(-np.clip(v - top, 0, None) / 0.012))[..., None]
        _over(rgb, eye, opening)
    lash = _cover(np.abs(v - top) - 0.0045, px) * (np.abs(s) < 1.08) * (v < EYE_Y + 0.01)
    _over(rgb, np.array([0.08, 0.05, 0.04]), lash)
    low = _cover(np.abs(v - bottom) - 0.002, px) * (np.abs(s) < 0.95)
    _over(rgb, SKIN_SHADOW * 0.85, 0.6 * low)


def _draw_brow(rgb, u, v, cx, side_sign, px):
    s = (u - cx) / 0.12
    arch = -0.222 - 0.028 * (1.0 - s * s) + 0.010 * side_sign * s
    thick = 0.016 * np.clip(1.2 - 0.5 * (side_sign * s + 1.0), 0.3, 1.0)
    brow = _cover(np.abs(v - arch) - thick, px) * _cover(np.abs(s) - 1.0, px * 8)
    _over(rgb, BROW, 0.92 * brow)


def _draw_nose(rgb, u, v, px):
    side = np.exp(-(((np.abs(u) - 0.040) / 0.010) ** 2)) * np.exp(-(((v - 0.04) / 0.10) ** 4))
    _over(rgb, SKIN_SHADOW, 0.45 * side)
    wing = np.exp(-((np.hypot((np.abs(u) - 0.050) / 0.025, (v - 0.150) / 0.022) - 1.0) / 0.25) ** 2)
    _over(rgb, SKIN_SHADOW, 0.40 * wing)
    under = np.exp(-((u / 0.06) ** 2 + ((v - 0.185) / 0.012) ** 2))
    _over(rgb, SKIN_SHADOW, 0.35 * under)
    for sx in (-1.0, 1.0):
        nostril = _cover(_ellipse_sdf(u, v, sx * 0.032, 0.168, 0.016, 0.008), px)
        _over(rgb, np.array([0.30, 0.16, 0.14]), 0.85 * nostril)
    tip = np.exp(-((u / 0.03) ** 2 + ((v - 0.115) / 0.03) ** 2))
    _over(rgb, np.array([1.0, 0.86, 0.78]), 0.35 * tip)
    bridge = np.exp(-((u / 0.015) ** 2)) * np.exp(-(((v + 0.02) / 0.09) ** 4))
    _over(rgb, np.array([1.0, 0.86, 0.78]), 0.25 * bridge)


def _draw_mouth(rgb, u, v, px):
    t = u / MOUTH_HALF_WIDTH
    inside = np.clip(1.0 - t * t, 0.0, None)
    line = MOUTH_Y - 0.008 * t * t                       # corners turn up a little
    gap = MOUTH_GAP * inside ** 1.2
    bow = 0.010 * np.exp(-((u / 0.022) ** 2))          # the dip of the upper lip
    upper_edge = MOUTH_Y - 0.052 * inside ** 0.6 + bow
    lower_edge = MOUTH_Y + 0.075 * inside ** 0.55
    within = _cover(np.abs(t) - 1.0, px / MOUTH_HALF_WIDTH)
    # Philtrum and the shadow under the lower lip.
    _over(rgb, SKIN_SHADOW, 0.30 * np.exp(-((u / 0.02) ** 2)) * np.exp(-(((v - 0.25) / 0.04) ** 2)))
    _over(rgb, SKIN_SHADOW, 0.35 * np.exp(-((u / 0.08) ** 2 + ((v - lower_edge - 0.02) / 0.02) ** 2)))
    # Interior: upper teeth under the upper lip, lower teeth above the lower
    # lip and darkness between them, where a warp that parts the lips
    # magnifies most.
    mouth_top = line - gap
    mouth_bottom = line + gap
    interior = _cover(mouth_top - v, px) * _cover(v - mouth_bottom, px) * within
    to_gap = (u + 0.017) % 0.034 - 0.017                 # the incisors meet at u = 0
    tooth = TEETH[None, None, :] * (1.0 - 0.3 * np.exp(-((to_gap / 0.0025) ** 2)))[..., None]
    across = np.clip(1.25 - np.abs(t) * 1.15, 0, 1)
    upper_teeth = _cover(v - (mouth_top + 0.65 * gap + 0.002 * t * t), px) * across
    lower_teeth = _cover((mouth_bottom - 0.3 * gap) - v, px) * across * 0.9
    inner = np.broadcast_to(MOUTH_INSIDE, rgb.shape).copy()
    inner = _over(inner, tooth, upper_teeth)
    inner = _over(inner, tooth * 0.85, lower_teeth)
    _over(rgb, inner, interior)
    shade = 0.85 + 0.15 * np.clip((v - upper_edge) / 0.05, 0, 1)
    upper = _cover(upper_edge - v, px) * _cover(v - mouth_top, px) * within
    _over(rgb, LIP_UPPER * shade[..., None], upper)
    lower_shade = 1.05 - 0.25 * np.clip((v - mouth_bottom) / 0.07, 0, 1)
    lower = _cover(mouth_bottom - v, px) * _cover(v - lower_edge, px) * within
    _over(rgb, LIP_LOWER * lower_shade[..., None], lower)
    sheen = np.exp(-((u / 0.05) ** 2 + ((v - (mouth_bottom + 0.025)) / 0.010) ** 2))
    _over(rgb, np.array([1.0, 0.85, 0.85]), 0.25 * sheen * lower)
    # The lip line darkens where the lips meet at the corners.
    corner = np.exp(-(((np.abs(u) - MOUTH_HALF_WIDTH) / 0.012) ** 2 + ((v - line) / 0.008) ** 2))
    _over(rgb, SKIN_SHADOW * 0.7, 0.5 * corner)


def _hair(u, v, px):
    head = _ellipse_sdf(u, v, 0.0, -0.10, 0.57, 0.72)
    hairline = -0.40 + 0.30 * (u / 0.46) ** 2 + 0.04 * np.sin(u * 9.0)
    above = _cover(v - hairline, px * 3)
    sides = _cover(0.43 - np.abs(u), px * 2) * _cover(v - (0.18 - 0.3 * (np.abs(u) - 0.43)), px * 6)
    return _cover(head, px) * np.maximum(above, sides)


def eye_window(side, supersample=1):
    """(rows, cols) slices of the drawing that hold every pixel the eyelids
    can change; the rest of the head does not depend on `blink`."""
    n = side * supersample

    def span(lo, hi):
        return slice(max(0, int((lo + 1.0) * n / 2.0) - 2), min(n, int((hi + 1.0) * n / 2.0) + 3))

    return span(EYE_Y - 0.08, EYE_Y + 0.06), span(-EYE_X - 0.11, EYE_X + 0.11)


def head_layer(side, supersample=1, blink=0.0, window=None):
    """The head drawn on a transparent crop: premultiplied RGB float [n,n,3]
    and coverage [n,n] in 0..1, n = side * supersample. `blink` closes the
    eyes (0 open, 1 shut). With window = (rows, cols) slices only that part
    is drawn; every pixel is a function of its own position, so the part is
    exactly what the whole drawing holds there."""
    u, v = pixel_coords(side, supersample)
    px = 2.0 / (side * supersample)
    n = side * supersample
    rows, cols = window or (slice(0, n), slice(0, n))
    u, v = u[rows, cols], v[rows, cols]
    rgb = np.zeros(u.shape + (3,))
    alpha = np.zeros(u.shape)

    # Ears, behind everything else.
    for sx in (-1.0, 1.0):
        ear = _cover(_ellipse_sdf(u, v, sx * 0.455, 0.03, 0.055, 0.105), px)
        _over(rgb, SKIN * 0.92, ear)
        inner = _cover(_ellipse_sdf(u, v, sx * 0.465, 0.03, 0.025, 0.06), px)
        _over(rgb, SKIN_SHADOW, 0.5 * inner)
        alpha = np.maximum(alpha, ear)

    # Skin lit from the upper left: a rounded shape reads as a head.
    fsdf = _face_sdf(u, v)
    face = _cover(fsdf, px)
    r2 = np.clip((u / 0.46) ** 2 + (v / 0.66) ** 2, 0, 1)
    nz = np.sqrt(1.0 - r2)
    light = np.clip(0.30 + 0.55 * nz + 0.25 * (-u * 0.6 - v * 0.4), 0.0, 1.15)
    skin = SKIN[None, None, :] * (0.55 + 0.5 * light)[..., None]
    rng = np.random.default_rng(7)
    grain = rng.normal(0.0, 0.008, (n, n))[rows, cols]
    skin = skin * (1.0 + grain)[..., None]
    cheeks = sum(np.exp(-(((u - sx * 0.27) / 0.10) ** 2 + ((v - 0.14) / 0.08) ** 2)) for sx in (-1, 1))
    skin = _over(skin, np.array([0.88, 0.50, 0.48]), 0.22 * cheeks)
    jaw = np.exp(-((fsdf + 0.0) / 0.03) ** 2) * (v > 0.3)
    skin = _over(skin, SKIN_SHADOW, 0.25 * jaw)
    _over(rgb, skin, face)
    alpha = np.maximum(alpha, face)

    for sx in (-1.0, 1.0):
        _draw_brow(rgb, u, v, sx * 0.20, sx, px)
        _draw_eye(rgb, u, v, sx * EYE_X, px, blink)
    _draw_nose(rgb, u, v, px)
    _draw_mouth(rgb, u, v, px)
    chin = np.exp(-((u / 0.10) ** 2 + ((v - 0.58) / 0.04) ** 2))
    _over(rgb, np.array([1.0, 0.85, 0.76]), 0.15 * chin)

    hair = _hair(u, v, px)
    strands = 0.75 + 0.12 * np.sin(u * 120.0 + 6.0 * np.sin(v * 5.0)) + 0.10 * np.sin(u * 37.0 - v * 11.0)
    sheen = np.exp(-(((u + 0.15) / 0.20) ** 2 + ((v + 0.62) / 0.08) ** 2))
    hair_rgb = HAIR[None, None, :] * strands[..., None] + 0.25 * sheen[..., None]
    _over(rgb, hair_rgb, hair)
    alpha = np.maximum(alpha, hair)

    # Colours were composited over black, so rgb is already premultiplied;
    # the clip keeps highlights from exceeding their coverage.
    return np.clip(rgb, 0.0, alpha[..., None]), alpha


def paste_mask(side):
    """The soft paste mask as side x side bytes: 255 over the face, falling
    smoothly to 0 well inside the crop border, so no seam can show."""
    u, v = pixel_coords(side)
    r = np.sqrt((u / 0.60) ** 2 + ((v - 0.06) / 0.74) ** 2)
    t = np.clip((1.0 - r) / 0.28, 0.0, 1.0)
    smooth = t * t * (3.0 - 2.0 * t)
    return np.round(255.0 * smooth).astype(np.uint8)
