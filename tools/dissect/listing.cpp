#include "tools/dissect/listing.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "tools/dissect/text.h"

namespace dissect {

namespace {

constexpr int kBarWidth = 30;
constexpr std::array kSections = {Section::Walls, Section::Sectors, Section::Actors};

const char* KindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::Stop:
      return "";
    case RecordKind::Delta:
      return "delta";
    case RecordKind::New:
      return "new";
    case RecordKind::Forced:
      return "forced";
    case RecordKind::Removal:
      return "removal";
    case RecordKind::Ignored:
      return "ignored";
  }
  return "";
}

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

ShownField Show(const NetField& field, const FieldEntry& entry) {
  switch (entry.form) {
    case FieldForm::Zero:
      return {"0", "zero"};
    case FieldForm::Value: {
      if (field.bits == 32) {
        return {Printf("%d", static_cast<int32_t>(entry.raw)), "32-bit"};
      }
      std::string form = Printf("%d-bit", field.bits);
      const uint32_t sign = 1u << (field.bits - 1);
      if ((entry.raw & sign) != 0) {
        const int32_t negative = static_cast<int32_t>(entry.raw) - static_cast<int32_t>(2 * sign);
        form += Printf(", signed %d", negative);
      }
      return {Printf("%u", entry.raw), form};
    }
    case FieldForm::FloatZero:
      return {"0", "float zero"};
    case FieldForm::FloatSmall: {
      const auto value =
          static_cast<float>(static_cast<int32_t>(entry.raw) - NET_FLOAT_SMALL_LIMIT);
      return {Printf("%.9g", static_cast<double>(value)),
              Printf("float small, code %u", entry.raw)};
    }
    case FieldForm::FloatFull:
      return {Printf("%.9g", static_cast<double>(std::bit_cast<float>(entry.raw))),
              Printf("float full, 0x%08x", entry.raw)};
  }
  return {};
}

bool Collapsible(const Record& record) {
  return record.kind == RecordKind::Removal || record.kind == RecordKind::Forced ||
         (record.kind == RecordKind::New && record.fieldCount < 0);
}

void AppendRecordLine(std::string& out, const Record& record, const std::string& contents,
                      int64_t bits) {
  const std::string index =
      record.kind == RecordKind::Stop ? std::string("stop") : Printf("%d", record.netIndex);
  std::string line = Printf("%9lld  %-7s  %5s  %-7s  %6lld",
                            static_cast<long long>(record.bitOffset), SectionName(record.section),
                            index.c_str(), KindName(record.kind), static_cast<long long>(bits));
  if (!contents.empty()) {
    line += "  " + contents;
  }
  out += line;
  out += '\n';
}

void AppendFieldLines(std::string& out, const Record& record) {
  const std::span<const NetField> table = FieldTable(record.section);
  for (const FieldEntry& entry : record.fields) {
    const NetField& field = table[static_cast<size_t>(entry.row)];
    const ShownField shown = Show(field, entry);
    out += Printf("%13s#%-3d %-18s %15s  %4d  %s\n", "", entry.row, field.name, shown.value.c_str(),
                  entry.bits, shown.form.c_str());
  }
}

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

std::array<SectionStats, 3> Gather(const DecodedUpdate& update) {
  std::array<SectionStats, 3> stats{};
  for (const Record& record : update.records) {
    SectionStats& section = stats[static_cast<size_t>(record.section)];
    section.bits += record.bits;
    if (record.kind == RecordKind::Stop) {
      section.stopBits += record.bits;
      continue;
    }
    ++section.records;
    ++section.kinds[static_cast<size_t>(record.kind)];
    int64_t fieldBits = 0;
    auto changed = record.fields.begin();
    for (int32_t row = 0; row < std::max(record.fieldCount, 0); ++row) {
      FieldStats& field = section.fields[static_cast<size_t>(row)];
      ++field.listed;
      int64_t bits = 1;  // the change bit of an unchanged field
      if (changed != record.fields.end() && changed->row == row) {
        ++field.changed;
        if (changed->form == FieldForm::Zero || changed->form == FieldForm::FloatZero) {
          ++field.zero;
        }
        bits = changed->bits;
        ++changed;
      }
      field.bits += bits;
      fieldBits += bits;
    }
    section.headerBits += record.bits - fieldBits;
  }
  return stats;
}

// A bar of up to kBarWidth marks, scaled so that the costliest field gets the full width. The
// overhead rows (record headers, stop codes) use the same scale and are cut at the full width,
// with a '>' that says so.
std::string Bar(int64_t bits, int64_t scale) {
  if (bits <= 0 || scale <= 0) {
    return {};
  }
  const int64_t length = std::max<int64_t>(1, (bits * kBarWidth + scale / 2) / scale);
  if (length > kBarWidth) {
    return std::string(kBarWidth, '#') + '>';
  }
  return std::string(static_cast<size_t>(length), '#');
}

