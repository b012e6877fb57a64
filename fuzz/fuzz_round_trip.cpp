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
// the writer wrote (readcount equals the writer's cursize). Some inputs also give records of the
// newer snapshot a net index that the writer must refuse: each is reported once, and the parser
// keeps the older record. Others write the update record by record through the record writers
// (walls, sectors and actors, removals among them), which must give the section writers' bytes,
// or write the update a second time into a buffer with one byte to spare, which must give the
// same bytes; and every float that an edit stores is checked in the float form the record writer
// sends.
//
// Every run starts from the same filled world and its whole capture. An input edits a few
// records, so the two snapshots are that capture with the edited records captured again, and
// everything an input touched (world records, snapshot records, result entries) is put back
// afterwards, record by record. A run over the whole lists of 16384 entries then costs the codec's
// own walk over them, and the checks compare the records no edit reached in blocks.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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

// The whole capture of the pristine world (every wall, sector and slot), the parsed result
// that an unedited entry must give (the empty actor where the slot is free, else the entry), and
// the slots that are live in it.
NetSnapshot pristineCapture;
NetActor unchangedResult[MAXNETACTORS];
int32_t pristineLive[MAXNETACTORS];
int32_t pristineLiveCount = 0;

// The pristine capture with the records the current input edited captured again.
NetSnapshot fromSnapshot;
NetSnapshot toSnapshot;
NetSnapshot resultSnapshot_;

int32_t reportCount = 0;
void CountReport(NetReportKind, const char*) {
  ++reportCount;
}

struct Edit {
  EditTarget target;
  bool beforeFrom;
  bool netIndex;  // gives the newer snapshot's record a net index that the writer refuses
  int32_t index;
  int32_t row;
  uint32_t word;
};
Edit edits[fuzzing::ROUND_TRIP_MAX_EDITS];

// The indexes an input touched, each once, in the order first touched, and those whose record in
// the newer snapshot carries a net index that the writer refuses.
template <int32_t Size>
struct TouchedSet {
  bool flag[Size] = {};
  bool refused[Size] = {};
  int32_t list[Size] = {};
  int32_t count = 0;

  void Add(int32_t index) {
    if (!flag[index]) {
      flag[index] = true;
      list[count++] = index;
    }
  }
  void Refuse(int32_t index) {
    Add(index);
    refused[index] = true;
  }
  void Sort() { std::sort(list, list + count); }
  void Clear() {
    for (int32_t i = 0; i < count; ++i) {
      flag[list[i]] = false;
      refused[list[i]] = false;
    }
    count = 0;
  }
};
TouchedSet<MAXWALLS> touchedWalls;
TouchedSet<MAXSECTORS> touchedSectors;
TouchedSet<MAXNETACTORS> touchedSlots;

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

  wallCount = MAXWALLS - 1;
  sectorCount = MAXSECTORS - 1;
  Net_CaptureSnapshot(&pristineCapture);
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    const NetActor& entry = pristineCapture.actors[i];
    const bool free = entry.spr_statnum == STATNUM_FREE;
    unchangedResult[i] = free ? tSprDefault : entry;
    if (!free) {
      pristineLive[pristineLiveCount++] = i;
    }
  }
  std::memcpy(&fromSnapshot, &pristineCapture, sizeof(NetSnapshot));
  std::memcpy(&toSnapshot, &pristineCapture, sizeof(NetSnapshot));
  Net_ResetSnapshot(&resultSnapshot_);
}

void SetWord(void* record, int32_t word, uint32_t value) {
  std::memcpy(static_cast<uint8_t*>(record) + 4 * word, &value, sizeof value);
}

int32_t WordOf(const void* record, int32_t offset) {
  int32_t word;
  std::memcpy(&word, static_cast<const uint8_t*>(record) + offset, sizeof word);
  return word;
}

