/*
 * Plays a fixed sequence of sprite inserts, deletes and field edits on the global world arrays and
 * captures the world into the snapshot bank along the way. The captured pairs then go through the
 * round trip one after another. All captures have to be taken before the first round trip, because
 * a round trip overwrites the world. The quiet variant sets up world and bank itself, so it can be
 * run repeatedly in one process.
 */
#include <skelvin/app/scenario.h>

#include <algorithm>
#include <bit>
#include <cstdio>

#include <skelvin/app/console.h>
#include <skelvin/app/round_trip.h>
#include <skelvin/world/capture_apply.h>

const GameActor defaultGameActor{};
const GameSpriteExt defaultGameSpriteExt{};
const GameSpriteSmooth defaultGameSpriteSmooth{};

int32_t actorIndexMap[MAXNETACTORS];

namespace {

bool IsSlot(int32_t slot) {
  return slot >= 0 && slot < MAXNETACTORS;
}

struct SpriteArgs {
  int16_t sectnum;
  int32_t x, y, z;
  int16_t picnum;
  int8_t shade;
  uint8_t xrepeat, yrepeat;
  int16_t ang, xvel, zvel, owner, statnum;
};

void Insert(int32_t slot, const SpriteArgs& a) {
  Game_InsertSprite(slot, a.sectnum, a.x, a.y, a.z, a.picnum, a.shade, a.xrepeat, a.yrepeat, a.ang,
                    a.xvel, a.zvel, a.owner, a.statnum);
}

// The arguments first, first + 1, ... first + 12, in argument order.
SpriteArgs CountingArgs(int16_t first) {
  // CountingArgs(10) gives sectnum 10, x 11, y 12, z 13 and so on up to owner 21 and statnum 22.
  // Each call uses up 13 numbers, so the runs from 30 and 43 adjoin without sharing a value.
  const auto at = [first](int n) { return static_cast<int16_t>(first + n); };
  return {at(0),
          at(1),
          at(2),
          at(3),
          at(4),
          static_cast<int8_t>(at(5)),
          static_cast<uint8_t>(at(6)),
          static_cast<uint8_t>(at(7)),
          at(8),
          at(9),
          at(10),
          at(11),
          at(12)};
}

}  // namespace

void Game_DeleteSprite(int32_t slot) {
  if (IsSlot(slot)) {
    gameSprites[slot].statnum = STATNUM_FREE;
  }
  --spriteCount;
}

void Game_InsertSprite(int32_t slot, int16_t sectnum, int32_t x, int32_t y, int32_t z,
                       int16_t picnum, int8_t shade, uint8_t xrepeat, uint8_t yrepeat, int16_t ang,
                       int16_t xvel, int16_t zvel, int16_t owner, int16_t statnum) {
  if (IsSlot(slot)) {
    // Fields without a parameter, such as yvel, come from this fresh sprite, so nothing of the
    // slot's former sprite survives.
    GameSprite spr_temp{};
    spr_temp.sectnum = sectnum;
    spr_temp.x = x;
    spr_temp.y = y;
    spr_temp.z = z;
    spr_temp.picnum = picnum;
    spr_temp.shade = shade;
    spr_temp.xrepeat = xrepeat;
    spr_temp.yrepeat = yrepeat;
    spr_temp.ang = ang;
    spr_temp.xvel = xvel;
    spr_temp.zvel = zvel;
    spr_temp.owner = owner;
    spr_temp.statnum = statnum;
    gameSprites[slot] = spr_temp;

    GameActor& actor = gameActors[slot];
    actor = defaultGameActor;
    actor.bpos_x = gameSprites[slot].x;
    actor.bpos_y = gameSprites[slot].y;
    actor.bpos_z = gameSprites[slot].z;
    // Read after the stores above: an owner equal to the slot sees the new sprite.
    if (IsSlot(owner)) {
      actor.picnum = gameSprites[owner].picnum;
      actor.floorz = gameActors[owner].floorz;
      actor.ceilingz = gameActors[owner].ceilingz;
    }
    actor.localshort = -1;
    actor.extra = -1;
    actor.actorstayput = -1;
    actor.owner = owner;
    gameSpriteExts[slot] = defaultGameSpriteExt;
    gameSpriteSmooths[slot] = defaultGameSpriteSmooth;
  }
  ++spriteCount;
}

