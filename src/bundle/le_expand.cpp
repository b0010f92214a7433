#include "bundle/le_expand.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "bundle/le_moviedec_ff.h"
#include "bundle/le_pkv.h"
#include "core/le_fs.h"
#include "core/le_log.h"

namespace le {
namespace {

const std::string kDash = " \u2014 ";

// An optional manifest string; a value that is present must be quoted.
std::optional<std::string> optionalString(const std::string& text, const char* key) {
  const size_t pos = manifest_key::scalarValuePos(text, key);
  if (pos == std::string::npos) return std::nullopt;
  const size_t close =
      pos < text.size() && text[pos] == '"' ? text.find('"', pos + 1) : std::string::npos;
  if (close == std::string::npos) throw std::runtime_error(std::string("manifest: bad string ") + key);
  return text.substr(pos + 1, close - pos - 1);
}

// Expansion writes under names taken from the manifest; they must stay inside
// the bundle directory, or a manifest could have us create, replace or delete
// files anywhere the process may write.
void requireInsideBundle(const std::string& name, const char* key) {
  bool inside = !name.empty() && name.front() != '/' && name.find('\0') == std::string::npos;
  for (size_t start = 0; inside && start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    const std::string part = name.substr(start, slash - start);
    inside = !part.empty() && part != "." && part != "..";
    start = slash + 1;
  }
  if (!inside) {
    throw std::runtime_error(std::string("manifest: ") + key + " '" + name +
                             "' does not name a path inside the bundle directory" + kDash +
                             "refusing to write outside it");
  }
}

bool memberPresent(const Manifest& m, const std::string& logical) {
  return fs::canOpenForReading(resolveMember(m.dir, logical));
}

std::string weldedNameRefusal(const std::string& how, const std::string& name) {
  return how + " '" + name +
         "' (from manifest P_rgb) but le::Identity maps the welded name P.f16 and would find "
         "nothing" + kDash +
         "it maps NOTHING silently and Identity::P(si) is then an offset from a null pointer. "
         "REFUSING rather than rendering off a prior nothing will read.";
}

void ensureWarpPrior(const Manifest& m, const std::string& text) {
  const std::string name = optionalString(text, "P_rgb").value_or("P.f16");
  // A renderer on synthesised features needs no prior.
  if (memberPresent(m, "fs_red.f16")) return;
  if (memberPresent(m, name)) {
    // A prior under another name would be refused right after expanding it;
    // it must not pass just because an earlier run left it there.
    if (memberPresent(m, "P.f16")) return;
    throw std::runtime_error(weldedNameRefusal("this bundle carries its warp prior as", name));
  }
  const std::optional<std::string> hevc = optionalString(text, "P_hevc");
  if (!hevc) {
    throw std::runtime_error(
        "this bundle carries neither " + name +
        " nor fs_red.f16, and its manifest names no P_hevc member to expand one from" + kDash +
        "the renderer has no warp prior and le::Identity would hand it a null pointer. "
        "REFUSING to create a session.");
  }
  const std::string movie = resolveMember(m.dir, *hevc);
  if (!fs::canOpenForReading(movie)) {
    throw std::runtime_error("this bundle's manifest names P_hevc '" + *hevc +
                             "' and the file is not there (" + movie + ")" + kDash +
                             "the renderer has no warp prior. REFUSING to create a session.");
  }
  requireInsideBundle(name, "P_rgb");
  le::log::line("le", "expanding warp prior %s -> %s (%d frames, %dx%d) \u2014 %s",
               hevc->c_str(), name.c_str(), m.NT, m.crop, m.crop,
               movieDecoderBuildShort().c_str());
  expandWarpPriorF16(movie, m.dir + "/" + name, m.NT, m.crop);
  if (!memberPresent(m, "P.f16") && !memberPresent(m, "fs_red.f16")) {
    throw std::runtime_error(weldedNameRefusal("expanded the warp prior to", name));
  }
}

// The subdirectory of the canvas frames, as the manifest names it.
std::string canvasSubdir(const std::string& text) {
  return optionalString(text, "target_frames").value_or("target_frames");
}

void ensureCanvas(const Manifest& m, const std::string& text) {
  const std::string sub = canvasSubdir(text);
  const std::string movieName =
      optionalString(text, "target_frames_mp4").value_or("target_frames.mp4");
  const std::string out = m.dir + "/" + sub;
  // Frames are published as a whole directory, so the last one stands for all.
  if (fs::isRegularFile(canvasFramePath(out, m.NT - 1))) return;
  const std::string movie = resolveMember(m.dir, movieName);
  if (!fs::canOpenForReading(movie)) {
    throw std::runtime_error("this bundle carries neither a populated " + sub + "/ nor " +
                             movieName + " (" + movie + ")" + kDash +
                             "there is no paste canvas to composite onto. REFUSING to create a "
                             "session.");
  }
  requireInsideBundle(sub, "target_frames");
  le::log::line("le",
               "paste canvas: expanding %s -> %s/ (%d frames, %dx%d, mjpeg q2 \u2014 the "
               "same bytes pkv_wrap._decode_target_frames writes) \u2014 %s",
               movieName.c_str(), sub.c_str(), m.NT, m.W, m.H, movieDecoderBuildShort().c_str());
  expandTargetFramesJpeg(movie, out, m.NT, m.W, m.H);
}

}  // namespace

void ensureIdentityMembers(const Manifest& m) {
  // Temporary names carry only the process id, so two contexts of this
  // process expanding one bundle at once would write into, and delete, the
  // same temporaries. One at a time: the second then finds the members there.
  static std::mutex expanding;
  std::lock_guard<std::mutex> lock(expanding);
  const std::string text = fs::readWholeFile(m.dir + "/manifest.json");
  ensureWarpPrior(m, text);
  ensureCanvas(m, text);
}

std::string canvasFramesDir(const Manifest& m) {
  return m.dir + "/" + canvasSubdir(fs::readWholeFile(m.dir + "/manifest.json"));
}

std::string identityExpanderBuild() { return movieDecoderBuild(); }

}  // namespace le
