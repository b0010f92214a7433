/*
 * Checks the PKV container layer from outside: how legacy member names map to current ones and
 * which file wins on disk, which member names are refused, where a container is unwrapped and its
 * marker placed, and how resolveBundlePath turns a container, a bare path or a directory into a
 * bundle directory. Tests build containers with pkvBytes, write them into a TempDir and inspect
 * the files that result.
 */
#include "bundle/le_pkv.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/le_fs.h"
#include "test_util.h"

namespace le {
namespace {

using le::test::errorOf;

using test::PkvMember;
using test::pkvBytes;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The cases show the batch rule needs digits after model_b, applies only to a name ending in
// .onnx, and keeps what follows the first underscore after the digits ('model_b4_a_b' gives
// 'batch4.a_b'). The drive/ rule needs that exact leading directory, renames known stems with or
// without extension, and otherwise swaps only the directory.
TEST(CanonicalMember, MapsEveryAliasRule) {
  const struct {
    const char* logical;
    const char* current;
  } cases[] = {
      {"P.f16", "source_frames.f16"},
      {"P_hevc.mov", "source_frames.hevc"},
      {"a2x_enc_stream.onnx", "audio_motion_encoder.onnx"},
      {"a2x_dec.onnx", "audio_motion_decoder.onnx"},
      {"M.f32", "paste_transform.f32"},
      {"mask_512.u8", "paste_mask.u8"},
      {"pooled64.f16", "pooled_features.f16"},
      {"fs_red.f16", "feature_synth.f16"},
      {"xs_target.bin", "target_keypoints.bin"},
      {"model_b1.onnx", "render_model.batch1.onnx"},
      {"model_b24_fp32.onnx", "render_model.batch24.fp32.onnx"},
      {"model_b4_a_b.onnx", "render_model.batch4.a_b.onnx"},
      {"drive/xs.f32", "idle_loop/source_keypoints.f32"},
      {"drive/xd.f32", "idle_loop/driven_keypoints.f32"},
      {"drive/si.i32", "idle_loop/source_index.i32"},
      {"drive/xs", "idle_loop/source_keypoints"},
      {"drive/other.tar.gz", "idle_loop/other.tar.gz"},
      // No rule applies: the name stands for itself.
      {"model_.onnx", "model_.onnx"},
      {"model_b.onnx", "model_b.onnx"},
      {"model_b1.onnx.bak", "model_b1.onnx.bak"},
      {"manifest.json", "manifest.json"},
      {"P.f32", "P.f32"},
      {"xdrive/xs.f32", "xdrive/xs.f32"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalMember(c.logical), c.current) << c.logical;
}

// With neither file present the legacy path is still returned. A current-name file is chosen once
// it exists, and the legacy file wins as soon as both exist.
TEST(ResolveMember, PrefersLegacyThenCurrentThenLegacyPath) {
  TempDir d;
  EXPECT_EQ(resolveMember(d.path(), "mask_512.u8"), d / "mask_512.u8");  // neither exists
  writeFile(d / "paste_mask.u8", "new");
  EXPECT_EQ(resolveMember(d.path(), "mask_512.u8"), d / "paste_mask.u8");
  writeFile(d / "mask_512.u8", "old");
  EXPECT_EQ(resolveMember(d.path(), "mask_512.u8"), d / "mask_512.u8");

  writeFile(d / "render_model.batch1.onnx", "m");
  EXPECT_EQ(resolveMember(d.path(), "model_b1.onnx"), d / "render_model.batch1.onnx");
  writeFile(d / "idle_loop/source_keypoints.f32", "k");
  EXPECT_EQ(resolveMember(d.path(), "drive/xs.f32"), d / "idle_loop/source_keypoints.f32");
  EXPECT_EQ(resolveMember(d.path(), "manifest.json"), d / "manifest.json");
}

// 'a..b' is refused while 'x.' is accepted, so any '..' sequence is rejected, not just a whole
// component. The zero-byte name is built with an explicit length so the NUL stays in the string.
TEST(MemberName, SafetyRule) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"manifest.json", true},       {"a/b/c.bin", true},         {"x.", true},
      {"", false},                   {"/etc/x", false},           {"\\x", false},
      {"../x", false},               {"a/../x", false},           {"a..b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(pkv::isSafeMemberName(c.name), c.safe) << c.name;
}

// Without the root variable the directory sits beside the container. A trailing .pkv is dropped,
// an existing .lebundle is not doubled, a name without extension gains .lebundle, and a bare
// relative name gets a './' parent.
TEST(UnwrapPaths, NameAndParent) {
  ScopedEnv noRoot("LE_PKV_UNWRAP_ROOT", std::nullopt);
  EXPECT_EQ(pkv::unwrapPaths("/data/avatar.pkv").dir, "/data/avatar.lebundle");
  EXPECT_EQ(pkv::unwrapPaths("/data/avatar.lebundle.pkv").dir, "/data/avatar.lebundle");
  EXPECT_EQ(pkv::unwrapPaths("/data/avatar").dir, "/data/avatar.lebundle");
  EXPECT_EQ(pkv::unwrapPaths("avatar.pkv").dir, "./avatar.lebundle");
  EXPECT_EQ(pkv::unwrapPaths("/avatar.pkv").dir, "/avatar.lebundle");
  EXPECT_EQ(pkv::unwrapPaths("/data/avatar.pkv").marker, "/data/avatar.lebundle.pkv_unwrapped");
  {
    // A non-empty root replaces the container's parent and keeps only the file name. Its trailing
    // '/' does not double the separator.
    ScopedEnv root("LE_PKV_UNWRAP_ROOT", "/tmp/u/");
    EXPECT_EQ(pkv::unwrapPaths("/data/a.pkv").dir, "/tmp/u/a.lebundle");
  }
  {
    // An empty root counts as unset.
    ScopedEnv emptyRoot("LE_PKV_UNWRAP_ROOT", "");
    EXPECT_EQ(pkv::unwrapPaths("/data/a.pkv").dir, "/data/a.lebundle");
  }
}

// Only the header is judged. A v2 header with no members qualifies; version 1, a five-byte prefix,
// text, a missing path and a directory do not.
TEST(IsPkvV2File, HeaderOnly) {
  TempDir d;
  writeFile(d / "v2.pkv", pkvBytes({}));
  writeFile(d / "v1.pkv", pkvBytes({}, 1));
  writeFile(d / "short.pkv", std::string("PKV\0\2", 5));
  writeFile(d / "text.pkv", "hello world");
  EXPECT_TRUE(isPkvV2File(d / "v2.pkv"));
  EXPECT_FALSE(isPkvV2File(d / "v1.pkv"));
  EXPECT_FALSE(isPkvV2File(d / "short.pkv"));
  EXPECT_FALSE(isPkvV2File(d / "text.pkv"));
  EXPECT_FALSE(isPkvV2File(d / "missing.pkv"));
  EXPECT_FALSE(isPkvV2File(d.path()));
}

// Unsets the root variable for each test's lifetime, so unwraps land beside the container in a
// fresh temporary directory.
class Unwrap : public ::testing::Test {
 protected:
  ScopedEnv noRoot{"LE_PKV_UNWRAP_ROOT", std::nullopt};
  TempDir d;
};

// Each byte is i * 131 + 7 truncated to 8 bits (7, 138, 13, ...), so a misplaced or repeated block
// of this 3 MiB + 17 byte member changes the content.
TEST_F(Unwrap, MaterialisesMembersAndMarker) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  writeFile(d / "avatar.pkv",
            pkvBytes({{"manifest.json", "{\"format\": \"le-bundle-v0\"}"},
                      {"drive/xs.f32", "0123"},
                      {"target_frames/frame_000000.jpg", big},
                      {"empty.bin", ""}}));
  std::string dir = resolveBundlePath(d / "avatar.pkv");
  EXPECT_EQ(dir, d / "avatar.lebundle");
  EXPECT_EQ(readFile(dir + "/manifest.json"), "{\"format\": \"le-bundle-v0\"}");
  EXPECT_EQ(readFile(dir + "/drive/xs.f32"), "0123");
  EXPECT_EQ(readFile(dir + "/target_frames/frame_000000.jpg"), big);
  EXPECT_EQ(readFile(dir + "/empty.bin"), "");
  EXPECT_FALSE(fs::pathExists(dir + "/drive/xs.f32.part"));
  EXPECT_EQ(readFile(d / "avatar.lebundle.pkv_unwrapped"), "avatar.pkv");
}

TEST_F(Unwrap, PayloadsMayOverlapAndComeInAnyOrder) {
  // Header 8 bytes, two 19-byte entries: "a" starts at 46; point "b" into it.
  std::string withOverlap = pkvBytes({{"a", "ABCDEFGH"}, {"b", "", 48, 3}});
  // Member 'b' starts 48 - 46 = 2 bytes into the payload of 'a' and takes 3 bytes, so it reads
  // 'CDE'.
  writeFile(d / "o.pkv", withOverlap);
  std::string dir = resolveBundlePath(d / "o.pkv");
  EXPECT_EQ(readFile(dir + "/a"), "ABCDEFGH");
  EXPECT_EQ(readFile(dir + "/b"), "CDE");
}

// A top-level manifest.json carrying the synthetic-manifest key is not written out.
TEST_F(Unwrap, SyntheticManifestIsNotMaterialised) {
  writeFile(d / "s.pkv", pkvBytes({{"manifest.json", "{\"_pkv_synthetic_manifest\": 1}"},
                                   {"x/manifest.json", "_pkv_synthetic_manifest"}}));
  std::string dir = resolveBundlePath(d / "s.pkv");
  EXPECT_FALSE(fs::pathExists(dir + "/manifest.json"));
  // Only the top-level manifest is special.
  EXPECT_EQ(readFile(dir + "/x/manifest.json"), "_pkv_synthetic_manifest");
}

TEST_F(Unwrap, EmptyContainerGivesEmptyDirectoryAndMarker) {
  writeFile(d / "e.pkv", pkvBytes({}));
  std::string dir = resolveBundlePath(d / "e.pkv");
  EXPECT_TRUE(fs::isDirectory(dir));
  EXPECT_TRUE(fs::pathExists(dir + ".pkv_unwrapped"));
}

// While the marker exists the directory is returned untouched, edits and stray files included.
// Removing the marker makes the next call discard the directory and unpack again.
TEST_F(Unwrap, ReusesMarkedDirectoryAndRebuildsWithoutMarker) {
  writeFile(d / "a.pkv", pkvBytes({{"m.bin", "original"}}));
  std::string dir = resolveBundlePath(d / "a.pkv");
  writeFile(dir + "/m.bin", "edited");
  writeFile(dir + "/stray", "x");
  EXPECT_EQ(resolveBundlePath(d / "a.pkv"), dir);
  EXPECT_EQ(readFile(dir + "/m.bin"), "edited");  // reused as is

  ::unlink((dir + ".pkv_unwrapped").c_str());
  EXPECT_EQ(resolveBundlePath(d / "a.pkv"), dir);
  EXPECT_EQ(readFile(dir + "/m.bin"), "original");
  EXPECT_FALSE(fs::pathExists(dir + "/stray"));  // rebuilt from scratch
}

// A bare path, with or without a trailing slash, is tried with '.pkv' appended. A file with no
// extension that holds a container is unwrapped to '<name>.lebundle'.
TEST_F(Unwrap, FindsContainerFromBarePathAndTrailingSlash) {
  writeFile(d / "avatar.pkv", pkvBytes({{"m", "1"}}));
  EXPECT_EQ(resolveBundlePath(d / "avatar"), d / "avatar.lebundle");
  EXPECT_EQ(resolveBundlePath(d / "avatar/"), d / "avatar.lebundle");
  writeFile(d / "noext", pkvBytes({{"m", "2"}}));
  EXPECT_EQ(resolveBundlePath(d / "noext"), d / "noext.lebundle");
  EXPECT_EQ(readFile(d / "noext.lebundle/m"), "2");
}

// Anything without a container header is returned unchanged and raises no error.
TEST_F(Unwrap, PassesThroughWhatIsNotAContainer) {
  EXPECT_EQ(resolveBundlePath(""), "");
  EXPECT_EQ(resolveBundlePath(d.path()), d.path());
  EXPECT_EQ(resolveBundlePath(d / "nothing"), d / "nothing");
  writeFile(d / "plain.pkv", "not a container");
  EXPECT_EQ(resolveBundlePath(d / "plain.pkv"), d / "plain.pkv");
}

TEST_F(Unwrap, UnrootedContainerGoesUnderUnwrapRoot) {
  TempDir root;
  ScopedEnv env("LE_PKV_UNWRAP_ROOT", root.path() + "/");
  writeFile(d / "a.pkv", pkvBytes({{"m", "1"}}));
  EXPECT_EQ(resolveBundlePath(d / "a.pkv"), root / "a.lebundle");
  EXPECT_EQ(readFile(root / "a.lebundle/m"), "1");
  EXPECT_FALSE(fs::pathExists(d / "a.lebundle"));
}

// Each case gets its own directory holding an unmarked earlier unpack. A refusal must give the
// exact message, write no marker, keep 'keep', and create neither 't/x' (where '../x' would land
// from c.lebundle) nor 't/m'.
TEST_F(Unwrap, RefusesBadContainersAndLeavesNothing) {
  std::string good = pkvBytes({{"m", "payload"}});
  // With offset 8, this size makes offset + size wrap past 2^64, which must still count as
  // truncation.
  const uint64_t kHuge = ~uint64_t{0};
  const struct {
    const char* what;
    std::string bytes;
    std::string message;  // after "<container>: "
  } cases[] = {
      {"empty file is not a container", "", ""},  // not even magic: passed through
      {"version 1", pkvBytes({{"m", "x"}}, 1), "unsupported PKV container version 1"},
      {"version 3", pkvBytes({}, 3), "unsupported PKV container version 3"},
      {"count beyond table", std::string("PKV\0\2\0\1\0", 8), "truncated TOC at member 0"},
      {"name cut short", std::string("PKV\0\2\0\1\0\5\0ab", 12), "truncated member name at 0"},
      {"offsets cut short", good.substr(0, 8 + 2 + 1 + 9), "truncated TOC offsets at member m"},
      {"payload past end", good.substr(0, good.size() - 1), "truncated payload for member m"},
      {"offset past end", pkvBytes({{"m", "", 1000, 1}}), "truncated payload for member m"},
      {"offset plus size wraps", pkvBytes({{"m", "abc", 8, kHuge}}), "truncated payload for member m"},
      {"parent escape", pkvBytes({{"../x", "1"}}), "refusing unsafe member name '../x'"},
      {"absolute", pkvBytes({{"/etc/x", "1"}}), "refusing unsafe member name '/etc/x'"},
      {"backslash", pkvBytes({{"\\x", "1"}}), "refusing unsafe member name '\\x'"},
      {"empty name", pkvBytes({{"", "1"}}), "refusing unsafe member name ''"},
      {"unsafe after safe", pkvBytes({{"ok", "1"}, {"a/../../x", "1"}}),
       "refusing unsafe member name 'a/../../x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::string container = t / "c.pkv";
    writeFile(container, c.bytes);
    // A previous, unmarked unpack must survive a refused container.
    writeFile(t / "c.lebundle/keep", "keep");
    // errorOf yields '(no error)' when the call raises nothing, which is how the headerless empty
    // file passes.
    std::string err = errorOf([&] { resolveBundlePath(container); });
    if (c.message.empty()) {
      EXPECT_EQ(err, "(no error)");
    } else {
      EXPECT_EQ(err, container + ": " + c.message);
    }
    EXPECT_FALSE(fs::pathExists(t / "c.lebundle.pkv_unwrapped"));
    EXPECT_EQ(readFile(t / "c.lebundle/keep"), "keep");
    EXPECT_FALSE(fs::pathExists(t / "x"));
    EXPECT_FALSE(fs::pathExists(t / "m"));
  }
}

TEST_F(Unwrap, RefusesNameWithZeroByte) {
  writeFile(d / "z.pkv", pkvBytes({{std::string("a\0b", 3), "1"}}));
  std::string err = errorOf([&] { resolveBundlePath(d / "z.pkv"); });
  // A starts-with check up to the zero byte, so the rest of the message does not matter.
  EXPECT_EQ(err.rfind(d / "z.pkv: refusing unsafe member name 'a", 0), 0u) << err;
  EXPECT_FALSE(fs::pathExists(d / "z.lebundle.pkv_unwrapped"));
}

// Called directly, unwrapOnce reports a wrong or too-short magic as an error; resolveBundlePath
// passes such files through instead.
TEST_F(Unwrap, BadMagicIsReportedWhenUnwrappingDirectly) {
  writeFile(d / "bad.pkv", "PKX\0\2\0\0\0");
  EXPECT_EQ(errorOf([&] { pkv::unwrapOnce(d / "bad.pkv"); }),
            d / "bad.pkv: not an PKV\\0 container");
  writeFile(d / "short.pkv", "PK");
  EXPECT_EQ(errorOf([&] { pkv::unwrapOnce(d / "short.pkv"); }),
            d / "short.pkv: not an PKV\\0 container");
  EXPECT_EQ(errorOf([&] { pkv::unwrapOnce(d / "missing.pkv"); }),
            "cannot open container " + (d / "missing.pkv"));
}

// The unsupported version is raised and names the .pkv file found; the bare path is not handed
// back.
TEST_F(Unwrap, VersionOneUnderBarePathIsRefusedNotPassedThrough) {
  writeFile(d / "avatar.pkv", pkvBytes({}, 1));
  EXPECT_EQ(errorOf([&] { resolveBundlePath(d / "avatar"); }),
            d / "avatar.pkv: unsupported PKV container version 1");
}

// When the unwrap directory would equal the container path, the call fails instead of replacing
// the file.
TEST_F(Unwrap, ContainerNamedLikeItsDirectoryIsNotDeleted) {
  std::string bytes = pkvBytes({{"m", "1"}});
  writeFile(d / "avatar.lebundle", bytes);
  std::string err = errorOf([&] { resolveBundlePath(d / "avatar.lebundle"); });
  EXPECT_NE(err.find("is the container itself"), std::string::npos) << err;
  EXPECT_EQ(readFile(d / "avatar.lebundle"), bytes);
}

// 'a/b' needs 'a' as a directory after 'a' was written as a file. With no marker written, the next
// call rebuilds.
TEST_F(Unwrap, MemberUnderAFileFailsWithoutMarker) {
  writeFile(d / "c.pkv", pkvBytes({{"a", "file"}, {"a/b", "under a file"}}));
  EXPECT_EQ(errorOf([&] { resolveBundlePath(d / "c.pkv"); }),
            "cannot create " + (d / "c.lebundle/a"));
  EXPECT_FALSE(fs::pathExists(d / "c.lebundle.pkv_unwrapped"));
}

// Four threads unwrap one container at once. All must get the same directory, and the 1 MiB member
// must read back whole.
TEST_F(Unwrap, ConcurrentOpensShareOneDirectory) {
  std::string payload(1 << 20, 'z');
  writeFile(d / "c.pkv", pkvBytes({{"a", payload}, {"b/c", "x"}}));
  std::vector<std::string> dirs(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < dirs.size(); ++i) {
    threads.emplace_back([&, i] { dirs[i] = resolveBundlePath(d / "c.pkv"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& dir : dirs) EXPECT_EQ(dir, d / "c.lebundle");
  EXPECT_EQ(readFile(d / "c.lebundle/a"), payload);
}

}  // namespace
}  // namespace le
