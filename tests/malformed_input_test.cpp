// Every kind of bad world update the parser can meet: what each reports, and what the parser does
// after the report when it returns. Each test runs in both regimes: where assertions are in force
// the statement must end the process with the report named; where they are compiled out the
// same statement runs here, its reports are recorded, and the checks after the report verify the
// fallback. The streams are built with the literal bit-at-a-time rule (support/stream_builder.h),
// not with the buffer under test. Bad input to the buffer itself is tested with the buffer
// (net_buffer_test.cpp, net_typed_test.cpp).
//
// Each row of docs/malformed-input.md names the test that backs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>
#include "support/codec_fixture.h"
#include "support/codec_oracle.h"
#include "support/reference_bits.h"
#include "support/reference_update.h"
#include "support/reports.h"
#include "support/stream_builder.h"

namespace {

using namespace oracle;

constexpr const char* kWallsNoStop =
    "Net_ParseWalls: Reached end of buffer without finding a stop code.";
constexpr const char* kSectorsNoStop =
    "Net_ParseSectors: Reached end of buffer without finding a stop code.";
constexpr const char* kActorsNoStop =
    "Net_ParseActors: Reached end of buffer without finding a stop code.";
constexpr const char* kActorIndex = "Net_ParseActors: Invalid netIndex from client.";
constexpr const char* kListFull = "Net_ParseActors: Actor list is full.";

using Bytes = std::vector<uint8_t>;

// The bytes as a receiver sets them up: the whole of them is the data, and all of it written.
struct Received {
  Bytes bytes;
  NetBuffer buffer{};
  explicit Received(Bytes data) : bytes(std::move(data)) {
    if (bytes.empty()) {
      bytes.push_back(0);  // a buffer over no bytes at all; cursize still says 0
      NetBuffer_Init(&buffer, bytes.data(), 0);
      return;
    }
    NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
    buffer.cursize = static_cast<int32_t>(bytes.size());
  }
  NetBuffer* get() { return &buffer; }
};

template <typename Record>
bool Same(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

class MalformedInputTest : public CodecTest {
 protected:
  // gFrom with patterned walls and sectors (every one, net index = index) and `actors` live
  // entries; the counts set; gResult reset.
  static void PrepareFrom(int32_t walls, int32_t sectors, int32_t actors) {
    wallCount = walls;
    sectorCount = sectors;
    Net_ResetSnapshot(&gFrom);
    Net_ResetSnapshot(&gResult);
    for (int32_t i = 0; i < MAXWALLS; ++i) {
      gFrom.walls[i] = PatternedWall(i);
    }
    for (int32_t i = 0; i < MAXSECTORS; ++i) {
      gFrom.sectors[i] = PatternedSector(i);
    }
    for (int32_t i = 0; i < actors; ++i) {
      gFrom.actors[i] = LiveActor(i);
    }
    gFrom.count = actors;
  }

  // What the parser may do with anything at all: report only stream faults, keep its actor
  // count within the array, and write nothing above the counts.
  static testing::AssertionResult StayedInside(const ReportLog& log) {
    static const std::vector<Report> streamFaults = {
        Assertion("0"),
        Message(kWallsNoStop),
        Message(kSectorsNoStop),
        Message(kActorsNoStop),
        Message(kActorIndex),
        Message(kListFull),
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
    if (gResult.count < 0 || gResult.count > MAXNETACTORS) {
      return testing::AssertionFailure() << "actor count " << gResult.count;
    }
    for (int32_t i = std::max(wallCount + 1, 0); i < MAXWALLS; ++i) {
      if (!Same(gResult.walls[i], netWallDefault)) {
        return testing::AssertionFailure() << "wall " << i << " above the count was written";
      }
    }
    for (int32_t i = std::max(sectorCount + 1, 0); i < MAXSECTORS; ++i) {
      if (!Same(gResult.sectors[i], netSectorDefault)) {
        return testing::AssertionFailure() << "sector " << i << " above the count was written";
      }
    }
    for (int32_t i = gResult.count; i < MAXNETACTORS; ++i) {
      if (!Same(gResult.actors[i], tSprDefault)) {
        return testing::AssertionFailure() << "actor entry " << i << " beyond the count written";
      }
    }
    return testing::AssertionSuccess();
  }

  // gResult against `expected` for walls and sectors 0 to the counts (none above them written)
  // and the actor list.
  static testing::AssertionResult ResultIs(const NetSnapshot& expected) {
    for (int32_t i = 0; i < MAXWALLS; ++i) {
      const NetWall& want = i <= wallCount ? expected.walls[i] : netWallDefault;
      const std::string diff = Difference(gResult.walls[i], want, netWallFields);
      if (!diff.empty()) {
        return testing::AssertionFailure() << "wall " << i << ":" << diff;
      }
    }
    for (int32_t i = 0; i < MAXSECTORS; ++i) {
      const NetSector& want = i <= sectorCount ? expected.sectors[i] : netSectorDefault;
      const std::string diff = Difference(gResult.sectors[i], want, netSectorFields);
      if (!diff.empty()) {
        return testing::AssertionFailure() << "sector " << i << ":" << diff;
      }
    }
    if (gResult.count != expected.count) {
      return testing::AssertionFailure()
             << "actor count " << gResult.count << ", expected " << expected.count;
    }
    for (int32_t i = 0; i < std::min(expected.count + 8, MAXNETACTORS); ++i) {
      const NetActor& want = i < expected.count ? expected.actors[i] : tSprDefault;
      const std::string diff = ActorDifference(gResult.actors[i], want);
      if (!diff.empty()) {
        return testing::AssertionFailure() << "actor " << i << ":" << diff;
      }
    }
    return testing::AssertionSuccess();
  }
};

// ---- the end of the data --------------------------------------------------------------------

// A section whose data ends before its stop code: the records it read are applied, and once it
// has read a net index that ends past the data (readcount > cursize) it reports and ends; the
// records it did not reach are copied from `from`. The bits of a cut record read as zero.
TEST_F(MalformedInputTest, SectionsThatReachTheEndOfTheDataEndAndCopyTheRest) {
  enum class Section { Walls, Sectors, Actors };
  struct Case {
    const char* name;
    Section section;
    Bytes stream;
    int32_t readBits;                           // where the parser stops
    std::function<void(NetSnapshot&)> applied;  // the records that were read
  };
  // Actor 1 whose only change is t_data_0 becoming 1000.
  const auto actorRecord = [](Stream& s, int32_t netIndex) -> Stream& {
    return s.Bits(netIndex, 17).Bits(0, 1).Bits(1, 1).Bits(1, 8).Bits(0b11, 2).Bits(1000, 32);
  };
  Stream actors;
  actorRecord(actors.Stop().Stop(), 1);
  Stream workedExample;
  actorRecord(workedExample.Stop().Stop().RemovedActor(1), 2);
  const Bytes wallRecord = Stream().WallRecord(1, 77).Done();
  const Case cases[] = {
      {"wall record, then nothing", Section::Walls, Stream().WallRecord(1, -7).Done(), 59 + 17,
       [](NetSnapshot& s) { s.walls[1].x = -7; }},
      {"cut inside a wall record's value", Section::Walls,
       Bytes(wallRecord.begin(), wallRecord.begin() + 4), 59 + 17,
       [](NetSnapshot& s) { s.walls[1].x = 77 & 0x1f; }},  // bits 0 to 4 were in the data
      {"cut inside a wall index", Section::Walls, Stream().Bits(1, 10).Done(), 17, nullptr},
      // The index ends in the byte where writing ended: still inside, so its record is read.
      {"wall index ends in the last written byte", Section::Walls,
       Stream().Bits(2, 17).Bits(1, 6).Done(),  // six of the eight bits of the field count 1
       17 + 8 + 1 + 17, nullptr},
      {"sector record, then nothing", Section::Sectors,
       Stream().Stop().SectorRecord(2, 1234).Done(), 17 + 43 + 17,
       [](NetSnapshot& s) { s.sectors[2].wallptr = 1234; }},
      {"actor record, then nothing", Section::Actors, actors.Done(), 34 + 61 + 17,
       [](NetSnapshot& s) { s.actors[1].t_data_0 = 1000; }},
      {"actor section without its stop code", Section::Actors, workedExample.Done(),
       34 + 18 + 61 + 17,
       [](NetSnapshot& s) {
         s.actors[1] = tSprDefault;
         s.actors[2].t_data_0 = 1000;
       }},
      {"cut inside an actor index", Section::Actors, Stream().Stop().Stop().Bits(1, 10).Done(),
       34 + 17, nullptr},
      {"actor index ends in the last written byte", Section::Actors,
       Stream().Stop().Stop().UnchangedActor(2).Done(), 34 + 19 + 17, nullptr},
  };
  const char* const messages[] = {kWallsNoStop, kSectorsNoStop, kActorsNoStop};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parse = [&c] {
      PrepareFrom(3, 3, 4);
      Received r(c.stream);
      if (c.section != Section::Walls) {
        EXPECT_NO_NET_REPORT(Net_ParseWalls(r.get(), &gFrom, &gResult));
      }
      if (c.section == Section::Actors) {
        EXPECT_NO_NET_REPORT(Net_ParseSectors(r.get(), &gFrom, &gResult));
      }
      switch (c.section) {
        case Section::Walls:
          Net_ParseWalls(r.get(), &gFrom, &gResult);
          break;
        case Section::Sectors:
          Net_ParseSectors(r.get(), &gFrom, &gResult);
          break;
        case Section::Actors:
          Net_ParseActors(r.get(), &gFrom, &gResult);
          break;
      }
      EXPECT_EQ(r.buffer.bitOffset, c.readBits);
      EXPECT_GT(r.buffer.readcount, r.buffer.cursize);
      gTo = gFrom;
      if (c.applied) {
        c.applied(gTo);
      }
      // Only the sections parsed so far hold anything.
      if (c.section == Section::Walls) {
        for (int32_t i = 0; i <= sectorCount; ++i) {
          gTo.sectors[i] = netSectorDefault;
        }
      }
      if (c.section != Section::Actors) {
        gTo.count = 0;
      }
      EXPECT_TRUE(ResultIs(gTo));
    };
    EXPECT_NET_REPORT(parse(), NetErrorReport(messages[static_cast<int>(c.section)]));
  }
}

TEST_F(MalformedInputTest, TruncatedUpdateReportsEverySectionAndCopiesFrom) {
  // A stream cut inside its wall section: each section in turn meets the end of the data.
  const Bytes whole = Stream().WallRecord(0, 5).Stop().Stop().Stop().Done();
  const auto parse = [&whole] {
    PrepareFrom(1, 1, 3);
    Received r(Bytes(whole.begin(), whole.begin() + 2));
    Net_ParseWorldUpdate(r.get(), &gFrom, &gResult);
    EXPECT_TRUE(ResultIs(gFrom)) << "wall 0's index ends past the data: nothing is read";
  };
  EXPECT_NET_REPORT(
      parse(),
      (ExpectedReport{NET_UNIT_NETSTUB,
                      "0",
                      {Message(kWallsNoStop), Message(kSectorsNoStop), Message(kActorsNoStop)}}));
}

TEST_F(MalformedInputTest, CursizeShorterThanTheBytes) {
  // The receiver's cursize says the data ends in byte 2, before the second record's index: that
  // index is refused, while a stop code there would still end the section quietly, since the
  // stop code is recognised before the end of the data is tested.
  const auto parse = [] {
    PrepareFrom(2, 0, 0);
    Received r(Stream().WallRecord(0, 5).WallRecord(1, 6).Stop().Done());
    r.buffer.cursize = 3;  // the first index ends in byte 2
    Net_ParseWalls(r.get(), &gFrom, &gResult);
    EXPECT_EQ(gResult.walls[0].x, 5);
    EXPECT_TRUE(Same(gResult.walls[1], gFrom.walls[1]));
    EXPECT_TRUE(Same(gResult.walls[2], gFrom.walls[2]));
  };
  EXPECT_NET_REPORT(parse(), NetErrorReport(kWallsNoStop));

  PrepareFrom(2, 0, 0);
  Received r(Stream().WallRecord(0, 5).Stop().Done());
  r.buffer.cursize = 3;
  EXPECT_NO_NET_REPORT(Net_ParseWalls(r.get(), &gFrom, &gResult));
  EXPECT_EQ(gResult.walls[0].x, 5);
  EXPECT_GT(r.buffer.readcount, r.buffer.cursize);
}

// Every prefix of a valid update: the whole of it parses without a report, every shorter one is
// caught, and nothing outside the counts is written either way.
TEST_F(MalformedInputTest, PrefixesOfAnUpdateAreCaughtOrComplete) {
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
  Bytes update(4096);
  reference::Cursor out{&update};
  auto put = [&out](uint32_t value, int16_t bits) { reference::WriteBits(out, value, bits); };
  reference::PutWorldUpdate(put, gFrom, gTo);
  const int32_t dataBytes = (out.bitOffset + 7) / 8;
  update.resize(static_cast<size_t>(out.cursize));

  for (size_t length = 0; length <= update.size(); ++length) {
    SCOPED_TRACE(testing::Message() << length << " of " << dataBytes << " bytes");
    const bool complete = static_cast<int32_t>(length) >= dataBytes;
    if (kAssertionsInForce && !complete) {
      continue;  // every cut is reported, and a report ends the process
    }
    ReportLog log;
    Net_ResetSnapshot(&gResult);
    Received r(Bytes(update.begin(), update.begin() + static_cast<std::ptrdiff_t>(length)));
    Net_ParseWorldUpdate(r.get(), &gFrom, &gResult);
    ASSERT_TRUE(StayedInside(log));
    if (complete) {
      EXPECT_TRUE(log.reports().empty());
      ASSERT_TRUE(oracle::MatchesUpdate(&gFrom, gTo, gResult, true));
    } else {
      EXPECT_FALSE(log.reports().empty()) << "a cut update parses without a report";
      ASSERT_GE(gResult.count, 0);
      ASSERT_LE(gResult.count, 8);
    }
  }
}

// ---- net indexes ----------------------------------------------------------------------------

// A wall or sector net index above the count (other than the stop code) ends the section with an
// assertion in unit main; the record before it is applied, the rest of the section is copied,
// and nothing above the count is written.
TEST_F(MalformedInputTest, WallOrSectorIndexAboveTheCountEndsTheSection) {
  struct Case {
    bool sectors;
    int32_t count;
    int32_t netIndex;
  };
  const Case cases[] = {
      {false, 2, 3},
      {false, 4, 5},
      {false, 2, MAXWALLS},
      {false, 4, NETINDEX_STOP - 1},
      {false, MAXWALLS - 1, MAXWALLS},
      {true, 2, 3},
      {true, 2, MAXSECTORS},
      {true, MAXSECTORS - 1, MAXSECTORS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.sectors ? "sectors" : "walls") << " count " << c.count
                                    << " index " << c.netIndex);
    const auto parse = [&c] {
      PrepareFrom(c.sectors ? 0 : c.count, c.sectors ? c.count : 0, 0);
      // A record for index 1, the bad index, then a record for index 2 that is never read.
      Stream s;
      if (c.sectors) {
        s.Stop().SectorRecord(1, 9).Bits(c.netIndex, 17).SectorRecord(2, 10).Stop();
      } else {
        s.WallRecord(1, 9).Bits(c.netIndex, 17).WallRecord(2, 10).Stop();
      }
      Received r(s.Done());
      if (c.sectors) {
        Net_ParseWalls(r.get(), &gFrom, &gResult);
        Net_ParseSectors(r.get(), &gFrom, &gResult);
      } else {
        Net_ParseWalls(r.get(), &gFrom, &gResult);
      }
      EXPECT_EQ(r.buffer.bitOffset, c.sectors ? 17 + 43 + 17 : 59 + 17)
          << "the section ends after the index";
      gTo = gFrom;
      gTo.count = 0;
      if (c.sectors) {
        gTo.sectors[1].wallptr = 9;
      } else {
        gTo.walls[1].x = 9;
        for (int32_t i = 0; i <= sectorCount; ++i) {
          gTo.sectors[i] = netSectorDefault;
        }
      }
      EXPECT_TRUE(ResultIs(gTo));
    };
    EXPECT_NET_REPORT(parse(), AssertionReport("0", NET_UNIT_MAIN));
  }
}

// The actor parser takes net indexes up to 16383 (here past the end of the older list: a new
// actor) and refuses 16384 and above (other than the stop code): the section ends after the
// index and the rest of the older list is copied.
TEST_F(MalformedInputTest, ActorIndexAtOrAboveTheLimitEndsTheSection) {
  struct Case {
    int32_t netIndex;
    bool refused;
  };
  const Case cases[] = {
      {MAXNETACTORS - 1, false},
      {MAXNETACTORS, true},
      {MAXNETACTORS + 1, true},
      {NETINDEX_STOP - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netIndex);
    const auto parse = [&c] {
      PrepareFrom(0, 0, 4);
      Received r(Stream().UnchangedActor(1).UnchangedActor(c.netIndex).Stop().Done());
      Net_ParseActors(r.get(), &gFrom, &gResult);
      gTo = gFrom;
      if (c.refused) {
        EXPECT_EQ(r.buffer.bitOffset, 19 + 17) << "nothing after the index is read";
      } else {
        EXPECT_EQ(r.buffer.bitOffset, 19 + 19 + 17);
        gTo.count = 5;
        gTo.actors[4] = netActorDefault;
        gTo.actors[4].netIndex = c.netIndex;
      }
      gTo.walls[0] = netWallDefault;  // no wall or sector section is parsed
      gTo.sectors[0] = netSectorDefault;
      EXPECT_TRUE(ResultIs(gTo));
    };
    if (c.refused) {
      EXPECT_NET_REPORT(parse(), NetErrorReport(kActorIndex));
    } else {
      EXPECT_NO_NET_REPORT(parse());
    }
  }
}

// Only a direct caller can give a record reader an index at or above its limit: the section
// parsers refuse it first. Reading goes on, and the record carries the index given.
TEST_F(MalformedInputTest, RecordReaderIndexAtOrAboveTheLimitReadsOn) {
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
    Stream s;
    if (c.kind == Kind::Actor) {
      s.Bits(0, 1).Bits(1, 1);  // not removed, delta follows
    }
    s.Bits(1, 8).Bits(0b11, 2).Bits(77, c.kind == Kind::Sector ? 16 : 32);
    const auto read = [&c, &s] {
      Received r(s.Done());
      switch (c.kind) {
        case Kind::Wall:
          NetBuffer_ReadDeltaWall(r.get(), &fromWall, &toWall, c.netIndex);
          break;
        case Kind::Sector:
          NetBuffer_ReadDeltaSector(r.get(), &fromSector, &toSector, c.netIndex);
          break;
        case Kind::Actor:
          NetBuffer_ReadDeltaActor(r.get(), &fromActor, &toActor, c.netIndex);
          break;
      }
      // Reading went on: the record is built as usual and carries the index given.
      EXPECT_EQ(r.buffer.bitOffset,
                (c.kind == Kind::Actor ? 2 : 0) + 10 + (c.kind == Kind::Sector ? 16 : 32));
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
    };
    if (c.report == nullptr) {
      EXPECT_NO_NET_REPORT(read());
    } else {
      EXPECT_NET_REPORT(read(), NetErrorReport(c.report));
    }
  }
}

