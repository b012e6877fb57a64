#pragma once

#include <cstdint>

// The game's world as the net code sees it: six fixed record types, their global arrays, the
// counts and the limits. The net code copies the fields and never interprets them, except the
// sprite status that marks a free slot.

inline constexpr int32_t MAXWALLS = 16384;
inline constexpr int32_t MAXSECTORS = 4096;
inline constexpr int32_t MAXNETACTORS = 16384;  // sprite slots, and actor entries of a snapshot
inline constexpr int16_t STATNUM_FREE = 1023;   // a sprite's statnum that marks its slot free

struct GameWall {
  int32_t x;
  int32_t y;
  int16_t point2;
  int16_t nextwall;
  int16_t nextsector;
  int16_t cstat;
  int16_t picnum;
  int16_t overpicnum;
  int8_t shade;
  int8_t pal;
  int8_t xrepeat;
  int8_t yrepeat;
  int8_t xpanning;
  int8_t ypanning;
  int16_t lotag;
  int16_t hitag;
  int16_t extra;
};

struct GameSector {
  int16_t wallptr;
  int16_t wallnum;
  int32_t ceilingz;
  int32_t floorz;
  int16_t ceilingstat;
  int16_t floorstat;
  int16_t ceilingpicnum;
  int16_t ceilingheinum;
  int8_t ceilingshade;
  int8_t ceilingpal;
  int8_t ceilingxpanning;
  int8_t ceilingypanning;
  int16_t floorpicnum;
  int16_t floorheinum;
  int8_t floorshade;
  int8_t floorpal;
  int8_t floorxpanning;
  int8_t floorypanning;
  int8_t visibility;
  int8_t fogpal;
  int16_t lotag;
  int16_t hitag;
  int16_t extra;
};

struct GameSprite {
  int32_t x;
  int32_t y;
  int32_t z;
  uint16_t cstat;
  int16_t picnum;
  int8_t shade;
  uint8_t pal;
  uint8_t clipdist;
  uint8_t blend;
  uint8_t xrepeat;
  uint8_t yrepeat;
  int8_t xoffset;
  int8_t yoffset;
  int16_t sectnum;
  int16_t statnum;
  int16_t ang;
  int16_t owner;
  int16_t xvel;
  int16_t yvel;
  int16_t zvel;
  uint16_t lotag;
  uint16_t hitag;
  int16_t extra;
};

struct GameActor {
  int32_t t_data[10];
  int32_t flags;
  int32_t bpos_x;
  int32_t bpos_y;
  int32_t bpos_z;
  int32_t floorz;
  int32_t ceilingz;
  int32_t lastvx;
  int32_t lastvy;
  int32_t lasttransport;
  int16_t picnum;
  int16_t ang;
  int16_t extra;
  int16_t owner;
  int16_t movflag;
  int16_t tempang;
  int16_t timetosleep;
  int16_t actorstayput;
  int16_t dispicnum;
  int16_t shootzvel_;
  int16_t cgg;
  int16_t localshort;     // game-only: never carried by the net code
  uint8_t localdata[28];  // game-only
};

struct GameSpriteExt {
  int32_t mdanimtims;
  int16_t mdanimcur;
  int16_t angoff;
  int16_t pitch;
  int16_t roll;
  int32_t offset_x;
  int32_t offset_y;
  int32_t offset_z;
  uint8_t flags;
  uint8_t xpanning;
  uint8_t ypanning;
  float alpha;
  uint8_t localdata[8];  // game-only
};

struct GameSpriteSmooth {
  float smoothduration;
  int16_t mdcurframe;
  int16_t mdoldframe;
  int16_t mdsmooth;
};

// A sprite slot i is the four records at index i of the sprite arrays; it is free when its
// sprite's statnum is STATNUM_FREE.
extern GameWall gameWalls[MAXWALLS];
extern GameSector gameSectors[MAXSECTORS];
extern GameSprite gameSprites[MAXNETACTORS];
extern GameActor gameActors[MAXNETACTORS];
extern GameSpriteExt gameSpriteExts[MAXNETACTORS];
extern GameSpriteSmooth gameSpriteSmooths[MAXNETACTORS];

// wallCount and sectorCount are the highest indexes covered (inclusive); spriteCount is the
// number of live sprites.
extern int32_t wallCount;
extern int32_t sectorCount;
extern int32_t spriteCount;

// How many entries of an array of `size` a count of entries covers: the count kept within 0 to
// size. A highest index i covers i + 1 entries.
constexpr int32_t Net_EntriesCovered(int64_t count, int32_t size) {
  return count < 0 ? 0 : count > size ? size : static_cast<int32_t>(count);
}

// Puts every world array and count back to its start-up state: all zero.
void Game_ClearWorld();
