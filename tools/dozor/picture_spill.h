// Pictures of one size kept on disk while a live run lasts: a display
// cannot hold seconds of full canvas frames in memory, and encoding them
// meanwhile would take the cores the renderer is measured on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dozor {

class PictureSpill {
 public:
  // An unnamed file in `dir` for pictures of `bytes` bytes each; it
  // disappears with the object (or the process). Throws std::runtime_error
  // when it cannot be made.
  PictureSpill(const std::string& dir, size_t bytes);
  ~PictureSpill();
  PictureSpill(const PictureSpill&) = delete;
  PictureSpill& operator=(const PictureSpill&) = delete;

  // Appends one picture and returns its number, from 0.
  int64_t add(const uint8_t* picture);
  // Pictures kept so far: the number the next one gets.
  int64_t count() const { return count_; }
  // Reads picture `index` into `out`.
  void read(int64_t index, uint8_t* out) const;

 private:
  off_t offsetOf(int64_t index) const;

  std::string dir_;
  size_t bytes_;
  int fd_ = -1;
  int64_t count_ = 0;
};

}  // namespace dozor
