#include "audio/le_a2x.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "bundle/le_pkv.h"
#include "core/le_env.h"
#include "core/le_fs.h"
#include "core/le_log.h"
#include "kernels/le_pool.h"
#include "ort/le_ort.h"

namespace le {
namespace {

using speech::framesOf;
using speech::kFeatureFloats;

constexpr int kKp = 63;                // one keypoint frame: 21 rows of x, y, z
constexpr int64_t kEncoderChunk = 64;  // streaming encoder frames per run
constexpr int64_t kDeltasChunk = 24;   // whole-utterance encoder frames per run
constexpr int kMaxPrimeFrames = speech::kWindowFrames;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The position of the value after the first ':' that follows the first
// occurrence of "key", blanks skipped; npos when there is none.
size_t valuePos(const std::string& text, const char* key) {
  const std::string quoted = std::string("\"") + key + "\"";
  size_t at = text.find(quoted);
  if (at == std::string::npos) return std::string::npos;
  at = text.find(':', at + quoted.size());
  if (at == std::string::npos) return std::string::npos;
  ++at;
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// strtol's reading of text[at ...]: optional sign, base-10 digits (none
// read as 0), clamped to the int range; stops at the end of the text.
int integerAt(const std::string& text, size_t at) {
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  int64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    value = std::min<int64_t>(value * 10 + (text[at] - '0'), int64_t{INT_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// "width": true, false or an integer.
int jsonFlag(const std::string& text, const char* key) {
  const size_t at = valuePos(text, key);
  if (at == std::string::npos) return 0;
  if (text.compare(at, 4, "true") == 0) return 1;
  if (text.compare(at, 5, "false") == 0) return 0;
  return integerAt(text, at);
}

// A raw float32 table read whole; empty when the file is missing or
// cannot be read.
std::vector<float> readFloats(const std::string& path) {
  std::string bytes;
  try {
    bytes = fs::readWholeFile(path);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

Ort::Value tensor(std::vector<float>& data, const std::vector<int64_t>& shape) {
  return ortFloatTensor(data.data(), data.size(), shape);
}

// The values of a float tensor, checked to hold exactly `count` of them.
const float* floatsOf(const Ort::Value& value, size_t count, const char* model, const char* name) {
  const Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || info.GetElementCount() != count) {
    throw std::runtime_error(std::string(model) + " output " + name + " is " +
                             shapeText(info.GetShape()) + ", expected " + std::to_string(count) +
                             " float32 values");
  }
  return value.GetTensorData<float>();
}

std::string outputName(Ort::Session& session, size_t i) {
  Ort::AllocatorWithDefaultOptions allocator;
  return session.GetOutputNameAllocated(i, allocator).get();
}

void sayCadence(int threads) {
  static std::once_flag said;
  std::call_once(said, [&] {
    le::log::line("le_a2x",
                  "live cadence: block-%d (one trunk window per %d frames), push-size invariant, "
                  "threads=%d",
                  speech::kBlockSamples * 1000 / speech::kSampleRate, speech::kBlockFrames, threads);
  });
}

A2xMeta readMeta(const std::string& dir) {
  std::string text;
  try {
    text = fs::readWholeFile(dir + "/a2x_meta.json");
  } catch (const std::exception&) {
  }
  if (text.empty()) throw std::runtime_error("a2x_meta.json missing in " + dir);
  const A2xMeta meta = parseA2xMeta(text);
  if (meta.window < 0 || meta.left < 0) {
    throw std::runtime_error("meta lacks causal window/left (not a streaming a2x)");
  }
  // Values the model cannot have: refused before they size a tensor.
  if (meta.h < 1) {
    throw std::runtime_error("a2x_meta.json in " + dir + ": h is " + std::to_string(meta.h) +
                             ", expected a positive width");
  }
  if (meta.layers < 0) {
    throw std::runtime_error("a2x_meta.json in " + dir + ": layers is " +
                             std::to_string(meta.layers) + ", expected 0 or more");
  }
  if (int64_t{meta.window} * meta.layers > INT_MAX || int64_t{meta.left} * meta.layers > INT_MAX) {
    throw std::runtime_error("a2x_meta.json in " + dir + ": window " + std::to_string(meta.window) +
                             " or left " + std::to_string(meta.left) + " times " +
                             std::to_string(meta.layers) + " layers overflows");
  }
  return meta;
}

}  // namespace

int jsonInt(const std::string& text, const char* key, int fallback) {
  const size_t at = valuePos(text, key);
  return at == std::string::npos ? fallback : integerAt(text, at);
}

A2xMeta parseA2xMeta(const std::string& text) {
  A2xMeta m;
  m.h = jsonInt(text, "h", m.h);
  m.window = jsonInt(text, "window", m.window);
  m.left = jsonInt(text, "left", m.left);
  m.layers = jsonInt(text, "layers", m.layers);
  m.width = jsonFlag(text, "width");
  m.silencePrime = jsonInt(text, "silence_prime", m.silencePrime);
  return m;
}

// ---- the streaming encoder ---------------------------------------------

struct A2xSession::Encoder {
  Ort::Session session;
  std::string out0;
  std::string out1;  // empty without the "wn" output
  int h;
  int window;
  int left;
  const std::vector<float>& pos;
  int64_t posRows;

  // Positional row of frame f: the table's own rows, then its second half
  // over and over.
  const float* posRow(int64_t f) const {
    const int64_t half = posRows / 2;
    const int64_t row = f < posRows ? f : half + (f - posRows) % (posRows - half);
    return pos.data() + row * h;
  }

  // Runs frames [c0, c1) of `features` and writes the rows of frames
  // [a, b) to rows (h each) and, when `wn` is not null, their "wn" values.
  void run(const w2v::FeatureFrames& features, int64_t c0, int64_t c1, int64_t a, int64_t b,
           float* rows, float* wn) {
    const int64_t t = c1 - c0;
    if (t < 1 || a < c0 || b > c1 || a >= b) {
      throw std::logic_error("encoder chunk [" + std::to_string(a) + ", " + std::to_string(b) +
                             ") outside its context [" + std::to_string(c0) + ", " +
                             std::to_string(c1) + ")");
    }
    const size_t frames = static_cast<size_t>(t);
    std::vector<float> feat(frames * kFeatureFloats);
    std::vector<float> posWindow(frames * static_cast<size_t>(h));
    std::vector<float> attn(frames * frames);
    for (int64_t f = c0; f < c1; ++f) {
      const size_t r = static_cast<size_t>(f - c0);
      std::memcpy(feat.data() + r * kFeatureFloats, features.at(f), sizeof(float) * kFeatureFloats);
      std::memcpy(posWindow.data() + r * h, posRow(f), sizeof(float) * h);
    }
    // Each layer sees `left` frames back and `window` frames ahead.
    for (int64_t r = 0; r < t; ++r) {
      for (int64_t k = 0; k < t; ++k) {
        attn[static_cast<size_t>(r * t + k)] =
            k >= r - left && k <= r + window ? 0.0f : -std::numeric_limits<float>::infinity();
      }
    }
    std::vector<Ort::Value> inputs;
    inputs.push_back(tensor(feat, {1, t, speech::kLayers, speech::kDim}));
    inputs.push_back(tensor(posWindow, {1, t, h}));
    inputs.push_back(tensor(attn, {1, 1, t, t}));
    const char* inputNames[] = {"feat", "pos_window", "attn"};
    const bool withWn = wn != nullptr && !out1.empty();
    const char* outputNames[] = {out0.c_str(), out1.c_str()};
    std::vector<Ort::Value> outs = session.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), 3,
                                               outputNames, withWn ? 2 : 1);
    const float* ctx = floatsOf(outs[0], frames * h, "a2x encoder", out0.c_str());
    const size_t first = static_cast<size_t>(a - c0);
    const size_t count = static_cast<size_t>(b - a);
    std::memcpy(rows, ctx + first * h, sizeof(float) * count * h);
    if (withWn) {
      const float* w = floatsOf(outs[1], frames, "a2x encoder", out1.c_str());
      std::memcpy(wn, w + first, sizeof(float) * count);
    }
  }
};

// ---- the autoregressive decoder -----------------------------------------

struct A2xSession::Decoder {
  Ort::Session session;
  int h;

  // One frame: m (63 normalised delta values) from the context row, the
  // previous m and the hidden state; prev and state advance.
  void step(const float* ctxRow, std::vector<float>& prev, std::vector<float>& state) {
    std::vector<float> ctx(ctxRow, ctxRow + h);
    std::vector<Ort::Value> inputs;
    inputs.push_back(tensor(ctx, {1, h}));
    inputs.push_back(tensor(prev, {1, kKp}));
    inputs.push_back(tensor(state, {1, 1, h}));
    const char* inputNames[] = {"ctx_t", "prev", "h"};
    const char* outputNames[] = {"m", "h_out"};
    std::vector<Ort::Value> outs =
        session.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), 3, outputNames, 2);
    const float* m = floatsOf(outs[0], kKp, "a2x decoder", "m");
    const float* hOut = floatsOf(outs[1], static_cast<size_t>(h), "a2x decoder", "h_out");
    prev.assign(m, m + kKp);
    state.assign(hOut, hOut + h);
  }
};

// ---- the session ----------------------------------------------------------

A2xSession::A2xSession(const std::string& bundle, int threads, w2v::Frontend& frontend)
    : frontend_(frontend) {
  const int poolThreads = pool::threads();
  threads = threads > 0 && threads < poolThreads ? threads : poolThreads;
  sayCadence(threads);
  Ort::SessionOptions options = ortSessionOptions(threads, OrtThreads::NeverSpin);
  w2v::maybeCuda(options, "enc/dec");

  const std::string dir = resolveBundlePath(bundle);
  const A2xMeta meta = readMeta(dir);
  h_ = meta.h;
  window_ = meta.window;
  left_ = meta.left;
  leftL_ = meta.left * meta.layers;
  winL_ = meta.window * meta.layers;
  right_ = std::max(0, env::intOr("LE_A2X_W2V_RIGHT", 12));
  block_ = right_;

  pos_ = readFloats(dir + "/a2x_pos.f32");
  const std::vector<float> norm = readFloats(dir + "/a2x_norm.f32");
  xsTarget_ = readFloats(resolveMember(dir, "xs_target.bin"));
  // A track shorter than one frame would leave no base pose to read.
  if (pos_.size() < 2 * static_cast<size_t>(h_) || norm.size() < 2 * kKp ||
      xsTarget_.size() < static_cast<size_t>(kKp)) {
    throw std::runtime_error("pos/norm/xs_target read failed");
  }
  posRows_ = static_cast<int64_t>(pos_.size() / static_cast<size_t>(h_));
  mean_.assign(norm.begin(), norm.begin() + kKp);
  std_.assign(norm.begin() + kKp, norm.begin() + 2 * kKp);
  nt_ = static_cast<int>(std::min<size_t>(xsTarget_.size() / kKp, INT_MAX));

  const std::optional<std::string> w2vPath = env::nonEmpty("W2V_ONNX");
  if (!w2vPath) throw std::runtime_error("$W2V_ONNX not set");
  if (frontend_.encoder(*w2vPath, threads) == nullptr) {
    throw std::runtime_error("shared w2v load failed");
  }
  if (frontend_.windowPair(threads, *w2vPath)) {
    winMode_ = true;
    block_ = right_;
    right_ += speech::kBlockFrames;
    // Before the end, targets stop `lag` frames before the usable audio:
    // the target count's own margin or the blocks' right context plus the
    // look-ahead, whichever is more. Usable audio grows by whole blocks, so
    // chunk boundaries on that phase add no waiting.
    const int64_t blockLag = (block_ + speech::kBlockFrames - 1) / speech::kBlockFrames * speech::kBlockFrames;
    const int64_t lag = std::max<int64_t>(std::max(winL_, right_), blockLag + winL_);
    gridPhase_ = static_cast<int>(((-lag) % speech::kBlockFrames + speech::kBlockFrames) % speech::kBlockFrames);
  }

  Ort::Session enc = ortSessionFromFile(resolveMember(dir, "a2x_enc_stream.onnx"), options);
  const size_t outputs = enc.GetOutputCount();
  std::string out0 = outputName(enc, 0);
  std::string out1 = outputs > 1 ? outputName(enc, 1) : "";
  width_ = outputs > 1;
  if (meta.width != (width_ ? 1 : 0)) {
    le::log::line("le_a2x",
                  "WARNING: a2x_meta width=%d but the encoder declares %zu output(s) \u2014 serving "
                  "the GRAPH (width=%d). Repackage this bundle.",
                  meta.width, outputs, width_ ? 1 : 0);
  }
  encoder_.reset(new Encoder{std::move(enc), std::move(out0), std::move(out1), h_, window_, left_,
                             pos_, posRows_});
  decoder_.reset(
      new Decoder{ortSessionFromFile(resolveMember(dir, "a2x_dec.onnx"), options), h_});

  const int prime = env::intOr("LE_A2X_SILENCE_PRIME", meta.silencePrime);
  if (prime > 0) primeSilence(prime);
  reset(0, 1, true);
}

A2xSession::~A2xSession() = default;

void A2xSession::primeSilence(int frames) {
  const int n = std::min(frames, kMaxPrimeFrames);
  try {
    const std::vector<float>& silence = frontend_.silenceEmbedding();
    w2v::FeatureFrames features;
    for (int i = 0; i < n; ++i) w2v::storeEmbeddingFrame(silence.data(), i, features.append());
    std::vector<float> rows(static_cast<size_t>(n) * h_);
    encoder_->run(features, 0, n, 0, n, rows.data(), nullptr);
    std::vector<float> prev(kKp, 0.0f);
    std::vector<float> state(static_cast<size_t>(h_), 0.0f);
    for (int f = 0; f < n; ++f) decoder_->step(rows.data() + static_cast<size_t>(f) * h_, prev, state);
    primedPrev_ = std::move(prev);
    primedH_ = std::move(state);
    le::log::line("le_a2x", "silence-primed AR state cached (%d frames)", n);
  } catch (const std::exception& e) {
    primedPrev_.clear();
    primedH_.clear();
    le::log::line("le_a2x", "silence-prime failed (%s) -- legacy zero state", e.what());
  }
}

void A2xSession::reset(int start, int dir, bool loop) {
  audio_.clear();
  features_.clear();
  encRows_.clear();
  encWn_.clear();
  deltas_.clear();
  finished_ = false;
  pulled_ = 0;
  cursor_ = {};
  encDone_ = 0;
  decoded_ = 0;
  const bool primed = !primedPrev_.empty() && !primedH_.empty();
  prev_ = primed ? primedPrev_ : std::vector<float>(kKp, 0.0f);
  hstate_ = primed ? primedH_ : std::vector<float>(static_cast<size_t>(h_), 0.0f);
  start_ = start;
  dir_ = dir >= 0 ? 1 : -1;
  loop_ = loop;
  computeError_.clear();
}

void A2xSession::push(const float* pcm, int64_t n) {
  if (n <= 0) return;
  const size_t at = audio_.size();
  audio_.resize(at + static_cast<size_t>(n));
  speech::copySamples(pcm, static_cast<size_t>(n), audio_.data() + at);
}

int64_t A2xSession::total() const {
  return finished_ ? framesOf(static_cast<int64_t>(audio_.size())) : -1;
}

int64_t A2xSession::usable() const {
  const int64_t n = static_cast<int64_t>(audio_.size());
  if (finished_) return n;
  // Whole blocks only, so that work starts at the same points however the
  // audio was split into pushes; a count within a frame of the next block
  // boundary is taken whole.
  const int64_t blocks = (n + speech::kFrameSamples - 1) / speech::kBlockSamples;
  return std::min(n, blocks * speech::kBlockSamples);
}

int64_t A2xSession::target() const {
  const int64_t frames = framesOf(usable());
  if (finished_) return frames;
  return std::max<int64_t>(0, frames - std::max(winL_, right_));
}

void A2xSession::fillFeatures(int64_t need) {
  const w2v::AudioView audio{audio_.data(), usable(), finished_};
  if (winMode_) {
    frontend_.fillBlocks(features_, cursor_, audio, block_, need);
  } else {
    frontend_.fillLegacy(features_, cursor_, audio, right_, need);
  }
}

void A2xSession::extend(int64_t upto) {
  try {
    extendOrThrow(upto);
  } catch (const std::exception& e) {
    computeError_ = e.what();
  }
}

int64_t A2xSession::nextGridPoint(int64_t a) const {
  const int64_t ahead = ((gridPhase_ - a) % speech::kBlockFrames + speech::kBlockFrames) %
                        speech::kBlockFrames;
  return a + (ahead == 0 ? speech::kBlockFrames : ahead);
}

void A2xSession::extendOrThrow(int64_t upto) {
  const int64_t t = target();
  const int64_t goal = std::min(upto, t);
  if (decoded_ >= goal) return;
  const int64_t frames = framesOf(usable());
  int64_t reach = goal;
  if (winMode_ && reach > encDone_) {
    // Whole grid chunks: the one that holds the goal is computed whole.
    const int64_t chunkEnd = nextGridPoint(reach - 1);
    reach = std::min(chunkEnd, t);
  }
  fillFeatures(std::min(winL_ + reach, frames));
  // The encoder reads winL frames past each target, and before the end of
  // the stream the frontend may stop short of that: a target whose context
  // would reach past the features made so far waits for more audio rather
  // than run on frames that do not exist yet.
  if (cursor_.filled < frames) reach = std::min(reach, cursor_.filled - winL_);

  while (encDone_ < goal) {
    const int64_t a = encDone_;
    int64_t b = std::min(reach, a + kEncoderChunk);
    if (winMode_) {
      // The short-window frames must not depend on how the audio arrived
      // or how often it was asked for: the encoder runs on chunks fixed by
      // frame index, and only the end of the utterance cuts one short.
      b = nextGridPoint(a);
      if (b > reach) {
        if (!finished_ || reach != t) break;
        b = reach;
      }
    }
    if (b <= a) break;
    const int64_t c0 = std::max<int64_t>(0, a - leftL_);
    int64_t c1 = std::min(winL_ + b, frames);
    if (a < posRows_) {
      b = std::min(b, posRows_);
      c1 = std::min(c1, posRows_);
    }
    encRows_.resize(static_cast<size_t>(b) * h_);
    if (width_) encWn_.resize(static_cast<size_t>(b));
    encoder_->run(features_, c0, c1, a, b, encRows_.data() + static_cast<size_t>(a) * h_,
                  width_ ? encWn_.data() + a : nullptr);
    encDone_ = b;
  }
  features_.release(encDone_ - leftL_);

  // Counted frame by frame so that a failure leaves the decoder state and
  // the count in step.
  for (int64_t f = decoded_; f < encDone_; ++f) {
    decoder_->step(encRows_.data() + static_cast<size_t>(f) * h_, prev_, hstate_);
    for (int k = 0; k < kKp; ++k) deltas_.push_back(mean_[k] + prev_[k] * std_[k]);
    decoded_ = f + 1;
  }
}

int A2xSession::avail() {
  computeError_.clear();
  const int64_t t = target();
  if (decoded_ < t) {
    extend(std::min(winMode_ ? nextGridPoint(decoded_) : decoded_ + kEncoderChunk, t));
  }
  return static_cast<int>(std::clamp<int64_t>(decoded_ - pulled_, 0, INT_MAX));
}

int A2xSession::baseIndex(int64_t frame) const {
  if (nt_ <= 1) return 0;
  const int64_t c = start_ + frame * dir_;
  if (loop_) return static_cast<int>(((c % nt_) + nt_) % nt_);
  const int64_t e = 2 * static_cast<int64_t>(nt_ - 1);
  const int64_t r = ((c % e) + e) % e;
  return static_cast<int>(r <= nt_ - 1 ? r : e - r);
}

int A2xSession::pull(int* idx, float* xs, float* xd, float* wn, int max) {
  computeError_.clear();
  if (max < 1) return 0;
  const int64_t t = target();
  if (pulled_ >= decoded_) extend(std::min<int64_t>(t, pulled_ + max));
  const int64_t end = std::min(decoded_, t);
  int count = 0;
  for (; count < max && pulled_ < end; ++count, ++pulled_) {
    const int base = baseIndex(pulled_);
    const float* pose = xsTarget_.data() + static_cast<size_t>(base) * kKp;
    const float* delta = deltas_.data() + static_cast<size_t>(pulled_) * kKp;
    const size_t row = static_cast<size_t>(count) * kKp;
    idx[count] = base;
    for (int k = 0; k < kKp; ++k) {
      xs[row + k] = pose[k];
      xd[row + k] = pose[k] + delta[k];
    }
    if (wn != nullptr) {
      wn[count] = width_ && pulled_ < static_cast<int64_t>(encWn_.size()) ? encWn_[pulled_] : 0.0f;
    }
  }
  return count;
}

int A2xSession::deltas(const float* pcm, int n, float* out, float* wn, int cap) {
  if (n < 1) return 0;
  const int64_t frames = framesOf(n);
  if (cap < frames) return -2;
  const w2v::AudioView audio{pcm, n, true};
  w2v::FeatureFrames features;
  w2v::FrontendCursor cursor;
  const bool primed = !primedPrev_.empty() && !primedH_.empty();
  std::vector<float> prev = primed ? primedPrev_ : std::vector<float>(kKp, 0.0f);
  std::vector<float> state = primed ? primedH_ : std::vector<float>(static_cast<size_t>(h_), 0.0f);
  std::vector<float> rows;
  if (wn != nullptr) std::fill(wn, wn + frames, 0.0f);
  for (int64_t a = 0; a < frames;) {
    const int64_t b = std::min(a + kDeltasChunk, frames);
    const int64_t c0 = std::max<int64_t>(0, a - leftL_);
    const int64_t c1 = std::min(frames, b + winL_);
    // Always the 8 s windows of the full encoder, with the whole clip known.
    frontend_.fillLegacy(features, cursor, audio, 0, c1);
    rows.resize(static_cast<size_t>(b - a) * h_);
    encoder_->run(features, c0, c1, a, b, rows.data(), width_ && wn != nullptr ? wn + a : nullptr);
    for (int64_t f = a; f < b; ++f) {
      decoder_->step(rows.data() + static_cast<size_t>(f - a) * h_, prev, state);
      float* dst = out + f * kKp;
      for (int k = 0; k < kKp; ++k) dst[k] = mean_[k] + prev[k] * std_[k];
    }
    a = b;
    features.release(a - leftL_);
  }
  return static_cast<int>(frames);
}

}  // namespace le
