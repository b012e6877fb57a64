// Edits a filled world as the input describes (fuzz_input.h): fields of walls, sectors and
// sprite slots set to raw or special words (sign bits, float zeros, NaNs, infinities), slots
// freed, filled, cleared or copied, some edits made before the older snapshot is captured and
// the rest after. Both worlds are captured, the update is written and parsed back against the
// older snapshot, and the result must be the newer snapshot up to the normalisations of the
// format:
//
//   - a field sent in fewer than 32 bits comes back as its low bits, zero-extended;
//   - a float field that changed to a zero comes back as +0.0;
//   - an entry that is free in the newer list, where both lists have an entry, becomes the
//     empty actor; entries beyond the newer list become empty actors, entries beyond the older
//     one come back whole (free ones too).
//
// Writing and parsing a well-formed update reports nothing, and the parser reads exactly what
// the writer wrote (readcount equals the writer's cursize).

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_error.h>
#include <skelvin/world/capture_apply.h>
#include "fuzz/fuzz_input.h"

namespace {

using fuzzing::EditTarget;
using fuzzing::FuzzInput;
using fuzzing::RoundTripLists;

// Room for the largest update the two worlds can produce: every record of a whole capture
// changed in every field.
constexpr size_t UPDATE_BYTES = 8u << 20;

NetSnapshot fromSnapshot;
NetSnapshot toSnapshot;
NetSnapshot resultSnapshot_;
uint8_t updateBytes[UPDATE_BYTES];

// The filled world every run starts from.
struct World {
  GameWall walls[MAXWALLS];
  GameSector sectors[MAXSECTORS];
  GameSprite sprites[MAXNETACTORS];
  GameActor actors[MAXNETACTORS];
  GameSpriteExt exts[MAXNETACTORS];
  GameSpriteSmooth smooths[MAXNETACTORS];
};
World pristine;

int32_t reportCount = 0;
void CountReport(NetReportKind, const char*) {
  ++reportCount;
}

struct Edit {
  EditTarget target;
  bool beforeFrom;
  int32_t index;
  int32_t row;
  uint32_t word;
};

struct Touched {
  std::vector<int32_t> walls, sectors, slots;
  void clear() {
    walls.clear();
    sectors.clear();
    slots.clear();
  }
};
Touched touched;

void SetUpWorld() {
  Game_InitWorld();
  wallCount = MAXWALLS;  // the fill covers the walls below the count: all of them
  sectorCount = MAXSECTORS;
  spriteCount = 40;  // slots 0 to 39 live, the rest free
  Game_FillWorld(100);
  // Slots with a few free ones among the live, and live ones after a stretch of free ones.
  for (const int32_t slot : {3, 7, 8, 20}) {
    gameSprites[slot].statnum = STATNUM_FREE;
  }
  for (const int32_t slot : {50, 63, 16383}) {
    gameSprites[slot].statnum = 1;
  }
  std::memcpy(pristine.walls, gameWalls, sizeof gameWalls);
  std::memcpy(pristine.sectors, gameSectors, sizeof gameSectors);
  std::memcpy(pristine.sprites, gameSprites, sizeof gameSprites);
  std::memcpy(pristine.actors, gameActors, sizeof gameActors);
  std::memcpy(pristine.exts, gameSpriteExts, sizeof gameSpriteExts);
  std::memcpy(pristine.smooths, gameSpriteSmooths, sizeof gameSpriteSmooths);
  Net_ResetSnapshot(&resultSnapshot_);
}

void RestoreSlot(int32_t slot) {
  gameSprites[slot] = pristine.sprites[slot];
  gameActors[slot] = pristine.actors[slot];
  gameSpriteExts[slot] = pristine.exts[slot];
  gameSpriteSmooths[slot] = pristine.smooths[slot];
}

void RestoreWorld() {
  for (const int32_t wall : touched.walls) {
    gameWalls[wall] = pristine.walls[wall];
  }
  for (const int32_t sector : touched.sectors) {
    gameSectors[sector] = pristine.sectors[sector];
  }
  for (const int32_t slot : touched.slots) {
    RestoreSlot(slot);
  }
  touched.clear();
}

void SetWord(void* record, int32_t word, uint32_t value) {
  std::memcpy(static_cast<uint8_t*>(record) + 4 * word, &value, sizeof value);
}

int32_t WordOf(const void* record, int32_t offset) {
  int32_t word;
  std::memcpy(&word, static_cast<const uint8_t*>(record) + offset, sizeof word);
  return word;
}

// An edit goes through the record copies: the game record is captured, the word set, and the
// record applied back, so each field keeps what its game type can hold.
void ApplyEdit(const Edit& edit, int32_t slotCoverage) {
  switch (edit.target) {
    case EditTarget::Wall: {
      NetWall record;
      Net_CopyGameWallToNetWall(&gameWalls[edit.index], &record, static_cast<uint16_t>(edit.index));
      SetWord(&record, 1 + edit.row % NET_WALL_FIELD_COUNT, edit.word);
      Net_CopyNetWallToGameWall(&record, &gameWalls[edit.index]);
      touched.walls.push_back(edit.index);
      break;
    }
    case EditTarget::Sector: {
      NetSector record;
      Net_CopyGameSectorToNetSector(&gameSectors[edit.index], &record,
                                    static_cast<uint16_t>(edit.index));
      SetWord(&record, 1 + edit.row % NET_SECTOR_FIELD_COUNT, edit.word);
      Net_CopyNetSectorToGameSector(&record, &gameSectors[edit.index]);
      touched.sectors.push_back(edit.index);
      break;
    }
    case EditTarget::SlotField: {
      const int32_t slot = edit.index;
      NetActor record;
      Net_CopyGameSlotToNetActor(slot, &gameSprites[slot], &gameActors[slot], &gameSpriteExts[slot],
                                 &gameSpriteSmooths[slot], &record);
      SetWord(&record, edit.row % NET_ACTOR_FIELD_COUNT, edit.word);
      Net_CopyNetActorToGameSlot(&record, &gameSprites[slot], &gameActors[slot],
                                 &gameSpriteExts[slot], &gameSpriteSmooths[slot]);
      touched.slots.push_back(slot);
      break;
    }
    case EditTarget::SlotState: {
      const int32_t slot = edit.index;
      touched.slots.push_back(slot);
      switch (
          static_cast<fuzzing::SlotState>(edit.row % static_cast<int>(fuzzing::SlotState::Count))) {
        case fuzzing::SlotState::Free:
          gameSprites[slot].statnum = STATNUM_FREE;
          break;
        case fuzzing::SlotState::Live: {
          const auto statnum = static_cast<int16_t>(edit.word);
          gameSprites[slot].statnum = statnum == STATNUM_FREE ? int16_t{0} : statnum;
          break;
        }
        case fuzzing::SlotState::Cleared:
          gameSprites[slot] = GameSprite{};
          gameActors[slot] = GameActor{};
          gameSpriteExts[slot] = GameSpriteExt{};
          gameSpriteSmooths[slot] = GameSpriteSmooth{};
          break;
        default: {
          const int32_t source = (slot + 1) % slotCoverage;
          gameSprites[slot] = gameSprites[source];
          gameActors[slot] = gameActors[source];
          gameSpriteExts[slot] = gameSpriteExts[source];
          gameSpriteSmooths[slot] = gameSpriteSmooths[source];
          break;
        }
      }
      break;
    }
  }
}

// Captures walls 0 to wallCount, sectors 0 to sectorCount and the first `length` slots, each
// through the same record copies as a whole capture, so the list is a whole capture's prefix.
void CaptureShort(NetSnapshot* snapshot, int32_t length) {
  for (int32_t i = 0; i <= wallCount; ++i) {
    Net_CopyGameWallToNetWall(&gameWalls[i], &snapshot->walls[i], static_cast<uint16_t>(i));
  }
  for (int32_t i = 0; i <= sectorCount; ++i) {
    Net_CopyGameSectorToNetSector(&gameSectors[i], &snapshot->sectors[i], static_cast<uint16_t>(i));
  }
  for (int32_t i = 0; i < length; ++i) {
    Net_CopyGameSlotToNetActor(i, &gameSprites[i], &gameActors[i], &gameSpriteExts[i],
                               &gameSpriteSmooths[i], &snapshot->actors[i]);
  }
  snapshot->count = length;
}

// The parsed word of a field against the newer word, given the older one.
bool FieldCameBack(int32_t fromWord, int32_t toWord, int32_t resultWord, int32_t bits) {
  if (fromWord == toWord) {
    return resultWord == toWord;  // not sent: copied from the older record
  }
  if (bits == 0) {
    const bool zero = (static_cast<uint32_t>(toWord) & 0x7fffffffu) == 0;
    return resultWord == (zero ? 0 : toWord);
  }
  const uint32_t mask = bits >= 32 ? ~0u : (1u << bits) - 1u;
  return static_cast<uint32_t>(resultWord) == (static_cast<uint32_t>(toWord) & mask);
}

template <typename Record, size_t Rows>
void CheckRecord(const Record& from, const Record& to, const Record& result,
                 const NetField (&table)[Rows]) {
  for (const NetField& field : table) {
    FUZZ_CHECK(FieldCameBack(WordOf(&from, field.offset), WordOf(&to, field.offset),
                             WordOf(&result, field.offset), field.bits));
  }
}

bool IsEmptyActor(const NetActor& actor) {
  return std::memcmp(&actor, &tSprDefault, sizeof actor) == 0;
}

// `from` gives the walls and sectors; `actorsFrom` (null for no list) the older actor list.
void CheckResult(const NetSnapshot* from, const NetSnapshot* actorsFrom, const NetSnapshot* to,
                 const NetSnapshot* result) {
  for (int32_t i = 0; i <= wallCount; ++i) {
    CheckRecord(from->walls[i], to->walls[i], result->walls[i], netWallFields);
    FUZZ_CHECK(result->walls[i].netIndex == to->walls[i].netIndex);
  }
  for (int32_t i = 0; i <= sectorCount; ++i) {
    CheckRecord(from->sectors[i], to->sectors[i], result->sectors[i], netSectorFields);
    FUZZ_CHECK(result->sectors[i].netIndex == to->sectors[i].netIndex);
  }
  from = actorsFrom;
  const int32_t fromLength = from == nullptr ? 0 : from->count;
  const int32_t toLength = to->count;
  const int32_t common = std::min(fromLength, toLength);
  FUZZ_CHECK(result->count == std::max(fromLength, toLength));
  for (int32_t i = 0; i < result->count; ++i) {
    const NetActor& got = result->actors[i];
    if (i < common) {
      const NetActor& older = from->actors[i];
      const NetActor& newer = to->actors[i];
      if (newer.spr_statnum == STATNUM_FREE) {
        FUZZ_CHECK(IsEmptyActor(got));
        continue;
      }
      CheckRecord(older, newer, got, netActorFields);
      const bool changed = std::memcmp(&older, &newer, sizeof(NetActor) - 4) != 0;
      FUZZ_CHECK(got.netIndex == (changed ? newer.netIndex : older.netIndex));
    } else if (i < toLength) {
      CheckRecord(netActorDefault, to->actors[i], got, netActorFields);
      FUZZ_CHECK(got.netIndex == to->actors[i].netIndex);
    } else {
      FUZZ_CHECK(IsEmptyActor(got));
    }
  }
}

void ResetResult(NetSnapshot* result) {
  const NetActor empty = tSprDefault;
  for (int32_t i = 0; i < result->count; ++i) {
    result->actors[i] = empty;
  }
  result->count = 0;
  std::memset(result->walls, 0, sizeof(NetWall) * static_cast<size_t>(wallCount + 1));
  std::memset(result->sectors, 0, sizeof(NetSector) * static_cast<size_t>(sectorCount + 1));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpWorld();
  Net_SetReportObserver(&CountReport);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  wallCount = fuzzing::PickRoundTripCount(input.Byte(), MAXWALLS);
  sectorCount = fuzzing::PickRoundTripCount(input.Byte(), MAXSECTORS);
  const RoundTripLists lists = fuzzing::PickRoundTripLists(input.Byte());
  const int32_t fromLength = input.Byte() % (fuzzing::ROUND_TRIP_SHORT_LIST_MAX + 1);
  const int32_t toLength = input.Byte() % (fuzzing::ROUND_TRIP_SHORT_LIST_MAX + 1);
  const bool whole = lists == RoundTripLists::Whole;
  const int32_t slotCoverage = whole ? MAXNETACTORS : std::max({fromLength, toLength, int32_t{1}});

  std::vector<Edit> edits;
  while (!input.empty() && static_cast<int32_t>(edits.size()) < fuzzing::ROUND_TRIP_MAX_EDITS) {
    const uint8_t head = input.Byte();
    Edit edit{};
    edit.target = static_cast<EditTarget>(head & 3);
    edit.beforeFrom = (head & fuzzing::EDIT_BEFORE_FROM) != 0;
    const int32_t index = whole ? input.U16() : input.Byte();
    const int32_t coverage = edit.target == EditTarget::Wall     ? wallCount + 1
                             : edit.target == EditTarget::Sector ? sectorCount + 1
                                                                 : slotCoverage;
    edit.index = index % coverage;
    edit.row = input.Byte();
    edit.word = fuzzing::PickEditWord(input);
    edits.push_back(edit);
  }

  for (const Edit& edit : edits) {
    if (edit.beforeFrom) {
      ApplyEdit(edit, slotCoverage);
    }
  }
  if (whole) {
    Net_CaptureSnapshot(&fromSnapshot);
  } else {
    CaptureShort(&fromSnapshot, lists == RoundTripLists::NullFrom ? 0 : fromLength);
  }
  for (const Edit& edit : edits) {
    if (!edit.beforeFrom) {
      ApplyEdit(edit, slotCoverage);
    }
  }
  if (whole) {
    Net_CaptureSnapshot(&toSnapshot);
  } else {
    CaptureShort(&toSnapshot, toLength);
  }

  const NetSnapshot* actorsFrom = lists == RoundTripLists::NullFrom ? nullptr : &fromSnapshot;
  NetBuffer buffer;
  NetBuffer_Init(&buffer, updateBytes, static_cast<int32_t>(UPDATE_BYTES));
  reportCount = 0;
  if (actorsFrom == nullptr) {
    Net_WriteWallSection(&buffer, &fromSnapshot, &toSnapshot);
    Net_WriteSectorSection(&buffer, &fromSnapshot, &toSnapshot);
    Net_WriteActors(&buffer, nullptr, &toSnapshot);
    NetBuffer_WriteBits(&buffer, NETINDEX_STOP, NETINDEX_BITS);
  } else {
    Net_WriteWorldUpdate(&buffer, &fromSnapshot, &toSnapshot);
  }
  FUZZ_CHECK(reportCount == 0);
  const int32_t writtenSize = buffer.cursize;

  buffer.bitOffset = 0;
  NetSnapshot* result = &resultSnapshot_;
  if (actorsFrom == nullptr) {
    Net_ParseWalls(&buffer, &fromSnapshot, result);
    Net_ParseSectors(&buffer, &fromSnapshot, result);
    Net_ParseActors(&buffer, nullptr, result);
  } else {
    Net_ParseWorldUpdate(&buffer, &fromSnapshot, result);
  }
  FUZZ_CHECK(reportCount == 0);
  FUZZ_CHECK(buffer.readcount == writtenSize);
  FUZZ_CHECK(buffer.cursize == writtenSize);
  CheckResult(&fromSnapshot, actorsFrom, &toSnapshot, result);

  ResetResult(result);
  std::memset(updateBytes, 0, static_cast<size_t>(writtenSize));
  RestoreWorld();
  return 0;
}
