#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/world/capture_apply.h>

#include "tools/netsim/world_gen.h"

namespace {

uint64_t HashBytes(const void* bytes, size_t size) {
  uint64_t tHash = 0xCBF29CE484222325ull;  // FNV-1a over 64-bit words, then the tail
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t tWord;
    std::memcpy(&tWord, p + i, 8);
    tHash = (tHash ^ tWord) * 0x100000001B3ull;
  }
  for (; i < size; ++i) {
    tHash = (tHash ^ p[i]) * 0x100000001B3ull;
  }
  return tHash;
}

int32_t LiveSlots() {
  int32_t cLive = 0;
  for (const GameSprite& sprite : gameSprites) {
    cLive += sprite.statnum != STATNUM_FREE;
  }
  return cLive;
}

WorldSettings PresetSettings(const char* name) {
  const WorldPreset* tPreset = World_FindPreset(name);
  EXPECT_NE(tPreset, nullptr) << name;
  return tPreset == nullptr ? WorldSettings{} : tPreset->settings;
}

// Two snapshots and a generator on the heap (each snapshot is about 6 MB), the world cleared
// around every test.
class WorldGenTest : public ::testing::Test {
 protected:
  void SetUp() override { Game_ClearWorld(); }
  void TearDown() override { Game_ClearWorld(); }

  // The hashes of the captures after the start and after each of `steps` steps.
  std::vector<uint64_t> CaptureHashes(const WorldSettings& settings, bool scenario, uint64_t seed,
                                      int steps) {
    std::vector<uint64_t> hashes;
    World_Start(gen.get(), &settings, scenario, seed);
    for (int i = 0; i <= steps; ++i) {
      if (i > 0) {
        World_Step(gen.get());
      }
      Net_CaptureSnapshot(older.get());
      hashes.push_back(HashBytes(older.get(), sizeof(NetSnapshot)));
    }
    return hashes;
  }

  std::unique_ptr<WorldGen> gen = std::make_unique<WorldGen>();
  std::unique_ptr<NetSnapshot> older = std::make_unique<NetSnapshot>();
  std::unique_ptr<NetSnapshot> newer = std::make_unique<NetSnapshot>();
};

TEST_F(WorldGenTest, PresetsAreFoundByName) {
  std::set<std::string> names;
  for (int32_t i = 0; i < worldPresetCount; ++i) {
    const WorldPreset& preset = worldPresets[i];
    EXPECT_TRUE(names.insert(preset.name).second) << preset.name;
    EXPECT_EQ(World_FindPreset(preset.name), &preset);
    EXPECT_GT(std::strlen(preset.about), 0u);
    EXPECT_LE(preset.settings.sprites, MAXNETACTORS);
  }
  for (const char* name : {"scenario", "empty", "arena", "city", "full", "storm"}) {
    EXPECT_NE(World_FindPreset(name), nullptr) << name;
  }
  EXPECT_TRUE(World_FindPreset("scenario")->scenario);
  EXPECT_EQ(World_FindPreset("full")->settings.sprites, MAXNETACTORS);
  EXPECT_EQ(World_FindPreset("arenas"), nullptr);
  EXPECT_EQ(World_FindPreset(""), nullptr);
  EXPECT_EQ(World_FindPreset(nullptr), nullptr);
}

TEST_F(WorldGenTest, TheSameSeedGivesTheSameWorldsTickByTick) {
  const WorldSettings tArena = PresetSettings("arena");
  const std::vector<uint64_t> a = CaptureHashes(tArena, false, 5, 12);
  EXPECT_EQ(a, CaptureHashes(tArena, false, 5, 12));
  const std::vector<uint64_t> b = CaptureHashes(tArena, false, 6, 12);
  EXPECT_NE(a[0], b[0]) << "another seed builds another world";
  EXPECT_EQ(std::set<uint64_t>(a.begin(), a.end()).size(), a.size()) << "every tick changes it";
  // The simulator's trace rests on this world being the same under every compiler: a change
  // of the generator changes this value, and then it is pinned again on purpose.
  EXPECT_EQ(a.back(), 0xFFBBBDBC6A2B1174u) << std::hex << a.back();

  const WorldSettings tScenario = PresetSettings("scenario");
  EXPECT_EQ(CaptureHashes(tScenario, true, 5, 12), CaptureHashes(tScenario, true, 5, 12));
}

