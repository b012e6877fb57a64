/*
 * Loads a file or standard input whole into memory, in chunks of at most 64 KiB, and reports
 * through the status whether it fitted the caller's limit.
 */
#include "tools/dissect/input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dissect {

InputStatus ReadInput(const std::string& path, size_t limit, std::vector<uint8_t>& bytes,
                      std::string& problem) {
  const bool standardInput = path == "-";
  FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    problem = std::strerror(errno);
    return InputStatus::Failed;
  }
  bytes.clear();
  uint8_t chunk[65536];
  bool failed = false;
  while (bytes.size() <= limit) {
    // The loop condition keeps the subtraction from wrapping. With a limit of 10, a 10-byte input
    // yields 10 of the 11 bytes asked for and ends as Read; an 11-byte one yields 11 and ends as
    // TooLong.
    const size_t wanted = std::min(sizeof chunk, limit + 1 - bytes.size());
    const size_t got = std::fread(chunk, 1, wanted, file);
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < wanted) {
      failed = std::ferror(file) != 0;
      if (failed) {
        problem = std::strerror(errno);
      }
      break;
    }
  }
  if (!standardInput) {
    std::fclose(file);
  }
  if (failed) {
    return InputStatus::Failed;
  }
  return bytes.size() > limit ? InputStatus::TooLong : InputStatus::Read;
}

std::string InputName(const std::string& path) {
  return path == "-" ? std::string("(standard input)") : path;
}

}  // namespace dissect
