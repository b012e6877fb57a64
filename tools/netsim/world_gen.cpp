#include "tools/netsim/world_gen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>

const WorldPreset worldPresets[] = {
    {"scenario",
     "skelvin's scenario world (24 live sprites, wall 0 and sector 0), a quarter of its sprites "
     "moving per tick",
     {0, 0, 24, 0.25, 0.02, 0.02, 0.0, 0.0},
     true},
    {"empty",
     "no walls, sectors or sprites, and nothing changes: the smallest update",
     {0, 0, 0, 0.0, 0.0, 0.0, 0.0, 0.0},
     false},
    {"arena",
     "512 walls, 64 sectors, 300 sprites; 30% move per tick, doors and lights change",
     {512, 64, 300, 0.30, 0.01, 0.01, 0.005, 0.02},
     false},
    {"city",
     "8192 walls, 1024 sectors, 4096 sprites; 10% move per tick",
     {8192, 1024, 4096, 0.10, 0.005, 0.005, 0.002, 0.005},
     false},
    {"full",
     "every wall, sector and sprite slot in use (16384 live sprites); 10% move per tick",
     {MAXWALLS, MAXSECTORS, MAXNETACTORS, 0.10, 0.002, 0.002, 0.001, 0.002},
     false},
    {"storm",
     "every slot in use and every sprite moving every tick: the largest updates",
     {MAXWALLS, MAXSECTORS, MAXNETACTORS, 1.0, 0.01, 0.01, 0.05, 0.05},
     false},
};
const int32_t worldPresetCount = sizeof worldPresets / sizeof worldPresets[0];

const WorldPreset* World_FindPreset(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  for (const WorldPreset& preset : worldPresets) {
    if (std::strcmp(preset.name, name) == 0) {
      return &preset;
    }
  }
  return nullptr;
}

