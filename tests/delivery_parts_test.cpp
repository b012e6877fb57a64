#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/erasure.h>
#include <skelvin/delivery/held_snapshot.h>
#include <skelvin/delivery/reassembly.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/world/capture_apply.h>
#include "support/delivery_world.h"

// Reassembly and the normal form of held snapshots.
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using SnapshotPtr = std::unique_ptr<NetSnapshot, FreeDeleter>;
SnapshotPtr NewSnapshot() {
  SnapshotPtr snapshot(static_cast<NetSnapshot*>(std::calloc(1, sizeof(NetSnapshot))));
  Net_ResetSnapshot(snapshot.get());
  return snapshot;
}

// An update of `size` bytes cut into fragments of `fragmentSize`, with XOR parity per `group`.
struct Fragments {
  std::vector<uint8_t> update;
  std::vector<UpdateFragmentHeader> headers;
  std::vector<std::vector<uint8_t>> payloads;
};

Fragments MakeFragments(uint32_t tick, uint32_t baseline, int32_t size, int32_t fragmentSize,
                        int32_t group, uint8_t flags = 0) {
  Fragments f;
  f.update.resize(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i) {
    f.update[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 31 + tick);
  }
  const int32_t count = (size + fragmentSize - 1) / fragmentSize;
  const int32_t total = count + Update_ParityCount(count, group);
  for (int32_t index = 0; index < total; ++index) {
    UpdateFragmentHeader h{};
    h.tick = tick;
    h.baseline = baseline;
    h.updateSize = static_cast<uint32_t>(size);
    h.updateCrc = 0x1234;
    h.targetHash = 0x5678;
    h.fragmentIndex = static_cast<uint16_t>(index);
    h.fragmentCount = static_cast<uint16_t>(count);
    h.fragmentSize = static_cast<uint16_t>(fragmentSize);
    h.parityGroup = static_cast<uint8_t>(group);
    h.flags = flags;
    const int32_t bytes = Update_FragmentBytes(h.updateSize, fragmentSize, count, group, index);
    std::vector<uint8_t> payload(static_cast<size_t>(bytes), 0);
    if (index < count) {
      std::memcpy(payload.data(), &f.update[static_cast<size_t>(index) * fragmentSize],
                  static_cast<size_t>(bytes));
    } else {
      const int32_t first = (index - count) * group;
      for (int32_t member = first; member < std::min(first + group, count); ++member) {
        const int32_t memberBytes =
            Update_FragmentBytes(h.updateSize, fragmentSize, count, group, member);
        for (int32_t b = 0; b < memberBytes; ++b) {
          payload[static_cast<size_t>(b)] ^=
              f.update[static_cast<size_t>(member) * fragmentSize + static_cast<size_t>(b)];
        }
      }
    }
    f.headers.push_back(h);
    f.payloads.push_back(std::move(payload));
  }
  return f;
}

class ReassemblyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Reassembly_Init(&reassembly_, 2, 10'000, 64)); }
  void TearDown() override { Reassembly_Free(&reassembly_); }

  int32_t Offer(const Fragments& f, int32_t index, uint32_t newestHeld = DELIVERY_NO_TICK,
                int64_t nowUs = 100) {
    slot_ = -1;
    return Reassembly_Offer(&reassembly_, &f.headers[static_cast<size_t>(index)],
                            f.payloads[static_cast<size_t>(index)].data(),
                            static_cast<int32_t>(f.payloads[static_cast<size_t>(index)].size()),
                            newestHeld, nowUs, &slot_);
  }
  const ReassemblySlot& Slot() const { return reassembly_.slots[slot_]; }
  bool SameBytes(const Fragments& f) const {
    return std::memcmp(Slot().bytes, f.update.data(), f.update.size()) == 0;
  }

  Reassembly reassembly_{};
  int32_t slot_ = -1;
};

TEST_F(ReassemblyTest, FragmentsOutOfOrderAndDuplicatedMakeTheUpdateOnce) {
  const Fragments f = MakeFragments(10, 9, 4500, 1000, 0);  // 5 fragments, the last of 500
  for (const int32_t index : {4, 2, 2, 0, 3, 4}) {
    const bool repeat = index == 2 ? Slot().used && ReassemblySlot_Has(&Slot(), 2)
                                   : slot_ >= 0 && ReassemblySlot_Has(&Slot(), index);
    EXPECT_EQ(Offer(f, index), repeat ? DROP_DUPLICATE_FRAGMENT : DELIVERY_ACCEPTED) << index;
  }
  EXPECT_FALSE(ReassemblySlot_IsWhole(&reassembly_.slots[0]));
  FragmentBlock block{};
  ASSERT_TRUE(ReassemblySlot_Block(&reassembly_.slots[0], 100, &block));
  EXPECT_EQ(block.first, 1);  // fragment 0 arrived; 1 is the first missing
  EXPECT_EQ(block.bitCount, 4);
  EXPECT_FALSE(FragmentBlock_Has(&block, 0));
  EXPECT_TRUE(FragmentBlock_Has(&block, 1));
  ASSERT_EQ(Offer(f, 1), DELIVERY_ACCEPTED);
  EXPECT_TRUE(ReassemblySlot_IsWhole(&Slot()));
  EXPECT_TRUE(SameBytes(f));
  EXPECT_FALSE(ReassemblySlot_Block(&Slot(), 100, &block));
}

