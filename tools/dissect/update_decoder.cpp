/*
 * Decodes a world update bit by bit into records: walls, then sectors, then actors, each section
 * closed by a stop code. DecodeStream calls Next until it returns false; Next reads a net index
 * and hands the rest of the record to NextWallOrSector or NextActor, which share TakeFieldCount
 * and ReadFields. The section and the list counters stay in the decoder between calls, so what a
 * record means depends on those before it. The first fault is stored in error_, travels up as a
 * false return and ends the decoding.
 */
#include "tools/dissect/update_decoder.h"

#include <algorithm>
#include <utility>

#include "tools/dissect/text.h"

namespace dissect {

namespace {

constexpr int kIndexBits = NETINDEX_BITS;

// The highest index is itself accepted: with a wallCount of 10, index 10 passes and 11 is a fault.
int32_t LastIndex(Section section, const Limits& limits) {
  switch (section) {
    case Section::Walls:
      return limits.wallCount;
    case Section::Sectors:
      return limits.sectorCount;
    case Section::Actors:
      break;
  }
  return MAXNETACTORS - 1;
}

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point at a missing
// case when an enumerator is added.
std::span<const NetField> FieldTable(Section section) {
  switch (section) {
    case Section::Walls:
      return netWallFields;
    case Section::Sectors:
      return netSectorFields;
    case Section::Actors:
      break;
  }
  return netActorFields;
}

const char* SectionName(Section section) {
  switch (section) {
    case Section::Walls:
      return "walls";
    case Section::Sectors:
      return "sectors";
    case Section::Actors:
      break;
  }
  return "actors";
}

const char* RecordNoun(Section section) {
  switch (section) {
    case Section::Walls:
      return "wall";
    case Section::Sectors:
      return "sector";
    case Section::Actors:
      break;
  }
  return "actor";
}

const char* RecordKindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::Stop:
      return "stop";
    case RecordKind::Delta:
      return "delta";
    case RecordKind::New:
      return "new";
    case RecordKind::Forced:
      return "forced";
    case RecordKind::Removal:
      return "removal";
    case RecordKind::Ignored:
      break;
  }
  return "ignored";
}

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Truncated:
      return "truncated";
    case ErrorKind::MissingStopCode:
      return "missing-stop-code";
    case ErrorKind::IndexBeyondLimit:
      return "index-beyond-limit";
    case ErrorKind::FieldCountBeyondTable:
      return "field-count-beyond-table";
    case ErrorKind::ActorListFull:
      return "actor-list-full";
    case ErrorKind::TrailingData:
      return "trailing-data";
    case ErrorKind::TooLong:
      break;
  }
  return "too-long";
}

UpdateDecoder::UpdateDecoder(std::span<const uint8_t> bytes, const Limits& limits)
    : reader_(bytes), limits_(limits) {}

// Builds its text from section_ and currentIndex_, so Next has to set both before a read can fail.
std::string UpdateDecoder::Describe(Expect expect, int32_t row) const {
  const char* noun = RecordNoun(section_);
  const std::span<const NetField> table = FieldTable(section_);
  // Row is -1 for reads outside a field list, hence the range test before table[row]. The Value
  // case below indexes the table without it and relies on ReadFields passing a real row.
  const char* field = row >= 0 && row < static_cast<int32_t>(table.size()) ? table[row].name : "";
  switch (expect) {
    case Expect::FieldCount:
      return Printf("the 8-bit field count of %s %d", noun, currentIndex_);
    case Expect::RemovalBit:
      return Printf("the removal bit of actor %d", currentIndex_);
    case Expect::DeltaBit:
      return Printf("the delta bit of actor %d", currentIndex_);
    case Expect::ChangeBit:
      return Printf("the change bit of field '%s' of %s %d", field, noun, currentIndex_);
    case Expect::ZeroBit:
      return Printf("the zero bit of field '%s' of %s %d", field, noun, currentIndex_);
    case Expect::Value:
      return Printf("the %d-bit value of field '%s' of %s %d", table[row].bits, field, noun,
                    currentIndex_);
    case Expect::FloatFormBit:
      return Printf("the float form bit of field '%s' of actor %d", field, currentIndex_);
    case Expect::FloatSmall:
      return Printf("the 13-bit small float of field '%s' of actor %d", field, currentIndex_);
    case Expect::FloatFull:
      return Printf("the 32-bit float pattern of field '%s' of actor %d", field, currentIndex_);
  }
  return {};
}

