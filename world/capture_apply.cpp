/*
 * Moves world state between the game's global arrays and a NetSnapshot, in both directions.
 * Capture runs the counted walls and sectors and then every sprite slot through per-record copies,
 * whose assignments are expanded from the shared field lists; Widen turns each field into a 32-bit
 * word. Apply runs the mirrored copies, with Narrow cutting words back to the field's type. A
 * sprite slot is spread over four game arrays but is one NetActor, so the slot copies gather or
 * scatter its four parts. The snapshot records no wall or sector count, so both directions rely on
 * the current wallCount and sectorCount.
 */
#include <skelvin/world/capture_apply.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include <skelvin/net/net_error.h>

namespace {

// Game to net: the game field's type decides between sign and zero extension.
template <typename Game>
int32_t Widen(Game value) {
  // A numeric conversion would drop the fraction: 0.5f has to travel as 0x3F000000, not as 0.
  if constexpr (std::is_same_v<Game, float>) {
    return std::bit_cast<int32_t>(value);
  } else {
    // An int8_t of -1 becomes -1 (all 32 bits set), while a uint8_t of 255 stays 255.
    return static_cast<int32_t>(value);
  }
}

// Net to game: narrow fields keep the word's low bits, floats its bit pattern.
template <typename Game>
void Narrow(int32_t word, Game& field) {
  if constexpr (std::is_same_v<Game, float>) {
    field = std::bit_cast<float>(word);
  } else {
    // This undoes Widen for both signs: the word -1 gives -1 in an int8_t, and 255 gives 255 in a
    // uint8_t. A word too large for the field loses its high bits, so 0x1FF stored in a uint8_t
    // becomes 0xFF.
    field = static_cast<Game>(word);
  }
}

bool BothPresent(const void* from, const void* to) {
  return from != nullptr && to != nullptr;
}

// Captures records 0 to `count` of a game array into the net array of the same size, asserting
// every index against the size first; returns how many were captured.
template <typename Game, typename Net, size_t Size, typename Copy>
int32_t CaptureCounted(const Game (&game)[Size], Net* net, int32_t count, const char* assertion,
                       Copy copy) {
  constexpr auto size = static_cast<int32_t>(Size);
  int32_t tGameIndex = 0;
  // `count` is the highest index, not a number of records, hence `<=`. A count of 4 copies records
  // 0 to 4 and returns 5, 0 still copies one record, and -1 copies none and returns 0.
  for (; tGameIndex <= count; ++tGameIndex) {
    NET_ASSERT_AS(NET_UNIT_NETSTUB, tGameIndex < size, assertion);
    // Tested apart from the assertion, so that the copy stays inside both arrays even when the
    // assertion lets execution go on. A count of Size or more then captures Size records and
    // returns Size.
    if (tGameIndex >= size) {
      break;
    }
    copy(&game[tGameIndex], &net[tGameIndex], static_cast<uint16_t>(tGameIndex));
  }
  return tGameIndex;
}

// Sets net records [first, Size) to zero; `first` may be Size.
template <typename Net, size_t Size>
void ZeroFrom(Net (&records)[Size], int32_t first) {
  // `first` must lie in 0 to Size, or the unsigned subtraction wraps to a huge length.
  // CaptureCounted returns only such values; at Size the length is 0 and nothing is written.
  std::memset(records + first, 0, sizeof(Net) * (Size - static_cast<size_t>(first)));
}

}  // namespace

// These macros paste the record names in as they stand, so each copy function below must name its
// parameters exactly as the wrapper macros spell them (iWall, qWall, iSprSmooth and so on).
#define GAME_TO_NET_WORD(iRecord, qRecord, net, game) qRecord->net = Widen(iRecord->game);
#define NET_TO_GAME_FIELD(iRecord, qRecord, net, game) Narrow(iRecord->net, qRecord->game);

// Expands one copy per listed field, between the named source and destination records.
#define WALL_TO_NET(name) GAME_TO_NET_WORD(iWall, qWall, name, name)
#define SECTOR_TO_NET(name) GAME_TO_NET_WORD(iSector, qSector, name, name)
#define SPRITE_TO_NET(net, game) GAME_TO_NET_WORD(iSprite, qActor, net, game)
#define ACTOR_TO_NET(net, game) GAME_TO_NET_WORD(iActor, qActor, net, game)
#define SPRITE_EXT_TO_NET(net, game) GAME_TO_NET_WORD(iSpriteExt, qActor, net, game)
#define SPRITE_SMOOTH_TO_NET(net, game) GAME_TO_NET_WORD(iSprSmooth, qActor, net, game)
#define WALL_TO_GAME(name) NET_TO_GAME_FIELD(iWall, qWall, name, name)
#define SECTOR_TO_GAME(name) NET_TO_GAME_FIELD(iSector, qSector, name, name)
#define SPRITE_TO_GAME(net, game) NET_TO_GAME_FIELD(iActor, qSprite, net, game)
#define ACTOR_TO_GAME(net, game) NET_TO_GAME_FIELD(iActor, qActor, net, game)
#define SPRITE_EXT_TO_GAME(net, game) NET_TO_GAME_FIELD(iActor, qSprExt, net, game)
#define SPRITE_SMOOTH_TO_GAME(net, game) NET_TO_GAME_FIELD(iActor, qSprSmooth, net, game)

