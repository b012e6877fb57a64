#pragma once

#include <cstdint>
#include <vector>

#include <skelvin/net/net_buffer.h>
#include <skelvin/world/net_records.h>

// Writes a world update stream by hand, piece by piece, with the buffer itself: for malformed
// streams and seeds that the writer would never produce.
class Stream {
 public:
  using Bytes = std::vector<uint8_t>;

  Stream() : bytes_(1 << 16) {
    NetBuffer_Init(&buffer_, bytes_.data(), static_cast<int32_t>(bytes_.size()));
  }

  Stream& Bits(int32_t value, int16_t bits) {
    NetBuffer_WriteBits(&buffer_, value, bits);
    return *this;
  }
  Stream& Stop() { return Bits(NETINDEX_STOP, NETINDEX_BITS); }
  // A wall record whose only sent field is its first (x, 32 bits), set to `value` (not 0).
  Stream& WallRecord(int32_t netIndex, int32_t value) {
    return Bits(netIndex, 17).Bits(1, 8).Bits(0b11, 2).Bits(value, 32);
  }
  // A sector record whose only sent field is its first (wallptr, 16 bits).
  Stream& SectorRecord(int32_t netIndex, int32_t value) {
    return Bits(netIndex, 17).Bits(1, 8).Bits(0b11, 2).Bits(value, 16);
  }
  // An actor record without a delta: the net index, not removed, no delta.
  Stream& UnchangedActor(int32_t netIndex) { return Bits(netIndex, 17).Bits(0, 1).Bits(0, 1); }
  Stream& RemovedActor(int32_t netIndex) { return Bits(netIndex, 17).Bits(1, 1); }

  // The bytes up to and including the one that holds the last written bit.
  Bytes Done() const { return Bytes(bytes_.begin(), bytes_.begin() + (buffer_.bitOffset + 7) / 8); }

 private:
  Bytes bytes_;
  NetBuffer buffer_;
};
