// The wall and sector sections: their delta records, writer and reader, the loops that write the
// two sections and the parsers that rebuild them. Walls and sectors share one encoding and one
// algorithm; a SectionKind holds what sets them apart (table, index limit, count, messages).
//
// A record: the net index (17 bits), the field count n (8 bits), the entries of rows 0 to n - 1.

#include <cstring>

#include <skelvin/codec/internal/field_entries.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/net/internal/net_bits.h>
#include <skelvin/net/net_error.h>

namespace {

struct SectionKind {
  const NetField* fields;
  int32_t cFieldsInStruct;
  int32_t limit;          // net indexes and array entries: 0 to limit - 1
  int32_t maxRecordBits;  // the longest record
  size_t recordSize;
  const char* indexAssertion;
  const char* invalidToIndex;
  const char* badIndexToRead;
  const char* badFieldCount;
  const char* noStopCode;
};

// Every row is an integer row: the tables have no float fields. Evaluated by the compiler only.
consteval bool HasIntegerRowsOnly(const NetField* fields, int32_t cFieldsInStruct) {
  for (int32_t tRow = 0; tRow < cFieldsInStruct; ++tRow) {
    if (fields[tRow].bits <= 0) {
      return false;
    }
  }
  return true;
}

static_assert(NET_WALL_FIELD_COUNT + 1 == (sizeof(NetWall) / 4));
static_assert(NET_SECTOR_FIELD_COUNT + 1 == (sizeof(NetSector) / 4));
static_assert(HasIntegerRowsOnly(netWallFields, NET_WALL_FIELD_COUNT));
static_assert(HasIntegerRowsOnly(netSectorFields, NET_SECTOR_FIELD_COUNT));

constexpr SectionKind kWalls{
    netWallFields,
    NET_WALL_FIELD_COUNT,
    MAXWALLS,
    NETINDEX_BITS + NET_FIELDCOUNT_BITS + Net_MaxFieldBits(netWallFields, NET_WALL_FIELD_COUNT),
    sizeof(NetWall),
    "tIndex < MAXWALLS",
    "Netbuffer_WriteDeltaNetWall: Invalid To NetIndex",
    "NetBuffer_ReadDeltaWall: Bad Netindex to read.",
    "NetBuffer_ReadDeltaWall: Invalid delta field count from server.",
    "Net_ParseWalls: Reached end of buffer without finding a stop code.",
};

constexpr SectionKind kSectors{
    netSectorFields,
    NET_SECTOR_FIELD_COUNT,
    MAXSECTORS,
    NETINDEX_BITS + NET_FIELDCOUNT_BITS + Net_MaxFieldBits(netSectorFields, NET_SECTOR_FIELD_COUNT),
    sizeof(NetSector),
    "tIndex < MAXSECTORS",
    "Netbuffer_WriteDeltaNetSector: Invalid To NetIndex",
    "NetBuffer_ReadDeltaSector: Bad Netindex to read.",
    "NetBuffer_ReadDeltaSector: Invalid delta field count from server.",
    "Net_ParseSectors: Reached end of buffer without finding a stop code.",
};

// Word 0 of a wall or sector record is its net index, of which the low 16 bits count.
int32_t NetIndexOf(const void* iRecord) {
  return Net_WordAt(iRecord, 0) & 0xffff;
}

const unsigned char* RecordAt(const void* iRecords, const SectionKind& kind, int32_t index) {
  return static_cast<const unsigned char*>(iRecords) + kind.recordSize * static_cast<size_t>(index);
}

unsigned char* RecordAt(void* qRecords, const SectionKind& kind, int32_t index) {
  return static_cast<unsigned char*>(qRecords) + kind.recordSize * static_cast<size_t>(index);
}

void WriteDelta(NetBuffer* buffer, const SectionKind& kind, const void* iFrom, const void* iTo) {
  NET_ASSERT(iTo);
  NET_ASSERT(iFrom);
  if (iTo == nullptr || iFrom == nullptr) {
    return;
  }
  const int32_t tNetIndex = NetIndexOf(iTo);
  if (tNetIndex >= kind.limit) {
    Net_Error(kind.invalidToIndex);
    return;
  }
  const int32_t cFields = Net_ChangedFieldCount(iFrom, iTo, kind.fields, kind.cFieldsInStruct);
  if (cFields == 0) {
    return;
  }
  NetBitRun tRun;
  NetBitRun_Begin(&tRun, buffer, kind.maxRecordBits);
  NetBitRun_Put(&tRun, static_cast<uint32_t>(tNetIndex), NETINDEX_BITS);
  NetBitRun_Put(&tRun, static_cast<uint32_t>(cFields), NET_FIELDCOUNT_BITS);
  Net_PutFieldEntries(&tRun, iFrom, iTo, kind.fields, cFields);
  NetBitRun_End(&tRun);
}

// The rest of a record whose net index the section parser has read. A field count beyond the
// table is refused and leaves `to` as it was.
void ReadDelta(NetBuffer* buffer, const SectionKind& kind, const void* from, void* to,
               uint16_t netIndex) {
  if (netIndex >= kind.limit) {
    Net_Error(kind.badIndexToRead);
  }
  NetBitWindow tWindow;
  NetBitWindow_Begin(&tWindow, buffer, kind.maxRecordBits);
  const auto cFields = static_cast<int32_t>(NetBitWindow_Take(&tWindow, NET_FIELDCOUNT_BITS));
  if (cFields > kind.cFieldsInStruct) {
    Net_Error(kind.badFieldCount);
    NetBitWindow_End(&tWindow);
    return;
  }
  std::memcpy(to, from, kind.recordSize);
  Net_SetWordAt(to, 0, netIndex);
  Net_TakeFieldEntries(&tWindow, to, kind.fields, cFields);
  NetBitWindow_End(&tWindow);
}

// Records [first, end) of `iFrom` into `qTo`.
void CopyRecords(const SectionKind& kind, const void* iFrom, void* qTo, int32_t first,
                 int32_t end) {
  if (first < end) {
    std::memmove(RecordAt(qTo, kind, first), RecordAt(iFrom, kind, first),
                 kind.recordSize * static_cast<size_t>(end - first));
  }
}

void WriteSection(NetBuffer* buffer, const SectionKind& kind, const void* iFrom, const void* iTo,
                  int32_t count) {
  for (int32_t tIndex = 0; tIndex <= count; ++tIndex) {
    NET_ASSERT_AS(NET_UNIT_NETSTUB, tIndex < kind.limit, kind.indexAssertion);
    if (tIndex >= kind.limit) {
      break;
    }
    WriteDelta(buffer, kind, RecordAt(iFrom, kind, tIndex), RecordAt(iTo, kind, tIndex));
  }
  NetBits_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
}

void ParseSection(NetBuffer* buffer, const SectionKind& kind, const void* from, void* to,
                  int32_t count) {
  // The section covers indexes 0 to the count, never beyond the arrays.
  const int32_t tEnd = Net_EntriesCovered(int64_t{count} + 1, kind.limit);
  int32_t tNext = 0;  // the lowest index of `to` not yet produced
  for (;;) {
    const int32_t tNetIndex = NetBits_ReadBits(buffer, NETINDEX_BITS);
    if (tNetIndex == NETINDEX_STOP) {
      break;
    }
    if (tNetIndex >= tEnd) {
      NET_ASSERT_IN(NET_UNIT_MAIN, 0);
      break;
    }
    if (buffer->readcount > buffer->cursize) {
      Net_Error(kind.noStopCode);
      break;
    }
    // An index below tNext, which no writer produces, reads nothing.
    if (tNext <= tNetIndex) {
      CopyRecords(kind, from, to, tNext, tNetIndex);
      ReadDelta(buffer, kind, RecordAt(from, kind, tNetIndex), RecordAt(to, kind, tNetIndex),
                static_cast<uint16_t>(tNetIndex));
      tNext = tNetIndex + 1;
    }
  }
  CopyRecords(kind, from, to, tNext, tEnd);
}

}  // namespace

