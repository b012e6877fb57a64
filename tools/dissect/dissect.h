#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tools/dissect/update_decoder.h"

// skelvin-dissect's work on one input, apart from reading it and from the command line: the
// listing or the summary, as text or JSON, and the lines for standard error.

namespace dissect {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitMalformed = 1;  // the input is not a well-formed world update
inline constexpr int kExitUsage = 2;      // bad command line, unreadable input, internal error

struct DissectOptions {
  Limits limits;
  bool summaryOnly = false;  // sections and field costs, no record lines
  bool json = false;
  bool collapse = false;   // fold runs of body-less actor records (text listing)
  bool strictEnd = false;  // data after the final stop code and its padding is an error
};

// Receives the output in pieces of a few ten kilobytes, as it is made.
using Output = std::function<void(std::string_view)>;

// Lists or sums up the world update in `bytes`, named `name` in messages. The output goes to
// `out` as the records are decoded; the lines for standard error are appended to `diagnostics`.
// Returns kExitOk or kExitMalformed.
int DissectUpdate(std::span<const uint8_t> bytes, const std::string& name,
                  const DissectOptions& options, const Output& out, std::string& diagnostics);

// For an input longer than the largest world update: nothing is decoded. Returns
// kExitMalformed.
int RefuseTooLong(const std::string& name, const DissectOptions& options, const Output& out,
                  std::string& diagnostics);

}  // namespace dissect