// Net indexes that do not ascend. Walls and sectors: an index below the next one to produce
// reads nothing more, and the bits after it are taken as the next index. Actors: a record whose
// index the older list has passed is read against the zero baseline and appended.
TEST_F(MalformedInputTest, WallIndexesNotAscendingAreIgnored) {
  PrepareFrom(8, 0, 0);
  // Wall 3, then indexes 1 and 3 alone, then wall 5 and the stop code.
  Received r(Stream().WallRecord(3, -1).Bits(1, 17).Bits(3, 17).WallRecord(5, 44).Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseWalls(r.get(), &gFrom, &gResult));
  EXPECT_EQ(r.buffer.bitOffset, 59 + 17 + 17 + 59 + 17);
  gTo = gFrom;
  gTo.count = 0;
  gTo.walls[3].x = -1;
  gTo.walls[5].x = 44;
  for (int32_t i = 0; i <= sectorCount; ++i) {
    gTo.sectors[i] = netSectorDefault;
  }
  EXPECT_TRUE(ResultIs(gTo));
}

TEST_F(MalformedInputTest, ActorIndexesNotAscendingAppendNewActors) {
  PrepareFrom(0, 0, 10);
  Received r(Stream().UnchangedActor(5).UnchangedActor(2).Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseActors(r.get(), &gFrom, &gResult));
  ASSERT_EQ(gResult.count, 11);
  for (int32_t i = 0; i <= 5; ++i) {
    EXPECT_TRUE(Same(gResult.actors[i], gFrom.actors[i])) << "actor " << i;
  }
  NetActor appended = netActorDefault;
  appended.netIndex = 2;
  EXPECT_TRUE(Same(gResult.actors[6], appended));
  for (int32_t i = 7; i < 11; ++i) {
    EXPECT_TRUE(Same(gResult.actors[i], gFrom.actors[i - 1])) << "actor " << i;
  }
}

