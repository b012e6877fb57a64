#include <gtest/gtest.h>

#include <cstring>

#include "codec/world_update.h"
#include "support/reports.h"

namespace {

TEST(CodecTest, EmptyUpdateOfIdenticalSnapshotsWithoutActors) {
  static NetSnapshot from;
  static NetSnapshot to;
  Net_ResetSnapshot(&from);
  Net_ResetSnapshot(&to);
  uint8_t bytes[16] = {};
  NetBuffer buffer;
  NetBuffer_Init(&buffer, bytes, sizeof bytes);
  Net_WriteWorldUpdate(&buffer, &from, &to);
  EXPECT_EQ(buffer.bitOffset, 51);
  const uint8_t expected[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof expected));
}

}  // namespace
