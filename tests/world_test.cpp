/*
 * Tests the net field tables, the default records, and the copies between the global game arrays
 * and a snapshot. Capture widens game fields into 32-bit net words, and apply narrows those words
 * back to the game types and recounts spriteCount. Most tests set up the game arrays and counts,
 * capture into the shared snapshotA, change one side, then apply it and compare. Walls and sectors
 * are bounded by wallCount and sectorCount with the count itself as the last index, while actors
 * are bounded by the snapshot's own count.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <skelvin/world/capture_apply.h>
#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>
#include "support/reports.h"
#include "support/world_fixture.h"

namespace {

// Global because a snapshot takes megabytes, too much for a test's stack. The tests share them, so
// each one captures, resets or fills a snapshot before reading it.
NetSnapshot snapshotA;
NetSnapshot snapshotB;

// Compares every byte with the empty entry, so one stray field makes an entry count as not empty.
bool IsEmptyEntry(const NetActor& actor) {
  return SameBytes(&actor, &tSprDefault, sizeof actor);
}

// The offsets and widths of every row are pinned where the tables are built; the names, which
// tools print, are checked here.
TEST(NetRecordsTest, TablesNameTheirRowsInWireOrder) {
  struct Row {
    const NetField& field;
    const char* name;
  };
  // The rows sit at the ends of the tables and at both sides of each change of prefix, such as 29
  // and 30 (cgg, spr_x) or 64 and 65 (ext_alpha, sm_smoothduration). A row added or removed in
  // between shifts the later ones and fails here.
  const Row rows[] = {
      {netWallFields[0], "x"},
      {netWallFields[9], "pal"},
      {netWallFields[16], "extra"},
      {netSectorFields[0], "wallptr"},
      {netSectorFields[19], "fogpal"},
      {netSectorFields[22], "extra"},
      {netActorFields[0], "t_data_0"},
      {netActorFields[18], "lasttransport"},
      {netActorFields[29], "cgg"},
      {netActorFields[30], "spr_x"},
      {netActorFields[36], "spr_pal"},
      {netActorFields[44], "spr_statnum"},
      {netActorFields[52], "spr_extra"},
      {netActorFields[53], "ext_mdanimtims"},
      {netActorFields[64], "ext_alpha"},
      {netActorFields[65], "sm_smoothduration"},
      {netActorFields[68], "sm_mdsmooth"},
  };
  for (const Row& row : rows) {
    EXPECT_STREQ(row.field.name, row.name);
  }
}

TEST(NetRecordsTest, ResetEmptiesEveryEntry) {
  // Fills the snapshot with a non-zero pattern first, so that any byte the reset skips shows up as
  // not empty.
  std::memset(&snapshotA, 0x5A, sizeof snapshotA);
  Net_ResetSnapshot(&snapshotA);
  EXPECT_EQ(snapshotA.count, 0);
  for (const NetActor& actor : snapshotA.actors) {
    ASSERT_TRUE(IsEmptyEntry(actor));
  }
  // Walls and sectors are empty when all their bytes are zero. Actors have an empty entry of their
  // own, with a non-zero statnum and netIndex.
  const NetWall zeroWall{};
  const NetSector zeroSector{};
  for (const NetWall& wall : snapshotA.walls) {
    ASSERT_TRUE(SameBytes(&wall, &zeroWall, sizeof wall));
  }
  for (const NetSector& sector : snapshotA.sectors) {
    ASSERT_TRUE(SameBytes(&sector, &zeroSector, sizeof sector));
  }
}

TEST(NetRecordsTest, EmptyEntryDiffersFromTheZeroDefault) {
  // The two defaults must not be swapped: statnum 0 counts as a live sprite, so a zeroed actor
  // entry would put a sprite into a slot meant to be empty.
  EXPECT_EQ(tSprDefault.spr_statnum, 1023);
  EXPECT_EQ(tSprDefault.netIndex, 0x1ffff);
  EXPECT_EQ(netActorDefault.spr_statnum, 0);
  EXPECT_EQ(netActorDefault.netIndex, 0);
  NetActor actor;
  // Starts from garbage, so the byte comparison below also catches a field that the function
  // leaves unset.
  std::memset(&actor, 0xC3, sizeof actor);
  Net_SetDefaultNetActor(&actor);
  NetActor expected{};
  expected.spr_statnum = 1023;
  expected.netIndex = 0x1ffff;
  EXPECT_TRUE(SameBytes(&actor, &expected, sizeof actor));
}

class CaptureApplyTest : public WorldTest {};

// One game field and the net word that carries it, in a wall, sector or sprite slot 0.
struct FieldCase {
  const char* name;
  std::function<void()> setGame;  // stores a value into the game field
  // Returns a reference, so the same function reads the captured word and then overwrites it
  // before the apply.
  std::function<int32_t&(NetSnapshot&)> word;
  int32_t expectedWord;             // the word capture makes of it
  std::function<bool()> gameHolds;  // the game field after an apply of a modified word
  int32_t appliedWord;              // the word applied
};

// Captures a game value, checks its word, then puts another word in its place and checks what the
// apply stores. The type of the game field decides both ways: sprite pal 200 stays 200 but wall
// pal -56 stays -56, and the word 200 applied to wall pal becomes 200 - 256 = -56.
TEST_F(CaptureApplyTest, CaptureWidensAndApplyNarrowsByTheGameType) {
  // Words wider than the field lose their high bits: 0x1FF gives sprite pal 255, and 65537 gives
  // lotag 1. Floats travel as their bit pattern, so 1.5 is 0x3FC00000. The NaN word 0x7FC00001 is
  // checked through bit_cast because a NaN never compares equal to itself.
  const FieldCase cases[] = {
      {"sprite pal 200", [] { gameSprites[0].pal = 200; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].spr_pal; }, 200,
       [] { return gameSprites[0].pal == 255; }, 0x1FF},
      {"sprite shade -1", [] { gameSprites[0].shade = -1; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].spr_shade; }, -1,
       [] { return gameSprites[0].shade == -1; }, 255},
      {"wall pal -56", [] { gameWalls[0].pal = -56; },
       [](NetSnapshot& s) -> int32_t& { return s.walls[0].pal; }, -56,
       [] { return gameWalls[0].pal == -56; }, 200},
      {"wall shade", [] { gameWalls[0].shade = 3; },
       [](NetSnapshot& s) -> int32_t& { return s.walls[0].shade; }, 3,
       [] { return gameWalls[0].shade == -1; }, 255},
      {"wall shade word -1", [] { gameWalls[0].shade = -1; },
       [](NetSnapshot& s) -> int32_t& { return s.walls[0].shade; }, -1,
       [] { return gameWalls[0].shade == -1; }, -1},
      {"sprite cstat top bit", [] { gameSprites[0].cstat = 0x8001; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].spr_cstat; }, 32769,
       [] { return gameSprites[0].cstat == 0xFFFF; }, -1},
      {"sprite lotag top bit", [] { gameSprites[0].lotag = 0xFFFF; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].spr_lotag; }, 65535,
       [] { return gameSprites[0].lotag == 1; }, 65537},
      {"wall lotag top bit", [] { gameWalls[0].lotag = -32768; },
       [](NetSnapshot& s) -> int32_t& { return s.walls[0].lotag; }, -32768,
       [] { return gameWalls[0].lotag == 1; }, 65537},
      {"actor picnum -2", [] { gameActors[0].picnum = -2; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].picnum; }, -2,
       [] { return gameActors[0].picnum == -2; }, 65534},
      {"actor t_data[9]", [] { gameActors[0].t_data[9] = -7; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].t_data_9; }, -7,
       [] { return gameActors[0].t_data[9] == INT32_MIN; }, INT32_MIN},
      {"sector ceilingshade", [] { gameSectors[0].ceilingshade = -128; },
       [](NetSnapshot& s) -> int32_t& { return s.sectors[0].ceilingshade; }, -128,
       [] { return gameSectors[0].ceilingshade == 127; }, 0x17F},
      {"ext flags 255", [] { gameSpriteExts[0].flags = 255; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].ext_flags; }, 255,
       [] { return gameSpriteExts[0].flags == 0x80; }, -128},
      {"ext alpha", [] { gameSpriteExts[0].alpha = 1.5f; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].ext_alpha; }, 0x3FC00000,
       [] { return std::bit_cast<uint32_t>(gameSpriteExts[0].alpha) == 0x7FC00001u; }, 0x7FC00001},
      {"smooth duration -0.0", [] { gameSpriteSmooths[0].smoothduration = -0.0f; },
       [](NetSnapshot& s) -> int32_t& { return s.actors[0].sm_smoothduration; },
       static_cast<int32_t>(0x80000000u),
       [] { return std::bit_cast<uint32_t>(gameSpriteSmooths[0].smoothduration) == 0x3F800000u; },
       0x3F800000},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a cleared world, so a value left by the case before it cannot satisfy
    // gameHolds.
    ClearWorld();
    c.setGame();
    Net_CaptureSnapshot(&snapshotA);
    EXPECT_EQ(c.word(snapshotA), c.expectedWord);
    // Only the snapshot changes here; the game field keeps the value from setGame until the apply.
    c.word(snapshotA) = c.appliedWord;
    Net_CopySnapshotToGameArrays(&snapshotA);
    EXPECT_TRUE(c.gameHolds());
  }
}

TEST_F(CaptureApplyTest, CaptureCoversTheCountedWallsAndEverySlot) {
  ScrambleWorld(7);
  // Set after the scramble so that the range is known: a count of 3 covers walls 0 to 3, and a
  // count of 0 still covers sector 0.
  wallCount = 3;
  sectorCount = 0;
  Net_CaptureSnapshot(&snapshotA);
  for (int32_t i = 0; i < MAXWALLS; ++i) {
    // Entries past the counted walls stay zero, netIndex included, so wall 4 has netIndex 0 and
    // not 4.
    ASSERT_EQ(snapshotA.walls[i].netIndex, i <= 3 ? i : 0);
    ASSERT_EQ(snapshotA.walls[i].x, i <= 3 ? gameWalls[i].x : 0);
  }
  EXPECT_EQ(snapshotA.sectors[0].floorz, gameSectors[0].floorz);
  EXPECT_EQ(snapshotA.sectors[1].floorz, 0);
  // Actors have no counted range in a capture: the count is the full array size, however many
  // sprites are live.
  EXPECT_EQ(snapshotA.count, MAXNETACTORS);
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    ASSERT_EQ(snapshotA.actors[i].netIndex, i) << "free slots are captured too";
    ASSERT_EQ(snapshotA.actors[i].spr_statnum, gameSprites[i].statnum);
  }
}

TEST_F(CaptureApplyTest, ApplyOfTheSameWorldChangesNothing) {
  ScrambleWorld(11);
  wallCount = 100;
  sectorCount = 40;
  // Static because these copies of whole game arrays are too large for the stack.
  static GameWall walls[MAXWALLS];
  static GameSector sectors[MAXSECTORS];
  static GameSprite sprites[MAXNETACTORS];
  static GameActor actors[MAXNETACTORS];
  static GameSpriteExt exts[MAXNETACTORS];
  static GameSpriteSmooth smooths[MAXNETACTORS];
  std::memcpy(walls, gameWalls, sizeof walls);
  std::memcpy(sectors, gameSectors, sizeof sectors);
  std::memcpy(sprites, gameSprites, sizeof sprites);
  std::memcpy(actors, gameActors, sizeof actors);
  std::memcpy(exts, gameSpriteExts, sizeof exts);
  std::memcpy(smooths, gameSpriteSmooths, sizeof smooths);

  Net_CaptureSnapshot(&snapshotA);
  // Nothing may be printed, since no slot changes between free and live.
  const std::string printed = CapturedStdout([] { Net_CopySnapshotToGameArrays(&snapshotA); });

  EXPECT_EQ(printed, "");
  EXPECT_EQ(spriteCount, LiveSlots());
  // Keeps the equality above from passing on a world without live sprites, where both sides would
  // be 0.
  EXPECT_GT(spriteCount, 0);
  // Every byte, game-only fields (localshort, localdata) included, is as it was.
  EXPECT_TRUE(SameBytes(walls, gameWalls, sizeof walls));
  EXPECT_TRUE(SameBytes(sectors, gameSectors, sizeof sectors));
  EXPECT_TRUE(SameBytes(sprites, gameSprites, sizeof sprites));
  EXPECT_TRUE(SameBytes(actors, gameActors, sizeof actors));
  EXPECT_TRUE(SameBytes(exts, gameSpriteExts, sizeof exts));
  EXPECT_TRUE(SameBytes(smooths, gameSpriteSmooths, sizeof smooths));
}

// The apply compares the statnums of the game with those of the snapshot: free to live prints an
// insert, live to free a delete. The comparison has to come before the slot is overwritten, since
// afterwards both sides agree and no line would appear.
TEST_F(CaptureApplyTest, ApplyPrintsInsertsAndDeletesInSlotOrderBeforeOverwriting) {
  // Frees every slot, so only the slots named below can add lines or count as live.
  for (GameSprite& sprite : gameSprites) {
    sprite.statnum = STATNUM_FREE;
  }
  gameSprites[3].statnum = 5;
  gameSprites[5].statnum = -1;  // -1 is live
  gameSprites[16383].statnum = 0;
  Net_CaptureSnapshot(&snapshotA);

  // Slots 3 and 16383 are now free in the game but live in the snapshot, and slot 7 is the
  // reverse. Slot 5 is live in both and prints nothing.
  gameSprites[3].statnum = STATNUM_FREE;
  gameSprites[7].statnum = 9;
  gameSprites[16383].statnum = STATNUM_FREE;
  // localshort has no net word, so it must survive even when its slot is inserted again.
  gameActors[3].localshort = 77;
  const std::string printed = CapturedStdout([] { Net_CopySnapshotToGameArrays(&snapshotA); });

  EXPECT_EQ(printed,
            "CLIENT: sprite 3 inserted\n"
            "CLIENT: sprite 7 deleted\n"
            "CLIENT: sprite 16383 inserted\n");
  // The live slots of the snapshot are 3, 5 and 16383.
  EXPECT_EQ(spriteCount, 3);
  EXPECT_EQ(gameSprites[3].statnum, 5);
  EXPECT_EQ(gameSprites[7].statnum, STATNUM_FREE);
  EXPECT_EQ(gameActors[3].localshort, 77);
}

TEST_F(CaptureApplyTest, ApplyCoversOnlyTheSnapshotsEntriesAndTheCountedWalls) {
  ScrambleWorld(3);
  Net_CaptureSnapshot(&snapshotA);
  // With no entries to apply, spriteCount ends at 0 while the bytes of sprite 0 stay as they were.
  snapshotA.count = 0;
  snapshotA.walls[1].x = gameWalls[1].x + 1;
  const GameSprite before = gameSprites[0];
  const std::string printed = CapturedStdout([] { Net_CopySnapshotToGameArrays(&snapshotA); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(spriteCount, 0);
  EXPECT_TRUE(SameBytes(&before, &gameSprites[0], sizeof before));
  EXPECT_NE(gameWalls[1].x, snapshotA.walls[1].x) << "wall 1 lies beyond wallCount 0";
}

TEST_F(CaptureApplyTest, InvalidActorCountIsReported) {
  constexpr const char* kInvalid =
      "Net_CopyActorsToGameArrays: Invalid number of actors in snapshot.";
  Net_ResetSnapshot(&snapshotA);
  // Every entry is live and every game slot is free, so spriteCount and the printed inserts show
  // how many slots the apply reached.
  for (NetActor& actor : snapshotA.actors) {
    actor.spr_statnum = 1;
  }
  for (const int32_t count : {-1, MAXNETACTORS + 1, INT32_MAX}) {
    SCOPED_TRACE(count);
    // Needed in each round: an apply of all slots leaves them live, and the next one would then
    // print no inserts.
    for (GameSprite& sprite : gameSprites) {
      sprite.statnum = STATNUM_FREE;
    }
    snapshotA.count = count;
    std::string printed;
    EXPECT_NET_REPORT(printed = CapturedStdout([] { Net_CopySnapshotToGameArrays(&snapshotA); }),
                      NetErrorReport(kInvalid));
    if constexpr (!kAssertionsInForce) {
      // A negative count applies nothing; a count above the arrays applies every slot once.
      EXPECT_EQ(spriteCount, count < 0 ? 0 : MAXNETACTORS);
      EXPECT_EQ(printed.empty(), count < 0);
    }
  }
}

TEST_F(CaptureApplyTest, CountsBeyondTheArraysNeverLeaveThem) {
  // One too many: the count is itself the last index captured, so MAXWALLS - 1 is the largest
  // count that fits.
  wallCount = MAXWALLS;
  EXPECT_NET_REPORT(Net_CaptureSnapshot(&snapshotA), AssertionReport("tGameIndex < MAXWALLS"));
  // Back in range, so that only the sector count is at fault in the next capture.
  wallCount = 0;
  sectorCount = MAXSECTORS + 5;
  EXPECT_NET_REPORT(Net_CaptureSnapshot(&snapshotA), AssertionReport("tGameIndex < MAXSECTORS"));
  if constexpr (!kAssertionsInForce) {
    EXPECT_EQ(snapshotA.sectors[MAXSECTORS - 1].netIndex, MAXSECTORS - 1);
    EXPECT_EQ(snapshotA.count, MAXNETACTORS);
  }
  // Apply relies on the counts and clamps them to the arrays without a report.
  wallCount = INT32_MAX;
  // An int32_t index is never greater than INT32_MAX, so without the clamp the wall loop would
  // have no end. MAXSECTORS is the smallest sector count that needs the clamp.
  sectorCount = MAXSECTORS;
  Net_ResetSnapshot(&snapshotB);
  // Marks the last entries, which shows that the clamp still reaches them and does not stop one
  // short.
  snapshotB.walls[MAXWALLS - 1].x = 42;
  snapshotB.sectors[MAXSECTORS - 1].floorz = 43;
  EXPECT_NO_NET_REPORT(Net_CopySnapshotToGameArrays(&snapshotB));
  EXPECT_EQ(gameWalls[MAXWALLS - 1].x, 42);
  EXPECT_EQ(gameSectors[MAXSECTORS - 1].floorz, 43);
}

TEST_F(CaptureApplyTest, RecordCopiesAssertTheirPointers) {
  // Static locals can be used in the lambdas below without a capture.
  static GameWall wall;
  static GameSector sector;
  static GameSprite sprite;
  static GameActor actor;
  static GameSpriteExt ext;
  static GameSpriteSmooth smooth;
  static NetWall netWall;
  static NetSector netSector;
  static NetActor netActor;
  struct Case {
    const char* expression;
    std::function<void()> copy;
  };
  // Each case passes one null pointer. The names with i are the sources and those with q the
  // destinations, and the text must match the asserted expression, so renaming a parameter means
  // changing it here too.
  const Case cases[] = {
      {"iWall", [] { Net_CopyGameWallToNetWall(nullptr, &netWall, 0); }},
      {"qWall", [] { Net_CopyGameWallToNetWall(&wall, nullptr, 0); }},
      {"iSector", [] { Net_CopyGameSectorToNetSector(nullptr, &netSector, 0); }},
      {"qSector", [] { Net_CopyGameSectorToNetSector(&sector, nullptr, 0); }},
      {"iSprite", [] { Net_CopyGameSpriteToNetActor(nullptr, &netActor); }},
      {"qActor", [] { Net_CopyGameSpriteToNetActor(&sprite, nullptr); }},
      {"iActor", [] { Net_CopyGameActorToNetActor(nullptr, &netActor); }},
      {"iSpriteExt", [] { Net_CopyGameSpriteExtToNetActor(nullptr, &netActor); }},
      {"iSprSmooth", [] { Net_CopyGameSpriteSmoothToNetActor(nullptr, &netActor); }},
      {"iWall", [] { Net_CopyNetWallToGameWall(nullptr, &wall); }},
      {"qWall", [] { Net_CopyNetWallToGameWall(&netWall, nullptr); }},
      {"iSector", [] { Net_CopyNetSectorToGameSector(nullptr, &sector); }},
      {"qSector", [] { Net_CopyNetSectorToGameSector(&netSector, nullptr); }},
      {"qSprite", [] { Net_CopyNetActorToGameSprite(&netActor, nullptr); }},
      {"iActor", [] { Net_CopyNetActorToGameActor(nullptr, &actor); }},
      {"qActor", [] { Net_CopyNetActorToGameActor(&netActor, nullptr); }},
      {"qSprExt", [] { Net_CopyNetActorToGameSpriteExt(&netActor, nullptr); }},
      {"qSprSmooth", [] { Net_CopyNetActorToGameSpriteSmooth(&netActor, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_NET_REPORT(c.copy(), AssertionReport(c.expression));
  }
  // With a missing source nothing is written.
  if constexpr (!kAssertionsInForce) {
    ReportLog log;
    // Values that differ from what a copy would leave: spr_x must stay 9 because the sprite is
    // null, while netIndex goes from 5 to 1, since the slot number does not come from the sprite.
    netActor.netIndex = 5;
    netActor.spr_x = 9;
    Net_CopyGameSlotToNetActor(1, nullptr, &actor, &ext, &smooth, &netActor);
    EXPECT_EQ(netActor.spr_x, 9);
    EXPECT_EQ(netActor.netIndex, 1);
  }
}

}  // namespace
