"""The small ONNX graph builder every tool here writes its networks with:
nodes and initializers collected in order, unique value names handed out,
one opset and IR version for all of them."""
from typing import List

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


class Graph:
    """Collects nodes and initializers; hands out unique value names."""

    def __init__(self):
        self.nodes: List[onnx.NodeProto] = []
        self.inits: List[onnx.TensorProto] = []
        self._count = 0

    def const(self, name, array, dtype=np.float32):
        t = numpy_helper.from_array(np.asarray(array, dtype=dtype), name)
        self.inits.append(t)
        return name

    def node(self, op, inputs, name=None, outputs=None, **attrs):
        self._count += 1
        if outputs is None:
            outputs = [f"{op.lower()}_{self._count}"]
        if name is None:
            name = f"/{op}_{self._count}"
        self.nodes.append(helper.make_node(op, inputs, outputs, name=name, **attrs))
        return outputs[0] if len(outputs) == 1 else outputs

    def constant_node(self, out, array, dtype):
        value = numpy_helper.from_array(np.asarray(array, dtype=dtype), out + "_value")
        self.nodes.append(helper.make_node("Constant", [], [out], name="/" + out, value=value))
        return out


def finish(g, inputs, outputs, name, producer="dozor_core tools/graphs"):
    """The model of graph `g` with the given interface value infos."""
    graph = helper.make_graph(g.nodes, name, inputs, outputs, initializer=g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name=producer)
    model.ir_version = IR_VERSION
    return model


def tensor(name, shape, elem=TensorProto.FLOAT):
    """A value info; a str entry of `shape` is a symbolic dimension."""
    return helper.make_tensor_value_info(name, elem, list(shape))
