// Writes the seed corpora of the fuzz targets, deterministically, or checks that a corpus
// folder holds exactly what it would write.
//
//   skelvin_fuzz_seeds write <corpus-folder>
//   skelvin_fuzz_seeds check <corpus-folder>
//
// The parse seeds are the ten updates of skelvin's scenario (parsed against the captured world,
// which is the scenario's first snapshot) and handcrafted streams, one for each kind of bad
// input; the buffer and round-trip seeds are short programs in the targets' input formats
// (fuzz_input.h); the opener's seeds are records of delivery datagrams that the target seals,
// holds back and delivers late or again (fuzz_open.cpp).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/datagram.h>
#include "fuzz/fuzz_input.h"
#include "support/stream_builder.h"

namespace {

using fuzzing::BufferOp;
using fuzzing::EditTarget;
using fuzzing::InputWriter;
using fuzzing::TypedKind;
using Bytes = std::vector<uint8_t>;

// target name -> seed name -> content
using Corpus = std::map<std::string, std::map<std::string, Bytes>>;

// Lays out a fuzz_parse_update input: five selector bytes in a fixed order, then the raw update
// stream. The order is part of the target's input format, so a selector added or moved here shifts
// the meaning of the bytes after it. worked_example_cursize_cut, for instance, starts 0, 0,
// kShort, 2, 3 and then carries the stream.
Bytes ParseSeed(uint8_t walls, uint8_t sectors, uint8_t baseline, uint8_t parameter,
                const Bytes& stream, uint8_t cursizeCut = 0) {
  return InputWriter{}
      .Byte(walls)
      .Byte(sectors)
      .Byte(baseline)
      .Byte(parameter)
      .Byte(cursizeCut)
      .Bytes(stream)
      .bytes;
}

// Short names for the third selector byte of ParseSeed, which picks the baseline;
// kCapturedParameter is the fourth byte that goes with kCaptured.
constexpr uint8_t kCaptured = fuzzing::PARSE_SELECT_CAPTURED;
constexpr uint8_t kCapturedParameter = fuzzing::PARSE_CAPTURED_PARAMETER;
constexpr uint8_t kReset = fuzzing::PARSE_SELECT_RESET;
constexpr uint8_t kNullFrom = fuzzing::PARSE_SELECT_NULL_FROM;
constexpr uint8_t kBadCount = fuzzing::PARSE_SELECT_BAD_COUNT;
constexpr uint8_t kShort = fuzzing::PARSE_SELECT_SHORT;

// Runs skelvin's scenario with its console output discarded, and writes the update of each of
// its ten pairs of snapshots.
void AddScenarioSeeds(Corpus& corpus) {
  // Has to come before the loop, which reads the snapshots that the run leaves in snapshotBank.
  Scenario_RunQuietly();
  std::vector<uint8_t> bytes(MAXUPDATEBYTES);
  for (const auto& [from, to] : scenarioPairs) {
    // The array is shared by the ten pairs, so it is cleared each time: an update's bytes then
    // cannot depend on what the previous pair left there, such as in unused bits of a last, partly
    // filled byte.
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
    NetBuffer buffer;
    NetBuffer_Init(&buffer, bytes.data(), MAXUPDATEBYTES);
    Net_WriteWorldUpdate(&buffer, &snapshotBank[from], &snapshotBank[to]);
    // Keeps the bytes up to cursize and drops the rest of the MAXUPDATEBYTES array, so the seed is
    // as short as the update itself.
    const Bytes update(bytes.begin(), bytes.begin() + buffer.cursize);
    // The pair's bank indexes make the name, as in scenario_0_1 for a pair (0, 1). Two equal pairs
    // would share a name, and the later would replace the earlier.
    corpus["fuzz_parse_update"]["scenario_" + std::to_string(from) + "_" + std::to_string(to)] =
        ParseSeed(fuzzing::COUNT_ZERO, fuzzing::COUNT_ZERO, kCaptured, kCapturedParameter, update);
  }
}

// The worked example: wall 0 from y = 7, point2 = 0 to y = 0, point2 = 3; no sector change;
// actor 1 removed, actor 2 new with t_data_0 = 1000.
Stream WorkedExample(bool withLastStop = true) {
  Stream s;
  // Wall record: index 0 in 17 bits, then a count of 3 fields in 8. Bits go in lowest first, so
  // field 0 has flag 0 (unchanged), 0b01 means changed and now zero (y = 0), and 0b11 means
  // changed and not zero, with the 16-bit value 3 following for point2.
  s.Bits(0, 17).Bits(3, 8).Bits(0, 1).Bits(0b01, 2).Bits(0b11, 2).Bits(3, 16);
  // The first stop code ends the walls, the second ends a sector section that holds no records.
  s.Stop().Stop();
  s.RemovedActor(1);
  // Actor 2: a 0 bit for not removed, a 1 bit for changed, a count of one field, then 0b11
  // (changed, not zero) and the 32-bit value 1000.
  s.Bits(2, 17).Bits(0, 1).Bits(1, 1).Bits(1, 8).Bits(0b11, 2).Bits(1000, 32);
  // Without this stop code the actor section has no end, and a reader runs out of bytes while it
  // looks for the next index; missing_stop_code is built that way.
  if (withLastStop) {
    s.Stop();
  }
  return s;
}

// A length beyond the end gives back the whole input, because std::min keeps the end iterator
// inside the vector.
Bytes Cut(const Bytes& bytes, size_t length) {
  return Bytes(bytes.begin(), bytes.begin() + std::min(length, bytes.size()));
}

// Each stream holds the wall, sector and actor sections in that order, each closed by its own stop
// code. A seed for one kind of bad input keeps the rest of its stream well formed, so that the
// parser gets as far as the fault the seed is named for.
void AddParseSeeds(Corpus& corpus) {
  // AddScenarioSeeds fills the same map entry, so a name used here must not start like its
  // scenario_ names, or one seed would overwrite the other.
  auto& seeds = corpus["fuzz_parse_update"];
  const Bytes example = WorkedExample().Done();
  seeds["worked_example"] = ParseSeed(0, 0, kShort, 2, example);
  // The stream keeps its full length here and just the cut selector differs from worked_example,
  // whereas truncated_wall_record takes the bytes themselves away.
  seeds["worked_example_cursize_cut"] = ParseSeed(0, 0, kShort, 2, example, 3);
  // Three stop codes, one for each section, make the shortest complete update.
  seeds["empty_update"] = ParseSeed(0, 0, kReset, 0, Stream().Stop().Stop().Stop().Done());
  // Three bytes are 24 bits: the 17-bit wall index and 7 of the 8 bits of the field count, so the
  // input ends in the middle of the count.
  seeds["truncated_wall_record"] = ParseSeed(0, 0, kShort, 2, Cut(example, 3));
  seeds["missing_stop_code"] = ParseSeed(0, 0, kShort, 2, WorkedExample(false).Done());
  // MAXNETACTORS is one more than the highest index an actor may have, the nearest bad value.
  seeds["actor_index_beyond_limit"] =
      ParseSeed(0, 0, kShort, 8, Stream().Stop().Stop().UnchangedActor(MAXNETACTORS).Stop().Done());
  // Apart from its index the record is sound: one field, flagged as unchanged.
  seeds["wall_index_beyond_count"] = ParseSeed(
      0, 0, kShort, 0, Stream().Bits(5, 17).Bits(1, 8).Bits(0, 1).Stop().Stop().Stop().Done());
  // With a count of -1 no index is in range, so the record uses 0, the lowest, which a count of
  // one or more would accept.
  seeds["wall_count_negative"] =
      ParseSeed(fuzzing::COUNT_MINUS_1, 0, kShort, 0,
                Stream().Bits(0, 17).Bits(1, 8).Bits(0, 1).Stop().Stop().Stop().Done());
  // The counterpart of the seeds with bad indexes: the highest wall and the highest sector that
  // the limits allow, each with its first field changed to zero (0b01), so no value bits follow.
  seeds["wall_count_at_limit"] = ParseSeed(fuzzing::COUNT_LIMIT, fuzzing::COUNT_LIMIT, kShort, 0,
                                           Stream()
                                               .Bits(MAXWALLS - 1, 17)
                                               .Bits(1, 8)
                                               .Bits(0b01, 2)
                                               .Stop()
                                               .Bits(MAXSECTORS - 1, 17)
                                               .Bits(1, 8)
                                               .Bits(0b01, 2)
                                               .Stop()
                                               .Stop()
                                               .Done());
  // The count is one more than the table has rows. No field flags follow it, since the count alone
  // makes the record bad; what comes next is the stop code.
  seeds["wall_field_count_beyond_table"] =
      ParseSeed(2, 0, kShort, 0,
                Stream().Bits(1, 17).Bits(NET_WALL_FIELD_COUNT + 1, 8).Stop().Stop().Stop().Done());
  seeds["sector_field_count_beyond_table"] = ParseSeed(
      0, 2, kShort, 0,
      Stream().Stop().Bits(1, 17).Bits(NET_SECTOR_FIELD_COUNT + 1, 8).Stop().Stop().Done());
  // The bits 0 and 1 ahead of the count say not removed and changed. Without them the reader would
  // not come to the field count.
  seeds["actor_field_count_beyond_table"] = ParseSeed(0, 0, kShort, 4,
                                                      Stream()
                                                          .Stop()
                                                          .Stop()
                                                          .Bits(1, 17)
                                                          .Bits(0, 1)
                                                          .Bits(1, 1)
                                                          .Bits(NET_ACTOR_FIELD_COUNT + 1, 8)
                                                          .Stop()
                                                          .Done());
  // Wall 3 and then wall 1, each a valid record with one unchanged field, so their order is the
  // one thing wrong.
  seeds["wall_indexes_not_ascending"] = ParseSeed(6, 0, kShort, 0,
                                                  Stream()
                                                      .Bits(3, 17)
                                                      .Bits(1, 8)
                                                      .Bits(0, 1)
                                                      .Bits(1, 17)
                                                      .Bits(1, 8)
                                                      .Bits(0, 1)
                                                      .Stop()
                                                      .Stop()
                                                      .Stop()
                                                      .Done());
  seeds["actor_indexes_not_ascending"] = ParseSeed(
      0, 0, kShort, 10, Stream().Stop().Stop().UnchangedActor(5).UnchangedActor(2).Stop().Done());
  // The record for the last index comes first, so the older entries ahead of it are copied into
  // the new list before it. The step back to 0 then asks for one more place than the list has.
  seeds["actor_list_overflow"] = ParseSeed(
      0, 0, kCaptured, kCapturedParameter,
      Stream().Stop().Stop().UnchangedActor(MAXNETACTORS - 1).UnchangedActor(0).Stop().Done());
  // With no older list the actors are new. Actor 1 announces 65 fields: two runs of 32 zero bits
  // leave rows 0 to 63 unchanged, the next bit marks row 64 (kRowExtAlpha) as changed, 0b11 says
  // that it is not zero and comes as a full float, and 0x3f000000 is 0.5.
  seeds["null_from_new_actors"] = ParseSeed(0, 0, kNullFrom, 0,
                                            Stream()
                                                .Stop()
                                                .Stop()
                                                .UnchangedActor(0)
                                                .Bits(1, 17)
                                                .Bits(0, 1)
                                                .Bits(1, 1)
                                                .Bits(65, 8)
                                                .Bits(0, 32)
                                                .Bits(0, 32)
                                                .Bits(1, 1)
                                                .Bits(0b11, 2)
                                                .Bits(0x3f000000, 32)
                                                .Stop()
                                                .Done());
  // Records of the actor section that append more entries than the list holds, while the
  // unchanged entries before a record are copied and after the stop code.
  seeds["actor_list_overflow_in_copies"] = ParseSeed(0, 0, kCaptured, kCapturedParameter,
                                                     Stream()
                                                         .Stop()
                                                         .Stop()
                                                         .UnchangedActor(5)
                                                         .UnchangedActor(0)
                                                         .UnchangedActor(0)
                                                         .UnchangedActor(MAXNETACTORS - 1)
                                                         .Stop()
                                                         .Done());
  // Here the records themselves still fit. Record 0 after record 5 takes an extra place, so the
  // list runs out later, while the remaining older entries are copied after the stop code.
  seeds["actor_list_overflow_at_end"] =
      ParseSeed(0, 0, kCaptured, kCapturedParameter,
                Stream().Stop().Stop().UnchangedActor(5).UnchangedActor(0).Stop().Done());
  // Single records for the record readers: a 2-bit kind, a net index (some at or beyond the
  // limits), then the rest of the record.
  seeds["single_records"] = ParseSeed(0, 0, fuzzing::PARSE_SELECT_RECORDS, 0,
                                      Stream()
                                          .Bits(0, 2)
                                          .Bits(3, 17)
                                          .Bits(1, 8)
                                          .Bits(0b11, 2)
                                          .Bits(-5, 32)
                                          .Bits(0, 2)
                                          .Bits(MAXWALLS + 2, 17)
                                          .Bits(0, 8)
                                          .Bits(1, 2)
                                          .Bits(5, 17)
                                          .Bits(NET_SECTOR_FIELD_COUNT + 1, 8)
                                          .Bits(1, 2)
                                          .Bits(MAXSECTORS, 17)
                                          .Bits(1, 8)
                                          .Bits(0, 1)
                                          .Bits(2, 2)
                                          .Bits(7, 17)
                                          .Bits(1, 1)
                                          .Bits(2, 2)
                                          .Bits(MAXNETACTORS + 3, 17)
                                          .Bits(0, 2)
                                          .Bits(3, 2)
                                          .Bits(2, 17)
                                          .Bits(0b10, 2)
                                          .Bits(NET_ACTOR_FIELD_COUNT + 1, 8)
                                          .Bits(2, 2)
                                          .Bits(1, 17)
                                          .Bits(0b10, 2)
                                          .Bits(1, 8)
                                          .Bits(0b11, 2)
                                          .Bits(1000, 32)
                                          .Done());
  seeds["bad_from_count"] =
      ParseSeed(0, 0, kBadCount, 1, Stream().Stop().Stop().RemovedActor(3).Stop().Done());
}

// Returns the writer it was given, so an operation's arguments can be chained on in the order the
// target reads them. The bytes carry no separators: one argument too few or too many makes the
// target take the following bytes for something else.
InputWriter& Op(InputWriter& in, BufferOp op) {
  return in.Byte(static_cast<uint8_t>(op));
}

// A PickCursor argument that lands on `bits` exactly (a uniform pick inside the buffer).
InputWriter& CursorInside(InputWriter& in, uint16_t bits) {
  // The first two bytes choose the kind of pick, the last two give the bit position. Seeds that
  // want a cursor outside the buffer write other selector bytes by hand, as past_the_ends does.
  return in.Byte(5).Byte(0).U16(bits);
}

// A PickBitCount argument for 0 to 33 bits.
InputWriter& Count(InputWriter& in, uint8_t bits) {
  // Plain counts stand for themselves. The odd ones, such as -1 or 64, have codes from 200 up,
  // which bit_counts_and_raw_bits writes directly.
  return in.Byte(bits);
}

// Each block builds one program: a selector for the buffer size, the buffer's first content, then
// operations that run to the end of the input. The content must be exactly as long as the selector
// says, or the first operations would be taken for content.
void AddBufferSeeds(Corpus& corpus) {
  auto& seeds = corpus["fuzz_buffer"];
  {
    // The packing example over a buffer of AA bytes, read back and on past the written bits.
    InputWriter in;
    in.Byte(16);
    for (int i = 0; i < 16; ++i) {
      in.Byte(0xaa);
    }
    // The inner call runs first, so the bytes come out as operation, value, count. The three
    // writes take 3 + 10 + 17 = 30 bits.
    Count(Op(in, BufferOp::WriteBits).I32(5), 3);
    Count(Op(in, BufferOp::WriteBits).I32(0x2b5), 10);
    Count(Op(in, BufferOp::WriteBits).I32(0x1ffff), 17);
    CursorInside(Op(in, BufferOp::Rewind), 0);
    // The first three reads repeat the widths that were written; the two single bits are bits 30
    // and 31, which no write touched and which still hold the old content.
    for (const uint8_t bits : {3, 10, 17, 1, 1}) {
      // A read has one more byte after its count: 0 leaves the count as it is, 1 adds 65536 to it.
      Count(Op(in, BufferOp::ReadBits), bits).Byte(0);
    }
    // Looks at the first three bits again, which hold the 5 written at the start.
    CursorInside(Op(in, BufferOp::PeekBits), 0).Byte(3);
    seeds["packing_example"] = in.bytes;
  }
  {
    // Every typed writer in and out of its range, read back, and read past the end.
    InputWriter in;
    in.Byte(39);
    for (int i = 0; i < 39; ++i) {
      // Wraps modulo 256, as with i = 7, where 259 becomes 3. The factor is odd, so the 39 bytes
      // all differ and a read from the wrong place shows.
      in.Byte(static_cast<uint8_t>(i * 37));
    }
    for (uint8_t kind = 0; kind < static_cast<uint8_t>(TypedKind::Count); ++kind) {
      // -1 is in range for signed kinds only, 300 needs more than 8 bits and 65536 more than 16,
      // so a kind of 8 or 16 bits gets values that it has to cut.
      Op(in, BufferOp::WriteTyped).Byte(kind).Byte(0).I32(-1);
      Op(in, BufferOp::WriteTyped).Byte(kind).Byte(0).I32(300);
      Op(in, BufferOp::WriteTyped).Byte(kind).Byte(0).I32(65536);
    }
    CursorInside(Op(in, BufferOp::Rewind), 0);
    // Three values of each kind were written in a row, but the reads go through the kinds in turn,
    // so bytes are also read as another kind than wrote them. The fourth round asks for more than
    // the writes supplied.
    for (int round = 0; round < 4; ++round) {
      for (uint8_t kind = 0; kind < static_cast<uint8_t>(TypedKind::Count); ++kind) {
        Op(in, BufferOp::ReadTyped).Byte(kind);
      }
    }
    seeds["typed_values"] = in.bytes;
  }
  {
    // Strings: a short one, a null one, an overlong one, read back; then a run of bytes.
    InputWriter in;
    in.Byte(200 + 20);  // 1280 bytes, all zero
    for (int i = 0; i < 1280; ++i) {
      in.Byte(0);
    }
    Op(in, BufferOp::WriteString).U16(3).Byte('a').Byte('b').Byte('c');
    // The length 0xffff stands for the null string, so no characters follow it.
    Op(in, BufferOp::WriteString).U16(0xffff);
    Op(in, BufferOp::WriteString).U16(1100);
    for (int i = 0; i < 1100; ++i) {
      // Runs through A to Z and sets the top bit of each seventh character: i = 0 gives 0xc1, i =
      // 1 gives 0x42. The result is never 0, so nothing ends the string before its 1100 characters
      // are over.
      in.Byte(static_cast<uint8_t>(0x41 + i % 26 + (i % 7 == 0 ? 0x80 : 0)));
    }
    CursorInside(Op(in, BufferOp::Rewind), 0);
    Op(in, BufferOp::ReadString);
    Op(in, BufferOp::ReadString);
    Op(in, BufferOp::ReadString);
    // One read more than there were strings, so it starts wherever the overlong one left the
    // cursor.
    Op(in, BufferOp::ReadString);
    Op(in, BufferOp::ReadData).U16(40);
    // The run has a length of its own, so the 0 at its end is data like the rest, as are the bytes
    // with the top bit set.
    Op(in, BufferOp::WriteData).U16(5).Byte(1).Byte(2).Byte(0xff).Byte(0x80).Byte(0);
    seeds["strings_and_runs"] = in.bytes;
  }
  {
    // A 4-byte buffer written past its end, read from a negative cursor and past maxsize, and
    // peeked at far away.
    InputWriter in;
    in.Byte(4).Byte(1).Byte(2).Byte(3).Byte(4);
    // The first write of 32 bits fills the 4 bytes exactly; the second and third have no room at
    // all.
    for (int i = 0; i < 3; ++i) {
      Count(Op(in, BufferOp::WriteBits).I32(-1), 32);
    }
    Op(in, BufferOp::Rewind).Byte(2).Byte(7);  // a little before the buffer
    // The first read starts ahead of the buffer, and the second goes on from where the first left
    // the cursor.
    Count(Op(in, BufferOp::ReadBits), 32).Byte(0);
    Count(Op(in, BufferOp::ReadBits), 32).Byte(0);
    Op(in, BufferOp::SetCursize).Byte(1).Byte(0);  // cursize = maxsize
    Op(in, BufferOp::Rewind).Byte(3).Byte(0);      // near INT32_MAX
    Count(Op(in, BufferOp::WriteBits).I32(0x1234), 20);
    Count(Op(in, BufferOp::ReadBits), 20).Byte(0);
    Op(in, BufferOp::PeekBits).Byte(4).Byte(0).Byte(32);  // near INT32_MIN
    Op(in, BufferOp::ReadTyped).Byte(0);
    seeds["past_the_ends"] = in.bytes;
  }
  {
    // Bit counts the buffer cuts or ignores, and the raw bit operations.
    InputWriter in;
    in.Byte(8);
    for (int i = 0; i < 8; ++i) {
      in.Byte(0xf0);
    }
    Op(in, BufferOp::WriteBits).I32(0x12345678).Byte(204);  // 33 bits
    Op(in, BufferOp::WriteBits).I32(0x7f).Byte(200);        // -1 bits
    Op(in, BufferOp::WriteBits).I32(0x7f).Byte(203);        // 64 bits
    Op(in, BufferOp::ReadBits).Byte(204).Byte(1);           // 33 bits, plus 65536
    // Put and get name the same place and the same 13 bits, so the value comes straight back; in
    // 13 bits -5 is 0x1ffb.
    Op(in, BufferOp::RawPutBits).I32(-5).U16(3).Byte(13);
    Op(in, BufferOp::RawGetBits).U16(3).Byte(13);
    Op(in, BufferOp::RawGetBits).U16(0).Byte(40);
    Op(in, BufferOp::RawBit).Byte(2).U16(9);
    Op(in, BufferOp::RawBit).Byte(1).U16(9);
    Op(in, BufferOp::Init);
    Op(in, BufferOp::ReadTyped).Byte(4);
    seeds["bit_counts_and_raw_bits"] = in.bytes;
  }
  {
    // 32-bit writes and reads around the last whole-word store and load of a 24-byte buffer.
    InputWriter in;
    in.Byte(24);
    for (int i = 0; i < 24; ++i) {
      in.Byte(static_cast<uint8_t>(0x11 * i));
    }
    // The deltas lie on both sides of the edge, so that both the whole-word path and the one for
    // the last bytes get used. They travel as a single byte, -9 as 247.
    for (const int8_t delta : {-9, -1, 0, 3, 7, 31}) {
      Op(in, BufferOp::Rewind).Byte(7).Byte(static_cast<uint8_t>(delta));
      Count(Op(in, BufferOp::WriteBits).I32(static_cast<int32_t>(0xdeadbeef)), 32);
      Op(in, BufferOp::Rewind).Byte(8).Byte(static_cast<uint8_t>(delta));
      Count(Op(in, BufferOp::ReadBits), 32).Byte(0);
      // Follows the read without a rewind, so this write starts at whatever position the read
      // reached.
      Count(Op(in, BufferOp::WriteBits).I32(0x2b5), 29);
    }
    seeds["word_edges"] = in.bytes;
  }
}

// Turns a word into the one-byte code that selects it, the table's base plus its index. A word
// missing from the table stops the generator, so an edit of the table cannot quietly turn a seed
// into a different one.
uint8_t SpecialWord(uint32_t word) {
  for (size_t i = 0; i < std::size(fuzzing::EDIT_SPECIAL_WORDS); ++i) {
    if (fuzzing::EDIT_SPECIAL_WORDS[i] == word) {
      return static_cast<uint8_t>(fuzzing::EDIT_VALUE_SPECIAL + i);
    }
  }
  std::fprintf(stderr, "no special word %08x\n", word);
  std::abort();
}

// Builds a fuzz_round_trip input: the constructor writes the header, and each chained call appends
// one edit. The edits are not checked here, so an index or row has to suit the lists chosen in the
// constructor.
struct RoundTripSeed {
  InputWriter in;
  // Fixed by the constructor, because it sets the width of the index in each later edit: two bytes
  // for the whole capture, one for short lists.
  bool whole = false;

