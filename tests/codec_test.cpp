/*
 * Checks a bit-packed delta codec from single floats and fields up to whole world updates and
 * damaged streams. A test usually fills gFrom and gTo, writes their difference into the buffer
 * over gBytes, rewinds it and parses into gResult; the outcome is then compared with a record or
 * snapshot that Rebuilt and MatchesUpdate work out without the codec. The wallCount and
 * sectorCount globals steer writer and parser alike, so they are set before both. MatchesUpdate
 * needs gResult reset before the parse, since it checks entries past the counts for their reset
 * value. What follows a report is checked only where reports return.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>
#include "support/reports.h"
#include "support/world_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Snapshots are 6 MB each, so they live here and never on the stack.
NetSnapshot gFrom;
NetSnapshot gTo;
NetSnapshot gResult;

// Room for the largest update: a full actor list with every field of every entry changed.
uint8_t gBytes[8 << 20];

uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

// Fields are reached through the byte offset in their table row and handled as raw 32-bit words,
// floats included. The memcpy gives the bits as they are, so a NaN or a negative zero is not
// altered on the way.
int32_t WordOf(const void* record, const NetField& field) {
  int32_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(record) + field.offset, sizeof word);
  return word;
}

void SetWord(void* record, const NetField& field, int32_t word) {
  std::memcpy(static_cast<unsigned char*>(record) + field.offset, &word, sizeof word);
}

template <size_t Rows>
const NetField& Row(const NetField (&table)[Rows], const char* name) {
  for (const NetField& field : table) {
    if (std::strcmp(field.name, name) == 0) {
      return field;
    }
  }
  // A wrong name fails the test but still hands back row 0, so that the caller has a valid
  // reference. The reference points into the table itself, which the field test uses to work out
  // the row number.
  ADD_FAILURE() << "no row " << name;
  return table[0];
}

// Records whose fields are all non-zero, small enough for every width, and differ from record to
// record, so that a copy from the wrong record shows.
template <typename Record, size_t Rows>
Record Patterned(const NetField (&table)[Rows], int32_t netIndex, int32_t seed) {
  Record record{};
  for (size_t row = 0; row < Rows; ++row) {
    // Gives 1 to 120, which fits even a signed byte. Seed 3 puts 93 + 1 = 94 in row 0 and 100 + 1
    // = 101 in row 1. Seeds 120 apart give the same record, apart from the net index.
    SetWord(&record, table[row], (seed * 31 + static_cast<int32_t>(row) * 7) % 120 + 1);
  }
  record.netIndex = netIndex;
  return record;
}

NetWall PatternedWall(int32_t netIndex) {
  return Patterned<NetWall>(netWallFields, netIndex, netIndex);
}

NetSector PatternedSector(int32_t netIndex) {
  // The offsets keep the kinds apart at the same index: for index 0 the first word is 1 in a wall,
  // 21 in a sector and 41 in an actor.
  return Patterned<NetSector>(netSectorFields, netIndex, netIndex + 500);
}

NetActor LiveActor(int32_t netIndex) {
  NetActor actor = Patterned<NetActor>(netActorFields, netIndex, netIndex + 1000);
  // The plain pattern would leave tiny denormal numbers in the two float fields. These values use
  // both float forms instead: 0.75 has a fraction and goes out as 32 raw bits, 3.0 is a small
  // whole number and takes the 13-bit form.
  actor.ext_alpha = std::bit_cast<int32_t>(0.75f);
  actor.sm_smoothduration = std::bit_cast<int32_t>(3.0f);
  // From index 0 up this is 1 to 50, so index 49 has 50 and index 50 has 1 again. The tests count
  // on it being different from STATNUM_FREE, which marks an entry to be removed.
  actor.spr_statnum = 1 + netIndex % 50;
  return actor;
}

// Names every word in which two records differ; empty when they are the same.
template <typename Record, size_t Rows>
std::string Difference(const Record& actual, const Record& expected,
                       const NetField (&table)[Rows]) {
  // One word per row plus the index means that no field can be missing from the table and so slip
  // past the comparison unseen.
  static_assert(sizeof(Record) == 4 * (Rows + 1), "the net index and one word per row");
  std::string text;
  const auto note = [&text](const std::string& name, int32_t a, int32_t e) {
    text += " " + name + "=" + std::to_string(a) + " (expected " + std::to_string(e) + ")";
  };
  if (actual.netIndex != expected.netIndex) {
    note("netIndex", actual.netIndex, expected.netIndex);
  }
  for (const NetField& field : table) {
    // Words are compared and not values: a NaN equals itself, and -0.0 differs from +0.0.
    if (WordOf(&actual, field) != WordOf(&expected, field)) {
      note(field.name, WordOf(&actual, field), WordOf(&expected, field));
    }
  }
  return text;
}

std::string ActorDifference(const NetActor& actual, const NetActor& expected) {
  return Difference(actual, expected, netActorFields);
}

// The word that the reader stores for a field sent in this width: narrow values come back
// zero-extended and a zero float comes back as +0.0; everything else comes back as it went.
int32_t ReadBackWord(int32_t word, int32_t bits) {
  // A width of 0 marks a float. Both zeros are sent as the single zero bit, so 0x80000000, which
  // is -0.0, comes back as 0; a NaN is not equal to 0.0f and stays as it is.
  if (bits == 0) {
    return std::bit_cast<float>(word) == 0.0f ? 0 : word;
  }
  // Full words leave here because a shift by 32 in the mask below would be undefined.
  if (bits >= 32) {
    return word;
  }
  // Eight bits of -1 are 0xFF, so the reader gives 255; 16 bits of 0x12345678 give 0x5678.
  return static_cast<int32_t>(static_cast<uint32_t>(word) & ((1u << bits) - 1u));
}

// The record that a delta from `base` towards `to` rebuilds: the changed fields in their read-back
// form, the others as in `base`. The net index is left as in `base`.
template <typename Record, size_t Rows>
Record Rebuilt(const Record& base, const Record& to, const NetField (&table)[Rows], bool* changed) {
  Record expected = base;
  *changed = false;
  for (const NetField& field : table) {
    // The comparison is on the full word, before it is cut to its width. An 8-bit field going from
    // 255 to -1 therefore counts as changed, although it reads back as 255 again.
    if (WordOf(&to, field) != WordOf(&base, field)) {
      SetWord(&expected, field, ReadBackWord(WordOf(&to, field), field.bits));
      *changed = true;
    }
  }
  return expected;
}

// What the parser must make of records 0 to `count` of a wall or sector section.
template <typename Record, size_t Rows>
testing::AssertionResult SectionMatches(const char* what, const Record* from, const Record* to,
                                        const Record* result, int32_t count, int32_t limit,
                                        const NetField (&table)[Rows]) {
  count = std::min(count, limit - 1);  // a count beyond the array covers the array
  // The count itself is included, so a count of 0 still covers record 0.
  for (int32_t i = 0; i <= count; ++i) {
    bool changed;
    Record expected = Rebuilt(from[i], to[i], table, &changed);
    if (changed) {
      // A record that was sent takes its index from the stream, where only the low 16 bits of the
      // newer one survive: 0x10005 becomes 5. A record that was not sent keeps the index of the
      // older snapshot.
      expected.netIndex = to[i].netIndex & 0xffff;
    }
    const std::string diff = Difference(result[i], expected, table);
    if (!diff.empty()) {
      return testing::AssertionFailure() << what << " " << i << ":" << diff;
    }
  }
  // A reset snapshot holds zeroed walls and sectors, so whatever else stands above the count was
  // put there by the parser.
  const Record zero{};
  for (int32_t i = count + 1; i < limit; ++i) {
    if (!SameBytes(&result[i], &zero, sizeof zero)) {
      return testing::AssertionFailure() << what << " " << i << " above the count was written";
    }
  }
  return testing::AssertionSuccess();
}

// Checks gResult, parsed from an update written from `from` (nullptr: no older list) to gTo into
// a reset snapshot. `sections` says whether walls and sectors were part of the update.
testing::AssertionResult MatchesUpdate(const NetSnapshot* from, bool sections) {
  if (sections) {
    testing::AssertionResult walls = SectionMatches("wall", from->walls, gTo.walls, gResult.walls,
                                                    wallCount, MAXWALLS, netWallFields);
    if (!walls) {
      return walls;
    }
    testing::AssertionResult sectors =
        SectionMatches("sector", from->sectors, gTo.sectors, gResult.sectors, sectorCount,
                       MAXSECTORS, netSectorFields);
    if (!sectors) {
      return sectors;
    }
  }
  const int32_t fromCount = from == nullptr ? 0 : from->count;
  // The result is as long as the longer list. From 5 entries to 3 gives 5, the last two of them
  // emptied.
  const int32_t expectedCount = std::max(fromCount, gTo.count);
  if (gResult.count != expectedCount) {
    return testing::AssertionFailure()
           << "actor count " << gResult.count << ", expected " << expectedCount;
  }
  for (int32_t i = 0; i < expectedCount; ++i) {
    // This is what remains of an entry that was removed, either because it is free in the newer
    // list or because that list is too short to have it.
    NetActor expected = tSprDefault;
    bool changed;
    if (i < gTo.count && i < fromCount) {
      if (gTo.actors[i].spr_statnum != STATNUM_FREE) {
        expected = Rebuilt(from->actors[i], gTo.actors[i], netActorFields, &changed);
        expected.netIndex = gTo.actors[i].netIndex;
      }
    } else if (i < gTo.count) {
      // Without an older entry the baseline is netActorDefault. A free status does not turn this
      // into a removal: there is nothing to remove, so the entry is sent like any other new actor.
      expected = Rebuilt(netActorDefault, gTo.actors[i], netActorFields, &changed);
      expected.netIndex = gTo.actors[i].netIndex;
    }
    const std::string diff = ActorDifference(gResult.actors[i], expected);
    if (!diff.empty()) {
      return testing::AssertionFailure() << "actor " << i << ":" << diff;
    }
  }
  // Only the next 16 entries are looked at, fewer near the end of the array. A reset actor equals
  // tSprDefault, not all zeros as for walls.
  for (int32_t i = expectedCount; i < std::min(expectedCount + 16, MAXNETACTORS); ++i) {
    if (!SameBytes(&gResult.actors[i], &tSprDefault, sizeof(NetActor))) {
      return testing::AssertionFailure() << "actor entry " << i << " beyond the count was written";
    }
  }
  return testing::AssertionSuccess();
}

// Global world and snapshots reset around every test; one buffer over gBytes.
class CodecTest : public WorldTest {
 protected:
  void SetUp() override {
    WorldTest::SetUp();
    Net_ResetSnapshot(&gFrom);
    Net_ResetSnapshot(&gTo);
    Net_ResetSnapshot(&gResult);
    std::memset(gBytes, 0, sizeof gBytes);
    NetBuffer_Init(&buffer, gBytes, sizeof gBytes);
  }

  // A fresh stream whose first bytes hold `fill`, to show which bytes a write touches.
  void ResetBuffer(uint8_t fill = 0) {
    // SetUp clears the whole 8 MB, this only the first 4096 bytes. Longer streams do not depend on
    // the rest, because a write replaces the old bits of the bytes it enters, which the exact byte
    // test shows over a 0xAA fill.
    std::memset(gBytes, fill, 4096);
    NetBuffer_Init(&buffer, gBytes, sizeof gBytes);
  }

  void Put(int32_t value, int16_t bits) { NetBuffer_WriteBits(&buffer, value, bits); }
  // The first bit written is the lowest one read, so a 0 flag followed by a 1 flag gives 0b10 from
  // Read(2).
  int32_t Read(int32_t bits) { return NetBuffer_ReadBits(&buffer, bits); }
  // Reading starts again at the first bit; cursize keeps the written length.
  void Rewind() { buffer.bitOffset = 0; }

  NetBuffer buffer{};
};

// The update of the worked example: wall 0 changes, sector 0 does not, actor 1 becomes free and
// actor 2 is new with t_data_0 = 1000.
void SetUpWorkedExample() {
  // Counts of 0 still cover wall 0 and sector 0. The stream is 46 bits for the wall, 17 for each
  // of two stop codes, 18 for the removal of actor 1, 61 for actor 2 and 17 for the last stop
  // code: 176 bits.
  wallCount = 0;
  sectorCount = 0;
  NetWall wall = PatternedWall(0);
  wall.y = 7;
  wall.point2 = 0;
  gFrom.walls[0] = wall;
  wall.y = 0;
  wall.point2 = 3;
  gTo.walls[0] = wall;
  gFrom.sectors[0] = gTo.sectors[0] = PatternedSector(0);

  gFrom.count = 2;
  gFrom.actors[0] = LiveActor(0);
  gFrom.actors[1] = LiveActor(1);
  gTo.count = 3;
  gTo.actors[0] = gFrom.actors[0];
  gTo.actors[1] = LiveActor(1);
  gTo.actors[1].spr_statnum = STATNUM_FREE;
  gTo.actors[2] = netActorDefault;
  gTo.actors[2].t_data_0 = 1000;
  gTo.actors[2].netIndex = 2;
}

using CodecVectorTest = CodecTest;

// Pins the stream down to the byte. A change of bit order, field order or header made in the
// writer and the reader together would pass a round trip, but not this table.
TEST_F(CodecVectorTest, RecordsAndUpdatesHaveExactBytes) {
  static NetActor actor;
  static NetActor changed;
  actor = LiveActor(2);
  changed = actor;
  changed.t_data_0 = 1000;
  struct Case {
    const char* name;
    std::function<void()> write;
    Bytes bytes;  // every byte the write touches; the one after it keeps its old content
    int32_t bits;
    int32_t cursize;
  };
  const Case cases[] = {
      {"wall 0: y 7 -> 0, point2 0 -> 3",
       [this] {
         // The record takes 17 + 8 bits for index and field count, 1 for the unchanged x, 2 for y
         // going to zero and 2 + 16 for point2: 46 bits. The count is 3, as nothing after point2
         // differs.
         NetWall from = PatternedWall(0);
         from.y = 7;
         from.point2 = 0;
         NetWall to = from;
         to.y = 0;
         to.point2 = 3;
         Netbuffer_WriteDeltaNetWall(&buffer, &from, &to);
       },
       {0x00, 0x00, 0x06, 0xF4, 0x00, 0x00},
       46,
       6},
      {"identical snapshots without actors",
       [this] {
         gFrom.walls[0] = gTo.walls[0] = PatternedWall(0);
         gFrom.sectors[0] = gTo.sectors[0] = PatternedSector(0);
         Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
       },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07},
       51,
       7},
      {"worked example",
       [this] {
         // The 176 bits end on a byte boundary, so 22 bytes are touched while cursize is 23. In
         // each row cursize equals bits / 8 + 1 in whole numbers, which includes the byte that the
         // next bit would go to.
         SetUpWorkedExample();
         Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
       },
       {0x00, 0x00, 0x06, 0xF4, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
        0x00, 0x0A, 0x00, 0x30, 0x60, 0xF4, 0x01, 0x00, 0x80, 0xFF, 0xFF},
       176,
       23},
      {"removal of actor 2",
       [this] { NetBuffer_WriteDeltaNetActor(&buffer, &actor, nullptr, false); },
       {0x02, 0x00, 0x02},
       18,
       3},
      {"forced record of unchanged actor 2",
       [this] { NetBuffer_WriteDeltaNetActor(&buffer, &actor, &actor, true); },
       {0x02, 0x00, 0x00},
       19,
       3},
      {"actor 2 with t_data_0 = 1000",
       [this] { NetBuffer_WriteDeltaNetActor(&buffer, &actor, &changed, false); },
       {0x02, 0x00, 0x0C, 0x18, 0x7D, 0x00, 0x00, 0x00},
       61,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fill of 0xAA shows stray writes: the byte after the expected ones must still hold it.
    ResetBuffer(0xAA);
    EXPECT_NO_NET_REPORT(c.write());
    EXPECT_EQ(buffer.bitOffset, c.bits);
    EXPECT_EQ(buffer.cursize, c.cursize);
    EXPECT_EQ(Bytes(gBytes, gBytes + c.bytes.size()), c.bytes);
    EXPECT_EQ(gBytes[c.bytes.size()], 0xAA);
  }
}

TEST_F(CodecVectorTest, KnownUpdatesParseBack) {
  SetUpWorkedExample();
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  Rewind();
  // The sector is not in the stream. Filling the target first proves that the parser copies it
  // from the older snapshot and does not just leave it.
  std::memset(&gResult.sectors[0], 0x5A, sizeof(NetSector));
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));

  NetWall wall = gFrom.walls[0];
  wall.y = 0;
  wall.point2 = 3;
  EXPECT_EQ(Difference(gResult.walls[0], wall, netWallFields), "");
  EXPECT_EQ(Difference(gResult.sectors[0], gFrom.sectors[0], netSectorFields), "");
  ASSERT_EQ(gResult.count, 3);
  EXPECT_EQ(ActorDifference(gResult.actors[0], gFrom.actors[0]), "");
  EXPECT_EQ(ActorDifference(gResult.actors[1], tSprDefault), "");
  NetActor added = netActorDefault;
  added.t_data_0 = 1000;
  added.netIndex = 2;
  EXPECT_EQ(ActorDifference(gResult.actors[2], added), "");
  EXPECT_EQ(buffer.bitOffset, 176);
  EXPECT_EQ(buffer.readcount, buffer.cursize);

  // Identical snapshots without actors: nothing but the three stop codes.
  ResetBuffer();
  Net_ResetSnapshot(&gFrom);
  Net_ResetSnapshot(&gTo);
  Net_ResetSnapshot(&gResult);
  gFrom.walls[0] = gTo.walls[0] = PatternedWall(0);
  gFrom.sectors[0] = gTo.sectors[0] = PatternedSector(0);
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  Rewind();
  // A stale count must be overwritten by the parser, down to 0 when neither list has entries.
  gResult.count = 12;
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  EXPECT_EQ(gResult.count, 0);
  EXPECT_EQ(Difference(gResult.walls[0], gFrom.walls[0], netWallFields), "");
  EXPECT_EQ(buffer.bitOffset, 51);
  EXPECT_EQ(buffer.readcount, buffer.cursize);
}

using FloatCodingTest = CodecTest;

// Three forms are covered. Zero is a single 0 bit. A whole number from -4095 to 4095 is two flag
// bits and the value plus 4095 in 13 bits, so 2.0 sends 4097 and -4095.0 sends 0. All else is two
// flag bits and the raw 32 bits. The rows at 4095 and 4096 sit on both sides of the border.
TEST_F(FloatCodingTest, FloatsTakeTheirFormAndComeBack) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float from;
    float to;
    int32_t bits;   // of the float encoding alone
    uint32_t sent;  // the 13-bit value or the 32-bit pattern
    uint32_t readBack;
  };
  // The second row needs its own starting value: +0.0 and -0.0 differ as words, so the field
  // counts as changed, but the value is sent as zero and returns as +0.0.
  const Case cases[] = {
      {"+0.0", 0.25f, 0.0f, 1, 0, 0},
      {"-0.0 after +0.0", 0.0f, -0.0f, 1, 0, 0},
      {"2.0", 0.25f, 2.0f, 15, 4097, Bits(2.0f)},
      {"-1.0", 0.25f, -1.0f, 15, 4094, Bits(-1.0f)},
      {"4095.0", 0.25f, 4095.0f, 15, 8190, Bits(4095.0f)},
      {"-4095.0", 0.25f, -4095.0f, 15, 0, Bits(-4095.0f)},
      {"4096.0", 0.25f, 4096.0f, 34, 0x45800000, 0x45800000},
      {"-4096.0", 0.25f, -4096.0f, 34, 0xC5800000, 0xC5800000},
      {"0.5", 0.25f, 0.5f, 34, 0x3F000000, 0x3F000000},
      {"4094.5", 0.25f, 4094.5f, 34, Bits(4094.5f), Bits(4094.5f)},
      {"1e10", 0.25f, 1e10f, 34, Bits(1e10f), Bits(1e10f)},
      {"+infinity", 0.25f, inf, 34, 0x7F800000, 0x7F800000},
      {"-infinity", 0.25f, -inf, 34, 0xFF800000, 0xFF800000},
      {"NaN", 0.25f, std::bit_cast<float>(0x7FC0ABCDu), 34, 0x7FC0ABCD, 0x7FC0ABCD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    NetBuffer_WriteDeltaFloat(&buffer, c.to);
    ASSERT_EQ(buffer.bitOffset, c.bits);
    Rewind();
    if (c.bits == 1) {
      EXPECT_EQ(Read(1), 0);
    } else {
      EXPECT_EQ(Read(1), 1);
      // The second bit chooses the form: 0 for the 13-bit number, 1 for the raw word.
      EXPECT_EQ(Read(1), c.bits == 15 ? 0 : 1);
      EXPECT_EQ(static_cast<uint32_t>(Read(c.bits == 15 ? 13 : 32)), c.sent);
    }

    // Through both float fields of an actor record.
    ResetBuffer();
    NetActor from = LiveActor(4);
    from.ext_alpha = from.sm_smoothduration = std::bit_cast<int32_t>(c.from);
    NetActor to = from;
    to.ext_alpha = to.sm_smoothduration = std::bit_cast<int32_t>(c.to);
    NetBuffer_WriteDeltaNetActor(&buffer, &from, &to, false);
    // Index, two flags, count 66, 64 unchanged fields and two changed flags.
    const int32_t written = 17 + 2 + 8 + 64 + 2 + 2 * c.bits;
    // That is 95 bits for a zero, 123 for a small whole number and 161 for a raw float.
    EXPECT_EQ(buffer.bitOffset, written);
    Rewind();
    // The record reader starts after the index and takes it as an argument, so the test has to
    // read these 17 bits first.
    ASSERT_EQ(Read(17), 4);
    NetActor read;
    std::memset(&read, 0x5A, sizeof read);
    NetBuffer_ReadDeltaActor(&buffer, &from, &read, 4);
    NetActor expected = from;
    expected.ext_alpha = expected.sm_smoothduration = static_cast<int32_t>(c.readBack);
    EXPECT_EQ(ActorDifference(read, expected), "");
    EXPECT_EQ(buffer.bitOffset, written);
  }
}

using FieldCodingTest = CodecTest;

// Each row changes one field and follows it through the record header, the field itself and the
// value that comes back. Narrow fields lose their sign: -128 in the 8-bit spr_shade returns as
// 128.
TEST_F(FieldCodingTest, ChangedFieldsCostTheirWidthAndComeBackZeroExtended) {
  enum class Kind { Wall, Sector, Actor };
  struct Case {
    Kind kind;
    const char* field;
    int32_t toWord;  // every field of `from` holds 0x11
    int32_t recordBits;
    int32_t readWord;
  };
  // Wall and sector records start with 25 bits (index, count), actor records with 27 (index,
  // two flags, count); each field before the changed one costs a bit.
  const Case cases[] = {
      {Kind::Wall, "point2", -1, 25 + 2 + 2 + 16, 65535},
      {Kind::Wall, "x", -1, 25 + 0 + 2 + 32, -1},
      {Kind::Wall, "shade", -1, 25 + 8 + 2 + 8, 255},
      {Kind::Wall, "y", 0, 25 + 1 + 2, 0},
      {Kind::Wall, "cstat", 0x12345678, 25 + 5 + 2 + 16, 0x5678},
      {Kind::Wall, "extra", 0x1234, 25 + 16 + 2 + 16, 0x1234},
      {Kind::Sector, "ceilingshade", 0, 25 + 8 + 2, 0},
      {Kind::Sector, "ceilingz", -5, 25 + 2 + 2 + 32, -5},
      {Kind::Sector, "extra", -2, 25 + 22 + 2 + 16, 65534},
      {Kind::Actor, "t_data_0", -1, 27 + 0 + 2 + 32, -1},
      {Kind::Actor, "spr_picnum", -1, 27 + 34 + 2 + 16, 65535},
      {Kind::Actor, "spr_shade", -128, 27 + 35 + 2 + 8, 128},
      {Kind::Actor, "flags", 0, 27 + 10 + 2, 0},
      {Kind::Actor, "sm_mdsmooth", 7, 27 + 68 + 2 + 16, 7},
  };
  const auto check = [this](const Case& c, auto from, const auto& table, auto write, auto read,
                            int32_t headerFlags) {
    for (const NetField& field : table) {
      SetWord(&from, field, 0x11);
    }
    from.netIndex = 9;
    auto to = from;
    const NetField& field = Row(table, c.field);
    SetWord(&to, field, c.toWord);
    ResetBuffer();
    write(&from, &to);
    EXPECT_EQ(buffer.bitOffset, c.recordBits);

    // Row returns a reference into the table, so the distance to its first row is the field's
    // position. For cstat this is 5: five unchanged bits, 25 + 5 + 2 + 16 = 48 bits in all and a
    // field count of 6.
    const int32_t position = static_cast<int32_t>(&field - &table[0]);
    Rewind();
    EXPECT_EQ(Read(17), 9);
    // Wall and sector records have no flags, and reading 0 bits is expected to give 0.
    EXPECT_EQ(Read(headerFlags), headerFlags == 0 ? 0 : 0b10);  // not removed, delta follows
    EXPECT_EQ(Read(8), position + 1) << "the count ends at the changed field";

    Rewind();
    EXPECT_EQ(Read(17), 9);
    auto result = from;
    // The copy above is there for its type; the fill then makes a field that the reader skips
    // stand out.
    std::memset(&result, 0x5A, sizeof result);
    read(&from, &result);
    auto expected = from;
    SetWord(&expected, field, c.readWord);
    EXPECT_EQ(Difference(result, expected, table), "");
    EXPECT_EQ(buffer.bitOffset, c.recordBits);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    switch (c.kind) {
      case Kind::Wall:
        check(
            c, NetWall{}, netWallFields,
            [this](const NetWall* f, const NetWall* t) {
              Netbuffer_WriteDeltaNetWall(&buffer, f, t);
            },
            [this](const NetWall* f, NetWall* t) { NetBuffer_ReadDeltaWall(&buffer, f, t, 9); }, 0);
        break;
      case Kind::Sector:
        check(
            c, NetSector{}, netSectorFields,
            [this](const NetSector* f, const NetSector* t) {
              Netbuffer_WriteDeltaNetSector(&buffer, f, t);
            },
            [this](const NetSector* f, NetSector* t) {
              NetBuffer_ReadDeltaSector(&buffer, f, t, 9);
            },
            0);
        break;
      case Kind::Actor:
        // Only actors carry two flag bits between index and field count, which the last argument
        // tells the shared check.
        check(
            c, NetActor{}, netActorFields,
            [this](const NetActor* f, const NetActor* t) {
              NetBuffer_WriteDeltaNetActor(&buffer, f, t, false);
            },
            [this](const NetActor* f, NetActor* t) { NetBuffer_ReadDeltaActor(&buffer, f, t, 9); },
            2);
        break;
    }
  }
}

using ActorRecordTest = CodecTest;

// A null target means removal and writes 18 bits whether forced or not. An unchanged actor writes
// nothing unless forced, and then 19 bits: the index and two zero flags. Without the forced record
// the parser could not learn of a new actor that equals netActorDefault.
TEST_F(ActorRecordTest, WriterEmitsRemovalsAlwaysAndUnchangedActorsOnlyWhenForced) {
  const NetActor actor = LiveActor(2);
  struct Case {
    const char* name;
    const NetActor* to;
    bool force;
    int32_t bits;
    int32_t value;
  };
  const Case cases[] = {
      {"unchanged", &actor, false, 0, 0},
      {"unchanged, forced", &actor, true, 19, 2},
      {"removal", nullptr, false, 18, 2 | 1 << 17},
      {"removal, forced", nullptr, true, 18, 2 | 1 << 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    NetBuffer_WriteDeltaNetActor(&buffer, &actor, c.to, c.force);
    EXPECT_EQ(buffer.bitOffset, c.bits);
    Rewind();
    EXPECT_EQ(Read(c.bits), c.value);
  }
}

TEST_F(ActorRecordTest, ReaderBuildsTheEmptyActorOrACopyCarryingTheReadIndex) {
  const NetActor from = LiveActor(3);
  NetActor read;

  Put(1, 1);  // removed
  Rewind();
  std::memset(&read, 0x5A, sizeof read);
  // The reader stops after the one flag. The older actor and the index passed in play no part,
  // since the result is tSprDefault with its own index.
  NetBuffer_ReadDeltaActor(&buffer, &from, &read, 3);
  EXPECT_EQ(ActorDifference(read, tSprDefault), "");
  EXPECT_EQ(buffer.bitOffset, 1);

  ResetBuffer();
  Put(0, 2);  // not removed, no delta
  Rewind();
  std::memset(&read, 0x5A, sizeof read);
  NetBuffer_ReadDeltaActor(&buffer, &from, &read, 7);
  NetActor expected = from;
  expected.netIndex = 7;
  EXPECT_EQ(ActorDifference(read, expected), "");
  EXPECT_EQ(buffer.bitOffset, 2);
}

using CodecLimitsTest = CodecTest;

// The field count has 8 bits and can say 255, while the tables have 17, 23 and 69 rows. A count
// above the table would send the reader past its end, so it must refuse it before reading any
// field.
TEST_F(CodecLimitsTest, FieldCountsAboveTheTableAreRefused) {
  enum class Kind { Wall, Sector, Actor };
  struct Case {
    Kind kind;
    int32_t count;
    const char* refusal;  // nullptr: the count is valid
  };
  const Case cases[] = {
      {Kind::Wall, 17, nullptr},
      {Kind::Wall, 18, "NetBuffer_ReadDeltaWall: Invalid delta field count from server."},
      {Kind::Wall, 255, "NetBuffer_ReadDeltaWall: Invalid delta field count from server."},
      {Kind::Sector, 23, nullptr},
      {Kind::Sector, 24, "NetBuffer_ReadDeltaSector: Invalid delta field count from server."},
      {Kind::Actor, 69, nullptr},
      {Kind::Actor, 70, "NetBuffer_ReadDeltaActor: Invalid delta field count from server."},
      {Kind::Actor, 255, "NetBuffer_ReadDeltaActor: Invalid delta field count from server."},
  };
  static NetWall fromWall, toWall;
  static NetSector fromSector, toSector;
  static NetActor fromActor, toActor;
  fromWall = PatternedWall(3);
  fromSector = PatternedSector(3);
  fromActor = LiveActor(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " count " << c.count);
    ResetBuffer();
    const int32_t flagBits = c.kind == Kind::Actor ? 2 : 0;
    if (flagBits != 0) {
      Put(0b10, 2);  // not removed, delta follows
    }
    Put(c.count, 8);
    // The field bits are written for refused counts too, so that the offset check can tell whether
    // the reader went on into them.
    for (int32_t i = 0; i < c.count; ++i) {
      Put(0, 1);  // field unchanged
    }
    Rewind();
    std::memset(&toWall, 0x5A, sizeof toWall);
    std::memset(&toSector, 0x5A, sizeof toSector);
    std::memset(&toActor, 0x5A, sizeof toActor);
    const auto read = [this, &c] {
      switch (c.kind) {
        case Kind::Wall:
          NetBuffer_ReadDeltaWall(&buffer, &fromWall, &toWall, 8);
          break;
        case Kind::Sector:
          NetBuffer_ReadDeltaSector(&buffer, &fromSector, &toSector, 8);
          break;
        case Kind::Actor:
          NetBuffer_ReadDeltaActor(&buffer, &fromActor, &toActor, 8);
          break;
      }
    };
    if (c.refusal == nullptr) {
      EXPECT_NO_NET_REPORT(read());
      // A full wall count reads 8 + 17 = 25 bits, a full actor count 2 + 8 + 69 = 79.
      EXPECT_EQ(buffer.bitOffset, flagBits + 8 + c.count);
      NetWall wall = fromWall;
      NetSector sector = fromSector;
      NetActor actor = fromActor;
      wall.netIndex = sector.netIndex = actor.netIndex = 8;
      switch (c.kind) {
        case Kind::Wall:
          EXPECT_EQ(Difference(toWall, wall, netWallFields), "");
          break;
        case Kind::Sector:
          EXPECT_EQ(Difference(toSector, sector, netSectorFields), "");
          break;
        case Kind::Actor:
          EXPECT_EQ(ActorDifference(toActor, actor), "");
          break;
      }
      continue;
    }
    EXPECT_NET_REPORT(read(), NetErrorReport(c.refusal));
    if constexpr (!kAssertionsInForce) {
      EXPECT_EQ(buffer.bitOffset, flagBits + 8) << "nothing after the count is read";
      NetWall untouchedWall;
      NetSector untouchedSector;
      NetActor untouchedActor;
      std::memset(&untouchedWall, 0x5A, sizeof untouchedWall);
      std::memset(&untouchedSector, 0x5A, sizeof untouchedSector);
      std::memset(&untouchedActor, 0x5A, sizeof untouchedActor);
      if (c.kind == Kind::Actor) {
        untouchedActor.netIndex = 8;  // the actor reader stores the index before the count
      }
      EXPECT_TRUE(SameBytes(&toWall, &untouchedWall, sizeof toWall));
      EXPECT_TRUE(SameBytes(&toSector, &untouchedSector, sizeof toSector));
      EXPECT_EQ(ActorDifference(toActor, untouchedActor), "");
    }
  }
}

// The first index refused is 16384 for walls and actors and 4096 for sectors. The check does not
// wait for a difference, so an unchanged record is refused as well. Walls are cut to 16 bits
// first, which turns 0x10005 into 5, while an actor index is taken whole and -1 is refused.
// Removals are not held to the limit.
TEST_F(CodecLimitsTest, WritersRefuseNetIndexesPastTheLimit) {
  static NetWall wallFrom, wallTo;
  static NetSector sectorFrom, sectorTo;
  static NetActor actorFrom, actorTo;
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* refusal;  // nullptr: written, starting with `index`
    int32_t index;
  };
  // Each builder returns a function that fills the static records only when its row runs. Filled
  // any earlier, the rows would overwrite each other.
  const auto wall = [this](int32_t netIndex, bool change) {
    return [this, netIndex, change] {
      wallFrom = wallTo = PatternedWall(netIndex);
      wallTo.x += change ? 1 : 0;
      Netbuffer_WriteDeltaNetWall(&buffer, &wallFrom, &wallTo);
    };
  };
  const auto sector = [this](int32_t netIndex) {
    return [this, netIndex] {
      sectorFrom = sectorTo = PatternedSector(netIndex);
      sectorTo.floorz = -3;
      Netbuffer_WriteDeltaNetSector(&buffer, &sectorFrom, &sectorTo);
    };
  };
  const auto actor = [this](int32_t netIndex, bool change, bool removal) {
    return [this, netIndex, change, removal] {
      actorFrom = actorTo = LiveActor(netIndex);
      actorTo.spr_x += change ? 1 : 0;
      NetBuffer_WriteDeltaNetActor(&buffer, &actorFrom, removal ? nullptr : &actorTo, false);
    };
  };
  constexpr const char* kWall = "Netbuffer_WriteDeltaNetWall: Invalid To NetIndex";
  constexpr const char* kSector = "Netbuffer_WriteDeltaNetSector: Invalid To NetIndex";
  constexpr const char* kActor = "Netbuffer_WriteDeltaNetActor: Invalid To NetIndex";
  const Case cases[] = {
      {"wall 16383", wall(16383, true), nullptr, 16383},
      {"wall 16384", wall(16384, true), kWall, 0},
      {"unchanged wall 16384", wall(16384, false), kWall, 0},
      {"wall 0x10005 is wall 5", wall(0x10005, true), nullptr, 5},
      {"sector 4095", sector(4095), nullptr, 4095},
      {"sector 4096", sector(4096), kSector, 0},
      {"actor 16383", actor(16383, true, false), nullptr, 16383},
      {"actor 16384", actor(16384, true, false), kActor, 0},
      {"actor -1", actor(-1, true, false), kActor, 0},
      {"unchanged actor 16384", actor(16384, false, false), kActor, 0},
      {"removal of actor 20000", actor(20000, false, true), nullptr, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    if (c.refusal == nullptr) {
      EXPECT_NO_NET_REPORT(c.write());
      Rewind();
      EXPECT_EQ(Read(17), c.index);
      continue;
    }
    EXPECT_NET_REPORT(c.write(), NetErrorReport(c.refusal));
    if constexpr (!kAssertionsInForce) {
      EXPECT_EQ(buffer.bitOffset, 0) << "nothing is written";
    }
  }
}

// Unlike a bad field count, a bad index does not stop the record readers. They report it, then
// build the record with the index they were given.
TEST_F(CodecLimitsTest, ReadersReportBadNetIndexesAndReadOn) {
  enum class Kind { Wall, Sector, Actor };
  struct Case {
    Kind kind;
    uint16_t netIndex;
    const char* report;  // nullptr: none
  };
  const Case cases[] = {
      {Kind::Wall, 16383, nullptr},
      {Kind::Wall, 16384, "NetBuffer_ReadDeltaWall: Bad Netindex to read."},
      {Kind::Wall, 65535, "NetBuffer_ReadDeltaWall: Bad Netindex to read."},
      {Kind::Sector, 4095, nullptr},
      {Kind::Sector, 4096, "NetBuffer_ReadDeltaSector: Bad Netindex to read."},
      {Kind::Actor, 16383, nullptr},
      {Kind::Actor, 16384, "NetBuffer_ReadDeltaActor: Bad Netindex to read."},
  };
  static NetWall fromWall, toWall;
  static NetSector fromSector, toSector;
  static NetActor fromActor, toActor;
  fromWall = PatternedWall(1);
  fromSector = PatternedSector(1);
  fromActor = LiveActor(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " index " << c.netIndex);
    // The first field changes to 77, in its own width.
    ResetBuffer();
    // The stream begins where the readers do, after the index, and holds one field: the flags for
    // an actor, a count of 1, then changed and non-zero.
    if (c.kind == Kind::Actor) {
      Put(0b10, 2);
    }
    Put(1, 8);
    Put(0b11, 2);
    // The first row is x for walls and t_data_0 for actors, both 32 bits, but the 16-bit wallptr
    // for sectors.
    const int16_t width = c.kind == Kind::Sector ? 16 : 32;
    Put(77, width);
    const int32_t written = buffer.bitOffset;
    Rewind();
    const auto read = [this, &c] {
      switch (c.kind) {
        case Kind::Wall:
          NetBuffer_ReadDeltaWall(&buffer, &fromWall, &toWall, c.netIndex);
          break;
        case Kind::Sector:
          NetBuffer_ReadDeltaSector(&buffer, &fromSector, &toSector, c.netIndex);
          break;
        case Kind::Actor:
          NetBuffer_ReadDeltaActor(&buffer, &fromActor, &toActor, c.netIndex);
          break;
      }
    };
    if (c.report == nullptr) {
      EXPECT_NO_NET_REPORT(read());
    } else {
      EXPECT_NET_REPORT(read(), NetErrorReport(c.report));
    }
    if (c.report != nullptr && kAssertionsInForce) {
      continue;
    }
    // Reading went on: the record is built as usual and carries the index given.
    EXPECT_EQ(buffer.bitOffset, written);
    NetWall wall = fromWall;
    NetSector sector = fromSector;
    NetActor actor = fromActor;
    wall.netIndex = sector.netIndex = actor.netIndex = c.netIndex;
    wall.x = 77;
    sector.wallptr = 77;
    actor.t_data_0 = 77;
    switch (c.kind) {
      case Kind::Wall:
        EXPECT_EQ(Difference(toWall, wall, netWallFields), "");
        break;
      case Kind::Sector:
        EXPECT_EQ(Difference(toSector, sector, netSectorFields), "");
        break;
      case Kind::Actor:
        EXPECT_EQ(ActorDifference(toActor, actor), "");
        break;
    }
  }
}

TEST_F(CodecLimitsTest, ActorParserRefusesNetIndexesPastTheLimit) {
  gFrom.count = 3;
  for (int32_t i = 0; i < 3; ++i) {
    gFrom.actors[i] = LiveActor(i);
  }
  // Index 16383, past the end of the older list, is a new actor.
  Put(16383, 17);
  // Without a delta the new actor is netActorDefault with the index sent. It lands in entry 3,
  // right behind the copies of the three older actors, because a new actor goes to the next free
  // place in the result and not to the place its index names.
  Put(0, 2);
  Put(NETINDEX_STOP, 17);
  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseActors(&buffer, &gFrom, &gResult));
  ASSERT_EQ(gResult.count, 4);
  NetActor added = netActorDefault;
  added.netIndex = 16383;
  EXPECT_EQ(ActorDifference(gResult.actors[3], added), "");

  ResetBuffer();
  Net_ResetSnapshot(&gResult);
  // One past the limit, the parser must end the section at once. It reads 17 bits, leaves the
  // flags and the stop code unread and still copies the older list, so the result is that list
  // unchanged.
  Put(16384, 17);
  Put(0, 2);
  Put(NETINDEX_STOP, 17);
  Rewind();
  EXPECT_NET_REPORT(Net_ParseActors(&buffer, &gFrom, &gResult),
                    NetErrorReport("Net_ParseActors: Invalid netIndex from client."));
  if constexpr (!kAssertionsInForce) {
    EXPECT_EQ(buffer.bitOffset, 17) << "the section ends after the index";
    ASSERT_EQ(gResult.count, 3) << "the older list is copied";
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ActorDifference(gResult.actors[i], gFrom.actors[i]), "") << i;
    }
  }
}

// An index above the count that is not the stop code makes the section parser report and give up.
// The value 0x1fffe is one below the stop code, and the rows at MAXWALLS and MAXSECTORS point just
// past the arrays.
TEST_F(CodecLimitsTest, SectionParsersEndAtAnIndexAboveTheCount) {
  struct Case {
    bool walls;
    int32_t count;
    int32_t index;
  };
  const Case cases[] = {
      {true, 4, 5},
      {true, 4, 0x1fffe},
      {true, MAXWALLS - 1, MAXWALLS},
      {false, 2, 3},
      {false, MAXSECTORS - 1, MAXSECTORS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.walls ? "walls" : "sectors") << " count " << c.count
                                    << " index " << c.index);
    ResetBuffer();
    Net_ResetSnapshot(&gResult);
    wallCount = c.walls ? c.count : 0;
    sectorCount = c.walls ? 0 : c.count;
    for (int32_t i = 0; i < MAXWALLS; ++i) {
      gFrom.walls[i] = gTo.walls[i] = PatternedWall(i);
    }
    for (int32_t i = 0; i < MAXSECTORS; ++i) {
      gFrom.sectors[i] = gTo.sectors[i] = PatternedSector(i);
    }
    // A record for index 1, the bad index, then a record for index 2 that is never read.
    gTo.walls[1].x = gTo.sectors[1].floorz = -9;
    // Record 2 is valid and changed, so its older value in the result proves that nothing after
    // the bad index was applied.
    gTo.walls[2].x = gTo.sectors[2].floorz = -10;
    // The sections share one stream in a fixed order, so a sector test needs an empty wall section
    // in front, which is parsed away below before the call under test.
    if (!c.walls) {
      Put(NETINDEX_STOP, 17);
    }
    const auto writeRecord = [this, &c](int32_t i) {
      if (c.walls) {
        Netbuffer_WriteDeltaNetWall(&buffer, &gFrom.walls[i], &gTo.walls[i]);
      } else {
        Netbuffer_WriteDeltaNetSector(&buffer, &gFrom.sectors[i], &gTo.sectors[i]);
      }
    };
    writeRecord(1);
    Put(c.index, 17);
    const int32_t afterIndex = buffer.bitOffset;
    writeRecord(2);
    Put(NETINDEX_STOP, 17);
    Rewind();
    if (!c.walls) {
      Net_ParseWalls(&buffer, &gFrom, &gResult);
    }
    const auto parse = [this, &c] {
      if (c.walls) {
        Net_ParseWalls(&buffer, &gFrom, &gResult);
      } else {
        Net_ParseSectors(&buffer, &gFrom, &gResult);
      }
    };
    EXPECT_NET_REPORT(parse(), AssertionReport("0", NET_UNIT_MAIN));
    if constexpr (!kAssertionsInForce) {
      EXPECT_EQ(buffer.bitOffset, afterIndex);
      // Record 1 is applied, every other record up to the count is copied from `from`.
      gTo.walls[2] = gFrom.walls[2];
      gTo.sectors[2] = gFrom.sectors[2];
      if (c.walls) {
        EXPECT_TRUE(SectionMatches("wall", gFrom.walls, gTo.walls, gResult.walls, wallCount,
                                   MAXWALLS, netWallFields));
      } else {
        EXPECT_TRUE(SectionMatches("sector", gFrom.sectors, gTo.sectors, gResult.sectors,
                                   sectorCount, MAXSECTORS, netSectorFields));
      }
    }
  }
}

// A missing stop code is noticed when an index has been read beyond the written bytes. After a
// wall record of 59 bits, 8 bytes are written, and the next index ends at bit 76, in byte 10. The
// parser must report this, yet keep the records read so far and copy the others.
TEST_F(CodecLimitsTest, SectionsWithoutStopCodeAreCaught) {
  wallCount = 3;
  sectorCount = 3;
  for (int32_t i = 0; i <= 3; ++i) {
    gFrom.walls[i] = PatternedWall(i);
    gFrom.sectors[i] = PatternedSector(i);
    gFrom.actors[i] = LiveActor(i);
  }
  gFrom.count = gTo.count = 4;
  enum class Section { Walls, Sectors, Actors };
  struct Case {
    const char* name;
    Section section;
    std::function<void()> write;  // the sections before, then the cut one; changes gTo to match
    int32_t readBits;             // where the parser stops: after the first index past the data
  };
  const Case cases[] = {
      {"wall record, then nothing", Section::Walls,
       [this] {
         gTo.walls[1].x = -7;
         Netbuffer_WriteDeltaNetWall(&buffer, &gFrom.walls[1], &gTo.walls[1]);
       },
       59 + 17},
      {"cut inside a wall index", Section::Walls, [this] { Put(1, 10); }, 17},
      // The index ends in the byte where writing ended: still inside, so its record is read.
      {"wall index ends in the last written byte", Section::Walls,
       [this] {
         // The 23 bits fill three bytes and the index ends in the third, so the record is read.
         // The two missing count bits and the field flag are zeros from the cleared buffer, which
         // gives one unchanged field. The next index ends at bit 43 and is the one reported.
         Put(2, 17);
         Put(1, 6);  // six of the eight bits of the field count 1
       },
       17 + 8 + 1 + 17},
      {"sector record, then nothing", Section::Sectors,
       [this] {
         gTo.sectors[2].ceilingz = -7;
         Put(NETINDEX_STOP, 17);
         Netbuffer_WriteDeltaNetSector(&buffer, &gFrom.sectors[2], &gTo.sectors[2]);
       },
       17 + 61 + 17},
      {"actor record, then nothing", Section::Actors,
       [this] {
         gTo.actors[1].spr_z = -7;
         Put(NETINDEX_STOP, 17);
         Put(NETINDEX_STOP, 17);
         NetBuffer_WriteDeltaNetActor(&buffer, &gFrom.actors[1], &gTo.actors[1], false);
       },
       34 + 93 + 17},
      {"cut inside an actor index", Section::Actors,
       [this] {
         Put(NETINDEX_STOP, 17);
         Put(NETINDEX_STOP, 17);
         Put(1, 10);
       },
       34 + 17},
      {"actor index ends in the last written byte", Section::Actors,
       [this] {
         Put(NETINDEX_STOP, 17);
         Put(NETINDEX_STOP, 17);
         Put(2, 17);
         Put(0, 2);  // not removed, no delta
       },
       34 + 17 + 2 + 17},
  };
  const char* const messages[] = {
      "Net_ParseWalls: Reached end of buffer without finding a stop code.",
      "Net_ParseSectors: Reached end of buffer without finding a stop code.",
      "Net_ParseActors: Reached end of buffer without finding a stop code.",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    Net_ResetSnapshot(&gResult);
    // The lambdas change gTo to the expected result, so it goes back to the older records before
    // each row.
    for (int32_t i = 0; i <= 3; ++i) {
      gTo.walls[i] = gFrom.walls[i];
      gTo.sectors[i] = gFrom.sectors[i];
      gTo.actors[i] = gFrom.actors[i];
    }
    c.write();
    Rewind();
    // The sections before the cut one must be read first, to bring the buffer to its start.
    if (c.section != Section::Walls) {
      EXPECT_NO_NET_REPORT(Net_ParseWalls(&buffer, &gFrom, &gResult));
    }
    if (c.section == Section::Actors) {
      EXPECT_NO_NET_REPORT(Net_ParseSectors(&buffer, &gFrom, &gResult));
    }
    const auto parse = [this, &c] {
      switch (c.section) {
        case Section::Walls:
          Net_ParseWalls(&buffer, &gFrom, &gResult);
          break;
        case Section::Sectors:
          Net_ParseSectors(&buffer, &gFrom, &gResult);
          break;
        case Section::Actors:
          Net_ParseActors(&buffer, &gFrom, &gResult);
          break;
      }
    };
    EXPECT_NET_REPORT(parse(), NetErrorReport(messages[static_cast<int>(c.section)]));
    if constexpr (!kAssertionsInForce) {
      EXPECT_EQ(buffer.bitOffset, c.readBits);
      // The records read are applied and the rest of the older records copied.
      switch (c.section) {
        case Section::Walls:
          EXPECT_TRUE(SectionMatches("wall", gFrom.walls, gTo.walls, gResult.walls, wallCount,
                                     MAXWALLS, netWallFields));
          break;
        case Section::Sectors:
          EXPECT_TRUE(SectionMatches("sector", gFrom.sectors, gTo.sectors, gResult.sectors,
                                     sectorCount, MAXSECTORS, netSectorFields));
          break;
        case Section::Actors:
          EXPECT_TRUE(MatchesUpdate(&gFrom, false));
          break;
      }
    }
  }
}

// The parser walks forward through the walls and does not go back. An index behind its position is
// dropped without a report, and only its 17 bits are taken. The stream is therefore 59 + 17 + 17 +
// 43 + 17 = 153 bits, all of them read.
TEST_F(CodecLimitsTest, SectionParserReadsNothingForAnIndexItHasPassed) {
  wallCount = 8;
  for (int32_t i = 0; i <= 8; ++i) {
    gFrom.walls[i] = gTo.walls[i] = PatternedWall(i);
  }
  gTo.walls[3].x = -1;
  gTo.walls[5].extra = 0;
  // Indexes 1 and 3 come after record 3: each is taken alone, and the next bits are an index.
  Netbuffer_WriteDeltaNetWall(&buffer, &gFrom.walls[3], &gTo.walls[3]);
  Put(1, 17);
  Put(3, 17);
  Netbuffer_WriteDeltaNetWall(&buffer, &gFrom.walls[5], &gTo.walls[5]);
  Put(NETINDEX_STOP, 17);
  const int32_t written = buffer.bitOffset;
  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseWalls(&buffer, &gFrom, &gResult));
  EXPECT_EQ(buffer.bitOffset, written);
  EXPECT_TRUE(
      SectionMatches("wall", gFrom.walls, gTo.walls, gResult.walls, 8, MAXWALLS, netWallFields));
}

// Missing records are asserted, and where reports return the writer must then leave without
// touching the stream. A null target is an error for walls and sectors but means removal for
// actors, so there only the missing baseline is reported.
TEST_F(CodecLimitsTest, WritersAssertTheirRecords) {
  static NetWall wall;
  static NetSector sector;
  static NetActor actor;
  wall = PatternedWall(1);
  sector = PatternedSector(1);
  actor = LiveActor(1);
  // This message follows the assertion on iFrom, so both actor rows expect two reports in this
  // order.
  const std::string noBaseline = "NetBuffer_WriteDeltaNetActor: iFrom netactor cannot be NULL";
  struct Case {
    const char* name;
    std::function<void()> write;
    ExpectedReport report;
  };
  const Case cases[] = {
      {"wall, no iTo", [this] { Netbuffer_WriteDeltaNetWall(&buffer, &wall, nullptr); },
       AssertionReport("iTo")},
      {"wall, no iFrom", [this] { Netbuffer_WriteDeltaNetWall(&buffer, nullptr, &wall); },
       AssertionReport("iFrom")},
      {"wall, neither",
       [this] { Netbuffer_WriteDeltaNetWall(&buffer, nullptr, nullptr); },
       {NET_UNIT_NETSTUB, "iTo", {Assertion("iTo"), Assertion("iFrom")}}},
      {"sector, no iTo", [this] { Netbuffer_WriteDeltaNetSector(&buffer, &sector, nullptr); },
       AssertionReport("iTo")},
      {"sector, no iFrom", [this] { Netbuffer_WriteDeltaNetSector(&buffer, nullptr, &sector); },
       AssertionReport("iFrom")},
      {"actor, no iFrom",
       [this] { NetBuffer_WriteDeltaNetActor(&buffer, nullptr, &actor, true); },
       {NET_UNIT_NETSTUB, "iFrom", {Assertion("iFrom"), Message(noBaseline)}}},
      {"actor, no iFrom, no iTo",
       [this] { NetBuffer_WriteDeltaNetActor(&buffer, nullptr, nullptr, true); },
       {NET_UNIT_NETSTUB, "iFrom", {Assertion("iFrom"), Message(noBaseline)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    EXPECT_NET_REPORT(c.write(), c.report);
    if constexpr (!kAssertionsInForce) {
      EXPECT_EQ(buffer.bitOffset, 0) << "nothing is written";
    }
  }
}

// A count of MAXWALLS asks for one wall more than the array has, since the count itself is
// included. The writer must assert, stop there and still finish the update, so that record
// MAXWALLS - 1 and all three stop codes are in the stream.
TEST_F(CodecLimitsTest, SectionWriterStopsAtTheArrayEnd) {
  struct Case {
    const char* assertion;
    std::function<void()> prepare;
    int32_t index;
    int16_t width;  // of the one changed field, the first of its table
  };
  const Case cases[] = {
      {"tIndex < MAXWALLS",
       [] {
         wallCount = MAXWALLS;
         // Reset walls all have index 0, and the record goes out under its own index, so this one
         // must be given its position.
         gFrom.walls[MAXWALLS - 1].netIndex = gTo.walls[MAXWALLS - 1].netIndex = MAXWALLS - 1;
         gTo.walls[MAXWALLS - 1].x = 1;
       },
       MAXWALLS - 1, 32},
      {"tIndex < MAXSECTORS",
       [] {
         sectorCount = MAXSECTORS;
         gFrom.sectors[MAXSECTORS - 1].netIndex = gTo.sectors[MAXSECTORS - 1].netIndex =
             MAXSECTORS - 1;
         gTo.sectors[MAXSECTORS - 1].wallptr = 1;
       },
       MAXSECTORS - 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assertion);
    ResetBuffer();
    Net_ResetSnapshot(&gFrom);
    Net_ResetSnapshot(&gTo);
    Net_ResetSnapshot(&gResult);
    wallCount = sectorCount = 0;
    c.prepare();
    EXPECT_NET_REPORT(Net_WriteWorldUpdate(&buffer, &gFrom, &gTo), AssertionReport(c.assertion));
    if constexpr (!kAssertionsInForce) {
      const bool walls = c.width == 32;
      const int32_t written = buffer.bitOffset;
      Rewind();
      if (!walls) {
        EXPECT_EQ(Read(17), NETINDEX_STOP);
      }
      EXPECT_EQ(Read(17), c.index) << "the last record in the array is written";
      EXPECT_EQ(Read(8), 1);
      EXPECT_EQ(Read(2), 0b11);
      EXPECT_EQ(Read(c.width), 1);
      EXPECT_EQ(Read(17), NETINDEX_STOP) << "then the section ends";
      EXPECT_EQ(Read(17), NETINDEX_STOP);
      if (walls) {
        EXPECT_EQ(Read(17), NETINDEX_STOP);
      }
      EXPECT_EQ(buffer.bitOffset, written);

      // The parser, given the same count, also stays within the array.
      Rewind();
      EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
      EXPECT_TRUE(MatchesUpdate(&gFrom, true));
    }
  }
}

TEST_F(CodecLimitsTest, FullActorListEndsTheSection) {
  // Net indexes that do not ascend are read as new actors, one entry each. The older list is
  // full, so the result has no room for them.
  gFrom.count = MAXNETACTORS;
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    gFrom.actors[i] = LiveActor(i);
  }
  NetActor added = netActorDefault;
  added.netIndex = 5;
  struct Case {
    const char* name;
    std::vector<int32_t> indexes;  // each a record without delta
    int32_t readBits;              // where the parser stops
    // The lambdas name their return type because a deduced one would be a copy, and the reference
    // passed on by std::function would then refer to a dead object.
    std::function<const NetActor&(int32_t)> expected;
  };
  // The first record with index 5 matches older entry 5. Each later one lies behind the parser's
  // position and is added as a new actor from entry 6 on. In the first row entries 5 to
  // MAXNETACTORS - 1 take one record each, which is MAXNETACTORS - 5 records of 19 bits; the next
  // index is read and then refused. In the other rows two entries are inserted, so older entry 6
  // moves to entry 8 and the last two older ones have no room.
  const Case cases[] = {
      {"records overflow", std::vector<int32_t>(MAXNETACTORS, 5), (MAXNETACTORS - 5) * 19 + 17,
       [&added](int32_t i) -> const NetActor& { return i <= 5 ? gFrom.actors[i] : added; }},
      {"unchanged run before a record overflows",
       {5, 5, 5, MAXNETACTORS - 1},
       3 * 19 + 17,
       [&added](int32_t i) -> const NetActor& {
         return i <= 5 ? gFrom.actors[i] : i <= 7 ? added : gFrom.actors[i - 2];
       }},
      {"rest of the older list overflows",
       {5, 5, 5},
       3 * 19 + 17,
       [&added](int32_t i) -> const NetActor& {
         return i <= 5 ? gFrom.actors[i] : i <= 7 ? added : gFrom.actors[i - 2];
       }},
  };
  NetWall sentinel;
  std::memset(&sentinel, 0x5A, sizeof sentinel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    for (const int32_t index : c.indexes) {
      Put(index, 17);
      Put(0, 2);
    }
    Put(NETINDEX_STOP, 17);
    Rewind();
    Net_ResetSnapshot(&gResult);
    gResult.walls[0] = sentinel;  // the first record after the actor array
    EXPECT_NET_REPORT(Net_ParseActors(&buffer, &gFrom, &gResult),
                      NetErrorReport("Net_ParseActors: Actor list is full."));
    if constexpr (!kAssertionsInForce) {
      EXPECT_EQ(buffer.bitOffset, c.readBits);
      ASSERT_EQ(gResult.count, MAXNETACTORS);
      EXPECT_TRUE(SameBytes(&gResult.walls[0], &sentinel, sizeof sentinel))
          << "nothing is written beyond the actor array";
      for (int32_t i = 0; i < MAXNETACTORS; ++i) {
        ASSERT_EQ(ActorDifference(gResult.actors[i], c.expected(i)), "") << "entry " << i;
      }
    }
  }
}

using SectionTest = CodecTest;

// Unsent records must still be copied from the older snapshot, here walls 0 to 12 and sectors 0 to
// 6 apart from the four that changed.
TEST_F(SectionTest, ParserCopiesTheRecordsAroundEachDelta) {
  wallCount = 12;
  sectorCount = 6;
  for (int32_t i = 0; i < 16; ++i) {
    gFrom.walls[i] = gTo.walls[i] = PatternedWall(i);
    gFrom.sectors[i] = gTo.sectors[i] = PatternedSector(i);
  }
  gTo.walls[3].x = -1;        // row 0, 32 bits: 25 + 34
  gTo.walls[9].picnum = 0;    // row 6, to zero: 25 + 6 + 2
  gTo.sectors[0].floorz = 4;  // row 3, 32 bits: 25 + 3 + 34
  gTo.sectors[6].extra = 5;   // the last sector covered, row 22: 25 + 22 + 18
  for (int32_t i = 13; i < 16; ++i) {
    gTo.walls[i].x = 0;  // beyond the counts: never written
    gTo.sectors[i - 6].floorz = 0;
  }
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  EXPECT_EQ(buffer.bitOffset, 59 + 33 + 17 + 62 + 65 + 17 + 17);

  std::memset(gResult.walls, 0x5A, 16 * sizeof(NetWall));
  std::memset(gResult.sectors, 0x5A, 16 * sizeof(NetSector));
  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  for (int32_t i = 0; i < 16; ++i) {
    NetWall untouchedWall;
    NetSector untouchedSector;
    std::memset(&untouchedWall, 0x5A, sizeof untouchedWall);
    std::memset(&untouchedSector, 0x5A, sizeof untouchedSector);
    EXPECT_EQ(Difference(gResult.walls[i], i <= 12 ? gTo.walls[i] : untouchedWall, netWallFields),
              "")
        << "wall " << i;
    EXPECT_EQ(
        Difference(gResult.sectors[i], i <= 6 ? gTo.sectors[i] : untouchedSector, netSectorFields),
        "")
        << "sector " << i;
  }
  EXPECT_EQ(buffer.readcount, buffer.cursize);
}

TEST_F(SectionTest, ShorterNewListEndsWithRemovals) {
  gFrom.count = 5;
  for (int32_t i = 0; i < 5; ++i) {
    gFrom.actors[i] = gTo.actors[i] = LiveActor(i);
  }
  gTo.count = 3;
  gTo.actors[1].spr_x = -9;  // row 30, 32 bits: 27 + 30 + 34
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  // The two stop codes of 34 bits close the wall and sector sections, which hold no change. Equal
  // actors 0 and 2 are skipped, and entries 3 and 4, which only the older list has, cost a removal
  // of 18 bits each.
  EXPECT_EQ(buffer.bitOffset, 34 + 91 + 2 * 18 + 17);
  Rewind();
  buffer.bitOffset = 34 + 91;  // the two stop codes and the delta of entry 1
  EXPECT_EQ(Read(18), 3 | 1 << 17) << "removal of entry 3";
  EXPECT_EQ(Read(18), 4 | 1 << 17) << "removal of entry 4";
  EXPECT_EQ(Read(17), NETINDEX_STOP);

  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  ASSERT_EQ(gResult.count, 5);
  EXPECT_EQ(ActorDifference(gResult.actors[0], gFrom.actors[0]), "");
  EXPECT_EQ(ActorDifference(gResult.actors[1], gTo.actors[1]), "");
  EXPECT_EQ(ActorDifference(gResult.actors[2], gFrom.actors[2]), "");
  EXPECT_EQ(ActorDifference(gResult.actors[3], tSprDefault), "");
  EXPECT_EQ(ActorDifference(gResult.actors[4], tSprDefault), "");
  EXPECT_EQ(buffer.readcount, buffer.cursize);
}

// With no older list, each entry is written against netActorDefault and gets a record in any case,
// so that the parser can count it. This holds for the entry that equals the baseline and for the
// free one, which would be a removal if an older entry stood at its position.
TEST_F(SectionTest, MissingOlderListMakesEveryEntryNew) {
  gTo.count = 3;
  gTo.actors[0] = netActorDefault;  // equal to the baseline: a forced record
  gTo.actors[1] = LiveActor(1);
  gTo.actors[1].spr_statnum = STATNUM_FREE;  // free, and still a new actor
  gTo.actors[2] = LiveActor(2);
  Net_WriteActors(&buffer, nullptr, &gTo);
  Put(NETINDEX_STOP, 17);
  const int32_t written = buffer.bitOffset;
  const Bytes stream(gBytes, gBytes + buffer.cursize);
  Rewind();
  EXPECT_EQ(Read(19), 0) << "entry 0: index 0, not removed, no delta";
  EXPECT_EQ(Read(17), 1);
  EXPECT_EQ(Read(2), 0b10) << "entry 1: not removed, delta follows";

  // An older list with no entries is the same as none.
  gFrom.count = 0;
  gFrom.actors[0] = LiveActor(0);
  ResetBuffer();
  Net_WriteActors(&buffer, &gFrom, &gTo);
  Put(NETINDEX_STOP, 17);
  EXPECT_EQ(Bytes(gBytes, gBytes + buffer.cursize), stream);

  const NetSnapshot* const olderLists[] = {nullptr, &gFrom};
  for (const NetSnapshot* from : olderLists) {
    SCOPED_TRACE(from == nullptr ? "no older list" : "empty older list");
    Rewind();
    Net_ResetSnapshot(&gResult);
    EXPECT_NO_NET_REPORT(Net_ParseActors(&buffer, from, &gResult));
    ASSERT_EQ(gResult.count, 3);
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ActorDifference(gResult.actors[i], gTo.actors[i]), "") << i;
    }
    EXPECT_EQ(buffer.bitOffset, written);
    EXPECT_EQ(buffer.readcount, buffer.cursize);
  }
}

TEST_F(SectionTest, SnapshotAgainstItselfRemovesOnlyFreeSlots) {
  ScrambleWorld(5);
  wallCount = 40;
  sectorCount = 9;
  Net_CaptureSnapshot(&gFrom);
  const int32_t freeSlots = MAXNETACTORS - LiveSlots();
  ASSERT_GT(freeSlots, 0);
  Net_WriteWorldUpdate(&buffer, &gFrom, &gFrom);
  // Equal walls, sectors and live actors cost nothing. A free slot in the newer list is a removal
  // even if the older entry is free too, which gives 18 bits per free slot beside the 51 of the
  // stop codes.
  EXPECT_EQ(buffer.bitOffset, 51 + 18 * freeSlots);
  Rewind();
  EXPECT_EQ(Read(17), NETINDEX_STOP);
  EXPECT_EQ(Read(17), NETINDEX_STOP);
  for (int32_t slot = 0; slot < MAXNETACTORS; ++slot) {
    if (gFrom.actors[slot].spr_statnum == STATNUM_FREE) {
      ASSERT_EQ(Read(18), slot | 1 << 17) << "removal of free slot " << slot;
    }
  }
  EXPECT_EQ(Read(17), NETINDEX_STOP);

  Rewind();
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  EXPECT_EQ(buffer.readcount, buffer.cursize);
  std::memcpy(&gTo, &gFrom, sizeof gTo);
  EXPECT_TRUE(MatchesUpdate(&gFrom, true));
}

// A baseline that came out of a parse holds NETINDEX_STOP in the entries its update emptied. A
// removal against such an entry goes out under its list position, which the parser matches, so
// the records after it are still read.
TEST_F(SectionTest, RemovalsAgainstAParsedBaselineGoOutByTheirPosition) {
  static NetSnapshot parsed;
  struct Case {
    const char* name;
    int32_t olderCount;
    int32_t emptied;     // the slot that the first update frees
    int32_t newerCount;  // of the second update's newer list
    int32_t moved;       // a slot that moves in the second update
  };
  const Case cases[] = {
      {"emptied entry still free, a later slot moved", 3, 1, 3, 2},
      {"emptied entry past a shorter newer list", 4, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer();
    Net_ResetSnapshot(&gFrom);
    Net_ResetSnapshot(&gTo);
    Net_ResetSnapshot(&parsed);
    gFrom.count = gTo.count = c.olderCount;
    for (int32_t i = 0; i < c.olderCount; ++i) {
      gFrom.actors[i] = gTo.actors[i] = LiveActor(i);
    }
    // Leaves an entry in parsed whose own index is the stop code. A removal written under that
    // index would end the section early and lose the moved slot in the first row, or the removal
    // of entry 3 in the second.
    gTo.actors[c.emptied].spr_statnum = STATNUM_FREE;
    Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
    Rewind();
    Net_ParseWorldUpdate(&buffer, &gFrom, &parsed);
    ASSERT_EQ(ActorDifference(parsed.actors[c.emptied], tSprDefault), "");

    gTo.count = c.newerCount;
    gTo.actors[c.moved].spr_x += 64;
    ResetBuffer();
    Net_WriteWorldUpdate(&buffer, &parsed, &gTo);
    const int32_t written = buffer.bitOffset;
    Rewind();
    Net_ResetSnapshot(&gResult);
    EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &parsed, &gResult));
    EXPECT_EQ(buffer.bitOffset, written) << "the whole update is read";
    EXPECT_EQ(buffer.readcount, buffer.cursize);
    EXPECT_TRUE(MatchesUpdate(&parsed, true));
  }
}

// Random records for the round trip: values that stress every width and both float forms.
class RandomRecords {
 public:
  explicit RandomRecords(uint32_t seed) : random_(seed) {}

  // Gives 0 to n - 1, so n must not be 0.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  uint32_t Any() { return static_cast<uint32_t>(random_()); }

  int32_t Word(int32_t bits) {
    if (bits == 0) {
      return FloatWord();
    }
    // The first cases hit the borders of a width: -32768 for 16 bits, -128 for 8, and all bits
    // set. The default fills all 32 bits, so a narrow field often loses its upper part on the way
    // and must come back cut.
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
        // A value that fits the width without a sign, so it comes back unchanged. Floats have left
        // above, so the shift is never by 32.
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
        // A NaN with random sign and payload. The fixed bits set the exponent and the top mantissa
        // bit, the mask leaves the lower 22 to chance.
        return static_cast<int32_t>(0x7FC00000u | (Any() & 0x3FFFFFu) | (Any() & 0x80000000u));
      case 3:
        return std::bit_cast<int32_t>(OneIn(2) ? std::numeric_limits<float>::infinity()
                                               : -std::numeric_limits<float>::infinity());
      case 4:
        // Whole numbers from -4095 to 4095, the exact range of the 13-bit form.
        return std::bit_cast<int32_t>(static_cast<float>(static_cast<int32_t>(Below(8191)) - 4095));
      case 5:
        // Whole numbers from 4096 up to 1052671, with either sign: exact in a float, but too large
        // for the short form.
        return std::bit_cast<int32_t>(static_cast<float>(4096 + Below(1 << 20)) *
                                      (OneIn(2) ? 1.0f : -1.0f));
      case 6:
        // Multiples of an eighth, shifted by a sixteenth, so the result is never whole: 0 gives
        // -1250.0625 and 8 gives -1249.0625. These small numbers need the raw form.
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
    // Rows are drawn with repeats, so a field may be changed twice. A draw can also give the value
    // already there, and a record may come out of this unchanged.
    const uint32_t changes = OneIn(6) ? static_cast<uint32_t>(Rows) : 1 + Below(3);
    for (uint32_t k = 0; k < changes; ++k) {
      const NetField& field = table[Below(Rows)];
      const int32_t word = WordOf(record, field);
      if (OneIn(4)) {
        SetWord(record, field, 0);
      } else if (field.bits == 0 && OneIn(3)) {
        // Flips the sign bit. On a zero this makes a word that differs from the old one but is
        // sent as zero and returns as +0.0.
        SetWord(record, field, word ^ std::numeric_limits<int32_t>::min());
      } else {
        SetWord(record, field, Word(field.bits));
      }
    }
  }

  int32_t LiveStatnum() {
    const int32_t statnum = Word(16);
    // The random word might be STATNUM_FREE, which would turn a live actor into a free one.
    return statnum == STATNUM_FREE ? 0 : statnum;
  }

  NetActor Actor(int32_t netIndex) {
    NetActor actor{};
    Fill(&actor, netActorFields);
    // Set after the fill, which writes a random status too. About one actor in four is free.
    actor.spr_statnum = OneIn(4) ? STATNUM_FREE : LiveStatnum();
    actor.netIndex = netIndex;
    return actor;
  }

  // The newer entry at a position that both lists have.
  NetActor Successor(const NetActor& from) {
    NetActor to = from;
    // Of ten draws on average, four leave the actor as it is, three edit it, one switches it
    // between free and live, one replaces it by a new actor with the same index and one frees it.
    // An edit may also touch the status.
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

struct Lists {
  bool fromNull;
  int32_t fromCount;
  int32_t toCount;
};

// Fills gFrom and gTo for one round: walls and sectors up to a little beyond the counts, the two
// actor lists with net index = position, as in captured snapshots.
void FillRound(RandomRecords& random, const Lists& lists) {
  wallCount = static_cast<int32_t>(random.Below(300));
  sectorCount = static_cast<int32_t>(random.Below(300));
  for (int32_t i = 0; i <= wallCount + 3; ++i) {
    random.Fill(&gFrom.walls[i], netWallFields);
    gFrom.walls[i].netIndex = i;
    gTo.walls[i] = gFrom.walls[i];
    if (i > wallCount || random.OneIn(3)) {
      random.Change(&gTo.walls[i], netWallFields);
    }
    if (random.OneIn(8)) {
      gTo.walls[i].netIndex |= static_cast<int32_t>(random.Any() << 16);  // only 16 bits count
    }
  }
  for (int32_t i = 0; i <= sectorCount + 3; ++i) {
    random.Fill(&gFrom.sectors[i], netSectorFields);
    gFrom.sectors[i].netIndex = i;
    gTo.sectors[i] = gFrom.sectors[i];
    if (i > sectorCount || random.OneIn(3)) {
      random.Change(&gTo.sectors[i], netSectorFields);
    }
  }
  gFrom.count = lists.fromCount;
  for (int32_t i = 0; i < lists.fromCount; ++i) {
    gFrom.actors[i] = random.Actor(i);
  }
  gTo.count = lists.toCount;
  for (int32_t i = 0; i < lists.toCount; ++i) {
    gTo.actors[i] = i < lists.fromCount ? random.Successor(gFrom.actors[i]) : random.Actor(i);
  }
}

using RoundTripTest = CodecTest;

TEST_F(RoundTripTest, RandomSnapshotPairsSurviveWriteAndParse) {
  // The fixed seed repeats the same rounds on each run, so a failing round can be looked at again
  // by its number.
  RandomRecords random(20240611);
  // The fixed rounds take the lists to their limits: both full, all entries new, all removed,
  // grown from 3000, cut to 9000 and both empty.
  std::vector<Lists> rounds = {
      {false, MAXNETACTORS, MAXNETACTORS}, {true, 0, MAXNETACTORS},     {false, MAXNETACTORS, 0},
      {false, 3000, MAXNETACTORS},         {false, MAXNETACTORS, 9000}, {false, 0, 0},
  };
  const auto smallCount = [&random] {
    return random.OneIn(5) ? 0 : random.OneIn(4) ? 1 : static_cast<int32_t>(random.Below(48));
  };
  for (int round = 0; round < 300; ++round) {
    const bool fromNull = random.OneIn(6);
    rounds.push_back({fromNull, fromNull ? 0 : smallCount(), smallCount()});
  }
  for (size_t round = 0; round < rounds.size(); ++round) {
    const Lists& lists = rounds[round];
    SCOPED_TRACE(testing::Message() << "round " << round << ": from "
                                    << (lists.fromNull ? "NULL" : std::to_string(lists.fromCount))
                                    << " to " << lists.toCount);
    FillRound(random, lists);
    const NetSnapshot* from = lists.fromNull ? nullptr : &gFrom;
    NetBuffer_Init(&buffer, gBytes, sizeof gBytes);
    Net_ResetSnapshot(&gResult);
    ReportLog log;
    if (lists.fromNull) {
      Net_WriteActors(&buffer, from, &gTo);
      Put(NETINDEX_STOP, 17);
    } else {
      Net_WriteWorldUpdate(&buffer, from, &gTo);
    }
    const int32_t written = buffer.bitOffset;
    Rewind();
    if (lists.fromNull) {
      Net_ParseActors(&buffer, from, &gResult);
    } else {
      Net_ParseWorldUpdate(&buffer, from, &gResult);
    }
    ASSERT_TRUE(log.reports().empty());
    ASSERT_EQ(buffer.bitOffset, written);
    // The parser must have read up to the last written byte and no further.
    ASSERT_EQ(buffer.readcount, buffer.cursize);
    ASSERT_TRUE(MatchesUpdate(from, !lists.fromNull));
  }
}

// Streams as a receiver gets them: exactly the bytes given, and cursize set to their number.
class MalformedStreamTest : public CodecTest {
 protected:
  void ParseReceived(const uint8_t* bytes, size_t size, const NetSnapshot* from) {
    // The bytes are copied into a member, because the buffer keeps pointing at them after this
    // call. The vector holds just the bytes given, so there is nothing valid behind them.
    received_.assign(bytes, bytes + size);
    NetBuffer_Init(&in, received_.data(), static_cast<int32_t>(size));
    // NetBuffer_Init is given only the capacity; the number of valid bytes, which the
    // end-of-buffer checks depend on, has to be set by hand as nothing was written through this
    // buffer.
    in.cursize = static_cast<int32_t>(size);
    Net_ResetSnapshot(&gResult);
    Net_ParseWorldUpdate(&in, from, &gResult);
  }

  // Everything the parser wrote lies within the counts, and it reported only stream faults.
  static testing::AssertionResult StayedInside(const ReportLog& log) {
    // A damaged stream may cause these reports and no others. The readers' bad index reports are
    // not among them: the section parsers have to stop at such an index before a reader is called.
    static const std::vector<Report> streamFaults = {
        Assertion("0"),
        Message("Net_ParseWalls: Reached end of buffer without finding a stop code."),
        Message("Net_ParseSectors: Reached end of buffer without finding a stop code."),
        Message("Net_ParseActors: Reached end of buffer without finding a stop code."),
        Message("Net_ParseActors: Invalid netIndex from client."),
        Message("Net_ParseActors: Actor list is full."),
        Message("NetBuffer_ReadDeltaWall: Invalid delta field count from server."),
        Message("NetBuffer_ReadDeltaSector: Invalid delta field count from server."),
        Message("NetBuffer_ReadDeltaActor: Invalid delta field count from server."),
    };
    for (const Report& report : log.reports()) {
      if (std::find(streamFaults.begin(), streamFaults.end(), report) == streamFaults.end()) {
        return testing::AssertionFailure()
               << "unexpected report " << testing::PrintToString(report);
      }
    }
    // Checked first, as the last loop uses the count as an array index.
    if (gResult.count < 0 || gResult.count > MAXNETACTORS) {
      return testing::AssertionFailure() << "actor count " << gResult.count;
    }
    const NetWall zeroWall{};
    // The snapshot was reset before the parse, so a wall that is not zero here has been written.
    for (int32_t i = wallCount + 1; i < MAXWALLS; ++i) {
      if (!SameBytes(&gResult.walls[i], &zeroWall, sizeof zeroWall)) {
        return testing::AssertionFailure() << "wall " << i << " above the count was written";
      }
    }
    const NetSector zeroSector{};
    for (int32_t i = sectorCount + 1; i < MAXSECTORS; ++i) {
      if (!SameBytes(&gResult.sectors[i], &zeroSector, sizeof zeroSector)) {
        return testing::AssertionFailure() << "sector " << i << " above the count was written";
      }
    }
    for (int32_t i = gResult.count; i < MAXNETACTORS; ++i) {
      if (!SameBytes(&gResult.actors[i], &tSprDefault, sizeof tSprDefault)) {
        return testing::AssertionFailure() << "actor entry " << i << " beyond the count written";
      }
    }
    return testing::AssertionSuccess();
  }

  NetBuffer in{};

 private:
  Bytes received_;
};

// Any cut into the data loses at least part of the last stop code, so each such length must lead
// to a report and the whole update to none.
TEST_F(MalformedStreamTest, PrefixesOfAnUpdateAreCaughtOrComplete) {
  RandomRecords random(77);
  wallCount = 6;
  sectorCount = 3;
  for (int32_t i = 0; i <= 6; ++i) {
    gFrom.walls[i] = gTo.walls[i] = PatternedWall(i);
    gFrom.sectors[i] = gTo.sectors[i] = PatternedSector(i);
  }
  gTo.walls[2].x = -4;
  gTo.walls[6].extra = 0;
  gTo.sectors[1].ceilingz = 99;
  gFrom.count = 6;
  for (int32_t i = 0; i < 6; ++i) {
    gFrom.actors[i] = gTo.actors[i] = LiveActor(i);
  }
  gTo.count = 8;
  gTo.actors[1].spr_statnum = STATNUM_FREE;
  gTo.actors[3].ext_alpha = std::bit_cast<int32_t>(0.1f);
  gTo.actors[6] = LiveActor(6);
  gTo.actors[7] = random.Actor(7);
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  // Rounds up to whole bytes. cursize can be one larger when the last bit ends a byte, and then
  // both of the last two lengths count as complete.
  const int32_t dataBytes = (buffer.bitOffset + 7) / 8;
  const Bytes update(gBytes, gBytes + buffer.cursize);

  for (size_t length = 0; length <= update.size(); ++length) {
    SCOPED_TRACE(testing::Message() << length << " of " << dataBytes << " bytes");
    const bool complete = static_cast<int32_t>(length) >= dataBytes;
    if (kAssertionsInForce && !complete) {
      continue;  // every cut is reported, and a report ends the process
    }
    ReportLog log;
    ParseReceived(update.data(), length, &gFrom);
    ASSERT_TRUE(StayedInside(log));
    if (complete) {
      EXPECT_TRUE(log.reports().empty());
      ASSERT_TRUE(MatchesUpdate(&gFrom, true));
    } else {
      EXPECT_FALSE(log.reports().empty()) << "a cut update parses without a report";
    }
  }
}

TEST_F(MalformedStreamTest, RandomAndCorruptedStreamsEndInsideTheSnapshot) {
  if constexpr (kAssertionsInForce) {
    GTEST_SKIP() << "the parser's fallbacks run only where reports return";
  }
  RandomRecords random(4242);
  ScrambleWorld(9);
  // Set before the capture, so that it covers the arrays to their last record; the rounds below
  // then pick their own counts.
  wallCount = MAXWALLS - 1;
  sectorCount = MAXSECTORS - 1;
  Net_CaptureSnapshot(&gFrom);  // every wall and sector non-zero, a full actor list
  std::memcpy(&gTo, &gFrom, sizeof gTo);
  // Changes fall on walls and sectors 0 to 399 and on actors anywhere, so some can lie above the
  // counts used in a round.
  for (int32_t k = 0; k < 200; ++k) {
    random.Change(&gTo.walls[random.Below(400)], netWallFields);
    random.Change(&gTo.sectors[random.Below(400)], netSectorFields);
    const int32_t slot = static_cast<int32_t>(random.Below(MAXNETACTORS));
    gTo.actors[slot] = random.Successor(gFrom.actors[slot]);
  }
  const int32_t wallCounts[] = {0, 5, 300, MAXWALLS - 1};
  const int32_t sectorCounts[] = {0, 3, 300, MAXSECTORS - 1};
  const int32_t fromCounts[] = {MAXNETACTORS, 0, 40};
  static uint8_t stream[1 << 20];
  for (int round = 0; round < 300; ++round) {
    wallCount = wallCounts[random.Below(4)];
    sectorCount = sectorCounts[random.Below(4)];
    gFrom.count = gTo.count = fromCounts[random.Below(3)];
    size_t length;
    if (round % 3 == 0) {
      // One round in three is pure noise of 0 to 95 bytes; the others start from an update that
      // the writer made.
      length = random.Below(96);
      for (size_t i = 0; i < length; ++i) {
        stream[i] = static_cast<uint8_t>(random.Any());
      }
    } else {
      // A valid update with a few bits flipped, and every other time cut short.
      NetBuffer out;
      NetBuffer_Init(&out, stream, sizeof stream);
      // Kept to 300 for parse and write alike, as the globals steer both.
      wallCount = std::min(wallCount, 300);
      sectorCount = std::min(sectorCount, 300);
      Net_WriteWorldUpdate(&out, &gFrom, &gTo);
      length = static_cast<size_t>(out.cursize);
      for (uint32_t flips = 1 + random.Below(4); flips > 0; --flips) {
        // Picks among the bits written, lowest bit of a byte first. The same bit can come up twice
        // and so be restored.
        const uint32_t bit = random.Below(static_cast<uint32_t>(out.bitOffset));
        stream[bit / 8] = static_cast<uint8_t>(stream[bit / 8] ^ (1u << (bit % 8)));
      }
      if (round % 3 == 2) {
        // Lengths from 0 to the full one; the added 1 also keeps the argument of Below from being
        // 0.
        length = random.Below(static_cast<uint32_t>(length) + 1);
      }
    }
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ", " << length << " bytes, walls " << wallCount
                 << ", sectors " << sectorCount << ", actors " << gFrom.count);
    ReportLog log;
    ParseReceived(stream, length, &gFrom);
    // A flipped bit can leave a stream that is still valid, so neither a report nor a given
    // content is asked for, only that the parser stays in its bounds.
    ASSERT_TRUE(StayedInside(log));
  }
}

}  // namespace
