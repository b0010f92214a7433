// Log lines on standard error: "[tag] message", one line per call, written
// with a single stdio call so that lines from several threads never
// interleave. There are no levels and no log file.
#pragma once

namespace le::log {

// Writes "[tag] " + the printf-formatted message + "\n".
void line(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace le::log