// ---- field counts ---------------------------------------------------------------------------

// 17, 23 and 69 fields are the whole tables and are read; one more (or any count above) is
// refused: only the count is read, a wall or sector record is left untouched, an actor record
// gets the net index and keeps its fields.
TEST_F(MalformedInputTest, FieldCountBeyondTheTableLeavesTheRecord) {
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
    const int32_t flagBits = c.kind == Kind::Actor ? 2 : 0;
    Stream s;
    if (flagBits != 0) {
      s.Bits(0b10, 2);  // not removed, delta follows
    }
    s.Bits(c.count, 8);
    for (int32_t i = 0; i < c.count; ++i) {
      s.Bits(0, 1);  // field unchanged
    }
    const auto read = [&c, &s, flagBits] {
      Received r(s.Done());
      std::memset(&toWall, 0x5A, sizeof toWall);
      std::memset(&toSector, 0x5A, sizeof toSector);
      std::memset(&toActor, 0x5A, sizeof toActor);
      switch (c.kind) {
        case Kind::Wall:
          NetBuffer_ReadDeltaWall(r.get(), &fromWall, &toWall, 8);
          break;
        case Kind::Sector:
          NetBuffer_ReadDeltaSector(r.get(), &fromSector, &toSector, 8);
          break;
        case Kind::Actor:
          NetBuffer_ReadDeltaActor(r.get(), &fromActor, &toActor, 8);
          break;
      }
      // Every record starts full of 0x5A; only the one read may change.
      NetWall wall;
      NetSector sector;
      NetActor actor;
      std::memset(&wall, 0x5A, sizeof wall);
      std::memset(&sector, 0x5A, sizeof sector);
      std::memset(&actor, 0x5A, sizeof actor);
      if (c.refusal == nullptr) {
        EXPECT_EQ(r.buffer.bitOffset, flagBits + 8 + c.count);
        switch (c.kind) {
          case Kind::Wall:
            wall = fromWall;
            wall.netIndex = 8;
            break;
          case Kind::Sector:
            sector = fromSector;
            sector.netIndex = 8;
            break;
          case Kind::Actor:
            actor = fromActor;
            actor.netIndex = 8;
            break;
        }
      } else {
        EXPECT_EQ(r.buffer.bitOffset, flagBits + 8) << "nothing after the count is read";
        if (c.kind == Kind::Actor) {
          actor.netIndex = 8;  // the actor reader stores the index before the count
        }
      }
      EXPECT_EQ(Difference(toWall, wall, netWallFields), "");
      EXPECT_EQ(Difference(toSector, sector, netSectorFields), "");
      EXPECT_EQ(ActorDifference(toActor, actor), "");
    };
    if (c.refusal == nullptr) {
      EXPECT_NO_NET_REPORT(read());
    } else {
      EXPECT_NET_REPORT(read(), NetErrorReport(c.refusal));
    }
  }
}

