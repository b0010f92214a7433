"""Writes avatar bundles for the tests and the demo.

    python3 -m bundle build OUT [--nt 3] [--crop 64] [--size 160x120] [--frames 4]
        [--legacy-names | --current-names] [--canvas jpeg|movie|both|none]
        [--prior raw|hevc|both|none] [--fs-red] [--model KEY[=GRAPH|=@FILE]]...
        [--omit MEMBER]... [--truncate MEMBER:N]... [--append MEMBER:N]...
        [--set KEY=JSON]... [--unset KEY]... [--stamp WxH] [--container] [--replace]
        [--a2x | --no-a2x] [--a2x-set KEY=VALUE]... [--fca | --no-fca]
        [--w2v-dir DIR | --no-w2v]
    python3 -m bundle demo OUT [same options; defaults: 60 frames of 1920x1080,
        crop 512, 250 drive rows, models b1, render and b24_fp32 = the reference director,
        --a2x (h 256, window 2, left 4, layers 2, wn, silence_prime 50), --fca,
        --w2v-dir OUT/../w2v]
    python3 -m bundle preview BUNDLE_DIR OUT_DIR [--key b1] [--rows R ...]

OUT is a directory, or with --container a single container file. MEMBER is
a logical or stored member name; one ending in "/" names every member below
it (e.g. target_frames/). GRAPH is a name from tools/graphs (director,
featsynth, gs_nearest, ...); the model's batch comes from the key (b24 -> 24).

--a2x adds the streaming audio session's members (a2x_meta.json, a2x_pos.f32,
a2x_norm.f32, xs_target.bin, a2x_enc_stream.onnx, a2x_dec.onnx; the last three
under their current names with --current-names); for build it is small (h 16,
window 1, left 4, layers 2, no wn) unless --a2x-set changes h, window, left,
layers, width (true/false), silence_prime or pos_rows. --fca adds the chunked
audio decoder fca_stream.onnx. Both read the speech encoder, which is no
bundle member: --w2v-dir writes it there as w2v.onnx with its short-window
pair audio_encoder_fp16_window_trunk.onnx and ..._head.onnx. The demo writes
it to a directory "w2v" beside OUT (build/demo/w2v for build/demo/bundle):
point W2V_ONNX at its w2v.onnx.
"""
import argparse
import dataclasses
import json
import os
import sys
import time

from audio import members as audio_members

from . import builder, preview


def _size(text):
    w, sep, h = text.partition("x")
    if not sep:
        raise argparse.ArgumentTypeError(f"expected WxH, got {text!r}")
    return int(w), int(h)


def _member_count(text):
    name, sep, n = text.rpartition(":")
    if not sep or not name:
        raise argparse.ArgumentTypeError(f"expected MEMBER:N, got {text!r}")
    return name, int(n)


def _key_value(text):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE, got {text!r}")
    try:
        return key, json.loads(value)
    except json.JSONDecodeError:
        return key, value


def _model(text):
    key, sep, source = text.partition("=")
    if not key:
        raise argparse.ArgumentTypeError(f"expected KEY[=GRAPH|=@FILE], got {text!r}")
    return key, source if sep else "director"


def _a2x_setting(text):
    key, sep, value = text.partition("=")
    fields = [f.name for f in dataclasses.fields(audio_members.TEST_STREAM)]
    if not sep or key not in fields:
        raise argparse.ArgumentTypeError(f"expected KEY=VALUE with KEY one of {', '.join(fields)}, got {text!r}")
    if key == "width":
        if value not in ("true", "false"):
            raise argparse.ArgumentTypeError(f"width is true or false, got {value!r}")
        return key, value == "true"
    return key, int(value)


