/*
 * Reads a bundle's manifest.json by scanning for keys rather than parsing it as JSON, then loads
 * the per-frame tables and drive rows whose sizes the manifest's counts fix. parseManifest pulls
 * each field through scalarValuePos, which prefers a root-level scalar and throws when two
 * candidates of the same rank compete; numberAt converts in the C locale. Identity maps the large
 * half-float tables and reads and rescales the paste matrices to the canvas. loadDrive reads the
 * idle drive and checks every canvas index against NT. Table sizes are computed with overflow
 * checks before any file is mapped or read.
 */
#include "bundle/le_bundle.h"

#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bundle/le_expand.h"
#include "bundle/le_pkv.h"
#include "core/le_env.h"
#include "core/le_fs.h"
#include "core/le_log.h"

namespace le {
namespace manifest_key {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(const std::string& text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// Lists every competing value offset, so two hits at bytes 40 and 90 read "(byte 40, byte 90)" in
// the error.
std::string ambiguous(const char* key, const std::vector<KeyHit>& hits) {
  std::string positions;
  for (const KeyHit& h : hits) {
    if (!positions.empty()) positions += ", ";
    positions += "byte " + std::to_string(h.pos);
  }
  return std::string("manifest: key \"") + key + "\" is AMBIGUOUS \u2014 " +
         std::to_string(hits.size()) + " scalar occurrences (" + positions +
         "). A loader that picks one silently installs a number nobody checks. Rename the "
         "colliding key (a nested block must not reuse a name the bundle loader reads: "
         "NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, "
         "M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle "
         "with the legacy manifest layout.";
}

// Decimal conversion independent of the host's LC_NUMERIC.
locale_t cLocale() {
  // Built once on the first call and shared by every later conversion, so numbers parse the same
  // whatever locale the host process has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

// Depth counts brackets outside strings only, because a string body is skipped whole by the quote
// branch. A string counts as a key only when the next non-space byte is a colon; in {"a":{"H":3}}
// the "H" hit has depth 2.
std::vector<KeyHit> keyHits(const std::string& text, const char* key) {
  const std::string_view wanted(key);
  std::vector<KeyHit> hits;
  int depth = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == '"') {
      size_t start = i + 1;
      size_t j = start;
      while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      if (j >= n) break;  // unterminated string ends the scan
      size_t after = skipSpace(text, j + 1);
      if (after < n && text[after] == ':' &&
          std::string_view(text).substr(start, j - start) == wanted) {
        KeyHit hit;
        hit.pos = skipSpace(text, after + 1);
        hit.depth = depth;
        // A value starting with a bracket is a container, and a key at the very end of the text
        // (pos == n) is not a scalar either.
        hit.scalar = hit.pos < n && text[hit.pos] != '[' && text[hit.pos] != '{';
        hits.push_back(hit);
      }
      // Skipping to the closing quote means the text of a string value can never be mistaken for a
      // key.
      i = j;  // continue right after the closing quote
    }
  }
  return hits;
}

// Root-level scalars shadow nested ones: a top-level "H":720 beside a nested "H":64 yields 720
// with no error, while two nested "H" scalars and no top-level one throw.
size_t scalarValuePos(const std::string& text, const char* key) {
  std::vector<KeyHit> scalars, topLevel;
  for (const KeyHit& h : keyHits(text, key)) {
    if (!h.scalar) continue;
    scalars.push_back(h);
    if (h.depth == 1) topLevel.push_back(h);
  }
  if (topLevel.size() == 1) return topLevel[0].pos;
  if (topLevel.size() > 1) throw std::runtime_error(ambiguous(key, topLevel));
  if (scalars.size() == 1) return scalars[0].pos;
  if (scalars.size() > 1) throw std::runtime_error(ambiguous(key, scalars));
  return std::string::npos;
}

// strtod_l returns 0 for text that is not a number, so only npos yields kAbsent; a position past
// the end also reads 0.
double numberAt(const std::string& text, size_t pos) {
  if (pos == std::string::npos || pos >= text.size()) {
    return pos == std::string::npos ? kAbsent : 0.0;
  }
  return strtod_l(text.c_str() + pos, nullptr, cLocale());
}

}  // namespace manifest_key

namespace {

using manifest_key::kAbsent;
using manifest_key::numberAt;
using manifest_key::scalarValuePos;

// Truncation toward zero that saturates instead of overflowing; NaN reads 0.
int toInt(double v) {
  // Example: 3e9 saturates to INT_MAX, -2.7 truncates to -2.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

size_t findKey(const std::string& text, const char* key) {
  size_t pos = scalarValuePos(text, key);
  if (pos == std::string::npos) throw std::runtime_error(std::string("manifest: missing key ") + key);
  return pos;
}

double numField(const std::string& text, const char* key) {
  return numberAt(text, findKey(text, key));
}

// Takes the text between the first double quote at or after the value position and the next quote;
// escapes are not interpreted, so the bytes are returned raw.
std::string strField(const std::string& text, const char* key) {
  size_t open = text.find('"', findKey(text, key));
  size_t close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return text.substr(open + 1, close - open - 1);
}

// A number under `key`, else under `other`; kAbsent when neither has one.
double numEither(const std::string& text, const char* key, const char* other) {
  double v = numberAt(text, scalarValuePos(text, key));
  if (v != kAbsent) return v;
  return numberAt(text, scalarValuePos(text, other));
}

double numFieldEither(const std::string& text, const char* key, const char* other) {
  double v = numEither(text, key, other);
  if (v == kAbsent) {
    throw std::runtime_error(std::string("manifest: missing key ") + key + "/" + other);
  }
  return v;
}

}  // namespace

Manifest parseManifest(const std::string& text, const std::string& dir) {
  Manifest m;
  m.dir = dir;
  // The format check comes first, so a file that is not a bundle fails before any complaint about
  // missing fields.
  if (strField(text, "format") != "le-bundle-v0") {
    throw std::runtime_error("not an le-bundle-v0: " + dir);
  }
  m.agent = strField(text, "agent");
  m.NT = toInt(numFieldEither(text, "NT", "frame_count"));
  m.H = toInt(numField(text, "H"));
  m.W = toInt(numField(text, "W"));
  m.crop = toInt(numFieldEither(text, "crop", "crop_size"));
  m.unsharpAmount = static_cast<float>(numField(text, "amount"));
  m.unsharpSigma = static_cast<float>(numField(text, "sigma"));
  m.unsharpKsize = toInt(numField(text, "ksize"));
  m.frames = toInt(numField(text, "frames"));
  // Checked after saturation, so zero, negative and non-numeric values (which read 0) are all
  // refused.
  if (m.NT < 1 || m.H < 1 || m.W < 1 || m.crop < 1) throw std::runtime_error("manifest: bad dims");

  double w = numEither(text, "M_src_w", "paste_source_width");
  double h = numEither(text, "M_src_h", "paste_source_height");
  // The stamp is used only when both halves are present; one without the other takes the opt-in or
  // error branch.
  if (w != kAbsent && h != kAbsent) {
    m.M_src_w = toInt(w);
    m.M_src_h = toInt(h);
  } else if (env::equals("CORVANE2_MSRC_MISSING_OK", "1")) {
    le::log::line("le",
                 "WARNING CORVANE2_MSRC_MISSING_OK=1: %s/manifest.json carries no "
                 "paste-space stamp; ASSUMING M was authored on this %dx%d canvas. If it was "
                 "not, the face pastes off-target (kesh#144) and nothing will say so.",
                 dir.c_str(), m.W, m.H);
    // Stamping the canvas size makes rescaleM leave M exactly as stored.
    m.M_src_w = m.W;
    m.M_src_h = m.H;
  } else {
    throw std::runtime_error(
        dir + "/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
              "paste_source_width/height) \u2014 the canvas is " +
        std::to_string(m.W) + "x" + std::to_string(m.H) +
        ", so M cannot be placed: absence is not evidence that M was authored at that size. "
        "Re-stamp the bundle (models/corvane-2/inference/backfill_msrc.py), or set "
        "CORVANE2_MSRC_MISSING_OK=1 to restore the legacy assumption.");
  }
  // Catches a stamp that parsed as zero or negative, such as non-numeric text read as 0.
  if (m.M_src_w < 1 || m.M_src_h < 1) {
    throw std::runtime_error("manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)");
  }
  return m;
}

Manifest loadManifest(const std::string& bundle) {
  std::string dir = resolveBundlePath(bundle);
  return parseManifest(fs::readWholeFile(dir + "/manifest.json"), dir);
}

// ---- Identity and drive tables ----

namespace {

// Half-float counts per canvas frame: 65536 for pooled64 and 262144 for fs_red.
constexpr size_t kPooledHalves = 64 * 32 * 32;
constexpr size_t kFsRedHalves = 64 * 64 * 64;

// Deleter for unique_ptr so the file is closed on every throw path of readRaw.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// a * b * c bytes, or nullopt when the product does not fit: such a table
// cannot match any file, and a wrapped size could match a short one.
std::optional<size_t> tableBytes(size_t a, size_t b, size_t c) {
  // Example: 10 frames of pooled64 give 10 * 65536 * 2 = 1310720 bytes.
  size_t ab = 0;
  size_t abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return std::nullopt;
  return abc;
}

// With no representable size, an unreadable file is reported as such and a readable one as a size
// mismatch.
fs::MappedFile mapTable(const std::string& path, std::optional<size_t> bytes) {
  if (!bytes) {
    if (!fs::canOpenForReading(path)) throw std::runtime_error("cannot open " + path);
    throw std::runtime_error("size mismatch " + path);
  }
  return fs::mapWholeFile(path, *bytes);
}

// Exactly `count` values of T from `path`; a file with fewer values or any
// byte left over is refused. The size is checked before anything is
// allocated, so a huge count from a damaged manifest costs nothing.
template <typename T>
std::vector<T> readRaw(const std::string& path, size_t count) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + path);
  const std::optional<size_t> bytes = tableBytes(count, sizeof(T), 1);
  struct stat st {};
  // The size comparison applies only when fstat succeeds on a regular file; for anything else the
  // read and trailing-byte checks below decide.
  if (!bytes || (::fstat(fileno(f.get()), &st) == 0 && S_ISREG(st.st_mode) &&
                 static_cast<unsigned long long>(st.st_size) != *bytes)) {
    throw std::runtime_error("size mismatch " + path);
  }
  std::vector<T> values(count);
  // A count of 0 skips fread, so the file must then be empty to pass the EOF check.
  const size_t got = count ? std::fread(values.data(), sizeof(T), count, f.get()) : 0;
  if (got != count || std::fgetc(f.get()) != EOF) throw std::runtime_error("size mismatch " + path);
  return values;
}

}  // namespace

