"""Member names. Loaders name bundle files by their logical (legacy) name;
bundles of the current layout store some of them under another name. The
rule here is the one the library resolves with, so a bundle written in
either layout opens the same way. No other tool spells the mapping out."""
import os

CANVAS_MOVIE = "target_frames.mp4"
PRIOR_MOVIE = "P_hevc.mov"
CANVAS_FRAMES = "target_frames/"

_FIXED = {
    "P.f16": "source_frames.f16",
    "P_hevc.mov": "source_frames.hevc",
    "a2x_enc_stream.onnx": "audio_motion_encoder.onnx",
    "a2x_dec.onnx": "audio_motion_decoder.onnx",
    "M.f32": "paste_transform.f32",
    "mask_512.u8": "paste_mask.u8",
    "pooled64.f16": "pooled_features.f16",
    "fs_red.f16": "feature_synth.f16",
    "xs_target.bin": "target_keypoints.bin",
}
_DRIVE_STEMS = {"xs": "source_keypoints", "xd": "driven_keypoints", "si": "source_index"}

LAYOUTS = ("legacy", "current")


def current_name(logical):
    """The current-layout name of a logical member; the name itself when it
    has no other spelling."""
    if logical in _FIXED:
        return _FIXED[logical]
    head, tail = "model_b", ".onnx"
    if logical.startswith(head) and logical.endswith(tail) and len(logical) > len(head) + len(tail):
        middle = logical[len(head):-len(tail)]
        batch, sep, suffix = middle.partition("_")
        return f"render_model.batch{batch}" + (f".{suffix}" if sep else "") + ".onnx"
    if logical.startswith("drive/"):
        rest = logical[len("drive/"):]
        dot = rest.find(".")
        stem, ext = (rest, "") if dot < 0 else (rest[:dot], rest[dot:])
        return "idle_loop/" + _DRIVE_STEMS.get(stem, stem) + ext
    return logical


def stored_name(logical, layout):
    """The file name a member is written under in `layout`."""
    if layout not in LAYOUTS:
        raise ValueError(f"unknown layout {layout!r} (known: {', '.join(LAYOUTS)})")
    return logical if layout == "legacy" else current_name(logical)


def member_path(directory, logical):
    """The file a reader opens for a logical member of the bundle directory:
    the logical name when that file can be read, else the current-layout
    name when that one can, else the logical name again (so that a missing
    member is reported under the name the loaders use)."""
    legacy = os.path.join(directory, logical)
    current = current_name(logical)
    if current == logical or os.access(legacy, os.R_OK):
        return legacy
    path = os.path.join(directory, current)
    return path if os.access(path, os.R_OK) else legacy


def canvas_frame(index):
    """The logical member name of canvas frame `index` as a JPEG."""
    return f"{CANVAS_FRAMES}frame_{index:06d}.jpg"


def model_member(key):
    """The logical member name of the renderer model for `key`."""
    return "model_" + key + ".onnx"