def _bundle_options(p, d):
    p.add_argument("out", help="bundle directory, or the container file with --container")
    p.add_argument("--nt", type=int, default=d.nt, help=f"canvas frames (default {d.nt})")
    p.add_argument("--crop", type=int, default=d.crop, help=f"crop side (default {d.crop})")
    p.add_argument("--size", type=_size, default=(d.width, d.height),
                   help=f"canvas WxH (default {d.width}x{d.height})")
    p.add_argument("--frames", type=int, default=d.frames, help=f"drive rows (default {d.frames})")
    p.add_argument("--agent", default=d.agent)
    names = p.add_mutually_exclusive_group()
    names.add_argument("--legacy-names", dest="layout", action="store_const", const="legacy")
    names.add_argument("--current-names", dest="layout", action="store_const", const="current")
    p.set_defaults(layout=d.layout)
    p.add_argument("--canvas", choices=builder.CANVAS_MODES, default=d.canvas,
                   help="canvas frames as JPEGs, as the H.264 movie, both or neither")
    p.add_argument("--prior", choices=builder.PRIOR_MODES, default=d.prior,
                   help="warp prior as raw halves, as the HEVC movie, both or neither")
    p.add_argument("--fs-red", action="store_true", default=d.fs_red, help="write fs_red.f16")
    p.add_argument("--model", type=_model, action="append", default=None,
                   help="renderer model KEY[=GRAPH|=@FILE] (repeatable)")
    p.add_argument("--no-model", action="store_true", help="write no renderer model")
    p.add_argument("--stamp", type=_size, default=d.stamp,
                   help="canvas WxH the paste matrices are authored on (default: the canvas)")
    p.add_argument("--still", action="store_true", help="no idle head motion")
    p.add_argument("--blink", dest="blink", action="store_true", default=d.blink)
    p.add_argument("--no-blink", dest="blink", action="store_false")
    p.add_argument("--seed", type=int, default=d.seed, help="seed of the drive rhythm and features")
    p.add_argument("--model-seed", type=int, default=d.model_seed,
                   help="seed of the models' weights (default: --seed)")
    p.add_argument("--omit", action="append", default=[], metavar="MEMBER")
    p.add_argument("--truncate", type=_member_count, action="append", default=[], metavar="MEMBER:N",
                   help="keep only the first N bytes of MEMBER")
    p.add_argument("--append", type=_member_count, action="append", default=[], metavar="MEMBER:N",
                   help="add N zero bytes to MEMBER")
    p.add_argument("--set", type=_key_value, action="append", default=[], metavar="KEY=JSON",
                   help="set a manifest key (a value that is not JSON is a string)")
    p.add_argument("--unset", action="append", default=[], metavar="KEY", help="drop a manifest key")
    p.add_argument("--container", action="store_true", help="write one container file")
    p.add_argument("--replace", action="store_true", help="replace an existing OUT")
    a2x = p.add_mutually_exclusive_group()
    a2x.add_argument("--a2x", dest="a2x", action="store_true", default=d.a2x is not None,
                     help="write the streaming audio session's members")
    a2x.add_argument("--no-a2x", dest="a2x", action="store_false")
    p.add_argument("--a2x-set", type=_a2x_setting, action="append", default=[], metavar="KEY=VALUE",
                   help="change one value of the streaming session (h, window, left, layers, ...); "
                        "implies --a2x")
    fca = p.add_mutually_exclusive_group()
    fca.add_argument("--fca", dest="fca", action="store_true", default=d.fca,
                     help="write the chunked audio decoder fca_stream.onnx")
    fca.add_argument("--no-fca", dest="fca", action="store_false")
    w2v = p.add_mutually_exclusive_group()
    w2v.add_argument("--w2v-dir", default=None, metavar="DIR",
                     help="write the speech encoder and its short-window pair into DIR")
    w2v.add_argument("--no-w2v", action="store_true", help="write no speech encoder")


def _options(args, defaults):
    models = () if args.no_model else tuple(args.model) if args.model else defaults.models
    a2x = None
    if args.a2x or args.a2x_set:
        a2x = dataclasses.replace(defaults.a2x or audio_members.TEST_STREAM, **dict(args.a2x_set))
    return builder.Options(
        nt=args.nt, crop=args.crop, width=args.size[0], height=args.size[1], frames=args.frames,
        agent=args.agent, layout=args.layout, canvas=args.canvas, prior=args.prior,
        fs_red=args.fs_red, models=models, stamp=args.stamp, idle=not args.still, blink=args.blink,
        seed=args.seed, model_seed=args.model_seed, omit=tuple(args.omit), truncate=tuple(args.truncate),
        append=tuple(args.append), set_keys=tuple(args.set), unset_keys=tuple(args.unset), a2x=a2x,
        fca=args.fca)


def _speech_dir(args):
    """Where the speech encoder goes: --w2v-dir, or for the demo a "w2v"
    directory beside the bundle."""
    if args.no_w2v:
        return None
    if args.w2v_dir or args.command != "demo":
        return args.w2v_dir
    return os.path.join(os.path.dirname(os.path.abspath(args.out.rstrip("/") or args.out)), "w2v")


def main(argv=None):
    ap = argparse.ArgumentParser(prog="bundle", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    test_defaults = builder.Options()
    demo_defaults = builder.demo_options()
    _bundle_options(sub.add_parser("build", help="a small bundle for tests"), test_defaults)
    _bundle_options(sub.add_parser("demo", help="the demo avatar"), demo_defaults)
    pv = sub.add_parser("preview", help="render drive rows with the numpy director into PNGs")
    pv.add_argument("bundle", help="bundle directory")
    pv.add_argument("out", help="directory for the PNGs")
    pv.add_argument("--key", default="b1", help="model key (default b1)")
    pv.add_argument("--rows", type=int, nargs="*", help="drive rows (default: rest, middle, widest)")
    args = ap.parse_args(argv)

    try:
        if args.command == "preview":
            report = preview.preview(args.bundle, args.out, args.key, args.rows)
            print(json.dumps(report, indent=2))
            return 0
        defaults = test_defaults if args.command == "build" else demo_defaults
        start = time.monotonic()
        speech_dir = _speech_dir(args)
        members = builder.build(_options(args, defaults), args.out, args.container, args.replace, speech_dir)
        print(f"{args.out}: {len(members)} members in {time.monotonic() - start:.1f} s"
              + (f"; speech encoder in {speech_dir}" if speech_dir else ""))
    except (ValueError, OSError, RuntimeError) as e:
        print(f"bundle: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
