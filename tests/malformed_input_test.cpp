// Every kind of bad input that the world update parser and the net buffer can meet: what each
// reports, and what the code does after the report when it returns. Each test runs in both
// regimes: where assertions are in force the statement must end the process with the report
// named; where they are compiled out the same statement runs here, its reports are recorded,
// and the checks after the report inside it verify the fallback.
//
// Each row of the README's "Malformed input" table names the test that backs it.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/net/net_typed.h>
#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>
#include "support/reports.h"
#include "support/stream_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kWallsNoStop =
    "Net_ParseWalls: Reached end of buffer without finding a stop code.";
constexpr const char* kSectorsNoStop =
    "Net_ParseSectors: Reached end of buffer without finding a stop code.";
constexpr const char* kActorsNoStop =
    "Net_ParseActors: Reached end of buffer without finding a stop code.";
constexpr const char* kActorIndex = "Net_ParseActors: Invalid netIndex from client.";
constexpr const char* kListFull = "Net_ParseActors: Actor list is full.";

// The bytes as a receiver sets them up: the whole of them is the data, and all of it written.
struct Received {
  Bytes bytes;
  NetBuffer buffer{};
  explicit Received(Bytes data) : bytes(std::move(data)) {
    NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
    buffer.cursize = static_cast<int32_t>(bytes.size());
  }
  NetBuffer* get() { return &buffer; }
};

NetSnapshot from;
NetSnapshot to;

// A from snapshot whose walls, sectors and first `actors` entries all differ from each other
// and from zero, and a reset `to`.
void PrepareSnapshots(int32_t walls, int32_t sectors, int32_t actors) {
  wallCount = walls;
  sectorCount = sectors;
  Net_ResetSnapshot(&from);
  Net_ResetSnapshot(&to);
  for (int32_t i = 0; i < MAXWALLS; ++i) {
    from.walls[i].netIndex = i;
    from.walls[i].x = 1000 + i;
    from.walls[i].extra = 3;
  }
  for (int32_t i = 0; i < MAXSECTORS; ++i) {
    from.sectors[i].netIndex = i;
    from.sectors[i].wallptr = 2000 + i;
  }
  for (int32_t i = 0; i < actors; ++i) {
    from.actors[i] = netActorDefault;
    from.actors[i].netIndex = i;
    from.actors[i].t_data_0 = 100 + i;
    from.actors[i].spr_statnum = 1;
  }
  from.count = actors;
}

template <typename Record>
bool Same(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

class MalformedInputTest : public ::testing::Test {
 protected:
  void TearDown() override {
    wallCount = 0;
    sectorCount = 0;
  }
};

// ---- streams --------------------------------------------------------------------------------

TEST_F(MalformedInputTest, TruncatedWallSectionEndsAndCopiesTheRest) {
  // Wall 1's record (x becomes 77, 32 bits) cut after 4 bytes: the record reads the missing
  // bits as zero, the next net index lies past the data.
  const Bytes whole = Stream().Bits(1, 17).Bits(1, 8).Bits(0b11, 2).Bits(77, 32).Done();
  const auto parse = [&whole] {
    PrepareSnapshots(3, 0, 0);
    Received r(Bytes(whole.begin(), whole.begin() + 4));
    Net_ParseWalls(r.get(), &from, &to);
    EXPECT_TRUE(Same(to.walls[0], from.walls[0]));
    EXPECT_EQ(to.walls[1].x, 77 & 0x1f) << "bits 0 to 4 of the value were in the data";
    EXPECT_TRUE(Same(to.walls[2], from.walls[2]));
    EXPECT_TRUE(Same(to.walls[3], from.walls[3]));
    EXPECT_TRUE(Same(to.walls[4], netWallDefault)) << "beyond wallCount";
  };
  EXPECT_NET_REPORT(parse(), NetErrorReport(kWallsNoStop));
}

TEST_F(MalformedInputTest, TruncatedUpdateReportsEverySectionAndCopiesFrom) {
  // A stream cut inside its wall section: each section in turn meets the end of the data.
  const Bytes whole = Stream().WallRecord(0, 5).Stop().Stop().Stop().Done();
  const auto parse = [&whole] {
    PrepareSnapshots(1, 1, 3);
    Received r(Bytes(whole.begin(), whole.begin() + 2));
    Net_ParseWorldUpdate(r.get(), &from, &to);
    EXPECT_TRUE(Same(to.walls[1], from.walls[1]));
    EXPECT_TRUE(Same(to.sectors[0], from.sectors[0]));
    EXPECT_TRUE(Same(to.sectors[1], from.sectors[1]));
    ASSERT_EQ(to.count, 3);
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(Same(to.actors[i], from.actors[i])) << "actor " << i;
    }
  };
  EXPECT_NET_REPORT(
      parse(),
      (ExpectedReport{NET_UNIT_NETSTUB,
                      "0",
                      {Message(kWallsNoStop), Message(kSectorsNoStop), Message(kActorsNoStop)}}));
}

