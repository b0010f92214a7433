// File-system helpers shared by the loaders and writers: whole-file reads
// and mappings, exact reads, complete writes, publish-by-rename, path pieces,
// recursive create and delete.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace le::fs {

// All bytes of a regular file. Throws "cannot open <path>" when the file
// cannot be opened (or is not a regular file) and "short read <path>" when
// fewer bytes arrive than its size.
std::string readWholeFile(const std::string& path);

// Reads exactly `bytes` bytes from the start of `path` into `data`. False
// when the file cannot be opened or holds fewer bytes; later bytes are
// ignored.
bool readExact(const std::string& path, void* data, size_t bytes);

// Writes all `bytes` to `fd`, retrying after EINTR. False on any failure.
bool writeAll(int fd, const void* data, size_t bytes);

// Renames `tmp` onto `path`; on failure removes `tmp` and returns false.
bool publish(const std::string& tmp, const std::string& path);

// A file written under a temporary name and published onto its final name
// in one rename, so that no reader ever sees a partial file under the final
// name. A file that is not published is removed when the object dies.
class PartFile {
 public:
  // Creates or truncates `tmp` for writing, refusing a symlink there; check
  // ok() before writing.
  PartFile(std::string tmp, std::string path);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& tmpPath() const { return tmp_; }

  // writeAll on the temporary file.
  bool write(const void* data, size_t bytes);

  // Closes the file and renames it onto the final path. False when either
  // fails; the temporary file is gone then.
  bool publish();

 private:
  std::string tmp_;
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool published_ = false;
};

bool isDirectory(const std::string& path);    // follows symlinks
bool isRegularFile(const std::string& path);  // follows symlinks
bool pathExists(const std::string& path);     // does not follow symlinks

// True when `path` opens for reading and is not a directory.
bool canOpenForReading(const std::string& path);

// Trailing "/" removed (a lone "/" is kept).
std::string stripTrailingSlashes(const std::string& path);

// What follows the last "/" once trailing slashes are gone.
std::string baseName(const std::string& path);

// Everything before the last "/": "." when there is none, "/" at the root.
std::string dirName(const std::string& path);

// Names in directory `path` ("." and ".." left out), sorted; empty when it
// cannot be listed.
std::vector<std::string> listDir(const std::string& path);

// Deletes `path` and everything below it; never follows a symlink and
// ignores errors.
void rmTree(const std::string& path);

// Creates `path` and its missing parents (mode 0755). True when it exists as
// a directory afterwards, also when another process created it meanwhile.
bool mkdirs(const std::string& path);

// A read-only private mapping of a whole file, unmapped when the object
// dies. An empty object (the default) has a null data pointer.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const void* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  friend MappedFile mapWholeFile(const std::string& path, size_t expectedBytes);
  void reset();

  const void* data_ = nullptr;
  void* base_ = nullptr;  // what munmap gets; null for a zero-length file
  size_t size_ = 0;
};

// Maps all of `path`, which must be exactly `expectedBytes` long. Throws
// "cannot open <path>", "size mismatch <path>" (also when the size cannot be
// queried or the file is not a regular file) and "mmap failed <path>".
// A zero-length file maps to a non-null data pointer and size 0.
MappedFile mapWholeFile(const std::string& path, size_t expectedBytes);

}  // namespace le::fs
