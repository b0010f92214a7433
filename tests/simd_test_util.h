// The loop over SIMD targets that every per-target test uses.
#pragma once

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <vector>

#include "kernels/le_simd.h"

namespace le::test {

// Runs `body` once per compiled target this processor supports, with
// dispatch pinned to that target (checked, so that a loop over targets can
// never silently test one), and restores normal dispatch afterwards, also
// when an assertion ends the test early.
template <class Body>
void forEachTarget(Body&& body) {
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  struct Restore {
    ~Restore() { hwy::SetSupportedTargetsForTest(0); }
  } restore;
  for (int64_t target : targets) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    ASSERT_STREQ(le::simd::target(), hwy::TargetName(target));
    body();
  }
}

}  // namespace le::test