TEST_F(MalformedInputTest, MissingActorStopCodeEndsTheSection) {
  // The update of the worked example without its last stop code: from has 2 actors, actor 1 is
  // removed and actor 2 is new with t_data_0 = 1000.
  const Bytes stream = Stream()
                           .Stop()
                           .Stop()
                           .RemovedActor(1)
                           .Bits(2, 17)
                           .Bits(0, 1)
                           .Bits(1, 1)
                           .Bits(1, 8)
                           .Bits(0b11, 2)
                           .Bits(1000, 32)
                           .Done();
  const auto parse = [&stream] {
    PrepareSnapshots(0, 0, 2);
    Received r(stream);
    Net_ParseWorldUpdate(r.get(), &from, &to);
    ASSERT_EQ(to.count, 3);
    EXPECT_TRUE(Same(to.actors[0], from.actors[0]));
    EXPECT_TRUE(Same(to.actors[1], tSprDefault));
    EXPECT_EQ(to.actors[2].netIndex, 2);
    EXPECT_EQ(to.actors[2].t_data_0, 1000);
    EXPECT_GT(r.buffer.readcount, r.buffer.cursize);
  };
  EXPECT_NET_REPORT(parse(), NetErrorReport(kActorsNoStop));
}

TEST_F(MalformedInputTest, CursizeShorterThanTheBytes) {
  // The receiver's cursize says the data ends in byte 2, before the second record's index: that
  // index is refused, while a stop code there would still end the section quietly, since the
  // stop code is recognised before the end of the data is tested.
  const auto parse = [] {
    PrepareSnapshots(2, 0, 0);
    Received r(Stream().WallRecord(0, 5).WallRecord(1, 6).Stop().Done());
    r.buffer.cursize = 3;  // the first index ends in byte 2
    Net_ParseWalls(r.get(), &from, &to);
    EXPECT_EQ(to.walls[0].x, 5);
    EXPECT_TRUE(Same(to.walls[1], from.walls[1]));
    EXPECT_TRUE(Same(to.walls[2], from.walls[2]));
  };
  EXPECT_NET_REPORT(parse(), NetErrorReport(kWallsNoStop));

  PrepareSnapshots(2, 0, 0);
  Received r(Stream().WallRecord(0, 5).Stop().Done());
  r.buffer.cursize = 3;
  EXPECT_NO_NET_REPORT(Net_ParseWalls(r.get(), &from, &to));
  EXPECT_EQ(to.walls[0].x, 5);
  EXPECT_GT(r.buffer.readcount, r.buffer.cursize);
}

