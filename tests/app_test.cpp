/*
 * Checks the program from outside and its world functions from inside. The program test runs the
 * built binary through a shell and compares its whole output with a file; the fill and insert
 * tests call the Game_ functions on the global world and check exact values. ScenarioTest runs the
 * scenario once, captures its printout and leaves five snapshots in snapshotBank, which its tests
 * then share. Its round-trip tests change the global world as they go, and that fixture has no
 * per-test reset, so a new test there must not count on an untouched world.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <bit>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>
#include <skelvin/world/capture_apply.h>
#include "support/world_fixture.h"

namespace {

// Binary mode keeps line ends as they are for the exact comparison. A path that cannot be opened
// gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& ExpectedOutput() {
  static const std::string expected = ReadFile(SKELVIN_EXPECTED_OUTPUT);
  return expected;
}

struct ProcessResult {
  std::string output;
  int exitCode;
};

// popen hands the command to a shell, so the arguments are split and unquoted there, and only
// standard output is captured. exitCode is -1 when the status does not show a normal exit.
ProcessResult RunSkelvin(const std::string& arguments) {
  const std::string command = std::string(SKELVIN_PATH) + " " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> chunk;
  size_t got;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    output.append(chunk.data(), got);
  }
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Comparing patterns is stricter than comparing floats: 0.0 and -0.0 differ, and a NaN equals the
// same NaN.
uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

TEST(SkelvinProgramTest, PrintsTheWholeScenarioAndExitsWithZero) {
  // A missing expected file reads as empty, and would otherwise match a program that prints
  // nothing.
  ASSERT_FALSE(ExpectedOutput().empty());
  // The output must not depend on the arguments; '' reaches the program as one empty argument
  // after the shell removes the quotes.
  for (const char* arguments : {"", "--help", "1 2 3", "''"}) {
    SCOPED_TRACE(arguments);
    const ProcessResult result = RunSkelvin(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, ExpectedOutput());
  }
}

class FillTest : public WorldTest {};

TEST_F(FillTest, SlotRunOverlapsAndFloatsAreSinglePrecision) {
  struct Case {
    int32_t base;
    float alpha;
    float smooth;
  };
  // A filled field holds base + 10 * slot + its own offset: statnum, with offset 44, is 144 in
  // slot 0 and 384 in slot 24 for base 100. Slot 1 starts at base + 13, inside slot 0's run, which
  // reaches base + 68.
  for (const Case& c : {Case{100, 164.86754f, 165.18005f}, Case{30, 94.86753f, 95.18005f}}) {
    SCOPED_TRACE(c.base);
    ClearWorld();
    Game_InitWorld();
    Game_FillWorld(c.base);
    EXPECT_EQ(gameActors[0].t_data[0], c.base + 3);
    EXPECT_EQ(gameActors[0].cgg, c.base + 32);
    EXPECT_EQ(gameSprites[0].x, c.base + 33);
    EXPECT_EQ(gameSprites[0].pal, c.base + 38) << "shade is not part of the run";
    EXPECT_EQ(gameSprites[0].statnum, c.base + 44);
    EXPECT_EQ(gameSpriteExts[0].mdanimtims, c.base + 53);
    EXPECT_EQ(gameSpriteExts[0].ypanning, c.base + 63);
    EXPECT_EQ(gameSpriteSmooths[0].mdcurframe, c.base + 66);
    EXPECT_EQ(gameSpriteSmooths[0].mdsmooth, c.base + 68);
    EXPECT_EQ(Bits(gameSpriteExts[0].alpha), Bits(c.alpha));
    EXPECT_EQ(Bits(gameSpriteSmooths[0].smoothduration), Bits(c.smooth));
    EXPECT_EQ(gameSprites[0].shade, 0);
    EXPECT_EQ(gameSprites[0].xoffset, 0);
    EXPECT_EQ(gameActors[0].localshort, 0);
    // Slot 1 starts 10 values later; slot 24 is the last live one.
    EXPECT_EQ(gameActors[1].t_data[0], c.base + 13);
    EXPECT_EQ(gameSprites[24].statnum, c.base + 44 + 240);
    EXPECT_EQ(gameSprites[25].statnum, STATNUM_FREE);
    EXPECT_EQ(gameActors[25].t_data[0], 0);
  }
}

TEST_F(FillTest, NarrowFieldsKeepTheLowBitsAndWallsAndSectorsFollowTheirCounts) {
  wallCount = 2;
  sectorCount = 1;
  spriteCount = 30;
  Game_FillWorld(250);
  EXPECT_EQ(gameWalls[0].x, 251);
  EXPECT_EQ(gameWalls[1].x, 261);
  // 250 + 10 + 9 is 269, which int8_t holds as 269 - 256 = 13; in the same way fogpal 271 becomes
  // 15 and pal 288 becomes 32.
  EXPECT_EQ(gameWalls[1].shade, static_cast<int8_t>(269));
  EXPECT_EQ(gameWalls[1].extra, 277);
  EXPECT_EQ(gameWalls[2].x, 0) << "the fill stops below wallCount";
  EXPECT_EQ(gameSectors[0].wallptr, 252);
  EXPECT_EQ(gameSectors[0].fogpal, static_cast<int8_t>(271));
  EXPECT_EQ(gameSectors[1].wallptr, 0);
  EXPECT_EQ(gameSprites[0].pal, static_cast<uint8_t>(288));
  EXPECT_EQ(gameSprites[29].statnum, 250 + 44 + 290);
}

TEST_F(FillTest, InitFreesEverySlot) {
  Game_InitWorld();
  // The count is 25 while no slot is live: spriteCount is the range that the next Game_FillWorld
  // fills, not a number of live slots.
  EXPECT_EQ(spriteCount, 25);
  EXPECT_EQ(LiveSlots(), 0);
}

class InsertDeleteTest : public WorldTest {};

TEST_F(InsertDeleteTest, InsertClearsTheSlotAndBorrowsFromItsOwner) {
  Game_InitWorld();
  Game_FillWorld(100);
  // Stale values that the insert must clear, to -1 for localshort and to 0 for the sprite
  // extension.
  gameActors[3].localshort = 5;
  gameSpriteExts[3].localdata[0] = 9;
  // Owner 21 lends its picnum: 100 + 210 + 37 is 347, while the insert's own picnum argument is
  // 14. floorz 327 and ceilingz 328 come from the same slot. Slot 3 was already live, yet
  // spriteCount still rises from 25 to 26.
  Game_InsertSprite(3, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22);
  EXPECT_EQ(spriteCount, 26);
  const GameActor& actor = gameActors[3];
  EXPECT_EQ(actor.picnum, 347);
  EXPECT_EQ(actor.floorz, 327);
  EXPECT_EQ(actor.ceilingz, 328);
  EXPECT_EQ(actor.bpos_x, 11);
  EXPECT_EQ(actor.bpos_y, 12);
  EXPECT_EQ(actor.bpos_z, 13);
  EXPECT_EQ(actor.localshort, -1);
  EXPECT_EQ(actor.extra, -1);
  EXPECT_EQ(actor.actorstayput, -1);
  EXPECT_EQ(actor.owner, 21);
  EXPECT_EQ(actor.t_data[0], 0);
  const GameSprite& sprite = gameSprites[3];
  EXPECT_EQ(sprite.sectnum, 10);
  EXPECT_EQ(sprite.shade, 15);
  EXPECT_EQ(sprite.zvel, 20);
  EXPECT_EQ(sprite.statnum, 22);
  EXPECT_EQ(sprite.cstat, 0);
  EXPECT_EQ(sprite.yvel, 0);
  EXPECT_EQ(sprite.owner, 21);
  const GameSpriteExt zeroExt{};
  const GameSpriteSmooth zeroSmooth{};
  EXPECT_TRUE(SameBytes(&gameSpriteExts[3], &zeroExt, sizeof zeroExt));
  EXPECT_TRUE(SameBytes(&gameSpriteSmooths[3], &zeroSmooth, sizeof zeroSmooth));
}

TEST_F(InsertDeleteTest, OwnersOutsideTheSlotsLendNothingAndTheSlotItselfLendsItsNewSprite) {
  Game_FillWorld(100);
  spriteCount = 0;
  // A negative owner must not be used as an index: nothing is borrowed, but the number itself is
  // still stored.
  for (const int16_t owner : {int16_t{-1}, int16_t{-32768}}) {
    Game_InsertSprite(4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, owner, 12);
    EXPECT_EQ(gameActors[4].picnum, 0);
    EXPECT_EQ(gameActors[4].floorz, 0);
    EXPECT_EQ(gameActors[4].ceilingz, 0);
    EXPECT_EQ(gameActors[4].owner, owner);
  }
  // With itself as owner, slot 6 is cleared before it lends: the 77 is gone and floorz is 0, while
  // picnum is the 555 just stored.
  gameActors[6].floorz = 77;
  Game_InsertSprite(6, 1, 2, 3, 4, 555, 6, 7, 8, 9, 10, 11, 6, 12);
  EXPECT_EQ(gameActors[6].picnum, 555);
  EXPECT_EQ(gameActors[6].floorz, 0);
  EXPECT_EQ(spriteCount, 3);
}

TEST_F(InsertDeleteTest, DeleteOnlyFreesTheSlot) {
  Game_InitWorld();
  Game_FillWorld(100);
  const GameActor actor = gameActors[7];
  GameSprite sprite = gameSprites[7];
  Game_DeleteSprite(7);
  Game_DeleteSprite(7);
  EXPECT_EQ(spriteCount, 23) << "deleting a free slot still counts one less";
  // The copy differs from its earlier state in statnum alone, so the byte comparison proves that a
  // delete changes no other field of the sprite.
  sprite.statnum = STATNUM_FREE;
  EXPECT_TRUE(SameBytes(&sprite, &gameSprites[7], sizeof sprite));
  EXPECT_TRUE(SameBytes(&actor, &gameActors[7], sizeof actor));
}

TEST_F(InsertDeleteTest, SlotsOutsideTheArraysAreNotWritten) {
  Game_InsertSprite(MAXNETACTORS, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  Game_InsertSprite(-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  Game_DeleteSprite(MAXNETACTORS);
  // Two inserts and one delete leave 1: the count moves even when the slot lies outside the
  // arrays.
  EXPECT_EQ(spriteCount, 1);
  EXPECT_EQ(LiveSlots(), MAXNETACTORS) << "nothing was freed";
}

TEST_F(InsertDeleteTest, ActorIndexMapFollowsTheListAndStopsAtItsCount) {
  static NetSnapshot snapshot;
  Net_ResetSnapshot(&snapshot);
  snapshot.count = 3;
  snapshot.actors[0].netIndex = 7;
  snapshot.actors[1].netIndex = 2;
  snapshot.actors[2].netIndex = 16000;
  snapshot.actors[3].netIndex = 5;
  Net_BuildActorIndexMap(&snapshot);
  EXPECT_EQ(actorIndexMap[0], 7);
  EXPECT_EQ(actorIndexMap[1], 2);
  EXPECT_EQ(actorIndexMap[2], 16000);
  EXPECT_EQ(actorIndexMap[3], NETINDEX_STOP);
  EXPECT_EQ(actorIndexMap[MAXNETACTORS - 1], NETINDEX_STOP);
  snapshot.count = MAXNETACTORS + 100;
  Net_BuildActorIndexMap(&snapshot);
  EXPECT_EQ(actorIndexMap[MAXNETACTORS - 1], NETINDEX_STOP) << "entries are tSprDefault";
}

// The scenario, run once for the suite: its snapshots stay in the bank for the tests below.
class ScenarioTest : public ::testing::Test {
 protected:
  // Called once before the suite's first test, so the world is cleared here. The scenario starts
  // from a world freshly initialised and filled with base 100, the base behind the values its
  // tests expect.
  static void SetUpTestSuite() {
    Game_ClearWorld();
    printed_ = new std::string(CapturedStdout([] {
      Net_ResetSnapshotBank();
      Game_InitWorld();
      Game_FillWorld(100);
      Scenario_Run();
    }));
  }
  static void TearDownTestSuite() {
    delete printed_;
    printed_ = nullptr;
  }
  static int32_t LiveEntries(const NetSnapshot& snapshot) {
    int32_t live = 0;
    for (int32_t i = 0; i < snapshot.count; ++i) {
      live += snapshot.actors[i].spr_statnum != STATNUM_FREE;
    }
    return live;
  }

  static const NetSnapshot& Snapshot(int k) { return snapshotBank[k]; }
  static std::string* printed_;
};

std::string* ScenarioTest::printed_ = nullptr;

TEST_F(ScenarioTest, PrintsTheWholeRunInProcessToo) {
  EXPECT_EQ(*printed_, ExpectedOutput());
}

TEST_F(ScenarioTest, SnapshotsHoldTheLiveSlotsOfEachStep) {
  const std::array<std::vector<int>, 5> freeBelow25 = {{{}, {0}, {2, 5}, {0, 1, 4}, {4}}};
  // Each count is 25 minus the number of listed free slots, such as 25 - 3 = 22 for snapshot 3, so
  // together the checks show that no slot from 25 up is live.
  const std::array<int32_t, 5> counts = {25, 24, 23, 22, 24};
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Snapshot(k).count, MAXNETACTORS);
    EXPECT_EQ(LiveEntries(Snapshot(k)), counts[k]);
    for (int slot = 0; slot < 25; ++slot) {
      const bool expectFree =
          std::find(freeBelow25[k].begin(), freeBelow25[k].end(), slot) != freeBelow25[k].end();
      EXPECT_EQ(Snapshot(k).actors[slot].spr_statnum == STATNUM_FREE, expectFree) << slot;
    }
  }
}

TEST_F(ScenarioTest, InsertsTakeTheirOwnersFieldsOnlyFromFilledSlots) {
  const NetActor& first = Snapshot(2).actors[0];
  EXPECT_EQ(first.picnum, 347);
  EXPECT_EQ(first.floorz, 327);
  EXPECT_EQ(first.ceilingz, 328);
  EXPECT_EQ(first.bpos_x, 11);
  EXPECT_EQ(first.bpos_y, 12);
  EXPECT_EQ(first.bpos_z, 13);
  for (const NetActor* later : {&Snapshot(3).actors[2], &Snapshot(3).actors[5],
                                &Snapshot(4).actors[0], &Snapshot(4).actors[1]}) {
    EXPECT_EQ(later->picnum, 0);
    EXPECT_EQ(later->floorz, 0);
    EXPECT_EQ(later->ceilingz, 0);
    EXPECT_EQ(later->extra, -1);
  }
  EXPECT_EQ(Snapshot(4).actors[1].spr_statnum, 85);
  EXPECT_EQ(Snapshot(4).actors[1].owner, 84);
}

TEST_F(ScenarioTest, EditsAreCapturedAsTheirLastStore) {
  // Float fields travel in int32 members as bit patterns; 0x42F6E666 is 123.45 in single
  // precision.
  EXPECT_EQ(static_cast<uint32_t>(Snapshot(2).actors[1].sm_smoothduration), 0x42F6E666u);
  EXPECT_EQ(Snapshot(2).actors[1].t_data_0, 23);
  EXPECT_EQ(Snapshot(2).actors[3].sm_mdsmooth, 24);
  EXPECT_EQ(Snapshot(2).actors[3].sm_smoothduration, 0);
  EXPECT_EQ(Snapshot(4).actors[2].spr_yvel, 95);
  EXPECT_EQ(static_cast<uint32_t>(Snapshot(4).actors[2].sm_smoothduration), Bits(75.75f));
  EXPECT_EQ(Snapshot(4).actors[5].ext_offset_y, -20);
  EXPECT_EQ(Snapshot(4).actors[5].ang, -5);
  EXPECT_EQ(static_cast<uint32_t>(Snapshot(4).actors[5].sm_smoothduration), 0x44E11BC3u);
}

// After a round trip the world holds the `to` snapshot: every carried field of the counted walls
// and sectors and of the slots live in `to`; a slot free in `to` holds the empty actor.
void ExpectWorldHolds(const NetSnapshot& to) {
  static NetSnapshot world;
  Net_CaptureSnapshot(&world);
  // The bound is inclusive: a wallCount of 2 compares walls 0, 1 and 2, and sectors follow the
  // same rule.
  for (int32_t i = 0; i <= wallCount; ++i) {
    ASSERT_TRUE(SameBytes(&world.walls[i], &to.walls[i], sizeof to.walls[i]));
  }
  for (int32_t i = 0; i <= sectorCount; ++i) {
    ASSERT_TRUE(SameBytes(&world.sectors[i], &to.sectors[i], sizeof to.sectors[i]));
  }
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    NetActor expected = to.actors[i];
    // A free entry may still carry old field values in `to`, while the world after the trip holds
    // the defaults.
    if (expected.spr_statnum == STATNUM_FREE) {
      expected = tSprDefault;
    }
    expected.netIndex = i;
    ASSERT_TRUE(SameBytes(&world.actors[i], &expected, sizeof expected)) << "slot " << i;
  }
}

TEST_F(ScenarioTest, EveryRoundTripLeavesTheWorldAtItsToSnapshot) {
  for (int from = 0; from < 5; ++from) {
    // Starting at `from` gives 15 pairs, with each snapshot also paired with itself.
    for (int to = from; to < 5; ++to) {
      SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
      const std::string printed =
          CapturedStdout([&] { Net_RoundTrip(&Snapshot(from), &Snapshot(to)); });
      ExpectWorldHolds(Snapshot(to));
      EXPECT_EQ(spriteCount, LiveEntries(Snapshot(to)));
      if (from == to) {
        const std::string forwardHeader = "\nGoing to 'To' snapshot\n";
        ASSERT_GE(printed.size(), forwardHeader.size());
        EXPECT_EQ(printed.substr(printed.size() - forwardHeader.size()), forwardHeader)
            << "a round trip to the same snapshot changes no slot";
      }
    }
  }
}

TEST_F(ScenarioTest, CaptureAndRoundTripWorksWithABufferThatWasNeverSetUp) {
  Game_InitWorld();
  Game_FillWorld(100);
  NetBuffer neverInitialised;
  // The buffer holds no usable pointer or sizes, so the call has to set it up itself before its
  // first write.
  std::memset(&neverInitialised, 0xCD, sizeof neverInitialised);
  const std::string printed = CapturedStdout([&] { Net_CaptureAndRoundTrip(&neverInitialised); });
  EXPECT_EQ(printed, "") << "the fill stops below the freed slot, so no slot changes state";
  EXPECT_EQ(spriteCount, 24);
  EXPECT_EQ(snapshotBank[2].count, MAXNETACTORS);
  ExpectWorldHolds(snapshotBank[1]);
}

}  // namespace
