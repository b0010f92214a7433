/*
 * Stores fixed-size pictures back to back in an unlinked temporary file in `dir`, picture i at
 * byte i * bytes. add() writes the next slot and bumps the count; read() fetches a slot by its
 * offset. Positioned I/O keeps no file position between calls.
 */
#include "picture_spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace dozor {
namespace {

// Reads errno, so it must be called right after the failing call.
std::string failure(const std::string& what, const std::string& dir) {
  return what + " in " + dir + ": " + std::strerror(errno);
}

// All `bytes` at `at` through pread or pwrite, however many calls it takes.
template <class Io, class Bytes>
void whole(Io io, int fd, Bytes* data, size_t bytes, off_t at, const char* what,
           const std::string& dir) {
  size_t done = 0;
  // Short transfers resume where they stopped and EINTR retries; zero bytes (end of file on a
  // read) or any other error throws.
  while (done < bytes) {
    const ssize_t n = io(fd, data + done, bytes - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(failure(what, dir));
    done += static_cast<size_t>(n);
  }
}

}  // namespace

PictureSpill::PictureSpill(const std::string& dir, size_t bytes) : dir_(dir), bytes_(bytes) {
  std::string name = dir + "/.dozor-live-XXXXXX";
  // mkstemp fills in the XXXXXX in place and creates the file exclusively.
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) throw std::runtime_error(failure("cannot make a scratch file", dir));
  // Unlinked at once: nothing is left behind however the run ends.
  ::unlink(name.c_str());
}

PictureSpill::~PictureSpill() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t PictureSpill::add(const uint8_t* picture) {
  whole(::pwrite, fd_, picture, bytes_, offsetOf(count_),
        "cannot keep a picture in the scratch file", dir_);
  // count_ advances only after the whole picture is written, so a failed write leaves it
  // unchanged.
  return count_++;
}

void PictureSpill::read(int64_t index, uint8_t* out) const {
  whole(::pread, fd_, out, bytes_, offsetOf(index),
        "cannot read a picture back from the scratch file", dir_);
}

off_t PictureSpill::offsetOf(int64_t index) const {
  // Widened before multiplying: picture 1000 of 8294400 bytes lies at 8294400000, past 32 bits.
  return static_cast<off_t>(index) * static_cast<off_t>(bytes_);
}

}  // namespace dozor
