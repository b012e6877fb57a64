#pragma once

#include <cstdint>
#include <vector>

#include <skelvin/world/net_records.h>
#include "support/reference_bits.h"

// Writes a world update stream by hand, piece by piece, with the literal bit-at-a-time rule (not
// the buffer under test): for malformed streams and seeds that the writer would never produce.
class Stream {
 public:
  using Bytes = std::vector<uint8_t>;

  Stream() : bytes_(1 << 16) {}

  // The low `bits` (0 to 32) bits of `value`.
  Stream& Bits(int32_t value, int16_t bits) {
    const uint32_t mask = bits >= 32 ? ~0u : (1u << bits) - 1u;
    reference::WriteBits(cursor_, static_cast<uint32_t>(value) & mask, bits);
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
  Bytes Done() const { return Bytes(bytes_.begin(), bytes_.begin() + (cursor_.bitOffset + 7) / 8); }

 private:
  Bytes bytes_;
  reference::Cursor cursor_{&bytes_};
};
