#pragma once

// The input formats of the fuzz targets, shared by the targets (which decode them) and by the
// seed generator (which encodes them). Every target reads its input front to back through
// FuzzInput; a read past the end yields zero bytes, so every byte string is a valid input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <skelvin/world/world.h>

// Marks harness code that is not instrumented for coverage: bookkeeping (checks, models,
// restores), whose branches say nothing about the code under test and which instrumented would
// cost more than that code itself, and the choices of the rare, costly cases, which no feedback
// is to reward. Kept out of line, since the attribute does not survive inlining.
#if defined(__clang__)
#define FUZZ_UNTRACED __attribute__((noinline, no_sanitize("coverage")))
#else
#define FUZZ_UNTRACED
#endif

namespace fuzzing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ >= size_; }
  size_t remaining() const { return size_ - std::min(position_, size_); }
  const uint8_t* rest() const { return data_ + std::min(position_, size_); }

  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t U16() {
    const uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  uint32_t U32() {
    const uint32_t low = U16();
    return low | (uint32_t{U16()} << 16);
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Appends little-endian values in the order FuzzInput reads them.
struct InputWriter {
  std::vector<uint8_t> bytes;

  InputWriter& Byte(uint8_t value) {
    bytes.push_back(value);
    return *this;
  }
  InputWriter& U16(uint16_t value) { return Byte(value & 0xff).Byte(value >> 8); }
  InputWriter& U32(uint32_t value) { return U16(value & 0xffff).U16(value >> 16); }
  InputWriter& I32(int32_t value) { return U32(static_cast<uint32_t>(value)); }
  InputWriter& Bytes(const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// A count chosen by one byte: mostly small, sometimes at or across `limit`, sometimes negative
// or extreme.
//   0..191    0 to 23
//   192..223  limit - 16 to limit + 15
//   224..239  -1 to -16
//   240, 241  INT32_MIN, INT32_MAX
//   242..255  spread over 0 to limit
inline int32_t PickCount(uint8_t selector, int32_t limit) {
  if (selector < 192) {
    return selector % 24;
  }
  if (selector < 224) {
    return limit - 16 + (selector - 192);
  }
  if (selector < 240) {
    return -(selector - 223);
  }
  if (selector == 240) {
    return std::numeric_limits<int32_t>::min();
  }
  if (selector == 241) {
    return std::numeric_limits<int32_t>::max();
  }
  return (selector - 242) * (limit / 13);
}

// Selector bytes that give particular counts.
inline constexpr uint8_t COUNT_ZERO = 0;
inline constexpr uint8_t COUNT_LIMIT_MINUS_1 = 192 + 15;  // limit - 1: the last valid index
inline constexpr uint8_t COUNT_LIMIT = 192 + 16;
inline constexpr uint8_t COUNT_MINUS_1 = 224;
inline constexpr uint8_t COUNT_INT_MAX = 241;

// ---- fuzz_parse_update --------------------------------------------------------------------
//
//   byte 0  wallCount selector (PickCount, MAXWALLS)
//   byte 1  sectorCount selector (PickCount, MAXSECTORS)
//   byte 2  baseline (`from`), see PickParseBaseline: mostly a short list, since an input that
//           ends early reads zero bytes and a whole list costs a hundred times more; or no
//           update at all but a run of single records for the record readers
//   byte 3  baseline parameter: actor count of a short list (mod 65), or the bad count; with
//           byte 2 at PARSE_SELECT_CAPTURED, the captured world only for the parameter
//           PARSE_CAPTURED_PARAMETER (a short list otherwise): its whole list costs ten short
//           runs, so it is kept rare, by a pair of bytes that a mutation seldom makes
//   byte 4  cursize: 0 sets it to the stream's length; n > 0 to the length minus n % 8
//   rest    the stream, which is also the whole buffer (maxsize = its length)
enum class ParseBaseline : uint8_t {
  Short,     // the first entries of the captured world
  Reset,     // a reset snapshot: no actor, every wall and sector zero
  NullFrom,  // walls and sectors against the captured world, actors against no list
  BadCount,  // the captured entries under a count outside 0 to MAXNETACTORS
  Captured,  // a captured world: 16384 entries, walls and sectors filled
  Records,   // no update: single records, each a 2-bit kind (wall, sector, actor) and a 17-bit
             // net index, read by the record reader of its kind against the captured world
};
inline constexpr size_t PARSE_HEADER_BYTES = 5;
inline constexpr int32_t PARSE_SHORT_LIST_MAX = 64;

// Selector bytes: 255 the captured world (see byte 3), 252 to 254 single records, 248 to 251 a
// bad count, otherwise by the low 3 bits 1 a reset snapshot, 2 no from list, anything else a
// short list.
inline constexpr uint8_t PARSE_SELECT_SHORT = 0;
inline constexpr uint8_t PARSE_SELECT_RESET = 1;
inline constexpr uint8_t PARSE_SELECT_NULL_FROM = 2;
inline constexpr uint8_t PARSE_SELECT_BAD_COUNT = 248;
inline constexpr uint8_t PARSE_SELECT_RECORDS = 252;
inline constexpr uint8_t PARSE_SELECT_CAPTURED = 255;
inline constexpr uint8_t PARSE_CAPTURED_PARAMETER = 0xc3;

FUZZ_UNTRACED inline ParseBaseline PickParseBaseline(uint8_t selector, uint8_t parameter) {
  if (selector == PARSE_SELECT_CAPTURED) {
    return parameter == PARSE_CAPTURED_PARAMETER ? ParseBaseline::Captured : ParseBaseline::Short;
  }
  if (selector >= PARSE_SELECT_RECORDS) {
    return ParseBaseline::Records;
  }
  if (selector >= PARSE_SELECT_BAD_COUNT) {
    return ParseBaseline::BadCount;
  }
  switch (selector % 8) {
    case PARSE_SELECT_RESET:
      return ParseBaseline::Reset;
    case PARSE_SELECT_NULL_FROM:
      return ParseBaseline::NullFrom;
    default:
      return ParseBaseline::Short;
  }
}

inline int32_t PickBadCount(uint8_t parameter) {
  constexpr int32_t bad[] = {-1, MAXNETACTORS + 1, std::numeric_limits<int32_t>::max(),
                             std::numeric_limits<int32_t>::min()};
  return bad[parameter % 4];
}

// ---- fuzz_buffer --------------------------------------------------------------------------
//
//   byte 0        maxsize: 0 to 39 for selectors below 200, (selector - 200) * 64 above
//   maxsize bytes the initial content of the buffer
//   rest          operations, each an opcode byte and its arguments, until the input ends
//                 (at most BUFFER_MAX_OPS)
enum class BufferOp : uint8_t {
  WriteBits,    // I32 value, BitCount
  ReadBits,     // BitCount, then a byte for bits 16 to 23 of the int32 count
  WriteTyped,   // kind byte (TypedKind), Value
  ReadTyped,    // kind byte
  WriteData,    // U16 count (int16), then that many bytes (read from the input, zero past its end)
  ReadData,     // U16 count (int16 as int32)
  WriteString,  // U16 length: 0xffff is a null text; else the length mod 1400 and the characters
  ReadString,   // none
  PeekBits,     // Cursor offset, BitCount
  Rewind,       // Cursor: stores the bit offset
  SetCursize,   // Cursor >> 3: stores cursize as a receiver does
  RawPutBits,   // I32 value, U16 position, byte count (0 to 40): a cursor inside the buffer
  RawGetBits,   // U16 position, byte count (0 to 40)
  RawBit,       // byte: bit 0 chooses PutBit (bit 1 the value) or GetBit; U16 position
  Init,         // none: NetBuffer_Init over the same bytes again
  Count
};
inline constexpr int32_t BUFFER_MAX_OPS = 512;

enum class TypedKind : uint8_t { UnsignedByte, SignedByte, Int16, UInt16, Int32, Count };

inline int32_t PickMaxsize(uint8_t selector) {
  return selector < 200 ? selector % 40 : (selector - 200) * 64;
}

// A bit count: mostly 0 to 33, sometimes an extreme int16.
inline int16_t PickBitCount(FuzzInput& input) {
  const uint8_t selector = input.Byte();
  if (selector < 200) {
    return static_cast<int16_t>(selector % 34);
  }
  if (selector < 240) {
    constexpr int16_t special[] = {-1, -32768, 32767, 64, 33, 48, 31, 32};
    return special[selector % 8];
  }
  return static_cast<int16_t>(input.U16());
}

// A value: raw or one of the edges of the typed ranges.
inline int32_t PickValue(FuzzInput& input) {
  const uint8_t selector = input.Byte();
  if (selector < 128) {
    return input.I32();
  }
  constexpr int32_t special[] = {0,
                                 1,
                                 -1,
                                 127,
                                 128,
                                 255,
                                 256,
                                 -128,
                                 -129,
                                 32767,
                                 32768,
                                 65535,
                                 65536,
                                 -32768,
                                 -32769,
                                 300,
                                 0x1ffff,
                                 std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max()};
  return special[selector % std::size(special)];
}

// A bit cursor: anywhere, or near the places where the buffer changes its way of working (its
// start and end, the end of its word-sized accesses, the edges of int32).
inline int32_t PickCursor(FuzzInput& input, int32_t maxsize, int32_t current) {
  const uint8_t selector = input.Byte();
  const int32_t delta = static_cast<int8_t>(input.Byte());
  const int64_t bits = int64_t{maxsize} * 8;
  int64_t cursor = 0;
  switch (selector % 9) {
    case 0:
      return input.I32();
    case 1:
      cursor = bits + delta;
      break;
    case 2:
      cursor = -1 - (delta & 63);
      break;
    case 3:
      cursor = int64_t{std::numeric_limits<int32_t>::max()} - (delta & 127);
      break;
    case 4:
      cursor = int64_t{std::numeric_limits<int32_t>::min()} + (delta & 127);
      break;
    case 5:
      cursor = bits > 0 ? static_cast<int64_t>(input.U16()) % bits : 0;
      break;
    case 6:
      cursor = int64_t{current} + delta;
      break;
    case 7:
      cursor = 64 * (int64_t{maxsize / 8} - 1) + delta;
      break;  // last whole-word store
    default:
      cursor = 8 * (int64_t{maxsize} - 8) + delta;
      break;  // last whole-word load
  }
  return static_cast<int32_t>(std::clamp<int64_t>(cursor, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// ---- fuzz_round_trip ----------------------------------------------------------------------
//
//   byte 0  wallCount: selector mod 32, or for the four selectors from ROUND_TRIP_LARGE_COUNT
//           on one of the large counts (the whole array, about half of it, 1000)
//   byte 1  sectorCount: likewise
//   byte 2  lists and options: by the low 3 bits, 1 writes and parses the actor section against
//           no `from` list, anything else captures short lists; bit 3
//           (ROUND_TRIP_RECORD_WRITERS) writes the update record by record through the record
//           writers of walls, sectors and actors (removals in the form without a newer record);
//           the high 4 bits as in ROUND_TRIP_TIGHT_BUFFER write the update a
//           second time, into a buffer one byte longer than it, and parse that one
//   byte 3  `from` list length (mod 65) of a short capture
//   byte 4  `to` list length: the selectors from ROUND_TRIP_OWN_TO_LENGTH to 64 above it give
//           their distance from it (0 to 64), every other one the `from` length (the lists of
//           two captures are of one length).
//           Bytes 3 and 4 equal to ROUND_TRIP_WHOLE_FROM and ROUND_TRIP_WHOLE_TO capture both
//           worlds whole instead (16384 entries each)
//   rest    edits, until the input ends (at most ROUND_TRIP_MAX_EDITS); each:
//             byte   target (EditTarget, low 2 bits) | 4 when the edit is made before `from` is
//                    captured, so that both snapshots see it | 8 (EDIT_NET_INDEX) when a wall,
//                    sector or slot edit instead gives the record of the newer snapshot a net
//                    index that the writer refuses (slots: only where the older list has an
//                    entry)
//             index  one byte (two for a whole capture), taken modulo the records covered
//             byte   the row of the record's field table (mod its row count)
//             value  see EditValue
//
// The costly cases are kept rare: a whole capture or a large count costs ten to a hundred short
// runs, a tight buffer a second write, lists of different lengths a record for every entry of
// the longer one. They take selector values that a mutation seldom makes: none of them is one
// of the extreme bytes (00, 01, 7F, 80, FE, FF) that mutations favour, and the whole capture
// takes a pair of bytes.
enum class RoundTripLists : uint8_t { Short, NullFrom, Whole };
inline constexpr uint8_t ROUND_TRIP_SELECT_SHORT = 0;
inline constexpr uint8_t ROUND_TRIP_SELECT_NULL_FROM = 1;
inline constexpr uint8_t ROUND_TRIP_RECORD_WRITERS = 0x08;
inline constexpr uint8_t ROUND_TRIP_TIGHT_BUFFER = 0x50;
inline constexpr uint8_t ROUND_TRIP_WHOLE_FROM = 0x5a;
inline constexpr uint8_t ROUND_TRIP_WHOLE_TO = 0xa5;
inline constexpr uint8_t ROUND_TRIP_OWN_TO_LENGTH = 0x90;
inline constexpr uint8_t ROUND_TRIP_LARGE_COUNT = 0x9c;
enum class EditTarget : uint8_t { Wall, Sector, SlotField, SlotState };
inline constexpr uint8_t EDIT_BEFORE_FROM = 4;
inline constexpr uint8_t EDIT_NET_INDEX = 8;
inline constexpr size_t ROUND_TRIP_HEADER_BYTES = 5;
inline constexpr int32_t ROUND_TRIP_SHORT_LIST_MAX = 64;
inline constexpr int32_t ROUND_TRIP_MAX_EDITS = 256;
static_assert(ROUND_TRIP_OWN_TO_LENGTH + ROUND_TRIP_SHORT_LIST_MAX < 0xfe);

FUZZ_UNTRACED inline RoundTripLists PickRoundTripLists(uint8_t lists, uint8_t fromLength,
                                                       uint8_t toLength) {
  if (fromLength == ROUND_TRIP_WHOLE_FROM && toLength == ROUND_TRIP_WHOLE_TO) {
    return RoundTripLists::Whole;
  }
  return lists % 8 == ROUND_TRIP_SELECT_NULL_FROM ? RoundTripLists::NullFrom
                                                  : RoundTripLists::Short;
}

FUZZ_UNTRACED inline bool PickTightBuffer(uint8_t lists) {
  return (lists & 0xf0) == ROUND_TRIP_TIGHT_BUFFER;
}

inline int32_t PickRoundTripFromLength(uint8_t selector) {
  return selector % (ROUND_TRIP_SHORT_LIST_MAX + 1);
}

FUZZ_UNTRACED inline int32_t PickRoundTripToLength(uint8_t selector, int32_t fromLength) {
  const int32_t own = selector - ROUND_TRIP_OWN_TO_LENGTH;
  return own >= 0 && own <= ROUND_TRIP_SHORT_LIST_MAX ? own : fromLength;
}

FUZZ_UNTRACED inline int32_t PickRoundTripCount(uint8_t selector, int32_t limit) {
  const int32_t large[] = {limit - 1, limit - 2, limit / 2, 1000 % limit};
  const int32_t which = selector - ROUND_TRIP_LARGE_COUNT;
  return which >= 0 && which < 4 ? large[which] : selector % 32;
}

// The value of an edit: a mode byte, then for raw values 4 bytes.
//   0..95     a raw 32-bit word follows
//   96..255   one of the special words below (integers with sign bits, float patterns)
inline constexpr uint8_t EDIT_VALUE_RAW = 0;
inline constexpr uint8_t EDIT_VALUE_SPECIAL = 96;
inline constexpr uint32_t EDIT_SPECIAL_WORDS[] = {
    0x00000000u,  // 0, +0.0
    0x80000000u,  // INT32_MIN, -0.0
    0xffffffffu,  // -1, a NaN
    0x7fc00000u,  // quiet NaN
    0x7f800001u,  // signalling NaN
    0xffc12345u,  // negative NaN with payload
    0x7f800000u,  // +infinity
    0xff800000u,  // -infinity
    0x457ff000u,  // 4095.0
    0xc57ff000u,  // -4095.0
    0x45800000u,  // 4096.0
    0xc5800000u,  // -4096.0
    0x3f000000u,  // 0.5
    0x3f800000u,  // 1.0
    0xbf800000u,  // -1.0
    0x00000001u,  // 1, the smallest denormal
    0x80000001u,  // the smallest negative denormal
    0x501502f9u,  // 1e10
    0x7fffffffu,  // INT32_MAX, a NaN
    0x0000ffffu,  // 65535
    0x00008000u,  // 32768
    0xffff8000u,  // -32768
    0x00000080u,  // 128
    0xffffff80u,  // -128
    0x000000ffu,  // 255
    0x00010000u,  // 65536: zero in every narrow field
    0x000003ffu,  // 1023, STATNUM_FREE
    0x0001ffffu,  // NETINDEX_STOP
    0x44fff000u,  // 2047.5: a fraction inside the small range
    0x4b800000u,  // 16777216.0: integral, outside the small range
};

inline uint32_t PickEditWord(FuzzInput& input) {
  const uint8_t mode = input.Byte();
  if (mode < EDIT_VALUE_SPECIAL) {
    return input.U32();
  }
  return EDIT_SPECIAL_WORDS[(mode - EDIT_VALUE_SPECIAL) % std::size(EDIT_SPECIAL_WORDS)];
}

// Slot states set by a SlotState edit (the value's low bits choose).
enum class SlotState : uint8_t { Free, Live, Cleared, CopyOfNext, Count };

// Ends the process with a message; libFuzzer reports the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzzing

#define FUZZ_CHECK(condition)                        \
  do {                                               \
    if (!(condition)) {                              \
      ::fuzzing::Fail(#condition " (" __FILE__ ")"); \
    }                                                \
  } while (false)
