"""Test cases for the chunked keypoint deltas: the speech encoder and the
chunked decoder (tools/audio), and for each case its audio and the deltas
the numpy reference (audio.pipeline.chunk_deltas) computes from it.

    python3 fca_cases.py --out DIR

DIR receives the files of `python3 -m audio` (among them "w2v.onnx" and
"fca_stream.onnx"), "flat_encoder.onnx" (the encoder's tensor names, but
its input handed back as "audio_emb": loads, then fails its first window)
and, per case NAME, "NAME.pcm.f32" (float32 samples) and "NAME.deltas.f32"
(float32, 63 per frame).
"""
import argparse
import sys

import numpy as np

from audio import __main__ as audio_cli
from audio import members, models, pipeline, speech
from bundle import drive
from graphs import Graph, finish, tensor

FRAME = models.FRAME


def cases():
    """(name, samples): the frame count at both sides of a frame boundary,
    one window, three windows of which the last adds nothing (250 frames),
    three windows that all add frames, silence, and speech after more
    silent frames than always count (equal energies meet the gate)."""
    talk = speech.utterance(13.0, seed=3, lead=0.3).pcm
    voiced = int(0.9 * models.RATE)  # inside the first phrase
    return [
        ("one_frame", talk[voiced:voiced + FRAME]),
        ("one_frame_and_a_sample", talk[voiced:voiced + FRAME + 1]),
        ("one_window", talk[:100 * FRAME]),
        ("frames_250", talk[:250 * FRAME]),
        ("frames_301", talk[:300 * FRAME + 123]),
        ("silence", np.zeros(30 * FRAME, np.float32)),
        ("silence_then_speech", np.concatenate([np.zeros(20 * FRAME, np.float32),
                                                talk[voiced:voiced + 80 * FRAME]])),
    ]


def flat_encoder():
    g = Graph()
    g.node("Identity", ["input_values"], outputs=["audio_emb"])
    return finish(g, [tensor("input_values", (1, models.WINDOW))],
                  [tensor("audio_emb", (1, models.WINDOW))], "flat_encoder")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="output directory (created when missing)")
    args = ap.parse_args(argv)
    if audio_cli.main(["--out", args.out]) != 0:
        return 1
    fe = models.make_frontend(members.SPEECH_SEED)
    decoder = members.chunk_decoder(drive.speech_motions())
    files = {"flat_encoder.onnx": flat_encoder().SerializeToString()}
    for name, pcm in cases():
        pcm = np.ascontiguousarray(pcm, np.float32)
        files[f"{name}.pcm.f32"] = pcm.astype("<f4").tobytes()
        files[f"{name}.deltas.f32"] = pipeline.chunk_deltas(fe, decoder, pcm).astype("<f4").tobytes()
    members.write_files(files, args.out)
    print(f"{args.out}: {', '.join(name for name, _ in cases())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
