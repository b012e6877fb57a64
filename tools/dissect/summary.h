#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <skelvin/world/net_records.h>
#include "tools/dissect/update_decoder.h"

// Where the bits of a world update go: per section, its records by kind and its bits; per field,
// how often a field list covered it, how often it changed, and the bits it took. The tables are
// filled one record at a time and take the same memory whatever the update's length.

namespace dissect {

class SummaryTables {
 public:
  void Add(const Record& record);

  // The tables as text, with bar charts, and as the members of a JSON object ("sections",
  // "fields", "padding"), for a well-formed update.
  std::string Text(const StreamEnd& end) const;
  std::string JsonMembers(const StreamEnd& end) const;

  int64_t bits() const;  // all sections together

 private:
  struct FieldStats {
    int64_t listed = 0;
    int64_t changed = 0;
    int64_t zero = 0;
    int64_t bits = 0;
  };
  struct SectionStats {
    std::array<int64_t, 6> kinds{};  // records by RecordKind; Stop is unused
    int64_t records = 0;
    int64_t bits = 0;
    int64_t headerBits = 0;
    int64_t stopBits = 0;
    std::array<FieldStats, NET_ACTOR_FIELD_COUNT> fields{};
  };

  std::array<SectionStats, 3> sections_{};
};

}  // namespace dissect
