// Whole sections and updates: the parsers' copies around each record, the actor section's walk
// over two lists (shorter, missing, parsed), the section writer at the end of its array, and
// random snapshot pairs written and parsed back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>
#include "support/codec_fixture.h"
#include "support/codec_oracle.h"
#include "support/reports.h"

namespace {

using namespace oracle;

// gResult, parsed from an update written from `from` to gTo.
testing::AssertionResult MatchesUpdate(const NetSnapshot* from, bool sections) {
  // The qualifier is needed: the bare name would find this two-argument function first, not the
  // four-argument helper in oracle that takes the target and the result as parameters.
  return oracle::MatchesUpdate(from, gTo, gResult, sections);
}

using SectionTest = CodecTest;

// With a count equal to the array size, the inclusive walk over records 0 to count reaches one
// index too many. The writer has to report that index, yet still send the last real record and
// close every section. The bits are checked only where a report returns; where assertions are in
// force there is nothing to check after it.
TEST_F(SectionTest, SectionWriterStopsAtTheArrayEnd) {
  struct Case {
    const char* assertion;
    std::function<void()> prepare;
    int32_t index;
    int16_t width;  // of the one changed field, the first of its table
  };
  const Case cases[] = {
      {"tIndex < MAXWALLS",
       [] {
         wallCount = MAXWALLS;
         // The index sent is the record's own and not its place in the array, so the last wall
         // needs it set by hand after the reset.
         gFrom.walls[MAXWALLS - 1].netIndex = gTo.walls[MAXWALLS - 1].netIndex = MAXWALLS - 1;
         gTo.walls[MAXWALLS - 1].x = 1;
       },
       MAXWALLS - 1, 32},
      {"tIndex < MAXSECTORS",
       [] {
         sectorCount = MAXSECTORS;
         gFrom.sectors[MAXSECTORS - 1].netIndex = gTo.sectors[MAXSECTORS - 1].netIndex =
             MAXSECTORS - 1;
         gTo.sectors[MAXSECTORS - 1].wallptr = 1;
       },
       MAXSECTORS - 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assertion);
    ResetBuffer();
    Net_ResetSnapshot(&gFrom);
    Net_ResetSnapshot(&gTo);
    Net_ResetSnapshot(&gResult);
    wallCount = sectorCount = 0;
    c.prepare();
    EXPECT_NET_REPORT(Net_WriteWorldUpdate(&buffer, &gFrom, &gTo), AssertionReport(c.assertion));
    if constexpr (!kAssertionsInForce) {
      // The width also tells the two cases apart: 32 bits is the first wall field, 16 the first
      // sector field.
      const bool walls = c.width == 32;
      const int32_t written = buffer.bitOffset;
      Rewind();
      // For walls the stream is the record of 17 + 8 + 2 + 32 = 59 bits and three stop codes, 110
      // bits in all. For sectors a stop code for the unchanged wall section comes first, and the
      // record takes 17 + 8 + 2 + 16 = 43 bits.
      if (!walls) {
        EXPECT_EQ(Read(17), NETINDEX_STOP);
      }
      EXPECT_EQ(Read(17), c.index) << "the last record in the array is written";
      EXPECT_EQ(Read(8), 1);
      EXPECT_EQ(Read(2), 0b11);
      EXPECT_EQ(Read(c.width), 1);
      EXPECT_EQ(Read(17), NETINDEX_STOP) << "then the section ends";
      EXPECT_EQ(Read(17), NETINDEX_STOP);
      if (walls) {
        EXPECT_EQ(Read(17), NETINDEX_STOP);
      }
      EXPECT_EQ(buffer.bitOffset, written);

      // The parser, given the same count, also stays within the array.
      Rewind();
      EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
      EXPECT_TRUE(MatchesUpdate(&gFrom, true));
    }
  }
}

TEST_F(SectionTest, ParserCopiesTheRecordsAroundEachDelta) {
  // The parser has to produce every record from 0 to the count itself, not just the ones in the
  // stream: 13 walls and 7 sectors here. Records that were not sent come from the older snapshot.
  wallCount = 12;
  sectorCount = 6;
  for (int32_t i = 0; i < 16; ++i) {
    gFrom.walls[i] = gTo.walls[i] = PatternedWall(i);
    gFrom.sectors[i] = gTo.sectors[i] = PatternedSector(i);
  }
  gTo.walls[3].x = -1;        // row 0, 32 bits: 25 + 34
  gTo.walls[9].picnum = 0;    // row 6, to zero: 25 + 6 + 2
  gTo.sectors[0].floorz = 4;  // row 3, 32 bits: 25 + 3 + 34
  gTo.sectors[6].extra = 5;   // the last sector covered, row 22: 25 + 22 + 18
  for (int32_t i = 13; i < 16; ++i) {
    gTo.walls[i].x = 0;  // beyond the counts: never written
    gTo.sectors[i - 6].floorz = 0;
  }
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  // The 25 bits that each record starts with are the 17-bit index and the 8-bit field count. The
  // sum is 270 bits, with a stop code after the walls, the sectors and the empty actor list.
  EXPECT_EQ(buffer.bitOffset, 59 + 33 + 17 + 62 + 65 + 17 + 17);

  // The fill marks all 16 records, so those past the counts must keep it and those within must
  // lose it.
  std::memset(gResult.walls, 0x5A, 16 * sizeof(NetWall));
  std::memset(gResult.sectors, 0x5A, 16 * sizeof(NetSector));
  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  for (int32_t i = 0; i < 16; ++i) {
    NetWall untouchedWall;
    NetSector untouchedSector;
    std::memset(&untouchedWall, 0x5A, sizeof untouchedWall);
    std::memset(&untouchedSector, 0x5A, sizeof untouchedSector);
    EXPECT_EQ(Difference(gResult.walls[i], i <= 12 ? gTo.walls[i] : untouchedWall, netWallFields),
              "")
        << "wall " << i;
    EXPECT_EQ(
        Difference(gResult.sectors[i], i <= 6 ? gTo.sectors[i] : untouchedSector, netSectorFields),
        "")
        << "sector " << i;
  }
  EXPECT_EQ(buffer.readcount, buffer.cursize);
}

TEST_F(SectionTest, ShorterNewListEndsWithRemovals) {
  gFrom.count = 5;
  for (int32_t i = 0; i < 5; ++i) {
    gFrom.actors[i] = gTo.actors[i] = LiveActor(i);
  }
  gTo.count = 3;
  gTo.actors[1].spr_x = -9;  // row 30, 32 bits: 27 + 30 + 34
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  // Two unchanged sections take 34 bits, the delta 91, the removals of entries 3 and 4 take 18
  // each, and the last stop code 17: 178 bits. Entries 0 and 2 are equal in both lists and cost
  // nothing.
  EXPECT_EQ(buffer.bitOffset, 34 + 91 + 2 * 18 + 17);
  Rewind();
  buffer.bitOffset = 34 + 91;  // the two stop codes and the delta of entry 1
  // A removal is the index in the low 17 bits and a set flag above them, so entry 3 reads as 3 +
  // 131072 = 131075.
  EXPECT_EQ(Read(18), 3 | 1 << 17) << "removal of entry 3";
  EXPECT_EQ(Read(18), 4 | 1 << 17) << "removal of entry 4";
  EXPECT_EQ(Read(17), NETINDEX_STOP);

  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  // The list does not shrink. Removed entries at the end stay as empty actors, so the count is
  // that of the longer list.
  ASSERT_EQ(gResult.count, 5);
  EXPECT_EQ(ActorDifference(gResult.actors[0], gFrom.actors[0]), "");
  EXPECT_EQ(ActorDifference(gResult.actors[1], gTo.actors[1]), "");
  EXPECT_EQ(ActorDifference(gResult.actors[2], gFrom.actors[2]), "");
  EXPECT_EQ(ActorDifference(gResult.actors[3], tSprDefault), "");
  EXPECT_EQ(ActorDifference(gResult.actors[4], tSprDefault), "");
  EXPECT_EQ(buffer.readcount, buffer.cursize);
}

TEST_F(SectionTest, MissingOlderListMakesEveryEntryNew) {
  gTo.count = 3;
  gTo.actors[0] = netActorDefault;  // equal to the baseline: a forced record
  gTo.actors[1] = LiveActor(1);
  gTo.actors[1].spr_statnum = STATNUM_FREE;  // free, and still a new actor
  gTo.actors[2] = LiveActor(2);
  // The actor writer leaves out the closing stop code, so the test adds it before the stream can
  // be parsed.
  Net_WriteActors(&buffer, nullptr, &gTo);
  Put(NETINDEX_STOP, 17);
  const int32_t written = buffer.bitOffset;
  const Bytes stream(gBytes, gBytes + buffer.cursize);
  Rewind();
  EXPECT_EQ(Read(19), 0) << "entry 0: index 0, not removed, no delta";
  EXPECT_EQ(Read(17), 1);
  EXPECT_EQ(Read(2), 0b10) << "entry 1: not removed, delta follows";

  // An older list with no entries is the same as none.
  gFrom.count = 0;
  // A live actor beyond a count of 0 would change the stream if the writer looked at it, and so
  // shows that the count decides.
  gFrom.actors[0] = LiveActor(0);
  ResetBuffer();
  Net_WriteActors(&buffer, &gFrom, &gTo);
  Put(NETINDEX_STOP, 17);
  EXPECT_EQ(Bytes(gBytes, gBytes + buffer.cursize), stream);

  const NetSnapshot* const olderLists[] = {nullptr, &gFrom};
  for (const NetSnapshot* from : olderLists) {
    SCOPED_TRACE(from == nullptr ? "no older list" : "empty older list");
    Rewind();
    Net_ResetSnapshot(&gResult);
    EXPECT_NO_NET_REPORT(Net_ParseActors(&buffer, from, &gResult));
    ASSERT_EQ(gResult.count, 3);
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ActorDifference(gResult.actors[i], gTo.actors[i]), "") << i;
    }
    EXPECT_EQ(buffer.bitOffset, written);
    EXPECT_EQ(buffer.readcount, buffer.cursize);
  }
}

