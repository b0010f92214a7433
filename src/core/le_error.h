// The C boundary: per-family, per-thread last-error slots and the one guard
// that turns exceptions into "function: what()" and a failure value.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace le::capi {

// Each exported family keeps its own slot so that an error of one family
// never shadows another's on the same thread.
enum class Family { Context, A2x, Fca, Motion, Stream, Utt, kCount };

// The calling thread's last error of `family`; never null, "" when clear.
const char* lastError(Family family) noexcept;
void clearError(Family family) noexcept;
void setError(Family family, const std::string& message) noexcept;

// An error that already names the call it belongs to: a compound call that
// opens a context or runs a step of another family reports the step's own
// text ("le_create: manifest: bad dims"), not its own name in front of it.
class CallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `body` and returns its result. Any exception becomes the family's
// error "fn: what()" (a CallError's what() alone) and the call returns
// `failValue`; nothing escapes.
template <class R, class Body>
R guard(Family family, const char* fn, R failValue, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const CallError& e) {
    setError(family, e.what());
  } catch (const std::exception& e) {
    setError(family, std::string(fn) + ": " + e.what());
  } catch (...) {
    setError(family, std::string(fn) + ": unknown exception");
  }
  return failValue;
}

// As guard, for calls that report through their result only.
template <class R, class Body>
R guardQuiet(R failValue, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failValue;
  }
}

}  // namespace le::capi
