#pragma once

#include <cstdint>
#include <vector>

// The packing rule written out one bit at a time, exactly as stated: a byte is cleared when its
// bit 0 is written, one-bits are ORed in, and nothing else is touched. It is the yardstick that
// the word-at-a-time buffer is compared with, in tests and in benchmarks.
namespace reference {

struct Cursor {
  std::vector<uint8_t>* bytes;  // bytes beyond the vector are absent: dropped and read as zero
  int32_t bitOffset = 0;
  int32_t readcount = 0;
  int32_t cursize = 0;
};

inline void PutBit(Cursor& cursor, uint32_t bit) {
  const int64_t byte = cursor.bitOffset >> 3;
  const int shift = cursor.bitOffset & 7;
  if (byte >= 0 && byte < static_cast<int64_t>(cursor.bytes->size())) {
    uint8_t& target = (*cursor.bytes)[byte];
    if (shift == 0) {
      target = 0;
    }
    target = static_cast<uint8_t>(target | (bit << shift));
  }
  cursor.bitOffset = static_cast<int32_t>(static_cast<uint32_t>(cursor.bitOffset) + 1u);
}

inline uint32_t GetBit(Cursor& cursor) {
  const int64_t byte = cursor.bitOffset >> 3;
  const int shift = cursor.bitOffset & 7;
  uint32_t bit = 0;
  if (byte >= 0 && byte < static_cast<int64_t>(cursor.bytes->size())) {
    bit = ((*cursor.bytes)[byte] >> shift) & 1u;
  }
  cursor.bitOffset = static_cast<int32_t>(static_cast<uint32_t>(cursor.bitOffset) + 1u);
  return bit;
}

// Writes `count` (0 to 32) bits of `value`.
inline void WriteBits(Cursor& cursor, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) {
    PutBit(cursor, (value >> i) & 1u);
  }
  cursor.cursize = (cursor.bitOffset >> 3) + 1;
}

// Reads `count` (0 to 32) bits.
inline uint32_t ReadBits(Cursor& cursor, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    value |= GetBit(cursor) << i;
  }
  cursor.readcount = (cursor.bitOffset >> 3) + 1;
  return value;
}

}  // namespace reference
