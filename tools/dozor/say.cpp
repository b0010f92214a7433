/*
 * Turns text into speech samples by running espeak-ng into a fresh temporary WAV file and reading
 * it back with readSpeech. The file is deleted whether say() returns or throws.
 */
#include "say.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "audio_reader.h"

// The spawned program inherits this process's environment through it.
extern char** environ;

namespace dozor {
namespace {

// A file name of our own under $TMPDIR (or /tmp), removed at scope exit.
class TempWav {
 public:
  TempWav() {
    const char* dir = std::getenv("TMPDIR");
    // mkstemps fills in the six Xs, and its 4 keeps the ".wav" suffix untouched.
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/dozor-say-XXXXXX.wav";
    const int fd = ::mkstemps(path_.data(), 4);
    if (fd < 0) {
      throw std::runtime_error("cannot make a temporary file " + path_ + ": " +
                               std::strerror(errno));
    }
    ::close(fd);
  }
  // Runs on every exit from say(), including when espeak-ng fails.
  ~TempWav() { ::unlink(path_.c_str()); }
  TempWav(const TempWav&) = delete;
  TempWav& operator=(const TempWav&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `argv` without a shell, so the text needs no quoting; throws unless
// it exits with 0.
void runProgram(std::vector<std::string> argv) {
  std::vector<char*> args;
  // These are pointers into argv's own strings; argv is taken by value and outlives the spawn.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number instead of setting errno.
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("lost " + argv[0] + ": " + std::strerror(errno));
  }
  // Death by a signal also counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed on \"" + argv.back() + "\"");
  }
}

}  // namespace

std::vector<float> say(const std::string& text) {
  TempWav wav;
  // The file already exists, empty, when espeak-ng writes it with -w.
  runProgram({"espeak-ng", "-v", "en", "-s", "150", "-w", wav.path(), text});
  return readSpeech(wav.path());
}

}  // namespace dozor
