#pragma once

#include <string>

#include "tools/dissect/update_decoder.h"

// The text that skelvin-dissect prints for one world update. Everything is derived from the
// decoded records alone, so the same bytes and limits always give the same text.

namespace dissect {

struct ListingOptions {
  // Fold runs of body-less actor records (removals, forced and new-unchanged records) with
  // consecutive indexes into one line each.
  bool collapse = false;
};

// The header line, then one line per record (and one per changed field), in stream order. When
// the update is malformed the listing stops with the last record before the fault.
std::string RecordListing(const DecodedUpdate& update, const ListingOptions& options);

// Per section: records by kind, bits and bytes; per field: how often it was covered by a field
// list, how often it changed, and the bits it took, with a bar chart. For a well-formed update.
std::string Summary(const DecodedUpdate& update);

// "error at bit N: <what went wrong>".
std::string ErrorLine(const DecodeError& error);

}  // namespace dissect