void CopySlot(int32_t source, int32_t slot) {
  gameSprites[slot] = gameSprites[source];
  gameActors[slot] = gameActors[source];
  gameSpriteExts[slot] = gameSpriteExts[source];
  gameSpriteSmooths[slot] = gameSpriteSmooths[source];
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
      touchedWalls.Add(edit.index);
      break;
    }
    case EditTarget::Sector: {
      NetSector record;
      Net_CopyGameSectorToNetSector(&gameSectors[edit.index], &record,
                                    static_cast<uint16_t>(edit.index));
      SetWord(&record, 1 + edit.row % NET_SECTOR_FIELD_COUNT, edit.word);
      Net_CopyNetSectorToGameSector(&record, &gameSectors[edit.index]);
      touchedSectors.Add(edit.index);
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
      touchedSlots.Add(slot);
      break;
    }
    case EditTarget::SlotState: {
      const int32_t slot = edit.index;
      touchedSlots.Add(slot);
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
        default:
          CopySlot((slot + 1) % slotCoverage, slot);
          break;
      }
      break;
    }
  }
}

// Captures the touched records into `snapshot` through the same record copies as a whole
// capture; every other record of it already holds the capture of the pristine world.
FUZZ_UNTRACED void CaptureTouched(NetSnapshot* snapshot) {
  for (int32_t k = 0; k < touchedWalls.count; ++k) {
    const int32_t i = touchedWalls.list[k];
    Net_CopyGameWallToNetWall(&gameWalls[i], &snapshot->walls[i], static_cast<uint16_t>(i));
  }
  for (int32_t k = 0; k < touchedSectors.count; ++k) {
    const int32_t i = touchedSectors.list[k];
    Net_CopyGameSectorToNetSector(&gameSectors[i], &snapshot->sectors[i], static_cast<uint16_t>(i));
  }
  for (int32_t k = 0; k < touchedSlots.count; ++k) {
    const int32_t i = touchedSlots.list[k];
    Net_CopyGameSlotToNetActor(i, &gameSprites[i], &gameActors[i], &gameSpriteExts[i],
                               &gameSpriteSmooths[i], &snapshot->actors[i]);
  }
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
FUZZ_UNTRACED void CheckRecord(const Record& from, const Record& to, const Record& result,
                               const NetField (&table)[Rows]) {
  for (const NetField& field : table) {
    FUZZ_CHECK(FieldCameBack(WordOf(&from, field.offset), WordOf(&to, field.offset),
                             WordOf(&result, field.offset), field.bits));
  }
}

bool IsEmptyActor(const NetActor& actor) {
  return std::memcmp(&actor, &tSprDefault, sizeof actor) == 0;
}

template <typename Record>
bool SameRecords(const Record* a, const Record* b, int32_t first, int32_t end) {
  return first >= end ||
         std::memcmp(a + first, b + first, sizeof(Record) * static_cast<size_t>(end - first)) == 0;
}

// Walls or sectors 0 to `last`: an edited record comes back up to the normalisations, and every
// other one (equal in both snapshots) exactly, compared in blocks between the edited ones.
template <typename Record, size_t Rows, int32_t Size>
FUZZ_UNTRACED void CheckRecords(const Record* from, const Record* to, const Record* result,
                                int32_t last, const TouchedSet<Size>& touched,
                                const NetField (&table)[Rows]) {
  int32_t next = 0;  // the first record not yet checked
  for (int32_t k = 0; k < touched.count && touched.list[k] <= last; ++k) {
    const int32_t i = touched.list[k];
    FUZZ_CHECK(SameRecords(result, to, next, i));
    if (touched.refused[i]) {
      FUZZ_CHECK(SameRecords(result, from, i, i + 1));  // not written: the older record
    } else {
      CheckRecord(from[i], to[i], result[i], table);
      FUZZ_CHECK(result[i].netIndex == to[i].netIndex);
    }
    next = i + 1;
  }
  FUZZ_CHECK(SameRecords(result, to, next, last + 1));
}

// An actor entry where both lists have one.
FUZZ_UNTRACED void CheckCommonEntry(const NetActor& older, const NetActor& newer,
                                    const NetActor& got) {
  if (newer.spr_statnum == STATNUM_FREE) {
    FUZZ_CHECK(IsEmptyActor(got));
    return;
  }
  CheckRecord(older, newer, got, netActorFields);
  const bool changed = std::memcmp(&older, &newer, sizeof(NetActor) - 4) != 0;
  FUZZ_CHECK(got.netIndex == (changed ? newer.netIndex : older.netIndex));
}

// `fromLength` is the length of the older actor list (0 for no list).
FUZZ_UNTRACED void CheckResult(const NetSnapshot* from, int32_t fromLength, const NetSnapshot* to,
                               const NetSnapshot* result) {
  CheckRecords(from->walls, to->walls, result->walls, wallCount, touchedWalls, netWallFields);
  CheckRecords(from->sectors, to->sectors, result->sectors, sectorCount, touchedSectors,
               netSectorFields);

  const int32_t toLength = to->count;
  const int32_t common = std::min(fromLength, toLength);
  FUZZ_CHECK(result->count == std::max(fromLength, toLength));
  // Where both lists have an entry: an unedited one is its pristine result, compared in blocks.
  int32_t next = 0;
  for (int32_t k = 0; k < touchedSlots.count && touchedSlots.list[k] < common; ++k) {
    const int32_t i = touchedSlots.list[k];
    FUZZ_CHECK(SameRecords(result->actors, unchangedResult, next, i));
    if (touchedSlots.refused[i] && to->actors[i].spr_statnum != STATNUM_FREE) {
      FUZZ_CHECK(SameRecords(result->actors, from->actors, i, i + 1));
    } else {
      CheckCommonEntry(from->actors[i], to->actors[i], result->actors[i]);
    }
    next = i + 1;
  }
  FUZZ_CHECK(SameRecords(result->actors, unchangedResult, next, common));
  // New actors beyond the older list, coded against the zero baseline, and removals beyond the
  // newer one.
  for (int32_t i = common; i < toLength; ++i) {
    CheckRecord(netActorDefault, to->actors[i], result->actors[i], netActorFields);
    FUZZ_CHECK(result->actors[i].netIndex == to->actors[i].netIndex);
  }
  for (int32_t i = common; i < fromLength; ++i) {
    FUZZ_CHECK(IsEmptyActor(result->actors[i]));
  }
}

// Puts back what the run changed: the result entries that differ from the empty actor (the
// checks passed, so these are the pristine live slots, the edited ones and those beyond the
// common part), the walls and sectors the parser filled, the edited records of the world and of
// both snapshots.
FUZZ_UNTRACED void Restore(NetSnapshot* result, int32_t common) {
  for (int32_t k = 0; k < pristineLiveCount && pristineLive[k] < common; ++k) {
    result->actors[pristineLive[k]] = tSprDefault;
  }
  for (int32_t k = 0; k < touchedSlots.count; ++k) {
    result->actors[touchedSlots.list[k]] = tSprDefault;
  }
  for (int32_t i = common; i < result->count; ++i) {
    result->actors[i] = tSprDefault;
  }
  result->count = 0;
  std::memset(result->walls, 0, sizeof(NetWall) * static_cast<size_t>(wallCount + 1));
  std::memset(result->sectors, 0, sizeof(NetSector) * static_cast<size_t>(sectorCount + 1));

  for (int32_t k = 0; k < touchedWalls.count; ++k) {
    const int32_t i = touchedWalls.list[k];
    gameWalls[i] = pristine.walls[i];
    fromSnapshot.walls[i] = toSnapshot.walls[i] = pristineCapture.walls[i];
  }
  for (int32_t k = 0; k < touchedSectors.count; ++k) {
    const int32_t i = touchedSectors.list[k];
    gameSectors[i] = pristine.sectors[i];
    fromSnapshot.sectors[i] = toSnapshot.sectors[i] = pristineCapture.sectors[i];
  }
  for (int32_t k = 0; k < touchedSlots.count; ++k) {
    const int32_t i = touchedSlots.list[k];
    gameSprites[i] = pristine.sprites[i];
    gameActors[i] = pristine.actors[i];
    gameSpriteExts[i] = pristine.exts[i];
    gameSpriteSmooths[i] = pristine.smooths[i];
    fromSnapshot.actors[i] = toSnapshot.actors[i] = pristineCapture.actors[i];
  }
  touchedWalls.Clear();
  touchedSectors.Clear();
  touchedSlots.Clear();
}

// Net indexes that the record writers refuse, made from an edit's word: a wall or sector index
// whose low 16 bits reach the limit, an actor index outside 0 to MAXNETACTORS - 1.
int32_t RefusedIndex(uint32_t word, int32_t limit) {
  const uint32_t low = static_cast<uint32_t>(limit) + (word & 0xffffu) % (0x10000u - limit);
  return static_cast<int32_t>((word & 0xffff0000u) | low);
}

int32_t RefusedActorIndex(uint32_t word) {
  const auto index = static_cast<int32_t>(word);
  return index >= 0 && index < MAXNETACTORS ? ~index : index;
}

// Gives the records that net-index edits name a refused index in the newer snapshot, and returns
// how many reports the writer owes for them: one per refused wall and sector, and one per refused
// slot whose entry is live in the newer list where both lists have one (a free one is a removal,
// which carries the older entry's index).
FUZZ_UNTRACED int32_t RefuseIndexes(int32_t editCount, int32_t common) {
  for (int32_t k = 0; k < editCount; ++k) {
    const Edit& edit = edits[k];
    if (!edit.netIndex) {
      continue;
    }
    switch (edit.target) {
      case EditTarget::Wall:
        toSnapshot.walls[edit.index].netIndex = RefusedIndex(edit.word, MAXWALLS);
        touchedWalls.Refuse(edit.index);
        break;
      case EditTarget::Sector:
        toSnapshot.sectors[edit.index].netIndex = RefusedIndex(edit.word, MAXSECTORS);
        touchedSectors.Refuse(edit.index);
        break;
      case EditTarget::SlotField:
        // Beyond the older list a refused entry would vanish from the parsed list.
        if (edit.index < common) {
          toSnapshot.actors[edit.index].netIndex = RefusedActorIndex(edit.word);
          touchedSlots.Refuse(edit.index);
        }
        break;
      case EditTarget::SlotState:
        break;
    }
  }
  int32_t reports = 0;
  for (int32_t k = 0; k < touchedWalls.count; ++k) {
    reports += touchedWalls.refused[touchedWalls.list[k]] ? 1 : 0;
  }
  for (int32_t k = 0; k < touchedSectors.count; ++k) {
    reports += touchedSectors.refused[touchedSectors.list[k]] ? 1 : 0;
  }
  for (int32_t k = 0; k < touchedSlots.count; ++k) {
    const int32_t i = touchedSlots.list[k];
    reports += touchedSlots.refused[i] && toSnapshot.actors[i].spr_statnum != STATNUM_FREE ? 1 : 0;
  }
  return reports;
}

// The form in which the record writer sends a changed float field: a zero as bit 0; an integral
// value from -4095 to 4095 as bits 1, 0 and the value plus 4095 in 13 bits; anything else as
// bits 1, 1 and its 32-bit pattern.
FUZZ_UNTRACED void CheckFloatForm(uint32_t word) {
  uint8_t bytes[8] = {};
  NetBuffer buffer;
  NetBuffer_Init(&buffer, bytes, sizeof bytes);
  const float value = std::bit_cast<float>(word);
  NetBuffer_WriteDeltaFloat(&buffer, value);
  const int32_t written = buffer.bitOffset;
  buffer.bitOffset = 0;
  if (value == 0.0f) {
    FUZZ_CHECK(written == 1 && NetBuffer_ReadBits(&buffer, 1) == 0);
    return;
  }
  const bool small = value == std::trunc(value) && std::fabs(value) <= NET_FLOAT_SMALL_LIMIT;
  FUZZ_CHECK(NetBuffer_ReadBits(&buffer, 2) == (small ? 0b01 : 0b11));
  if (small) {
    FUZZ_CHECK(written == 2 + NET_FLOAT_SMALL_BITS);
    FUZZ_CHECK(NetBuffer_ReadBits(&buffer, NET_FLOAT_SMALL_BITS) ==
               static_cast<int32_t>(value) + NET_FLOAT_SMALL_LIMIT);
  } else {
    FUZZ_CHECK(written == 2 + 32 && static_cast<uint32_t>(NetBuffer_ReadBits(&buffer, 32)) == word);
  }
}

// The actor section record by record, in the order of the section writer: where both lists
// have an entry, the removal form (no newer record) for one free in the newer list, else its
// delta; beyond the older list the newer entries against the empty baseline, forced; beyond the
// newer list the removals of the older entries. The older entries are captured, so their net
// index is their position, under which the section writer sends a removal.
void WriteActorRecords(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  const int32_t fromLength = from == nullptr ? 0 : from->count;
  const int32_t common = std::min(fromLength, to->count);
  for (int32_t i = 0; i < common; ++i) {
    const NetActor* newer = &to->actors[i];
    NetBuffer_WriteDeltaNetActor(buffer, &from->actors[i],
                                 newer->spr_statnum == STATNUM_FREE ? nullptr : newer, false);
  }
  for (int32_t i = common; i < to->count; ++i) {
    NetBuffer_WriteDeltaNetActor(buffer, &netActorDefault, &to->actors[i], true);
  }
  for (int32_t i = common; i < fromLength; ++i) {
    NetBuffer_WriteDeltaNetActor(buffer, &from->actors[i], nullptr, false);
  }
  NetBuffer_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
}

// Writes the update from fromSnapshot to toSnapshot (the actor section against `actorsFrom`),
// through the section writers or, with `recordWriters`, record by record.
void WriteUpdate(NetBuffer* buffer, const NetSnapshot* actorsFrom, bool recordWriters) {
  if (actorsFrom == &fromSnapshot && !recordWriters) {
    Net_WriteWorldUpdate(buffer, &fromSnapshot, &toSnapshot);
    return;
  }
  if (recordWriters) {
    for (int32_t i = 0; i <= wallCount; ++i) {
      Netbuffer_WriteDeltaNetWall(buffer, &fromSnapshot.walls[i], &toSnapshot.walls[i]);
    }
    NetBuffer_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
    for (int32_t i = 0; i <= sectorCount; ++i) {
      Netbuffer_WriteDeltaNetSector(buffer, &fromSnapshot.sectors[i], &toSnapshot.sectors[i]);
    }
    NetBuffer_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
    WriteActorRecords(buffer, actorsFrom, &toSnapshot);
    return;
  }
  Net_WriteWallSection(buffer, &fromSnapshot, &toSnapshot);
  Net_WriteSectorSection(buffer, &fromSnapshot, &toSnapshot);
  Net_WriteActors(buffer, actorsFrom, &toSnapshot);
  NetBuffer_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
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
  const uint8_t listsSelector = input.Byte();
  const uint8_t fromSelector = input.Byte();
  const uint8_t toSelector = input.Byte();
  const RoundTripLists lists = fuzzing::PickRoundTripLists(listsSelector, fromSelector, toSelector);
  const int32_t shortFrom = fuzzing::PickRoundTripFromLength(fromSelector);
  const int32_t shortTo = fuzzing::PickRoundTripToLength(toSelector, shortFrom);
  const bool whole = lists == RoundTripLists::Whole;
  const int32_t fromLength = whole                               ? MAXNETACTORS
                             : lists == RoundTripLists::NullFrom ? 0
                                                                 : shortFrom;
  const int32_t toLength = whole ? MAXNETACTORS : shortTo;
  const int32_t slotCoverage = whole ? MAXNETACTORS : std::max({shortFrom, shortTo, int32_t{1}});

  int32_t editCount = 0;
  while (!input.empty() && editCount < fuzzing::ROUND_TRIP_MAX_EDITS) {
    const uint8_t head = input.Byte();
    Edit& edit = edits[editCount++];
    edit.target = static_cast<EditTarget>(head & 3);
    edit.beforeFrom = (head & fuzzing::EDIT_BEFORE_FROM) != 0;
    edit.netIndex = (head & fuzzing::EDIT_NET_INDEX) != 0 && edit.target != EditTarget::SlotState;
    const int32_t index = whole ? input.U16() : input.Byte();
    const int32_t coverage = edit.target == EditTarget::Wall     ? wallCount + 1
                             : edit.target == EditTarget::Sector ? sectorCount + 1
                                                                 : slotCoverage;
    edit.index = index % coverage;
    edit.row = input.Byte();
    edit.word = fuzzing::PickEditWord(input);
  }

  for (int32_t k = 0; k < editCount; ++k) {
    const Edit& edit = edits[k];
    if (edit.target == EditTarget::SlotField && !edit.netIndex &&
        netActorFields[edit.row % NET_ACTOR_FIELD_COUNT].bits == 0) {
      CheckFloatForm(edit.word);
    }
  }
  for (int32_t k = 0; k < editCount; ++k) {
    if (edits[k].beforeFrom && !edits[k].netIndex) {
      ApplyEdit(edits[k], slotCoverage);
    }
  }
  CaptureTouched(&fromSnapshot);
  fromSnapshot.count = fromLength;
  for (int32_t k = 0; k < editCount; ++k) {
    if (!edits[k].beforeFrom && !edits[k].netIndex) {
      ApplyEdit(edits[k], slotCoverage);
    }
  }
  CaptureTouched(&toSnapshot);
  toSnapshot.count = toLength;
  const int32_t refusals = RefuseIndexes(editCount, std::min(fromLength, toLength));
  touchedWalls.Sort();
  touchedSectors.Sort();
  touchedSlots.Sort();

  const NetSnapshot* actorsFrom = lists == RoundTripLists::NullFrom ? nullptr : &fromSnapshot;
  const bool recordWriters = (listsSelector & fuzzing::ROUND_TRIP_RECORD_WRITERS) != 0;
  NetBuffer buffer;
  NetBuffer_Init(&buffer, updateBytes, static_cast<int32_t>(UPDATE_BYTES));
  reportCount = 0;
  WriteUpdate(&buffer, actorsFrom, recordWriters);
  FUZZ_CHECK(reportCount == refusals);
  const int32_t writtenSize = buffer.cursize;

  // Record by record, the update is the very stream the section writers write.
  if (recordWriters) {
    std::vector<uint8_t> sectionBytes(static_cast<size_t>(writtenSize) + 1024);
    NetBuffer sections;
    NetBuffer_Init(&sections, sectionBytes.data(), static_cast<int32_t>(sectionBytes.size()));
    reportCount = 0;
    WriteUpdate(&sections, actorsFrom, false);
    FUZZ_CHECK(reportCount == refusals);
    FUZZ_CHECK(sections.cursize == writtenSize);
    FUZZ_CHECK(std::memcmp(sectionBytes.data(), updateBytes, static_cast<size_t>(writtenSize)) ==
               0);
  }

  // The same update into a buffer with one byte to spare: the last records are written where a
  // longest record would no longer fit, and no overrun is reported.
  std::unique_ptr<uint8_t[]> tightBytes;
  if (fuzzing::PickTightBuffer(listsSelector)) {
    tightBytes.reset(new uint8_t[static_cast<size_t>(writtenSize) + 1]());
    NetBuffer_Init(&buffer, tightBytes.get(), writtenSize + 1);
    reportCount = 0;
    WriteUpdate(&buffer, actorsFrom, recordWriters);
    FUZZ_CHECK(reportCount == refusals);
    FUZZ_CHECK(buffer.cursize == writtenSize);
    FUZZ_CHECK(std::memcmp(tightBytes.get(), updateBytes, static_cast<size_t>(writtenSize)) == 0);
  }

  buffer.bitOffset = 0;
  NetSnapshot* result = &resultSnapshot_;
  reportCount = 0;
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
  CheckResult(&fromSnapshot, fromLength, &toSnapshot, result);

  std::memset(updateBytes, 0, static_cast<size_t>(writtenSize));
  Restore(result, std::min(fromLength, toLength));
  return 0;
}