TEST_F(WorldGenTest, ScenarioPresetStartsFromSkelvinsScenarioWorld) {
  const WorldPreset* tPreset = World_FindPreset("scenario");
  ASSERT_NE(tPreset, nullptr);
  World_Start(gen.get(), &tPreset->settings, tPreset->scenario, 9);
  Net_CaptureSnapshot(older.get());
  // The scenario's last capture, as its last round trip rebuilt it: walls, sectors and live
  // sprites exactly; the free slots of that capture are free here too.
  const NetSnapshot& tLast = snapshotBank[4];
  EXPECT_EQ(wallCount, 0);
  EXPECT_EQ(sectorCount, 0);
  EXPECT_EQ(spriteCount, 24);
  EXPECT_EQ(LiveSlots(), 24);
  EXPECT_EQ(std::memcmp(older->walls, tLast.walls, sizeof tLast.walls), 0);
  EXPECT_EQ(std::memcmp(older->sectors, tLast.sectors, sizeof tLast.sectors), 0);
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    const NetActor& tWant = tLast.actors[i];
    if (tWant.spr_statnum != STATNUM_FREE) {
      ASSERT_EQ(std::memcmp(&older->actors[i], &tWant, sizeof tWant), 0) << "slot " << i;
    } else {
      ASSERT_EQ(older->actors[i].spr_statnum, STATNUM_FREE) << "slot " << i;
    }
  }
  // The evolution then moves those sprites (a quarter of them a tick) and leaves wall 0 and
  // sector 0 alone.
  int32_t cMoved = 0;
  for (int i = 0; i < 20; ++i) {
    World_Step(gen.get());
    cMoved += gen->last.moved;
    EXPECT_EQ(gen->last.wallsChanged + gen->last.sectorsChanged, 0);
  }
  EXPECT_GT(cMoved, 60);
  EXPECT_LT(cMoved, 180);
  Net_CaptureSnapshot(newer.get());
  EXPECT_EQ(std::memcmp(newer->walls, tLast.walls, sizeof tLast.walls), 0);
  EXPECT_EQ(spriteCount, LiveSlots());
}

