/*
 * Checks the typed readers and writers over a NetBuffer: the bytes they put out, the values that
 * come back, how far the bit cursor moves and which calls report an error. Most tests write
 * through a fresh TypedBuffer, rewind it and read the same bytes again in the order written.
 * Rewinding moves only the cursor, so `cursize` still marks where the written data ends and a read
 * past it is caught. Calls that should report run inside a lambda handed whole to the report
 * macros, with their other checks inside it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <skelvin/net/net_buffer.h>
#include <skelvin/net/net_typed.h>
#include "support/reports.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Backing storage and the NetBuffer that writes into it, filled with 0xAA so that a byte no writer
// touched can be told from a written zero. Use it in place: a copy's `buffer` would still write to
// the first object's `bytes`.
struct TypedBuffer {
  Bytes bytes = Bytes(2048, 0xAA);
  NetBuffer buffer{};
  TypedBuffer() { NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size())); }
  void Rewind() { buffer.bitOffset = 0; }
  // `count` must not exceed the 2048 bytes of storage.
  Bytes Head(size_t count) const { return Bytes(bytes.begin(), bytes.begin() + count); }
};

using Writer = void (*)(NetBuffer*, int32_t);

struct NumberCase {
  const char* name;
  Writer write;
  int32_t value;
  const char* report;  // nullptr when the value is in range
  // The expected bytes, lowest first, for refused values too: 300 is 0x12C, so its low byte 0x2C
  // (44) goes out.
  Bytes wire;
};

// An out-of-range value is reported but still written, cut to the field's width, so the cursor
// moves as far as for a valid one. -129 as a signed byte keeps its low eight bits and goes out as
// 0x7F.
TEST(TypedValuesTest, NumberWritersTestTheirRangeAndWriteTheLowBits) {
  const NumberCase cases[] = {
      {"ubyte 255", NetBuffer_WriteUnsignedByte, 255, nullptr, {0xFF}},
      {"ubyte 0", NetBuffer_WriteUnsignedByte, 0, nullptr, {0x00}},
      {"ubyte 256",
       NetBuffer_WriteUnsignedByte,
       256,
       "NetBuffer_WriteUnsignedByte: Value not valid.",
       {0x00}},
      {"ubyte -1",
       NetBuffer_WriteUnsignedByte,
       -1,
       "NetBuffer_WriteUnsignedByte: Value not valid.",
       {0xFF}},
      {"ubyte 300",
       NetBuffer_WriteUnsignedByte,
       300,
       "NetBuffer_WriteUnsignedByte: Value not valid.",
       {44}},
      {"sbyte -1", NetBuffer_WriteSignedByte, -1, nullptr, {0xFF}},
      {"sbyte -128", NetBuffer_WriteSignedByte, -128, nullptr, {0x80}},
      {"sbyte 127", NetBuffer_WriteSignedByte, 127, nullptr, {0x7F}},
      {"sbyte 128",
       NetBuffer_WriteSignedByte,
       128,
       "NetBuffer_WriteSignedByte: Value not valid.",
       {0x80}},
      {"sbyte -129",
       NetBuffer_WriteSignedByte,
       -129,
       "NetBuffer_WriteSignedByte: Value not valid.",
       {0x7F}},
      {"int16 -32768", NetBuffer_WriteInt16, -32768, nullptr, {0x00, 0x80}},
      {"int16 32767", NetBuffer_WriteInt16, 32767, nullptr, {0xFF, 0x7F}},
      {"int16 32768",
       NetBuffer_WriteInt16,
       32768,
       "NetBuffer_WriteInt16: Value not valid.",
       {0x00, 0x80}},
      {"int16 -32769",
       NetBuffer_WriteInt16,
       -32769,
       "NetBuffer_WriteInt16: Value not valid.",
       {0xFF, 0x7F}},
      {"uint16 0", NetBuffer_WriteUInt16, 0, nullptr, {0x00, 0x00}},
      {"uint16 65535", NetBuffer_WriteUInt16, 65535, nullptr, {0xFF, 0xFF}},
      {"uint16 -1",
       NetBuffer_WriteUInt16,
       -1,
       "NetBuffer_WriteUInt16: Value not valid.",
       {0xFF, 0xFF}},
      {"uint16 65536",
       NetBuffer_WriteUInt16,
       65536,
       "NetBuffer_WriteUInt16: Value not valid.",
       {0x00, 0x00}},
      {"int32 min", NetBuffer_WriteInt32, INT32_MIN, nullptr, {0x00, 0x00, 0x00, 0x80}},
      {"int32 -2", NetBuffer_WriteInt32, -2, nullptr, {0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto write = [&c] {
      TypedBuffer t;
      c.write(&t.buffer, c.value);
      EXPECT_EQ(t.buffer.bitOffset, static_cast<int32_t>(8 * c.wire.size()));
      // One byte more than the wire form is compared: the 0xAA after it shows that the writer
      // stayed within its width.
      EXPECT_EQ(t.Head(c.wire.size() + 1), [&] {
        Bytes expected = c.wire;
        expected.push_back(0xAA);
        return expected;
      }());
    };
    if (c.report == nullptr) {
      EXPECT_NO_NET_REPORT(write());
    } else {
      EXPECT_NET_REPORT(write(), NetErrorReport(c.report));
    }
  }
}

// Each narrow pattern is written twice and read once signed, once unsigned: the byte 0xFF gives -1
// and then 255, the 16-bit 0xFFFE gives -2 and then 65534.
TEST(TypedValuesTest, NumberReadersExtendBySign) {
  TypedBuffer t;
  NetBuffer_WriteSignedByte(&t.buffer, -1);
  NetBuffer_WriteSignedByte(&t.buffer, -1);
  NetBuffer_WriteInt16(&t.buffer, -2);
  NetBuffer_WriteInt16(&t.buffer, -2);
  NetBuffer_WriteInt32(&t.buffer, -3);
  NetBuffer_WriteInt32(&t.buffer, 0x7fffffff);
  t.Rewind();
  EXPECT_EQ(NetBuffer_ReadSignedByte(&t.buffer), -1);
  EXPECT_EQ(NetBuffer_ReadUnsignedByte(&t.buffer), 255);
  EXPECT_EQ(NetBuffer_ReadInt16(&t.buffer), -2);
  EXPECT_EQ(NetBuffer_ReadUInt16(&t.buffer), 65534);
  EXPECT_EQ(NetBuffer_ReadInt32(&t.buffer), -3);
  EXPECT_EQ(NetBuffer_ReadInt32(&t.buffer), 0x7fffffff);
  EXPECT_EQ(t.buffer.readcount, t.buffer.cursize);
}

// A failed read returns -1, which the signed readers also return for valid data, so only the
// report tells the two apart.
TEST(TypedValuesTest, NumberReadsPastTheWrittenDataReport) {
  using Reader = int32_t (*)(NetBuffer*);
  const std::pair<const char*, Reader> readers[] = {
      {"sbyte", NetBuffer_ReadSignedByte}, {"ubyte", NetBuffer_ReadUnsignedByte},
      {"int16", NetBuffer_ReadInt16},      {"uint16", NetBuffer_ReadUInt16},
      {"int32", NetBuffer_ReadInt32},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    // The init capture copies the binding into a plain variable, since not every language standard
    // lets a lambda capture a structured binding by name.
    const auto readAtEnd = [read = read] {
      TypedBuffer t;
      NetBuffer_WriteUnsignedByte(&t.buffer, 7);
      t.Rewind();
      EXPECT_EQ(NetBuffer_ReadUnsignedByte(&t.buffer), 7);
      // Even an 8-bit read where the writer stopped ends in a later byte.
      const int32_t cursorBefore = t.buffer.bitOffset;
      EXPECT_EQ(read(&t.buffer), -1);
      EXPECT_GT(t.buffer.bitOffset, cursorBefore) << "the cursor is not moved back";
    };
    EXPECT_NET_REPORT(readAtEnd(), AssertionReport("0"));
    // So does one that starts inside the writer's last byte, one bit before its end.
    const auto readAcrossTheEnd = [read = read] {
      TypedBuffer t;
      // Seven bits round up to one whole byte, so bit 7 still lies inside the data, but an 8-bit
      // read from there covers bits 7 to 14 and ends in byte 1.
      NetBuffer_WriteBits(&t.buffer, 0x7f, 7);  // cursize 1
      t.buffer.bitOffset = 7;
      EXPECT_EQ(read(&t.buffer), -1);
      EXPECT_EQ(t.buffer.cursize, 1);
    };
    EXPECT_NET_REPORT(readAcrossTheEnd(), AssertionReport("0"));
  }
}

// Lengths of zero and below write nothing: the cursor stays at 32 after both. Bytes above 0x7F
// come back unchanged here, unlike in a string.
TEST(TypedValuesTest, ByteRunsGoOutByteByByte) {
  TypedBuffer t;
  const char run[] = {'\x01', '\x80', '\xFF', 'z'};
  NetBuffer_WriteData(&t.buffer, run, 4);
  NetBuffer_WriteData(&t.buffer, run, 0);
  NetBuffer_WriteData(&t.buffer, run, -3);
  EXPECT_EQ(t.buffer.bitOffset, 32);
  EXPECT_EQ(t.Head(5), (Bytes{0x01, 0x80, 0xFF, 'z', 0xAA}));
  t.Rewind();
  char back[4] = {};
  NetBuffer_ReadData(&t.buffer, back, 4);
  EXPECT_EQ(std::string(back, 4), std::string(run, 4));
  NetBuffer_ReadData(&t.buffer, back, 0);
  EXPECT_EQ(t.buffer.bitOffset, 32);
}

TEST(TypedValuesTest, ByteRunReadPastTheEndStoresFFAndGoesOn) {
  const auto readPastEnd = [] {
    TypedBuffer t;
    NetBuffer_WriteUnsignedByte(&t.buffer, 0x41);
    t.Rewind();
    char back[3] = {'#', '#', '#'};
    NetBuffer_ReadData(&t.buffer, back, 3);
    EXPECT_EQ(back[0], 0x41);
    EXPECT_EQ(back[1], '\xFF');
    EXPECT_EQ(back[2], '\xFF');
    EXPECT_EQ(t.buffer.bitOffset, 24);
  };
  // Two of the three byte reads fail, so two assertions are expected instead of one.
  ExpectedReport expected = AssertionReport("0");
  expected.returned = {Assertion("0"), Assertion("0")};
  EXPECT_NET_REPORT(readPastEnd(), expected);
}

// A null pointer goes out as an empty string. Bytes above 0x7F are written as they are and turn
// into '.' only when read, while 0x7F itself is kept.
TEST(TypedValuesTest, StringsGoOutTerminatedAndComeBack) {
  struct Case {
    const char* text;
    Bytes wire;
    std::string back;
  };
  const Case cases[] = {
      {nullptr, {0x00}, ""},
      {"", {0x00}, ""},
      {"abc", {0x61, 0x62, 0x63, 0x00}, "abc"},
      {"\x7F\x80\xFFx", {0x7F, 0x80, 0xFF, 'x', 0x00}, "\x7F..x"},
  };
  for (const Case& c : cases) {
    // Traced by `back`, since `text` may be null.
    SCOPED_TRACE(c.back);
    TypedBuffer t;
    EXPECT_NO_NET_REPORT(NetBuffer_WriteString(&t.buffer, c.text));
    EXPECT_EQ(t.Head(c.wire.size()), c.wire);
    EXPECT_EQ(t.buffer.bitOffset, static_cast<int32_t>(8 * c.wire.size()));
    t.Rewind();
    EXPECT_EQ(std::string(NetBuffer_ReadString(&t.buffer)), c.back);
    EXPECT_EQ(t.buffer.bitOffset, static_cast<int32_t>(8 * c.wire.size()));
  }
}

// The reader stops after 1023 characters without taking the zero, leaving the cursor at bit 8184
// instead of 8192. Whatever is read next starts with that terminator.
TEST(TypedValuesTest, LongestStringLeavesItsTerminatorUnread) {
  TypedBuffer t;
  const std::string text(1023, 'q');
  EXPECT_NO_NET_REPORT(NetBuffer_WriteString(&t.buffer, text.c_str()));
  EXPECT_EQ(t.buffer.bitOffset, 1024 * 8);
  EXPECT_EQ(t.bytes[1023], 0x00);
  t.Rewind();
  EXPECT_EQ(std::string(NetBuffer_ReadString(&t.buffer)), text);
  EXPECT_EQ(t.buffer.bitOffset, 1023 * 8);
}

TEST(TypedValuesTest, OverlongStringIsReportedAndCutTo1023Characters) {
  const auto writeLong = [] {
    TypedBuffer t;
    std::string text(1500, 'r');
    // Marks the first character to be cut, whose place the terminator must take.
    text[1023] = 's';
    NetBuffer_WriteString(&t.buffer, text.c_str());
    EXPECT_EQ(t.buffer.bitOffset, 1024 * 8);
    EXPECT_EQ(t.bytes[1022], 'r');
    EXPECT_EQ(t.bytes[1023], 0x00);
    EXPECT_EQ(t.bytes[1024], 0xAA);
  };
  EXPECT_NET_REPORT(writeLong(), NetErrorReport("NetBuffer_WriteString: String too long."));
}

TEST(TypedValuesTest, StringReadPastTheEndEndsTheString) {
  const auto readCut = [] {
    TypedBuffer t;
    NetBuffer_WriteData(&t.buffer, "hi", 2);  // no terminator
    t.Rewind();
    EXPECT_EQ(std::string(NetBuffer_ReadString(&t.buffer)), "hi");
    // Two characters and the failed third read, which ends the string but still moves the cursor.
    EXPECT_EQ(t.buffer.bitOffset, 24);
  };
  EXPECT_NET_REPORT(readCut(), AssertionReport("0"));
}

TEST(TypedValuesTest, PeekReadsWithoutMovingAnything) {
  TypedBuffer t;
  // Widths of 3, 10 and 17 bits put the later fields across byte boundaries, at bits 3 and 13.
  NetBuffer_WriteBits(&t.buffer, 5, 3);
  NetBuffer_WriteBits(&t.buffer, 0x2B5, 10);
  NetBuffer_WriteBits(&t.buffer, 0x1ffff, 17);
  const NetBuffer before = t.buffer;
  EXPECT_EQ(NetBuffer_PeekBits(&t.buffer, 0, 3), 5);
  EXPECT_EQ(NetBuffer_PeekBits(&t.buffer, 3, 10), 0x2B5);
  EXPECT_EQ(NetBuffer_PeekBits(&t.buffer, 13, 17), 0x1ffff);
  EXPECT_EQ(NetBuffer_PeekBits(&t.buffer, 13, 0), 0);
  // The eight bits before the start fill the low end of the result, and the 3-bit field lands
  // above them: 5 << 8 is 1280.
  EXPECT_EQ(NetBuffer_PeekBits(&t.buffer, -8, 11), 5 << 8) << "bytes before the buffer read as 0";
  // Starts four bits before the end of storage, far past `cursize`: the upper half of the last
  // 0xAA gives 0xA, and the four bits beyond add nothing.
  EXPECT_EQ(NetBuffer_PeekBits(&t.buffer, 8 * 2048 - 4, 8), 0xA) << "and so do those after it";
  EXPECT_EQ(t.buffer.bitOffset, before.bitOffset);
  EXPECT_EQ(t.buffer.readcount, before.readcount);
  EXPECT_EQ(t.buffer.cursize, before.cursize);
}

// The 32 written ones come back as -1, and the 33rd bit has no part in the result.
TEST(TypedValuesTest, PeekOfMoreThan32BitsIsReportedAndCut) {
  const auto peek33 = [] {
    TypedBuffer t;
    NetBuffer_WriteInt32(&t.buffer, -1);
    EXPECT_EQ(NetBuffer_PeekBits(&t.buffer, 0, 33), -1);
  };
  EXPECT_NET_REPORT(
      peek33(), NetErrorReport("GetBits: Attempted to read more than 32 bits from the buffer."));
}

}  // namespace
