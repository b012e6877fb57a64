#pragma once

// The field entries of a delta record, shared by the wall, sector and actor records. Not
// installed. Every piece goes through a NetBitRun with a call of its own (a run of unchanged rows
// as that many one-bit pieces), so that where the run passes values on at once (near a full
// buffer) the overrun reports fall where the pieces start.
//
// A record's fields are compared as whole 32-bit words, row by row of its table. The record
// sends rows 0 to n - 1, n being one more than the row of the last field that changed; each row
// is an entry:
//
//   unchanged                        0
//   changed to 0 (integer row)       1 0
//   changed (integer row)            1 1, then the new value in the row's width
//   changed (float row, width 0)     1, then the float form:
//                                      0                          +0.0 or -0.0
//                                      1 0, value + 4095 (13)     an integer from -4095 to 4095
//                                      1 1, bit pattern (32)      anything else

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <skelvin/net/internal/net_bits.h>
#include <skelvin/world/net_records.h>

// The 32-bit word at byte `offset` of a net record.
inline int32_t Net_WordAt(const void* iRecord, int32_t offset) {
  int32_t tWord;
  std::memcpy(&tWord, static_cast<const unsigned char*>(iRecord) + offset, sizeof tWord);
  return tWord;
}

inline void Net_SetWordAt(void* qRecord, int32_t offset, int32_t word) {
  std::memcpy(static_cast<unsigned char*>(qRecord) + offset, &word, sizeof word);
}

// One more than the row of the last field whose word differs; 0 when none does. The rows are
// consecutive words, so an unchanged record is found with one block comparison, and a changed
// one by scanning back from its last row.
inline int32_t Net_ChangedFieldCount(const void* iFrom, const void* iTo, const NetField* fields,
                                     int32_t cFieldsInStruct) {
  const int32_t tFirst = fields[0].offset;
  const auto tSpan = static_cast<size_t>(fields[cFieldsInStruct - 1].offset + 4 - tFirst);
  if (std::memcmp(static_cast<const unsigned char*>(iFrom) + tFirst,
                  static_cast<const unsigned char*>(iTo) + tFirst, tSpan) == 0) {
    return 0;
  }
  int32_t tRow = cFieldsInStruct - 1;
  while (tRow > 0 &&
         Net_WordAt(iFrom, fields[tRow].offset) == Net_WordAt(iTo, fields[tRow].offset)) {
    --tRow;
  }
  return tRow + 1;
}

// The longest entry of a row: its changed bit, the zero bit and the value, or for a float row
// its changed bit, two form bits and the bit pattern. Evaluated by the compiler only, for the
// record sizes.
consteval int32_t Net_MaxEntryBits(const NetField& field) {
  return field.bits > 0 ? 2 + field.bits : 1 + 2 + 32;
}

consteval int32_t Net_MaxFieldBits(const NetField* fields, int32_t cFieldsInStruct) {
  int32_t cBits = 0;
  for (int32_t tRow = 0; tRow < cFieldsInStruct; ++tRow) {
    cBits += Net_MaxEntryBits(fields[tRow]);
  }
  return cBits;
}

// The float form of a changed float row.
inline void Net_PutFloat(NetBitRun* qRun, float value) {
  if (value == 0.0f) {
    NetBitRun_Put(qRun, 0, 1);
    return;
  }
  NetBitRun_Put(qRun, 1, 1);
  const auto tLimit = static_cast<float>(NET_FLOAT_SMALL_LIMIT);
  if (value == std::trunc(value) && value >= -tLimit && value <= tLimit) {
    NetBitRun_Put(qRun, 0, 1);
    NetBitRun_Put(qRun, static_cast<uint32_t>(static_cast<int32_t>(value) + NET_FLOAT_SMALL_LIMIT),
                  NET_FLOAT_SMALL_BITS);
  } else {
    NetBitRun_Put(qRun, 1, 1);
    NetBitRun_Put(qRun, std::bit_cast<uint32_t>(value), 32);
  }
}

// The word that a float form stands for: +0.0, a small integer, or the bit pattern as it came.
inline int32_t Net_TakeFloat(NetBitWindow* qWindow) {
  if (NetBitWindow_Take(qWindow, 1) == 0) {
    return std::bit_cast<int32_t>(0.0f);
  }
  if (NetBitWindow_Take(qWindow, 1) == 0) {
    const auto tSmall = static_cast<int32_t>(NetBitWindow_Take(qWindow, NET_FLOAT_SMALL_BITS)) -
                        NET_FLOAT_SMALL_LIMIT;
    return std::bit_cast<int32_t>(static_cast<float>(tSmall));
  }
  return static_cast<int32_t>(NetBitWindow_Take(qWindow, 32));
}

