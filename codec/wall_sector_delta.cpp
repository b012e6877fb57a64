// Walls and sectors share one encoding; they differ only in the record, its table, the index
// limit, the count that bounds the section and the message texts, which RecordKind gathers.

#include <algorithm>
#include <cstring>

#include <skelvin/codec/field_coding.h>
#include <skelvin/codec/section_writers.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_error.h>

namespace {

// Sends the walls and sectors of one snapshot as differences from an older one and rebuilds them
// on reading. WriteSection walks the indexes and lets WriteDelta emit a record for an entry that
// changed, then closes the section with the stop code. ParseSection reads an index, copies the
// skipped records from the older snapshot and hands the rest of the record to ReadDelta. Whatever
// is not sent is filled in from the older snapshot, so both ends must hold the same one and agree
// on wallCount and sectorCount.
template <typename Record>
struct RecordKind;

template <>
struct RecordKind<NetWall> {
  static constexpr const auto& fields = netWallFields;
  static constexpr int32_t limit = MAXWALLS;
  static constexpr const char* writerIndexAssertion = "tIndex < MAXWALLS";
  static constexpr const char* invalidToIndex = "Netbuffer_WriteDeltaNetWall: Invalid To NetIndex";
  static constexpr const char* badIndexToRead = "NetBuffer_ReadDeltaWall: Bad Netindex to read.";
  static constexpr const char* badFieldCount =
      "NetBuffer_ReadDeltaWall: Invalid delta field count from server.";
  static constexpr const char* noStopCode =
      "Net_ParseWalls: Reached end of buffer without finding a stop code.";
  // The count serves as the highest index, not as a length: with wallCount 10 the loops cover
  // records 0 to 10.
  static int32_t Count() { return wallCount; }
  static const NetWall* In(const NetSnapshot* snapshot) { return snapshot->walls; }
  static NetWall* In(NetSnapshot* snapshot) { return snapshot->walls; }
};

template <>
struct RecordKind<NetSector> {
  static constexpr const auto& fields = netSectorFields;
  static constexpr int32_t limit = MAXSECTORS;
  static constexpr const char* writerIndexAssertion = "tIndex < MAXSECTORS";
  static constexpr const char* invalidToIndex =
      "Netbuffer_WriteDeltaNetSector: Invalid To NetIndex";
  static constexpr const char* badIndexToRead = "NetBuffer_ReadDeltaSector: Bad Netindex to read.";
  static constexpr const char* badFieldCount =
      "NetBuffer_ReadDeltaSector: Invalid delta field count from server.";
  static constexpr const char* noStopCode =
      "Net_ParseSectors: Reached end of buffer without finding a stop code.";
  static int32_t Count() { return sectorCount; }
  static const NetSector* In(const NetSnapshot* snapshot) { return snapshot->sectors; }
  static NetSector* In(NetSnapshot* snapshot) { return snapshot->sectors; }
};

// The record is its net index word and one word per row, and no row is a float.
template <typename Record>
constexpr bool HasIntegerRowsOnly() {
  constexpr int32_t cFieldsInStruct = std::size(RecordKind<Record>::fields);
  // A member added to the record without a row in its table would never be compared or sent, so
  // the sizes are tied together here: a table of 10 rows needs a record of 44 bytes.
  static_assert(cFieldsInStruct + 1 == (sizeof(Record) / 4));
  // PutFieldEntry has no float form; a row of width 0 would send its flag bits and no value.
  return std::all_of(std::begin(RecordKind<Record>::fields), std::end(RecordKind<Record>::fields),
                     [](const NetField& field) { return field.bits > 0; });
}
static_assert(HasIntegerRowsOnly<NetWall>() && HasIntegerRowsOnly<NetSector>());

// The index of a record in its section: the low 16 bits of its first word.
template <typename Record>
int32_t NetIndexOf(const Record* record) {
  // The mask also makes the result non-negative (-1 gives 65535), which is why WriteDelta tests
  // only the upper limit.
  return record->netIndex & 0xffff;
}

// The longest record: the net index, the field count and every field at its widest.
template <typename Record>
constexpr int32_t kMaxRecordBits = NETINDEX_BITS + NET_FIELDCOUNT_BITS +
                                   codec::MaxFieldBits(RecordKind<Record>::fields);

template <typename Record>
void WriteDelta(NetBuffer* buffer, const Record* iFrom, const Record* iTo) {
  using Kind = RecordKind<Record>;
  NET_ASSERT(iTo);
  NET_ASSERT(iFrom);
  if (iTo == nullptr || iFrom == nullptr) {
    return;
  }
  const int32_t netIndex = NetIndexOf(iTo);
  if (netIndex >= Kind::limit) {
    Net_Error(Kind::invalidToIndex);
    return;
  }
  // If row 2 is the last that differs, this is 3: rows 0 to 2 get an entry, an unchanged one
  // costing a single 0 bit, and the later rows cost nothing.
  const int32_t fieldCount = codec::ChangedFieldCount(iFrom, iTo, Kind::fields);
  if (fieldCount == 0) {
    return;
  }
  // The lambda is generic because WriteRecord passes it either the batched or the direct writer.
  // That choice rests on kMaxRecordBits, so anything added to the record here must be added to
  // that sum too.
  codec::WriteRecord(buffer, kMaxRecordBits<Record>, [&](auto& out) {
    out.Put(static_cast<uint32_t>(netIndex), NETINDEX_BITS);
    out.Put(static_cast<uint32_t>(fieldCount), NET_FIELDCOUNT_BITS);
    for (int32_t row = 0; row < fieldCount; ++row) {
      const NetField& field = Kind::fields[row];
      codec::PutFieldEntry(out, codec::WordAt(iFrom, field.offset),
                           codec::WordAt(iTo, field.offset), field.bits);
    }
  });
}

// The caller has already taken the net index from the stream, so reading starts at the field
// count.
template <typename Record>
void ReadDelta(NetBuffer* buffer, const Record* from, Record* to, uint16_t netIndex) {
  using Kind = RecordKind<Record>;
  constexpr int32_t cFieldsInStruct = std::size(Kind::fields);
  if (netIndex >= Kind::limit) {
    Net_Error(Kind::badIndexToRead);
  }
  codec::ReadRecord(buffer, kMaxRecordBits<Record>, [&](auto& in) {
    const auto fieldCount = static_cast<int32_t>(in.Take(NET_FIELDCOUNT_BITS));
    // A larger count would run past the end of the table. The return leaves only the lambda, so
    // ReadRecord still moves the cursor past the count, and `to` is not touched.
    if (fieldCount > cFieldsInStruct) {
      Net_Error(Kind::badFieldCount);
      return;
    }
    // Fields that are not sent keep the value of `from`.
    *to = *from;
    // The copy above also brought over the index word of `from`; the index from the stream
    // replaces it.
    to->netIndex = netIndex;
    for (int32_t row = 0; row < fieldCount; ++row) {
      const NetField& field = Kind::fields[row];
      if (in.Take(1) != 0) {
        // Values come back without sign extension: -1 sent in a 16-bit row is stored as 65535.
        codec::SetWordAt(to, field.offset, codec::TakeChangedValue(in, field.bits));
      }
    }
  });
}

// Copies records [first, end) of `from` to `to`.
template <typename Record>
void CopyRecords(const Record* from, Record* to, int32_t first, int32_t end) {
  // The range can be reversed when ParseSection meets an index below `next`; without this test the
  // negative length would turn into a huge size_t.
  if (first < end) {
    std::memmove(to + first, from + first, sizeof(Record) * static_cast<size_t>(end - first));
  }
}

template <typename Record>
void ParseSection(NetBuffer* buffer, const NetSnapshot* fromSnapshot, NetSnapshot* toSnapshot) {
  using Kind = RecordKind<Record>;
  const Record* from = Kind::In(fromSnapshot);
  Record* to = Kind::In(toSnapshot);
  // The section covers indexes 0 to the count, never beyond the arrays.
  const int32_t last = std::min(Kind::Count(), Kind::limit - 1);
  int32_t next = 0;  // the lowest index of `to` not yet produced
  for (;;) {
    const int32_t netIndex = NetBuffer_ReadBits(buffer, NETINDEX_BITS);
    if (netIndex == NETINDEX_STOP) {
      break;
    }
    // Leaving the loop here keeps the index from reaching the arrays; the records not yet produced
    // are then copied from `from`.
    if (netIndex > last) {
      NET_ASSERT_IN(NET_UNIT_MAIN, 0);
      break;
    }
    if (buffer->readcount > buffer->cursize) {
      Net_Error(Kind::noStopCode);
      break;
    }
    // The gap holds the unchanged records: with `next` at 3 and index 7, records 3 to 6 are
    // copied, record 7 is decoded and `next` becomes 8.
    CopyRecords(from, to, next, netIndex);
    // An index below `next`, which no writer produces, reads nothing.
    if (next <= netIndex) {
      ReadDelta(buffer, &from[netIndex], &to[netIndex], static_cast<uint16_t>(netIndex));
      next = netIndex + 1;
    }
  }
  // Each break above leads here, so even a section that is cut short leaves `to` filled up to
  // `last`.
  CopyRecords(from, to, next, last + 1);
}

template <typename Record>
void WriteSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  using Kind = RecordKind<Record>;
  const Record* fromRecords = Kind::In(from);
  const Record* toRecords = Kind::In(to);
  for (int32_t tIndex = 0; tIndex <= Kind::Count(); ++tIndex) {
    NET_ASSERT_AS(NET_UNIT_NETSTUB, tIndex < Kind::limit, Kind::writerIndexAssertion);
    // Since the loop includes the count itself, a count equal to the limit gets this far; the
    // break keeps the access below inside the arrays even where the assertion lets execution
    // continue.
    if (tIndex >= Kind::limit) {
      break;
    }
    WriteDelta(buffer, &fromRecords[tIndex], &toRecords[tIndex]);
  }
  // Written after an early break as well, because the parser finds the end of the section by this
  // code alone.
  NetBuffer_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
}

}  // namespace

