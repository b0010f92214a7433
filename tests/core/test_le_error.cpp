/*
 * Checks the C-interface error layer: guard runs a callable and returns its value, or, when it
 * throws, returns the given failure value and records a message. The message goes into a slot kept
 * per family and per thread, which lastError reads back. guardQuiet returns the failure value
 * without touching any slot.
 */
#include "core/le_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace le::capi {
namespace {

TEST(Guard, TurnsExceptionsIntoFunctionPrefixedErrors) {
  clearError(Family::Context);
  EXPECT_EQ(guard(Family::Context, "le_x", -1, [] { return 7; }), 7);
  EXPECT_STREQ(lastError(Family::Context), "");

  // A standard exception's message is prefixed with the function name and a colon.
  EXPECT_EQ(guard(Family::Context, "le_x", -1,
                  []() -> int { throw std::runtime_error("manifest: bad dims"); }),
            -1);
  EXPECT_STREQ(lastError(Family::Context), "le_x: manifest: bad dims");

  // A CallError message is stored as is, without a second prefix.
  EXPECT_EQ(guard(Family::Context, "le_x", -1,
                  []() -> int { throw CallError("le_create: manifest: bad dims"); }),
            -1);
  EXPECT_STREQ(lastError(Family::Context), "le_create: manifest: bad dims");

  const void* fail = reinterpret_cast<const void*>(0x1);
  // Exceptions of any other type are reported as "unknown exception", and the failure value may be
  // a pointer.
  EXPECT_EQ(guard(Family::Context, "le_y", fail, []() -> const void* { throw 42; }), fail);
  EXPECT_STREQ(lastError(Family::Context), "le_y: unknown exception");
}

TEST(ErrorSlots, AreSeparatePerFamilyAndThread) {
  setError(Family::Context, "ctx");
  setError(Family::Utt, "utt");
  clearError(Family::A2x);
  EXPECT_STREQ(lastError(Family::Context), "ctx");
  EXPECT_STREQ(lastError(Family::Utt), "utt");
  EXPECT_STREQ(lastError(Family::A2x), "");
  std::string other;
  // A fresh thread sees an empty slot for the same family, so each thread has its own slots.
  std::thread([&] { other = lastError(Family::Context); }).join();
  EXPECT_EQ(other, "");
  clearError(Family::Context);
  EXPECT_STREQ(lastError(Family::Context), "");
  EXPECT_STREQ(lastError(Family::Utt), "utt");
}

TEST(GuardQuiet, ReportsThroughTheResultOnly) {
  setError(Family::Context, "before");
  EXPECT_EQ(guardQuiet(-1, []() -> int { throw std::runtime_error("x"); }), -1);
  EXPECT_STREQ(lastError(Family::Context), "before");
}

}  // namespace
}  // namespace le::capi
