"""Idle drive rows: per row a canvas frame, the source keypoints of that
frame's face and driving keypoints whose lips open and close in the rhythm
of speech (syllables at about 4.5 per second at 25 rows per second, grouped
into phrases with pauses between them).

Mouth opening works through the director's motion field: an output pixel
near a driving keypoint reads the source near the matching source keypoint.
Raising the upper lip keypoints and lowering the lower ones therefore pulls
the lips apart and magnifies the mouth interior between them.
"""
import numpy as np

from . import face

# Lip displacement at full opening, in keypoint units (the crop spans 2).
# The field sums overlapping Gaussians, so the lips move about 2.5 times
# this far; these values open the mouth by roughly a tenth of the crop
# without folding the field (its Jacobian stays above 0.3).
UPPER_LIFT = 0.025
LOWER_DROP = 0.035
CORNER_PULL = 0.008
BROW_LIFT = 0.012
# What speech adds to the opening: the chin follows the lower lip a little,
# and the corners move apart for spread vowels (together for rounded ones).
JAW_DROP = 0.015
CORNER_SPREAD = 0.012
# Most closed: the lips press slightly together between syllables.
CLOSED = -0.3


def speech_openness(rows, seed=0):
    """Mouth opening per row in [CLOSED, 1]: 0 at rest, 1 wide open."""
    rng = np.random.default_rng(seed)
    open_ = np.zeros(rows)
    r = int(rng.integers(4, 9))                 # start from rest
    while r < rows:
        for _ in range(int(rng.integers(5, 13))):  # syllables in a phrase
            length = int(rng.integers(4, 8))
            peak = rng.uniform(0.45, 1.0)
            shape = np.sin(np.linspace(0.0, np.pi, length + 2)[1:-1]) * peak
            end = min(rows, r + length)
            open_[r:end] = shape[:end - r]
            r = end
            if r >= rows:
                break
            # A consonant between syllables: a closure (m, b, p) or a
            # narrowing.
            gap = int(rng.integers(1, 3))
            open_[r:min(rows, r + gap)] = CLOSED if rng.random() < 0.3 else rng.uniform(-0.1, 0.2)
            r += gap
        r += int(rng.integers(8, 18))           # pause between phrases
    # Lips do not jump from one frame to the next.
    smooth = np.convolve(np.pad(open_, 1, mode="edge"), [0.25, 0.5, 0.25], mode="valid")
    smooth[:2] = 0.0
    smooth[-2:] = 0.0
    return smooth


def driving_keypoints(source, openness, emphasis=0.0):
    """The driving keypoints [21, 3] for one row: the source with the lips
    moved by `openness` and the brows lifted by `emphasis` (0..1)."""
    kd = np.array(source, np.float32, copy=True)
    for r in face.UPPER_LIP_ROWS:
        kd[r, 1] -= openness * UPPER_LIFT
    for r in face.LOWER_LIP_ROWS:
        kd[r, 1] += openness * LOWER_DROP
    left, right = face.CORNER_ROWS
    kd[left, 0] += max(openness, 0.0) * CORNER_PULL
    kd[right, 0] -= max(openness, 0.0) * CORNER_PULL
    for r in face.BROW_ROWS:
        kd[r, 1] -= emphasis * BROW_LIFT
    return kd


def speech_motions():
    """The keypoint deltas [3, 21, 3] of one unit of each motion the audio
    models drive: opening (the lips apart exactly as driving_keypoints opens
    them, the chin following), spreading (corners apart; a negative amount
    rounds the lips) and emphasis (brows up, as on the idle drive's strongest
    syllables)."""
    src = face.keypoints()
    opening = driving_keypoints(src, 1.0) - src
    for r in face.CHIN_ROWS:
        opening[r, 1] += JAW_DROP
    spreading = np.zeros_like(src)
    left, right = face.CORNER_ROWS
    spreading[left, 0] -= CORNER_SPREAD
    spreading[right, 0] += CORNER_SPREAD
    emphasis = driving_keypoints(src, 0.0, 1.0) - src
    return np.stack([opening, spreading, emphasis]).astype(np.float32)


def canvas_keypoints(nt):
    """The source keypoints of each canvas frame [nt, 21, 3]: the head is
    drawn the same in every frame and only its paste matrix moves, so every
    frame has the drawn face's keypoints."""
    return np.broadcast_to(face.keypoints(), (nt, len(face.KEYPOINTS), 3)).astype(np.float32)


def idle_drive(rows, nt, seed=0):
    """(xs [rows, 21, 3], xd [rows, 21, 3], si [rows]) for `rows` drive rows
    that walk the canvas frames in order and loop."""
    openness = speech_openness(rows, seed)
    # Brows lift a little on the strongest syllables.
    emphasis = np.clip((openness - 0.75) / 0.25, 0.0, 1.0)
    si = (np.arange(rows) % nt).astype(np.int32)
    xs = canvas_keypoints(nt)[si]
    xd = np.stack([driving_keypoints(s, o, e) for s, o, e in zip(xs, openness, emphasis)]) if rows else \
        np.zeros(xs.shape, np.float32)
    return xs, xd.astype(np.float32), si
