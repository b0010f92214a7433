"""Writes reference graphs: python3 -m graphs --out DIR [--crop S] [--batch B] [NAME ...]

Each graph NAME goes to DIR/NAME.onnx; without names, every graph is written.
"""
import argparse
import os
import sys

from .director import build, names, save


def main(argv=None):
    ap = argparse.ArgumentParser(prog="graphs", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="output directory (created when missing)")
    ap.add_argument("--batch", type=int, default=1, help="frames per call B (default 1)")
    ap.add_argument("--crop", type=int, default=64, help="crop side S (default 64; 512 for the demo)")
    ap.add_argument("--seed", type=int, default=0, help="parameter seed (default 0)")
    ap.add_argument("--list", action="store_true", help="print the graph names and exit")
    ap.add_argument("names", nargs="*", help="graphs to write (default: all)")
    args = ap.parse_args(argv)
    if args.list:
        print("\n".join(names()))
        return 0
    wanted = args.names or names()
    unknown = [n for n in wanted if n not in names()]
    if unknown:
        ap.error(f"unknown graph(s) {', '.join(unknown)}; known: {', '.join(names())}")
    os.makedirs(args.out, exist_ok=True)
    for name in wanted:
        path = os.path.join(args.out, name + ".onnx")
        tmp = path + ".tmp"
        save(build(name, args.batch, args.crop, args.seed), tmp)
        os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