// Returns false in every case, so a caller can store the fault and leave with one return
// statement.
bool UpdateDecoder::Fail(ErrorKind kind, int64_t bitOffset, std::string message) {
  error_ = DecodeError{kind, bitOffset, std::move(message)};
  return false;
}

// Tests the length before it reads. A failed Take leaves value untouched and reports the position
// where the missing item would have begun.
bool UpdateDecoder::Take(int bits, Expect expect, int32_t row, uint32_t& value) {
  if (!reader_.CanRead(bits)) {
    return Fail(ErrorKind::Truncated, reader_.position(),
                Printf("truncated stream: expected %s, but the stream ends at bit %lld",
                       Describe(expect, row).c_str(), static_cast<long long>(reader_.end())));
  }
  value = reader_.Read(bits);
  return true;
}

// Needs a fieldCount no larger than the table, which TakeFieldCount has checked. Rows from
// fieldCount on have no bits in the stream.
bool UpdateDecoder::ReadFields(Record& record, int32_t fieldCount) {
  const std::span<const NetField> table = FieldTable(section_);
  for (int32_t row = 0; row < fieldCount; ++row) {
    const int64_t start = reader_.position();
    uint32_t bit = 0;
    if (!Take(1, Expect::ChangeBit, row, bit)) {
      return false;
    }
    // An unchanged field costs its change bit and gets no entry, so positions in record.fields are
    // not row numbers; entry.row holds the row.
    if (bit == 0) {
      continue;
    }
    FieldEntry entry{row, FieldForm::Zero, 0, 0};
    // A positive width marks an integer row; otherwise the row is a float and its form bits choose
    // the length.
    const int32_t width = table[row].bits;
    if (width > 0) {
      if (!Take(1, Expect::ZeroBit, row, bit)) {
        return false;
      }
      if (bit != 0) {
        entry.form = FieldForm::Value;
        if (!Take(width, Expect::Value, row, entry.raw)) {
          return false;
        }
      }
    } else {
      entry.form = FieldForm::FloatZero;
      if (!Take(1, Expect::ZeroBit, row, bit)) {
        return false;
      }
      if (bit != 0) {
        if (!Take(1, Expect::FloatFormBit, row, bit)) {
          return false;
        }
        const bool full = bit != 0;
        entry.form = full ? FieldForm::FloatFull : FieldForm::FloatSmall;
        if (!Take(full ? 32 : NET_FLOAT_SMALL_BITS, full ? Expect::FloatFull : Expect::FloatSmall,
                  row, entry.raw)) {
          return false;
        }
      }
    }
    // Counts from the change bit: an 8-bit integer changed to 5 takes 1 + 1 + 8 = 10 bits, a small
    // float 3 + 13 = 16, a full float 3 + 32 = 35, and a change to zero 2.
    entry.bits = static_cast<int32_t>(reader_.position() - start);
    record.fields.push_back(entry);
  }
  return true;
}

bool UpdateDecoder::TakeFieldCount(int32_t index, uint32_t& fieldCount) {
  // Kept from before the read, so that a bad count is reported where it begins and not where it
  // ends.
  const int64_t countOffset = reader_.position();
  if (!Take(NET_FIELDCOUNT_BITS, Expect::FieldCount, -1, fieldCount)) {
    return false;
  }
  const auto tableRows = static_cast<uint32_t>(FieldTable(section_).size());
  // A count equal to the table size is valid and lists every row. A larger one would make
  // ReadFields index past the table.
  if (fieldCount > tableRows) {
    return Fail(ErrorKind::FieldCountBeyondTable, countOffset,
                Printf("field count beyond the table: %s %d has field count %u, but the %s table "
                       "has %u fields",
                       RecordNoun(section_), index, fieldCount, RecordNoun(section_), tableRows));
  }
  return true;
}