TEST_F(SectionTest, SnapshotAgainstItselfRemovesOnlyFreeSlots) {
  ScrambleWorld(5);
  wallCount = 40;
  sectorCount = 9;
  Net_CaptureSnapshot(&gFrom);
  const int32_t freeSlots = MAXNETACTORS - LiveSlots();
  ASSERT_GT(freeSlots, 0);
  Net_WriteWorldUpdate(&buffer, &gFrom, &gFrom);
  // A free slot is sent as a removal even when both lists hold the same entry, 18 bits for each,
  // on top of the 51 bits of the three stop codes.
  EXPECT_EQ(buffer.bitOffset, 51 + 18 * freeSlots);
  Rewind();
  EXPECT_EQ(Read(17), NETINDEX_STOP);
  EXPECT_EQ(Read(17), NETINDEX_STOP);
  for (int32_t slot = 0; slot < MAXNETACTORS; ++slot) {
    if (gFrom.actors[slot].spr_statnum == STATNUM_FREE) {
      ASSERT_EQ(Read(18), slot | 1 << 17) << "removal of free slot " << slot;
    }
  }
  EXPECT_EQ(Read(17), NETINDEX_STOP);

  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  EXPECT_EQ(buffer.readcount, buffer.cursize);
  std::memcpy(&gTo, &gFrom, sizeof gTo);
  EXPECT_TRUE(MatchesUpdate(&gFrom, true));
}

