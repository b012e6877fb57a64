#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <skelvin/world/world.h>

// A small world for the delivery tests: a few walls and sectors, every sprite slot free but the
// first `live`, and a step that moves sprites, frees one and fills a free slot again (which keeps
// the stale records of the slot's previous sprite, as the game does).
namespace delivery_world {

inline void Build(int32_t live) {
  Game_ClearWorld();
  wallCount = 3;
  sectorCount = 1;
  for (int32_t i = 0; i <= wallCount; ++i) {
    gameWalls[i].x = 100 * i;
    gameWalls[i].shade = static_cast<int8_t>(-3 - i);  // sign-extended by capture
    gameWalls[i].point2 = static_cast<int16_t>(i + 1);
  }
  gameSectors[0].ceilingz = -4096;
  gameSectors[1].floorpal = static_cast<int8_t>(-1);
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    gameSprites[i].statnum = STATNUM_FREE;
  }
  for (int32_t i = 0; i < live; ++i) {
    gameSprites[i].statnum = static_cast<int16_t>(i % 5);
    gameSprites[i].x = 1000 + i;
    gameSprites[i].picnum = static_cast<int16_t>(7 + i);
    gameSprites[i].shade = static_cast<int8_t>(-i);
    gameSpriteExts[i].alpha = i % 2 == 0 ? -0.0f : 0.5f;
    gameActors[i].t_data[0] = -i;
  }
  spriteCount = live;
}

// One tick of change, the same for the same tick number.
inline void Step(uint32_t tick, int32_t live) {
  for (int32_t i = 0; i < live; ++i) {
    if (gameSprites[i].statnum != STATNUM_FREE && (i + tick) % 3 == 0) {
      gameSprites[i].x += static_cast<int32_t>(tick % 7) - 3;
      gameSprites[i].ang = static_cast<int16_t>((tick * 13 + i) % 2048);
    }
  }
  // Every fourth tick one sprite goes and comes back on the next: its slot keeps stale records.
  const int32_t slot = static_cast<int32_t>(tick / 4) % live;
  if (tick % 4 == 0) {
    gameSprites[slot].statnum = STATNUM_FREE;
  } else if (tick % 4 == 1 && gameSprites[slot].statnum == STATNUM_FREE) {
    gameSprites[slot].statnum = 2;
    gameSprites[slot].z = static_cast<int32_t>(tick);
  }
  if (tick % 5 == 0) {
    gameWalls[1].x += 8;
    gameSectors[1].ceilingz -= 16;
  }
}

}  // namespace delivery_world