void Net_ClearActorIndexMap() {
  std::fill(std::begin(actorIndexMap), std::end(actorIndexMap), NETINDEX_STOP);
}

void Net_BuildActorIndexMap(const NetSnapshot* snapshot) {
  Net_ClearActorIndexMap();
  // Positions from the count onwards keep NETINDEX_STOP. The minimum keeps a count above
  // MAXNETACTORS from running past both arrays.
  for (int32_t i = 0; i < std::min(snapshot->count, MAXNETACTORS); ++i) {
    actorIndexMap[i] = snapshot->actors[i].netIndex;
  }
}

// Starting from the 25 sprites of Game_InitWorld, the five captures hold a spriteCount of 25, 24,
// 23, 22 and 24. Slots freed in one capture and refilled in a later one make the pairs cover
// sprites that appear, vanish and change.
void Scenario_Run() {
  NetSnapshot* snapshots = snapshotBank;

  Net_CaptureSnapshot(&snapshots[0]);
  Game_DeleteSprite(0);
  Net_CaptureSnapshot(&snapshots[1]);

  Insert(0, CountingArgs(10));
  gameActors[1].t_data[0] = 23;
  gameSpriteSmooths[1].smoothduration = 2.0f;
  gameSpriteSmooths[1].smoothduration = std::bit_cast<float>(0x42F6E666u);  // 123.45
  Game_DeleteSprite(2);
  gameSpriteSmooths[3].mdsmooth = 24;
  gameSpriteSmooths[3].smoothduration = 0.0f;
  Game_DeleteSprite(5);
  Net_CaptureSnapshot(&snapshots[2]);

  Game_DeleteSprite(0);
  Game_DeleteSprite(1);
  Insert(2, CountingArgs(30));
  Game_DeleteSprite(4);
  Insert(5, CountingArgs(43));
  Net_CaptureSnapshot(&snapshots[3]);

  Insert(0, CountingArgs(60));
  Insert(1, CountingArgs(73));
  GameSprite& sprite2 = gameSprites[2];
  sprite2.x = 90;
  sprite2.y = 91;
  sprite2.z = 92;
  sprite2.sectnum = 93;
  sprite2.xvel = 94;
  sprite2.yvel = 95;
  gameSpriteSmooths[2].smoothduration = 75.75f;
  gameSprites[5].x = 0;
  gameSpriteExts[5].offset_x = 0;
  gameSpriteExts[5].offset_y = -20;
  gameActors[5].ang = -5;
  gameActors[5].flags = 128;
  gameSpriteSmooths[5].smoothduration = std::bit_cast<float>(0x44E11BC3u);  // 1800.8676
  Net_CaptureSnapshot(&snapshots[4]);

  for (const auto& [from, to] : scenarioPairs) {
    std::printf("\nGoing from snap %d to snap %d\n", from, to);
    Net_RoundTrip(&snapshots[from], &snapshots[to]);
  }
}

bool Scenario_RunQuietly() {
  // Redirected before anything is touched, so a false result leaves world and bank as they were.
  const int console = Console_Silence();
  if (console < 0) {
    return false;
  }
  // Game_InitWorld resets only the counts and statnums, and the fill skips fields such as shade.
  // Without this clearing, values from an earlier run would stay in the world.
  Game_ClearWorld();
  Net_ResetSnapshotBank();
  Game_InitWorld();
  Game_FillWorld(100);
  Scenario_Run();
  Console_Restore(console);
  return true;
}