// Per tick, the captures differ in the slots, walls and sectors the step says it changed, and
// those come to the shares of the settings.
TEST_F(WorldGenTest, SharesGiveTheExpectedNumberOfChangedSlotsPerTick) {
  WorldSettings tSettings{};
  tSettings.walls = 2000;
  tSettings.sectors = 400;
  tSettings.sprites = 3000;
  tSettings.move = 0.10;
  tSettings.spawn = 0.01;
  tSettings.despawn = 0.01;
  tSettings.wallChange = 0.02;
  tSettings.sectorChange = 0.05;
  World_Start(gen.get(), &tSettings, false, 17);
  EXPECT_EQ(LiveSlots(), 3000);
  Net_CaptureSnapshot(older.get());
  constexpr int kTicks = 40;
  int64_t cSlots = 0;
  int64_t cMoved = 0;
  int64_t cSpawned = 0;
  int64_t cDespawned = 0;
  int64_t cWalls = 0;
  int64_t cSectors = 0;
  for (int tick = 0; tick < kTicks; ++tick) {
    World_Step(gen.get());
    Net_CaptureSnapshot(newer.get());
    int32_t cChangedSlots = 0;
    for (int32_t i = 0; i < MAXNETACTORS; ++i) {
      cChangedSlots += std::memcmp(&older->actors[i], &newer->actors[i], sizeof(NetActor)) != 0;
    }
    int32_t cChangedWalls = 0;
    for (int32_t i = 0; i < MAXWALLS; ++i) {
      cChangedWalls += std::memcmp(&older->walls[i], &newer->walls[i], sizeof(NetWall)) != 0;
    }
    int32_t cChangedSectors = 0;
    for (int32_t i = 0; i < MAXSECTORS; ++i) {
      cChangedSectors +=
          std::memcmp(&older->sectors[i], &newer->sectors[i], sizeof(NetSector)) != 0;
    }
    const WorldStepCounts& last = gen->last;
    // A slot despawned and taken by a spawn in the same tick counts twice in the step.
    const int32_t cStepSlots = last.moved + last.spawned + last.despawned;
    EXPECT_LE(cChangedSlots, cStepSlots);
    EXPECT_GE(cChangedSlots, cStepSlots - last.spawned);
    EXPECT_EQ(cChangedWalls, last.wallsChanged);
    EXPECT_EQ(cChangedSectors, last.sectorsChanged);
    EXPECT_EQ(spriteCount, LiveSlots());
    cSlots += cChangedSlots;
    cMoved += last.moved;
    cSpawned += last.spawned;
    cDespawned += last.despawned;
    cWalls += cChangedWalls;
    cSectors += cChangedSectors;
    std::swap(older, newer);
  }
  const auto perTick = [](int64_t total) { return static_cast<double>(total) / kTicks; };
  EXPECT_NEAR(perTick(cMoved), 3000 * 0.10 * 0.99, 12);
  EXPECT_NEAR(perTick(cDespawned), 30, 4);
  EXPECT_DOUBLE_EQ(perTick(cSpawned), 30);  // 0.01 × 3000 a tick, exactly
  EXPECT_NEAR(perTick(cSlots), 297 + 30 + 30, 14);
  EXPECT_NEAR(perTick(cWalls), 40, 5);
  EXPECT_NEAR(perTick(cSectors), 20, 4);
}

TEST_F(WorldGenTest, CountsStayConsistentAndWithinTheLimits) {
  // A full world: every slot live, despawns refilled in the same tick.
  World_Start(gen.get(), &worldPresets[4].settings, false, 3);
  ASSERT_STREQ(worldPresets[4].name, "full");
  EXPECT_EQ(wallCount, MAXWALLS - 1);
  EXPECT_EQ(sectorCount, MAXSECTORS - 1);
  EXPECT_EQ(spriteCount, MAXNETACTORS);
  EXPECT_EQ(LiveSlots(), MAXNETACTORS);
  for (int i = 0; i < 10; ++i) {
    World_Step(gen.get());
    EXPECT_EQ(spriteCount, LiveSlots());
    EXPECT_GE(spriteCount, MAXNETACTORS - 2 * gen->last.despawned);
  }

  // Settings beyond the limits are clamped to them.
  WorldSettings tWide{};
  tWide.walls = MAXWALLS + 5;
  tWide.sectors = -3;
  tWide.sprites = MAXNETACTORS * 2;
  tWide.move = 7.0;
  tWide.despawn = -1.0;
  World_Start(gen.get(), &tWide, false, 3);
  EXPECT_EQ(gen->settings.walls, MAXWALLS);
  EXPECT_EQ(gen->settings.sectors, 0);
  EXPECT_EQ(gen->settings.sprites, MAXNETACTORS);
  EXPECT_EQ(gen->settings.move, 1.0);
  EXPECT_EQ(gen->settings.despawn, 0.0);
  EXPECT_EQ(wallCount, MAXWALLS - 1);
  EXPECT_EQ(sectorCount, 0);
  EXPECT_EQ(LiveSlots(), MAXNETACTORS);
  World_Step(gen.get());
  EXPECT_EQ(gen->last.moved, MAXNETACTORS);

  // No walls and no sectors give counts of 0, as the scenario has them; no sprites stay none.
  WorldSettings tNone{};
  tNone.spawn = 0.5;
  World_Start(gen.get(), &tNone, false, 3);
  for (int i = 0; i < 5; ++i) {
    World_Step(gen.get());
  }
  EXPECT_EQ(wallCount, 0);
  EXPECT_EQ(sectorCount, 0);
  EXPECT_EQ(spriteCount, 0);
  EXPECT_EQ(LiveSlots(), 0);
}