// A baseline that came out of a parse holds NETINDEX_STOP in the entries its update emptied. A
// removal against such an entry goes out under its list position, which the parser matches, so
// the records after it are still read.
TEST_F(SectionTest, RemovalsAgainstAParsedBaselineGoOutByTheirPosition) {
  static NetSnapshot parsed;
  struct Case {
    const char* name;
    int32_t olderCount;
    int32_t emptied;     // the slot that the first update frees
    int32_t newerCount;  // of the second update's newer list
    int32_t moved;       // a slot that moves in the second update
  };
  const Case cases[] = {
      {"emptied entry still free, a later slot moved", 3, 1, 3, 2},
      {"emptied entry past a shorter newer list", 4, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    Net_ResetSnapshot(&gFrom);
    Net_ResetSnapshot(&gTo);
    Net_ResetSnapshot(&parsed);
    gFrom.count = gTo.count = c.olderCount;
    for (int32_t i = 0; i < c.olderCount; ++i) {
      gFrom.actors[i] = gTo.actors[i] = LiveActor(i);
    }
    // The first update turns this slot into an empty actor in parsed. If the next removal took its
    // index from that entry, it would send the stop code itself, and the parser would end before
    // the moved slot or the later removal.
    gTo.actors[c.emptied].spr_statnum = STATNUM_FREE;
    Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
    Rewind();
    Net_ParseWorldUpdate(&buffer, &gFrom, &parsed);
    ASSERT_EQ(ActorDifference(parsed.actors[c.emptied], tSprDefault), "");

    gTo.count = c.newerCount;
    gTo.actors[c.moved].spr_x += 64;
    ResetBuffer();
    Net_WriteWorldUpdate(&buffer, &parsed, &gTo);
    const int32_t written = buffer.bitOffset;
    Rewind();
    Net_ResetSnapshot(&gResult);
    EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &parsed, &gResult));
    EXPECT_EQ(buffer.bitOffset, written) << "the whole update is read";
    EXPECT_EQ(buffer.readcount, buffer.cursize);
    EXPECT_TRUE(MatchesUpdate(&parsed, true));
  }
}