TEST_F(MalformedInputTest, WallOrSectorIndexAboveTheCountEndsTheSection) {
  struct Case {
    const char* name;
    bool sectors;
    int32_t netIndex;
  };
  const Case cases[] = {
      {"wall 3 with wallCount 2", false, 3},      {"wall 16384", false, MAXWALLS},
      {"wall 0x1fffe", false, NETINDEX_STOP - 1}, {"sector 3 with sectorCount 2", true, 3},
      {"sector 4096", true, MAXSECTORS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parse = [&c] {
      PrepareSnapshots(2, 2, 0);
      Stream s;
      if (c.sectors) {
        s.SectorRecord(1, 9).SectorRecord(c.netIndex, 5).Stop();
      } else {
        s.WallRecord(1, 9).WallRecord(c.netIndex, 5).Stop();
      }
      Received r(s.Done());
      if (c.sectors) {
        Net_ParseSectors(r.get(), &from, &to);
      } else {
        Net_ParseWalls(r.get(), &from, &to);
      }
      // The record before is applied, the rest of the section is copied from `from`, and the
      // cursor stands just after the index that ended the section.
      EXPECT_EQ(r.buffer.bitOffset, (c.sectors ? 43 : 59) + 17);
      if (c.sectors) {
        EXPECT_EQ(to.sectors[1].wallptr, 9);
        EXPECT_TRUE(Same(to.sectors[2], from.sectors[2]));
        EXPECT_TRUE(Same(to.sectors[3], netSectorDefault));
      } else {
        EXPECT_EQ(to.walls[1].x, 9);
        EXPECT_TRUE(Same(to.walls[2], from.walls[2]));
        EXPECT_TRUE(Same(to.walls[3], netWallDefault));
      }
    };
    EXPECT_NET_REPORT(parse(), AssertionReport("0", NET_UNIT_MAIN));
  }
}

TEST_F(MalformedInputTest, ActorIndexAtOrAboveTheLimitEndsTheSection) {
  const int32_t refused[] = {MAXNETACTORS, MAXNETACTORS + 1, NETINDEX_STOP - 1};
  for (const int32_t netIndex : refused) {
    SCOPED_TRACE(netIndex);
    const auto parse = [netIndex] {
      PrepareSnapshots(0, 0, 4);
      Received r(Stream().UnchangedActor(1).UnchangedActor(netIndex).Stop().Done());
      Net_ParseActors(r.get(), &from, &to);
      ASSERT_EQ(to.count, 4) << "the rest of the from list is copied";
      for (int32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(Same(to.actors[i], from.actors[i])) << "actor " << i;
      }
      EXPECT_EQ(r.buffer.bitOffset, 19 + 17) << "nothing after the index is read";
    };
    EXPECT_NET_REPORT(parse(), NetErrorReport(kActorIndex));
  }
  // The last slot number is accepted: an actor beyond a one-entry from list.
  PrepareSnapshots(0, 0, 1);
  Received r(Stream().UnchangedActor(MAXNETACTORS - 1).Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseActors(r.get(), &from, &to));
  ASSERT_EQ(to.count, 2);
  EXPECT_EQ(to.actors[1].netIndex, MAXNETACTORS - 1);
}

TEST_F(MalformedInputTest, RecordReaderIndexAtOrAboveTheLimitReadsOn) {
  // Only a direct caller can pass such an index: the section parsers refuse it first.
  const Bytes record = Stream().Bits(1, 8).Bits(0b11, 2).Bits(5, 32).Done();
  const auto readWall = [&record] {
    Received r(record);
    NetWall source{};
    NetWall read{};
    NetBuffer_ReadDeltaWall(r.get(), &source, &read, MAXWALLS);
    EXPECT_EQ(read.x, 5) << "the record is read all the same";
    EXPECT_EQ(read.netIndex, MAXWALLS);
  };
  EXPECT_NET_REPORT(readWall(), NetErrorReport("NetBuffer_ReadDeltaWall: Bad Netindex to read."));
  const auto readSector = [&record] {
    Received r(record);
    NetSector source{};
    NetSector read{};
    NetBuffer_ReadDeltaSector(r.get(), &source, &read, MAXSECTORS);
    EXPECT_EQ(read.wallptr, 5 & 0xffff);
  };
  EXPECT_NET_REPORT(readSector(),
                    NetErrorReport("NetBuffer_ReadDeltaSector: Bad Netindex to read."));
  const auto readActor = [] {
    Received r(Stream().Bits(0, 1).Bits(1, 1).Bits(1, 8).Bits(0b11, 2).Bits(5, 32).Done());
    NetActor read{};
    NetBuffer_ReadDeltaActor(r.get(), &netActorDefault, &read, MAXNETACTORS);
    EXPECT_EQ(read.t_data_0, 5);
    EXPECT_EQ(read.netIndex, MAXNETACTORS);
  };
  EXPECT_NET_REPORT(readActor(), NetErrorReport("NetBuffer_ReadDeltaActor: Bad Netindex to read."));
}

TEST_F(MalformedInputTest, FieldCountBeyondTheTableLeavesTheRecord) {
  // 17, 23 and 69 fields are the whole tables and are accepted; one more is refused.
  const auto filled = [](auto record) {
    std::memset(&record, 0x5c, sizeof record);
    return record;
  };
  for (const int32_t count : {NET_WALL_FIELD_COUNT, NET_WALL_FIELD_COUNT + 1, 255}) {
    SCOPED_TRACE(count);
    const auto read = [&filled, count] {
      Received r(Stream().Bits(count, 8).Bits(0, 32).Bits(0, 32).Done());
      const NetWall before = filled(NetWall{});
      NetWall record = before;
      NetBuffer_ReadDeltaWall(r.get(), &netWallDefault, &record, 4);
      if (count > NET_WALL_FIELD_COUNT) {
        EXPECT_TRUE(Same(record, before)) << "net index and fields untouched";
        EXPECT_EQ(r.buffer.bitOffset, 8) << "only the count is read";
      } else {
        EXPECT_TRUE(Same(record, [] {
          NetWall zero{};
          zero.netIndex = 4;
          return zero;
        }()));
      }
    };
    if (count > NET_WALL_FIELD_COUNT) {
      EXPECT_NET_REPORT(
          read(),
          NetErrorReport("NetBuffer_ReadDeltaWall: Invalid delta field count from server."));
    } else {
      EXPECT_NO_NET_REPORT(read());
    }
  }
  for (const int32_t count : {NET_SECTOR_FIELD_COUNT, NET_SECTOR_FIELD_COUNT + 1}) {
    SCOPED_TRACE(count);
    const auto read = [&filled, count] {
      Received r(Stream().Bits(count, 8).Bits(0, 32).Bits(0, 32).Done());
      const NetSector before = filled(NetSector{});
      NetSector record = before;
      NetBuffer_ReadDeltaSector(r.get(), &netSectorDefault, &record, 4);
      EXPECT_EQ(Same(record, before), count > NET_SECTOR_FIELD_COUNT);
    };
    if (count > NET_SECTOR_FIELD_COUNT) {
      EXPECT_NET_REPORT(
          read(),
          NetErrorReport("NetBuffer_ReadDeltaSector: Invalid delta field count from server."));
    } else {
      EXPECT_NO_NET_REPORT(read());
    }
  }
  for (const int32_t count : {NET_ACTOR_FIELD_COUNT, NET_ACTOR_FIELD_COUNT + 1}) {
    SCOPED_TRACE(count);
    const auto read = [&filled, count] {
      Stream s;
      s.Bits(0, 1).Bits(1, 1).Bits(count, 8);
      for (int i = 0; i < 4; ++i) {
        s.Bits(0, 32);
      }
      Received r(s.Done());
      const NetActor before = filled(NetActor{});
      NetActor record = before;
      NetBuffer_ReadDeltaActor(r.get(), &netActorDefault, &record, 4);
      if (count > NET_ACTOR_FIELD_COUNT) {
        // The net index is set before the count is read; the fields stay.
        NetActor expected = before;
        expected.netIndex = 4;
        EXPECT_TRUE(Same(record, expected));
      } else {
        EXPECT_TRUE(Same(record, [] {
          NetActor zero = netActorDefault;
          zero.netIndex = 4;
          return zero;
        }()));
      }
    };
    if (count > NET_ACTOR_FIELD_COUNT) {
      EXPECT_NET_REPORT(
          read(),
          NetErrorReport("NetBuffer_ReadDeltaActor: Invalid delta field count from server."));
    } else {
      EXPECT_NO_NET_REPORT(read());
    }
  }
}

TEST_F(MalformedInputTest, FieldCountBeyondTheTableInASection) {
  // In a section, the refused record is left as `to` had it (reset: zero), not copied from
  // `from`, and the section goes on reading after the count.
  const auto parse = [] {
    PrepareSnapshots(2, 0, 0);
    Received r(Stream().Bits(1, 17).Bits(NET_WALL_FIELD_COUNT + 1, 8).Stop().Done());
    Net_ParseWalls(r.get(), &from, &to);
    EXPECT_TRUE(Same(to.walls[0], from.walls[0]));
    EXPECT_TRUE(Same(to.walls[1], netWallDefault));
    EXPECT_TRUE(Same(to.walls[2], from.walls[2]));
    EXPECT_EQ(r.buffer.bitOffset, 17 + 8 + 17);
  };
  EXPECT_NET_REPORT(
      parse(), NetErrorReport("NetBuffer_ReadDeltaWall: Invalid delta field count from server."));
}

TEST_F(MalformedInputTest, WallIndexesNotAscendingAreIgnored) {
  // Wall 3, then wall 1 and wall 3 again: an index below the next one to produce reads nothing
  // more; the bits after it are taken as the next index (here stop codes).
  PrepareSnapshots(6, 0, 0);
  Received r(Stream().WallRecord(3, 42).Bits(1, 17).Bits(3, 17).Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseWalls(r.get(), &from, &to));
  for (int32_t i = 0; i <= 6; ++i) {
    if (i == 3) {
      EXPECT_EQ(to.walls[3].x, 42);
    } else {
      EXPECT_TRUE(Same(to.walls[i], from.walls[i])) << "wall " << i;
    }
  }
  EXPECT_EQ(r.buffer.bitOffset, 59 + 17 + 17 + 17);
}

TEST_F(MalformedInputTest, ActorIndexesNotAscendingAppendNewActors) {
  // Actor 5, then actor 2: the record of 2 comes after the from position has passed it, so it
  // is read as a new actor against the zero baseline and appended.
  PrepareSnapshots(0, 0, 10);
  Received r(Stream().UnchangedActor(5).UnchangedActor(2).Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseActors(r.get(), &from, &to));
  ASSERT_EQ(to.count, 11);
  for (int32_t i = 0; i <= 5; ++i) {
    EXPECT_TRUE(Same(to.actors[i], from.actors[i])) << "actor " << i;
  }
  NetActor appended = netActorDefault;
  appended.netIndex = 2;
  EXPECT_TRUE(Same(to.actors[6], appended));
  for (int32_t i = 7; i < 11; ++i) {
    EXPECT_TRUE(Same(to.actors[i], from.actors[i - 1])) << "actor " << i;
  }
}

TEST_F(MalformedInputTest, ResultListThatWouldOverflowStopsAtTheLimit) {
  // A full from list, its last entry in a record, then a record that goes back to slot 0: the
  // list would need MAXNETACTORS + 1 entries.
  const auto parse = [] {
    PrepareSnapshots(0, 0, MAXNETACTORS);
    std::memset(&to.walls[0], 0x77, sizeof to.walls[0]);  // right after the actor list
    Received r(Stream().UnchangedActor(MAXNETACTORS - 1).UnchangedActor(0).Stop().Done());
    Net_ParseActors(r.get(), &from, &to);
    EXPECT_EQ(to.count, MAXNETACTORS);
    EXPECT_TRUE(Same(to.actors[0], from.actors[0]));
    EXPECT_TRUE(Same(to.actors[MAXNETACTORS - 1], from.actors[MAXNETACTORS - 1]));
    NetWall untouched;
    std::memset(&untouched, 0x77, sizeof untouched);
    EXPECT_TRUE(Same(to.walls[0], untouched)) << "nothing is written past the list";
    EXPECT_EQ(r.buffer.bitOffset, 19 + 17) << "the section ends after the refused index";
  };
  EXPECT_NET_REPORT(parse(), NetErrorReport(kListFull));
}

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
    PrepareSnapshots(0, 0, MAXNETACTORS);
    from.count = c.count;
    Received r(Stream().Stop().Done());
    EXPECT_NO_NET_REPORT(Net_ParseActors(r.get(), &from, &to));
    EXPECT_EQ(to.count, c.copied);
  }
}

