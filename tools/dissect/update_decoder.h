#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <skelvin/world/net_records.h>
#include "tools/dissect/bit_reader.h"

// A stand-alone reader of world updates for dissection. It follows the stream grammar and the
// parser's bookkeeping (which indexes a section accepts, which actor records are new) but knows
// neither snapshot, so it reports what the bits say rather than what a parse would rebuild. It
// never calls the codec, and every fault becomes a DecodeError instead of a report.

namespace dissect {

enum class Section : uint8_t { Walls, Sectors, Actors };

// What the stream cannot tell by itself: the highest wall and sector indexes covered and the
// length of the older actor list.
struct Limits {
  int32_t wallCount = 0;
  int32_t sectorCount = 0;
  int32_t fromCount = MAXNETACTORS;  // a captured snapshot's list
};

enum class RecordKind : uint8_t {
  Stop,     // the section's stop code
  Delta,    // changes against the older record
  New,      // an actor past the older list (or behind the list position), against all zeros
  Forced,   // an actor record without changes: a copy of the older entry
  Removal,  // an actor that is gone; the entry becomes empty
  Ignored,  // a wall or sector index not above the previous one: the parser reads no body
};

enum class FieldForm : uint8_t {
  Zero,        // integer changed to 0: bits 1, 0
  Value,       // integer changed: bits 1, 1 and the value in the row's width
  FloatZero,   // float changed to 0.0: bits 1, 0
  FloatSmall,  // float changed to an integral value: bits 1, 1, 0 and value + 4095 in 13 bits
  FloatFull,   // float changed to anything else: bits 1, 1, 1 and the 32-bit pattern
};

// One changed field of a record.
struct FieldEntry {
  int32_t row;  // position in the section's field table
  FieldForm form;
  uint32_t raw;  // the bits read after the form bits (value, 13-bit code or pattern); 0 else
  int32_t bits;  // bits the entry took, its change bit included
};

struct Record {
  Section section = Section::Walls;
  RecordKind kind = RecordKind::Stop;
  int64_t bitOffset = 0;           // first bit of the record
  int32_t bits = 0;                // bits the record took
  int32_t netIndex = 0;            // NETINDEX_STOP for a stop code
  int32_t fieldCount = -1;         // n of a record with a field list; -1 for none
  std::vector<FieldEntry> fields;  // the changed fields, in table order
};

enum class ErrorKind : uint8_t {
  Truncated,              // the data ends inside a record
  MissingStopCode,        // the data ends where a net index or stop code should begin
  IndexBeyondLimit,       // a net index that the section does not cover
  FieldCountBeyondTable,  // a field count above the section's table
  ActorListFull,          // the parser would need more than MAXNETACTORS actor entries
  TrailingData,           // data after the final stop code and its padding (an error on request)
  TooLong,                // more bytes than the largest world update (MAXUPDATEBYTES)
};

// Short names for scripts: "truncated", "missing-stop-code", ...
const char* ErrorKindName(ErrorKind kind);

struct DecodeError {
  ErrorKind kind;
  int64_t bitOffset;  // where the offending item begins
  std::string message;
};

// The field table of a section.
std::span<const NetField> FieldTable(Section section);

// Short lower-case names: "walls", "sectors", "actors"; "wall", "sector", "actor".
const char* SectionName(Section section);
const char* RecordNoun(Section section);

// "stop", "delta", "new", "forced", "removal", "ignored".
const char* RecordKindName(RecordKind kind);

// Decodes one record (or stop code) at a time, reusing the caller's Record.
class UpdateDecoder {
 public:
  UpdateDecoder(std::span<const uint8_t> bytes, const Limits& limits);

  // Decodes the next record or stop code. Returns false after the third stop code and at the
  // first fault; error() tells which.
  bool Next(Record& record);

  const std::optional<DecodeError>& error() const { return error_; }
  bool finished() const { return finished_; }
  int64_t position() const { return reader_.position(); }
  int64_t endBit() const { return reader_.end(); }

 private:
  // The things a read can expect, for the truncation message.
  enum class Expect : uint8_t {
    FieldCount,
    RemovalBit,
    DeltaBit,
    ChangeBit,
    ZeroBit,
    Value,
    FloatFormBit,
    FloatSmall,
    FloatFull,
  };

  bool Take(int bits, Expect expect, int32_t row, uint32_t& value);
  bool Fail(ErrorKind kind, int64_t bitOffset, std::string message);
  bool ReadFields(Record& record, int32_t fieldCount);
  bool TakeFieldCount(int32_t index, uint32_t& fieldCount);
  bool NextWallOrSector(Record& record, int32_t index);
  bool NextActor(Record& record, int32_t index);
  std::string Describe(Expect expect, int32_t row) const;

  BitReader reader_;
  Limits limits_;
  Section section_ = Section::Walls;
  bool finished_ = false;
  std::optional<DecodeError> error_;

  // The record being decoded, for messages.
  int32_t currentIndex_ = 0;

  // Wall and sector sections: the lowest index not produced yet.
  int32_t next_ = 0;

  // Actor section: the parser's position in the older list and the length of the list it builds.
  int32_t fromPosition_ = 0;
  int32_t resultCount_ = 0;
};

// How a stream ended: after its final stop code or at its first fault.
struct StreamEnd {
  int64_t fileBits = 0;
  int64_t endBit = 0;     // the bit after the last decoded item
  bool finished = false;  // the final stop code was read
  std::optional<DecodeError> error;
  // After the final stop code: the padding, which runs to the end of the byte that holds the
  // stream's last bit (a writer's buffer holds (endBit >> 3) + 1 bytes), and the bytes after it.
  int64_t paddingBits = 0;
  int64_t paddingOnes = 0;  // padding bits that are set
  int64_t trailingBytes = 0;
};

// Decodes `bytes` one record at a time, handing each record (stop codes included) to `visit` in
// stream order, and keeps none of them: the memory it takes does not depend on the input.
StreamEnd DecodeStream(std::span<const uint8_t> bytes, const Limits& limits,
                       const std::function<void(const Record&)>& visit);

}  // namespace dissect