namespace {

// The world generator's own stream, apart from the streams that links number from 0.
constexpr uint64_t kWorldStream = 0x776F726C64000000ull;  // "world"

// Sectors are square rooms of kRoomSize units in a grid; sprites stay within kWorldLimit.
constexpr int32_t kRoomSize = 1024;
constexpr int32_t kRoomPitch = 2048;
constexpr int32_t kWorldLimit = 1 << 24;
constexpr int32_t kMaxSpeed = 400;
constexpr uint32_t kHalf = 0x80000000u;  // threshold of an even chance

double Share(double share) {
  return share >= 0.0 ? std::min(share, 1.0) : 0.0;  // NaN -> 0
}

WorldSettings Clamped(const WorldSettings* settings) {
  WorldSettings s = *settings;
  s.walls = std::clamp(s.walls, 0, MAXWALLS);
  s.sectors = std::clamp(s.sectors, 0, MAXSECTORS);
  s.sprites = std::clamp(s.sprites, 0, MAXNETACTORS);
  s.move = Share(s.move);
  s.spawn = Share(s.spawn);
  s.despawn = Share(s.despawn);
  s.wallChange = Share(s.wallChange);
  s.sectorChange = Share(s.sectorChange);
  return s;
}

int16_t Narrow16(int32_t value) {
  return static_cast<int16_t>(value);
}

int8_t Narrow8(int32_t value) {
  return static_cast<int8_t>(value);
}

// The corner of sector `sector`'s room; the whole map for a world without sectors.
void RoomOrigin(const WorldGen* gen, int32_t sector, int32_t* x, int32_t* y) {
  *x = (sector % gen->roomsPerRow) * kRoomPitch;
  *y = (sector / gen->roomsPerRow) * kRoomPitch;
}

// Walls go round their sector's room in equal steps along the square's edge; a world without
// sectors has one loop of them.
void BuildWalls(WorldGen* gen) {
  const int32_t cWalls = gen->settings.walls;
  const int32_t cSectors = std::max(gen->settings.sectors, 1);
  const int32_t tPerSector = std::max(cWalls / cSectors, 1);
  for (int32_t i = 0; i < cWalls; ++i) {
    const int32_t tSector = std::min(i / tPerSector, cSectors - 1);
    const int32_t tFirst = tSector * tPerSector;
    const int32_t tInLoop = tSector == cSectors - 1 ? cWalls - tFirst : tPerSector;
    const int32_t tStep = i - tFirst;
    const int64_t tAlong = int64_t{tStep} * 4 * kRoomSize / tInLoop;
    const int32_t tEdge = static_cast<int32_t>(tAlong / kRoomSize);
    const int32_t tOffset = static_cast<int32_t>(tAlong % kRoomSize);
    const int32_t kCornerX[] = {tOffset, kRoomSize, kRoomSize - tOffset, 0};
    const int32_t kCornerY[] = {0, tOffset, kRoomSize, kRoomSize - tOffset};
    int32_t tX;
    int32_t tY;
    RoomOrigin(gen, tSector, &tX, &tY);
    GameWall& qWall = gameWalls[i];
    qWall.x = tX + kCornerX[tEdge];
    qWall.y = tY + kCornerY[tEdge];
    qWall.point2 = Narrow16(tFirst + (tStep + 1) % tInLoop);
    // The first wall of each room opens into the next room.
    const bool tPortal = tStep == 0 && tSector + 1 < gen->settings.sectors;
    qWall.nextsector = Narrow16(tPortal ? tSector + 1 : -1);
    qWall.nextwall = Narrow16(tPortal ? std::min(tFirst + tPerSector + 2, cWalls - 1) : -1);
    qWall.cstat = Narrow16(static_cast<int32_t>(Random_Below(&gen->random, 2)));
    qWall.picnum = Narrow16(100 + static_cast<int32_t>(Random_Below(&gen->random, 50)));
    qWall.overpicnum = tPortal ? qWall.picnum : 0;
    qWall.shade = Narrow8(static_cast<int32_t>(Random_Between(&gen->random, 0, 15)));
    qWall.xrepeat = 8;
    qWall.yrepeat = 8;
    qWall.extra = -1;
  }
}

void BuildSectors(WorldGen* gen) {
  const int32_t cSectors = gen->settings.sectors;
  const int32_t tPerSector = std::max(gen->settings.walls / std::max(cSectors, 1), 1);
  for (int32_t i = 0; i < cSectors; ++i) {
    GameSector& qSector = gameSectors[i];
    qSector.wallptr = Narrow16(std::min(i * tPerSector, std::max(gen->settings.walls - 1, 0)));
    qSector.wallnum =
        Narrow16(i == cSectors - 1 ? gen->settings.walls - i * tPerSector : tPerSector);
    qSector.ceilingz = -(64 << 8) - static_cast<int32_t>(Random_Below(&gen->random, 16)) * 256;
    qSector.floorz = static_cast<int32_t>(Random_Below(&gen->random, 8)) * 256;
    qSector.ceilingpicnum = Narrow16(200 + static_cast<int32_t>(Random_Below(&gen->random, 20)));
    qSector.floorpicnum = Narrow16(220 + static_cast<int32_t>(Random_Below(&gen->random, 20)));
    qSector.ceilingshade = Narrow8(static_cast<int32_t>(Random_Between(&gen->random, 0, 20)));
    qSector.floorshade = Narrow8(static_cast<int32_t>(Random_Between(&gen->random, 0, 20)));
    qSector.extra = -1;
  }
}

// A new sprite in free slot `slot`, somewhere inside a random room.
void Spawn(WorldGen* gen, int32_t slot) {
  Random* r = &gen->random;
  const int32_t tSector =
      gen->settings.sectors > 0
          ? static_cast<int32_t>(Random_Below(r, static_cast<uint32_t>(gen->settings.sectors)))
          : 0;
  int32_t tX;
  int32_t tY;
  RoomOrigin(gen, tSector, &tX, &tY);
  const int32_t tSpan = gen->settings.sectors > 0 ? kRoomSize : 16 * kRoomSize;
  tX += static_cast<int32_t>(Random_Between(r, 64, tSpan - 64));
  tY += static_cast<int32_t>(Random_Between(r, 64, tSpan - 64));
  const int32_t tZ = -static_cast<int32_t>(Random_Below(r, 16)) * 256;
  // One sprite in eight has an owner: projectiles and the like.
  const int32_t tOwner =
      Random_Chance(r, kHalf >> 2) ? static_cast<int32_t>(Random_Below(r, MAXNETACTORS)) : -1;
  // One draw per statement: the order in which a call's arguments are evaluated differs
  // between compilers, and the world must not.
  const int16_t tPicnum = Narrow16(1000 + static_cast<int32_t>(Random_Below(r, 500)));
  const int8_t tShade = Narrow8(static_cast<int32_t>(Random_Between(r, -4, 12)));
  const auto tXrepeat = static_cast<uint8_t>(Random_Between(r, 24, 64));
  const auto tYrepeat = static_cast<uint8_t>(Random_Between(r, 24, 64));
  const int16_t tAng = Narrow16(static_cast<int32_t>(Random_Below(r, 2048)));
  const int16_t tXvel = Narrow16(static_cast<int32_t>(Random_Between(r, -200, 200)));
  const int16_t tStatnum = Narrow16(1 + static_cast<int32_t>(Random_Below(r, 10)));
  Game_InsertSprite(slot, Narrow16(tSector), tX, tY, tZ, tPicnum, tShade, tXrepeat, tYrepeat, tAng,
                    tXvel, 0, Narrow16(tOwner), tStatnum);
  gameActors[slot].t_data[1] = static_cast<int32_t>(Random_Below(r, 256));
}

int32_t Steer(Random* r, int32_t speed) {
  return std::clamp(speed + static_cast<int32_t>(Random_Between(r, -32, 32)), -kMaxSpeed,
                    kMaxSpeed);
}

// A quarter of the speed per tick, kept inside the map (in 64 bits: a scenario sprite may stand
// anywhere).
int32_t Advance(int32_t position, int32_t speed) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(int64_t{position} + speed / 4, -kWorldLimit, kWorldLimit));
}

