"""Movies and JPEG frames through the ffmpeg CLI, fed raw RGB frames on
standard input so that no frame list is held in memory."""
import os
import shutil
import tempfile

import ffmpeg_cli
import movies

FPS = 25


def _encode(frames, count, width, height, *output):
    """Runs ffmpeg on `count` uint8 [h, w, 3] frames from `frames`, raw RGB
    on its standard input, with `output` as the rest of its command line."""
    cmd = ffmpeg_cli.command("-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{width}x{height}",
                             "-r", str(FPS), "-i", "-", *output)
    written = ffmpeg_cli.feed(cmd, (frame.tobytes() for frame in frames))
    if written != count:
        raise RuntimeError(f"ffmpeg was fed {written} frames, expected {count}")


def jpeg_frames(frames, count, width, height):
    """The frames as JPEG files' bytes, in order, at quality 2."""
    tmp = tempfile.mkdtemp(prefix="bundle_jpeg_")
    try:
        _encode(frames, count, width, height,
                "-q:v", "2", "-start_number", "0", os.path.join(tmp, "frame_%06d.jpg"))
        names = sorted(os.listdir(tmp))
        if len(names) != count:
            raise RuntimeError(f"ffmpeg wrote {len(names)} JPEG frames, expected {count}")
        out = []
        for n in names:
            with open(os.path.join(tmp, n), "rb") as f:
                out.append(f.read())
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
        _encode(frames, count, width, height,
                *movies.CODECS[codec], "-pix_fmt", "yuv420p", *extra, "-f", container, tmp)
        with open(tmp, "rb") as f:
            return f.read()
    finally:
        os.unlink(tmp)
