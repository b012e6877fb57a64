/*
 * Turns decoded records into output lines, either as a text table or as JSON objects. TextListing
 * is called in the order Begin, Add for each record, Finish; with folding on, Add holds back
 * records that may belong to a run, and FlushRun prints them once the run is broken or the stream
 * ends. RecordJson keeps no state and formats a record by itself. Both ways look up field names
 * and widths in the section's FieldTable by the row in each entry, and share the helpers that turn
 * raw bits into values.
 */
#include "tools/dissect/listing.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "tools/dissect/json.h"
#include "tools/dissect/text.h"

namespace dissect {

namespace {

// The text for the last column, chosen by kind. A fieldCount below zero marks a record that
// carries no field list, which is not the same as a list in which nothing changed: that one shows
// its count and "0 changed". Stop and removal records have nothing to add and give an empty
// string.
std::string Contents(const Record& record) {
  switch (record.kind) {
    case RecordKind::Delta:
    case RecordKind::New:
      if (record.fieldCount >= 0) {
        return Printf("n=%d, %zu changed", record.fieldCount, record.fields.size());
      }
      return "unchanged all-zero baseline";
    case RecordKind::Forced:
      return "unchanged copy of the older entry";
    case RecordKind::Ignored:
      return "index not above the previous record: no body";
    case RecordKind::Stop:
    case RecordKind::Removal:
      break;
  }
  return {};
}

// A changed field as the listing shows it: the value as the parser stores it, and how it was
// sent.
struct ShownField {
  std::string value;
  std::string form;
};

// The signed reading of a narrow integer whose top bit is set.
std::optional<int32_t> SignedReading(const NetField& field, const FieldEntry& entry) {
  if (entry.form != FieldForm::Value || field.bits >= 32) {
    return std::nullopt;
  }
  // For an 8-bit field with raw value 240, sign is 128, the bit is set, and the result is 240 -
  // 256 = -16. A raw value of 100 has the bit clear, so there is no second reading to show.
  const uint32_t sign = 1u << (field.bits - 1);
  if ((entry.raw & sign) == 0) {
    return std::nullopt;
  }
  return static_cast<int32_t>(entry.raw) - static_cast<int32_t>(2 * sign);
}

// The float that a float entry stores.
float FloatValue(const FieldEntry& entry) {
  switch (entry.form) {
    case FieldForm::FloatSmall:
      // The code is the whole number shifted up by NET_FLOAT_SMALL_LIMIT, so a code equal to the
      // limit stands for 0 and smaller codes for negative numbers. The cast to signed has to come
      // before the subtraction.
      return static_cast<float>(static_cast<int32_t>(entry.raw) - NET_FLOAT_SMALL_LIMIT);
    case FieldForm::FloatFull:
      return std::bit_cast<float>(entry.raw);
    case FieldForm::Zero:
    case FieldForm::Value:
    case FieldForm::FloatZero:
      break;
  }
  return 0.0f;
}

// Pairs the value with a note on its encoding. Integers narrower than 32 bits are shown unsigned,
// with the signed reading only as a remark in the note; 32-bit ones are shown signed.
ShownField Show(const NetField& field, const FieldEntry& entry) {
  switch (entry.form) {
    case FieldForm::Zero:
      return {"0", "zero"};
    case FieldForm::Value: {
      if (field.bits == 32) {
        return {Printf("%d", static_cast<int32_t>(entry.raw)), "32-bit"};
      }
      std::string form = Printf("%d-bit", field.bits);
      if (const std::optional<int32_t> negative = SignedReading(field, entry)) {
        form += Printf(", signed %d", *negative);
      }
      return {Printf("%u", entry.raw), form};
    }
    case FieldForm::FloatZero:
      return {"0", "float zero"};
    case FieldForm::FloatSmall:
      // Nine significant digits are enough to tell any two floats apart, so the printed value
      // identifies the stored one exactly.
      return {Printf("%.9g", static_cast<double>(FloatValue(entry))),
              Printf("float small, code %u", entry.raw)};
    case FieldForm::FloatFull:
      return {Printf("%.9g", static_cast<double>(FloatValue(entry))),
              Printf("float full, 0x%08x", entry.raw)};
  }
  return {};
}

// The kinds that may start a folded run. Ignored records have no body either but are left out, so
// each keeps its own line.
bool Collapsible(const Record& record) {
  return record.kind == RecordKind::Removal || record.kind == RecordKind::Forced ||
         (record.kind == RecordKind::New && record.fieldCount < 0);
}

// The bit count is a parameter, not taken from the record, because a folded run passes the span of
// the whole run along with its first record.
void AppendRecordLine(std::string& out, const Record& record, const std::string& contents,
                      int64_t bits) {
  const std::string index =
      record.kind == RecordKind::Stop ? std::string("stop") : Printf("%d", record.netIndex);
  const char* kind = record.kind == RecordKind::Stop ? "" : RecordKindName(record.kind);
  out += Printf("%9lld  %-7s  %5s  %-7s  %6lld", static_cast<long long>(record.bitOffset),
                SectionName(record.section), index.c_str(), kind, static_cast<long long>(bits));
  if (!contents.empty()) {
    out += "  ";
    out += contents;
  }
  out += '\n';
}

// Only changed fields are in record.fields, so unchanged ones get no line. The row numbers must
// come from the same section's table, as they index it directly.
void AppendFieldLines(std::string& out, const Record& record) {
  const std::span<const NetField> table = FieldTable(record.section);
  for (const FieldEntry& entry : record.fields) {
    const NetField& field = table[static_cast<size_t>(entry.row)];
    const ShownField shown = Show(field, entry);
    out += Printf("%13s#%-3d %-18s %15s  %4d  %s\n", "", entry.row, field.name, shown.value.c_str(),
                  entry.bits, shown.form.c_str());
  }
}

// These names are part of the JSON output, so scripts may depend on their spelling.
const char* FormName(FieldForm form) {
  switch (form) {
    case FieldForm::Zero:
      return "zero";
    case FieldForm::Value:
      return "value";
    case FieldForm::FloatZero:
      return "float-zero";
    case FieldForm::FloatSmall:
      return "float-small";
    case FieldForm::FloatFull:
      break;
  }
  return "float-full";
}

// The value follows the same rules as the text listing: an 8-bit raw 240 gives "value": 240 and
// "signed": -16. "signed" is left out when the top bit is clear, and "raw" appears only for the
// small and full float forms.
std::string FieldJson(const NetField& field, const FieldEntry& entry) {
  std::string out = Printf("{\"row\": %d, \"name\": %s, \"form\": \"%s\", \"bits\": %d", entry.row,
                           JsonString(field.name).c_str(), FormName(entry.form), entry.bits);
  switch (entry.form) {
    case FieldForm::Zero:
    case FieldForm::FloatZero:
      out += ", \"value\": 0";
      break;
    case FieldForm::Value:
      out += field.bits == 32 ? Printf(", \"value\": %d", static_cast<int32_t>(entry.raw))
                              : Printf(", \"value\": %u", entry.raw);
      if (const std::optional<int32_t> negative = SignedReading(field, entry)) {
        out += Printf(", \"signed\": %d", *negative);
      }
      break;
    case FieldForm::FloatSmall:
    case FieldForm::FloatFull: {
      // JSON has no NaN or infinity: those values are null, and "raw" keeps the bits.
      const float value = FloatValue(entry);
      out += std::isfinite(value) ? Printf(", \"value\": %.9g", static_cast<double>(value))
                                  : std::string(", \"value\": null");
      out += Printf(", \"raw\": %u", entry.raw);
      break;
    }
  }
  out += '}';
  return out;
}

}  // namespace

std::string UpdateHeader(const Limits& limits, int64_t fileBits) {
  return Printf(
      "world update: %lld bytes (%lld bits); walls 0 to %d, sectors 0 to %d, actor from list %d "
      "entries\n",
      static_cast<long long>(fileBits / 8), static_cast<long long>(fileBits), limits.wallCount,
      limits.sectorCount, limits.fromCount);
}

void TextListing::Begin(std::string& out) const {
  out += Printf("\n%9s  %-7s  %5s  %-7s  %6s  %s\n", "bit", "section", "index", "kind", "bits",
                "contents");
}

void TextListing::Add(const Record& record, std::string& out) {
  // An open run takes the record or is printed first, which keeps the lines in stream order. After
  // removals 5, 6 and 7, a removal 9 does not match the expected 8, so the run is flushed and 9
  // opens a new one. Only collapsible records open a run, and equal kind and fieldCount make the
  // ones that join it collapsible too.
  if (runFirst_) {
    const Record& first = *runFirst_;
    if (record.section == first.section && record.kind == first.kind &&
        record.fieldCount == first.fieldCount && record.netIndex == runLastIndex_ + 1) {
      runLastIndex_ = record.netIndex;
      runEnd_ = record.bitOffset + record.bits;
      ++runLength_;
      return;
    }
    FlushRun(out);
  }
  if (collapse_ && Collapsible(record)) {
    runFirst_ = record;
    runLastIndex_ = record.netIndex;
    runEnd_ = record.bitOffset + record.bits;
    runLength_ = 1;
    return;
  }
  AppendRecordLine(out, record, Contents(record), record.bits);
  AppendFieldLines(out, record);
}

void TextListing::Finish(std::string& out) {
  // A run is otherwise printed only when a later record breaks it, so without this call one that
  // reaches the end of the stream would be lost.
  FlushRun(out);
}

void TextListing::FlushRun(std::string& out) {
  if (!runFirst_) {
    return;
  }
  const Record& first = *runFirst_;
  // A run of one is printed just as it would be without folding.
  if (runLength_ == 1) {
    AppendRecordLine(out, first, Contents(first), first.bits);
  } else {
    std::string contents =
        Printf("%lld records through %s %d, %d bits each", static_cast<long long>(runLength_),
               RecordNoun(first.section), runLastIndex_, first.bits);
    const std::string detail = Contents(first);
    if (!detail.empty()) {
      contents += "; " + detail;
    }
    // The bits column covers the run from start to end: three records of 15 bits starting at bit
    // 100 give runEnd_ 145 and a span of 45.
    AppendRecordLine(out, first, contents, runEnd_ - first.bitOffset);
  }
  // This must come last, because `first` refers to the record held inside runFirst_.
  runFirst_.reset();
  runLength_ = 0;
}

std::string RecordJson(const Record& record) {
  std::string out =
      Printf("{\"bit\": %lld, \"section\": \"%s\", \"index\": %d, \"kind\": \"%s\", \"bits\": %d",
             static_cast<long long>(record.bitOffset), SectionName(record.section), record.netIndex,
             RecordKindName(record.kind), record.bits);
  // Records without a field list have neither "fieldCount" nor "fields"; a list in which nothing
  // changed gives an empty array.
  if (record.fieldCount >= 0) {
    out += Printf(", \"fieldCount\": %d, \"fields\": [", record.fieldCount);
    const std::span<const NetField> table = FieldTable(record.section);
    for (size_t i = 0; i < record.fields.size(); ++i) {
      const FieldEntry& entry = record.fields[i];
      out += i == 0 ? "" : ", ";
      out += FieldJson(table[static_cast<size_t>(entry.row)], entry);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string ErrorLine(const DecodeError& error) {
  return Printf("error at bit %lld: %s", static_cast<long long>(error.bitOffset),
                error.message.c_str());
}

}  // namespace dissect