  // Short lists of the given lengths (no older list: NullFrom), or the whole capture; `options`
  // are ROUND_TRIP_RECORD_WRITERS and ROUND_TRIP_TIGHT_BUFFER.
  RoundTripSeed(uint8_t walls, uint8_t sectors, fuzzing::RoundTripLists lists, uint8_t fromLength,
                uint8_t toLength, uint8_t options = 0)
      : whole(lists == fuzzing::RoundTripLists::Whole) {
    in.Byte(walls).Byte(sectors);
    switch (lists) {
      case fuzzing::RoundTripLists::Whole:
        in.Byte(fuzzing::ROUND_TRIP_SELECT_SHORT | options)
            .Byte(fuzzing::ROUND_TRIP_WHOLE_FROM)
            .Byte(fuzzing::ROUND_TRIP_WHOLE_TO);
        // Leaves before the length byte at the end, since the byte for the newer list is already
        // written. The two length arguments have no effect in this case.
        return;
      case fuzzing::RoundTripLists::NullFrom:
        in.Byte(fuzzing::ROUND_TRIP_SELECT_NULL_FROM | options).Byte(fromLength);
        break;
      case fuzzing::RoundTripLists::Short:
        in.Byte(fuzzing::ROUND_TRIP_SELECT_SHORT | options).Byte(fromLength);
        break;
    }
    // 0 stands for the same length as the older list. Lengths 8 and 8 write 0, while 12 and 4
    // write ROUND_TRIP_OWN_TO_LENGTH + 4.
    in.Byte(toLength == fromLength ? 0 : fuzzing::ROUND_TRIP_OWN_TO_LENGTH + toLength);
  }
  // Writes an edit up to its row and leaves out the value, so it is not complete by itself: Raw
  // and Special add what is missing. With beforeFrom, a seed can give the older snapshot one value
  // and then the newer another.
  RoundTripSeed& Edit(EditTarget target, bool beforeFrom, uint16_t index, uint8_t row) {
    in.Byte(static_cast<uint8_t>(static_cast<uint8_t>(target) |
                                 (beforeFrom ? fuzzing::EDIT_BEFORE_FROM : 0)));
    if (whole) {
      in.U16(index);
    } else {
      // Short lists have one byte for the index, so it must stay below 256; a larger one would
      // wrap and edit another record.
      in.Byte(static_cast<uint8_t>(index));
    }
    in.Byte(row);
    return *this;
  }
  RoundTripSeed& Raw(EditTarget target, bool beforeFrom, uint16_t index, uint8_t row,
                     uint32_t word) {
    Edit(target, beforeFrom, index, row);
    // The marker says that a full 32-bit word follows. Special needs just one byte, as its code is
    // marker and value at once.
    in.Byte(fuzzing::EDIT_VALUE_RAW).U32(word);
    return *this;
  }
  RoundTripSeed& Special(EditTarget target, bool beforeFrom, uint16_t index, uint8_t row,
                         uint32_t word) {
    Edit(target, beforeFrom, index, row);
    in.Byte(SpecialWord(word));
    return *this;
  }
  // Gives the newer snapshot's record a net index that the writer refuses, made from `word`.
  RoundTripSeed& RefusedIndex(EditTarget target, uint16_t index, uint32_t word) {
    in.Byte(static_cast<uint8_t>(static_cast<uint8_t>(target) | fuzzing::EDIT_NET_INDEX));
    if (whole) {
      in.U16(index);
    } else {
      in.Byte(static_cast<uint8_t>(index));
    }
    // Keeps the layout of Edit followed by Raw. The row byte is 0 because the edit goes to the net
    // index and not to a field.
    in.Byte(0).Byte(fuzzing::EDIT_VALUE_RAW).U32(word);
    return *this;
  }
  RoundTripSeed& State(bool beforeFrom, uint16_t index, fuzzing::SlotState state) {
    // The state takes the place of the row, since an edit of a slot's state names no field.
    return Raw(EditTarget::SlotState, beforeFrom, index, static_cast<uint8_t>(state), 7);
  }
};

// Rows of the actor field table that hold floats. The numbers have to follow that table, and the
// stream of null_from_new_actors relies on row 64 as well.
constexpr uint8_t kRowExtAlpha = 64;
constexpr uint8_t kRowSmoothDuration = 65;

void AddRoundTripSeeds(Corpus& corpus) {
  auto& seeds = corpus["fuzz_round_trip"];
  constexpr auto kShortLists = fuzzing::RoundTripLists::Short;
  constexpr auto kNullLists = fuzzing::RoundTripLists::NullFrom;
  constexpr auto kWholeLists = fuzzing::RoundTripLists::Whole;
  seeds["nothing_changed"] = RoundTripSeed(0, 0, kShortLists, 8, 8).in.bytes;
  // Wall 4 goes from a value that is not zero to zero in row 16: the edit flagged for the older
  // snapshot writes 0xffff8001, the next one clears it. The remaining edits try extreme words,
  // such as 0x80000000, the lowest 32-bit integer.
  seeds["walls_and_sectors"] = RoundTripSeed(5, 3, kShortLists, 4, 4)
                                   .Raw(EditTarget::Wall, false, 2, 1, 7)
                                   .Raw(EditTarget::Wall, true, 4, 16, 0xffff8001u)
                                   .Special(EditTarget::Wall, false, 4, 16, 0)
                                   .Special(EditTarget::Wall, false, 5, 8, 0xffffffffu)
                                   .Raw(EditTarget::Sector, false, 0, 2, 0x80000000u)
                                   .Special(EditTarget::Sector, false, 3, 22, 0x00010000u)
                                   .in.bytes;
  // As floats the words are -0.0, NaN, 4095, -4096, minus infinity and 0.5. Slot 5 goes from 0 to
  // -0.0, which compare equal as floats but differ as bits, so a comparison by value and one by
  // word give different answers.
  seeds["float_fields"] =
      RoundTripSeed(0, 0, kShortLists, 6, 6)
          .Special(EditTarget::SlotField, false, 0, kRowExtAlpha, 0x80000000u)
          .Special(EditTarget::SlotField, false, 1, kRowExtAlpha, 0x7fc00000u)
          .Special(EditTarget::SlotField, false, 2, kRowExtAlpha, 0x457ff000u)
          .Special(EditTarget::SlotField, false, 4, kRowExtAlpha, 0xc5800000u)
          .Special(EditTarget::SlotField, true, 5, kRowSmoothDuration, 0)
          .Special(EditTarget::SlotField, false, 5, kRowSmoothDuration, 0x80000000u)
          .Special(EditTarget::SlotField, false, 1, kRowSmoothDuration, 0xff800000u)
          .Special(EditTarget::SlotField, false, 2, kRowSmoothDuration, 0x3f000000u)
          .in.bytes;
  // Words whose upper bits do not survive in a narrow field, or whose top bit may be taken for a
  // sign: 0xffffff80 is -128 in a signed 8-bit field, while 0x000000ff must stay 255 in an
  // unsigned one.
  seeds["narrow_fields_with_sign_bits"] =
      RoundTripSeed(0, 0, kShortLists, 3, 3)
          .Special(EditTarget::SlotField, false, 0, 19, 0xffffffffu)  // picnum, 16 bits
          .Special(EditTarget::SlotField, false, 0, 35, 0xffffff80u)  // spr_shade, 8 bits
          .Special(EditTarget::SlotField, false, 1, 33, 0x00008000u)  // spr_cstat, unsigned
          .Special(EditTarget::SlotField, false, 1, 36, 0x000000ffu)  // spr_pal, unsigned
          .Special(EditTarget::SlotField, false, 2, 0, 0x80000000u)   // t_data_0, 32 bits
          .Special(EditTarget::SlotField, false, 2, 68, 0x00010000u)  // sm_mdsmooth to zero
          .in.bytes;
  // Slot 3 is live in the older snapshot and free in the newer, which makes it a removal.
  seeds["slots_freed_and_filled"] = RoundTripSeed(0, 0, kShortLists, 12, 12)
                                        .State(false, 0, fuzzing::SlotState::Free)
                                        .State(true, 3, fuzzing::SlotState::Live)
                                        .State(false, 3, fuzzing::SlotState::Free)
                                        .State(false, 7, fuzzing::SlotState::Live)
                                        .State(false, 9, fuzzing::SlotState::Cleared)
                                        .State(false, 10, fuzzing::SlotState::CopyOfNext)
                                        .in.bytes;
  // Slots 4 to 11 exist just in the older list, so they have to come out as removals, next to slot
  // 1, which is freed within the newer list.
  seeds["newer_list_shorter"] = RoundTripSeed(1, 1, kShortLists, 12, 4)
                                    .State(false, 1, fuzzing::SlotState::Free)
                                    .Raw(EditTarget::SlotField, false, 2, 30, 12345)
                                    .in.bytes;
  // The reverse case: slots 4 to 11 are new, except for slot 8, which is free and so has nothing
  // to send.
  seeds["newer_list_longer"] = RoundTripSeed(1, 1, kShortLists, 4, 12)
                                   .State(false, 8, fuzzing::SlotState::Free)
                                   .Raw(EditTarget::SlotField, true, 2, 30, 12345)
                                   .in.bytes;
  seeds["no_older_list"] = RoundTripSeed(2, 0, kNullLists, 0, 6)
                               .State(false, 2, fuzzing::SlotState::Cleared)
                               .Special(EditTarget::SlotField, false, 3, kRowExtAlpha, 0x80000000u)
                               .in.bytes;
  seeds["record_writers"] =
      RoundTripSeed(4, 3, kShortLists, 5, 5, fuzzing::ROUND_TRIP_RECORD_WRITERS)
          .Raw(EditTarget::Wall, false, 1, 0, 0x12345678u)
          .Special(EditTarget::Wall, true, 4, 16, 0)
          .Raw(EditTarget::Sector, false, 3, 22, 77)
          .Raw(EditTarget::SlotField, false, 2, 40, 9)
          .in.bytes;
  seeds["record_writers_no_older_list"] =
      RoundTripSeed(1, 1, kNullLists, 0, 3, fuzzing::ROUND_TRIP_RECORD_WRITERS)
          .Raw(EditTarget::Sector, false, 1, 2, 5000)
          .in.bytes;
  // Record by record: removals of entries freed in the newer list and of those beyond it, a
  // delta and a refused net index.
  seeds["record_writers_newer_list_shorter"] =
      RoundTripSeed(1, 1, kShortLists, 12, 5, fuzzing::ROUND_TRIP_RECORD_WRITERS)
          .State(false, 1, fuzzing::SlotState::Free)
          .Raw(EditTarget::SlotField, false, 4, 30, 9)
          .RefusedIndex(EditTarget::SlotField, 0, 16384)
          .in.bytes;
  // The last records of the update are written where a longest record no longer fits.
  seeds["tight_buffer"] =
      RoundTripSeed(2, 2, kShortLists, 3, 6, fuzzing::ROUND_TRIP_TIGHT_BUFFER)
          .Raw(EditTarget::Wall, false, 2, 5, 0xfffe)
          .Special(EditTarget::SlotField, false, 5, kRowExtAlpha, 0x3f000000u)
          .Special(EditTarget::SlotField, false, 5, kRowSmoothDuration, 0x457ff000u)
          .in.bytes;
  // Slot 1 gets a changed field besides its refused index, so the refusal meets a record that has
  // something to send. With ten older slots and six newer ones, slot 8 is past the end of the
  // newer list.
  seeds["refused_net_indexes"] =
      RoundTripSeed(3, 3, kShortLists, 10, 6)
          .RefusedIndex(EditTarget::Wall, 1, 5)
          .RefusedIndex(EditTarget::Sector, 2, 0xffffffffu)
          .RefusedIndex(EditTarget::SlotField, 0, 16384)
          .RefusedIndex(EditTarget::SlotField, 1, 0xfffffff0u)
          .Raw(EditTarget::SlotField, false, 1, 30, 4)
          .RefusedIndex(EditTarget::SlotField, 3, 3)  // free: a removal
          .RefusedIndex(EditTarget::SlotField, 8, 8)  // beyond the newer list
          .in.bytes;
  // Wall 200 and sector 90 show what the large counts are for, and both still fit the one-byte
  // index of short lists.
  seeds["large_counts"] = RoundTripSeed(fuzzing::ROUND_TRIP_LARGE_COUNT,
                                        fuzzing::ROUND_TRIP_LARGE_COUNT + 2, kShortLists, 4, 4)
                              .Raw(EditTarget::Wall, false, 200, 3, 17)
                              .Raw(EditTarget::Sector, true, 90, 1, 2)
                              .in.bytes;
  // Needs the two-byte index, since 16000 does not fit in one. The slot's state is written ahead
  // of its field, because edits of one slot build on each other.
  seeds["whole_capture"] = RoundTripSeed(0, 0, kWholeLists, 0, 0)
                               .State(false, 16000, fuzzing::SlotState::Live)
                               .Raw(EditTarget::SlotField, false, 16000, 1, 99)
                               .State(false, 10, fuzzing::SlotState::Free)
                               .in.bytes;
}

// A record of fuzz_open (and the other datagram targets): flags, u16 length, the bytes.
void AppendRecord(Bytes& input, uint8_t flags, const Bytes& datagram) {
  // The length goes low byte first: 300 bytes are written as 0x2c, 0x01. A datagram over 65535
  // bytes would lose the top of its length, and the rest of the input would be split in the wrong
  // places.
  input.push_back(flags);
  input.push_back(static_cast<uint8_t>(datagram.size()));
  input.push_back(static_cast<uint8_t>(datagram.size() >> 8));
  input.insert(input.end(), datagram.begin(), datagram.end());
}

// Makes a clear report, which a record's flags may then have sealed. newest should be at least 1,
// because the block also uses newest - 1, which would wrap to the largest 32-bit value.
Bytes ReportDatagram(uint16_t sequence, uint32_t newest) {
  DatagramHeader header{DATAGRAM_REPORT, sequence, 7, 1};
  ReportBody report{};
  report.clientId = 1;
  report.newest = newest;
  report.blockCount = 1;
  report.blocks[0] = FragmentBlock{newest, newest - 1, 0, 12, {0x5A, 0x03}};
  // The size depends on the blocks in the report, so it is asked for after they are filled in.
  Bytes out(static_cast<size_t>(Datagram_ReportBytes(&report)));
  Datagram_WriteReport(out.data(), static_cast<int32_t>(out.size()), &header, &report);
  return out;
}

void AddOpenSeeds(Corpus& corpus) {
  auto& seeds = corpus["fuzz_open"];
  constexpr uint8_t kSeal = 4, kHold = 2, kLater = 8;
  // Puts the distance back into the upper four bits, so it can go up to 15: a distance of 3 gives
  // 0x38. The record needs no bytes of its own, as it delivers a datagram sealed earlier.
  auto later = [](uint8_t back) { return static_cast<uint8_t>(kLater | (back << 4)); };
  Bytes inOrder;
  for (uint16_t i = 0; i < 6; ++i) {
    // Sequences 65530 to 65535, the last ones a 16-bit number can hold.
    AppendRecord(inOrder, kSeal, ReportDatagram(65'530 + i, 100 + i));
  }
  seeds["in_order"] = inOrder;
  // Held back, then delivered late and out of order, then again (replays).
  Bytes reordered;
  for (uint16_t i = 0; i < 4; ++i) {
    AppendRecord(reordered, kSeal | kHold, ReportDatagram(i, 10 + i));
  }
  // Counted back from the newest, the sequences 0 to 3 arrive as 3, 1, 2, 0, and then 3 and 0 once
  // more.
  for (uint8_t back : {0, 2, 1, 3, 0, 3}) {
    AppendRecord(reordered, later(back), {});
  }
  seeds["reordered_and_replayed"] = reordered;
  // Across a key rotation (every 64): 70 in a row, the first ones held back until after it.
  Bytes rotation;
  for (uint16_t i = 0; i < 70; ++i) {
    AppendRecord(rotation, i < 3 ? kSeal | kHold : kSeal, ReportDatagram(i, 200 + i));
  }
  for (uint8_t back = 0; back < 3; ++back) {
    AppendRecord(rotation, later(back), {});  // the newest three, already opened: replays
  }
  seeds["rotation"] = rotation;
  // Raw bytes: a clear report, a short header, a sealed kind with a made-up tag.
  Bytes raw;
  const Bytes clear = ReportDatagram(5, 50);
  AppendRecord(raw, 0, clear);
  AppendRecord(raw, 0, Bytes(clear.begin(), clear.begin() + 20));
  // Works on a copy, because the clear report is used again below as a datagram to be sealed.
  Bytes forged = clear;
  forged[DATAGRAM_AT_KIND] |= 0x80;
  forged.insert(forged.end(), 16, 0xA5);
  AppendRecord(raw, 0, forged);
  AppendRecord(raw, kSeal, clear);
  seeds["raw"] = raw;
}

// Two of these functions add to fuzz_parse_update and the others have a target each. Their order
// does not affect the result, as the maps sort by name.
Corpus MakeCorpus() {
  Corpus corpus;
  AddOpenSeeds(corpus);
  AddScenarioSeeds(corpus);
  AddParseSeeds(corpus);
  AddBufferSeeds(corpus);
  AddRoundTripSeeds(corpus);
  return corpus;
}

// A file that cannot be opened reads as empty, so Check tests that it exists first and can tell a
// missing seed from a different one.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replaces seeds of the same name and leaves other files in place, so a seed that was renamed
// stays under its old name until someone deletes it; Check reports such files. The first failure
// ends the run with the files before it already written.
int Write(const Corpus& corpus, const std::filesystem::path& root) {
  for (const auto& [target, seeds] : corpus) {
    std::filesystem::create_directories(root / target);
    for (const auto& [name, bytes] : seeds) {
      std::ofstream file(root / target / name, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      // Also catches a file that did not open, since writing to a failed stream leaves it failed.
      if (!file) {
        std::fprintf(stderr, "cannot write %s\n", (root / target / name).c_str());
        return 1;
      }
    }
  }
  return 0;
}

// Compares in both directions, generated seeds against the folder and then the folder against the
// seeds, and goes on after a problem so that one run lists them together. Folders of targets that
// the corpus does not have are not looked at.
int Check(const Corpus& corpus, const std::filesystem::path& root) {
  int problems = 0;
  for (const auto& [target, seeds] : corpus) {
    for (const auto& [name, bytes] : seeds) {
      const std::filesystem::path path = root / target / name;
      if (!std::filesystem::exists(path)) {
        std::fprintf(stderr, "missing: %s\n", path.c_str());
        ++problems;
      } else if (ReadFile(path) != bytes) {
        std::fprintf(stderr, "differs: %s\n", path.c_str());
        ++problems;
      }
    }
    // Iterating over a folder that does not exist would throw. Its seeds have been reported as
    // missing by then.
    if (std::filesystem::is_directory(root / target)) {
      for (const auto& entry : std::filesystem::directory_iterator(root / target)) {
        if (seeds.count(entry.path().filename().string()) == 0) {
          std::fprintf(stderr, "not generated: %s\n", entry.path().c_str());
          ++problems;
        }
      }
    }
  }
  // Counts the generated seeds, not the files found, so the number is the same however many are
  // missing.
  size_t files = 0;
  for (const auto& entry : corpus) {
    files += entry.second.size();
  }
  std::printf("%zu seed files checked, %d problem(s)\n", files, problems);
  return problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argc is tested first, so argv[1] is not read unless it is there. A wrong call ends with 2,
  // apart from the 1 that a failed write or check returns.
  if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "check") != 0)) {
    std::fprintf(stderr, "usage: %s write|check <corpus-folder>\n", argv[0]);
    return 2;
  }
  // Both modes build the same corpus in memory, so what check compares against is exactly what
  // write would produce.
  const Corpus corpus = MakeCorpus();
  return std::strcmp(argv[1], "write") == 0 ? Write(corpus, argv[2]) : Check(corpus, argv[2]);
}