TEST_F(MalformedInputTest, SectionCountsOutsideTheArrays) {
  // wallCount beyond the array: the parser covers what exists, without a report.
  PrepareSnapshots(MAXWALLS + 5, std::numeric_limits<int32_t>::max(), 0);
  Received r(Stream().WallRecord(MAXWALLS - 1, 8).Stop().Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseWalls(r.get(), &from, &to));
  EXPECT_NO_NET_REPORT(Net_ParseSectors(r.get(), &from, &to));
  EXPECT_TRUE(Same(to.walls[0], from.walls[0]));
  EXPECT_EQ(to.walls[MAXWALLS - 1].x, 8);
  EXPECT_TRUE(Same(to.sectors[MAXSECTORS - 1], from.sectors[MAXSECTORS - 1]));

  // A negative count covers no record: a stop code alone copies nothing, any record is above it.
  PrepareSnapshots(-1, -1, 0);
  Received stopOnly(Stream().Stop().Done());
  EXPECT_NO_NET_REPORT(Net_ParseWalls(stopOnly.get(), &from, &to));
  EXPECT_TRUE(Same(to.walls[0], netWallDefault));
  const auto parse = [] {
    PrepareSnapshots(-1, -1, 0);
    Received record(Stream().WallRecord(0, 8).Stop().Done());
    Net_ParseWalls(record.get(), &from, &to);
    EXPECT_TRUE(Same(to.walls[0], netWallDefault));
  };
  EXPECT_NET_REPORT(parse(), AssertionReport("0", NET_UNIT_MAIN));
}