void Netbuffer_WriteDeltaNetWall(NetBuffer* buffer, const NetWall* iFrom, const NetWall* iTo) {
  WriteDelta(buffer, kWalls, iFrom, iTo);
}

void Netbuffer_WriteDeltaNetSector(NetBuffer* buffer, const NetSector* iFrom,
                                   const NetSector* iTo) {
  WriteDelta(buffer, kSectors, iFrom, iTo);
}

void NetBuffer_ReadDeltaWall(NetBuffer* buffer, const NetWall* from, NetWall* to,
                             uint16_t netIndex) {
  ReadDelta(buffer, kWalls, from, to, netIndex);
}

void NetBuffer_ReadDeltaSector(NetBuffer* buffer, const NetSector* from, NetSector* to,
                               uint16_t netIndex) {
  ReadDelta(buffer, kSectors, from, to, netIndex);
}

void Net_WriteWallSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  WriteSection(buffer, kWalls, from->walls, to->walls, wallCount);
}

void Net_WriteSectorSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  WriteSection(buffer, kSectors, from->sectors, to->sectors, sectorCount);
}

void Net_ParseWalls(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  ParseSection(buffer, kWalls, from->walls, to->walls, wallCount);
}

void Net_ParseSectors(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  ParseSection(buffer, kSectors, from->sectors, to->sectors, sectorCount);
}
