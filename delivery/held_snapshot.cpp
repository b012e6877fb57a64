/*
 * Keeps a compact, normalised copy of one network snapshot, so that two snapshots with the same
 * meaning compare and hash the same. Init allocates the arrays once; Hold then fills them, packing
 * the entries that are not free into live and noting their original indices in positions. Expand
 * writes the held records back into a full snapshot, and Unexpand resets the entries Expand
 * touched. Hash and Equal work on raw 32-bit words, so they depend on the normalising done in
 * Hold.
 */
#include <skelvin/delivery/held_snapshot.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <skelvin/delivery/internal.h>

using namespace delivery_internal;

namespace {

constexpr int32_t kWallWords = sizeof(NetWall) / 4;
constexpr int32_t kSectorWords = sizeof(NetSector) / 4;
constexpr int32_t kActorWords = sizeof(NetActor) / 4;
// The field tables describe every word of a record except one, netIndex. A record that grows
// without its table would otherwise have words left out of the width and float handling.
static_assert(kWallWords == NET_WALL_FIELD_COUNT + 1 &&
              kSectorWords == NET_SECTOR_FIELD_COUNT + 1 &&
              kActorWords == NET_ACTOR_FIELD_COUNT + 1);
constexpr uint32_t kFloatNegativeZero = 0x80000000u;

// Per word of a record: the mask that keeps a field's width, and whether it holds a float.
template <int32_t Words>
struct WordForms {
  // Indexed by word, not by byte: the field at byte offset 12 uses element 3.
  std::array<uint32_t, Words> mask{};
  std::array<bool, Words> isFloat{};
};

// A width of 0 marks a float in the field tables and falls through to the full mask, so float bits
// are kept whole.
uint32_t WidthMask(int32_t bits) {
  return bits == 8 ? 0xffu : bits == 16 ? 0xffffu : 0xffffffffu;
}

template <int32_t Words, size_t Rows>
WordForms<Words> MakeForms(const NetField (&table)[Rows]) {
  WordForms<Words> forms;
  // Words without a table row, such as netIndex, keep all their bits and are not treated as
  // floats.
  forms.mask.fill(0xffffffffu);
  for (const NetField& row : table) {
    const int32_t word = row.offset / 4;
    forms.mask[word] = WidthMask(row.bits);
    forms.isFloat[word] = row.bits == 0;
  }
  return forms;
}

const WordForms<kWallWords> kWallForms = MakeForms<kWallWords>(netWallFields);
const WordForms<kSectorWords> kSectorForms = MakeForms<kSectorWords>(netSectorFields);
const WordForms<kActorWords> kActorForms = MakeForms<kActorWords>(netActorFields);

// Records are arrays of 32-bit words; they are read and written as such through memcpy.
template <typename Record, int32_t Words>
void NormaliseRecord(const Record* from, Record* to, const WordForms<Words>& forms) {
  std::array<uint32_t, Words> words;
  static_assert(sizeof words == sizeof(Record));
  std::memcpy(words.data(), from, sizeof words);
  for (int32_t k = 0; k < Words; ++k) {
    // Bits above a field's width carry no meaning and would upset the word-by-word compare. For a
    // 16-bit field, -1 stored as 0xffffffff and as 0x0000ffff both become 0x0000ffff.
    uint32_t word = words[k] & forms.mask[k];
    // Negative and positive zero are equal as floats but differ in bits. The float test matters
    // because 0x80000000 in an integer field is a real value and must stay.
    if (forms.isFloat[k] && word == kFloatNegativeZero) {
      word = 0;
    }
    words[k] = word;
  }
  std::memcpy(to, words.data(), sizeof words);
}

// Looks at the low 16 bits only, because callers pass entries that have not been normalised:
// 0x00010005 and 5 count as the same statnum here.
bool IsFreeWord(int32_t statnum) {
  return (static_cast<uint32_t>(statnum) & 0xffffu) == static_cast<uint32_t>(STATNUM_FREE);
}

// --- the hash: four lanes of multiply-rotate rounds over 32-bit values taken in pairs --------

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

// The bit count must be 1 to 63; at 0 or 64 one of the two shifts would be by the full width,
// which is undefined.
constexpr uint64_t Rotate(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}
constexpr uint64_t Round(uint64_t lane, uint64_t input) {
  return Rotate(lane + input * kPrime2, 31) * kPrime1;
}
constexpr uint64_t Merge(uint64_t hash, uint64_t lane) {
  return (hash ^ Round(0, lane)) * kPrime1 + kPrime4;
}
constexpr uint64_t Avalanche(uint64_t hash) {
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

// The first word becomes the low half. Building the value with shifts makes it independent of the
// machine's byte order.
uint64_t Pair(const uint32_t* words) {
  return uint64_t{words[0]} | (uint64_t{words[1]} << 32);
}

// The hash of `count` 32-bit values, continuing from `seed`.
uint64_t HashWords(const uint32_t* words, int64_t count, uint64_t seed) {
  uint64_t hash;
  int64_t at = 0;
  if (count >= 8) {
    uint64_t lanes[4] = {seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1};
    // With 11 words, this loop takes words 0-7, the pair loop below takes 8-9 and the last step
    // takes word 10. With fewer than 8 words the lanes are skipped altogether.
    for (; at + 8 <= count; at += 8) {
      lanes[0] = Round(lanes[0], Pair(words + at));
      lanes[1] = Round(lanes[1], Pair(words + at + 2));
      lanes[2] = Round(lanes[2], Pair(words + at + 4));
      lanes[3] = Round(lanes[3], Pair(words + at + 6));
    }
    hash = Rotate(lanes[0], 1) + Rotate(lanes[1], 7) + Rotate(lanes[2], 12) + Rotate(lanes[3], 18);
    for (const uint64_t lane : lanes) {
      hash = Merge(hash, lane);
    }
  } else {
    hash = seed + kPrime5;
  }
  // Mixes in the length in bytes, so that inputs of different length start their tail from
  // different values.
  hash += static_cast<uint64_t>(count) * 4;
  for (; at + 2 <= count; at += 2) {
    hash = Rotate(hash ^ Round(0, Pair(words + at)), 27) * kPrime1 + kPrime4;
  }
  if (at < count) {
    hash = Rotate(hash ^ (uint64_t{words[at]} * kPrime1), 23) * kPrime2 + kPrime3;
  }
  return Avalanche(hash);
}

template <typename Record>
uint64_t HashRecords(const Record* records, int32_t count, uint64_t seed) {
  // A size that is no multiple of 4 would leave trailing bytes out of the hash, and a weaker
  // alignment would make the word pointer below invalid.
  static_assert(sizeof(Record) % 4 == 0 && alignof(Record) >= alignof(uint32_t));
  // Records are plain arrays of int32 words; they are hashed as such.
  return HashWords(reinterpret_cast<const uint32_t*>(records),
                   int64_t{count} * static_cast<int64_t>(sizeof(Record) / 4), seed);
}

}  // namespace

// Any arrays the struct already owns are dropped without being freed, so call this on fresh or
// freed storage. On failure the struct owns nothing and has no tick.
bool HeldSnapshot_Init(HeldSnapshot* held, const HeldCapacity* capacity) {
  std::memset(held, 0, sizeof *held);
  held->tick = DELIVERY_NO_TICK;
  if (capacity->walls < 1 || capacity->walls > MAXWALLS || capacity->sectors < 1 ||
      capacity->sectors > MAXSECTORS || capacity->actors < 0 || capacity->actors > MAXNETACTORS) {
    return false;
  }
  held->capacity = *capacity;
  held->walls = Allocate<NetWall>(capacity->walls);
  held->sectors = Allocate<NetSector>(capacity->sectors);
  held->live = Allocate<NetActor>(capacity->actors);
  held->positions = Allocate<int32_t>(capacity->actors);
  if (held->walls == nullptr || held->sectors == nullptr || held->live == nullptr ||
      held->positions == nullptr) {
    // Works after a partial failure because the struct was zeroed first: pointers not obtained are
    // null, and free ignores null.
    HeldSnapshot_Free(held);
    return false;
  }
  return true;
}

void HeldSnapshot_Free(HeldSnapshot* held) {
  std::free(held->walls);
  std::free(held->sectors);
  std::free(held->live);
  std::free(held->positions);
  // Zeroing the pointers makes a repeated call harmless, and the zero capacities make a later Hold
  // refuse its input.
  std::memset(held, 0, sizeof *held);
  held->tick = DELIVERY_NO_TICK;
}

// Forgets the contents but keeps the arrays and capacity, so the next Hold needs no allocation.
void HeldSnapshot_Clear(HeldSnapshot* held) {
  held->tick = DELIVERY_NO_TICK;
  held->hash = 0;
  held->wallCount = 0;
  held->sectorCount = 0;
  held->actorCount = 0;
  held->liveCount = 0;
}

// wallCount and sectorCount are the highest indices, not numbers of records: wallCount 10 holds
// walls 0-10. The old contents are cleared first, so a failed call leaves the snapshot empty.
bool HeldSnapshot_Hold(HeldSnapshot* held, const NetSnapshot* snapshot, int32_t wallCount,
                       int32_t sectorCount, uint32_t tick) {
  HeldSnapshot_Clear(held);
  const int32_t actorCount = snapshot->count;
  // Since index wallCount itself is stored, it must be below the capacity: 512 walls allow at most
  // 511. The actor list is checked against MAXNETACTORS instead, because the held capacity limits
  // only the live entries.
  if (wallCount < 0 || wallCount >= held->capacity.walls || sectorCount < 0 ||
      sectorCount >= held->capacity.sectors || actorCount < 0 || actorCount > MAXNETACTORS) {
    return false;
  }
  for (int32_t i = 0; i <= wallCount; ++i) {
    NormaliseRecord(&snapshot->walls[i], &held->walls[i], kWallForms);
    // Set from the position after normalising, so whatever index the source record carried cannot
    // cause a difference.
    held->walls[i].netIndex = i;
  }
  for (int32_t i = 0; i <= sectorCount; ++i) {
    NormaliseRecord(&snapshot->sectors[i], &held->sectors[i], kSectorForms);
    held->sectors[i].netIndex = i;
  }
  int32_t live = 0;
  for (int32_t i = 0; i < actorCount; ++i) {
    const NetActor& entry = snapshot->actors[i];
    if (IsFreeWord(entry.spr_statnum)) {
      continue;
    }
    if (live == held->capacity.actors) {
      HeldSnapshot_Clear(held);
      return false;
    }
    NormaliseRecord(&entry, &held->live[live], kActorForms);
    // Indices are stored in ascending order, which Equal relies on. If entries 1 and 3 of 5 are
    // free, positions becomes 0, 2, 4 and liveCount 3.
    held->positions[live] = i;
    ++live;
  }
  held->wallCount = wallCount;
  held->sectorCount = sectorCount;
  held->actorCount = actorCount;
  held->liveCount = live;
  // The hash reads the counts from the struct, so they must be set before this call.
  held->hash = HeldSnapshot_Hash(held);
  held->tick = tick;
  return true;
}

// The two must be different objects, as clearing the target first would wipe the source. Only the
// contents have to fit; the capacities may differ.
bool HeldSnapshot_Copy(HeldSnapshot* to, const HeldSnapshot* from) {
  HeldSnapshot_Clear(to);
  if (from->wallCount >= to->capacity.walls || from->sectorCount >= to->capacity.sectors ||
      from->liveCount > to->capacity.actors) {
    return false;
  }
  // An empty snapshot has wallCount 0, which would still mean one wall to copy, so the tick
  // decides whether there are records at all.
  if (from->tick != DELIVERY_NO_TICK) {
    std::memcpy(to->walls, from->walls, sizeof(NetWall) * static_cast<size_t>(from->wallCount + 1));
    std::memcpy(to->sectors, from->sectors,
                sizeof(NetSector) * static_cast<size_t>(from->sectorCount + 1));
    std::memcpy(to->live, from->live, sizeof(NetActor) * static_cast<size_t>(from->liveCount));
    std::memcpy(to->positions, from->positions,
                sizeof(int32_t) * static_cast<size_t>(from->liveCount));
  }
  to->wallCount = from->wallCount;
  to->sectorCount = from->sectorCount;
  to->actorCount = from->actorCount;
  to->liveCount = from->liveCount;
  to->hash = from->hash;
  to->tick = from->tick;
  return true;
}

// Writes only the live entries, so the free ones below actorCount must already hold their empty
// values in the target.
void HeldSnapshot_Expand(const HeldSnapshot* held, NetSnapshot* clean) {
  std::memcpy(clean->walls, held->walls,
              sizeof(NetWall) * static_cast<size_t>(held->wallCount + 1));
  std::memcpy(clean->sectors, held->sectors,
              sizeof(NetSector) * static_cast<size_t>(held->sectorCount + 1));
  for (int32_t i = 0; i < held->liveCount; ++i) {
    clean->actors[held->positions[i]] = held->live[i];
  }
  clean->count = held->actorCount;
}

// Undoes Expand, and must run while held still has the same contents: the counts and positions
// tell which records to reset.
void HeldSnapshot_Unexpand(const HeldSnapshot* held, NetSnapshot* snapshot) {
  for (int32_t i = 0; i <= held->wallCount; ++i) {
    snapshot->walls[i] = netWallDefault;
  }
  for (int32_t i = 0; i <= held->sectorCount; ++i) {
    snapshot->sectors[i] = netSectorDefault;
  }
  for (int32_t i = 0; i < held->liveCount; ++i) {
    snapshot->actors[held->positions[i]] = tSprDefault;
  }
  snapshot->count = 0;
}

// Each part's hash seeds the next, so the order of the parts matters. The counts go in first;
// actorCount is the only trace of free entries at the end of the list.
uint64_t HeldSnapshot_Hash(const HeldSnapshot* held) {
  const uint32_t counts[4] = {
      static_cast<uint32_t>(held->wallCount), static_cast<uint32_t>(held->sectorCount),
      static_cast<uint32_t>(held->actorCount), static_cast<uint32_t>(held->liveCount)};
  uint64_t hash = HashWords(counts, 4, 0);
  hash = HashRecords(held->walls, held->wallCount + 1, hash);
  hash = HashRecords(held->sectors, held->sectorCount + 1, hash);
  hash = HashWords(reinterpret_cast<const uint32_t*>(held->positions), held->liveCount, hash);
  return HashRecords(held->live, held->liveCount, hash);
}

namespace {

__attribute__((format(printf, 3, 4))) void Describe(char* text, int32_t textSize,
                                                    const char* format, ...) {
  // Callers that want only the yes or no answer may pass no buffer. Otherwise a message that is
  // too long is cut off and still terminated.
  if (text == nullptr || textSize <= 0) {
    return;
  }
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, static_cast<size_t>(textSize), format, arguments);
  va_end(arguments);
}

// The first word in which two records differ, or -1.
template <typename Record>
int32_t FirstDifferentWord(const Record& a, const Record& b) {
  uint32_t wa[sizeof(Record) / 4];
  uint32_t wb[sizeof(Record) / 4];
  std::memcpy(wa, &a, sizeof a);
  std::memcpy(wb, &b, sizeof b);
  for (int32_t k = 0; k < static_cast<int32_t>(sizeof(Record) / 4); ++k) {
    if (wa[k] != wb[k]) {
      return k;
    }
  }
  return -1;
}

// Uses the word index as a table row, which needs the rows to be in word order; the one word past
// the table is netIndex.
const char* ActorWordName(int32_t word) {
  return word < NET_ACTOR_FIELD_COUNT ? netActorFields[word].name : "netIndex";
}

}  // namespace

