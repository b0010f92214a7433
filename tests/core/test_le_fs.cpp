/*
 * Exercises the filesystem helpers against a fresh TempDir: path splitting, recursive create and
 * delete, and whole and exact-length reads. It also covers PartFile, which writes to a temporary
 * path, shows the data at the final path only on publish, and removes the temporary when it is
 * destroyed unpublished.
 */
#include "core/le_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"

namespace le::fs {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Trailing slashes are dropped before splitting, so "a/b//" gives base "b" and dir "a". A path of
// only slashes gives an empty base and dir "/". A path without a slash, including the empty one,
// has dir ".".
TEST(PathPieces, BaseAndDirName) {
  const struct {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"/data/a.pkv", "a.pkv", "/data"}, {"/data/dir/", "dir", "/data"},
      {"a.pkv", "a.pkv", "."},           {"/a", "a", "/"},
      {"/", "", "/"},                    {"//", "", "/"},
      {"a/b//", "b", "a"},               {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
  }
}

TEST(Mkdirs, CreatesParentsAndAcceptsExisting) {
  TempDir d;
  EXPECT_TRUE(mkdirs(d / "a/b/c"));
  EXPECT_TRUE(isDirectory(d / "a/b/c"));
  EXPECT_TRUE(mkdirs(d / "a/b/c/"));
  // Empty and "." paths count as success, while a regular file in the middle of the path makes
  // mkdirs fail.
  EXPECT_TRUE(mkdirs("."));
  EXPECT_TRUE(mkdirs(""));
  writeFile(d / "file", "x");
  EXPECT_FALSE(mkdirs(d / "file/sub"));
}

TEST(RmTree, DeletesBelowButNeverFollowsSymlinks) {
  TempDir d;
  writeFile(d / "outside/precious", "keep");
  writeFile(d / "tree/a/b", "x");
  // The link points outside the tree, so rmTree must delete the link itself and not the files it
  // leads to.
  ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "tree/link").c_str()), 0);
  rmTree(d / "tree");
  EXPECT_FALSE(pathExists(d / "tree"));
  EXPECT_EQ(readFile(d / "outside/precious"), "keep");
  rmTree(d / "does-not-exist");  // silently nothing
}

TEST(ReadWholeFile, ContentsAndErrors) {
  TempDir d;
  std::string bytes("a\0b\xff", 4);
  writeFile(d / "f", bytes);
  EXPECT_EQ(readWholeFile(d / "f"), bytes);
  writeFile(d / "empty", "");
  EXPECT_EQ(readWholeFile(d / "empty"), "");
  // A missing file and a directory both fail with the same "cannot open <path>" message.
  for (const std::string& bad : {d / "missing", d.path()}) {
    try {
      readWholeFile(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open " + bad);
    }
  }
}

TEST(ReadExact, PrefixOrFailure) {
  TempDir d;
  writeFile(d / "f", "abcdef");
  char buf[6] = {};
  EXPECT_TRUE(readExact(d / "f", buf, 4));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_TRUE(readExact(d / "f", buf, 6));
  // A file shorter than the requested count is a failure, not a partial read.
  EXPECT_FALSE(readExact(d / "f", buf, 7)) << "one byte short";
  EXPECT_FALSE(readExact(d / "missing", buf, 1));
  EXPECT_FALSE(readExact(d.path(), buf, 1)) << "a directory";
}

TEST(PartFile, PublishesWholeOrLeavesNothing) {
  TempDir d;
  writeFile(d / "out", "old");
  {
    PartFile f(d / "out.part", d / "out");
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.write("new", 3));
    EXPECT_EQ(readFile(d / "out"), "old") << "nothing shows before publish";
    ASSERT_TRUE(f.publish());
  }
  EXPECT_EQ(readFile(d / "out"), "new");
  EXPECT_FALSE(pathExists(d / "out.part"));
  {
    // Destroying a PartFile without publishing deletes its temporary and keeps the old target.
    PartFile abandoned(d / "out.part", d / "out");
    ASSERT_TRUE(abandoned.write("half", 4));
  }
  EXPECT_FALSE(pathExists(d / "out.part")) << "an unpublished file is removed";
  EXPECT_EQ(readFile(d / "out"), "new");
  {
    // A symlink in the temporary's place is refused and left alone.
    writeFile(d / "target", "keep");
    ASSERT_EQ(::symlink((d / "target").c_str(), (d / "link.part").c_str()), 0);
    // When a symlink already sits at the temporary path, the PartFile reports not ok, and every
    // write and publish fails.
    PartFile refused(d / "link.part", d / "link");
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(refused.write("x", 1));
    EXPECT_FALSE(refused.publish());
  }
  EXPECT_TRUE(pathExists(d / "link.part"));
  EXPECT_EQ(readFile(d / "target"), "keep");
  {
    // Publishing into a directory that is gone fails and cleans up.
    writeFile(d / "sub/x", "");
    PartFile orphan(d / "sub.part", d / "missing/dir/out");
    ASSERT_TRUE(orphan.write("x", 1));
    // Publish fails when the target's directory is missing, and the temporary is still removed
    // afterwards.
    EXPECT_FALSE(orphan.publish());
  }
  EXPECT_FALSE(pathExists(d / "sub.part"));
}

TEST(CanOpenForReading, FilesOnly) {
  TempDir d;
  writeFile(d / "f", "x");
  EXPECT_TRUE(canOpenForReading(d / "f"));
  EXPECT_FALSE(canOpenForReading(d / "missing"));
  EXPECT_FALSE(canOpenForReading(d.path()));
}

}  // namespace
}  // namespace le::fs
