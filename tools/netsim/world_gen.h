#pragma once

#include <cstdint>

#include <skelvin/world/world.h>

#include "tools/netsim/random.h"

// The server's world evolution for the network simulator: a seeded generator that builds a world
// in the game's global arrays and changes it tick by tick (sprites move, spawn and despawn; doors
// move walls and ceilings; lights change shades). The same settings and seed give the same world
// and the same steps on every build: every decision compares integers.

struct WorldSettings {
  int32_t walls;      // walls 0 .. walls - 1 exist (wallCount = walls - 1; 0 walls -> wallCount 0,
  int32_t sectors;    //   as the scenario has it); likewise sectors. At most MAXWALLS / MAXSECTORS.
  int32_t sprites;    // live sprites at the start, 0 .. MAXNETACTORS
  double move;        // per tick, each live sprite moves with this chance (position, angle, speed)
  double spawn;       // per tick, spawn × sprites new sprites are expected (fewer when no slot is
                      //   free); the fraction carries over to later ticks
  double despawn;     // per tick, each live sprite despawns with this chance; spawn == despawn
                      //   keeps the live count near `sprites`
  double wallChange;  // per tick, each existing wall changes with this chance (doors: a
                      //   coordinate, panning)
  double sectorChange;  // per tick, each existing sector changes with this chance (lights:
                        //   shade, visibility; doors: ceilingz)
};

struct WorldPreset {
  const char* name;
  const char* about;
  WorldSettings settings;
  bool scenario;  // start from skelvin's scenario world: pass it to World_Start
};

// "scenario" (skelvin's own scenario world, then evolved), "empty", "arena", "city", "full" and
// "storm"; World_FindPreset gives nullptr for an unknown name.
extern const WorldPreset worldPresets[];
extern const int32_t worldPresetCount;
const WorldPreset* World_FindPreset(const char* name);

// What one step did.
struct WorldStepCounts {
  int32_t moved, spawned, despawned, wallsChanged, sectorsChanged;
};

struct WorldGen {
  WorldSettings settings;  // as used: counts clamped to the limits, shares to 0..1
  Random random;
  int64_t tick;  // steps taken
  uint32_t moveThreshold, despawnThreshold, wallThreshold, sectorThreshold;
  int64_t spawnPerTick;  // expected spawns per tick in 1/65536 sprite
  int64_t spawnCarry;    // the fraction not yet spawned, same unit
  int32_t roomsPerRow;   // sectors are square rooms in a grid this many wide
  WorldStepCounts last;  // the latest step
  int32_t freeCount;     // scratch of World_Step: the free slots
  int16_t freeSlots[MAXNETACTORS];
};

// Clears the world (Game_ClearWorld) and builds it from the settings. With `scenario` it runs
// skelvin's scenario instead (Scenario_RunQuietly, which also overwrites snapshotBank and
// resultSnapshot: call it before the bank is in use) and keeps the world that leaves; the
// settings then give only the evolution, and `sprites` the live count that spawns aim at.
void World_Start(WorldGen* gen, const WorldSettings* settings, bool scenario, uint64_t seed);

// One tick of evolution on the global arrays; the caller captures afterwards. Keeps spriteCount
// equal to the number of live slots.
void World_Step(WorldGen* gen);
