"""Lip sync of a rendered talk, measured from its frames and its sound:

    python3 lipsync.py VIDEO [--bundle DIR] [--dark 60] [--pause-db -35]
        [--pause-frames 5] [--max-lag 3] [--csv FILE]

VIDEO is an MP4 made by `dozor talk` from a demo-face bundle: 25 frames per
second, video frame k showing the 640 samples of speech that start at
sample 640 k of its audio track. DIR is that bundle (a directory; default
build/demo/bundle), read for its canvas size, crop size and paste matrices.

Per video frame the opening is the count of dark pixels (luma below --dark)
in one canvas window that holds the mouth of the drawn face in every idle
frame: the lips are lighter, the interior between them dark, so the count
grows as the lips part. Per frame the loudness is the RMS of the frame's
640 samples. Printed: their Pearson correlation, the best over lags of
-max-lag..+max-lag frames (a positive lag means the mouth follows the sound
that many frames late), and the mean opening in pauses (runs of at least
--pause-frames frames quieter than --pause-db below the loud frames) and in
speech (every frame that is not quiet).
"""
import argparse
import json
import os
import sys

import numpy as np

import ffmpeg_cli
from bundle import face, layout

RATE = 16000
FPS = 25
FRAME = RATE // FPS
# Around the mouth in the face's keypoint units (the crop spans [-1, 1]):
# the lips at full opening stay inside, the nostrils (y up to 0.18) and
# the jaw line outside.
MOUTH_BOX_X = face.MOUTH_HALF_WIDTH + 0.07
MOUTH_BOX_Y = (face.MOUTH_Y - 0.12, face.MOUTH_Y + 0.16)
# Loud frames: the level that speech sits at, for the pause threshold.
LOUD_PERCENTILE = 95


def paste_matrices(bundle):
    """(canvas width, height, crop side, [NT, 2, 3] crop-to-canvas matrices
    on that canvas) of a bundle directory."""
    with open(os.path.join(bundle, "manifest.json")) as f:
        manifest = json.load(f)
    w, h, crop = int(manifest["W"]), int(manifest["H"]), int(manifest["crop"])
    m = np.fromfile(layout.member_path(bundle, "M.f32"), "<f4").astype(np.float64)
    if m.size == 0 or m.size % 6:
        raise ValueError(f"{bundle}: the paste matrices hold {m.size} floats, expected 6 per idle frame")
    m = m.reshape(-1, 2, 3)
    # Matrices are authored on the stamp's canvas and scaled to this one.
    m[:, 0, :] *= w / float(manifest.get("M_src_w", w))
    m[:, 1, :] *= h / float(manifest.get("M_src_h", h))
    return w, h, crop, m


def mouth_window(width, height, crop, matrices):
    """(x, y, w, h) of the canvas box that holds the mouth box of every idle
    frame."""
    def pixel(k):
        return (k + 1.0) * crop / 2.0 - 0.5
    x0, x1 = pixel(-MOUTH_BOX_X), pixel(MOUTH_BOX_X)
    y0, y1 = pixel(MOUTH_BOX_Y[0]), pixel(MOUTH_BOX_Y[1])
    corners = np.array([[x0, y0, 1.0], [x1, y0, 1.0], [x0, y1, 1.0], [x1, y1, 1.0]])
    points = np.concatenate([corners @ m.T for m in matrices])
    left = max(0, int(np.floor(points[:, 0].min())))
    top = max(0, int(np.floor(points[:, 1].min())))
    right = min(width, int(np.ceil(points[:, 0].max())) + 1)
    bottom = min(height, int(np.ceil(points[:, 1].max())) + 1)
    if right - left < 2 or bottom - top < 2:
        raise ValueError(f"the mouth lies outside the {width}x{height} canvas")
    # Even sizes: the decoder's crop of a 4:2:0 picture wants them.
    return left, top, (right - left) // 2 * 2, (bottom - top) // 2 * 2


def read_window(video, window):
    """The window of every video frame as uint8 RGB [frames, h, w, 3]."""
    x, y, w, h = window
    raw = ffmpeg_cli.run(ffmpeg_cli.command("-i", video, "-map", "0:v:0", "-vf", f"crop={w}:{h}:{x}:{y}",
                                            "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"))
    size = w * h * 3
    if len(raw) % size:
        raise ValueError(f"{video}: {len(raw)} bytes of {w}x{h} RGB frames is not a whole number of frames")
    return np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3)


def read_speech(video):
    """The first audio track as 16 kHz mono float samples."""
    raw = ffmpeg_cli.run(ffmpeg_cli.command("-i", video, "-map", "0:a:0", "-ac", "1", "-ar", str(RATE),
                                            "-f", "f32le", "-"))
    return np.frombuffer(raw, "<f4")


def openings(frames, dark):
    """Per frame the count of pixels whose BT.601 luma is below `dark`."""
    rgb = frames.astype(np.float32)
    luma = rgb @ np.array([0.299, 0.587, 0.114], np.float32)
    return (luma < dark).sum(axis=(1, 2)).astype(np.float64)


