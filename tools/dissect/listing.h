#pragma once

#include <optional>
#include <string>

#include "tools/dissect/update_decoder.h"

// The record listings that skelvin-dissect prints, as text or as JSON, built one record at a time
// so that nothing but the record at hand (and, for --collapse, the run being folded) is kept.
// Everything is derived from the records alone, so the same bytes and limits always give the
// same text.

namespace dissect {

// The line "world update: 22 bytes (176 bits); walls 0 to 0, ...".
std::string UpdateHeader(const Limits& limits, int64_t fileBits);

// One line per record (and one per changed field), in stream order, under a blank line and a
// line of column names. When the update is malformed the listing stops with the last record before
// the fault.
class TextListing {
 public:
  // collapse: fold runs of body-less actor records (removals, forced and new-unchanged records)
  // with consecutive indexes into one line each.
  explicit TextListing(bool collapse) : collapse_(collapse) {}

  void Begin(std::string& out) const;
  void Add(const Record& record, std::string& out);
  // Prints the run that is still being folded.
  void Finish(std::string& out);

 private:
  void FlushRun(std::string& out);

  bool collapse_;
  // The run being folded: its first record, the last record's index and end, and its length.
  std::optional<Record> runFirst_;
  int32_t runLastIndex_ = 0;
  int64_t runEnd_ = 0;
  int64_t runLength_ = 0;
};

// A record as one JSON object on one line, without a trailing comma or newline.
std::string RecordJson(const Record& record);

// "error at bit N: <what went wrong>".
std::string ErrorLine(const DecodeError& error);

}  // namespace dissect
