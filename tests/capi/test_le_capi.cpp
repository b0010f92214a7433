/*
 * Tests the C entry points that map a bundle or member to an on-disk path: their 1 / 0 / -1 return
 * codes, how they fill or blank the caller's buffer, and when le_last_error is set, cleared or
 * left alone on each thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "le/le.h"
#include "test_util.h"

namespace le {
namespace {

using test::pkvBytes;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

class BundleResolve : public ::testing::Test {
 protected:
  ScopedEnv noRoot{"LE_PKV_UNWRAP_ROOT", std::nullopt};
  TempDir d;
};

TEST_F(BundleResolve, MemberReturnCodes) {
  writeFile(d / "a.pkv", pkvBytes({{"paste_mask.u8", "m"}}));
  char out[4096];
  // The bare path 'a' unwraps a.pkv first. The return is 1 when the mapped member exists, and 0
  // with the path still written when it does not, as for M.f32.
  EXPECT_EQ(le_bundle_resolve_member((d / "a").c_str(), "mask_512.u8", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), d / "a.lebundle/paste_mask.u8");
  EXPECT_EQ(le_bundle_resolve_member((d / "a").c_str(), "M.f32", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), d / "a.lebundle/M.f32");

  // Exactly the path's length leaves no room for the terminator.
  std::string path = d / "a.lebundle/paste_mask.u8";
  std::vector<char> tight(path.size(), 'x');
  // The size counts the terminator, so a buffer of exactly strlen bytes fails and is left as an
  // empty string.
  EXPECT_EQ(le_bundle_resolve_member((d / "a").c_str(), "mask_512.u8", tight.data(), tight.size()), -1);
  EXPECT_EQ(tight[0], '\0');
  std::vector<char> fits(path.size() + 1, 'x');
  EXPECT_EQ(le_bundle_resolve_member((d / "a").c_str(), "mask_512.u8", fits.data(), fits.size()), 1);
  EXPECT_EQ(std::string(fits.data()), path);

  std::strcpy(out, "junk");
  // Bad arguments return -1 and blank the buffer whenever there is one to blank.
  EXPECT_EQ(le_bundle_resolve_member(nullptr, "m", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  std::strcpy(out, "junk");
  EXPECT_EQ(le_bundle_resolve_member("x", nullptr, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(le_bundle_resolve_member("x", "m", nullptr, 10), -1);
  EXPECT_EQ(le_bundle_resolve_member("x", "m", out, 0), -1);
}

// Member resolution failures, including a refused container, report only through the return code
// and buffer; the error set earlier by the handle call is still there afterwards.
TEST_F(BundleResolve, MemberNeverTouchesTheErrorString) {
  char out[256];
  ASSERT_EQ(le_bundle_resolve_handle(nullptr, out, sizeof out), -1);
  const std::string before = le_last_error();
  ASSERT_FALSE(before.empty());
  writeFile(d / "bad.pkv", pkvBytes({{"../x", "1"}}));
  std::strcpy(out, "junk");
  EXPECT_EQ(le_bundle_resolve_member((d / "bad.pkv").c_str(), "m", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(le_last_error(), before);
}

TEST_F(BundleResolve, HandleResultsAndErrors) {
  writeFile(d / "a.pkv", pkvBytes({{"m", "1"}}));
  char out[4096];
  // Success clears the error string. Every failure message is prefixed with
  // 'le_bundle_resolve_handle: ', and container errors follow that prefix.
  EXPECT_EQ(le_bundle_resolve_handle((d / "a.pkv").c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), d / "a.lebundle");
  EXPECT_STREQ(le_last_error(), "");

  char small[4] = "abc";
  EXPECT_EQ(le_bundle_resolve_handle((d / "a.pkv").c_str(), small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  EXPECT_STREQ(le_last_error(), "le_bundle_resolve_handle: buffer too small");

  writeFile(d / "v1.pkv", pkvBytes({}, 1));
  EXPECT_EQ(le_bundle_resolve_handle((d / "v1.pkv").c_str(), out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(std::string(le_last_error()),
            "le_bundle_resolve_handle: " + (d / "v1.pkv") + ": unsupported PKV container version 1");

  // A directory passes through; a success clears the previous error.
  EXPECT_EQ(le_bundle_resolve_handle(d.path().c_str(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out), d.path());
  EXPECT_STREQ(le_last_error(), "");

  EXPECT_EQ(le_bundle_resolve_handle((d / "a").c_str(), out, 0), -1);
  EXPECT_EQ(std::string(le_last_error()).rfind("le_bundle_resolve_handle: ", 0), 0u);
}

TEST_F(BundleResolve, ErrorsArePerThread) {
  char out[8];
  ASSERT_EQ(le_bundle_resolve_handle(nullptr, out, sizeof out), -1);
  std::string seenElsewhere = "unset";
  // The error set on this thread is invisible to a fresh thread, which sees an empty string.
  std::thread([&] { seenElsewhere = le_last_error(); }).join();
  EXPECT_EQ(seenElsewhere, "");
  EXPECT_STRNE(le_last_error(), "");
}

}  // namespace
}  // namespace le