bool UpdateDecoder::NextWallOrSector(Record& record, int32_t index) {
  const int32_t last = LastIndex(section_, limits_);
  // Tested before next_, so an index above the limit is a fault and never an ignored record.
  if (index > last) {
    return Fail(ErrorKind::IndexBeyondLimit, record.bitOffset,
                Printf("index beyond the limit: %s net index %d is above the last %s %d (%s)",
                       RecordNoun(section_), index, RecordNoun(section_), last,
                       section_ == Section::Walls ? "--walls" : "--sectors"));
  }
  // After wall 7, next_ is 8, so a following wall 5 is ignored: the record is its index alone,
  // next_ stays 8, and the next bits are read as a new index.
  if (index < next_) {
    record.kind = RecordKind::Ignored;  // the parser reads nothing more for it
    return true;
  }
  uint32_t fieldCount = 0;
  if (!TakeFieldCount(index, fieldCount)) {
    return false;
  }
  record.kind = RecordKind::Delta;
  record.fieldCount = static_cast<int32_t>(fieldCount);
  next_ = index + 1;
  return ReadFields(record, record.fieldCount);
}

bool UpdateDecoder::NextActor(Record& record, int32_t index) {
  // Next has already picked out the stop code, so an index this high is a fault here.
  if (index >= MAXNETACTORS) {
    return Fail(ErrorKind::IndexBeyondLimit, record.bitOffset,
                Printf("index beyond the limit: actor net index %d is above the last actor slot "
                       "%d",
                       index, MAXNETACTORS - 1));
  }
  // The parser copies the older entries before this index, then appends one entry for the
  // record: against the older entry at this index, or against all zeros when there is none.
  const int32_t fromCount = limits_.fromCount;
  // With fromCount 10 and both counters at 2, actor 5 first copies older entries 2 to 4, which
  // brings both counters to 5. Its own entry then makes resultCount_ 6.
  const int32_t unchangedEnd = std::min(index, fromCount);
  if (fromPosition_ < unchangedEnd) {
    resultCount_ += unchangedEnd - fromPosition_;
    fromPosition_ = unchangedEnd;
  }
  // Must come after the copies are counted and before this record's entry is added.
  if (resultCount_ >= MAXNETACTORS) {
    return Fail(ErrorKind::ActorListFull, record.bitOffset,
                Printf("actor list full: actor %d would be entry %d of the rebuilt actor list, "
                       "which holds %d (records out of order)",
                       index, resultCount_ + 1, MAXNETACTORS));
  }
  ++resultCount_;
  // An index meets its older entry when the list position stands exactly on it. If actor 5 comes
  // twice, the position is already 6 the second time, so the repeat counts as new and adds another
  // entry.
  const bool isNew = !(fromPosition_ < fromCount && fromPosition_ == index);
  if (!isNew) {
    ++fromPosition_;
  }

  uint32_t bit = 0;
  if (!Take(1, Expect::RemovalBit, -1, bit)) {
    return false;
  }
  // A removal ends after this bit, yet its entry stays counted in resultCount_.
  if (bit != 0) {
    record.kind = RecordKind::Removal;
    return true;
  }
  if (!Take(1, Expect::DeltaBit, -1, bit)) {
    return false;
  }
  // Without a field list fieldCount stays -1, which tells this kind of New record from one that
  // lists fields.
  if (bit == 0) {
    record.kind = isNew ? RecordKind::New : RecordKind::Forced;
    return true;
  }
  uint32_t fieldCount = 0;
  if (!TakeFieldCount(index, fieldCount)) {
    return false;
  }
  record.kind = isNew ? RecordKind::New : RecordKind::Delta;
  record.fieldCount = static_cast<int32_t>(fieldCount);
  return ReadFields(record, record.fieldCount);
}