// Asserts both record pointers by name and leaves the copy when one is missing.
#define NET_REQUIRE_RECORDS(iRecord, qRecord) \
  NET_ASSERT(iRecord);                        \
  NET_ASSERT(qRecord);                        \
  if (!BothPresent(iRecord, qRecord)) {       \
    return;                                   \
  }

void Net_CopyGameWallToNetWall(const GameWall* iWall, NetWall* qWall, uint16_t netIndex) {
  NET_REQUIRE_RECORDS(iWall, qWall);
  // The field list leaves out netIndex, which has no counterpart in the game record, so it is set
  // separately.
  NET_WALL_FIELDS(WALL_TO_NET)
  qWall->netIndex = netIndex;
}

void Net_CopyGameSectorToNetSector(const GameSector* iSector, NetSector* qSector,
                                   uint16_t netIndex) {
  NET_REQUIRE_RECORDS(iSector, qSector);
  NET_SECTOR_FIELDS(SECTOR_TO_NET)
  qSector->netIndex = netIndex;
}

// Writes only the sprite's rows of the entry. The other rows and netIndex keep their values, so a
// complete entry needs all four part copies.
void Net_CopyGameSpriteToNetActor(const GameSprite* iSprite, NetActor* qActor) {
  NET_REQUIRE_RECORDS(iSprite, qActor);
  NET_ACTOR_FIELDS_OF_SPRITE(SPRITE_TO_NET)
}

void Net_CopyGameActorToNetActor(const GameActor* iActor, NetActor* qActor) {
  NET_REQUIRE_RECORDS(iActor, qActor);
  NET_ACTOR_FIELDS_OF_ACTOR(ACTOR_TO_NET)
}

void Net_CopyGameSpriteExtToNetActor(const GameSpriteExt* iSpriteExt, NetActor* qActor) {
  NET_REQUIRE_RECORDS(iSpriteExt, qActor);
  NET_ACTOR_FIELDS_OF_SPRITE_EXT(SPRITE_EXT_TO_NET)
}

void Net_CopyGameSpriteSmoothToNetActor(const GameSpriteSmooth* iSprSmooth, NetActor* qActor) {
  NET_REQUIRE_RECORDS(iSprSmooth, qActor);
  NET_ACTOR_FIELDS_OF_SPRITE_SMOOTH(SPRITE_SMOOTH_TO_NET)
}

// The four parts fill disjoint rows, so their order does not matter. A missing source is asserted
// and leaves its rows in the entry as they were.
void Net_CopyGameSlotToNetActor(int32_t netIndex, const GameSprite* iSprite,
                                const GameActor* iActor, const GameSpriteExt* iSpriteExt,
                                const GameSpriteSmooth* iSprSmooth, NetActor* qActor) {
  Net_CopyGameSpriteToNetActor(iSprite, qActor);
  Net_CopyGameActorToNetActor(iActor, qActor);
  Net_CopyGameSpriteExtToNetActor(iSpriteExt, qActor);
  Net_CopyGameSpriteSmoothToNetActor(iSprSmooth, qActor);
  // The part copies each return on a null entry, but this function carries on after them and needs
  // its own test before the write.
  if (qActor != nullptr) {
    qActor->netIndex = netIndex;
  }
}

void Net_CopyNetWallToGameWall(const NetWall* iWall, GameWall* qWall) {
  NET_REQUIRE_RECORDS(iWall, qWall);
  NET_WALL_FIELDS(WALL_TO_GAME)
}

void Net_CopyNetSectorToGameSector(const NetSector* iSector, GameSector* qSector) {
  NET_REQUIRE_RECORDS(iSector, qSector);
  NET_SECTOR_FIELDS(SECTOR_TO_GAME)
}

void Net_CopyNetActorToGameSprite(const NetActor* iActor, GameSprite* qSprite) {
  NET_REQUIRE_RECORDS(iActor, qSprite);
  NET_ACTOR_FIELDS_OF_SPRITE(SPRITE_TO_GAME)
}

void Net_CopyNetActorToGameActor(const NetActor* iActor, GameActor* qActor) {
  NET_REQUIRE_RECORDS(iActor, qActor);
  NET_ACTOR_FIELDS_OF_ACTOR(ACTOR_TO_GAME)
}

void Net_CopyNetActorToGameSpriteExt(const NetActor* iActor, GameSpriteExt* qSprExt) {
  NET_REQUIRE_RECORDS(iActor, qSprExt);
  NET_ACTOR_FIELDS_OF_SPRITE_EXT(SPRITE_EXT_TO_GAME)
}