// ---- the buffer -----------------------------------------------------------------------------

// A buffer of `maxsize` bytes inside a larger array whose other bytes hold a guard value.
struct GuardedBytes {
  static constexpr uint8_t GUARD = 0xEE;
  Bytes bytes;
  NetBuffer buffer{};
  GuardedBytes(int32_t maxsize, uint8_t fill) : bytes(static_cast<size_t>(maxsize) + 16, GUARD) {
    std::memset(bytes.data() + 8, fill, static_cast<size_t>(maxsize));
    NetBuffer_Init(&buffer, bytes.data() + 8, maxsize);
  }
  NetBuffer* get() { return &buffer; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < 8; ++i) {
      if (bytes[i] != GUARD || bytes[bytes.size() - 1 - i] != GUARD) {
        return false;
      }
    }
    return true;
  }
  Bytes Data() const { return Bytes(bytes.begin() + 8, bytes.end() - 8); }
};

TEST_F(MalformedInputTest, NumberReadsPastTheWrittenDataGiveMinusOne) {
  using Reader = int32_t (*)(NetBuffer*);
  struct Case {
    const char* name;
    Reader read;
    int32_t bits;
  };
  const Case readers[] = {{"ubyte", NetBuffer_ReadUnsignedByte, 8},
                          {"sbyte", NetBuffer_ReadSignedByte, 8},
                          {"int16", NetBuffer_ReadInt16, 16},
                          {"uint16", NetBuffer_ReadUInt16, 16},
                          {"int32", NetBuffer_ReadInt32, 32}};
  for (const Case& c : readers) {
    SCOPED_TRACE(c.name);
    const auto read = [&c] {
      GuardedBytes g(16, 0xFF);
      NetBuffer_WriteBits(g.get(), 0x7f, 7);  // cursize 1
      g.buffer.bitOffset = 7;                 // one bit before the writer's next byte
      EXPECT_EQ(c.read(g.get()), -1);
      EXPECT_EQ(g.buffer.bitOffset, 7 + c.bits) << "the cursor is not moved back";
      EXPECT_EQ(g.buffer.cursize, 1);
    };
    EXPECT_NET_REPORT(read(), AssertionReport("0"));
  }
}

