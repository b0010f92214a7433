"""Speech-to-motion networks made here, small and seeded: the speech
encoder and its short-window pair, the streaming session's encoder and
decoder with their tables, and the chunked delta decoder; numpy forwards of
each (models), numpy references of the procedures around them (pipeline),
the files they are shipped as (members) and speech-like test audio
(speech).

    python3 -m audio --out DIR          # a small set for tests
    python3 -m audio.check              # graphs against the numpy forwards, lip sync
"""