// Row k of every table is the word after row k - 1, which lets the writer compare two rows at a
// time. Evaluated by the compiler only, in the static_asserts below.
consteval bool Net_RowsAreConsecutiveWords(const NetField* fields, int32_t cFieldsInStruct) {
  for (int32_t tRow = 1; tRow < cFieldsInStruct; ++tRow) {
    if (fields[tRow].offset != fields[tRow - 1].offset + 4) {
      return false;
    }
  }
  return true;
}

static_assert(Net_RowsAreConsecutiveWords(netWallFields, NET_WALL_FIELD_COUNT));
static_assert(Net_RowsAreConsecutiveWords(netSectorFields, NET_SECTOR_FIELD_COUNT));
static_assert(Net_RowsAreConsecutiveWords(netActorFields, NET_ACTOR_FIELD_COUNT));

// The first row from tRow on, below cFields, whose word differs; cFields when none does.
inline int32_t Net_NextChangedRow(const void* iFrom, const void* iTo, const NetField* fields,
                                  int32_t tRow, int32_t cFields) {
  const auto* tFrom = static_cast<const unsigned char*>(iFrom) + fields[0].offset;
  const auto* tTo = static_cast<const unsigned char*>(iTo) + fields[0].offset;
  for (; tRow + 1 < cFields; tRow += 2) {
    uint64_t tPairFrom;
    uint64_t tPairTo;
    std::memcpy(&tPairFrom, tFrom + 4 * tRow, sizeof tPairFrom);
    std::memcpy(&tPairTo, tTo + 4 * tRow, sizeof tPairTo);
    if (tPairFrom != tPairTo) {
      return Net_WordAt(tFrom, 4 * tRow) != Net_WordAt(tTo, 4 * tRow) ? tRow : tRow + 1;
    }
  }
  if (tRow < cFields && Net_WordAt(tFrom, 4 * tRow) != Net_WordAt(tTo, 4 * tRow)) {
    return tRow;
  }
  return cFields;
}

// The entries of rows 0 to cFields - 1 of `iTo` against `iFrom`. The unchanged rows are found
// two at a time and their zero bits handed over at once.
inline void Net_PutFieldEntries(NetBitRun* qRun, const void* iFrom, const void* iTo,
                                const NetField* fields, int32_t cFields) {
  int32_t tRow = 0;
  for (;;) {
    const int32_t tChanged = Net_NextChangedRow(iFrom, iTo, fields, tRow, cFields);
    NetBitRun_PutZeroBits(qRun, tChanged - tRow);
    if (tChanged == cFields) {
      return;
    }
    const NetField& iField = fields[tChanged];
    const int32_t tTo = Net_WordAt(iTo, iField.offset);
    NetBitRun_Put(qRun, 1, 1);
    if (iField.bits == 0) {
      Net_PutFloat(qRun, std::bit_cast<float>(tTo));
    } else if (tTo == 0) {
      NetBitRun_Put(qRun, 0, 1);
    } else {
      NetBitRun_Put(qRun, 1, 1);
      NetBitRun_Put(qRun, static_cast<uint32_t>(tTo), static_cast<int16_t>(iField.bits));
    }
    tRow = tChanged + 1;
  }
}

// Reads the entries of rows 0 to cFields - 1 into `qTo`, which already holds `from`'s words:
// the rows an entry does not change keep them. Integer values come back zero-extended.
inline void Net_TakeFieldEntries(NetBitWindow* qWindow, void* qTo, const NetField* fields,
                                 int32_t cFields) {
  for (int32_t tRow = 0; tRow < cFields; ++tRow) {
    tRow += NetBitWindow_TakeZeros(qWindow, cFields - tRow);  // a run of unchanged rows
    if (tRow == cFields) {
      break;
    }
    const NetField& iField = fields[tRow];
    if (NetBitWindow_Take(qWindow, 1) == 0) {
      continue;
    }
    int32_t tWord;
    if (iField.bits == 0) {
      tWord = Net_TakeFloat(qWindow);
    } else if (NetBitWindow_Take(qWindow, 1) == 0) {
      tWord = 0;
    } else {
      tWord = static_cast<int32_t>(NetBitWindow_Take(qWindow, static_cast<int16_t>(iField.bits)));
    }
    Net_SetWordAt(qTo, iField.offset, tWord);
  }
}
