/*
 * Formats printf-style arguments into a string, measuring first, then writing.
 */
#include "tools/dissect/text.h"

#include <cstdarg>
#include <cstdio>

namespace dissect {

std::string Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Measuring consumes this copy; the write needs `args` unread.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) {
    // The extra byte is the terminator, landing on the string's own.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  return text;
}

}  // namespace dissect
