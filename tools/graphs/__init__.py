"""Reference ONNX graphs for the renderer: the director with the renderer's
tensor contract, its variants (one per refusal rule of the load-time
rewrites), a FeatSynth graph and the small graphs the benchmarks time.

    from graphs import build, build_director, Knobs, VARIANTS, save
    save(build_director(batch=1, crop=512), "director.onnx")

Other tools write their own networks with the same builder (Graph, finish,
tensor), so every graph here shares one opset and IR version.
"""
from .director import (OTHER_GRAPHS, VARIANTS, Knobs, build, build_director, build_featsynth,
                       build_head_resize, build_warp_block, names, save)
from .onnx_graph import IR_VERSION, OPSET, Graph, finish, tensor

__all__ = ["OPSET", "IR_VERSION", "Graph", "finish", "tensor", "OTHER_GRAPHS", "VARIANTS", "Knobs",
           "build", "build_director", "build_featsynth", "build_head_resize", "build_warp_block", "names",
           "save"]
