"""Runs an ONNX graph node by node with numpy, for the operators the tools'
own networks use, following the operator definitions of opset 17. It reads
only the model: a check that compares it with a hand-written forward of the
same network finds every place where the graph and that forward disagree.
Any other operator, or an attribute it does not implement, is an error.
"""
import numpy as np
from onnx import helper, numpy_helper

_DTYPES = {1: np.float32, 7: np.int64, 10: np.float16, 11: np.float64}


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _conv1d(x, w, strides=(1,), pads=(0, 0), kernel_shape=None, group=1, dilations=(1,)):
    if x.ndim != 3 or tuple(dilations) != (1,):
        raise NotImplementedError("Conv: only 1-D, dilation 1")
    if w.shape[0] % group or w.shape[1] * group != x.shape[1]:
        raise ValueError(f"Conv: {x.shape[1]} input and {w.shape[0]} output channels do not split "
                         f"into {group} groups of {w.shape[1]} inputs")
    x = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[1])))
    k = w.shape[2]
    stride = strides[0]
    steps = (x.shape[2] - k) // stride + 1
    idx = np.arange(steps)[:, None] * stride + np.arange(k)[None, :]
    cols = x[:, :, idx].reshape(x.shape[0], group, w.shape[1], steps, k)      # [N, G, C/G, steps, k]
    w = w.reshape(group, w.shape[0] // group, w.shape[1], k)                  # [G, O/G, C/G, k]
    out = np.einsum("ngcsk,gock->ngos", cols, w)
    return out.reshape(x.shape[0], -1, steps).astype(x.dtype)


def _softmax(x, axis=-1):
    e = np.exp(x - np.max(x, axis=axis, keepdims=True))
    return e / np.sum(e, axis=axis, keepdims=True)


def _reduce_sum(x, axes=None, keepdims=1, noop_with_empty_axes=0):
    if axes is None or len(axes) == 0:
        if noop_with_empty_axes:
            return x
        axes = None
    else:
        axes = tuple(int(a) for a in axes)
    return np.sum(x, axis=axes, keepdims=bool(keepdims))


def _slice(x, starts, ends, axes=None, steps=None):
    index = [slice(None)] * x.ndim
    axes = range(len(starts)) if axes is None else axes
    steps = [1] * len(starts) if steps is None else steps
    for s, e, a, st in zip(starts, ends, axes, steps):
        index[int(a)] = slice(int(s), int(e), int(st))
    return x[tuple(index)]


def _reshape(x, shape, allowzero=0):
    shape = [x.shape[i] if (d == 0 and not allowzero) else int(d) for i, d in enumerate(shape)]
    return x.reshape(shape)


def _clip(x, lo=None, hi=None):
    if lo is not None:
        x = np.maximum(x, lo)
    if hi is not None:
        x = np.minimum(x, hi)
    return x


_OPS = {
    "Add": lambda a, b: a + b,
    "Sub": lambda a, b: a - b,
    "Mul": lambda a, b: a * b,
    "MatMul": lambda a, b: np.matmul(a, b),
    "Max": lambda *xs: np.maximum.reduce(np.broadcast_arrays(*xs)),
    "Min": lambda *xs: np.minimum.reduce(np.broadcast_arrays(*xs)),
    "Abs": np.abs,
    "Log": np.log,
    "Tanh": np.tanh,
    "Sigmoid": lambda x: (1.0 / (1.0 + np.exp(-x))).astype(x.dtype),
    "Identity": lambda x: x,
    "Transpose": lambda x, perm=None: np.transpose(x, perm),
    "Reshape": _reshape,
    "Squeeze": lambda x, axes=None: np.squeeze(x, axis=None if axes is None else tuple(int(a) for a in axes)),
    "Unsqueeze": lambda x, axes: np.expand_dims(x, tuple(int(a) for a in axes)),
    "Concat": lambda *xs, axis: np.concatenate(xs, axis=axis),
    "Slice": _slice,
    "Clip": _clip,
    "Softmax": _softmax,
    "ReduceSum": _reduce_sum,
    "Conv": _conv1d,
    "Cast": lambda x, to: x.astype(_DTYPES[to]),
}


def run(model, feeds, visit=None):
    """The graph's outputs, in order, for the inputs `feeds` (name -> array).
    visit(node, inputs, output), when given, sees every node as it runs."""
    values = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    values.update({k: np.asarray(v) for k, v in feeds.items()})
    for node in model.graph.node:
        if node.op_type == "Constant":
            values[node.output[0]] = numpy_helper.to_array(_attrs(node)["value"])
            continue
        op = _OPS.get(node.op_type)
        if op is None:
            raise NotImplementedError(f"numpy_eval: operator {node.op_type} ({node.name}) is not implemented")
        args = [values[i] if i else None for i in node.input]
        while args and args[-1] is None:
            args.pop()
        with np.errstate(divide="ignore", over="ignore"):
            values[node.output[0]] = np.asarray(op(*args, **_attrs(node)))
        if visit is not None:
            visit(node, args, values[node.output[0]])
    return [values[o.name] for o in model.graph.output]