def frame_rms(pcm, count):
    """RMS of the 640 samples of each of `count` frames (zeros past the end)."""
    x = np.zeros(count * FRAME, np.float64)
    n = min(len(pcm), x.size)
    x[:n] = pcm[:n]
    return np.sqrt(np.mean(x.reshape(count, FRAME) ** 2, axis=1))


def correlation(a, b):
    if len(a) < 3 or np.std(a) == 0 or np.std(b) == 0:
        return float("nan")
    return float(np.corrcoef(a, b)[0, 1])


def lagged(opening, rms, lag):
    """Correlation of opening[k] with rms[k - lag] over the frames both have."""
    if lag >= 0:
        return correlation(opening[lag:], rms[:len(rms) - lag])
    return correlation(opening[:lag], rms[-lag:])


def pauses(quiet, min_run):
    """Frames inside runs of at least `min_run` quiet frames."""
    out = np.zeros_like(quiet)
    start = None
    for k, q in enumerate(list(quiet) + [False]):
        if q and start is None:
            start = k
        elif not q and start is not None:
            if k - start >= min_run:
                out[start:k] = True
            start = None
    return out


def measure(video, bundle, dark=60.0, pause_db=-35.0, pause_frames=5, max_lag=3):
    """The figures of one video as a dict, with the per-frame series."""
    width, height, crop, matrices = paste_matrices(bundle)
    window = mouth_window(width, height, crop, matrices)
    opening = openings(read_window(video, window), dark)
    count = len(opening)
    if count < 2 * max_lag + 3:
        raise ValueError(f"{video}: {count} video frames are too few to correlate")
    pcm = read_speech(video)
    rms = frame_rms(pcm, count)
    loud = np.percentile(rms, LOUD_PERCENTILE)
    if loud <= 0:
        raise ValueError(f"{video}: the audio track is silent")
    quiet = rms < loud * 10 ** (pause_db / 20)
    paused = pauses(quiet, pause_frames)
    speaking = ~quiet
    lags = {lag: lagged(opening, rms, lag) for lag in range(-max_lag, max_lag + 1)}
    best = max(lags, key=lambda k: -np.inf if np.isnan(lags[k]) else lags[k])
    return {
        "frames": count, "audio_seconds": len(pcm) / RATE, "window": window,
        "opening": opening, "rms": rms, "lags": lags, "best_lag": best,
        "pause_frames": int(paused.sum()), "speech_frames": int(speaking.sum()),
        "pause_opening": float(opening[paused].mean()) if paused.any() else float("nan"),
        "speech_opening": float(opening[speaking].mean()) if speaking.any() else float("nan"),
    }


def report(r):
    x, y, w, h = r["window"]
    lines = [
        f"  {r['frames']} video frames, {r['audio_seconds']:.2f} s of audio; mouth window {w}x{h} at ({x}, {y})",
        f"  correlation of mouth opening with audio RMS: {r['lags'][0]:.3f} at lag 0",
        f"  best lag: {r['best_lag']:+d} frames ({r['best_lag'] * 1000 // FPS:+d} ms), "
        f"correlation {r['lags'][r['best_lag']]:.3f}",
        "  by lag: " + " ".join(f"{k:+d}:{v:.3f}" for k, v in r["lags"].items()),
        f"  mean opening (dark pixels): pauses {r['pause_opening']:.1f} ({r['pause_frames']} frames), "
        f"speech {r['speech_opening']:.1f} ({r['speech_frames']} frames)",
    ]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="lipsync", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("video", help="MP4 from dozor talk")
    ap.add_argument("--bundle", default="build/demo/bundle", help="the bundle it was rendered from")
    ap.add_argument("--dark", type=float, default=60.0, help="luma (0..255) below which a pixel is dark")
    ap.add_argument("--pause-db", type=float, default=-35.0,
                    help="frames this far below the loud frames' RMS are quiet (default -35)")
    ap.add_argument("--pause-frames", type=int, default=5, help="shortest run of quiet frames that is a pause")
    ap.add_argument("--max-lag", type=int, default=3, help="lags searched, in frames either way")
    ap.add_argument("--csv", help="also write frame, opening and RMS per frame to this file")
    args = ap.parse_args(argv)
    if args.max_lag < 0 or args.pause_frames < 1:
        ap.error("--max-lag must not be negative and --pause-frames must be at least 1")
    try:
        r = measure(args.video, args.bundle, args.dark, args.pause_db, args.pause_frames, args.max_lag)
    except (ValueError, OSError, RuntimeError, KeyError) as e:
        print(f"lipsync: {e}", file=sys.stderr)
        return 1
    print(f"{args.video}:")
    print(report(r))
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("frame,opening,rms\n")
            for k, (o, s) in enumerate(zip(r["opening"], r["rms"])):
                f.write(f"{k},{o:.0f},{s:.6f}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
