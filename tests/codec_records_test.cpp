// The delta records one at a time: their exact bytes, the field entries and float forms, the
// kinds of actor record, the writers' refusals, and the readers' direct path.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>
#include "support/codec_fixture.h"
#include "support/codec_oracle.h"
#include "support/reference_bits.h"
#include "support/reports.h"

namespace {

using namespace oracle;

uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

// The update of the worked example: wall 0 changes, sector 0 does not, actor 1 becomes free and
// actor 2 is new with t_data_0 = 1000.
void SetUpWorkedExample() {
  // A count of 0 still puts wall 0 and sector 0 into the update.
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
  // An actor beyond the `from` list is coded against netActorDefault, so of all its fields only
  // t_data_0 costs data.
  gTo.actors[2] = netActorDefault;
  gTo.actors[2].t_data_0 = 1000;
  gTo.actors[2].netIndex = 2;
}

using CodecVectorTest = CodecTest;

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
  // The wall record takes 17 index bits, 8 count bits, 1 for the unchanged x, 2 for y going to
  // zero and 2 + 16 for point2: 46. The count is 3, as point2 is row 2 and later rows are left
  // out. Its byte 0xF4 holds, lowest bit first, the count's top bit 0, x unchanged 0, y changed 1
  // and zero 0, point2 changed 1 and nonzero 1, then the two low bits of 3.
  const Case cases[] = {
      {"wall 0: y 7 -> 0, point2 0 -> 3",
       [this] {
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
         // With nothing changed, only three 17-bit stop codes of all ones remain: 51 bits, so six
         // full bytes and 0x07.
         gFrom.walls[0] = gTo.walls[0] = PatternedWall(0);
         gFrom.sectors[0] = gTo.sectors[0] = PatternedSector(0);
         Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
       },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07},
       51,
       7},
      {"worked example",
       [this] {
         // 46 bits of wall, two 17-bit stop codes, 18 for the removal of actor 1, 61 for the new
         // actor 2 and the last stop code make 176. That fills 22 bytes exactly, yet cursize is
         // 23, because it is the bit offset divided by 8, plus 1.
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
    ResetBuffer(0xAA);
    EXPECT_NO_NET_REPORT(c.write());
    EXPECT_EQ(buffer.bitOffset, c.bits);
    EXPECT_EQ(buffer.cursize, c.cursize);
    EXPECT_EQ(Bytes(gBytes, gBytes + c.bytes.size()), c.bytes);
    // cursize can lie one past the last touched byte, as in the worked example, so the end of the
    // data is checked by the fill byte and not by cursize.
    EXPECT_EQ(gBytes[c.bytes.size()], 0xAA);
  }
}

TEST_F(CodecVectorTest, KnownUpdatesParseBack) {
  SetUpWorkedExample();
  Net_WriteWorldUpdate(&buffer, &gFrom, &gTo);
  Rewind();
  // The unchanged sector has no record, so only a copy from gFrom can replace this fill.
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
  // The stale count of 12 must be replaced, not kept, when the update carries no actor.
  gResult.count = 12;
  EXPECT_NO_NET_REPORT(Net_ParseWorldUpdate(&buffer, &gFrom, &gResult));
  EXPECT_EQ(gResult.count, 0);
  EXPECT_EQ(Difference(gResult.walls[0], gFrom.walls[0], netWallFields), "");
  EXPECT_EQ(buffer.bitOffset, 51);
  EXPECT_EQ(buffer.readcount, buffer.cursize);
}

using FloatCodingTest = CodecTest;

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
  // A float costs 1 bit for zero, 2 + 13 for a whole number from -4095 to 4095 and 2 + 32 for all
  // else. The short form sends the value plus 4095: 2.0 goes out as 4097 and -4095.0 as 0. 4096.0
  // takes the full pattern although its sum, 8191, would still fit 13 bits. -0.0 takes the zero
  // form and comes back as +0.0.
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
      // The first flag says nonzero, the second picks the form: 0 for 13 bits, 1 for 32.
      EXPECT_EQ(Read(1), c.bits == 15 ? 0 : 1);
      EXPECT_EQ(static_cast<uint32_t>(Read(c.bits == 15 ? 13 : 32)), c.sent);
    }

    // Through both float fields of an actor record.
    ResetBuffer();
    // Both float fields change at once, so the second one is decoded from wherever the first form
    // ended.
    NetActor from = LiveActor(4);
    from.ext_alpha = from.sm_smoothduration = std::bit_cast<int32_t>(c.from);
    NetActor to = from;
    to.ext_alpha = to.sm_smoothduration = std::bit_cast<int32_t>(c.to);
    NetBuffer_WriteDeltaNetActor(&buffer, &from, &to, false);
    // Index, two flags, count 66, 64 unchanged fields and two changed flags.
    const int32_t written = 17 + 2 + 8 + 64 + 2 + 2 * c.bits;
    EXPECT_EQ(buffer.bitOffset, written);
    Rewind();
    // The index is read here because the actor reader expects the cursor just after it.
    ASSERT_EQ(Read(17), 4);
    NetActor read;
    // The fill makes a field that the reader fails to store show up as a difference.
    std::memset(&read, 0x5A, sizeof read);
    NetBuffer_ReadDeltaActor(&buffer, &from, &read, 4);
    NetActor expected = from;
    expected.ext_alpha = expected.sm_smoothduration = static_cast<int32_t>(c.readBack);
    EXPECT_EQ(ActorDifference(read, expected), "");
    EXPECT_EQ(buffer.bitOffset, written);
  }
}