// The speed, reversed when the step would leave the map.
int32_t Bounce(int32_t position, int32_t speed) {
  const int64_t tNext = int64_t{position} + speed / 4;
  return tNext > kWorldLimit || tNext < -kWorldLimit ? -speed : speed;
}

// A step along the sprite's velocity, turning back at the edge of the map. Its animation frame
// always advances, so a moved sprite always differs from its last capture.
void Move(WorldGen* gen, int32_t slot) {
  Random* r = &gen->random;
  GameSprite& qSprite = gameSprites[slot];
  GameActor& qActor = gameActors[slot];
  qActor.bpos_x = qSprite.x;
  qActor.bpos_y = qSprite.y;
  qActor.bpos_z = qSprite.z;
  qSprite.ang = Narrow16((qSprite.ang + static_cast<int32_t>(Random_Between(r, -128, 128))) & 2047);
  int32_t tXvel = Steer(r, qSprite.xvel);
  int32_t tYvel = Steer(r, qSprite.yvel);
  qSprite.xvel = Narrow16(Bounce(qSprite.x, tXvel));
  qSprite.yvel = Narrow16(Bounce(qSprite.y, tYvel));
  qSprite.x = Advance(qSprite.x, qSprite.xvel);
  qSprite.y = Advance(qSprite.y, qSprite.yvel);
  ++qActor.t_data[0];
}

// A door slides its wall by 512 units and back; its texture pans with it.
void ChangeWall(int32_t wall) {
  GameWall& qWall = gameWalls[wall];
  qWall.x ^= 0x200;
  qWall.xpanning = Narrow8(qWall.xpanning + 8);
}

// Half the changes are lights switching (shades and visibility), half doors in the ceiling.
void ChangeSector(WorldGen* gen, int32_t sector) {
  GameSector& qSector = gameSectors[sector];
  if (Random_Chance(&gen->random, kHalf)) {
    qSector.ceilingshade = Narrow8(qSector.ceilingshade ^ 0x10);
    qSector.floorshade = Narrow8(qSector.floorshade ^ 0x10);
    qSector.visibility = Narrow8(qSector.visibility ^ 0x20);
  } else {
    qSector.ceilingz ^= 0x4000;
  }
}

// Takes a random entry out of the free slots.
int32_t TakeFreeSlot(WorldGen* gen) {
  const uint32_t tAt = Random_Below(&gen->random, static_cast<uint32_t>(gen->freeCount));
  const int32_t tSlot = gen->freeSlots[tAt];
  gen->freeSlots[tAt] = gen->freeSlots[--gen->freeCount];
  return tSlot;
}

