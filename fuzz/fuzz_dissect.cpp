// Feeds arbitrary bytes to skelvin-dissect's decoder and listings, the way the program gives
// them a file. The first two bytes choose the options; the rest is the update:
//
//   byte 0  bit 0 --json, bit 1 --summary, bit 2 --collapse, bit 3 --strict
//   byte 1  the limits: --walls (0, 5 or 16383), --sectors (0, 5 or 4095) and --from-count
//           (16384, 0, 2, 8 or 16383)
//
// and checks what the dissector promises about any input:
//
//   - the status is 0 or 1, and 1 exactly when one "error at bit N" line says why, at a bit
//     inside the input (or where the input stops, for data after the update);
//   - the records tile the stream: each starts where the one before it ended, and the last one
//     ends at the stream's end bit, inside the input;
//   - after the final stop code, the padding is at most the rest of one byte and the writer's
//     extra byte, and the data after it is what remains of the input;
//   - the summary's bits add up to the decoded bits; a text listing starts with its header and
//     a JSON document is one object.
//
// The seeds in fuzz/corpus/fuzz_dissect/ are the worked example update, scenario updates, the
// update that is only stop codes, and hostile inputs: zeros, one-bits, a cut record, a field
// count beyond the table, actor records out of order and data after the final stop code.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tools/dissect/dissect.h"
#include "tools/dissect/summary.h"
#include "tools/dissect/update_decoder.h"

namespace {

using namespace dissect;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_dissect: %s\n", what);
    std::abort();
  }
}

DissectOptions OptionsFrom(uint8_t modes, uint8_t limits) {
  constexpr int32_t kWalls[] = {0, 5, MAXWALLS - 1};
  constexpr int32_t kSectors[] = {0, 5, MAXSECTORS - 1};
  constexpr int32_t kFromCounts[] = {MAXNETACTORS, 0, 2, 8, MAXNETACTORS - 1};
  DissectOptions options;
  options.json = (modes & 1) != 0;
  options.summaryOnly = (modes & 2) != 0;
  options.collapse = (modes & 4) != 0;
  options.strictEnd = (modes & 8) != 0;
  options.limits.wallCount = kWalls[limits % 3];
  options.limits.sectorCount = kSectors[limits / 3 % 3];
  options.limits.fromCount = kFromCounts[limits / 9 % 5];
  return options;
}

// The records tile the stream, and its end is accounted for.
StreamEnd CheckStream(std::span<const uint8_t> bytes, const Limits& limits) {
  int64_t next = 0;
  SummaryTables summary;
  const StreamEnd end = DecodeStream(bytes, limits, [&](const Record& record) {
    Check(record.bitOffset == next, "a record does not start where the one before it ended");
    Check(record.bits > 0, "an empty record");
    next = record.bitOffset + record.bits;
    summary.Add(record);
  });
  const int64_t fileBits = static_cast<int64_t>(bytes.size()) * 8;
  Check(end.fileBits == fileBits, "the stream's length is not the input's");
  Check(end.endBit == next && end.endBit <= fileBits, "the end bit is not after the last record");
  Check(summary.bits() == end.endBit, "the summary does not add up to the decoded bits");
  Check(end.finished != end.error.has_value(), "a stream must either finish or fail");
  if (end.error) {
    Check(end.error->bitOffset >= 0 && end.error->bitOffset <= fileBits,
          "an error outside the input");
    Check(end.paddingBits == 0 && end.trailingBytes == 0, "padding after a failed stream");
  } else {
    Check(end.paddingBits >= 0 && end.paddingBits <= 8, "more padding than one byte");
    Check(end.paddingOnes >= 0 && end.paddingOnes <= end.paddingBits, "more set bits than padding");
    Check(end.endBit + end.paddingBits + 8 * end.trailingBytes == fileBits,
          "padding and trailing bytes do not add up to the input");
  }
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const DissectOptions options = OptionsFrom(data[0], data[1]);
  const std::span<const uint8_t> bytes(data + 2, size - 2);
  const StreamEnd end = CheckStream(bytes, options.limits);

  std::string out;
  std::string diagnostics;
  const int status = DissectUpdate(
      bytes, "fuzz", options, [&out](std::string_view piece) { out += piece; }, diagnostics);
  const bool failed = end.error || (options.strictEnd && end.trailingBytes > 0);
  Check(status == (failed ? kExitMalformed : kExitOk), "the status does not match the stream");
  Check((diagnostics.find(": error at bit ") != std::string::npos) == failed,
        "an error without its line, or a line without an error");
  if (options.json) {
    Check(out.size() >= 3 && out.front() == '{' && out.compare(out.size() - 2, 2, "}\n") == 0,
          "the JSON document is not one object");
  } else {
    Check(out.rfind("world update: ", 0) == 0, "the listing does not start with its header");
    Check((out.find("\nsections\n") != std::string::npos) == !failed,
          "a summary for a bad stream, or none for a good one");
  }
  return 0;
}