double Percent(int64_t part, int64_t whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

double Bytes(int64_t bits) {
  return static_cast<double>(bits) / 8.0;
}

void AppendFieldTable(std::string& out, Section section, const SectionStats& stats) {
  const std::span<const NetField> table = FieldTable(section);
  int64_t scale = 0;
  for (size_t row = 0; row < table.size(); ++row) {
    scale = std::max(scale, stats.fields[row].bits);
  }
  if (scale == 0) {
    scale = std::max(stats.headerBits, stats.stopBits);
  }
  out +=
      Printf("\n%s fields: %lld bits\n", RecordNoun(section), static_cast<long long>(stats.bits));
  out +=
      Printf("  %-18s %8s %8s %8s %10s %8s\n", "field", "listed", "changed", "zero", "bits", "%");
  const auto overhead = [&](const char* name, int64_t bits) {
    out +=
        Printf("  %-18s %8s %8s %8s %10lld %8.2f  %s\n", name, "-", "-", "-",
               static_cast<long long>(bits), Percent(bits, stats.bits), Bar(bits, scale).c_str());
  };
  overhead("(record headers)", stats.headerBits);
  for (size_t row = 0; row < table.size(); ++row) {
    const FieldStats& field = stats.fields[row];
    if (field.listed == 0) {
      continue;
    }
    out += Printf("  %-18s %8lld %8lld %8lld %10lld %8.2f  %s\n", table[row].name,
                  static_cast<long long>(field.listed), static_cast<long long>(field.changed),
                  static_cast<long long>(field.zero), static_cast<long long>(field.bits),
                  Percent(field.bits, stats.bits), Bar(field.bits, scale).c_str());
  }
  overhead("(stop code)", stats.stopBits);
}

}  // namespace

std::string RecordListing(const DecodedUpdate& update, const ListingOptions& options) {
  std::string out = Printf(
      "world update: %lld bytes (%lld bits); walls 0 to %d, sectors 0 to %d, actor from list %d "
      "entries\n\n",
      static_cast<long long>(update.fileBits / 8), static_cast<long long>(update.fileBits),
      update.limits.wallCount, update.limits.sectorCount, update.limits.fromCount);
  out += Printf("%9s  %-7s  %5s  %-7s  %6s  %s\n", "bit", "section", "index", "kind", "bits",
                "contents");
  const std::vector<Record>& records = update.records;
  for (size_t i = 0; i < records.size();) {
    const Record& record = records[i];
    size_t end = i + 1;
    if (options.collapse && Collapsible(record)) {
      while (end < records.size() && records[end].section == record.section &&
             records[end].kind == record.kind && records[end].fieldCount == record.fieldCount &&
             records[end].netIndex == records[end - 1].netIndex + 1) {
        ++end;
      }
    }
    if (end - i >= 2) {
      const Record& last = records[end - 1];
      const int64_t bits = last.bitOffset + last.bits - record.bitOffset;
      std::string contents = Printf("%zu records through %s %d, %d bits each", end - i,
                                    RecordNoun(record.section), last.netIndex, record.bits);
      const std::string detail = Contents(record);
      if (!detail.empty()) {
        contents += "; " + detail;
      }
      AppendRecordLine(out, record, contents, bits);
    } else {
      AppendRecordLine(out, record, Contents(record), record.bits);
      AppendFieldLines(out, record);
    }
    i = end;
  }
  return out;
}

std::string Summary(const DecodedUpdate& update) {
  const std::array<SectionStats, 3> stats = Gather(update);
  std::string out = "\nsections\n";
  out += Printf("  %-8s %8s %8s %8s %8s %8s %8s %10s %10s\n", "section", "records", "delta", "new",
                "forced", "removal", "ignored", "bits", "bytes");
  SectionStats total;
  const auto row = [&out](const char* name, const SectionStats& s) {
    const auto kind = [&s](RecordKind k) {
      return static_cast<long long>(s.kinds[static_cast<size_t>(k)]);
    };
    out += Printf("  %-8s %8lld %8lld %8lld %8lld %8lld %8lld %10lld %10.1f\n", name,
                  static_cast<long long>(s.records), kind(RecordKind::Delta), kind(RecordKind::New),
                  kind(RecordKind::Forced), kind(RecordKind::Removal), kind(RecordKind::Ignored),
                  static_cast<long long>(s.bits), Bytes(s.bits));
  };
  for (Section section : kSections) {
    const SectionStats& s = stats[static_cast<size_t>(section)];
    row(SectionName(section), s);
    total.records += s.records;
    total.bits += s.bits;
    for (size_t k = 0; k < s.kinds.size(); ++k) {
      total.kinds[k] += s.kinds[k];
    }
  }
  row("update", total);
  const int64_t padding = update.fileBits - update.endBit;
  out += Printf("  padding bits after the final stop code: %lld, of them set: %u\n",
                static_cast<long long>(padding), update.paddingOnes);

  for (Section section : kSections) {
    const SectionStats& s = stats[static_cast<size_t>(section)];
    if (s.records > 0) {
      AppendFieldTable(out, section, s);
    }
  }
  return out;
}

std::string ErrorLine(const DecodeError& error) {
  return Printf("error at bit %lld: %s", static_cast<long long>(error.bitOffset),
                error.message.c_str());
}

}  // namespace dissect