bool UpdateDecoder::Next(Record& record) {
  // Keeps the first error and makes further calls harmless once the stream has ended.
  if (finished_ || error_) {
    return false;
  }
  record.section = section_;
  // Stop is the preset kind; NextActor and NextWallOrSector replace it once they know better.
  record.kind = RecordKind::Stop;
  record.bitOffset = reader_.position();
  record.bits = 0;
  record.fieldCount = -1;
  record.fields.clear();

  // Not read through Take, because data that ends between records is a missing stop code and not a
  // truncated record.
  if (!reader_.CanRead(kIndexBits)) {
    return Fail(ErrorKind::MissingStopCode, reader_.position(),
                Printf("missing stop code: expected a 17-bit net index or the stop code of the "
                       "%s section, but the stream ends at bit %lld",
                       RecordNoun(section_), static_cast<long long>(reader_.end())));
  }
  const auto index = static_cast<int32_t>(reader_.Read(kIndexBits));
  record.netIndex = index;
  currentIndex_ = index;

  bool decoded = true;
  if (index == NETINDEX_STOP) {
    // The older entries not yet passed still join the list: with 6 entries built, position 6 and
    // fromCount 10, the total is 10.
    if (section_ == Section::Actors) {
      // After the stop code the parser copies the rest of the older list.
      const int32_t total = resultCount_ + std::max(limits_.fromCount - fromPosition_, 0);
      if (total > MAXNETACTORS) {
        return Fail(ErrorKind::ActorListFull, record.bitOffset,
                    Printf("actor list full: after the stop code the rebuilt actor list would "
                           "hold %d entries, more than %d (records out of order)",
                           total, MAXNETACTORS));
      }
      // This call still returns true, so the third stop code reaches the caller as a record; the
      // next call returns false.
      finished_ = true;
    } else {
      // record.section was set earlier, so the stop record belongs to the section it closes.
      section_ = section_ == Section::Walls ? Section::Sectors : Section::Actors;
    }
  } else if (section_ == Section::Actors) {
    decoded = NextActor(record, index);
  } else {
    decoded = NextWallOrSector(record, index);
  }
  record.bits = static_cast<int32_t>(reader_.position() - record.bitOffset);
  return decoded;
}

// A record that fails to decode is not passed to visit, and endBit then stays at the end of the
// last good one.
StreamEnd DecodeStream(std::span<const uint8_t> bytes, const Limits& limits,
                       const std::function<void(const Record&)>& visit) {
  StreamEnd end;
  UpdateDecoder decoder(bytes, limits);
  end.fileBits = decoder.endBit();
  Record record;
  while (decoder.Next(record)) {
    visit(record);
    end.endBit = record.bitOffset + record.bits;
  }
  end.error = decoder.error();
  end.finished = decoder.finished();
  if (end.finished) {
    // Three bare stop codes take 51 bits, which end in byte 6, so padding runs to bit 56 and is 5
    // bits long. When endBit falls on a byte boundary, the whole next byte is padding if the data
    // has one; the min covers data that stops sooner.
    const int64_t paddingEnd = std::min(end.fileBits, ((end.endBit >> 3) + 1) * 8);
    end.paddingBits = paddingEnd - end.endBit;
    // Bits are numbered from the low end of each byte: bit 51 is bit 3 of byte 6.
    for (int64_t bit = end.endBit; bit < paddingEnd; ++bit) {
      end.paddingOnes += (bytes[static_cast<size_t>(bit >> 3)] >> (bit & 7)) & 1u;
    }
    // Trailing bytes are counted and not turned into an error here, so the caller decides what
    // they mean.
    end.trailingBytes = (end.fileBits - paddingEnd) / 8;
  }
  return end;
}

}  // namespace dissect
