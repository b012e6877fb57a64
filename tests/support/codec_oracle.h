#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>

// What a world update must rebuild, worked out from the records themselves rather than from the
// stream: the tests compare the parser's result with it. Also the records the codec tests are
// built from.
namespace oracle {

inline int32_t WordOf(const void* record, const NetField& field) {
  int32_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(record) + field.offset, sizeof word);
  return word;
}

inline void SetWord(void* record, const NetField& field, int32_t word) {
  std::memcpy(static_cast<unsigned char*>(record) + field.offset, &word, sizeof word);
}

template <size_t Rows>
const NetField& Row(const NetField (&table)[Rows], const char* name) {
  for (const NetField& field : table) {
    if (std::strcmp(field.name, name) == 0) {
      return field;
    }
  }
  ADD_FAILURE() << "no row " << name;
  return table[0];
}

// A record whose fields are all non-zero, small enough for every width, and differ from record
// to record, so that a copy from the wrong record shows.
template <typename Record, size_t Rows>
Record Patterned(const NetField (&table)[Rows], int32_t netIndex, int32_t seed) {
  Record record{};
  for (size_t row = 0; row < Rows; ++row) {
    SetWord(&record, table[row], (seed * 31 + static_cast<int32_t>(row) * 7) % 120 + 1);
  }
  record.netIndex = netIndex;
  return record;
}

inline NetWall PatternedWall(int32_t netIndex) {
  return Patterned<NetWall>(netWallFields, netIndex, netIndex);
}

inline NetSector PatternedSector(int32_t netIndex) {
  return Patterned<NetSector>(netSectorFields, netIndex, netIndex + 500);
}

// A live actor with both float fields non-zero.
inline NetActor LiveActor(int32_t netIndex) {
  NetActor actor = Patterned<NetActor>(netActorFields, netIndex, netIndex + 1000);
  actor.ext_alpha = std::bit_cast<int32_t>(0.75f);
  actor.sm_smoothduration = std::bit_cast<int32_t>(3.0f);
  actor.spr_statnum = 1 + netIndex % 50;
  return actor;
}

// Names every word in which two records differ; empty when they are the same.
template <typename Record, size_t Rows>
std::string Difference(const Record& actual, const Record& expected,
                       const NetField (&table)[Rows]) {
  static_assert(sizeof(Record) == 4 * (Rows + 1), "the net index and one word per row");
  std::string text;
  const auto note = [&text](const std::string& name, int32_t a, int32_t e) {
    text += " " + name + "=" + std::to_string(a) + " (expected " + std::to_string(e) + ")";
  };
  if (actual.netIndex != expected.netIndex) {
    note("netIndex", actual.netIndex, expected.netIndex);
  }
  for (const NetField& field : table) {
    if (WordOf(&actual, field) != WordOf(&expected, field)) {
      note(field.name, WordOf(&actual, field), WordOf(&expected, field));
    }
  }
  return text;
}

inline std::string ActorDifference(const NetActor& actual, const NetActor& expected) {
  return Difference(actual, expected, netActorFields);
}

// The word that the reader stores for a field sent in this width: narrow values come back
// zero-extended and a zero float comes back as +0.0; everything else comes back as it went.
inline int32_t ReadBackWord(int32_t word, int32_t bits) {
  if (bits == 0) {
    return std::bit_cast<float>(word) == 0.0f ? 0 : word;
  }
  if (bits >= 32) {
    return word;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(word) & ((1u << bits) - 1u));
}

// The record that a delta from `base` towards `to` rebuilds: the changed fields in their
// read-back form, the others as in `base`. The net index is left as in `base`.
template <typename Record, size_t Rows>
Record Rebuilt(const Record& base, const Record& to, const NetField (&table)[Rows], bool* changed) {
  Record expected = base;
  *changed = false;
  for (const NetField& field : table) {
    if (WordOf(&to, field) != WordOf(&base, field)) {
      SetWord(&expected, field, ReadBackWord(WordOf(&to, field), field.bits));
      *changed = true;
    }
  }
  return expected;
}

// What the parser must make of records 0 to `count` of a wall or sector section; the records
// above the count must be untouched (zero).
template <typename Record, size_t Rows>
testing::AssertionResult SectionMatches(const char* what, const Record* from, const Record* to,
                                        const Record* result, int32_t count, int32_t limit,
                                        const NetField (&table)[Rows]) {
  count = std::min(count, limit - 1);  // a count beyond the array covers the array
  for (int32_t i = 0; i <= count; ++i) {
    bool changed;
    Record expected = Rebuilt(from[i], to[i], table, &changed);
    if (changed) {
      expected.netIndex = to[i].netIndex & 0xffff;
    }
    const std::string diff = Difference(result[i], expected, table);
    if (!diff.empty()) {
      return testing::AssertionFailure() << what << " " << i << ":" << diff;
    }
  }
  const Record zero{};
  for (int32_t i = count + 1; i < limit; ++i) {
    if (std::memcmp(&result[i], &zero, sizeof zero) != 0) {
      return testing::AssertionFailure() << what << " " << i << " above the count was written";
    }
  }
  return testing::AssertionSuccess();
}

