/*
 * Packs every regular file below a directory into one container. The container holds a header
 * (magic, version 2, member count), then a table giving each name with its payload offset and
 * size, then the payloads, each starting on a 4096-byte boundary. collect() walks the tree,
 * refuses non-regular files and names the reader would reject, skips the output and its .part
 * file, and sorts by name. writeAll() lays out the table and streams the payloads into the .part
 * file. packDirectory() renames that file into place, deleting it on any failure. All integers are
 * little-endian.
 */
#include "pack.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace dozor {
namespace {

namespace sfs = std::filesystem;

// One file to pack: its name in the container (relative, with '/'), where it is read from, and its
// size when listed.
struct Member {
  std::string name;
  sfs::path path;
  uint64_t size = 0;
};

// The rule the reader applies: a name it would refuse must not be written.
bool isSafeName(const std::string& name) {
  // Refuses absolute names, any name containing "..", even inside a word such as "a..b", and
  // embedded NULs.
  return !name.empty() && name[0] != '/' && name[0] != '\\' &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

// Payloads start on page boundaries so that unpacking moves whole pages.
constexpr uint64_t kPayloadAlign = 4096;

// Rounds up to a multiple of 4096: 4097 gives 8192, and 4096 stays 4096.
uint64_t alignUp(uint64_t v) { return (v + kPayloadAlign - 1) / kPayloadAlign * kPayloadAlign; }

// Appends the low `bytes` bytes of v, least significant first: 258 in 2 bytes gives 02 01.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::vector<Member> collect(const sfs::path& root, const sfs::path& exclude1,
                            const sfs::path& exclude2) {
  std::vector<Member> members;
  std::error_code ec;
  sfs::recursive_directory_iterator it(root, ec), end;
  if (ec) throw std::runtime_error("cannot list " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error("cannot list " + root.string() + ": " + ec.message());
    const sfs::directory_entry& e = *it;
    if (e.is_directory()) continue;
    // Anything left that is not a regular file, or is a symlink to one, stops the pack instead of
    // being skipped.
    if (!e.is_regular_file() || e.is_symlink()) {
      throw std::runtime_error("not a regular file: " + e.path().string());
    }
    // Keeps the container and its .part file out of themselves when `out` lies inside `dir`; an
    // exclude path that does not exist simply does not match.
    if (sfs::equivalent(e.path(), exclude1, ec) || sfs::equivalent(e.path(), exclude2, ec)) {
      continue;
    }
    Member m;
    m.path = e.path();
    // root/sub/a.bin becomes "sub/a.bin", with '/' as the separator on every platform.
    m.name = e.path().lexically_relative(root).generic_string();
    m.size = e.file_size();
    if (!isSafeName(m.name)) throw std::runtime_error("unsafe member name: " + m.name);
    // The table stores each name length in 2 bytes, so 65535 is the limit.
    if (m.name.size() > std::numeric_limits<uint16_t>::max()) {
      throw std::runtime_error("member name too long: " + m.name);
    }
    members.push_back(std::move(m));
  }
  // Sorting makes the container independent of directory listing order.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  // The header stores the count in 2 bytes.
  if (members.size() > std::numeric_limits<uint16_t>::max()) {
    throw std::runtime_error("too many members: " + std::to_string(members.size()));
  }
  return members;
}

void writeAll(const std::vector<Member>& members, const std::string& part) {
  // The four-byte magic includes its NUL; with the version and count the header is 8 bytes.
  std::string head("PKV\0", 4);
  putLE(head, 2, 2);
  putLE(head, members.size(), 2);
  uint64_t tableBytes = 0;
  // Each entry is a 2-byte name length, the name, an 8-byte offset and an 8-byte size.
  for (const Member& m : members) tableBytes += 2 + m.name.size() + 16;
  std::vector<uint64_t> offsets;
  // Payloads follow the whole table, so the table's size is summed before any offset. With one
  // member "a", 8 + 19 = 27 bytes, and its payload starts at 4096.
  uint64_t offset = head.size() + tableBytes;
  for (const Member& m : members) {
    offset = alignUp(offset);
    offsets.push_back(offset);
    putLE(head, m.name.size(), 2);
    head += m.name;
    putLE(head, offset, 8);
    putLE(head, m.size, 8);
    // The next offset is aligned on the next pass; an empty member gets an aligned offset but
    // takes no bytes.
    offset += m.size;
  }
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + part);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::vector<char> buffer(8u << 20);
  uint64_t written = head.size();
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& m = members[i];
    // Zero padding from the end of the previous payload, tracked by written, up to this member's
    // aligned offset.
    const std::string padding(offsets[i] - written, '\0');
    out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
    written = offsets[i] + m.size;
    std::ifstream in(m.path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + m.path.string());
    uint64_t left = m.size;
    while (left > 0) {
      auto want = static_cast<std::streamsize>(std::min<uint64_t>(left, buffer.size()));
      // A file that shrank since listing fails here; one that grew has only its listed size
      // copied.
      if (!in.read(buffer.data(), want)) {
        throw std::runtime_error("file changed while packing: " + m.path.string());
      }
      out.write(buffer.data(), want);
      left -= static_cast<uint64_t>(want);
    }
  }
  // Write errors are checked once, here, through the stream's state.
  out.flush();
  if (!out) throw std::runtime_error("short write " + part);
}

}  // namespace

size_t packDirectory(const std::string& dir, const std::string& out) {
  if (!sfs::is_directory(dir)) throw std::runtime_error("not a directory: " + dir);
  const std::string part = out + ".part";
  // Listing finishes before any file is created, so a refused tree leaves nothing behind.
  std::vector<Member> members = collect(dir, out, part);
  try {
    writeAll(members, part);
  } catch (...) {
    // Removes the partial container before the error propagates.
    std::remove(part.c_str());
    throw;
  }
  std::error_code ec;
  // An existing `out` is replaced.
  sfs::rename(part, out, ec);
  if (ec) {
    std::remove(part.c_str());
    throw std::runtime_error("cannot place " + out + ": " + ec.message());
  }
  return members.size();
}

}  // namespace dozor
