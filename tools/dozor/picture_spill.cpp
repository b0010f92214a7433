#include "picture_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dozor {
namespace {

std::string failure(const std::string& what, const std::string& dir) {
  return what + " in " + dir + ": " + std::strerror(errno);
}

}  // namespace

PictureSpill::PictureSpill(const std::string& dir, size_t bytes) : dir_(dir), bytes_(bytes) {
  std::string name = dir + "/.dozor-live-XXXXXX";
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) throw std::runtime_error(failure("cannot make a scratch file", dir));
  // Unlinked at once: nothing is left behind however the run ends.
  ::unlink(name.c_str());
}

PictureSpill::~PictureSpill() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t PictureSpill::add(const uint8_t* picture) {
  const off_t at = static_cast<off_t>(count_) * static_cast<off_t>(bytes_);
  size_t done = 0;
  while (done < bytes_) {
    const ssize_t n = ::pwrite(fd_, picture + done, bytes_ - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(failure("cannot keep a picture in the scratch file", dir_));
    done += static_cast<size_t>(n);
  }
  return count_++;
}

void PictureSpill::read(int64_t index, uint8_t* out) const {
  const off_t at = static_cast<off_t>(index) * static_cast<off_t>(bytes_);
  size_t done = 0;
  while (done < bytes_) {
    const ssize_t n = ::pread(fd_, out + done, bytes_ - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(failure("cannot read a picture back from the scratch file", dir_));
    done += static_cast<size_t>(n);
  }
}

}  // namespace dozor