TEST_F(MalformedInputTest, FieldCountBeyondTheTableInASection) {
  // In a section, the refused record is left as `to` had it (reset: zero), not copied from
  // `from`, and the section goes on reading after the count.
  const auto parse = [] {
    PrepareFrom(2, 0, 0);
    Received r(Stream().Bits(1, 17).Bits(NET_WALL_FIELD_COUNT + 1, 8).Stop().Done());
    Net_ParseWalls(r.get(), &gFrom, &gResult);
    EXPECT_TRUE(Same(gResult.walls[0], gFrom.walls[0]));
    EXPECT_TRUE(Same(gResult.walls[1], netWallDefault));
    EXPECT_TRUE(Same(gResult.walls[2], gFrom.walls[2]));
    EXPECT_EQ(r.buffer.bitOffset, 17 + 8 + 17);
  };
  EXPECT_NET_REPORT(
      parse(), NetErrorReport("NetBuffer_ReadDeltaWall: Invalid delta field count from server."));
}

// ---- the size of the result -----------------------------------------------------------------

// Records whose net indexes do not ascend are read as new actors, one entry each, so a section
// can ask for more than MAXNETACTORS entries. The list stops at the limit with one report, the
// section ends at the refused record, and nothing is written after the list.
TEST_F(MalformedInputTest, ResultListThatWouldOverflowStopsAtTheLimit) {
  PrepareFrom(0, 0, MAXNETACTORS);
  NetActor added = netActorDefault;
  added.netIndex = 5;
  struct Case {
    const char* name;
    std::vector<int32_t> indexes;  // each a record without delta
    int32_t readBits;              // where the parser stops
    std::function<NetActor(int32_t)> expected;
  };
  const Case cases[] = {
      {"records overflow", std::vector<int32_t>(MAXNETACTORS, 5), (MAXNETACTORS - 5) * 19 + 17,
       [&added](int32_t i) { return i <= 5 ? gFrom.actors[i] : added; }},
      {"unchanged run before a record overflows",
       {5, 5, 5, MAXNETACTORS - 1},
       3 * 19 + 17,
       [&added](int32_t i) {
         return i <= 5 ? gFrom.actors[i] : i <= 7 ? added : gFrom.actors[i - 2];
       }},
      {"rest of the older list overflows",
       {5, 5, 5},
       3 * 19 + 17,
       [&added](int32_t i) {
         return i <= 5 ? gFrom.actors[i] : i <= 7 ? added : gFrom.actors[i - 2];
       }},
      {"the last entry in a record, then a record back at slot 0",
       {MAXNETACTORS - 1, 0},
       19 + 17,
       [](int32_t i) {
         NetActor actor = gFrom.actors[i];
         actor.netIndex = i;
         return actor;
       }},
  };
  NetWall sentinel;
  std::memset(&sentinel, 0x5A, sizeof sentinel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    for (const int32_t index : c.indexes) {
      s.UnchangedActor(index);
    }
    const Bytes stream = s.Stop().Done();
    const auto parse = [&c, &stream, &sentinel] {
      Received r(stream);
      Net_ResetSnapshot(&gResult);
      gResult.walls[0] = sentinel;  // the first record after the actor array
      Net_ParseActors(r.get(), &gFrom, &gResult);
      EXPECT_EQ(r.buffer.bitOffset, c.readBits);
      ASSERT_EQ(gResult.count, MAXNETACTORS);
      EXPECT_TRUE(Same(gResult.walls[0], sentinel)) << "nothing is written beyond the actor array";
      for (int32_t i = 0; i < MAXNETACTORS; ++i) {
        ASSERT_EQ(ActorDifference(gResult.actors[i], c.expected(i)), "") << "entry " << i;
      }
    };
    EXPECT_NET_REPORT(parse(), NetErrorReport(kListFull));
  }
}

