// Writing single-file bundle containers (version 2).
#pragma once

#include <string>

namespace dozor {

// Packs every regular file below `dir` into the container `out`, members
// sorted by name. The container is written under a temporary name and
// renamed into place. Throws std::runtime_error with a one-line reason.
// Returns the number of members written.
size_t packDirectory(const std::string& dir, const std::string& out);

}  // namespace dozor