TEST_F(MalformedInputTest, RunAndStringReadsPastTheWrittenData) {
  const auto readRun = [] {
    GuardedBytes g(16, 0x41);
    NetBuffer_WriteBits(g.get(), 0x42, 8);  // cursize 2: a whole byte more ends in byte 2
    g.buffer.bitOffset = 0;
    char run[4] = {0, 0, 0, 0};
    NetBuffer_ReadData(g.get(), run, 3);
    EXPECT_EQ(run[0], 0x42);
    EXPECT_EQ(static_cast<uint8_t>(run[1]), 0xFF) << "past the data: the low bits of -1";
    EXPECT_EQ(static_cast<uint8_t>(run[2]), 0xFF) << "the run goes on";
    EXPECT_EQ(run[3], 0) << "nothing beyond the count";
    EXPECT_EQ(g.buffer.bitOffset, 24);
  };
  EXPECT_NET_REPORT(readRun(),
                    (ExpectedReport{NET_UNIT_NETSTUB, "0", {Assertion("0"), Assertion("0")}}));
  const auto readString = [] {
    GuardedBytes g(16, 0x41);
    NetBuffer_WriteBits(g.get(), 0x4241, 16);  // "AB" without its terminator; cursize 3
    g.buffer.bitOffset = 0;
    EXPECT_STREQ(NetBuffer_ReadString(g.get()), "AB") << "the text ends at the end of the data";
    EXPECT_EQ(g.buffer.bitOffset, 24);
  };
  EXPECT_NET_REPORT(readString(), AssertionReport("0"));
}

