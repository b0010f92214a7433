"""Seed inputs for the fuzz harnesses: a few valid containers, manifests,
renderer graphs and tiny movies."""
import argparse
import os

import graphs
from bundle.pkv import VERSION, container_bytes
from movies import make_movie


def pkv(members, version=VERSION):
    """A container of (name, bytes) pairs in the order given: not sorted by
    name, which the reader must not rely on."""
    return container_bytes(members, version=version, sort=False)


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
            "two": pkv([("manifest.json", MANIFEST), ("drive/xs.f32", b"\0" * 12)]),
            "synthetic": pkv([("manifest.json", b'{"_pkv_synthetic_manifest": 1}')]),
            "v1": pkv([("a", b"b")], version=1),
        },
        "fuzz_manifest": {
            "good": MANIFEST,
            "stampless": MANIFEST.replace(b'"M_src_w"', b'"x"'),
            "escaped": b'{"a\\"b": "c\\\\", "NT": [1, {"NT": 2}]}',
        },
        "fuzz_onnx": onnx_seeds,
        "fuzz_a2x_meta": {
            "meta": b'{"h": 256, "window": 1, "left": 4, "layers": 2, "width": true, "silence_prime": 40}',
            "keyed": b'width\n{"width": false, "h": -7}',
            "truncated": b'{"h": ',
            "nested": b'{"x": {"left": 99999999999999999999}, "left": 3}',
        },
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