// Missing members are expanded before any member path is resolved; negative nt or crop clamp to 0
// for the size arithmetic.
Identity::Identity(const Manifest& m) : nt(m.NT), crop(m.crop) {
  ensureIdentityMembers(m);
  const size_t frames = static_cast<size_t>(std::max(nt, 0));
  const size_t side = static_cast<size_t>(std::max(crop, 0));
  pooled64_ = mapTable(resolveMember(m.dir, "pooled64.f16"),
                       tableBytes(frames, kPooledHalves, sizeof(uint16_t)));
  const std::string prior = resolveMember(m.dir, "P.f16");
  if (fs::canOpenForReading(prior)) {
    // P holds three crop x crop half planes per frame; crop 512 gives 1572864 bytes per frame.
    const std::optional<size_t> perFrame = tableBytes(side, side, 3 * sizeof(uint16_t));
    p_ = mapTable(prior, perFrame ? tableBytes(*perFrame, frames, 1) : std::nullopt);
  }
  const std::string synth = resolveMember(m.dir, "fs_red.f16");
  if (fs::canOpenForReading(synth)) {
    fsRed_ = mapTable(synth, tableBytes(frames, kFsRedHalves, sizeof(uint16_t)));
  }
  // Six floats per frame, rescaled only after the whole table has been read.
  m_ = readRaw<float>(resolveMember(m.dir, "M.f32"), frames * 6);
  rescaleM(m);
}

