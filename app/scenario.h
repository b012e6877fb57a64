#pragma once

#include <cstdint>

#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>

// The top of skelvin: the game-side changes of the test scenario and the scenario itself.

// Templates copied into a slot's records on insert; all zero.
extern const GameActor defaultGameActor;
extern const GameSpriteExt defaultGameSpriteExt;
extern const GameSpriteSmooth defaultGameSpriteSmooth;

// List position to net index, filled by Net_BuildActorIndexMap.
extern int32_t actorIndexMap[MAXNETACTORS];

// Frees a sprite slot and counts one sprite less. Nothing else of the slot changes.
void Game_DeleteSprite(int32_t slot);

// Stores a new sprite into a slot, with cleared actor, extension and smoothing records; an owner
// slot in range lends its sprite's picnum and its actor's floorz and ceilingz.
void Game_InsertSprite(int32_t slot, int16_t sectnum, int32_t x, int32_t y, int32_t z,
                       int16_t picnum, int8_t shade, uint8_t xrepeat, uint8_t yrepeat, int16_t ang,
                       int16_t xvel, int16_t zvel, int16_t owner, int16_t statnum);

void Net_ClearActorIndexMap();
void Net_BuildActorIndexMap(const NetSnapshot* snapshot);

// The scenario's captures go into bank entries 0 to SCENARIO_SNAPSHOTS - 1.
inline constexpr int32_t SCENARIO_SNAPSHOTS = 5;

// Two bank entries of the scenario, round-tripped from `from` to `to`.
struct ScenarioPair {
  int32_t from;
  int32_t to;
};

// The ten ordered pairs of the captures, lower number first, in the order they are round-tripped.
inline constexpr ScenarioPair scenarioPairs[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                                 {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

// Captures five snapshots while inserting, deleting and editing sprites, then round-trips each
// of the pairs.
void Scenario_Run();

// skelvin's whole run from the start-up state of the world, with its console output discarded:
// clears the world arrays, resets the bank, sets up and fills the world, runs the scenario.
// Afterwards the bank holds the scenario's captures and the world is that of the last capture.
// Returns false, having run nothing, when standard output cannot be redirected.
bool Scenario_RunQuietly();