// Counts outside their arrays are clamped: a negative older count is an empty list, a larger one
// the whole array; a section count beyond its array covers the records that exist, a negative
// one none (so any record is above it).
TEST_F(MalformedInputTest, FromListWithACountOutsideTheArrayIsClamped) {
  struct Case {
    int32_t count;
    int32_t copied;
  };
  const Case cases[] = {{-1, 0},
                        {std::numeric_limits<int32_t>::min(), 0},
                        {MAXNETACTORS + 1, MAXNETACTORS},
                        {std::numeric_limits<int32_t>::max(), MAXNETACTORS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    PrepareFrom(0, 0, MAXNETACTORS);
    gFrom.count = c.count;
    Received r(Stream().Stop().Done());
    EXPECT_NO_NET_REPORT(Net_ParseActors(r.get(), &gFrom, &gResult));
    EXPECT_EQ(gResult.count, c.copied);
  }
}

TEST_F(MalformedInputTest, SectionCountsOutsideTheArrays) {
  PrepareFrom(MAXWALLS + 5, std::numeric_limits<int32_t>::max(), 0);
  Received r(Stream().WallRecord(MAXWALLS - 1, 8).Stop().Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseWalls(r.get(), &gFrom, &gResult));
  EXPECT_NO_NET_REPORT(Net_ParseSectors(r.get(), &gFrom, &gResult));
  EXPECT_TRUE(Same(gResult.walls[0], gFrom.walls[0]));
  EXPECT_EQ(gResult.walls[MAXWALLS - 1].x, 8);
  EXPECT_TRUE(Same(gResult.sectors[MAXSECTORS - 1], gFrom.sectors[MAXSECTORS - 1]));

  PrepareFrom(-1, -1, 0);
  Received stopOnly(Stream().Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseWalls(stopOnly.get(), &gFrom, &gResult));
  EXPECT_TRUE(Same(gResult.walls[0], netWallDefault));
  const auto parse = [] {
    PrepareFrom(-1, -1, 0);
    Received record(Stream().WallRecord(0, 8).Stop().Done());
    Net_ParseWalls(record.get(), &gFrom, &gResult);
    EXPECT_TRUE(Same(gResult.walls[0], netWallDefault));
  };
  EXPECT_NET_REPORT(parse(), AssertionReport("0", NET_UNIT_MAIN));
}

// ---- anything at all ------------------------------------------------------------------------

// Random bytes, and valid updates with bits flipped and cut short: whatever the parser reports,
// it reports only stream faults, and writes nothing outside the counts.
TEST_F(MalformedInputTest, RandomAndCorruptedStreamsEndInsideTheSnapshot) {
  if constexpr (kAssertionsInForce) {
    GTEST_SKIP() << "the parser's fallbacks run only where reports return";
  }
  RandomRecords random(4242);
  ScrambleWorld(9);
  wallCount = MAXWALLS - 1;
  sectorCount = MAXSECTORS - 1;
  Net_CaptureSnapshot(&gFrom);  // every wall and sector non-zero, a full actor list
  std::memcpy(&gTo, &gFrom, sizeof gTo);
  for (int32_t k = 0; k < 200; ++k) {
    random.Change(&gTo.walls[random.Below(400)], netWallFields);
    random.Change(&gTo.sectors[random.Below(400)], netSectorFields);
    const int32_t slot = static_cast<int32_t>(random.Below(MAXNETACTORS));
    gTo.actors[slot] = random.Successor(gFrom.actors[slot]);
  }
  const int32_t wallCounts[] = {0, 5, 300, MAXWALLS - 1};
  const int32_t sectorCounts[] = {0, 3, 300, MAXSECTORS - 1};
  const int32_t fromCounts[] = {MAXNETACTORS, 0, 40};
  static Bytes stream(1 << 20);
  for (int round = 0; round < 300; ++round) {
    wallCount = wallCounts[random.Below(4)];
    sectorCount = sectorCounts[random.Below(4)];
    gFrom.count = gTo.count = fromCounts[random.Below(3)];
    size_t length;
    if (round % 3 == 0) {
      length = random.Below(96);
      for (size_t i = 0; i < length; ++i) {
        stream[i] = static_cast<uint8_t>(random.Any());
      }
    } else {
      // A valid update with a few bits flipped, and every other time cut short.
      wallCount = std::min(wallCount, 300);
      sectorCount = std::min(sectorCount, 300);
      reference::Cursor out{&stream};
      auto put = [&out](uint32_t value, int16_t bits) { reference::WriteBits(out, value, bits); };
      reference::PutWorldUpdate(put, gFrom, gTo);
      length = static_cast<size_t>(out.cursize);
      for (uint32_t flips = 1 + random.Below(4); flips > 0; --flips) {
        const uint32_t bit = random.Below(static_cast<uint32_t>(out.bitOffset));
        stream[bit / 8] = static_cast<uint8_t>(stream[bit / 8] ^ (1u << (bit % 8)));
      }
      if (round % 3 == 2) {
        length = random.Below(static_cast<uint32_t>(length) + 1);
      }
    }
    SCOPED_TRACE(testing::Message()
                 << "round " << round << ", " << length << " bytes, walls " << wallCount
                 << ", sectors " << sectorCount << ", actors " << gFrom.count);
    ReportLog log;
    Net_ResetSnapshot(&gResult);
    Received r(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length)));
    Net_ParseWorldUpdate(r.get(), &gFrom, &gResult);
    ASSERT_TRUE(StayedInside(log));
  }
}

}  // namespace
