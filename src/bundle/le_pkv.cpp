/*
 * Turns a bundle path into a directory. A PKV container is unpacked once into a sibling directory,
 * or one under LE_PKV_UNWRAP_ROOT, and a marker file then lets later calls return that directory
 * without reading the container again. unwrapOnce checks the whole table with readTable before it
 * deletes any earlier unpack. It then streams each member through copyPayload into a part file
 * that materialise renames into place. The marker is written last, so an interrupted unpack has no
 * marker and is redone from scratch. canonicalMember and resolveMember map legacy member names to
 * the current layout and prefer whichever file exists.
 */
#include "bundle/le_pkv.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/le_env.h"
#include "core/le_fs.h"
#include "core/le_log.h"

namespace le {
namespace {

// Size of the buffer used by the pread/write fallback: 8 MiB per read.
constexpr size_t kCopyChunk = 8u << 20;
// In-kernel copies go in large steps: every call has a fixed cost.
constexpr uint64_t kKernelCopyChunk = 1u << 30;
// Largest manifest that is read whole into memory to look for the tag; a larger one is copied as
// an ordinary member.
constexpr uint64_t kSyntheticManifestMax = 4u << 20;
constexpr char kSyntheticManifestTag[] = "_pkv_synthetic_manifest";

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Function-local static, so the lock exists before its first use. It serialises unpacks within
// this process only.
std::mutex& unwrapMutex() {
  static std::mutex m;
  return m;
}

// Little-endian unsigned integer of `bytes` bytes, built from the last byte down: {0x02, 0x00}
// gives 2.
uint64_t readLE(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The first 8 bytes of a regular file, or nothing.
bool readHeader(const std::string& path, unsigned char (&header)[8]) {
  if (!fs::isRegularFile(path)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  // A file shorter than 8 bytes gives a short read and counts as having no header.
  return n == static_cast<ssize_t>(sizeof header);
}

// Any version: a container of another version must be refused by the
// unpacker rather than handed on as if it were a directory.
bool hasPkvMagic(const std::string& path) {
  unsigned char header[8];
  return readHeader(path, header) && std::memcmp(header, pkv::kMagic, 4) == 0;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct Entry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Header and table of contents, checked before anything is written: names
// must be safe and every payload must lie inside the file.
std::vector<Entry> readTable(FILE* f, const std::string& container, uint64_t fileSize) {
  unsigned char header[8];
  // Header layout: 4 magic bytes, a 2-byte version, then a 2-byte member count.
  if (std::fread(header, 1, 8, f) != 8 || std::memcmp(header, pkv::kMagic, 4) != 0) {
    throw std::runtime_error(container + ": not an PKV\\0 container");
  }
  uint64_t version = readLE(header + 4, 2);
  if (version != pkv::kVersion) {
    throw std::runtime_error(container + ": unsupported PKV container version " +
                             std::to_string(version));
  }
  // Two bytes, so a container holds at most 65535 members.
  size_t count = readLE(header + 6, 2);
  std::vector<Entry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    unsigned char len[2];
    if (std::fread(len, 1, 2, f) != 2) {
      throw std::runtime_error(container + ": truncated TOC at member " + std::to_string(i));
    }
    Entry& e = entries[i];
    // Each TOC record is a 2-byte name length, the name, an 8-byte offset and an 8-byte size.
    e.name.resize(readLE(len, 2));
    if (std::fread(e.name.data(), 1, e.name.size(), f) != e.name.size()) {
      throw std::runtime_error(container + ": truncated member name at " + std::to_string(i));
    }
    unsigned char range[16];
    if (std::fread(range, 1, 16, f) != 16) {
      throw std::runtime_error(container + ": truncated TOC offsets at member " + e.name);
    }
    e.offset = readLE(range, 8);
    e.size = readLE(range + 8, 8);
  }
  // Names and ranges are checked only after the whole table is read, so any bad entry rejects the
  // container before a byte is written.
  for (const Entry& e : entries) {
    if (!pkv::isSafeMemberName(e.name)) {
      throw std::runtime_error(container + ": refusing unsafe member name '" + e.name + "'");
    }
    // Written as size > fileSize - offset rather than offset + size > fileSize, so a huge offset
    // plus size cannot wrap past 2^64 and pass. The first test keeps the subtraction from
    // underflowing.
    if (e.offset > fileSize || e.size > fileSize - e.offset) {
      throw std::runtime_error(container + ": truncated payload for member " + e.name);
    }
  }
  return entries;
}

// A manifest.json of 1 byte to 4 MiB whose text contains the tag is skipped by unwrapOnce. A
// failed read counts as an ordinary manifest, which is then copied.
bool isSyntheticManifest(int fd, const Entry& e) {
  if (e.name != "manifest.json" || e.size < 1 || e.size > kSyntheticManifestMax) return false;
  std::string text(e.size, '\0');
  if (::pread(fd, text.data(), text.size(), static_cast<off_t>(e.offset)) !=
      static_cast<ssize_t>(text.size())) {
    return false;
  }
  return text.find(kSyntheticManifestTag) != std::string::npos;
}

// Writes the payload into `outFd`; false when the container ran short.
// Throws on a failed write.
bool copyPayload(int inFd, int outFd, const Entry& e, const std::string& target,
                 std::vector<char>& buffer) {
  off_t in = static_cast<off_t>(e.offset);
  uint64_t left = e.size;
  // In-kernel copy first; the buffered loop covers file systems without it.
  while (left > 0 && buffer.empty()) {
    // sendfile advances `in` itself, so the buffered loop resumes exactly where the kernel copy
    // stopped.
    ssize_t n = ::sendfile(outFd, inFd, &in, std::min<uint64_t>(left, kKernelCopyChunk));
    if (n > 0) {
      left -= static_cast<uint64_t>(n);
      continue;
    }
    // Zero bytes means the source ended before e.size bytes were copied; false makes the caller
    // report a truncated payload.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Destination errors are fatal. Any other errno sizes the buffer, which ends this loop and
    // switches to the buffered copy.
    if (errno == ENOSPC || errno == EIO || errno == EDQUOT || errno == EFBIG) {
      throw std::runtime_error("short write materialising " + target);
    }
    buffer.resize(kCopyChunk);
  }
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    ssize_t got = ::pread(inFd, buffer.data(), want, in);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is end of file before the member ended.
    if (got <= 0) return false;
    if (!fs::writeAll(outFd, buffer.data(), static_cast<size_t>(got))) {
      throw std::runtime_error("short write materialising " + target);
    }
    in += got;
    left -= static_cast<uint64_t>(got);
  }
  return true;
}

// Copies one member to "<target>.part" and renames it into place, so a
// reader never sees a partial member under its final name.
void materialise(int inFd, const Entry& e, const std::string& target,
                 const std::string& container, std::vector<char>& buffer) {
  fs::PartFile out(target + ".part", target);
  if (!out.ok()) throw std::runtime_error("cannot write " + out.tmpPath());
  if (!copyPayload(inFd, out.fd(), e, target, buffer)) {
    throw std::runtime_error(container + ": truncated payload for member " + e.name);
  }
  if (!out.publish()) throw std::runtime_error("cannot place member " + target);
}

// The marker is published by rename like the members, so it either exists whole or not at all. Its
// content is the container's base name.
void writeMarker(const std::string& marker, const std::string& content) {
  fs::PartFile out(marker + ".part", marker);
  if (!out.ok()) throw std::runtime_error("cannot write unwrap marker " + marker);
  if (!out.write(content.data(), content.size()) || !out.publish()) {
    throw std::runtime_error("short write on unwrap marker " + marker);
  }
}

}  // namespace

namespace pkv {

// Refuses ".." anywhere, so "a..b" is refused as well as "../x". Only a leading slash or backslash
// is refused; inner slashes are kept and become subdirectories.
bool isSafeMemberName(std::string_view name) {
  return !name.empty() && name[0] != '/' && name[0] != '\\' &&
         name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// For "/data/avatar.lebundle.pkv" the dir is "/data/avatar.lebundle" and the marker is
// "/data/avatar.lebundle.pkv_unwrapped". For "/data/avatar.pkv" ".lebundle" is appended, giving
// the same dir.
UnwrapPaths unwrapPaths(const std::string& container) {
  std::string name = fs::baseName(container);
  if (endsWith(name, ".pkv")) name.resize(name.size() - 4);
  if (!endsWith(name, ".lebundle")) name += ".lebundle";
  std::string parent;
  if (auto root = env::nonEmpty("LE_PKV_UNWRAP_ROOT")) {
    parent = fs::stripTrailingSlashes(*root);
  } else {
    parent = fs::dirName(container);
  }
  UnwrapPaths paths;
  // Drops a root parent, so "/x.pkv" gives "/x.lebundle" rather than "//x.lebundle".
  paths.dir = (parent == "/" ? "" : parent) + "/" + name;
  paths.marker = paths.dir + ".pkv_unwrapped";
  return paths;
}

std::string unwrapOnce(const std::string& container) {
  const UnwrapPaths paths = unwrapPaths(container);
  std::lock_guard<std::mutex> lock(unwrapMutex());
  // Fast path. Both the directory and the marker must exist; a directory without the marker is
  // treated as incomplete and unpacked again.
  if (fs::isDirectory(paths.dir) && fs::pathExists(paths.marker)) return paths.dir;

  File f(std::fopen(container.c_str(), "rbe"));
  struct stat st {};
  if (!f || ::fstat(fileno(f.get()), &st) != 0) {
    throw std::runtime_error("cannot open container " + container);
  }
  // A container named like its own unpack directory (avatar.lebundle
  // without an extension) would be deleted by the unpack.
  struct stat dirSt {};
  // Compares the directory and the container by device and inode, so an alias through links is
  // caught as well.
  if (::stat(paths.dir.c_str(), &dirSt) == 0 && dirSt.st_dev == st.st_dev &&
      dirSt.st_ino == st.st_ino) {
    throw std::runtime_error(container + ": cannot unpack into " + paths.dir +
                             ": that path is the container itself");
  }
  // Refuse a bad container before touching the directory, so that it never
  // costs a previous unpack or leaves anything behind.
  const std::vector<Entry> entries =
      readTable(f.get(), container, static_cast<uint64_t>(st.st_size));

  // Clears any earlier content, so members of a previous container do not survive next to the new
  // ones.
  fs::rmTree(paths.dir);
  if (!fs::mkdirs(paths.dir)) throw std::runtime_error("cannot create unwrap dir " + paths.dir);

  const int inFd = fileno(f.get());
  std::vector<char> buffer;
  for (const Entry& e : entries) {
    if (isSyntheticManifest(inFd, e)) continue;
    std::string target = paths.dir + "/" + e.name;
    std::string parent = fs::dirName(target);
    if (!fs::mkdirs(parent)) throw std::runtime_error("cannot create " + parent);
    materialise(inFd, e, target, container, buffer);
  }
  // The container is closed before the marker that declares the unpack complete.
  f.reset();

  writeMarker(paths.marker, fs::baseName(container));
  le::log::line("le", "unwrapped %s -> %s", container.c_str(), paths.dir.c_str());
  return paths.dir;
}

}  // namespace pkv

// Unlike hasPkvMagic, this also requires the version to be kPersion 2.
bool isPkvV2File(const std::string& path) {
  unsigned char header[8];
  return readHeader(path, header) && std::memcmp(header, pkv::kMagic, 4) == 0 &&
         readLE(header + 4, 2) == pkv::kVersion;
}

// Tries in order: an existing directory, then a ".pkv" path with the magic, then path + ".pkv",
// then the path itself if it has the magic under any name. Otherwise the path is returned
// unchanged. For "avatar" with "avatar.pkv" present, the result is the unpacked "avatar.lebundle".
std::string resolveBundlePath(const std::string& path) {
  if (path.empty()) return path;
  if (fs::isDirectory(path)) return path;
  if (endsWith(path, ".pkv") && hasPkvMagic(path)) return pkv::unwrapOnce(path);
  std::string candidate = fs::stripTrailingSlashes(path) + ".pkv";
  if (hasPkvMagic(candidate)) return pkv::unwrapOnce(candidate);
  // A container of another version is still handed to unwrapOnce, whose readTable refuses it with
  // an error.
  if (hasPkvMagic(path)) return pkv::unwrapOnce(path);
  return path;
}

std::string canonicalMember(const std::string& logical) {
  static const struct {
    const char* legacy;
    const char* current;
  } kFixed[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
  };
  // Exact legacy names come first; only unmatched names go on to the pattern rules.
  for (const auto& m : kFixed) {
    if (logical == m.legacy) return m.current;
  }

  constexpr std::string_view kModel = "model_b", kOnnx = ".onnx";
  // "model_b4_fp16.onnx" gives middle "4_fp16" and then "render_model.batch4.fp16.onnx".
  // "model_b8.onnx" gives "render_model.batch8.onnx". The length test rules out an empty middle.
  if (startsWith(logical, kModel) && endsWith(logical, kOnnx) &&
      logical.size() > kModel.size() + kOnnx.size()) {
    std::string middle =
        logical.substr(kModel.size(), logical.size() - kModel.size() - kOnnx.size());
    size_t us = middle.find('_');
    if (us == std::string::npos) return "render_model.batch" + middle + ".onnx";
    return "render_model.batch" + middle.substr(0, us) + "." + middle.substr(us + 1) + ".onnx";
  }

  constexpr std::string_view kDrive = "drive/";
  // "drive/xs.f32" becomes "idle_loop/source_keypoints.f32". The extension starts at the first
  // dot, so "xs.a.b" keeps ".a.b". Stems not listed pass through unchanged.
  if (startsWith(logical, kDrive)) {
    std::string rest = logical.substr(kDrive.size());
    size_t dot = rest.find('.');
    std::string stem = rest.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : rest.substr(dot);
    if (stem == "xs") stem = "source_keypoints";
    else if (stem == "xd") stem = "driven_keypoints";
    else if (stem == "si") stem = "source_index";
    return "idle_loop/" + stem + ext;
  }
  return logical;
}

std::string resolveMember(const std::string& dir, const std::string& logical) {
  std::string canonical = canonicalMember(logical);
  std::string legacyPath = dir + "/" + logical;
  // A name without another spelling needs no file-system check.
  if (canonical == logical) return legacyPath;
  if (fs::canOpenForReading(legacyPath)) return legacyPath;
  std::string currentPath = dir + "/" + canonical;
  if (fs::canOpenForReading(currentPath)) return currentPath;
  return legacyPath;
}

}  // namespace le
