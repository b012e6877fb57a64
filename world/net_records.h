#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include <skelvin/world/field_lists.h>
#include <skelvin/world/world.h>

// The net side of the world: flat records of 32-bit words, the field tables that give every
// word's name, offset and width in a world update, and the snapshot that holds a whole world.

// Ends each section of a world update; also the net index of an empty actor entry.
inline constexpr int32_t NETINDEX_STOP = 0x1ffff;
inline constexpr int16_t NETINDEX_BITS = 17;

// A delta record's field count: how many rows of its table the record covers.
inline constexpr int16_t NET_FIELDCOUNT_BITS = 8;

// A changed float field that holds an integral value from -NET_FLOAT_SMALL_LIMIT to
// NET_FLOAT_SMALL_LIMIT goes out in the small form: value + NET_FLOAT_SMALL_LIMIT in
// NET_FLOAT_SMALL_BITS bits.
inline constexpr int32_t NET_FLOAT_SMALL_LIMIT = 4095;
inline constexpr int16_t NET_FLOAT_SMALL_BITS = 13;
static_assert(2 * NET_FLOAT_SMALL_LIMIT < (1 << NET_FLOAT_SMALL_BITS));

// One row of a field table.
struct NetField {
  const char* name;  // the field's name; read by tools only
  int32_t offset;    // byte offset of the field's word in the net record
  int32_t bits;      // width in a world update: 32, 16 or 8; 0 marks a float field
};

#define NET_WORD(name, ...) int32_t name;

// Word 0 is the wall's index in gameWalls (16 bits, high half zero); row k is word k + 1.
struct NetWall {
  int32_t netIndex;
  NET_WALL_FIELDS(NET_WORD)
};

// Word 0 is the sector's index in gameSectors (16 bits, high half zero); row k is word k + 1.
struct NetSector {
  int32_t netIndex;
  NET_SECTOR_FIELDS(NET_WORD)
};

// Row k is word k; the last word is the sprite slot of the entry, or NETINDEX_STOP when the
// entry is empty. Float rows hold the float's bit pattern.
struct NetActor {
  NET_ACTOR_FIELDS_OF_ACTOR(NET_WORD)
  NET_ACTOR_FIELDS_OF_SPRITE(NET_WORD)
  NET_ACTOR_FIELDS_OF_SPRITE_EXT(NET_WORD)
  NET_ACTOR_FIELDS_OF_SPRITE_SMOOTH(NET_WORD)
  int32_t netIndex;
};

#undef NET_WORD

// One captured (or rebuilt) world.
struct NetSnapshot {
  int32_t count;  // entries in use at the front of actors, 0 to MAXNETACTORS
  NetActor actors[MAXNETACTORS];
  NetWall walls[MAXWALLS];
  NetSector sectors[MAXSECTORS];
};

// The width a game field takes in a world update.
template <typename Field>
constexpr int32_t NetFieldBits() {
  using Type = std::remove_cvref_t<Field>;
  static_assert(std::is_integral_v<Type> || std::is_same_v<Type, float>);
  return std::is_same_v<Type, float> ? 0 : static_cast<int32_t>(8 * sizeof(Type));
}

#define NET_FIELD_ROW(Net, Game, net, game) \
  NetField{#net, offsetof(Net, net), NetFieldBits<decltype(std::declval<Game&>().game)>()},
#define NET_WALL_ROW(name) NET_FIELD_ROW(NetWall, GameWall, name, name)
#define NET_SECTOR_ROW(name) NET_FIELD_ROW(NetSector, GameSector, name, name)
#define NET_ACTOR_ROW(net, game) NET_FIELD_ROW(NetActor, GameActor, net, game)
#define NET_SPRITE_ROW(net, game) NET_FIELD_ROW(NetActor, GameSprite, net, game)
#define NET_SPRITE_EXT_ROW(net, game) NET_FIELD_ROW(NetActor, GameSpriteExt, net, game)
#define NET_SPRITE_SMOOTH_ROW(net, game) NET_FIELD_ROW(NetActor, GameSpriteSmooth, net, game)

inline constexpr NetField netWallFields[] = {NET_WALL_FIELDS(NET_WALL_ROW)};
inline constexpr NetField netSectorFields[] = {NET_SECTOR_FIELDS(NET_SECTOR_ROW)};
inline constexpr NetField netActorFields[] = {
    NET_ACTOR_FIELDS_OF_ACTOR(NET_ACTOR_ROW) NET_ACTOR_FIELDS_OF_SPRITE(NET_SPRITE_ROW)
        NET_ACTOR_FIELDS_OF_SPRITE_EXT(NET_SPRITE_EXT_ROW)
            NET_ACTOR_FIELDS_OF_SPRITE_SMOOTH(NET_SPRITE_SMOOTH_ROW)};

#undef NET_FIELD_ROW
#undef NET_WALL_ROW
#undef NET_SECTOR_ROW
#undef NET_ACTOR_ROW
#undef NET_SPRITE_ROW
#undef NET_SPRITE_EXT_ROW
#undef NET_SPRITE_SMOOTH_ROW

inline constexpr int32_t NET_WALL_FIELD_COUNT = static_cast<int32_t>(std::size(netWallFields));
inline constexpr int32_t NET_SECTOR_FIELD_COUNT = static_cast<int32_t>(std::size(netSectorFields));
inline constexpr int32_t NET_ACTOR_FIELD_COUNT = static_cast<int32_t>(std::size(netActorFields));

// The all-zero defaults. netActorDefault is also the baseline of an actor that the older actor
// list lacks; it is not an empty entry (its spr_statnum and netIndex are 0).
inline constexpr NetWall netWallDefault{};
inline constexpr NetSector netSectorDefault{};
inline constexpr NetActor netActorDefault{};

// The content of an empty actor entry: netActorDefault with spr_statnum STATNUM_FREE and
// netIndex NETINDEX_STOP.
inline constexpr NetActor tSprDefault = [] {
  NetActor actor = netActorDefault;
  actor.spr_statnum = STATNUM_FREE;
  actor.netIndex = NETINDEX_STOP;
  return actor;
}();

// Empties a snapshot: count 0, every actor entry tSprDefault, every wall and sector zero.
void Net_ResetSnapshot(NetSnapshot* snapshot);

// Makes one actor entry empty (equal to tSprDefault).
void Net_SetDefaultNetActor(NetActor* qActor);
