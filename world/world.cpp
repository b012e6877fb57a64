#include "world/world.h"

GameWall gameWalls[MAXWALLS];
GameSector gameSectors[MAXSECTORS];
GameSprite gameSprites[MAXNETACTORS];
GameActor gameActors[MAXNETACTORS];
GameSpriteExt gameSpriteExts[MAXNETACTORS];
GameSpriteSmooth gameSpriteSmooths[MAXNETACTORS];

int32_t wallCount;
int32_t sectorCount;
int32_t spriteCount;
