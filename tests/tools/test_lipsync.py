"""tools/lipsync.py on videos whose lip sync is known: a dark patch in the
mouth window grows and shrinks with an envelope, and a tone follows the same
envelope some frames earlier or later. Encoded by the ffmpeg CLI as H.264 +
AAC, as dozor talk writes them.

    PYTHONPATH=tools python3 tests/tools/test_lipsync.py
"""
import contextlib
import io
import json
import os
import tempfile
import unittest

import numpy as np

import ffmpeg_cli
import lipsync

W, H, CROP = 320, 240, 128
OFFSET = (96.0, 56.0)    # where the crop's top left corner sits on the canvas
FRAMES = 100


def write_bundle(directory):
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        json.dump({"W": W, "H": H, "crop": CROP, "M_src_w": W, "M_src_h": H}, f)
    m = np.array([[1.0, 0.0, OFFSET[0]], [0.0, 1.0, OFFSET[1]]], "<f4")
    np.stack([m, m]).tofile(os.path.join(directory, "M.f32"))


def envelope(seed=0):
    """Syllables of random height in phrases, with silent pauses between."""
    rng = np.random.default_rng(seed)
    e = np.zeros(FRAMES)
    k = 5
    while k < FRAMES - 10:
        for _ in range(int(rng.integers(3, 6))):
            n = int(rng.integers(3, 6))
            e[k:k + n] = rng.uniform(0.4, 1.0) * np.sin(np.linspace(0, np.pi, n + 2)[1:-1])
            k += n + 1
        k += int(rng.integers(8, 12))
    return e


def write_video(path, mouth, loudness, directory):
    """A grey canvas with a dark patch in the mouth window, wide as `mouth`
    (0..1) says, and a 440 Hz tone as loud as `loudness` says, per frame."""
    x, y, w, h = lipsync.mouth_window(W, H, CROP, lipsync.paste_matrices(directory)[3])
    frames = np.full((FRAMES, H, W, 3), 200, np.uint8)
    for k, m in enumerate(mouth):
        half = int(round(m * (w // 2 - 1)))
        if half > 0:
            frames[k, y + 2:y + h - 2, x + w // 2 - half:x + w // 2 + half] = 20
    video = os.path.join(directory, "frames.rgb")
    frames.tofile(video)
    t = np.arange(FRAMES * lipsync.FRAME) / lipsync.RATE
    pcm = 0.4 * np.repeat(loudness, lipsync.FRAME) * np.sin(2 * np.pi * 440 * t)
    audio = os.path.join(directory, "speech.f32")
    pcm.astype("<f4").tofile(audio)
    ffmpeg_cli.run(ffmpeg_cli.command(
        "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{W}x{H}", "-r", str(lipsync.FPS), "-i", video,
        "-f", "f32le", "-ar", str(lipsync.RATE), "-ac", "1", "-i", audio,
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", path))


class LipSync(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        write_bundle(self.dir.name)

    def test_finds_the_lag_and_the_pauses(self):
        e = envelope()
        # (name, frames the mouth is late; negative: early)
        for name, lag in (("in_step", 0), ("mouth_late", 2), ("mouth_early", -1)):
            with self.subTest(name):
                video = os.path.join(self.dir.name, f"{name}.mp4")
                write_video(video, np.roll(e, lag), e, self.dir.name)
                r = lipsync.measure(video, self.dir.name)
                self.assertEqual(r["frames"], FRAMES)
                self.assertEqual(r["best_lag"], lag, r["lags"])
                self.assertGreater(r["lags"][lag], 0.9, r["lags"])
                # A late mouth is still open in the first frames of a pause.
                self.assertLess(r["pause_opening"], 0.5 * r["speech_opening"])
                self.assertGreater(r["pause_frames"], 10)

    def test_refuses_what_it_cannot_measure(self):
        video = os.path.join(self.dir.name, "talk.mp4")
        write_video(video, envelope(), envelope(), self.dir.name)
        # (name, damage, input, a word of the message); in order, each
        # damage stays.
        cases = (
            ("not a video", lambda: None, os.path.join(self.dir.name, "manifest.json"), "ffmpeg"),
            ("no paste matrices", lambda: os.remove(os.path.join(self.dir.name, "M.f32")), video, "M.f32"),
        )
        for name, damage, path, word in cases:
            with self.subTest(name):
                damage()
                err = io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertEqual(lipsync.main([path, "--bundle", self.dir.name]), 1)
                self.assertIn(word, err.getvalue())


if __name__ == "__main__":
    unittest.main()
