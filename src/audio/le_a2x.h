// The streaming audio-to-expression session: speech pushed in pieces
// becomes keypoint frames, each a base pose from the bundle's idle track
// plus a delta from a banded-attention encoder and an autoregressive
// decoder over the shared speech features. A whole-utterance call gives
// the same kind of deltas in one go.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/le_w2v.h"

namespace le {

// a2x_meta.json, read key by key: each value is the integer after the
// first ':' that follows the first occurrence of the quoted key anywhere
// in the text (blanks skipped, base 10, clamped to the int range); a key
// that is missing, or has no ':' after it, keeps its default.
struct A2xMeta {
  int h = 256;           // encoder output and decoder state width
  int window = -1;       // look-ahead frames per encoder layer (required)
  int left = -1;         // look-back frames per encoder layer (required)
  int layers = 6;
  int width = 0;         // "true" 1, "false" 0, an integer as is
  int silencePrime = 0;  // frames of silence to prime the decoder with
};

// The integer after `key` as described above; `fallback` when there is
// none. Never reads outside `text`.
int jsonInt(const std::string& text, const char* key, int fallback);

// Every key of A2xMeta read from `text`; refuses nothing.
A2xMeta parseA2xMeta(const std::string& text);

class A2xSession {
 public:
  // Opens the streaming model of the bundle at `bundle` (a directory or a
  // container) over `frontend`'s speech encoder, which is loaded from
  // $W2V_ONNX when it is not yet. threads outside 1 .. pool threads - 1
  // mean the pool's count. Throws std::runtime_error naming what is wrong.
  A2xSession(const std::string& bundle, int threads,
             w2v::Frontend& frontend = w2v::sharedFrontend());
  A2xSession(const A2xSession&) = delete;
  A2xSession& operator=(const A2xSession&) = delete;
  ~A2xSession();

  int frameCount() const { return nt_; }   // idle keypoint frames NT
  bool hasWidth() const { return width_; }  // the encoder has the "wn" output
  bool shortWindow() const { return winMode_; }
  int lookAhead() const { return winL_; }    // encoder look-ahead, frames
  int rightContext() const { return right_; }

  void setEager(int value) { eager_ = value; }
  int eager() const { return eager_; }

  // Starts a new utterance: every buffer empty, the decoder state primed
  // (or zero), base poses walked from `start` in direction `dir` (+1 when
  // dir >= 0, else -1), looping when `loop`, else back and forth.
  void reset(int start, int dir, bool loop);

  // Appends n samples (non-finite ones as 0); accepted after finish too.
  void push(const float* pcm, int64_t n);
  // Marks the end of the utterance: all audio becomes usable.
  void finish() { finished_ = true; }
  // ceil(samples / 640) after finish, -1 before.
  int64_t total() const;

  // Computes at most one step (8 frames with the short-window frontend,
  // else 64) and returns frames computed but not pulled.
  int avail();

  // Delivers up to `max` frames: base index, base pose and base pose plus
  // delta (63 floats each), and when `wn` is not null the "wn" value (0
  // without that output). Returns the count.
  int pull(int* idx, float* xs, float* xd, float* wn, int max);

  // The failure of the last avail or pull's computation, "" when it had
  // none. The frames decoded before it stay deliverable.
  const std::string& computeError() const { return computeError_; }

  // Whole-utterance deltas of n samples into out (63 floats per frame,
  // room for `cap` frames), and when `wn` is not null the "wn" values
  // (zeros without that output): returns F = ceil(n / 640), 0 for n < 1,
  // -2 when cap < F. Independent of the streaming state.
  int deltas(const float* pcm, int n, float* out, float* wn, int cap);

  // The target frame count for the audio so far (see usable()).
  int64_t target() const;

 private:
  struct Encoder;
  struct Decoder;

  int64_t usable() const;
  // The first short-window chunk boundary after frame a.
  int64_t nextGridPoint(int64_t a) const;
  void extend(int64_t upto);
  void extendOrThrow(int64_t upto);
  void fillFeatures(int64_t need);
  void primeSilence(int frames);
  int baseIndex(int64_t frame) const;

  w2v::Frontend& frontend_;
  std::unique_ptr<Encoder> encoder_;
  std::unique_ptr<Decoder> decoder_;

  int h_ = 0;
  int window_ = 0;
  int left_ = 0;
  int nt_ = 0;
  int leftL_ = 0;
  int winL_ = 0;
  int right_ = 12;
  bool winMode_ = false;
  int block_ = 12;
  int gridPhase_ = 0;  // short-window encoder chunks end at frames of this phase mod 8
  bool width_ = false;
  int eager_ = -1;
  std::vector<float> pos_;
  int64_t posRows_ = 0;
  std::vector<float> mean_;
  std::vector<float> std_;
  std::vector<float> xsTarget_;

  std::vector<float> audio_;
  bool finished_ = false;
  int64_t pulled_ = 0;
  int start_ = 0;
  int dir_ = 1;
  bool loop_ = true;

  w2v::FeatureFrames features_;
  w2v::FrontendCursor cursor_;
  std::vector<float> encRows_;  // h floats per frame
  std::vector<float> encWn_;    // one per frame when width_
  int64_t encDone_ = 0;
  std::vector<float> deltas_;   // 63 per frame
  std::vector<float> prev_;
  std::vector<float> hstate_;
  int64_t decoded_ = 0;
  std::vector<float> primedPrev_;
  std::vector<float> primedH_;
  std::string computeError_;
};

}  // namespace le
