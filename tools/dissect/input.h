#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dissect {

enum class InputStatus : uint8_t {
  Read,     // the whole input, at most `limit` bytes
  TooLong,  // more than `limit` bytes: reading stopped after limit + 1
  Failed,   // it cannot be opened or read; `problem` says why
};

// Reads the file at `path`, or standard input for "-", keeping at most `limit` + 1 bytes: a
// longer input is never read to its end.
InputStatus ReadInput(const std::string& path, size_t limit, std::vector<uint8_t>& bytes,
                      std::string& problem);

// How messages name an input: the path, or "(standard input)" for "-".
std::string InputName(const std::string& path);

}  // namespace dissect
