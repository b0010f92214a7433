"""The bundle builder: complete avatar bundles for the tests and the demo.

    from bundle import Options, build, demo_options
    build(Options(nt=3, crop=64, width=160, height=120), "out/bundle")
    build(demo_options(), "out/demo")

Everything is a function of its arguments; every output path is one of them.
"""
from .builder import (CANVAS_MODES, PRIOR_MODES, Bundle, Options, arrange, build, demo_options,
                      make_members, model_batch, write)
from .layout import current_name, model_member, stored_name
from .pkv import container_bytes, write_container

__all__ = ["CANVAS_MODES", "PRIOR_MODES", "Bundle", "Options", "arrange", "build", "demo_options",
           "make_members", "model_batch", "write", "current_name", "model_member", "stored_name",
           "container_bytes", "write_container"]
