#include "core/le_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test_util.h"

namespace le::fs {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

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
  EXPECT_TRUE(mkdirs("."));
  EXPECT_TRUE(mkdirs(""));
  writeFile(d / "file", "x");
  EXPECT_FALSE(mkdirs(d / "file/sub"));
}

TEST(RmTree, DeletesBelowButNeverFollowsSymlinks) {
  TempDir d;
  writeFile(d / "outside/precious", "keep");
  writeFile(d / "tree/a/b", "x");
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
  for (const std::string& bad : {d / "missing", d.path()}) {
    try {
      readWholeFile(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open " + bad);
    }
  }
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
