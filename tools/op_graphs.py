"""Single-node and small ONNX graphs for the custom operators and their
oracles: ONNX Runtime's own GridSample, the unfused director warp block and a
float Conv, each beside the graph that runs the custom operator instead.

    python3 op_graphs.py suite --out DIR           # every graph the tests use
    python3 op_graphs.py gridsample --out g.onnx [--fast]
    python3 op_graphs.py warp --out w.onnx [--fused]
    python3 op_graphs.py conv --out c.onnx [--int8] [--strides 1 1]
        [--pads 1 1 1 1] [--dilations 1 1] [--group 1]
        [--embed CIN COUT K --seed S]

Tensor sizes are symbolic, so one graph serves every shape. Without --embed
the convolution weights are graph inputs: X, W, B for the float Conv and X,
W (int8), wscale, bias for Int8ConvVNNI. With --embed they are initializers
drawn from a seeded generator, and the float graph's weight is exactly the
float32 product W * wscale of the int8 graph's, so both graphs compute the
same convolution.

Opset 17, IR version 8; the custom domains are "com.tavimorn" and
"com.tavimorn.int8", version 1.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
DOMAIN = "com.tavimorn"
INT8_DOMAIN = "com.tavimorn.int8"

# Attribute sets of the convolution graphs in the suite: name -> (strides,
# pads [top, left, bottom, right], dilations); None leaves the attribute out.
CONV_CASES = {
    "plain": (None, None, None),
    "p1": ([1, 1], [1, 1, 1, 1], [1, 1]),
    "s2": ([2, 2], [1, 1, 1, 1], [1, 1]),
    "d2": ([1, 1], [2, 2, 2, 2], [2, 2]),
    "asym": ([1, 1], [0, 1, 2, 0], [1, 1]),
    "mixed": ([2, 1], [1, 0, 0, 2], [1, 2]),
}


def _model(nodes, inputs, outputs, initializers=(), domains=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, initializer=list(initializers))
    opsets = [helper.make_opsetid("", OPSET)] + [helper.make_opsetid(d, 1) for d in domains]
    model = helper.make_model(graph, opset_imports=opsets, producer_name="op_graphs")
    model.ir_version = IR_VERSION
    return model


def _f32(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def gridsample(fast=False, shaped=True):
    """Y = GridSample(X, Grid), bilinear, border, align_corners 0; with
    fast, the GridSampleFast node of com.tavimorn instead. Without shaped,
    no tensor declares a shape, so that inputs of any rank reach the node."""
    if shaped:
        inputs = [_f32("X", ["N", "C", "H", "W"]), _f32("Grid", ["N", "Ho", "Wo", 2])]
        outputs = [_f32("Y", ["N", "C", "Ho", "Wo"])]
    else:
        inputs = [_f32("X", None), _f32("Grid", None)]
        outputs = [_f32("Y", None)]
    if fast:
        node = helper.make_node("GridSampleFast", ["X", "Grid"], ["Y"], domain=DOMAIN)
        return _model([node], inputs, outputs, domains=[DOMAIN])
    node = helper.make_node("GridSample", ["X", "Grid"], ["Y"], mode="bilinear",
                            padding_mode="border", align_corners=0)
    return _model([node], inputs, outputs)


def _const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def warp(fused=False):
    """The director warp of source S [N,3,H,W] by grid [N,H,W,2].

    Unfused: the 12-channel boundary (S, Dxx, Dyy, Dxxyy; second differences
    by depthwise 3x3 convolutions of the edge-padded source), one bilinear
    border GridSample of it, four 3-channel slices and the recombination
    Y = S0 - hx*S1 - hy*S2 + hx*hy*S3 with hx = (1 - tx) * tx * 0.5,
    tx = ix - floor(ix), ix = ((gx + 1) * W - 1) * 0.5 (and y alike).
    Fused: one WarpDirector node. The source's channel count is left
    symbolic so that a wrong one reaches the operator."""
    inputs = [_f32("S", ["N", "C", "H", "W"]), _f32("Grid", ["N", "H", "W", 2])]
    outputs = [_f32("Y", ["N", "C", "H", "W"])]
    if fused:
        node = helper.make_node("WarpDirector", ["S", "Grid"], ["Y"], domain=DOMAIN,
                                name="le_warp_director")
        return _model([node], inputs, outputs, domains=[DOMAIN])

    second = np.array([1.0, -2.0, 1.0], np.float32)
    kxx = np.zeros((3, 3), np.float32)
    kxx[1, :] = second
    kyy = kxx.T.copy()
    kxxyy = np.outer(second, second).astype(np.float32)

    def depthwise(k):
        return np.repeat(k[None, None], 3, axis=0)  # [3, 1, 3, 3]

    inits = [
        _const("pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)),
        _const("k_xx", depthwise(kxx)), _const("k_yy", depthwise(kyy)),
        _const("k_xxyy", depthwise(kxxyy)),
        _const("one", np.array(1.0, np.float32)), _const("half", np.array(0.5, np.float32)),
        _const("i2", np.array(2, np.int64)), _const("i3", np.array(3, np.int64)),
        _const("ax1", np.array([1], np.int64)),
    ]
    for i in range(4):
        inits += [_const(f"s{i}_lo", np.array([3 * i], np.int64)),
                  _const(f"s{i}_hi", np.array([3 * i + 3], np.int64))]
    for i in range(2):
        inits += [_const(f"g{i}_lo", np.array([i], np.int64)),
                  _const(f"g{i}_hi", np.array([i + 1], np.int64))]
    n = helper.make_node
    nodes = [
        n("Pad", ["S", "pads"], ["P"], mode="edge"),
        n("Conv", ["P", "k_xx"], ["Dxx"], group=3),
        n("Conv", ["P", "k_yy"], ["Dyy"], group=3),
        n("Conv", ["P", "k_xxyy"], ["Dxxyy"], group=3),
        n("Concat", ["S", "Dxx", "Dyy", "Dxxyy"], ["B12"], axis=1),
        n("GridSample", ["B12", "Grid"], ["G12"], mode="bilinear", padding_mode="border",
          align_corners=0),
    ]
    for i in range(4):
        nodes.append(n("Slice", ["G12", f"s{i}_lo", f"s{i}_hi", "ax1"], [f"T{i}"]))
    # Curvature weights from the grid, with the image size read from S.
    nodes += [
        n("Shape", ["S"], ["shape"]),
        n("Gather", ["shape", "i3"], ["w_i"]), n("Cast", ["w_i"], ["w_f"], to=TensorProto.FLOAT),
        n("Gather", ["shape", "i2"], ["h_i"]), n("Cast", ["h_i"], ["h_f"], to=TensorProto.FLOAT),
        n("Transpose", ["Grid"], ["gridT"], perm=[0, 3, 1, 2]),
    ]
    for i, size in ((0, "w_f"), (1, "h_f")):
        a = "xy"[i]
        nodes += [
            n("Slice", ["gridT", f"g{i}_lo", f"g{i}_hi", "ax1"], [f"g{a}"]),
            n("Add", [f"g{a}", "one"], [f"g{a}1"]),
            n("Mul", [f"g{a}1", size], [f"g{a}s"]),
            n("Sub", [f"g{a}s", "one"], [f"g{a}m"]),
            n("Mul", [f"g{a}m", "half"], [f"i{a}"]),
            n("Floor", [f"i{a}"], [f"f{a}"]),
            n("Sub", [f"i{a}", f"f{a}"], [f"t{a}"]),
            n("Sub", ["one", f"t{a}"], [f"u{a}"]),
            n("Mul", [f"u{a}", f"t{a}"], [f"ut{a}"]),
            n("Mul", [f"ut{a}", "half"], [f"h{a}"]),
        ]
    nodes += [
        n("Mul", ["hx", "T1"], ["m1"]),
        n("Sub", ["T0", "m1"], ["r1"]),
        n("Mul", ["hy", "T2"], ["m2"]),
        n("Sub", ["r1", "m2"], ["r2"]),
        n("Mul", ["hx", "hy"], ["hxy"]),
        n("Mul", ["hxy", "T3"], ["m3"]),
        n("Add", ["r2", "m3"], ["Y"]),
    ]
    return _model(nodes, inputs, outputs, inits)


def conv_weights(cin, cout, k, seed):
    """Seeded int8 weights [cout, cin, k, k], per-channel scales and biases,
    and the float32 weights W * wscale they stand for."""
    rng = np.random.default_rng(seed)
    w = rng.integers(-127, 128, size=(cout, cin, k, k), dtype=np.int8)
    wscale = (rng.uniform(0.5, 1.5, size=cout) / (127.0 * np.sqrt(cin * k * k))).astype(np.float32)
    bias = rng.uniform(-0.1, 0.1, size=cout).astype(np.float32)
    wf = (w.astype(np.float32) * wscale[:, None, None, None]).astype(np.float32)
    return w, wscale, bias, wf


def conv(int8=False, strides=None, pads=None, dilations=None, group=None, embed=None, seed=0):
    """Y = conv(X) as a float Conv or as Int8ConvVNNI. embed = (cin, cout, k)
    makes the weights initializers; otherwise they are graph inputs."""
    attrs = {}
    if strides is not None:
        attrs["strides"] = list(strides)
    if pads is not None:
        attrs["pads"] = list(pads)
    if dilations is not None:
        attrs["dilations"] = list(dilations)
    if group is not None:
        attrs["group"] = int(group)
    inputs = [_f32("X", ["N", "Cin", "H", "Wd"])]
    inits = []
    if embed is not None:
        cin, cout, k = embed
        w, wscale, bias, wf = conv_weights(cin, cout, k, seed)
        if int8:
            inits = [_const("W", w), _const("wscale", wscale), _const("bias", bias)]
        else:
            inits = [_const("W", wf), _const("bias", bias)]
    elif int8:
        inputs += [helper.make_tensor_value_info("W", TensorProto.INT8, ["Cout", "Cin", "kH", "kW"]),
                   _f32("wscale", ["Cout"]), _f32("bias", ["Cout"])]
    else:
        inputs += [_f32("W", ["Cout", "Cin", "kH", "kW"]), _f32("bias", ["Cout"])]
    outputs = [_f32("Y", ["N", "Cout", "Ho", "Wo"])]
    if int8:
        node = helper.make_node("Int8ConvVNNI", ["X", "W", "wscale", "bias"], ["Y"],
                                domain=INT8_DOMAIN, **attrs)
        return _model([node], inputs, outputs, inits, domains=[INT8_DOMAIN])
    node = helper.make_node("Conv", ["X", "W", "bias"], ["Y"], **attrs)
    return _model([node], inputs, outputs, inits)


def suite():
    """name -> model for every graph the operator tests load."""
    graphs = {
        "gridsample": gridsample(),
        "gridsample_fast": gridsample(fast=True),
        "gridsample_fast_unshaped": gridsample(fast=True, shaped=False),
        "warp_unfused": warp(),
        "warp_fused": warp(fused=True),
        "int8conv_group2": conv(int8=True, pads=[1, 1, 1, 1], group=2),
        "int8conv_badstrides": conv(int8=True, strides=[1, 1, 1]),
    }
    for name, (strides, pads, dilations) in CONV_CASES.items():
        graphs["conv_" + name] = conv(False, strides, pads, dilations)
        graphs["int8conv_" + name] = conv(True, strides, pads, dilations)
    return graphs


def save(model, path):
    """Checks the standard parts and writes atomically (temp name + rename)."""
    if not any(o.domain for o in model.opset_import):
        onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("suite", help="write every test graph into a directory")
    s.add_argument("--out", required=True, help="directory (created when missing)")
    g = sub.add_parser("gridsample", help="GridSample or GridSampleFast")
    g.add_argument("--out", required=True)
    g.add_argument("--fast", action="store_true")
    w = sub.add_parser("warp", help="unfused director warp block or WarpDirector")
    w.add_argument("--out", required=True)
    w.add_argument("--fused", action="store_true")
    c = sub.add_parser("conv", help="float Conv or Int8ConvVNNI")
    c.add_argument("--out", required=True)
    c.add_argument("--int8", action="store_true")
    c.add_argument("--strides", type=int, nargs=2)
    c.add_argument("--pads", type=int, nargs=4, help="top left bottom right")
    c.add_argument("--dilations", type=int, nargs=2)
    c.add_argument("--group", type=int)
    c.add_argument("--embed", type=int, nargs=3, metavar=("CIN", "COUT", "K"),
                   help="seeded weights as initializers")
    c.add_argument("--seed", type=int, default=0)
    args = ap.parse_args(argv)

    if args.cmd == "suite":
        os.makedirs(args.out, exist_ok=True)
        for name, model in suite().items():
            save(model, os.path.join(args.out, name + ".onnx"))
    elif args.cmd == "gridsample":
        save(gridsample(args.fast), args.out)
    elif args.cmd == "warp":
        save(warp(args.fused), args.out)
    else:
        save(conv(args.int8, args.strides, args.pads, args.dilations, args.group, args.embed,
                  args.seed), args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
