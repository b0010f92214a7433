/*
 * Reports render progress on stderr. A terminal gets a bar redrawn in place after carriage
 * returns; anything else gets a line whenever the done count is a multiple of fps, and at the end.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace dozor {

Progress::Progress(int total, int fps)
    : total_(total),
      fps_(fps),
      interactive_(isatty(STDERR_FILENO) != 0),
      start_(std::chrono::steady_clock::now()) {}

double Progress::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(int done) {
  const double t = seconds();
  // Frames per second since construction, 0 before any time has passed.
  const double rate = t > 0 ? done / t : 0.0;
  if (interactive_) {
    // A redraw per frame would flood a slow terminal when frames are quick.
    if (done != total_ && open_ && t - drawn_ < 0.1) return;
    drawn_ = t;
    constexpr int kWidth = 30;
    // Computed in 64 bits: 7 of 20 frames gives 7 * 30 / 20 = 10 '#'. With a total of 0 the bar is
    // full.
    const int filled = total_ > 0 ? static_cast<int>(static_cast<long long>(done) * kWidth / total_)
                                  : kWidth;
    const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    std::fprintf(stderr, "\rdozor: [%s] %d/%d  %.1f fps  %.2fx real time", bar.c_str(), done,
                 total_, rate, rate / fps_);
    open_ = true;
  } else if (done % fps_ == 0 || done == total_) {
    std::fprintf(stderr, "dozor: frame %d/%d  %.1f fps\n", done, total_, rate);
  }
  std::fflush(stderr);
}

void Progress::stop() {
  if (open_) std::fprintf(stderr, "\n");
  open_ = false;
}

}  // namespace dozor