const uint16_t* Identity::pooled64(int si) const {
  // Offsets count halves, not bytes, since the arithmetic is on uint16_t pointers.
  return static_cast<const uint16_t*>(pooled64_.data()) + static_cast<size_t>(si) * kPooledHalves;
}

const uint16_t* Identity::P(int si) const {
  if (p_.empty()) return nullptr;
  // Uses the crop field, the same side the constructor sized the mapped table with.
  const size_t perFrame = 3 * static_cast<size_t>(crop) * static_cast<size_t>(crop);
  return static_cast<const uint16_t*>(p_.data()) + static_cast<size_t>(si) * perFrame;
}

const uint16_t* Identity::fsRed(int si) const {
  if (fsRed_.empty()) return nullptr;
  return static_cast<const uint16_t*>(fsRed_.data()) + static_cast<size_t>(si) * kFsRedHalves;
}

const float* Identity::M(int si) const { return m_.data() + static_cast<size_t>(si) * 6; }

void Identity::rescaleM(const Manifest& m) {
  // parseManifest already refuses such stamps; this guards callers that build a Manifest by other
  // means.
  if (m.M_src_w <= 0 || m.M_src_h <= 0) {
    throw std::runtime_error(
        "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \u2014 refusing "
        "to paste M without knowing the space it was authored in");
  }
  // Authored on this canvas: the stored bits are used as they are.
  if (m.M_src_w == m.W && m.M_src_h == m.H) return;
  // Example: authored on 1920x1080 and pasted on 1280x720 gives sx = sy = 2/3; the first row (a b
  // c) scales by sx and the second (d e f) by sy, so both the linear terms and the translation
  // follow the canvas.
  const double sx = static_cast<double>(m.W) / m.M_src_w;
  const double sy = static_cast<double>(m.H) / m.M_src_h;
  for (size_t i = 0; i + 6 <= m_.size(); i += 6) {
    for (size_t k = 0; k < 3; ++k) m_[i + k] = static_cast<float>(static_cast<double>(m_[i + k]) * sx);
    for (size_t k = 3; k < 6; ++k) m_[i + k] = static_cast<float>(static_cast<double>(m_[i + k]) * sy);
  }
}

Drive loadDrive(const Manifest& m) {
  // Refused before the cast to size_t, which would otherwise turn the count into a huge row total.
  if (m.frames < 0) {
    throw std::runtime_error("drive: the manifest says " + std::to_string(m.frames) +
                             " frames \u2014 a negative row count, refusing");
  }
  Drive d;
  d.n = m.frames;
  const size_t rows = static_cast<size_t>(d.n);
  // 63 floats per row: 21 keypoints of (x, y, z).
  d.xs = readRaw<float>(resolveMember(m.dir, "drive/xs.f32"), rows * 63);
  d.xd = readRaw<float>(resolveMember(m.dir, "drive/xd.f32"), rows * 63);
  d.si = readRaw<int32_t>(resolveMember(m.dir, "drive/si.i32"), rows);
  // Checking every row here lets the drive render calls use si without a range check of their own.
  for (int32_t si : d.si) {
    if (si < 0 || si >= m.NT) throw std::runtime_error("drive: si out of range");
  }
  return d;
}


// Example: key "fp16" resolves the member "model_fp16.onnx".
std::string Manifest::modelPath(const std::string& key) const {
  return resolveMember(dir, "model_" + key + ".onnx");
}

}  // namespace le
