// File-system helpers shared by the loaders: whole-file reads, path pieces,
// recursive create and delete.
#pragma once

#include <string>

namespace le::fs {

// All bytes of a regular file. Throws "cannot open <path>" when the file
// cannot be opened (or is not a regular file) and "short read <path>" when
// fewer bytes arrive than its size.
std::string readWholeFile(const std::string& path);

bool isDirectory(const std::string& path);    // follows symlinks
bool isRegularFile(const std::string& path);  // follows symlinks
bool pathExists(const std::string& path);     // does not follow symlinks

// True when `path` opens for reading and is not a directory.
bool canOpenForReading(const std::string& path);

// Trailing "/" removed (a lone "/" is kept).
std::string stripTrailingSlashes(const std::string& path);

// What follows the last "/" once trailing slashes are gone.
std::string baseName(const std::string& path);

// Everything before the last "/": "." when there is none, "/" at the root.
std::string dirName(const std::string& path);

// Deletes `path` and everything below it; never follows a symlink and
// ignores errors.
void rmTree(const std::string& path);

// Creates `path` and its missing parents (mode 0755). True when it exists as
// a directory afterwards, also when another process created it meanwhile.
bool mkdirs(const std::string& path);

}  // namespace le::fs