// Writes a lone record without a stop code, and not a single bit when the two walls are equal.
void Netbuffer_WriteDeltaNetWall(NetBuffer* buffer, const NetWall* iFrom, const NetWall* iTo) {
  WriteDelta(buffer, iFrom, iTo);
}

void Netbuffer_WriteDeltaNetSector(NetBuffer* buffer, const NetSector* iFrom,
                                   const NetSector* iTo) {
  WriteDelta(buffer, iFrom, iTo);
}

void NetBuffer_ReadDeltaWall(NetBuffer* buffer, const NetWall* from, NetWall* to,
                             uint16_t netIndex) {
  ReadDelta(buffer, from, to, netIndex);
}

void NetBuffer_ReadDeltaSector(NetBuffer* buffer, const NetSector* from, NetSector* to,
                               uint16_t netIndex) {
  ReadDelta(buffer, from, to, netIndex);
}

// The record type is spelled out because the snapshot parameters give the compiler nothing to
// deduce it from.
void Net_ParseWalls(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  ParseSection<NetWall>(buffer, from, to);
}

void Net_ParseSectors(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  ParseSection<NetSector>(buffer, from, to);
}

void Net_WriteWallSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  WriteSection<NetWall>(buffer, from, to);
}

// Nothing in the stream tells a sector section from a wall section, so the reader must parse the
// sections in the order they were written.
void Net_WriteSectorSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  WriteSection<NetSector>(buffer, from, to);
}
