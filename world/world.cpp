/*
 * Holds the storage for the world's shared arrays and counts, and zeroes it all in place.
 */
#include <skelvin/world/world.h>

#include <cstring>

GameWall gameWalls[MAXWALLS];
GameSector gameSectors[MAXSECTORS];
GameSprite gameSprites[MAXNETACTORS];
GameActor gameActors[MAXNETACTORS];
GameSpriteExt gameSpriteExts[MAXNETACTORS];
GameSpriteSmooth gameSpriteSmooths[MAXNETACTORS];

int32_t wallCount;
int32_t sectorCount;
int32_t spriteCount;

void Game_ClearWorld() {
  std::memset(gameWalls, 0, sizeof gameWalls);
  std::memset(gameSectors, 0, sizeof gameSectors);
  // Zero is not STATNUM_FREE (1023), so no slot is marked free after this.
  std::memset(gameSprites, 0, sizeof gameSprites);
  std::memset(gameActors, 0, sizeof gameActors);
  std::memset(gameSpriteExts, 0, sizeof gameSpriteExts);
  std::memset(gameSpriteSmooths, 0, sizeof gameSpriteSmooths);
  // As an inclusive highest index, 0 still covers one entry, wall 0.
  wallCount = 0;
  sectorCount = 0;
  spriteCount = 0;
}