// Checks `result`, parsed into a reset snapshot from an update written from `from` (nullptr:
// no older list) to `to`. `sections` says whether walls and sectors were part of the update.
inline testing::AssertionResult MatchesUpdate(const NetSnapshot* from, const NetSnapshot& to,
                                              const NetSnapshot& result, bool sections) {
  if (sections) {
    testing::AssertionResult walls = SectionMatches("wall", from->walls, to.walls, result.walls,
                                                    wallCount, MAXWALLS, netWallFields);
    if (!walls) {
      return walls;
    }
    testing::AssertionResult sectors =
        SectionMatches("sector", from->sectors, to.sectors, result.sectors, sectorCount, MAXSECTORS,
                       netSectorFields);
    if (!sectors) {
      return sectors;
    }
  }
  const int32_t fromCount = from == nullptr ? 0 : from->count;
  const int32_t expectedCount = std::max(fromCount, to.count);
  if (result.count != expectedCount) {
    return testing::AssertionFailure()
           << "actor count " << result.count << ", expected " << expectedCount;
  }
  for (int32_t i = 0; i < expectedCount; ++i) {
    NetActor expected = tSprDefault;
    bool changed;
    if (i < to.count && i < fromCount) {
      if (to.actors[i].spr_statnum != STATNUM_FREE) {
        expected = Rebuilt(from->actors[i], to.actors[i], netActorFields, &changed);
        expected.netIndex = to.actors[i].netIndex;
      }
    } else if (i < to.count) {
      expected = Rebuilt(netActorDefault, to.actors[i], netActorFields, &changed);
      expected.netIndex = to.actors[i].netIndex;
    }
    const std::string diff = ActorDifference(result.actors[i], expected);
    if (!diff.empty()) {
      return testing::AssertionFailure() << "actor " << i << ":" << diff;
    }
  }
  for (int32_t i = expectedCount; i < std::min(expectedCount + 16, MAXNETACTORS); ++i) {
    if (std::memcmp(&result.actors[i], &tSprDefault, sizeof(NetActor)) != 0) {
      return testing::AssertionFailure() << "actor entry " << i << " beyond the count was written";
    }
  }
  return testing::AssertionSuccess();
}

// Random records: values that stress every width and both float forms.
class RandomRecords {
 public:
  explicit RandomRecords(uint32_t seed) : random_(seed) {}

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  uint32_t Any() { return static_cast<uint32_t>(random_()); }

  int32_t Word(int32_t bits) {
    if (bits == 0) {
      return FloatWord();
    }
    switch (Below(8)) {
      case 0:
        return 0;
      case 1:
        return -1;
      case 2:
        return std::numeric_limits<int32_t>::min();
      case 3:  // the most negative value of the width, sign-extended
        return bits >= 32 ? std::numeric_limits<int32_t>::min() : -(1 << (bits - 1));
      case 4:
        return static_cast<int32_t>(Below(256)) - 128;
      case 5:
        return static_cast<int32_t>(Any() >> (32 - bits));
      default:
        return static_cast<int32_t>(Any());
    }
  }

  int32_t FloatWord() {
    switch (Below(9)) {
      case 0:
        return 0;
      case 1:
        return std::bit_cast<int32_t>(-0.0f);
      case 2:
        return static_cast<int32_t>(0x7FC00000u | (Any() & 0x3FFFFFu) | (Any() & 0x80000000u));
      case 3:
        return std::bit_cast<int32_t>(OneIn(2) ? std::numeric_limits<float>::infinity()
                                               : -std::numeric_limits<float>::infinity());
      case 4:
        return std::bit_cast<int32_t>(static_cast<float>(static_cast<int32_t>(Below(8191)) - 4095));
      case 5:
        return std::bit_cast<int32_t>(static_cast<float>(4096 + Below(1 << 20)) *
                                      (OneIn(2) ? 1.0f : -1.0f));
      case 6:
        return std::bit_cast<int32_t>(static_cast<float>(Below(20000)) / 8.0f - 1250.0625f);
      default:
        return static_cast<int32_t>(Any());
    }
  }

  template <size_t Rows>
  void Fill(void* record, const NetField (&table)[Rows]) {
    for (const NetField& field : table) {
      SetWord(record, field, Word(field.bits));
    }
  }

  // Changes a few fields, or now and then all of them: to random values, to zero, or a float to
  // the same value with the other sign.
  template <size_t Rows>
  void Change(void* record, const NetField (&table)[Rows]) {
    const uint32_t changes = OneIn(6) ? static_cast<uint32_t>(Rows) : 1 + Below(3);
    for (uint32_t k = 0; k < changes; ++k) {
      const NetField& field = table[Below(Rows)];
      const int32_t word = WordOf(record, field);
      if (OneIn(4)) {
        SetWord(record, field, 0);
      } else if (field.bits == 0 && OneIn(3)) {
        SetWord(record, field, word ^ std::numeric_limits<int32_t>::min());
      } else {
        SetWord(record, field, Word(field.bits));
      }
    }
  }

  int32_t LiveStatnum() {
    const int32_t statnum = Word(16);
    return statnum == STATNUM_FREE ? 0 : statnum;
  }

  NetActor Actor(int32_t netIndex) {
    NetActor actor{};
    Fill(&actor, netActorFields);
    actor.spr_statnum = OneIn(4) ? STATNUM_FREE : LiveStatnum();
    actor.netIndex = netIndex;
    return actor;
  }

  // The newer entry at a position that both lists have.
  NetActor Successor(const NetActor& from) {
    NetActor to = from;
    switch (Below(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        break;
      case 4:
      case 5:
      case 6:
        Change(&to, netActorFields);
        break;
      case 7:
        to.spr_statnum = from.spr_statnum == STATNUM_FREE ? LiveStatnum() : STATNUM_FREE;
        if (OneIn(2)) {
          Change(&to, netActorFields);
        }
        break;
      case 8:
        to = Actor(from.netIndex);
        break;
      default:
        to.spr_statnum = STATNUM_FREE;
        break;
    }
    return to;
  }

 private:
  std::mt19937 random_;
};

}  // namespace oracle
