/*
 * Formats one line prefixed with "[tag] " into a string and writes it to stderr with a single
 * fputs.
 */
#include "core/le_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace le::log {

void line(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Sizing consumes a va_list, so it runs on a copy and args stays usable for the real write.
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text = std::string("[") + tag + "] ";
  const size_t head = text.size();
  if (length > 0) {
    text.resize(head + static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data() + head, static_cast<size_t>(length) + 1, format, args);
    text.resize(head + static_cast<size_t>(length));
  }
  va_end(args);
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

}  // namespace le::log