TEST_F(MalformedInputTest, BitReadsPastTheWrittenDataAreNotTested) {
  // The bit level makes no test: bytes after the writer's last one but inside maxsize read as
  // they are, and only the caller can compare readcount with cursize.
  GuardedBytes g(4, 0xA5);
  NetBuffer_WriteBits(g.get(), 1, 1);
  g.buffer.bitOffset = 8;
  int32_t value = 0;
  EXPECT_NO_NET_REPORT(value = NetBuffer_ReadBits(g.get(), 16));
  EXPECT_EQ(value, 0xA5A5);
  EXPECT_GT(g.buffer.readcount, g.buffer.cursize);
}

TEST_F(MalformedInputTest, ReadsPastMaxsizeReadAsZero) {
  GuardedBytes g(2, 0xFF);
  g.buffer.cursize = 2;
  g.buffer.bitOffset = 8;
  int32_t value = 0;
  EXPECT_NO_NET_REPORT(value = NetBuffer_ReadBits(g.get(), 32));
  EXPECT_EQ(value, 0xFF) << "only byte 1 lies inside the buffer";
  EXPECT_EQ(g.buffer.bitOffset, 40);
  g.buffer.bitOffset = -12;
  EXPECT_NO_NET_REPORT(value = NetBuffer_ReadBits(g.get(), 16));
  EXPECT_EQ(value, 0xF000) << "bits before the buffer read as zero";
  EXPECT_NO_NET_REPORT(value =
                           NetBuffer_PeekBits(g.get(), std::numeric_limits<int32_t>::max(), 32));
  EXPECT_EQ(value, 0);
  EXPECT_NO_NET_REPORT(value =
                           NetBuffer_PeekBits(g.get(), std::numeric_limits<int32_t>::min(), 32));
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(g.GuardsIntact());

  // A typed read there reports through the readcount test, since cursize <= maxsize.
  const auto typed = [] {
    GuardedBytes h(2, 0xFF);
    h.buffer.cursize = 2;
    h.buffer.bitOffset = 16;
    EXPECT_EQ(NetBuffer_ReadUnsignedByte(h.get()), -1);
  };
  EXPECT_NET_REPORT(typed(), AssertionReport("0"));
}