void BuildWorld(WorldGen* gen) {
  wallCount = std::max(gen->settings.walls - 1, 0);
  sectorCount = std::max(gen->settings.sectors - 1, 0);
  for (GameSprite& qSprite : gameSprites) {
    qSprite.statnum = STATNUM_FREE;
  }
  spriteCount = 0;
  BuildWalls(gen);
  BuildSectors(gen);
  gen->freeCount = MAXNETACTORS;
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    gen->freeSlots[i] = static_cast<int16_t>(i);
  }
  for (int32_t i = 0; i < gen->settings.sprites; ++i) {
    Spawn(gen, TakeFreeSlot(gen));
  }
}

void BuildScenarioWorld(WorldGen* gen) {
  if (!Scenario_RunQuietly()) {
    // Standard output could not be pointed elsewhere: the same run, printing its lines.
    Game_ClearWorld();
    Net_ResetSnapshotBank();
    Game_InitWorld();
    Game_FillWorld(100);
    Scenario_Run();
  }
  // The walls and sectors that change are those the scenario's counts cover.
  gen->settings.walls = std::min(gen->settings.walls, wallCount + 1);
  gen->settings.sectors = std::min(gen->settings.sectors, sectorCount + 1);
}

}  // namespace

void World_Start(WorldGen* gen, const WorldSettings* settings, bool scenario, uint64_t seed) {
  std::memset(gen, 0, sizeof *gen);
  gen->settings = Clamped(settings);
  const WorldSettings& s = gen->settings;
  Random_Seed(&gen->random, seed, kWorldStream);
  gen->moveThreshold = Random_Threshold(s.move);
  gen->despawnThreshold = Random_Threshold(s.despawn);
  gen->wallThreshold = Random_Threshold(s.wallChange);
  gen->sectorThreshold = Random_Threshold(s.sectorChange);
  gen->spawnPerTick = std::llround(s.spawn * s.sprites * 65536.0);
  gen->roomsPerRow = 1;
  while (gen->roomsPerRow * gen->roomsPerRow < s.sectors) {
    ++gen->roomsPerRow;
  }
  Game_ClearWorld();
  if (scenario) {
    BuildScenarioWorld(gen);
  } else {
    BuildWorld(gen);
  }
}

void World_Step(WorldGen* gen) {
  WorldStepCounts& last = gen->last;
  last = {};
  Random* r = &gen->random;

  // Despawns and moves in slot order; the free slots, those just freed included, are gathered
  // on the way for the spawns.
  gen->freeCount = 0;
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    if (gameSprites[i].statnum == STATNUM_FREE) {
      gen->freeSlots[gen->freeCount++] = static_cast<int16_t>(i);
    } else if (gen->despawnThreshold != 0 && Random_Chance(r, gen->despawnThreshold)) {
      Game_DeleteSprite(i);
      gen->freeSlots[gen->freeCount++] = static_cast<int16_t>(i);
      ++last.despawned;
    } else if (gen->moveThreshold != 0 && Random_Chance(r, gen->moveThreshold)) {
      Move(gen, i);
      ++last.moved;
    }
  }

  // Spawns: the whole part of what is due; what no free slot can take is not carried over.
  gen->spawnCarry += gen->spawnPerTick;
  const int64_t tDue = gen->spawnCarry >> 16;
  gen->spawnCarry &= 0xFFFF;
  const int32_t cSpawns = static_cast<int32_t>(std::min<int64_t>(tDue, gen->freeCount));
  for (int32_t i = 0; i < cSpawns; ++i) {
    Spawn(gen, TakeFreeSlot(gen));
  }
  last.spawned = cSpawns;

  if (gen->wallThreshold != 0) {
    for (int32_t i = 0; i < gen->settings.walls; ++i) {
      if (Random_Chance(r, gen->wallThreshold)) {
        ChangeWall(i);
        ++last.wallsChanged;
      }
    }
  }
  if (gen->sectorThreshold != 0) {
    for (int32_t i = 0; i < gen->settings.sectors; ++i) {
      if (Random_Chance(r, gen->sectorThreshold)) {
        ChangeSector(gen, i);
        ++last.sectorsChanged;
      }
    }
  }
  ++gen->tick;
}