using FieldCodingTest = CodecTest;

// A changed field costs 2 flags plus its wire width, or the 2 flags alone when it becomes 0. Wall
// shade is row 8 and 8 bits wide, so -1 makes a record of 25 + 8 + 2 + 8 = 43 bits and reads back
// as 255, since narrow fields are not sign-extended. cstat 0x12345678 keeps just its low 16 bits,
// 0x5678.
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
  // Runs one case for any record kind: writes a record with a single changed field, checks its
  // size and header, then reads it back. headerFlags is the number of flag bits between index and
  // count, 0 or 2.
  const auto check = [this](const Case& c, auto from, const auto& table, auto write, auto read,
                            int32_t headerFlags) {
    for (const NetField& field : table) {
      // With every field at 0x11, no value in the table equals the old one, so the chosen field
      // always counts as changed.
      SetWord(&from, field, 0x11);
    }
    from.netIndex = 9;
    auto to = from;
    const NetField& field = Row(table, c.field);
    SetWord(&to, field, c.toWord);
    ResetBuffer();
    write(&from, &to);
    EXPECT_EQ(buffer.bitOffset, c.recordBits);

    const int32_t position = static_cast<int32_t>(&field - &table[0]);
    Rewind();
    EXPECT_EQ(Read(17), 9);
    // Bits come out lowest first, so 0b10 is removed 0, then delta 1.
    EXPECT_EQ(Read(headerFlags), headerFlags == 0 ? 0 : 0b10);  // not removed, delta follows
    EXPECT_EQ(Read(8), position + 1) << "the count ends at the changed field";

    // Starts over, as the header checks have used up bits that the reader under test must see.
    Rewind();
    EXPECT_EQ(Read(17), 9);
    auto result = from;
    std::memset(&result, 0x5A, sizeof result);
    read(&from, &result);
    auto expected = from;
    SetWord(&expected, field, c.readWord);
    EXPECT_EQ(Difference(result, expected, table), "");
    EXPECT_EQ(buffer.bitOffset, c.recordBits);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Each branch passes an empty record and the functions of its own type, so check is
    // instantiated once per record type.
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

TEST_F(ActorRecordTest, WriterEmitsRemovalsAlwaysAndUnchangedActorsOnlyWhenForced) {
  const NetActor actor = LiveActor(2);
  struct Case {
    const char* name;
    const NetActor* to;
    bool force;
    int32_t bits;
    int32_t value;
  };
  // An index of 17 bits and the removal flag make 18 bits, with the flag at bit 17: 2 | 1 << 17. A
  // forced unchanged record adds two zero flags to the index, 19 bits, and reads as plain 2.
  const Case cases[] = {
      {"unchanged", &actor, false, 0, 0},
      {"unchanged, forced", &actor, true, 19, 2},
      {"removal", nullptr, false, 18, 2 | 1 << 17},
      {"removal, forced", nullptr, true, 18, 2 | 1 << 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBuffer(0xAA);
    NetBuffer_WriteDeltaNetActor(&buffer, &actor, c.to, c.force);
    EXPECT_EQ(buffer.bitOffset, c.bits);
    // 18 >> 3 is 2, plus 1 gives 3 bytes. With nothing written cursize must stay 0, where the
    // formula would give 1.
    EXPECT_EQ(buffer.cursize, c.bits == 0 ? 0 : (c.bits >> 3) + 1);
    if (c.bits == 0) {
      EXPECT_EQ(gBytes[0], 0xAA) << "nothing is stored";
      continue;
    }
    Rewind();
    EXPECT_EQ(Read(c.bits), c.value);
  }
}

TEST_F(ActorRecordTest, ReaderBuildsTheEmptyActorOrACopyCarryingTheReadIndex) {
  const NetActor from = LiveActor(3);
  NetActor read;

  // Put supplies the flags without the index, since the reader starts behind it.
  Put(1, 1);  // removed
  Rewind();
  std::memset(&read, 0x5A, sizeof read);
  NetBuffer_ReadDeltaActor(&buffer, &from, &read, 3);
  EXPECT_EQ(ActorDifference(read, tSprDefault), "");
  EXPECT_EQ(buffer.bitOffset, 1);

  ResetBuffer();
  Put(0, 2);  // not removed, no delta
  Rewind();
  std::memset(&read, 0x5A, sizeof read);
  // Index 7 differs from the baseline's 3, so a reader that simply copied the baseline would be
  // caught.
  NetBuffer_ReadDeltaActor(&buffer, &from, &read, 7);
  NetActor expected = from;
  expected.netIndex = 7;
  EXPECT_EQ(ActorDifference(read, expected), "");
  EXPECT_EQ(buffer.bitOffset, 2);
}

using CodecWriterTest = CodecTest;

TEST_F(CodecWriterTest, WritersRefuseNetIndexesPastTheLimit) {
  // The records are static, so the writing lambdas can still refer to them after the factory
  // lambdas below have returned.
  static NetWall wallFrom, wallTo;
  static NetSector sectorFrom, sectorTo;
  static NetActor actorFrom, actorTo;
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* refusal;  // nullptr: written, starting with `index`
    int32_t index;
  };
  // Returns the write instead of doing it: each call rebuilds both records, and it runs only after
  // the loop has reset the buffer.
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
  // Walls and actors go up to 16383, sectors up to 4095. The limit also applies to unchanged
  // records, which would otherwise write nothing. A wall index is cut to 16 bits first, which
  // makes 0x10005 pass as 5, while an actor's -1 is refused. A removal is not held to the limit:
  // 20000 goes out, as it fits the 17 index bits.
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
    // Where assertions are in force the report ends the process, so the buffer can be checked only
    // in the other build.
    if constexpr (!kAssertionsInForce) {
      EXPECT_EQ(buffer.bitOffset, 0) << "nothing is written";
    }
  }
}

