/*
 * Wraps POSIX calls for reading, writing, mapping and walking files and paths. Readers hold a
 * scoped descriptor that closes on every exit, and reads and writes retry after EINTR. PartFile
 * writes under a temporary name, and publish renames it onto the final one. Its destructor removes
 * an unpublished temporary file that it created. mkdirs and rmTree recurse through dirName and
 * listDir.
 */
#include "core/le_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace le::fs {
namespace {

// Owns one descriptor and closes it when it leaves scope, so every early throw or return in the
// readers below releases it; a negative value is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::runtime_error("cannot open " + path);
  }
  // The size comes from fstat: if the file shrinks before it is read, read returns 0 and the loop
  // throws, while bytes added later are not read.
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("short read " + path);
    got += static_cast<size_t>(n);
  }
  return bytes;
}

bool readExact(const std::string& path, void* data, size_t bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Unlike readWholeFile, this accepts any non-directory, such as a pipe or a device.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  char* p = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::read(fd.get(), p, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t bytes) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::write(fd, p, bytes);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, which keeps the loop from spinning forever.
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

bool publish(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// O_NOFOLLOW makes the open fail when tmp is a symlink, and created_ is set only on success, so
// the destructor never unlinks a path this object did not open.
PartFile::PartFile(std::string tmp, std::string path)
    : tmp_(std::move(tmp)),
      path_(std::move(path)),
      fd_(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)),
      created_(fd_ >= 0) {}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
  // Only what this object created is removed: a refused path is not ours.
  if (created_ && !published_) ::unlink(tmp_.c_str());
}

bool PartFile::write(const void* data, size_t bytes) { return fd_ >= 0 && writeAll(fd_, data, bytes); }

bool PartFile::publish() {
  if (fd_ < 0) return false;
  const bool closed = ::close(fd_) == 0;
  // Cleared whatever close returned, so the destructor cannot close it again; with published_
  // still false, the destructor then unlinks the temporary file.
  fd_ = -1;
  // A failed close may have lost the last writes: the file must not go out.
  if (!closed) return false;
  published_ = fs::publish(tmp_, path_);
  return published_;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool canOpenForReading(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string stripTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

std::string baseName(const std::string& path) {
  std::string p = stripTrailingSlashes(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dirName(const std::string& path) {
  std::string p = stripTrailingSlashes(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  // readdir returns names in no set order; sorting makes the listing, and the order in which
  // rmTree deletes, repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void rmTree(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so a symlink to a directory is unlinked itself rather than entered.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  for (const std::string& name : listDir(path)) rmTree(path + "/" + name);
  ::rmdir(path.c_str());
}

bool mkdirs(const std::string& path) {
  if (path.empty() || path == "/" || path == ".") return true;
  if (isDirectory(path)) return true;
  std::string parent = dirName(path);
  // Each dirName call strips one component until it reaches "." or "/", which return early; the
  // parent != path check stops a call on itself.
  if (parent != path && !mkdirs(parent)) return false;
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // mkdir may fail because the directory appeared meanwhile; the call still succeeds when a
  // directory is there now.
  return isDirectory(path);
}

MappedFile::~MappedFile() { reset(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(other.data_), base_(other.base_), size_(other.size_) {
  other.data_ = nullptr;
  other.base_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = other.data_;
    base_ = other.base_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.base_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void MappedFile::reset() {
  // base_ stays null in the zero-length case, so the static byte is never passed to munmap.
  if (base_) ::munmap(base_, size_);
  data_ = nullptr;
  base_ = nullptr;
  size_ = 0;
}

MappedFile mapWholeFile(const std::string& path, size_t expectedBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("cannot open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) != expectedBytes) {
    throw std::runtime_error("size mismatch " + path);
  }
  MappedFile mapped;
  if (expectedBytes == 0) {
    // mmap refuses a zero length; an empty table still has to read as present.
    static const unsigned char kNothing = 0;
    mapped.data_ = &kNothing;
    return mapped;
  }
  // The mapping stays valid after fd closes on return, because mmap keeps its own reference to the
  // file.
  void* base = ::mmap(nullptr, expectedBytes, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (base == MAP_FAILED) throw std::runtime_error("mmap failed " + path);
  mapped.base_ = base;
  mapped.data_ = base;
  mapped.size_ = expectedBytes;
  return mapped;
}

}  // namespace le::fs
