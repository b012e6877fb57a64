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

// Captures five snapshots while inserting, deleting and editing sprites, then round-trips each
// of their ten ordered pairs, lower number first.
void Scenario_Run();
