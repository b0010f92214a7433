"""Writes the speech-to-motion networks and tables into one directory:

    python3 -m audio --out DIR [--h 16] [--window 1] [--left 4] [--layers 2]
        [--width] [--silence-prime N] [--pos-rows 400] [--lt-dynamic]
        [--pair current|legacy|none] [--seed N] [--nt 4] [--mark-rows]
        [--current-names]

DIR receives the full speech encoder "w2v.onnx", the short-window pair
("audio_encoder_fp16_window_trunk.onnx" and "..._head.onnx", or with
--pair legacy "w2v_trunk32.onnx" and "w2v_head32.onnx"), the streaming
session's "a2x_meta.json", "a2x_pos.f32", "a2x_norm.f32", "xs_target.bin",
"a2x_enc_stream.onnx" and "a2x_dec.onnx" (with --current-names the members
that have another name are written under it), and "fca_stream.onnx". The
defaults make a small, fast set for tests; the demo bundle uses h 256.
--mark-rows adds 0.001 * v to every value of idle row v, so that a test can
tell the rows apart (the drawn head has the same keypoints in every frame).
"""
import argparse
import sys

import numpy as np

from bundle import drive, layout

from . import members


def main(argv=None):
    ap = argparse.ArgumentParser(prog="audio", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="output directory (created when missing)")
    d = members.TEST_STREAM
    ap.add_argument("--h", type=int, default=d.h, help=f"encoder width and decoder state (default {d.h})")
    ap.add_argument("--window", type=int, default=d.window,
                    help=f"look-ahead frames per encoder layer (default {d.window})")
    ap.add_argument("--left", type=int, default=d.left, help=f"look-back frames per encoder layer (default {d.left})")
    ap.add_argument("--layers", type=int, default=d.layers, help=f"encoder layers (default {d.layers})")
    ap.add_argument("--width", action="store_true", help="the encoder also writes the per-frame \"wn\" output")
    ap.add_argument("--silence-prime", type=int, default=d.silence_prime,
                    help=f"meta silence_prime (default {d.silence_prime})")
    ap.add_argument("--pos-rows", type=int, default=d.pos_rows,
                    help=f"rows of the positional table (default {d.pos_rows})")
    ap.add_argument("--lt-dynamic", action="store_true", help="the trunk declares its time length symbolic")
    ap.add_argument("--pair", choices=("current", "legacy", "none"), default="current",
                    help="names of the short-window pair, or none to leave it out")
    ap.add_argument("--seed", type=int, default=0, help="seed of every network (default 0)")
    ap.add_argument("--nt", type=int, default=4, help="idle keypoint rows in xs_target.bin (default 4)")
    ap.add_argument("--mark-rows", action="store_true", help="make the idle rows differ (see above)")
    ap.add_argument("--current-names", action="store_true", help="current-layout member names")
    args = ap.parse_args(argv)
    if args.nt < 1:
        ap.error(f"--nt must be at least 1, got {args.nt}")

    stream = members.Stream(h=args.h, window=args.window, left=args.left, layers=args.layers,
                            width=args.width, silence_prime=args.silence_prime, pos_rows=args.pos_rows)
    motions = drive.speech_motions()
    keypoints = drive.canvas_keypoints(args.nt)
    if args.mark_rows:
        keypoints = keypoints + (0.001 * np.arange(args.nt, dtype=np.float32))[:, None, None]
    try:
        files = members.speech_encoder_files(args.seed, args.pair, args.lt_dynamic)
        bundle_files = members.stream_members(stream, motions, keypoints, args.seed, args.seed)
        bundle_files.update(members.chunk_members(motions, args.seed, args.seed))
        names = "current" if args.current_names else "legacy"
        files.update({layout.stored_name(k, names): v for k, v in bundle_files.items()})
        members.write_files(files, args.out)
    except (ValueError, OSError) as e:
        print(f"audio: {e}", file=sys.stderr)
        return 1
    print(f"{args.out}: {', '.join(sorted(files))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
