// The codec writes the bits of a record in batches where no overrun report can fall inside the
// record. This checks that against a literal encoder that writes every piece of the format with
// its own NetBuffer_WriteBits call: same bytes, cursor, sizes and reports, for buffers that end
// anywhere in the update.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <skelvin/codec/world_update.h>
#include "support/reference_update.h"
#include "support/reports.h"
#include "support/world_fixture.h"

namespace {

NetSnapshot gFrom;
NetSnapshot gTo;

// The whole update, one NetBuffer_WriteBits call per piece of the format.
void LiteralWriteWorldUpdate(NetBuffer* b, const NetSnapshot& from, const NetSnapshot& to) {
  auto put = [b](uint32_t value, int16_t bits) {
    NetBuffer_WriteBits(b, static_cast<int32_t>(value), bits);
  };
  reference::PutWorldUpdate(put, from, to);
}

// Fills two snapshots that share many fields and differ in others, so unchanged, changed, zeroed
// and removed records can all occur. The order matters: `to` is scrambled first, copied over
// `from` half the time, and `from` is then scrambled again, which touches about a third of its
// words.
void Randomise(std::mt19937& random, NetSnapshot& from, NetSnapshot& to) {
  Net_ResetSnapshot(&from);
  Net_ResetSnapshot(&to);
  from.count = static_cast<int32_t>(random() % 12);
  to.count = static_cast<int32_t>(random() % 12);
  // Favours edge values: 0 and -1 each come one time in five, and whole floats from -4500 to 4499
  // fall on both sides of the 4095 limit of the short float form.
  const auto word = [&random]() -> int32_t {
    switch (random() % 5) {
      case 0:
        return 0;
      case 1:
        return -1;
      case 2:
        return std::bit_cast<int32_t>(static_cast<float>(static_cast<int>(random() % 9000) - 4500));
      default:
        return static_cast<int32_t>(random());
    }
  };
  const auto scramble = [&](void* record, size_t words, size_t firstWord) {
    for (size_t w = firstWord; w < words; ++w) {
      if (random() % 3 == 0) {
        const int32_t value = word();
        std::memcpy(static_cast<char*>(record) + 4 * w, &value, 4);
      }
    }
  };
  for (int32_t i = 0; i < 12; ++i) {
    from.actors[i].netIndex = i;
    to.actors[i].netIndex = i;
    scramble(&to.actors[i], 69, 0);
    if (random() % 2 == 0) {
      std::memcpy(&from.actors[i], &to.actors[i], sizeof(NetActor));
    }
    scramble(&from.actors[i], 69, 0);
    if (random() % 4 == 0) {
      to.actors[i].spr_statnum = STATNUM_FREE;
    }
  }
  // The inclusive bound gives a wallCount of 0 one wall. Scrambling starts at word 1, which leaves
  // the netIndex just set untouched.
  for (int32_t i = 0; i <= wallCount; ++i) {
    to.walls[i].netIndex = from.walls[i].netIndex = i;
    scramble(&to.walls[i], 18, 1);
  }
  for (int32_t i = 0; i <= sectorCount; ++i) {
    to.sectors[i].netIndex = from.sectors[i].netIndex = i;
    scramble(&to.sectors[i], 24, 1);
  }
}

struct Written {
  std::vector<uint8_t> bytes;
  NetBuffer buffer;
  std::vector<Report> reports;
};

// Runs one writer on a private copy of `initial`. The buffer points into out.bytes; returning or
// moving `out` keeps the vector's storage, so that pointer stays valid, but a copied Written would
// still point at the old bytes.
template <typename Write>
Written WriteInto(int32_t maxsize, const std::vector<uint8_t>& initial, Write write) {
  Written out{initial, {}, {}};
  NetBuffer_Init(&out.buffer, out.bytes.data(), maxsize);
  ReportLog log;
  write(&out.buffer);
  out.reports = log.reports();
  return out;
}

class CodecPiecesTest : public WorldTest {};

TEST_F(CodecPiecesTest, BatchedRecordsMatchPieceByPieceWritingAtEveryBufferEnd) {
  if constexpr (kAssertionsInForce) {
    GTEST_SKIP() << "overrun reports end the process where assertions are in force";
  }
  // The fixed seed makes each run build the same 40 rounds.
  std::mt19937 random(77);
  for (int round = 0; round < 40; ++round) {
    wallCount = static_cast<int32_t>(random() % 3);
    sectorCount = static_cast<int32_t>(random() % 3);
    Randomise(random, gFrom, gTo);
    // Random contents let the comparison see stray writes: all 4096 bytes must match, including
    // those past maxsize.
    std::vector<uint8_t> initial(4096);
    for (uint8_t& b : initial) {
      b = static_cast<uint8_t>(random());
    }
    const Written whole =
        WriteInto(4096, initial, [](NetBuffer* b) { Net_WriteWorldUpdate(b, &gFrom, &gTo); });
    ASSERT_TRUE(whole.reports.empty());
    // The upper end, two bytes beyond the size the full update needs, also covers buffers without
    // an overrun.
    for (int32_t maxsize = 0; maxsize <= whole.buffer.cursize + 2; ++maxsize) {
      SCOPED_TRACE("round " + std::to_string(round) + " maxsize " + std::to_string(maxsize));
      const Written codec =
          WriteInto(maxsize, initial, [](NetBuffer* b) { Net_WriteWorldUpdate(b, &gFrom, &gTo); });
      const Written literal =
          WriteInto(maxsize, initial, [](NetBuffer* b) { LiteralWriteWorldUpdate(b, gFrom, gTo); });
      ASSERT_EQ(codec.bytes, literal.bytes);
      ASSERT_EQ(codec.buffer.bitOffset, literal.buffer.bitOffset);
      ASSERT_EQ(codec.buffer.cursize, literal.buffer.cursize);
      ASSERT_EQ(codec.reports, literal.reports);
      // The cursor moves on past a full buffer, so every maxsize ends at the same bit.
      ASSERT_EQ(codec.buffer.bitOffset, whole.buffer.bitOffset);
    }
  }
}

}  // namespace
