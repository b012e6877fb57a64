#include <skelvin/app/round_trip.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <skelvin/codec/world_update.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/field_lists.h>
#include <skelvin/world/world.h>

NetSnapshot snapshotBank[MAXSNAPSHOTS];
NetSnapshot resultSnapshot;
uint8_t worldUpdateBytes[MAXUPDATEBYTES];

namespace {

// The fractions added to the two float fields of the fill.
constexpr float ALPHA_FRACTION = std::bit_cast<float>(0x3F5E1681u);
constexpr float SMOOTH_FRACTION = std::bit_cast<float>(0x3E386079u);
static_assert(ALPHA_FRACTION == 0.8675309f && SMOOTH_FRACTION == 0.18005551f);

// Hands out base + 1, base + 2, ... to the fields of one record run, each stored in its field's
// width. Float fields take their place in the run but are set on their own.
class FillRun {
 public:
  explicit FillRun(int64_t base) : next_(base) {}

  template <typename Field>
  void operator()(Field& field) {
    ++next_;
    if constexpr (!std::is_same_v<Field, float>) {
      field = static_cast<Field>(next_);
    }
  }

 private:
  int64_t next_;
};

void FillWall(GameWall& wall, FillRun run) {
#define FILL_WALL_FIELD(name) run(wall.name);
  NET_WALL_FIELDS(FILL_WALL_FIELD)
#undef FILL_WALL_FIELD
}

void FillSector(GameSector& sector, FillRun run) {
#define FILL_SECTOR_FIELD(name) run(sector.name);
  NET_SECTOR_FIELDS(FILL_SECTOR_FIELD)
#undef FILL_SECTOR_FIELD
}

// The sprite fields that take part in the fill, in order; shade, xoffset and yoffset do not.
// clang-format off
#define FILLED_SPRITE_FIELDS(FIELD)  \
  FIELD(x)                           \
  FIELD(y)                           \
  FIELD(z)                           \
  FIELD(cstat)                       \
  FIELD(picnum)                      \
  FIELD(pal)                         \
  FIELD(clipdist)                    \
  FIELD(blend)                       \
  FIELD(xrepeat)                     \
  FIELD(yrepeat)                     \
  FIELD(sectnum)                     \
  FIELD(statnum)                     \
  FIELD(ang)                         \
  FIELD(owner)                       \
  FIELD(xvel)                        \
  FIELD(yvel)                        \
  FIELD(zvel)                        \
  FIELD(lotag)                       \
  FIELD(hitag)                       \
  FIELD(extra)
// clang-format on

// One slot is a run of 66 values over its actor, sprite, extension and smoothing records.
void FillSlot(int32_t slot, int32_t base) {
  FillRun run(int64_t{base} + 2 + 10 * int64_t{slot});
#define FILL_ACTOR_FIELD(net, game) run(gameActors[slot].game);
#define FILL_SPRITE_FIELD(name) run(gameSprites[slot].name);
#define FILL_EXT_FIELD(net, game) run(gameSpriteExts[slot].game);
#define FILL_SMOOTH_FIELD(net, game) run(gameSpriteSmooths[slot].game);
  NET_ACTOR_FIELDS_OF_ACTOR(FILL_ACTOR_FIELD)
  FILLED_SPRITE_FIELDS(FILL_SPRITE_FIELD)
  NET_ACTOR_FIELDS_OF_SPRITE_EXT(FILL_EXT_FIELD)
  NET_ACTOR_FIELDS_OF_SPRITE_SMOOTH(FILL_SMOOTH_FIELD)
#undef FILL_ACTOR_FIELD
#undef FILL_SPRITE_FIELD
#undef FILL_EXT_FIELD
#undef FILL_SMOOTH_FIELD

  // Single precision, left to right, from the two integers converted separately.
  const auto first = static_cast<float>(int64_t{base} + 2);
  gameSpriteExts[slot].alpha = first + static_cast<float>(10 * slot + 62) + ALPHA_FRACTION;
  gameSpriteSmooths[slot].smoothduration =
      first + static_cast<float>(10 * slot + 63) + SMOOTH_FRACTION;
}

}  // namespace

void Net_ResetSnapshotBank() {
  for (NetSnapshot& snapshot : snapshotBank) {
    Net_ResetSnapshot(&snapshot);
  }
}

void Game_InitWorld() {
  spriteCount = 25;
  wallCount = 0;
  sectorCount = 0;
  for (GameSprite& sprite : gameSprites) {
    sprite.statnum = STATNUM_FREE;
  }
}

void Game_FillWorld(int32_t base) {
  for (int32_t i = 0; i < Net_EntriesCovered(wallCount, MAXWALLS); ++i) {
    FillWall(gameWalls[i], FillRun(int64_t{base} + 10 * int64_t{i}));
  }
  for (int32_t i = 0; i < Net_EntriesCovered(sectorCount, MAXSECTORS); ++i) {
    FillSector(gameSectors[i], FillRun(int64_t{base} + 1 + 10 * int64_t{i}));
  }
  for (int32_t i = 0; i < Net_EntriesCovered(spriteCount, MAXNETACTORS); ++i) {
    FillSlot(i, base);
  }
}

void Net_RoundTrip(const NetSnapshot* from, const NetSnapshot* to) {
  Net_ResetSnapshot(&resultSnapshot);
  Game_FillWorld(30);  // the world no longer holds either snapshot
  std::memset(worldUpdateBytes, 0, sizeof worldUpdateBytes);
  NetBuffer tBuffer;
  NetBuffer_Init(&tBuffer, worldUpdateBytes, MAXUPDATEBYTES);
  Net_WriteWorldUpdate(&tBuffer, from, to);
  tBuffer.bitOffset = 0;

  std::printf("\nRolling back to 'from' snapshot\n");
  Net_CopySnapshotToGameArrays(from);
  Net_ParseWorldUpdate(&tBuffer, from, &resultSnapshot);
  std::printf("\nGoing to 'To' snapshot\n");
  Net_CopySnapshotToGameArrays(&resultSnapshot);
}

void Net_CaptureAndRoundTrip([[maybe_unused]] NetBuffer* buffer) {
  // The update goes through a buffer of its own over worldUpdateBytes, which always has room for
  // it; the caller's buffer may never have been set up.
  NetBuffer tBuffer;
  NetBuffer_Init(&tBuffer, worldUpdateBytes, MAXUPDATEBYTES);

  Net_CaptureSnapshot(&snapshotBank[0]);
  if (spriteCount > 0 && spriteCount <= MAXNETACTORS) {
    gameSprites[spriteCount - 1].statnum = STATNUM_FREE;
  }
  --spriteCount;
  Net_CaptureSnapshot(&snapshotBank[1]);
  Net_WriteWorldUpdate(&tBuffer, &snapshotBank[0], &snapshotBank[1]);
  tBuffer.bitOffset = 0;
  Game_FillWorld(30);
  Net_ParseWorldUpdate(&tBuffer, &snapshotBank[0], &snapshotBank[2]);
  Net_CopySnapshotToGameArrays(&snapshotBank[2]);
}
