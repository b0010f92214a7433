"""Seed inputs for the fuzz harnesses: a few valid containers, manifests,
renderer graphs and tiny movies."""
import argparse
import os
import struct

import graphs
from movies import make_movie


def pkv(members, version=2):
    head = b"PKV\0" + struct.pack("<HH", version, len(members))
    offset = len(head) + sum(2 + len(n) + 16 for n, _ in members)
    table, payload = b"", b""
    for name, data in members:
        table += struct.pack("<H", len(name)) + name + struct.pack("<QQ", offset + len(payload), len(data))
        payload += data
    return head + table + payload


MANIFEST = (b'{"format": "le-bundle-v0", "agent": "a", "NT": 2, "H": 8, "W": 8, "crop": 4, '
            b'"amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 1, "M_src_w": 8, "M_src_h": 8, '
            b'"dorurav": {"NT": 3, "W": [1, 2]}, "P_hevc": "P_hevc.mov"}')


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("out", help="directory that receives one sub-directory per harness")
    args = ap.parse_args()
    onnx_seeds = {name: graphs.build(name, 1, 16).SerializeToString()
                  for name in ("director", "featsynth", "two_cubic", "exit_to_add", "cone_escape")}
    onnx_seeds["head_resize"] = graphs.build("head_resize", 1, 8).SerializeToString()
    seeds = {
        "fuzz_pkv": {
            "empty": pkv([]),
            "two": pkv([(b"manifest.json", MANIFEST), (b"drive/xs.f32", b"\0" * 12)]),
            "synthetic": pkv([(b"manifest.json", b'{"_pkv_synthetic_manifest": 1}')]),
            "v1": pkv([(b"a", b"b")], version=1),
        },
        "fuzz_manifest": {
            "good": MANIFEST,
            "stampless": MANIFEST.replace(b'"M_src_w"', b'"x"'),
            "escaped": b'{"a\\"b": "c\\\\", "NT": [1, {"NT": 2}]}',
        },
        "fuzz_onnx": onnx_seeds,
    }
    for harness, files in seeds.items():
        d = os.path.join(args.out, harness)
        os.makedirs(d, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
    # Made by the ffmpeg CLI; 16x16 and 2 frames, as fuzz_moviedec decodes them.
    d = os.path.join(args.out, "fuzz_moviedec")
    os.makedirs(d, exist_ok=True)
    for codec, ext in (("h264", "mp4"), ("hevc", "mov")):
        make_movie(os.path.join(d, f"{codec}.{ext}"), codec, 16, 16, 2)


if __name__ == "__main__":
    main()