struct Lists {
  bool fromNull;
  int32_t fromCount;
  int32_t toCount;
};

// Fills gFrom and gTo for one round: walls and sectors up to a little beyond the counts, the two
// actor lists with net index = position, as in captured snapshots.
void FillRound(RandomRecords& random, const Lists& lists) {
  // Counts stay below 300, and records are filled up to three past them. Those past the count are
  // put through a change as well, so a writer or parser that went too far would differ from the
  // expected result.
  wallCount = static_cast<int32_t>(random.Below(300));
  sectorCount = static_cast<int32_t>(random.Below(300));
  for (int32_t i = 0; i <= wallCount + 3; ++i) {
    random.Fill(&gFrom.walls[i], netWallFields);
    gFrom.walls[i].netIndex = i;
    gTo.walls[i] = gFrom.walls[i];
    if (i > wallCount || random.OneIn(3)) {
      random.Change(&gTo.walls[i], netWallFields);
    }
    if (random.OneIn(8)) {
      gTo.walls[i].netIndex |= static_cast<int32_t>(random.Any() << 16);  // only 16 bits count
    }
  }
  for (int32_t i = 0; i <= sectorCount + 3; ++i) {
    random.Fill(&gFrom.sectors[i], netSectorFields);
    gFrom.sectors[i].netIndex = i;
    gTo.sectors[i] = gFrom.sectors[i];
    if (i > sectorCount || random.OneIn(3)) {
      random.Change(&gTo.sectors[i], netSectorFields);
    }
  }
  gFrom.count = lists.fromCount;
  for (int32_t i = 0; i < lists.fromCount; ++i) {
    gFrom.actors[i] = random.Actor(i);
  }
  gTo.count = lists.toCount;
  for (int32_t i = 0; i < lists.toCount; ++i) {
    // A position that both lists have gets a variant of the older entry, so unchanged, edited,
    // freed and revived actors all turn up; a position only in the newer list gets a fresh one.
    gTo.actors[i] = i < lists.fromCount ? random.Successor(gFrom.actors[i]) : random.Actor(i);
  }
}

using RoundTripTest = CodecTest;

TEST_F(RoundTripTest, RandomSnapshotPairsSurviveWriteAndParse) {
  RandomRecords random(20240611);
  // The fixed rounds cover full lists, a missing older list, an emptied list, growth, shrinkage
  // and two empty lists; 300 random rounds with short lists follow, 306 in all.
  std::vector<Lists> rounds = {
      {false, MAXNETACTORS, MAXNETACTORS}, {true, 0, MAXNETACTORS},     {false, MAXNETACTORS, 0},
      {false, 3000, MAXNETACTORS},         {false, MAXNETACTORS, 9000}, {false, 0, 0},
  };
  const auto smallCount = [&random] {
    return random.OneIn(5) ? 0 : random.OneIn(4) ? 1 : static_cast<int32_t>(random.Below(48));
  };
  for (int round = 0; round < 300; ++round) {
    const bool fromNull = random.OneIn(6);
    rounds.push_back({fromNull, fromNull ? 0 : smallCount(), smallCount()});
  }
  for (size_t round = 0; round < rounds.size(); ++round) {
    const Lists& lists = rounds[round];
    SCOPED_TRACE(testing::Message() << "round " << round << ": from "
                                    << (lists.fromNull ? "NULL" : std::to_string(lists.fromCount))
                                    << " to " << lists.toCount);
    FillRound(random, lists);
    const NetSnapshot* from = lists.fromNull ? nullptr : &gFrom;
    NetBuffer_Init(&buffer, gBytes, sizeof gBytes);
    Net_ResetSnapshot(&gResult);
    ReportLog log;
    // Wall and sector sections need an older snapshot to compare with, so without one only the
    // actor section is written and its stop code added by hand.
    if (lists.fromNull) {
      Net_WriteActors(&buffer, from, &gTo);
      Put(NETINDEX_STOP, 17);
    } else {
      Net_WriteWorldUpdate(&buffer, from, &gTo);
    }
    const int32_t written = buffer.bitOffset;
    Rewind();
    if (lists.fromNull) {
      Net_ParseActors(&buffer, from, &gResult);
    } else {
      Net_ParseWorldUpdate(&buffer, from, &gResult);
    }
    ASSERT_TRUE(log.reports().empty());
    // The offset shows that the parser stopped at the last stop code and not at some earlier
    // point.
    ASSERT_EQ(buffer.bitOffset, written);
    ASSERT_EQ(buffer.readcount, buffer.cursize);
    ASSERT_TRUE(MatchesUpdate(from, !lists.fromNull));
  }
}

}  // namespace
