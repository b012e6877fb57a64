#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <skelvin/net/net_buffer.h>
#include <skelvin/world/net_records.h>
#include "support/world_fixture.h"

// Snapshots are 6 MB each, so the codec tests keep theirs here and never on the stack.
inline NetSnapshot gFrom;
inline NetSnapshot gTo;
inline NetSnapshot gResult;

// Room for the largest update: a full actor list with every field of every entry changed.
inline uint8_t gBytes[8 << 20];

// The world and the three snapshots reset around every test; one buffer over gBytes.
class CodecTest : public WorldTest {
 protected:
  using Bytes = std::vector<uint8_t>;

  void SetUp() override {
    WorldTest::SetUp();
    Net_ResetSnapshot(&gFrom);
    Net_ResetSnapshot(&gTo);
    Net_ResetSnapshot(&gResult);
    std::memset(gBytes, 0, sizeof gBytes);
    NetBuffer_Init(&buffer, gBytes, sizeof gBytes);
  }

  // A fresh stream whose first bytes hold `fill`, to show which bytes a write touches.
  void ResetBuffer(uint8_t fill = 0) {
    std::memset(gBytes, fill, 4096);
    NetBuffer_Init(&buffer, gBytes, sizeof gBytes);
  }

  void Put(int32_t value, int16_t bits) { NetBuffer_WriteBits(&buffer, value, bits); }
  int32_t Read(int32_t bits) { return NetBuffer_ReadBits(&buffer, bits); }
  // Reading starts again at the first bit; cursize keeps the written length.
  void Rewind() { buffer.bitOffset = 0; }

  NetBuffer buffer{};
};
