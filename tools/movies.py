"""Small test movies made with the ffmpeg CLI: an animated test pattern with an
exact frame count, H.264 or HEVC, 25 frames per second, 4:2:0 unless asked
otherwise.

The movies carry no colour tags beyond what the encoder writes by itself, so
a decoder that falls back to BT.601 and the range of the pixel format reads
them the same way as the ffmpeg CLI does.

Usage: movies.py OUT --codec h264 --size 64x48 --frames 5 [--faststart] [--pix-fmt yuv444p]
"""
import argparse
import sys

import ffmpeg_cli

CODECS = {
    "h264": ["-c:v", "libx264", "-preset", "veryfast"],
    # x265 3.5's cuTree writes past a heap buffer for frames this small (seen
    # under valgrind at 16x16 and 48x48) and now and then aborts; without it
    # the encoder is clean.
    "hevc": ["-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=error:cutree=0"],
}


# yuvj420p is 4:2:0 flagged full range in the bitstream.
PIX_FMTS = ("yuv420p", "yuvj420p", "yuv422p", "yuv444p")


def make_movie(out, codec="h264", width=64, height=48, frames=5, faststart=False,
               pattern="testsrc2", pix_fmt="yuv420p", ffmpeg="ffmpeg"):
    """Writes `frames` frames of `pattern` at width x height to `out`."""
    if codec not in CODECS:
        raise ValueError(f"unknown codec {codec!r} (known: {', '.join(CODECS)})")
    if pix_fmt not in PIX_FMTS:
        raise ValueError(f"unknown pixel format {pix_fmt!r} (known: {', '.join(PIX_FMTS)})")
    faststart_args = ["-movflags", "+faststart"] if faststart else []
    ffmpeg_cli.run(ffmpeg_cli.command(
        "-f", "lavfi", "-i", f"{pattern}=size={width}x{height}:rate=25",
        "-frames:v", str(frames), *CODECS[codec], "-pix_fmt", pix_fmt, *faststart_args, out,
        ffmpeg=ffmpeg))


def _size(text):
    w, _, h = text.partition("x")
    return int(w), int(h)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", help="movie to write; the extension picks the container")
    ap.add_argument("--codec", choices=sorted(CODECS), default="h264")
    ap.add_argument("--size", type=_size, default=(64, 48), help="WxH")
    ap.add_argument("--frames", type=int, default=5)
    ap.add_argument("--faststart", action="store_true",
                    help="index at the front (mp4/mov), so a truncated file still opens")
    ap.add_argument("--pattern", default="testsrc2", help="lavfi source (testsrc2, mandelbrot, ...)")
    ap.add_argument("--pix-fmt", choices=PIX_FMTS, default="yuv420p")
    args = ap.parse_args(argv)
    try:
        make_movie(args.out, args.codec, args.size[0], args.size[1], args.frames,
                   args.faststart, args.pattern, args.pix_fmt)
    except RuntimeError as e:
        print(f"movies: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