TEST_F(CodecWriterTest, WritersAssertTheirRecords) {
  static NetWall wall;
  static NetSector sector;
  static NetActor actor;
  wall = PatternedWall(1);
  sector = PatternedSector(1);
  actor = LiveActor(1);
  // An actor's missing iTo means removal, so the writer complains only about iFrom, with an
  // assertion and then this message.
  const std::string noBaseline = "NetBuffer_WriteDeltaNetActor: iFrom netactor cannot be NULL";
  struct Case {
    const char* name;
    std::function<void()> write;
    ExpectedReport report;
  };
  // With both records missing, the wall writer reports iTo before iFrom. Each expected list is in
  // the order of the reports.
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

// A record reader takes its bits from a word read ahead, unless its cursor could leave the int32
// range on the way, or stands before the buffer; then it reads every value with a call of its
// own. Both give the same record, cursor and readcount. Here the same record is read once at
// bit 0 and once at bit -1 (or -4) of a buffer that holds it shifted by as many bits: the bits
// before the buffer read as zero, and the record's first bits are zero.
TEST_F(CodecTest, RecordReadersGiveTheSameRecordWhenTheyCannotReadAhead) {
  const NetActor from = LiveActor(5);
  NetActor to = from;
  // The four edits cover different codings: a plain value, a change to zero, a short-form float
  // and a full-pattern float.
  to.t_data_3 = -77;
  to.spr_shade = 0;
  to.ext_alpha = std::bit_cast<int32_t>(-12.0f);
  to.sm_smoothduration = std::bit_cast<int32_t>(0.3f);
  NetWall fromWall = PatternedWall(2);
  NetWall toWall = fromWall;
  toWall.xrepeat = 9;
  toWall.ypanning = 0;  // row 13: a field count of 14, whose low bit is 0
  struct Case {
    const char* name;
    int32_t shift;  // the record's leading zero bits that lie before the buffer
    std::function<void()> write;
    std::function<void(NetBuffer*, bool)> readAndCheck;
  };
  const Case cases[] = {
      {"actor record", 1, [&] { NetBuffer_WriteDeltaNetActor(&buffer, &from, &to, false); },
       [&](NetBuffer* b, bool) {
         NetActor read;
         std::memset(&read, 0x5A, sizeof read);
         NetBuffer_ReadDeltaActor(b, &from, &read, 5);
         bool changed;
         NetActor expected = Rebuilt(from, to, netActorFields, &changed);
         EXPECT_EQ(ActorDifference(read, expected), "");
       }},
      {"wall record", 1, [&] { Netbuffer_WriteDeltaNetWall(&buffer, &fromWall, &toWall); },
       [&](NetBuffer* b, bool) {
         NetWall read;
         std::memset(&read, 0x5A, sizeof read);
         NetBuffer_ReadDeltaWall(b, &fromWall, &read, 2);
         bool changed;
         NetWall expected = Rebuilt(fromWall, toWall, netWallFields, &changed);
         EXPECT_EQ(Difference(read, expected, netWallFields), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record after its 17-bit net index, as the section parser leaves it to the reader.
    ResetBuffer();
    c.write();
    const int32_t recordBits = buffer.bitOffset - 17;
    std::vector<uint8_t> written(gBytes, gBytes + buffer.cursize);
    // Copying starts at bit 17, since the readers are called after the index has been taken.
    reference::Cursor source{&written, 17};
    std::vector<uint8_t> record(64), shifted(64);
    reference::Cursor atZero{&record};
    // Starting at -shift moves the whole record towards the front: with a shift of 1 its first bit
    // falls before the vector, and its second lands in bit 0 of the first byte.
    reference::Cursor shiftedOut{&shifted, -c.shift};
    for (int32_t i = 0; i < recordBits; ++i) {
      const uint32_t bit = reference::ReadBits(source, 1);
      reference::WriteBits(atZero, bit, 1);
      reference::WriteBits(shiftedOut, bit, 1);
    }
    // An actor record starts with removed 0, and the wall's count 14 is 0b1110, sent lowest bit
    // first, so both begin with the zero that a reader finds before the buffer.
    for (int32_t i = 0; i < c.shift; ++i) {
      ASSERT_EQ(record[0] >> i & 1, 0) << "the record's first bits must be zero";
    }
    NetBuffer ahead;
    NetBuffer_Init(&ahead, record.data(), static_cast<int32_t>(record.size()));
    // cursize spans all 64 bytes, more than the record takes, so reading the record does not count
    // as an overrun.
    ahead.cursize = static_cast<int32_t>(record.size());
    c.readAndCheck(&ahead, true);
    EXPECT_EQ(ahead.bitOffset, recordBits);

    NetBuffer direct;
    NetBuffer_Init(&direct, shifted.data(), static_cast<int32_t>(shifted.size()));
    direct.cursize = static_cast<int32_t>(shifted.size());
    direct.bitOffset = -c.shift;
    c.readAndCheck(&direct, false);
    EXPECT_EQ(direct.bitOffset, recordBits - c.shift);
    // With a shift of 1 the record ends one bit earlier, at recordBits - 1, and readcount follows
    // that end: its bit offset divided by 8, plus 1.
    EXPECT_EQ(direct.readcount, ((recordBits - c.shift) >> 3) + 1);
  }
}

}  // namespace
