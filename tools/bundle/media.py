"""Movies and JPEG frames through the ffmpeg CLI, fed raw RGB frames on
standard input so that no frame list is held in memory."""
import os
import shutil
import subprocess
import tempfile

import movies

FPS = 25


def _ffmpeg_rgb_input(width, height):
    return ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
            "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}", "-r", str(FPS), "-i", "-"]


def _run(cmd, frames, count):
    """Runs ffmpeg, writing `count` uint8 [h, w, 3] frames from `frames` to
    its standard input."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    written = 0
    try:
        for frame in frames:
            proc.stdin.write(frame.tobytes())
            written += 1
        proc.stdin.close()
    except BrokenPipeError:
        pass
    err = proc.stderr.read().decode(errors="replace")
    if proc.wait() != 0:
        raise RuntimeError(f"ffmpeg failed ({' '.join(cmd)}): {err.strip()}")
    if written != count:
        raise RuntimeError(f"ffmpeg was fed {written} frames, expected {count}")


def jpeg_frames(frames, count, width, height):
    """{"frame_%06d.jpg" name: bytes}, numbered from 0, at quality 2."""
    tmp = tempfile.mkdtemp(prefix="bundle_jpeg_")
    try:
        _run(_ffmpeg_rgb_input(width, height) +
             ["-q:v", "2", "-start_number", "0", os.path.join(tmp, "frame_%06d.jpg")], frames, count)
        names = sorted(os.listdir(tmp))
        if len(names) != count:
            raise RuntimeError(f"ffmpeg wrote {len(names)} JPEG frames, expected {count}")
        out = {}
        for n in names:
            with open(os.path.join(tmp, n), "rb") as f:
                out[n] = f.read()
        return out
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def movie(frames, count, width, height, codec, container):
    """The frames encoded as H.264 or HEVC, 4:2:0, 25 fps, in an mp4 or mov
    container; returns the file's bytes."""
    if codec not in movies.CODECS:
        raise ValueError(f"unknown codec {codec!r}")
    if width % 2 or height % 2:
        raise ValueError(f"4:2:0 movies need even sizes, got {width}x{height}")
    fd, tmp = tempfile.mkstemp(prefix="bundle_movie_", suffix="." + container)
    os.close(fd)
    try:
        extra = ["-tag:v", "hvc1"] if codec == "hevc" else []
        _run(_ffmpeg_rgb_input(width, height) +
             [*movies.CODECS[codec], "-pix_fmt", "yuv420p", *extra, "-f", container, tmp], frames, count)
        with open(tmp, "rb") as f:
            return f.read()
    finally:
        os.unlink(tmp)
