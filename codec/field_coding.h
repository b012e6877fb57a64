#pragma once

// Field-level pieces shared by the record codecs.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/net_buffer.h"
#include "world/net_records.h"

namespace codec {

inline constexpr int16_t FIELD_COUNT_BITS = 8;

// The 32-bit word at byte `offset` of a net record.
inline int32_t WordAt(const void* record, int32_t offset) {
  int32_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(record) + offset, sizeof word);
  return word;
}

inline void SetWordAt(void* record, int32_t offset, int32_t word) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &word, sizeof word);
}

// One more than the table position of the last field whose word differs; 0 when none does.
// Scanning from the end finds it with one comparison per trailing unchanged field.
template <size_t Rows>
int32_t ChangedFieldCount(const void* from, const void* to, const NetField (&table)[Rows]) {
  for (int32_t row = static_cast<int32_t>(Rows) - 1; row >= 0; --row) {
    if (WordAt(from, table[row].offset) != WordAt(to, table[row].offset)) {
      return row + 1;
    }
  }
  return 0;
}

// A field entry: bit 0 when unchanged; bits 1, 0 when changed to zero; bits 1, 1 and the value in
// the row's width otherwise.
inline void WriteFieldEntry(NetBuffer* buffer, int32_t fromWord, int32_t toWord, int32_t bits) {
  if (fromWord == toWord) {
    NetBuffer_WriteBits(buffer, 0, 1);
  } else if (toWord == 0) {
    NetBuffer_WriteBits(buffer, 0b01, 2);
  } else {
    NetBuffer_WriteBits(buffer, 0b11, 2);
    NetBuffer_WriteBits(buffer, toWord, static_cast<int16_t>(bits));
  }
}

// Reads the rest of a changed field entry (after its 1 bit): the value, zero-extended.
inline int32_t ReadChangedValue(NetBuffer* buffer, int32_t bits) {
  return NetBuffer_ReadBits(buffer, 1) == 0 ? 0 : NetBuffer_ReadBits(buffer, bits);
}

}  // namespace codec