TEST_F(MalformedInputTest, WritesPastMaxsizeAreDropped) {
  // 12 bits fill byte 0 and half of byte 1 (cursize 2 = maxsize); the next write reports the
  // overrun and stores only what lies inside; a 32-bit write that starts in byte maxsize - 2
  // passes the test and is cut silently.
  const auto write = [] {
    GuardedBytes g(2, 0x00);
    NetBuffer_WriteBits(g.get(), 0xFFF, 12);
    NetBuffer_WriteBits(g.get(), -1, 32);
    EXPECT_EQ(g.Data(), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(g.buffer.bitOffset, 44);
    EXPECT_EQ(g.buffer.cursize, 6);
    EXPECT_TRUE(g.GuardsIntact());
  };
  EXPECT_NET_REPORT(write(), NetErrorReport("NetBuffer_WriteBits: Buffer overrun."));

  GuardedBytes g(2, 0x00);
  NetBuffer_WriteBits(g.get(), 0x1, 4);
  EXPECT_NO_NET_REPORT(NetBuffer_WriteBits(g.get(), -1, 32));
  EXPECT_EQ(g.Data(), (Bytes{0xF1, 0xFF}));
  EXPECT_TRUE(g.GuardsIntact());
}

TEST_F(MalformedInputTest, MoreThan32BitsInOneCallAreCut) {
  // The writer's mask comes from the low five bits of 32 - count: for 33 it keeps one bit, and
  // 32 bits of the masked value are stored.
  const auto write = [] {
    GuardedBytes g(8, 0xAA);
    NetBuffer_WriteBits(g.get(), -1, 33);
    EXPECT_EQ(g.buffer.bitOffset, 32);
    EXPECT_EQ(g.Data(), (Bytes{0x01, 0x00, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0xAA}));
  };
  EXPECT_NET_REPORT(write(),
                    NetErrorReport("PutBits: Attempted to write more than 32 bits to the buffer."));
  const auto read = [] {
    GuardedBytes g(8, 0xFF);
    EXPECT_EQ(NetBuffer_ReadBits(g.get(), 40), -1) << "32 one-bits";
    EXPECT_EQ(g.buffer.bitOffset, 32);
  };
  EXPECT_NET_REPORT(
      read(), NetErrorReport("GetBits: Attempted to read more than 32 bits from the buffer."));
}

TEST_F(MalformedInputTest, TypedValuesOutOfRangeGoOutAsTheirLowBits) {
  using Writer = void (*)(NetBuffer*, int32_t);
  struct Case {
    const char* message;
    Writer write;
    int32_t value;
    Bytes wire;
  };
  const Case cases[] = {
      {"NetBuffer_WriteUnsignedByte: Value not valid.", NetBuffer_WriteUnsignedByte, 300, {44}},
      {"NetBuffer_WriteUnsignedByte: Value not valid.", NetBuffer_WriteUnsignedByte, -2, {0xFE}},
      {"NetBuffer_WriteSignedByte: Value not valid.", NetBuffer_WriteSignedByte, -129, {0x7F}},
      {"NetBuffer_WriteSignedByte: Value not valid.", NetBuffer_WriteSignedByte, 200, {0xC8}},
      {"NetBuffer_WriteInt16: Value not valid.", NetBuffer_WriteInt16, 32768, {0x00, 0x80}},
      {"NetBuffer_WriteInt16: Value not valid.", NetBuffer_WriteInt16, -32769, {0xFF, 0x7F}},
      {"NetBuffer_WriteUInt16: Value not valid.", NetBuffer_WriteUInt16, 65536, {0x00, 0x00}},
      {"NetBuffer_WriteUInt16: Value not valid.", NetBuffer_WriteUInt16, -1, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + std::to_string(c.value));
    const auto write = [&c] {
      GuardedBytes g(static_cast<int32_t>(c.wire.size()), 0xAA);
      c.write(g.get(), c.value);
      EXPECT_EQ(g.Data(), c.wire);
      EXPECT_TRUE(g.GuardsIntact());
    };
    EXPECT_NET_REPORT(write(), NetErrorReport(c.message));
  }
}

TEST_F(MalformedInputTest, OverlongStringsAreCut) {
  const auto write = [] {
    const std::string text(1500, 'q');
    GuardedBytes g(2048, 0xAA);
    NetBuffer_WriteString(g.get(), text.c_str());
    EXPECT_EQ(g.buffer.bitOffset, 1024 * 8) << "1023 characters and the terminator";
    const Bytes data = g.Data();
    EXPECT_EQ(data[1022], 'q');
    EXPECT_EQ(data[1023], 0);
    EXPECT_EQ(data[1024], 0xAA);
  };
  EXPECT_NET_REPORT(write(), NetErrorReport("NetBuffer_WriteString: String too long."));

  // A reader never takes more than 1023 characters, with no report: the rest stays unread.
  GuardedBytes g(1100, 'r');
  g.buffer.cursize = 1100;
  const char* text = nullptr;
  EXPECT_NO_NET_REPORT(text = NetBuffer_ReadString(g.get()));
  EXPECT_EQ(std::string(text), std::string(1023, 'r'));
  EXPECT_EQ(g.buffer.bitOffset, 1023 * 8);
}

TEST_F(MalformedInputTest, InvalidStringCopyArgumentsCopyNothing) {
  char dest[4] = {'x', 'x', 'x', 'x'};
  const auto nullDest = [] { SafeStrncpyz(nullptr, "abc", 4); };
  EXPECT_NET_REPORT(nullDest(),
                    (ExpectedReport{NET_UNIT_NETSTUB,
                                    "dest",
                                    {Assertion("dest"),
                                     Message("SafeStrncpyz: Invalid src, dest, or datasize.")}}));
  const auto nullSource = [&dest] {
    SafeStrncpyz(dest, nullptr, 4);
    EXPECT_EQ(std::string(dest, 4), "xxxx");
  };
  EXPECT_NET_REPORT(nullSource(),
                    (ExpectedReport{NET_UNIT_NETSTUB,
                                    "src",
                                    {Assertion("src"),
                                     Message("SafeStrncpyz: Invalid src, dest, or datasize.")}}));
  const auto noRoom = [&dest] {
    SafeStrncpyz(dest, "abc", 0);
    EXPECT_EQ(std::string(dest, 4), "xxxx");
  };
  EXPECT_NET_REPORT(noRoom(),
                    (ExpectedReport{NET_UNIT_NETSTUB,
                                    "destsize > 0",
                                    {Assertion("destsize > 0"),
                                     Message("SafeStrncpyz: Invalid src, dest, or datasize.")}}));
}

}  // namespace