// Compares contents only, leaving out tick, hash and capacity. The text describes the first
// difference found and is left untouched when the two are equal.
bool HeldSnapshot_Equal(const HeldSnapshot* a, const HeldSnapshot* b, char* text,
                        int32_t textSize) {
  if (a->wallCount != b->wallCount || a->sectorCount != b->sectorCount) {
    Describe(text, textSize, "covers walls 0-%d and sectors 0-%d against 0-%d and 0-%d",
             a->wallCount, a->sectorCount, b->wallCount, b->sectorCount);
    return false;
  }
  if (a->actorCount != b->actorCount) {
    Describe(text, textSize, "actor list of %d entries against %d", a->actorCount, b->actorCount);
    return false;
  }
  for (int32_t i = 0; i <= a->wallCount; ++i) {
    if (const int32_t word = FirstDifferentWord(a->walls[i], b->walls[i]); word >= 0) {
      Describe(text, textSize, "wall %d, word %d", i, word);
      return false;
    }
  }
  for (int32_t i = 0; i <= a->sectorCount; ++i) {
    if (const int32_t word = FirstDifferentWord(a->sectors[i], b->sectors[i]); word >= 0) {
      Describe(text, textSize, "sector %d, word %d", i, word);
      return false;
    }
  }
  const int32_t common = a->liveCount < b->liveCount ? a->liveCount : b->liveCount;
  for (int32_t i = 0; i < common; ++i) {
    if (a->positions[i] != b->positions[i]) {
      // Both lists ascend, so the smaller index is missing from the other side. With 0, 2, 4
      // against 0, 4, the second step compares 2 with 4 and reports entry 2.
      const int32_t slot = a->positions[i] < b->positions[i] ? a->positions[i] : b->positions[i];
      Describe(text, textSize, "actor entry %d is live on one side only", slot);
      return false;
    }
    if (const int32_t word = FirstDifferentWord(a->live[i], b->live[i]); word >= 0) {
      Describe(text, textSize, "actor entry %d, word %d (%s)", a->positions[i], word,
               ActorWordName(word));
      return false;
    }
  }
  if (a->liveCount != b->liveCount) {
    const HeldSnapshot* longer = a->liveCount > b->liveCount ? a : b;
    // All common entries matched, so the first extra one in the longer list is the difference.
    Describe(text, textSize, "actor entry %d is live on one side only", longer->positions[common]);
    return false;
  }
  return true;
}

void Delivery_EmptyFreeEntries(NetSnapshot* snapshot) {
  // The count is clamped rather than rejected, so the loop stays inside the actor array whatever
  // the snapshot says.
  const int32_t count = snapshot->count < 0              ? 0
                        : snapshot->count > MAXNETACTORS ? MAXNETACTORS
                                                         : snapshot->count;
  for (int32_t i = 0; i < count; ++i) {
    NetActor& entry = snapshot->actors[i];
    // Most free slots already hold the empty words (a slot that never had a sprite): those are
    // only compared.
    constexpr size_t kFieldBytes = offsetof(NetActor, netIndex);
    // Stops short of netIndex, so a free entry keeps its own index while its fields are reset.
    if (IsFreeWord(entry.spr_statnum) && std::memcmp(&entry, &tSprDefault, kFieldBytes) != 0) {
      std::memcpy(&entry, &tSprDefault, kFieldBytes);
    }
  }
}