TEST_F(WorldGenTest, SpawnsAndDespawnsKeepTheLiveCountNearTheTarget) {
  WorldSettings tSettings = PresetSettings("arena");
  tSettings.spawn = 0.05;
  tSettings.despawn = 0.05;
  World_Start(gen.get(), &tSettings, false, 8);
  int32_t tLow = MAXNETACTORS;
  int32_t tHigh = 0;
  for (int i = 0; i < 600; ++i) {
    World_Step(gen.get());
    ASSERT_EQ(spriteCount, LiveSlots());
    tLow = std::min(tLow, spriteCount);
    tHigh = std::max(tHigh, spriteCount);
  }
  // About 15 sprites come and go a tick; the count wanders by a few dozen around 300.
  EXPECT_GT(tLow, 220);
  EXPECT_LT(tHigh, 380);
}

// Whether a rebuilt record carries the same values as the captured one: narrow fields are read
// back zero-extended, so only their low bits count; floats by their bits, +0.0 for -0.0.
template <size_t N, typename Record>
bool SameAsSent(const NetField (&fields)[N], const Record& rebuilt, const Record& captured) {
  for (const NetField& field : fields) {
    uint32_t tRebuilt;
    uint32_t tCaptured;
    std::memcpy(&tRebuilt, reinterpret_cast<const uint8_t*>(&rebuilt) + field.offset, 4);
    std::memcpy(&tCaptured, reinterpret_cast<const uint8_t*>(&captured) + field.offset, 4);
    if (field.bits == 0 && tCaptured == 0x80000000u) {
      tCaptured = 0;
    }
    const uint32_t tMask = field.bits == 0 || field.bits == 32 ? ~0u : (1u << field.bits) - 1;
    if ((tRebuilt & tMask) != (tCaptured & tMask)) {
      return false;
    }
  }
  return true;
}

// Every generated world goes through the codec: the update between two ticks rebuilds the newer
// capture.
TEST_F(WorldGenTest, GeneratedWorldsRoundTripThroughTheCodec) {
  for (int32_t p = 0; p < worldPresetCount; ++p) {
    const WorldPreset& preset = worldPresets[p];
    SCOPED_TRACE(preset.name);
    World_Start(gen.get(), &preset.settings, preset.scenario, 4);
    World_Step(gen.get());
    Net_CaptureSnapshot(older.get());
    World_Step(gen.get());
    Net_CaptureSnapshot(newer.get());
    NetBuffer tBuffer;
    NetBuffer_Init(&tBuffer, worldUpdateBytes, MAXUPDATEBYTES);
    Net_WriteWorldUpdate(&tBuffer, older.get(), newer.get());
    tBuffer.bitOffset = 0;
    Net_ResetSnapshot(&resultSnapshot);
    Net_ParseWorldUpdate(&tBuffer, older.get(), &resultSnapshot);
    EXPECT_EQ(resultSnapshot.count, newer->count);
    for (int32_t i = 0; i <= wallCount; ++i) {
      ASSERT_TRUE(SameAsSent(netWallFields, resultSnapshot.walls[i], newer->walls[i])) << i;
    }
    for (int32_t i = 0; i <= sectorCount; ++i) {
      ASSERT_TRUE(SameAsSent(netSectorFields, resultSnapshot.sectors[i], newer->sectors[i])) << i;
    }
    for (int32_t i = 0; i < MAXNETACTORS; ++i) {
      const NetActor& tWant = newer->actors[i];
      if (tWant.spr_statnum != STATNUM_FREE) {
        ASSERT_TRUE(SameAsSent(netActorFields, resultSnapshot.actors[i], tWant)) << i;
      } else {
        ASSERT_EQ(resultSnapshot.actors[i].spr_statnum, STATNUM_FREE) << i;
      }
    }
  }
}

}  // namespace
