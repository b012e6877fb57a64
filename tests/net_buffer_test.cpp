/*
 * Checks the bit-level NetBuffer calls, the raw PutBits and GetBits layer beneath them, and
 * SafeStrncpyz. Tests fill memory with a known pattern, write or read through a cursor counted in
 * bits, then compare the bytes together with bitOffset, cursize and readcount. Bits go in lowest
 * first, and moving bitOffset by hand is how a test rewinds or leaves the buffer. A randomised
 * test runs the same operations against a simple reference model. Reports either end the process
 * or return, depending on the build, so several tests branch on kAssertionsInForce or collect
 * reports in a ReportLog.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include <skelvin/net/net_buffer.h>
#include <skelvin/net/net_typed.h>
#include "support/reference_bits.h"
#include "support/reports.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Write {
  int32_t value;
  int16_t bits;
};

// A buffer over `bytes`, with `maxsize` at most their size.
struct TestBuffer {
  // Owns the storage that buffer.data points into, so it must not be resized after construction,
  // and a copied TestBuffer would still point into the original's bytes.
  Bytes bytes;
  NetBuffer buffer{};

  // A negative maxsize means the whole vector. A smaller one leaves guard bytes behind the
  // buffer's end, where a stray write would show.
  explicit TestBuffer(Bytes initial, int32_t maxsize = -1) : bytes(std::move(initial)) {
    NetBuffer_Init(&buffer, bytes.data(),
                   maxsize < 0 ? static_cast<int32_t>(bytes.size()) : maxsize);
  }
  void Write(int32_t value, int16_t bits) { NetBuffer_WriteBits(&buffer, value, bits); }
  // Takes the full int32_t width so that the narrowing to 16 bits happens inside
  // NetBuffer_ReadBits, where a test can observe it.
  int32_t Read(int32_t bits) { return NetBuffer_ReadBits(&buffer, bits); }
  // count must not exceed bytes.size(), though it may exceed maxsize to include the guard bytes.
  Bytes Head(size_t count) const { return Bytes(bytes.begin(), bytes.begin() + count); }
};

TEST(NetBufferTest, InitClearsCursorsAndLeavesBytes) {
  TestBuffer t(Bytes(5, 0xAA));
  EXPECT_EQ(t.buffer.data, t.bytes.data());
  EXPECT_EQ(t.buffer.bitOffset, 0);
  EXPECT_EQ(t.buffer.readcount, 0);
  EXPECT_EQ(t.buffer.cursize, 0);
  EXPECT_EQ(t.buffer.maxsize, 5);
  EXPECT_EQ(t.bytes, Bytes(5, 0xAA));
}

TEST(NetBufferTest, WorkedExampleWritesAndReadsBack) {
  // One write and the state expected right after it; bytes holds the first five bytes of the
  // buffer.
  struct Step {
    Write write;
    int32_t bitOffset;
    int32_t cursize;
    Bytes bytes;
  };
  // The second write puts the low five bits of 0x2B5 (0x15) above the 3 bits already used: 0x15 <<
  // 3 | 5 = 0xAD. The remaining 0x2B5 >> 5 = 0x15 starts byte 1. The 17 ones then fill the top 3
  // bits of byte 1, all of byte 2 and 6 bits of byte 3, giving 0xF5, 0xFF, 0x3F.
  const Step steps[] = {
      {{5, 3}, 3, 1, {0x05, 0xAA, 0xAA, 0xAA, 0xAA}},
      {{0x2B5, 10}, 13, 2, {0xAD, 0x15, 0xAA, 0xAA, 0xAA}},
      {{0x1ffff, 17}, 30, 4, {0xAD, 0xF5, 0xFF, 0x3F, 0xAA}},
  };
  TestBuffer t(Bytes(16, 0xAA));
  for (const Step& step : steps) {
    t.Write(step.write.value, step.write.bits);
    EXPECT_EQ(t.buffer.bitOffset, step.bitOffset);
    EXPECT_EQ(t.buffer.cursize, step.cursize);
    EXPECT_EQ(t.Head(5), step.bytes);
  }
  EXPECT_EQ(t.Head(16), (Bytes{0xAD, 0xF5, 0xFF, 0x3F, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                               0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));

  // Rewinding needs only bitOffset; each read then derives readcount from the new cursor, as
  // bitOffset / 8 + 1.
  t.buffer.bitOffset = 0;
  const std::array<std::pair<int32_t, int32_t>, 3> expected{{{5, 1}, {0x2B5, 2}, {0x1ffff, 4}}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(t.Read(steps[i].write.bits), expected[i].first);
    EXPECT_EQ(t.buffer.readcount, expected[i].second);
  }
  EXPECT_EQ(t.buffer.cursize, 4) << "reading never changes cursize";

  // Past the last written bit: one more bit stays in byte 3, the next moves into byte 4.
  EXPECT_EQ(t.Read(1), 0);
  EXPECT_EQ(t.buffer.readcount, 4);
  EXPECT_EQ(t.Read(1), 0);
  EXPECT_EQ(t.buffer.bitOffset, 32);
  EXPECT_EQ(t.buffer.readcount, 5);
}

// After a write cursize is bitOffset / 8 + 1, so it counts the byte the next bit would go to.
// Eight bits fill one byte yet give 8 / 8 + 1 = 2, while seven bits give 1.
TEST(NetBufferTest, CursizeIsTheByteOfTheNextBitPlusOne) {
  struct Case {
    std::vector<int16_t> widths;
    int32_t bitOffset;
    int32_t cursize;
  };
  const Case cases[] = {
      {{7}, 7, 1}, {{8}, 8, 2}, {{0}, 0, 1}, {{3, 0}, 3, 1}, {{20}, 20, 3}, {{16, 16}, 32, 5},
  };
  for (const Case& c : cases) {
    TestBuffer t(Bytes(8, 0));
    for (int16_t width : c.widths) {
      t.Write(0x7fffffff, width);
    }
    EXPECT_EQ(t.buffer.bitOffset, c.bitOffset);
    EXPECT_EQ(t.buffer.cursize, c.cursize);
    EXPECT_EQ(t.buffer.readcount, 0);
  }
}

// A write of no bits leaves the memory alone but still recomputes cursize, which goes from 0 to 1;
// a read of no bits does the same to readcount.
TEST(NetBufferTest, ZeroBitWriteStoresNothing) {
  TestBuffer t(Bytes(4, 0xAA));
  t.Write(-1, 0);
  EXPECT_EQ(t.bytes, Bytes(4, 0xAA));
  EXPECT_EQ(t.buffer.bitOffset, 0);
  EXPECT_EQ(t.buffer.cursize, 1);
  EXPECT_EQ(t.Read(0), 0);
  EXPECT_EQ(t.buffer.readcount, 1);
}

TEST(NetBufferTest, NegativeValuesKeepTheirLowBits) {
  TestBuffer t(Bytes(8, 0));
  t.Write(-2, 32);
  EXPECT_EQ(t.Head(4), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
  // Only the low 17 bits are stored, and reading does not extend the sign, so -1 comes back as
  // 0x1ffff. At the full 32 bits the sign survives.
  t.Write(-1, 17);
  t.buffer.bitOffset = 0;
  EXPECT_EQ(t.Read(32), -2);
  EXPECT_EQ(t.Read(17), 0x1ffff) << "a read below 32 bits is never negative";
}

// A write that begins at bit 0 of a byte stores the whole byte and so clears old contents: 0xAA
// becomes 0x05. A write that begins further up only ORs its bits in.
TEST(NetBufferTest, WritingIntoAStartedByteKeepsItsLowerBits) {
  TestBuffer t(Bytes(4, 0xAA));
  t.Write(0b101, 3);
  EXPECT_EQ(t.bytes[0], 0x05);
  t.Write(0b11111, 5);
  EXPECT_EQ(t.bytes[0], 0xFD);
  // A cursor placed inside a byte ORs into what the byte holds; nothing above is cleared.
  t.buffer.bitOffset = 11;
  // Zeros ORed into bits 11 to 15 leave the old 0xAA as it was. The cursor is then at 16, the
  // start of byte 2, so the next write replaces that byte with 0x01.
  t.Write(0, 5);
  EXPECT_EQ(t.bytes[1], 0xAA);
  t.Write(1, 1);
  EXPECT_EQ(t.bytes[2], 0x01);
  EXPECT_EQ(t.bytes[3], 0xAA);
}

TEST(NetBufferTest, OverrunIsReportedOnceTheLastByteIsReached) {
  const auto writeAtEnd = [] {
    TestBuffer t(Bytes(4, 0), 3);
    t.Write(0xffff, 16);  // cursize 3 = maxsize: the next write reports
    t.Write(1, 1);
  };
  EXPECT_NET_REPORT(writeAtEnd(), NetErrorReport("NetBuffer_WriteBits: Buffer overrun."));

  TestBuffer t(Bytes(4, 0), 3);
  EXPECT_NO_NET_REPORT(t.Write(0xff, 15));
  EXPECT_EQ(t.buffer.cursize, 2);  // maxsize - 1 still passes
  // The test looks at cursize before the write, and 2 is below maxsize 3, so this passes. Bits 15
  // to 23 still fit in the three bytes, although cursize ends at 24 / 8 + 1 = 4.
  EXPECT_NO_NET_REPORT(t.Write(0x1ff, 9));
  EXPECT_EQ(t.buffer.cursize, 4);
}

TEST(NetBufferTest, NoByteAtOrBeyondMaxsizeIsTouched) {
  if constexpr (kAssertionsInForce) {
    // Only a long write that starts in byte maxsize - 2 runs past the end without a report.
    TestBuffer t(Bytes(8, 0xAA), 3);
    // Nine bits leave cursize at 2, one below maxsize, so the 32-bit write that follows is
    // accepted. It covers bits 9 to 40, of which only those up to 23 are stored, while the cursor
    // advances by the full width.
    t.Write(0x1ff, 9);
    t.Write(-1, 32);
    EXPECT_EQ(t.Head(8), (Bytes{0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(t.buffer.bitOffset, 41);
    EXPECT_EQ(t.buffer.cursize, 6);
    t.buffer.bitOffset = 16;
    EXPECT_EQ(t.Read(32), 0xff) << "bytes beyond maxsize read as zero";
    return;
  }
  ReportLog log;
  TestBuffer t(Bytes(8, 0xAA), 3);
  for (int i = 0; i < 6; ++i) {
    t.Write(-1, 32);
  }
  EXPECT_EQ(t.Head(8), (Bytes{0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  EXPECT_EQ(t.buffer.bitOffset, 192);
  EXPECT_EQ(t.buffer.cursize, 25);
  // The first write starts with cursize 0 and passes; it leaves cursize at 5, so each of the other
  // five reports.
  EXPECT_EQ(log.reports().size(), 5u);
  // Bits 8 to 39 cover bytes 1 to 4, and only bytes 1 and 2 lie inside maxsize, hence 16 ones.
  // readcount still follows the cursor: 40 / 8 + 1 = 6.
  t.buffer.bitOffset = 8;
  EXPECT_EQ(t.Read(32), 0xffff);
  EXPECT_EQ(t.buffer.readcount, 6);
}

TEST(NetBufferTest, CursorsOutsideTheBufferTouchNothing) {
  TestBuffer t(Bytes(16, 0xAA), 8);
  t.buffer.bitOffset = -12;
  t.Write(-1, 32);  // bits -12 to 19: only bytes 0 to 2 exist
  EXPECT_EQ(t.Head(4), (Bytes{0xFF, 0xFF, 0x0F, 0xAA}));
  EXPECT_EQ(t.buffer.bitOffset, 20);
  // Bits -4 to -1 read as zero and fill the low half of the result; the low four bits of byte 0
  // land above them, giving 0xF0.
  t.buffer.bitOffset = -4;
  EXPECT_EQ(t.Read(8), 0xF0);
  // Only bits 62 and 63 exist. They are the top two bits of 0xAA in byte 7, 0 and then 1, which
  // read lowest first make 2.
  t.buffer.bitOffset = 62;
  EXPECT_EQ(t.Read(8), 0x02);
  EXPECT_EQ(t.Head(16).back(), 0xAA);
}

TEST(NetBufferTest, MoreThan32BitsAreReportedAndCut) {
  const auto write33 = [] {
    TestBuffer t(Bytes(8, 0));
    // The width mask of 33 bits keeps bit 0 only; the value then goes out in 32 bits.
    t.Write(-1, 33);
    // These checks are reached only where the report returns; there the cursor moves by 32, not by
    // the 33 asked for.
    EXPECT_EQ(t.buffer.bitOffset, 32);
    EXPECT_EQ(t.Head(5), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  };
  EXPECT_NET_REPORT(write33(),
                    NetErrorReport("PutBits: Attempted to write more than 32 bits to the buffer."));
  const auto read33 = [] {
    TestBuffer t(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(t.Read(33), 0x04030201);
    EXPECT_EQ(t.buffer.bitOffset, 32);
  };
  EXPECT_NET_REPORT(
      read33(), NetErrorReport("GetBits: Attempted to read more than 32 bits from the buffer."));
}

TEST(NetBufferTest, ReadCountIsNarrowedTo16Bits) {
  TestBuffer t(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  // 65540 does not fit 16 bits and becomes 4, so four bits are read and no width report appears. A
  // negative width reads nothing and leaves the cursor in place.
  EXPECT_EQ(t.Read(65536 + 4), 0xF);
  EXPECT_EQ(t.buffer.bitOffset, 4);
  EXPECT_EQ(t.Read(-3), 0);
  EXPECT_EQ(t.buffer.bitOffset, 4);
}

// The raw calls take a bare pointer and a cursor, with no maxsize to stop them, so the caller must
// keep the bits inside the memory. Starting at bit 8, the 12 bits of 0x123 fill byte 1 with 0x23
// and replace byte 2 with 0x01.
TEST(NetBufferTest, RawBitAccessTouchesOnlyTheBytesOfItsBits) {
  Bytes bytes(6, 0xAA);
  int32_t cursor = 8;
  PutBits(0x123, bytes.data(), &cursor, 12);
  EXPECT_EQ(cursor, 20);
  EXPECT_EQ(bytes, (Bytes{0xAA, 0x23, 0x01, 0xAA, 0xAA, 0xAA}));
  // Bit 20 is bit 4 of byte 2, so setting it turns 0x01 into 0x11.
  PutBit(1, bytes.data(), &cursor);
  PutBit(0, bytes.data(), &cursor);
  EXPECT_EQ(bytes[2], 0x11);
  cursor = 8;
  EXPECT_EQ(GetBits(bytes.data(), &cursor, 12), 0x123);
  EXPECT_EQ(GetBit(bytes.data(), &cursor), 1);
  EXPECT_EQ(GetBit(bytes.data(), &cursor), 0);
  EXPECT_EQ(cursor, 22);
  EXPECT_EQ(GetBits(bytes.data(), &cursor, 0), 0);
  EXPECT_EQ(cursor, 22);
}

TEST(NetBufferTest, BitReadsPastTheWrittenDataAreNotTested) {
  // The bit level makes no test: bytes after the writer's last one but inside maxsize read as
  // they are, and only the caller can compare readcount with cursize.
  TestBuffer t(Bytes(4, 0xA5));
  t.Write(1, 1);
  t.buffer.bitOffset = 8;
  int32_t value = 0;
  EXPECT_NO_NET_REPORT(value = t.Read(16));
  EXPECT_EQ(value, 0xA5A5);
  EXPECT_GT(t.buffer.readcount, t.buffer.cursize);
}

TEST(NetBufferTest, ReadsPastMaxsizeOrBeforeTheBufferReadAsZero) {
  // Two bytes of buffer inside eight of memory: the other six must never be read into a value.
  TestBuffer t(Bytes{0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, 2);
  t.buffer.cursize = 2;
  t.buffer.bitOffset = 8;
  int32_t value = 0;
  EXPECT_NO_NET_REPORT(value = t.Read(32));
  EXPECT_EQ(value, 0xFF) << "only byte 1 lies inside the buffer";
  EXPECT_EQ(t.buffer.bitOffset, 40);
  EXPECT_EQ(t.buffer.readcount, 6);
  t.buffer.bitOffset = -12;
  EXPECT_NO_NET_REPORT(value = t.Read(16));
  EXPECT_EQ(value, 0xF000) << "bits before the buffer read as zero";
  // At INT32_MAX the end position, cursor plus width, does not fit an int32_t, so the bounds test
  // has to cope with that and still give zero.
  EXPECT_NO_NET_REPORT(value = NetBuffer_PeekBits(&t.buffer, INT32_MAX, 32));
  EXPECT_EQ(value, 0);
  EXPECT_NO_NET_REPORT(value = NetBuffer_PeekBits(&t.buffer, INT32_MIN, 32));
  EXPECT_EQ(value, 0);

  // A typed read there reports through the readcount test, since cursize <= maxsize.
  const auto typed = [] {
    TestBuffer u(Bytes{0xFF, 0xFF, 0xEE, 0xEE}, 2);
    u.buffer.cursize = 2;
    u.buffer.bitOffset = 16;
    EXPECT_EQ(NetBuffer_ReadUnsignedByte(&u.buffer), -1);
  };
  EXPECT_NET_REPORT(typed(), AssertionReport("0"));
}

// Random sequences of writes, reads and peeks over pre-filled buffers, against the literal
// bit-at-a-time rule. Writes run into the last bytes of small buffers; where reports return they
// go on past the end, whose bits are dropped.
TEST(NetBufferTest, MatchesTheBitAtATimeRule) {
  // The fixed seed makes each run draw the same sequence, so the round and op numbers in a failure
  // message can be reproduced.
  std::mt19937 random(20261220);
  ReportLog log;  // overrun reports return in the lenient build
  for (int round = 0; round < 3000; ++round) {
    const int32_t size = 1 + static_cast<int32_t>(random() % (round % 2 == 0 ? 12 : 200));
    // Eight extra bytes lie behind maxsize; they are compared with their initial values after each
    // operation. The reference gets only the first size bytes.
    Bytes initial(size + 8);
    for (uint8_t& b : initial) {
      b = static_cast<uint8_t>(random());
    }
    TestBuffer t(initial, size);
    Bytes referenceBytes(initial.begin(), initial.begin() + size);
    reference::Cursor ref{&referenceBytes};

    for (int op = 0; op < 60; ++op) {
      const int width = static_cast<int>(random() % 33);
      const auto value = static_cast<int32_t>(random());
      switch (random() % 4) {
        case 0:
        case 1: {
          // Only writes change cursize, so once it reaches maxsize a rewind does not bring it back
          // and the round does no more writes. Skipping both sides together keeps the two states
          // equal.
          if (kAssertionsInForce && t.buffer.cursize >= t.buffer.maxsize) {
            break;  // the overrun report would end the process
          }
          t.Write(value, static_cast<int16_t>(width));
          // Shifting a 32-bit value by 32 is undefined, so the full width gets its own mask.
          const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1u;
          reference::WriteBits(ref, static_cast<uint32_t>(value) & mask, width);
          break;
        }
        case 2:
          ASSERT_EQ(static_cast<uint32_t>(t.Read(width)), reference::ReadBits(ref, width));
          break;
        default: {
          // Ranges from -32 to 8 * size + 31, so peeks start before, inside and behind the buffer.
          // The separate reference cursor mirrors that a peek must not move bitOffset or
          // readcount, which the checks below confirm.
          const int32_t at = static_cast<int32_t>(random() % (8 * size + 64)) - 32;
          reference::Cursor peek{&referenceBytes, at};
          ASSERT_EQ(
              static_cast<uint32_t>(NetBuffer_PeekBits(&t.buffer, at, static_cast<int16_t>(width))),
              reference::ReadBits(peek, width));
          break;
        }
      }
      // Rewinds land anywhere from 0 to 8 * size + 7, often in the middle of a byte, which
      // exercises the OR into old contents as well as cursors just past the end.
      if (random() % 16 == 0) {
        const auto rewind = static_cast<int32_t>(random() % (8 * size + 8));
        t.buffer.bitOffset = rewind;
        ref.bitOffset = rewind;
      }
      ASSERT_EQ(t.buffer.bitOffset, ref.bitOffset);
      ASSERT_EQ(t.buffer.cursize, ref.cursize);
      ASSERT_EQ(t.buffer.readcount, ref.readcount);
      ASSERT_EQ(t.Head(size), referenceBytes) << "round " << round << " op " << op;
      ASSERT_TRUE(std::equal(initial.begin() + size, initial.end(), t.bytes.begin() + size))
          << "a byte beyond maxsize changed";
    }
  }
}

// destsize counts the terminator, so "abcdef" into 4 keeps three characters. A shorter source is
// padded with zeros up to destsize, and the '#' bytes behind it must survive.
TEST(SafeStrncpyzTest, CopiesBoundedAndAlwaysTerminates) {
  struct Case {
    const char* src;
    int32_t destsize;
    std::array<char, 6> expected;
  };
  const Case cases[] = {
      {"abc", 1, {'\0', '#', '#', '#', '#', '#'}},
      {"abcdef", 4, {'a', 'b', 'c', '\0', '#', '#'}},
      {"ab", 5, {'a', 'b', '\0', '\0', '\0', '#'}},
      {"", 3, {'\0', '\0', '\0', '#', '#', '#'}},
  };
  for (const Case& c : cases) {
    std::array<char, 6> dest;
    dest.fill('#');
    EXPECT_NO_NET_REPORT(SafeStrncpyz(dest.data(), c.src, c.destsize));
    EXPECT_EQ(dest, c.expected) << c.src << " into " << c.destsize;
  }
}

TEST(SafeStrncpyzTest, InvalidArgumentsAreReportedAndCopyNothing) {
  constexpr const char* kMessage = "SafeStrncpyz: Invalid src, dest, or datasize.";
  struct Case {
    bool nullDest;
    bool nullSrc;
    int32_t destsize;
    // The text of each condition that fails, in the order in which it is checked.
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {true, false, 4, {"dest"}},
      {false, true, 4, {"src"}},
      {false, false, 0, {"destsize > 0"}},
      {false, false, -5, {"destsize > 0"}},
      {true, true, 0, {"dest", "src", "destsize > 0"}},
  };
  for (const Case& c : cases) {
    char dest[4] = {'#', '#', '#', '#'};
    // Where a report ends the process only the first failed condition can be seen. Where reports
    // return, each failed condition is recorded in turn, followed by the message, so that list is
    // rebuilt here.
    ExpectedReport expected = AssertionReport(c.failed.front());
    expected.returned.clear();
    for (const std::string& expression : c.failed) {
      expected.returned.push_back(Assertion(expression));
    }
    expected.returned.push_back(Message(kMessage));
    EXPECT_NET_REPORT(
        SafeStrncpyz(c.nullDest ? nullptr : dest, c.nullSrc ? nullptr : "xy", c.destsize),
        expected);
    // The explicit length is needed because dest holds no terminator.
    EXPECT_EQ(std::string(dest, 4), "####");
  }
}

}  // namespace

namespace {

// The test helper itself: a log inside another sees only its own reports, and leaves the outer
// one's records alone.
TEST(ReportLogTest, NestedLogsKeepTheirOwnRecords) {
  if constexpr (kAssertionsInForce) {
    GTEST_SKIP() << "reports are recorded only where they return";
  }
  ReportLog outer;
  Net_Error("first");
  {
    ReportLog inner;
    Net_Error("second");
    EXPECT_EQ(inner.reports(), std::vector<Report>{Message("second")});
  }
  Net_Error("third");
  EXPECT_EQ(outer.reports(),
            (std::vector<Report>{Message("first"), Message("second"), Message("third")}));
}

}  // namespace
