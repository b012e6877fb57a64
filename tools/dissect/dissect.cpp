/*
 * Turns the bytes of one world update into a text or JSON report and an exit code. Records come
 * from DecodeStream one at a time; each goes into the summary and, unless only the summary is
 * wanted, into the listing, whose text is handed on in pieces. The end of the stream then settles
 * errors, warnings and whether the summary is written. The JSON object is built by appending, so
 * the order of the steps is the order of its members.
 */
#include "tools/dissect/dissect.h"

#include <optional>

#include <skelvin/app/round_trip.h>
#include "tools/dissect/json.h"
#include "tools/dissect/listing.h"
#include "tools/dissect/summary.h"
#include "tools/dissect/text.h"

namespace dissect {

namespace {

// A threshold and not a maximum: the size is checked after a whole record has been added, so a
// piece can be longer than 65536 bytes.
constexpr size_t kOutputPiece = 1 << 16;

// int64_t is long on some platforms and long long on others, while %lld takes only long long.
long long Ll(int64_t value) {
  return static_cast<long long>(value);
}

// Collects output and hands it on in pieces.
class PieceWriter {
 public:
  explicit PieceWriter(const Output& out) : out_(out) {}
  // Hands on what is left. DissectUpdate never flushes by itself and relies on this at its return.
  ~PieceWriter() { Flush(); }
  // A copy would hand the same collected text on a second time.
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  std::string& text() { return text_; }
  void Poll() {
    if (text_.size() >= kOutputPiece) {
      Flush();
    }
  }
  void Flush() {
    if (!text_.empty()) {
      out_(text_);
      text_.clear();
    }
  }

 private:
  // Held by reference, so the Output must outlive the writer.
  const Output& out_;
  std::string text_;
};

std::string MessageLine(const std::string& name, const std::string& text) {
  return Printf("skelvin-dissect: %s: %s\n", name.c_str(), text.c_str());
}

// The error that data after the final stop code becomes with strictEnd.
DecodeError TrailingDataError(const StreamEnd& end) {
  // Whole bytes before the end bit plus one: end bits 16 and 20 both give 3 bytes, which puts the
  // error at bit 24.
  const int64_t updateBytes = (end.endBit >> 3) + 1;
  return {ErrorKind::TrailingData, updateBytes * 8,
          Printf("data after the final stop code: %lld bytes after the %lld bytes of the update, "
                 "which ends at bit %lld",
                 Ll(end.trailingBytes), Ll(updateBytes), Ll(end.endBit))};
}

std::string JsonError(const std::optional<DecodeError>& error) {
  if (!error) {
    return "null";
  }
  // The message has no quotes in the format because JsonString supplies them.
  return Printf("{\"kind\": \"%s\", \"bit\": %lld, \"message\": %s}", ErrorKindName(error->kind),
                Ll(error->bitOffset), JsonString(error->message).c_str());
}

// Leaves the object open and ends with a comma, so the caller must add another member and the
// closing brace.
std::string JsonHead(const std::string& name, int64_t fileBits, const Limits& limits) {
  return Printf(
      "{\"file\": %s, \"bytes\": %lld, \"bits\": %lld,\n\"limits\": {\"walls\": %d, \"sectors\": "
      "%d, \"fromCount\": %d},\n",
      JsonString(name).c_str(), Ll(fileBits / 8), Ll(fileBits), limits.wallCount,
      limits.sectorCount, limits.fromCount);
}

}  // namespace

int DissectUpdate(std::span<const uint8_t> bytes, const std::string& name,
                  const DissectOptions& options, const Output& out, std::string& diagnostics) {
  PieceWriter writer(out);
  std::string& text = writer.text();
  const int64_t fileBits = static_cast<int64_t>(bytes.size()) * 8;
  const bool listRecords = !options.summaryOnly;

  TextListing listing(options.collapse);
  if (options.json) {
    text += JsonHead(name, fileBits, options.limits);
    if (listRecords) {
      text += "\"records\": [";
    }
  } else {
    text += UpdateHeader(options.limits, fileBits);
    if (listRecords) {
      listing.Begin(text);
    }
  }

  SummaryTables summary;
  bool firstRecord = true;
  const StreamEnd end = DecodeStream(bytes, options.limits, [&](const Record& record) {
    // Comes before the early return, so the summary counts every record even when none is listed.
    summary.Add(record);
    if (!listRecords) {
      return;
    }
    if (options.json) {
      // The separator goes in front of a record, so there is no comma after the last one and no
      // records give an empty array.
      text += firstRecord ? "\n  " : ",\n  ";
      text += RecordJson(record);
    } else {
      listing.Add(record, text);
    }
    firstRecord = false;
    writer.Poll();
  });
  if (listRecords) {
    if (options.json) {
      text += "],\n";
    } else {
      listing.Finish(text);
    }
  }

  std::optional<DecodeError> error = end.error;
  // Trailing data matters only after a clean decode; an earlier error takes precedence.
  if (!error && end.trailingBytes > 0) {
    const DecodeError trailing = TrailingDataError(end);
    // As an error it changes the exit code and drops the summary; as a warning it does neither.
    if (options.strictEnd) {
      error = trailing;
    } else {
      diagnostics += MessageLine(name, "warning: " + trailing.message);
    }
  }
  if (error) {
    diagnostics += MessageLine(name, ErrorLine(*error));
  }

  if (options.json) {
    text += Printf("\"end\": {\"bit\": %lld, \"finished\": %s},\n\"error\": %s", Ll(end.endBit),
                   end.finished ? "true" : "false", JsonError(error).c_str());
    if (!error) {
      // Brings its own comma, so the object stays valid when an error leaves the summary out.
      text += ",\n" + summary.JsonMembers(end);
    }
    text += "}\n";
  } else if (!error) {
    text += summary.Text(end);
  }
  return error ? kExitMalformed : kExitOk;
}

// Reports input over the size limit without decoding it. The sizes are null because reading
// stopped at the limit, and in text mode only the diagnostics get a line.
int RefuseTooLong(const std::string& name, const DissectOptions& options, const Output& out,
                  std::string& diagnostics) {
  const DecodeError error{ErrorKind::TooLong, int64_t{MAXUPDATEBYTES} * 8,
                          Printf("longer than the largest world update, %d bytes: reading stopped "
                                 "there and nothing was decoded",
                                 MAXUPDATEBYTES)};
  diagnostics += MessageLine(name, ErrorLine(error));
  if (options.json) {
    out(Printf("{\"file\": %s, \"bytes\": null, \"bits\": null,\n\"error\": %s}\n",
               JsonString(name).c_str(), JsonError(error).c_str()));
  }
  return kExitMalformed;
}

}  // namespace dissect