TEST_F(ReassemblyTest, FragmentsThatDisagreeOrExceedTheLimitsAreRefusedAndChangeNothing) {
  const Fragments f = MakeFragments(10, 9, 4500, 1000, 0);
  ASSERT_EQ(Offer(f, 0), DELIVERY_ACCEPTED);
  const ReassemblySlot before = Slot();
  Fragments other = f;
  other.headers[1].updateCrc ^= 1;  // the same update by tick and baseline, another checksum
  EXPECT_EQ(Offer(other, 1), DROP_INCONSISTENT);
  other = f;
  other.headers[1].targetHash ^= 1;
  EXPECT_EQ(Offer(other, 1), DROP_INCONSISTENT);
  slot_ = 0;
  EXPECT_EQ(Slot().received, before.received);
  EXPECT_FALSE(ReassemblySlot_Has(&Slot(), 1));
  // Larger than this reassembly takes: by bytes, and by fragments.
  EXPECT_EQ(Offer(MakeFragments(11, 9, 10'001, 1000, 0), 0), DROP_FIELD);
  EXPECT_EQ(Offer(MakeFragments(11, 9, 650, 10, 0), 0), DROP_FIELD);         // 65 fragments
  EXPECT_EQ(Offer(MakeFragments(11, 9, 640, 10, 0), 0), DELIVERY_ACCEPTED);  // 64
}

TEST_F(ReassemblyTest, ParityRebuildsOneMissingFragmentPerGroup) {
  // 7 fragments in groups of 3: {0 1 2} {3 4 5} {6}; parity fragments 7, 8, 9.
  const Fragments f = MakeFragments(10, 9, 6800, 1000, 3);
  ASSERT_EQ(f.headers.size(), 10u);
  for (const int32_t index : {0, 2, 7, 3, 8, 9}) {  // 1 missing in group 0; 4 and 5 in group 1
    ASSERT_EQ(Offer(f, index), DELIVERY_ACCEPTED) << index;
  }
  EXPECT_EQ(Slot().rebuilt, 2);  // fragment 1 from parity 7, fragment 6 from parity 9
  EXPECT_TRUE(ReassemblySlot_Has(&Slot(), 1));
  EXPECT_TRUE(ReassemblySlot_Has(&Slot(), 6));
  EXPECT_FALSE(ReassemblySlot_IsWhole(&Slot()));  // group 1 lacks two
  ASSERT_EQ(Offer(f, 5), DELIVERY_ACCEPTED);      // now parity 8 rebuilds 4
  EXPECT_TRUE(ReassemblySlot_IsWhole(&Slot()));
  EXPECT_EQ(Slot().rebuilt, 3);
  EXPECT_TRUE(SameBytes(f));
  EXPECT_EQ(Offer(f, 4), DROP_DUPLICATE_FRAGMENT);  // the original of a rebuilt one
}

// Cleared, the table keeps its storage and knows nothing: updates it had started assemble again
// from their first fragment, as on a table just set up.
TEST_F(ReassemblyTest, ClearingForgetsEverySlotAndKeepsTheStorage) {
  const Fragments t10 = MakeFragments(10, 9, 6800, 1000, 3);
  const Fragments t11 = MakeFragments(11, 9, 3000, 1000, 0);
  const Fragments t12 = MakeFragments(12, 9, 3000, 1000, 0);
  for (const int32_t index : {0, 2, 7}) {  // fragment 1 rebuilt from parity
    ASSERT_EQ(Offer(t10, index), DELIVERY_ACCEPTED) << index;
  }
  ASSERT_EQ(Offer(t11, 0), DELIVERY_ACCEPTED);
  ASSERT_EQ(Offer(t12, 0), DELIVERY_ACCEPTED);  // a full table: the oldest gives way
  ASSERT_GT(reassembly_.abandoned, 0);
  const uint8_t* bytes[2] = {reassembly_.slots[0].bytes, reassembly_.slots[1].bytes};

  Reassembly_Clear(&reassembly_);
  EXPECT_EQ(reassembly_.abandoned, 0);
  for (int32_t i = 0; i < 2; ++i) {
    const ReassemblySlot& slot = reassembly_.slots[i];
    EXPECT_EQ(slot.bytes, bytes[i]) << i;
    EXPECT_FALSE(slot.used) << i;
    EXPECT_EQ(slot.received + slot.dataPresent + slot.rebuilt + slot.recordCount, 0) << i;
    for (int32_t index = 0; index < 2 * 64; ++index) {
      EXPECT_FALSE(ReassemblySlot_Has(&slot, index)) << i << " " << index;
    }
  }
  for (const int32_t index : {0, 2, 7, 3, 4, 5, 6}) {  // 1 rebuilt again
    ASSERT_EQ(Offer(t10, index), DELIVERY_ACCEPTED) << index;
  }
  EXPECT_TRUE(ReassemblySlot_IsWhole(&Slot()));
  EXPECT_TRUE(SameBytes(t10));
  EXPECT_EQ(Offer(t11, 0), DELIVERY_ACCEPTED);  // not a duplicate any more
}

TEST_F(ReassemblyTest, AFullTableGivesWayAsStated) {
  const Fragments t10 = MakeFragments(10, 9, 3000, 1000, 0);
  const Fragments t11 = MakeFragments(11, 9, 3000, 1000, 0);
  const Fragments t12 = MakeFragments(12, 11, 3000, 1000, 0);
  const Fragments t9 = MakeFragments(9, 8, 3000, 1000, 0);
  ASSERT_EQ(Offer(t10, 0), DELIVERY_ACCEPTED);
  ASSERT_EQ(Offer(t11, 0), DELIVERY_ACCEPTED);
  EXPECT_EQ(Offer(t9, 0), DROP_REASSEMBLY_FULL);  // older than both
  ASSERT_EQ(Offer(t12, 0), DELIVERY_ACCEPTED);    // takes the slot of 10
  EXPECT_EQ(Slot().update.tick, 12u);
  EXPECT_EQ(reassembly_.abandoned, 1);
  EXPECT_EQ(Offer(t10, 1), DROP_REASSEMBLY_FULL);  // its slot is gone, and it is the oldest
  // An update no newer than what the client holds starts no slot.
  EXPECT_EQ(Offer(MakeFragments(13, 12, 3000, 1000, 0), 0, 13), DROP_STALE_UPDATE);
  // A full update's slot gives way only to a newer full update.
  Reassembly_Release(&reassembly_, 0, false);
  Reassembly_Release(&reassembly_, 1, false);
  const Fragments full20 = MakeFragments(20, DELIVERY_NO_TICK, 3000, 1000, 0, UPDATE_FLAG_FULL);
  const Fragments full21 = MakeFragments(21, DELIVERY_NO_TICK, 3000, 1000, 0, UPDATE_FLAG_FULL);
  ASSERT_EQ(Offer(full20, 0), DELIVERY_ACCEPTED);
  ASSERT_EQ(Offer(MakeFragments(22, 19, 3000, 1000, 0), 0), DELIVERY_ACCEPTED);
  EXPECT_EQ(Offer(MakeFragments(23, 22, 3000, 1000, 0), 0), DELIVERY_ACCEPTED);  // evicts 22
  EXPECT_EQ(Offer(MakeFragments(24, 23, 3000, 1000, 0), 0), DELIVERY_ACCEPTED);  // evicts 23
  bool fullKept = false;
  for (int32_t i = 0; i < 2; ++i) {
    fullKept |= reassembly_.slots[i].used && reassembly_.slots[i].update.tick == 20;
  }
  EXPECT_TRUE(fullKept);
  ASSERT_EQ(Offer(full21, 0), DELIVERY_ACCEPTED);  // the newer full update takes it
  EXPECT_EQ(Slot().update.tick, 21u);
  // A full update takes the slot of any delta, the oldest first, even of deltas newer than it:
  // the server sends one when the client's deltas will not do.
  Reassembly_Release(&reassembly_, 0, false);
  Reassembly_Release(&reassembly_, 1, false);
  ASSERT_EQ(Offer(MakeFragments(31, 29, 3000, 1000, 0), 0), DELIVERY_ACCEPTED);
  ASSERT_EQ(Offer(MakeFragments(30, 29, 3000, 1000, 0), 0), DELIVERY_ACCEPTED);
  const int32_t delta30 = slot_;
  const int64_t abandoned = reassembly_.abandoned;
  ASSERT_EQ(Offer(MakeFragments(25, DELIVERY_NO_TICK, 3000, 1000, 0, UPDATE_FLAG_FULL), 0),
            DELIVERY_ACCEPTED);
  EXPECT_EQ(slot_, delta30);
  EXPECT_EQ(reassembly_.abandoned, abandoned + 1);
  EXPECT_EQ(Offer(MakeFragments(24, DELIVERY_NO_TICK, 3000, 1000, 0, UPDATE_FLAG_FULL), 0),
            DELIVERY_ACCEPTED);  // and an older full update the remaining delta's
  EXPECT_EQ(Offer(MakeFragments(23, DELIVERY_NO_TICK, 3000, 1000, 0, UPDATE_FLAG_FULL), 0),
            DROP_REASSEMBLY_FULL);  // but not the slot of a newer full update
}

// What the client reads to name lost slices: the highest fragment that had arrived at a time, by
// records that are thinned when full (answering lower then, never higher), the block that ends at
// a given fragment, and when an arrival first lay above a missing fragment not yet reported.
TEST_F(ReassemblyTest, TheRecordOfArrivalsNeverAnswersHigherThanWhatHadArrived) {
  const Fragments f = MakeFragments(20, DELIVERY_NO_TICK, 600, 10, 0, UPDATE_FLAG_FULL);  // 60
  std::vector<int64_t> arrived(60, -1);
  for (int32_t i = 0; i < 60; ++i) {  // in order, 10 µs apart, fragment 5 and 40 lost
    if (i != 5 && i != 40) {
      arrived[static_cast<size_t>(i)] = 1000 + 10 * i;
      ASSERT_EQ(Offer(f, i, DELIVERY_NO_TICK, arrived[static_cast<size_t>(i)]), DELIVERY_ACCEPTED);
    }
  }
  EXPECT_LE(Slot().recordCount, REASSEMBLY_RECORDS);  // 58 records, thinned
  int32_t exact = 0;
  for (int64_t t = 990; t <= 1600; t += 5) {
    int32_t highest = -1;
    for (int32_t i = 0; i < 60; ++i) {
      highest = arrived[static_cast<size_t>(i)] >= 0 && arrived[static_cast<size_t>(i)] <= t
                    ? i
                    : highest;
    }
    const int32_t answer = ReassemblySlot_HighestBy(&Slot(), t);
    EXPECT_LE(answer, highest) << "at " << t;
    exact += answer == highest ? 1 : 0;
  }
  EXPECT_EQ(ReassemblySlot_HighestBy(&Slot(), 1590), 59);
  EXPECT_GT(exact, 20);  // thinned, not emptied
  // The first arrival above the lowest missing fragment, 5, was fragment 6's: the thinned
  // records give that or a later one, below the next hole.
  EXPECT_GE(ReassemblySlot_NewHoleUs(&Slot()), 1000 + 10 * 6);
  EXPECT_LT(ReassemblySlot_NewHoleUs(&Slot()), 1000 + 10 * 40);
  // A block through fragment 30 starts at 5 and covers 26 fragments, 5 clear.
  FragmentBlock block{};
  ASSERT_TRUE(ReassemblySlot_BlockThrough(&Slot(), 1000, 30, &block));
  EXPECT_EQ(block.first, 5);
  EXPECT_EQ(block.bitCount, 26);
  EXPECT_FALSE(FragmentBlock_Has(&block, 0));
  EXPECT_TRUE(FragmentBlock_Has(&block, 25));
  // Once a report covered fragment 30, the next hole is 40, first overtaken by 41's arrival
  // (or a later record, the records being thinned).
  ReassemblySlot& slot = reassembly_.slots[slot_];
  ReassemblySlot_MarkReported(&slot, 30);
  EXPECT_EQ(slot.nextHole, 40);
  EXPECT_GE(ReassemblySlot_NewHoleUs(&slot), 1000 + 10 * 41);
  EXPECT_LE(ReassemblySlot_NewHoleUs(&slot), 1000 + 10 * 59);
  ReassemblySlot_MarkReported(&slot, 59);
  EXPECT_EQ(ReassemblySlot_NewHoleUs(&slot), INT64_MAX);
  // Out of order, without thinning, the answer is exact.
  const Fragments g = MakeFragments(21, DELIVERY_NO_TICK, 100, 10, 0, UPDATE_FLAG_FULL);
  const int32_t order[] = {3, 1, 7, 2, 9, 8};
  for (int32_t k = 0; k < 6; ++k) {
    ASSERT_EQ(Offer(g, order[k], DELIVERY_NO_TICK, 2000 + 10 * k), DELIVERY_ACCEPTED);
  }
  const int32_t expected[] = {3, 3, 7, 7, 9, 9};
  for (int32_t k = 0; k < 6; ++k) {
    EXPECT_EQ(ReassemblySlot_HighestBy(&Slot(), 2000 + 10 * k), expected[k]) << k;
  }
  EXPECT_EQ(ReassemblySlot_NewHoleUs(&Slot()), 2000);  // 3 arrived first, above missing 0
}

// --- the normal form ---------------------------------------------------------------------------

// The data fragments of an update and its erasure repair symbols 0 .. repair − 1, interleaved over
// `blocks`: fragment index count + j is repair symbol j.
Fragments MakeErasureFragments(uint32_t tick, int32_t size, int32_t fragmentSize, int32_t blocks,
                               int32_t repair, uint8_t flags = 0) {
  Fragments f = MakeFragments(tick, tick - 1, size, fragmentSize, 0, flags);
  const auto count = static_cast<int32_t>(f.headers.size());
  for (UpdateFragmentHeader& h : f.headers) {
    h.flags = static_cast<uint8_t>(flags | UPDATE_FLAG_ERASURE);
    h.parityGroup = static_cast<uint8_t>(blocks);
  }
  ErasureCode code{};
  const ErasureLimits limits{UPDATE_MAX_BLOCK_DATA, 127, 4};
  EXPECT_TRUE(ErasureCode_Init(&code, &limits));
  std::vector<uint8_t> out(static_cast<size_t>(repair * fragmentSize));
  std::vector<uint8_t> padded(static_cast<size_t>(fragmentSize));
  EXPECT_TRUE(Erasure_EncodeUpdate(&code, f.update.data(), size, fragmentSize, blocks, 0, repair,
                                   out.data(), padded.data()));
  ErasureCode_Free(&code);
  for (int32_t j = 0; j < repair; ++j) {
    UpdateFragmentHeader h = f.headers[0];
    h.fragmentIndex = static_cast<uint16_t>(count + j);
    f.headers.push_back(h);
    const auto at = out.begin() + static_cast<std::ptrdiff_t>(j) * fragmentSize;
    f.payloads.emplace_back(at, at + fragmentSize);
  }
  return f;
}

// Erasure-coded updates: every data fragment arrives, or is rebuilt from any repair symbols of
// its block once a block has as many fragments and symbols as it has data fragments; the
// interleaving spreads a burst over the blocks; fresh repair symbols sent later (an answer to a
// NACK) fill what the first ones could not.
TEST(ReassemblyErasureTest, LossesUpToTheRepairSymbolsOfEachBlockAreRebuilt) {
  struct Case {
    const char* what;
    int32_t size, fragmentSize, blocks, repair;  // repair symbols sent at first
    std::vector<int32_t> lost;                   // fragment indexes (data, or count + j)
    int32_t rebuilt;                             // whole after the first send: how many rebuilt
    std::vector<int32_t> later;                  // fresh symbols j sent after that
  };
  std::vector<int32_t> burst30(30);
  std::iota(burst30.begin(), burst30.end(), 100);
  std::vector<int32_t> burst31(31);
  std::iota(burst31.begin(), burst31.end(), 100);
  const Case cases[] = {
      {"7 data lost of 33, the short last among them",
       3263,
       100,
       1,
       7,
       {0, 5, 6, 7, 20, 31, 32},
       7,
       {}},
      {"5 data and 2 repair symbols lost", 3263, 100, 1, 7, {1, 2, 3, 4, 32, 33, 39}, 5, {}},
      {"8 lost of 33 with 7 symbols; a fresh symbol fills the gap",
       3263,
       100,
       1,
       7,
       {0, 1, 2, 3, 4, 5, 6, 7},
       -1,
       {9}},
      {"a lone fragment and its one repair symbol", 50, 100, 1, 1, {0}, 1, {}},
      {"a burst of 30 over 3 blocks of 100, 10 symbols each", 2995, 10, 3, 30, burst30, 30, {}},
      {"a burst of 31: block 1 lacks one; fresh symbol 31 (block 1) fills it, 32 and 30 add "
       "nothing",
       2995,
       10,
       3,
       30,
       burst31,
       -1,
       {31, 32, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembly reassembly{};
    ASSERT_TRUE(Reassembly_Init(&reassembly, 2, 10'000, 512));
    const int32_t freshest =
        c.later.empty() ? 0 : *std::max_element(c.later.begin(), c.later.end()) + 1;
    const Fragments f =
        MakeErasureFragments(10, c.size, c.fragmentSize, c.blocks, std::max(c.repair, freshest));
    const int32_t count = f.headers[0].fragmentCount;
    int32_t slot = -1;
    for (int32_t index = 0; index < count + c.repair; ++index) {
      if (std::find(c.lost.begin(), c.lost.end(), index) != c.lost.end()) {
        continue;
      }
      const auto i = static_cast<size_t>(index);
      ASSERT_EQ(Reassembly_Offer(&reassembly, &f.headers[i], f.payloads[i].data(),
                                 static_cast<int32_t>(f.payloads[i].size()), DELIVERY_NO_TICK, 100,
                                 &slot),
                DELIVERY_ACCEPTED)
          << index;
    }
    const ReassemblySlot& s = reassembly.slots[slot];
    EXPECT_EQ(ReassemblySlot_IsWhole(&s), c.rebuilt >= 0);
    if (c.rebuilt >= 0) {
      EXPECT_EQ(s.rebuilt, c.rebuilt);
    }
    for (const int32_t j : c.later) {
      const auto i = static_cast<size_t>(count + j);
      const int32_t expected =
          ReassemblySlot_IsWhole(&s) ? DROP_DUPLICATE_FRAGMENT : DELIVERY_ACCEPTED;
      EXPECT_EQ(Reassembly_Offer(&reassembly, &f.headers[i], f.payloads[i].data(),
                                 static_cast<int32_t>(f.payloads[i].size()), DELIVERY_NO_TICK, 200,
                                 &slot),
                expected)
          << "fresh symbol " << j;
    }
    EXPECT_TRUE(ReassemblySlot_IsWhole(&s));
    EXPECT_EQ(std::memcmp(s.bytes, f.update.data(), f.update.size()), 0);
    EXPECT_EQ(s.firstMissing, count);
    Reassembly_Free(&reassembly);
  }
}

// Any range of an interleaved update's repair symbols, down to one symbol of any block, is the
// same as those symbols of one encode of them all.
TEST(ReassemblyErasureTest, AnyRangeOfRepairSymbolsEncodesAsTheWhole) {
  const Fragments f = MakeErasureFragments(10, 2995, 10, 3, 60);  // 300 fragments, 3 blocks
  ErasureCode code{};
  const ErasureLimits limits{UPDATE_MAX_BLOCK_DATA, 127, 4};
  ASSERT_TRUE(ErasureCode_Init(&code, &limits));
  std::vector<uint8_t> padded(10);
  for (const auto& [first, count] : {std::pair{0, 60}, {1, 1}, {2, 1}, {29, 1}, {5, 7}, {31, 29}}) {
    std::vector<uint8_t> out(static_cast<size_t>(count) * 10);
    ASSERT_TRUE(Erasure_EncodeUpdate(&code, f.update.data(), 2995, 10, 3, first, count, out.data(),
                                     padded.data()));
    for (int32_t j = first; j < first + count; ++j) {
      const auto at = out.begin() + static_cast<std::ptrdiff_t>(j - first) * 10;
      EXPECT_EQ(std::vector<uint8_t>(at, at + 10), f.payloads[static_cast<size_t>(300 + j)])
          << "symbol " << j << " of the range from " << first;
    }
  }
  // Past the field for block 0 (100 data fragments: 155 symbols, j = 3 × 155 + 0).
  std::vector<uint8_t> out(10);
  EXPECT_FALSE(Erasure_EncodeUpdate(&code, f.update.data(), 2995, 10, 3, 3 * 155, 1, out.data(),
                                    padded.data()));
  ErasureCode_Free(&code);
}

TEST(ReassemblyErasureTest, RepeatedOrUselessRepairSymbolsAndOtherShapesAreRefused) {
  Reassembly reassembly{};
  ASSERT_TRUE(Reassembly_Init(&reassembly, 2, 10'000, 512));
  const Fragments f = MakeErasureFragments(10, 2995, 10, 3, 6);  // 300 fragments, 3 blocks
  int32_t slot = -1;
  const auto offer = [&](const Fragments& from, int32_t index) {
    const auto i = static_cast<size_t>(index);
    return Reassembly_Offer(&reassembly, &from.headers[i], from.payloads[i].data(),
                            static_cast<int32_t>(from.payloads[i].size()), DELIVERY_NO_TICK, 100,
                            &slot);
  };
  ASSERT_EQ(offer(f, 300), DELIVERY_ACCEPTED);  // symbol 0 of block 0 comes first
  EXPECT_EQ(offer(f, 300), DROP_DUPLICATE_FRAGMENT);
  const int32_t kept = reassembly.slots[slot].repairStored;
  // The same update told as interleaved over 2 blocks, or not erasure-coded, disagrees.
  Fragments other = f;
  other.headers[301].parityGroup = 2;
  EXPECT_EQ(offer(other, 301), DROP_INCONSISTENT);
  other.headers[1].flags = 0;
  other.headers[1].parityGroup = 0;
  EXPECT_EQ(offer(other, 1), DROP_INCONSISTENT);
  EXPECT_EQ(reassembly.slots[slot].repairStored, kept);
  // Block 1 (fragments 1, 4, ...) whole by its data: its symbols add nothing.
  for (int32_t i = 1; i < 300; i += 3) {
    ASSERT_EQ(offer(f, i), DELIVERY_ACCEPTED) << i;
  }
  EXPECT_EQ(offer(f, 301), DROP_DUPLICATE_FRAGMENT);  // symbol 0 of block 1
  EXPECT_EQ(offer(f, 302), DELIVERY_ACCEPTED);        // block 2 still lacks everything
  EXPECT_EQ(reassembly.slots[slot].rebuilt, 0);
  Reassembly_Free(&reassembly);
}

TEST(HeldSnapshotTest, CaptureAndParseFormsOfOneWorldHoldTheSameBytesAndHash) {
  delivery_world::Build(6);
  SnapshotPtr captured = NewSnapshot();
  Net_CaptureSnapshot(captured.get());
  // The form a parser leaves: narrow fields zero-extended, zero floats without sign, free entries
  // empty, walls and sectors with the net index of the empty baseline.
  SnapshotPtr parsed = NewSnapshot();
  std::memcpy(parsed.get(), captured.get(), sizeof(NetSnapshot));
  for (int32_t i = 0; i <= wallCount; ++i) {
    parsed->walls[i].shade &= 0xff;
    parsed->walls[i].netIndex = 0;
  }
  parsed->sectors[1].floorpal &= 0xff;
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    NetActor& actor = parsed->actors[i];
    if (actor.spr_statnum == STATNUM_FREE) {
      actor = tSprDefault;
    } else {
      actor.spr_shade &= 0xff;
      if (static_cast<uint32_t>(actor.ext_alpha) == 0x80000000u) {
        actor.ext_alpha = 0;
      }
    }
  }
  captured->actors[100].spr_x = 77;  // stale content of a free slot
  ASSERT_EQ(captured->walls[1].shade, -4);
  ASSERT_EQ(static_cast<uint32_t>(captured->actors[0].ext_alpha), 0x80000000u);

  HeldSnapshot a{};
  HeldSnapshot b{};
  ASSERT_TRUE(HeldSnapshot_Init(&a, &HELD_CAPACITY_ALL));
  ASSERT_TRUE(HeldSnapshot_Init(&b, &HELD_CAPACITY_ALL));
  ASSERT_TRUE(HeldSnapshot_Hold(&a, captured.get(), wallCount, sectorCount, 5));
  ASSERT_TRUE(HeldSnapshot_Hold(&b, parsed.get(), wallCount, sectorCount, 5));
  EXPECT_EQ(a.liveCount, 6);
  EXPECT_EQ(a.actorCount, MAXNETACTORS);
  char text[160] = "";
  EXPECT_TRUE(HeldSnapshot_Equal(&a, &b, text, sizeof text)) << text;
  EXPECT_EQ(a.hash, b.hash);
  EXPECT_EQ(a.hash, HeldSnapshot_Hash(&a));

  // A real difference in each part is found, named and changes the hash.
  struct Change {
    void (*apply)(NetSnapshot*);
    const char* expected;
  };
  const Change changes[] = {
      {[](NetSnapshot* s) { s->actors[3].spr_picnum += 1; }, "actor entry 3, word 34 (spr_picnum)"},
      {[](NetSnapshot* s) { s->actors[4].spr_statnum = STATNUM_FREE; },
       "actor entry 4 is live on one side only"},
      {[](NetSnapshot* s) { s->walls[2].x += 1; }, "wall 2, word 1"},
      {[](NetSnapshot* s) { s->sectors[0].ceilingz += 1; }, "sector 0, word 3"},
      {[](NetSnapshot* s) { s->actors[2].ext_alpha = 0x3f800000; },
       "actor entry 2, word 64 (ext_alpha)"},
  };
  for (const Change& change : changes) {
    SnapshotPtr changed = NewSnapshot();
    std::memcpy(changed.get(), parsed.get(), sizeof(NetSnapshot));
    change.apply(changed.get());
    ASSERT_TRUE(HeldSnapshot_Hold(&b, changed.get(), wallCount, sectorCount, 5));
    EXPECT_FALSE(HeldSnapshot_Equal(&a, &b, text, sizeof text)) << change.expected;
    EXPECT_STREQ(text, change.expected);
    EXPECT_NE(a.hash, b.hash) << change.expected;
  }
  HeldSnapshot_Free(&a);
  HeldSnapshot_Free(&b);
}

TEST(HeldSnapshotTest, ExpandWritesABaselineAndUnexpandLeavesTheSnapshotClean) {
  delivery_world::Build(9);
  SnapshotPtr captured = NewSnapshot();
  Net_CaptureSnapshot(captured.get());
  HeldSnapshot held{};
  ASSERT_TRUE(HeldSnapshot_Init(&held, &HELD_CAPACITY_ALL));
  ASSERT_TRUE(HeldSnapshot_Hold(&held, captured.get(), wallCount, sectorCount, 1));
  SnapshotPtr clean = NewSnapshot();
  SnapshotPtr expanded = NewSnapshot();
  HeldSnapshot_Expand(&held, expanded.get());
  HeldSnapshot again{};
  ASSERT_TRUE(HeldSnapshot_Init(&again, &HELD_CAPACITY_ALL));
  ASSERT_TRUE(HeldSnapshot_Hold(&again, expanded.get(), wallCount, sectorCount, 1));
  EXPECT_TRUE(HeldSnapshot_Equal(&held, &again, nullptr, 0));
  HeldSnapshot_Unexpand(&held, expanded.get());
  EXPECT_EQ(std::memcmp(expanded.get(), clean.get(), sizeof(NetSnapshot)), 0);
  HeldSnapshot_Free(&held);
  HeldSnapshot_Free(&again);
}

TEST(HeldSnapshotTest, MoreLiveEntriesThanTheCapacityHoldNothing) {
  delivery_world::Build(9);
  SnapshotPtr captured = NewSnapshot();
  Net_CaptureSnapshot(captured.get());
  HeldSnapshot held{};
  const HeldCapacity small{8, 8, 8};
  ASSERT_TRUE(HeldSnapshot_Init(&held, &small));
  EXPECT_FALSE(HeldSnapshot_Hold(&held, captured.get(), wallCount, sectorCount, 1));
  EXPECT_EQ(held.tick, DELIVERY_NO_TICK);
  EXPECT_FALSE(HeldSnapshot_Hold(&held, captured.get(), 8, sectorCount, 1));  // 9 walls
  delivery_world::Build(8);
  Net_CaptureSnapshot(captured.get());
  EXPECT_TRUE(HeldSnapshot_Hold(&held, captured.get(), wallCount, sectorCount, 1));
  HeldSnapshot_Free(&held);
}

// Why the server writes against captures whose free entries are emptied: a sprite that comes
// back into a free slot shares fields with the stale records the slot kept, and an update
// written against those leaves them out, while the client's entry for the free slot is empty.
TEST(HeldSnapshotTest, WritingAgainstEmptiedFreeEntriesKeepsAReturningSpriteWhole) {
  for (const bool emptied : {false, true}) {
    delivery_world::Build(4);
    gameSprites[2].statnum = STATNUM_FREE;  // slot 2 free, its records still hold picnum 9
    SnapshotPtr from = NewSnapshot();
    Net_CaptureSnapshot(from.get());
    gameSprites[2].statnum = 1;  // back, with the same picnum
    SnapshotPtr to = NewSnapshot();
    Net_CaptureSnapshot(to.get());
    if (emptied) {
      Delivery_EmptyFreeEntries(from.get());
      Delivery_EmptyFreeEntries(to.get());
    }
    std::vector<uint8_t> bytes(1 << 20);
    NetBuffer buffer;
    NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
    Net_WriteWorldUpdate(&buffer, from.get(), to.get());
    // The client's baseline: the normal form of `from`, where slot 2 is empty.
    HeldSnapshot baseline{};
    ASSERT_TRUE(HeldSnapshot_Init(&baseline, &HELD_CAPACITY_ALL));
    ASSERT_TRUE(HeldSnapshot_Hold(&baseline, from.get(), wallCount, sectorCount, 1));
    SnapshotPtr clientFrom = NewSnapshot();
    HeldSnapshot_Expand(&baseline, clientFrom.get());
    SnapshotPtr rebuilt = NewSnapshot();
    buffer.bitOffset = 0;
    Net_ParseWorldUpdate(&buffer, clientFrom.get(), rebuilt.get());
    EXPECT_EQ(rebuilt->actors[2].spr_picnum == to->actors[2].spr_picnum, emptied)
        << (emptied ? "emptied" : "as captured");
    HeldSnapshot_Free(&baseline);
  }
}

}  // namespace