void Net_CopyNetActorToGameSpriteSmooth(const NetActor* iActor, GameSpriteSmooth* qSprSmooth) {
  NET_REQUIRE_RECORDS(iActor, qSprSmooth);
  NET_ACTOR_FIELDS_OF_SPRITE_SMOOTH(SPRITE_SMOOTH_TO_GAME)
}

// Scatters one entry over the four records of a slot. Each part checks its own destination, so a
// missing one skips that part alone.
void Net_CopyNetActorToGameSlot(const NetActor* iActor, GameSprite* qSprite, GameActor* qActor,
                                GameSpriteExt* qSprExt, GameSpriteSmooth* qSprSmooth) {
  Net_CopyNetActorToGameSprite(iActor, qSprite);
  Net_CopyNetActorToGameActor(iActor, qActor);
  Net_CopyNetActorToGameSpriteExt(iActor, qSprExt);
  Net_CopyNetActorToGameSpriteSmooth(iActor, qSprSmooth);
}

void Net_CaptureSnapshot(NetSnapshot* snapshot) {
  // The result is that of a reset followed by the copies. The copies overwrite every actor entry
  // and the counted walls and sectors whole, so only the records beyond those are reset.
  const int32_t walls = CaptureCounted(gameWalls, snapshot->walls, wallCount,
                                       "tGameIndex < MAXWALLS", Net_CopyGameWallToNetWall);
  ZeroFrom(snapshot->walls, walls);
  const int32_t sectors = CaptureCounted(gameSectors, snapshot->sectors, sectorCount,
                                         "tGameIndex < MAXSECTORS", Net_CopyGameSectorToNetSector);
  ZeroFrom(snapshot->sectors, sectors);
  Net_CaptureActors(snapshot);
}

// Free slots are captured too. Entry i always stands for slot i, and its spr_statnum tells the
// applying side whether the slot is free.
void Net_CaptureActors(NetSnapshot* snapshot) {
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    Net_CopyGameSlotToNetActor(i, &gameSprites[i], &gameActors[i], &gameSpriteExts[i],
                               &gameSpriteSmooths[i], &snapshot->actors[i]);
  }
  snapshot->count = MAXNETACTORS;
}

void Net_CopySnapshotToGameArrays(const NetSnapshot* snapshot) {
  // The + 1 turns the highest index into a number of records, in 64 bits so that the largest
  // int32_t cannot overflow. The count is the one in force now: a snapshot captured with wallCount
  // 9 and applied with wallCount 4 changes walls 0 to 4 only.
  const int32_t cWalls = Net_EntriesCovered(int64_t{wallCount} + 1, MAXWALLS);
  for (int32_t i = 0; i < cWalls; ++i) {
    Net_CopyNetWallToGameWall(&snapshot->walls[i], &gameWalls[i]);
  }
  const int32_t cSectors = Net_EntriesCovered(int64_t{sectorCount} + 1, MAXSECTORS);
  for (int32_t i = 0; i < cSectors; ++i) {
    Net_CopyNetSectorToGameSector(&snapshot->sectors[i], &gameSectors[i]);
  }
  Net_CopyActorsToGameArrays(snapshot);
}

void Net_CopyActorsToGameArrays(const NetSnapshot* snapshot) {
  if (snapshot->count < 0 || snapshot->count > MAXNETACTORS) {
    Net_Error("Net_CopyActorsToGameArrays: Invalid number of actors in snapshot.");
  }
  // An invalid count applies what the arrays hold: none for a negative count, all slots for one
  // above them. The live tally therefore never exceeds MAXNETACTORS.
  const int32_t count = Net_EntriesCovered(snapshot->count, MAXNETACTORS);
  int32_t live = 0;
  for (int32_t i = 0; i < count; ++i) {
    const NetActor& entry = snapshot->actors[i];
    // Has to be read before the slot copy below, which overwrites statnum and with it the only
    // sign of the slot's former state.
    const bool slotFree = gameSprites[i].statnum == STATNUM_FREE;
    const bool entryFree = entry.spr_statnum == STATNUM_FREE;
    if (!entryFree) {
      ++live;
    }
    // A slot that is live both before and after prints nothing, even if the entry describes a
    // different sprite.
    if (slotFree && !entryFree) {
      std::printf("CLIENT: sprite %d inserted\n", i);
    } else if (!slotFree && entryFree) {
      std::printf("CLIENT: sprite %d deleted\n", i);
    }
    // Free entries are copied as well; that is how a deleted sprite's slot gets its free statnum.
    Net_CopyNetActorToGameSlot(&entry, &gameSprites[i], &gameActors[i], &gameSpriteExts[i],
                               &gameSpriteSmooths[i]);
  }
  // Replaced rather than adjusted, so an earlier wrong value does not carry over: three entries
  // applied with one of them free give 2.
  spriteCount = live;
}
