/*
 * Adds up where the bits of a world update go, by section, record kind and field, and prints the
 * sums as text tables or JSON. Add is called for each decoded record and splits its bits between
 * the fields and the header, while stop codes are kept apart. Text and JsonMembers only read these
 * sums, so they belong after the last Add; the figures for padding and trailing bytes come from
 * the StreamEnd passed to them.
 */
#include "tools/dissect/summary.h"

#include <algorithm>
#include <span>

#include "tools/dissect/json.h"
#include "tools/dissect/text.h"

namespace dissect {

namespace {

constexpr int kBarWidth = 30;
// The order in which sections are printed. JsonMembers relies on Walls being first.
constexpr std::array kSections = {Section::Walls, Section::Sectors, Section::Actors};
// The kinds that get a count in the JSON output. Stop is left out because stop codes appear only
// as stopBits.
constexpr std::array kCountedKinds = {RecordKind::Delta, RecordKind::New, RecordKind::Forced,
                                      RecordKind::Removal, RecordKind::Ignored};

// A bar of up to kBarWidth marks, scaled so that the costliest field gets the full width. The
// overhead rows (record headers, stop codes) use the same scale and are cut at the full width,
// with a '>' that says so.
std::string Bar(int64_t bits, int64_t scale) {
  if (bits <= 0 || scale <= 0) {
    return {};
  }
  // Rounds to the nearest mark, but shows at least one for any cost. With a scale of 1000, 500
  // bits give 15500 / 1000 = 15 marks, while 10 bits round to 0 and are raised to 1.
  const int64_t length = std::max<int64_t>(1, (bits * kBarWidth + scale / 2) / scale);
  if (length > kBarWidth) {
    return std::string(kBarWidth, '#') + '>';
  }
  return std::string(static_cast<size_t>(length), '#');
}

double Percent(int64_t part, int64_t whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The %lld format needs long long, and int64_t is plain long on some platforms.
long long Ll(int64_t value) {
  return static_cast<long long>(value);
}

}  // namespace

void SummaryTables::Add(const Record& record) {
  SectionStats& section = sections_[static_cast<size_t>(record.section)];
  section.bits += record.bits;
  // A stop code counts towards the section's bits but is not a record, so it must leave before the
  // counters below.
  if (record.kind == RecordKind::Stop) {
    section.stopBits += record.bits;
    return;
  }
  ++section.records;
  ++section.kinds[static_cast<size_t>(record.kind)];
  int64_t fieldBits = 0;
  // Walks the changed entries alongside the rows, which works only while record.fields is in
  // ascending row order. An entry that the walk missed would have its bits counted as header.
  auto changed = record.fields.begin();
  // A record without a field list has a negative fieldCount; the loop is then skipped and all its
  // bits count as header.
  for (int32_t row = 0; row < std::max(record.fieldCount, 0); ++row) {
    FieldStats& field = section.fields[static_cast<size_t>(row)];
    ++field.listed;
    int64_t bits = 1;  // the change bit of an unchanged field
    if (changed != record.fields.end() && changed->row == row) {
      ++field.changed;
      if (changed->form == FieldForm::Zero || changed->form == FieldForm::FloatZero) {
        ++field.zero;
      }
      // This replaces the single change bit instead of adding to it, so the entry's own count is
      // expected to include that bit.
      bits = changed->bits;
      ++changed;
    }
    field.bits += bits;
    fieldBits += bits;
  }
  // The header is whatever the fields do not account for. A 40-bit record that lists 5 fields, one
  // of them changed at 12 bits, has 12 + 4 = 16 field bits and 24 header bits.
  section.headerBits += record.bits - fieldBits;
}

// Includes the stop codes, but not the padding or anything after it.
int64_t SummaryTables::bits() const {
  int64_t total = 0;
  for (const SectionStats& section : sections_) {
    total += section.bits;
  }
  return total;
}

std::string SummaryTables::Text(const StreamEnd& end) const {
  std::string out = "\nsections\n";
  out += Printf("  %-8s %8s %8s %8s %8s %8s %8s %10s %8s %6s\n", "section", "records", "delta",
                "new", "forced", "removal", "ignored", "bits", "bytes", "+bits");
  const auto row = [&out](const char* name, const SectionStats& s) {
    const auto kind = [&s](RecordKind k) { return Ll(s.kinds[static_cast<size_t>(k)]); };
    // The last two columns split the bits into whole bytes and a remainder: 1003 bits show as 125
    // and 3. Each row is divided by itself, so the sections' bytes need not add up to the total's.
    out += Printf("  %-8s %8lld %8lld %8lld %8lld %8lld %8lld %10lld %8lld %6lld\n", name,
                  Ll(s.records), kind(RecordKind::Delta), kind(RecordKind::New),
                  kind(RecordKind::Forced), kind(RecordKind::Removal), kind(RecordKind::Ignored),
                  Ll(s.bits), Ll(s.bits / 8), Ll(s.bits % 8));
  };
  // Only the members that `row` prints are summed; the rest of `total` stays unused.
  SectionStats total;
  for (Section section : kSections) {
    const SectionStats& s = sections_[static_cast<size_t>(section)];
    row(SectionName(section), s);
    total.records += s.records;
    total.bits += s.bits;
    for (size_t k = 0; k < s.kinds.size(); ++k) {
      total.kinds[k] += s.kinds[k];
    }
  }
  row("update", total);
  out += Printf("  padding bits after the final stop code: %lld, of them set: %lld\n",
                Ll(end.paddingBits), Ll(end.paddingOnes));
  out += Printf("  bytes after the padding: %lld\n", Ll(end.trailingBytes));

  for (Section section : kSections) {
    const SectionStats& s = sections_[static_cast<size_t>(section)];
    // A section that held nothing but its stop code gets no field table; its bits still show in
    // the table above.
    if (s.records == 0) {
      continue;
    }
    const std::span<const NetField> table = FieldTable(section);
    int64_t scale = 0;
    for (size_t r = 0; r < table.size(); ++r) {
      scale = std::max(scale, s.fields[r].bits);
    }
    // With no field costs at all, as when a section has only removals, the larger overhead sets
    // the scale, so the bars still have something to be measured against.
    if (scale == 0) {
      scale = std::max(s.headerBits, s.stopBits);
    }
    out += Printf("\n%s fields: %lld bits\n", RecordNoun(section), Ll(s.bits));
    out +=
        Printf("  %-18s %8s %8s %8s %10s %8s\n", "field", "listed", "changed", "zero", "bits", "%");
    const auto overhead = [&](const char* name, int64_t bits) {
      out += Printf("  %-18s %8s %8s %8s %10lld %8.2f  %s\n", name, "-", "-", "-", Ll(bits),
                    Percent(bits, s.bits), Bar(bits, scale).c_str());
    };
    overhead("(record headers)", s.headerBits);
    for (size_t r = 0; r < table.size(); ++r) {
      const FieldStats& field = s.fields[r];
      // Rows that no record's field list reached are left out. Listed but unchanged fields stay,
      // since each cost a bit per record.
      if (field.listed == 0) {
        continue;
      }
      out += Printf("  %-18s %8lld %8lld %8lld %10lld %8.2f  %s\n", table[r].name, Ll(field.listed),
                    Ll(field.changed), Ll(field.zero), Ll(field.bits), Percent(field.bits, s.bits),
                    Bar(field.bits, scale).c_str());
    }
    overhead("(stop code)", s.stopBits);
  }
  return out;
}

// Returns bare members without the enclosing braces, which the caller has to supply. Unlike the
// text, it lists a section even when it has no records.
std::string SummaryTables::JsonMembers(const StreamEnd& end) const {
  std::string out = "\"sections\": [";
  for (Section section : kSections) {
    const SectionStats& s = sections_[static_cast<size_t>(section)];
    out += section == Section::Walls ? "\n  " : ",\n  ";
    out += Printf("{\"section\": \"%s\", \"records\": %lld", SectionName(section), Ll(s.records));
    for (RecordKind kind : kCountedKinds) {
      out += Printf(", \"%s\": %lld", RecordKindName(kind), Ll(s.kinds[static_cast<size_t>(kind)]));
    }
    out += Printf(", \"bits\": %lld, \"headerBits\": %lld, \"stopBits\": %lld}", Ll(s.bits),
                  Ll(s.headerBits), Ll(s.stopBits));
  }
  out += "],\n\"fields\": [";
  // The comma cannot depend on the section here, as in the loop above, because a section may
  // contribute no fields at all.
  bool first = true;
  for (Section section : kSections) {
    const SectionStats& s = sections_[static_cast<size_t>(section)];
    const std::span<const NetField> table = FieldTable(section);
    for (size_t r = 0; r < table.size(); ++r) {
      const FieldStats& field = s.fields[r];
      if (field.listed == 0) {
        continue;
      }
      out += first ? "\n  " : ",\n  ";
      first = false;
      out += Printf(
          "{\"section\": \"%s\", \"row\": %zu, \"name\": %s, \"listed\": %lld, \"changed\": %lld, "
          "\"zero\": %lld, \"bits\": %lld}",
          SectionName(section), r, JsonString(table[r].name).c_str(), Ll(field.listed),
          Ll(field.changed), Ll(field.zero), Ll(field.bits));
    }
  }
  out += Printf("],\n\"padding\": {\"bits\": %lld, \"set\": %lld, \"bytesAfter\": %lld}",
                Ll(end.paddingBits), Ll(end.paddingOnes), Ll(end.trailingBytes));
  return out;
}

}  // namespace dissect
