// skelvin-dissect: lists a world update record by record and sums up where its bits go, or writes
// the updates of the built-in scenario to files.

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/version.h>
#include "tools/dissect/dissect.h"
#include "tools/dissect/input.h"
#include "tools/dissect/listing.h"
#include "tools/dissect/scenario_updates.h"
#include "tools/dissect/text.h"
#include "tools/dissect/update_decoder.h"

namespace {

using namespace dissect;

// Printed to standard error after a usage error, and to standard output in front of kHelp for
// --help.
constexpr const char* kUsage =
    "usage: skelvin-dissect [--walls N] [--sectors N] [--from-count N]\n"
    "                       [--collapse | --summary] [--json] [--strict] FILE\n"
    "       skelvin-dissect --scenario DIR\n"
    "       skelvin-dissect --help | --version\n";

// The numbers in this text are typed in by hand. They have to be kept in step with MAXUPDATEBYTES,
// MAXWALLS, MAXSECTORS and MAXNETACTORS, which the code checks against, and with the defaults in
// Limits.
constexpr const char* kHelp =
    "\n"
    "Lists the records of a world update file with their bit offsets, kinds and changed fields,\n"
    "then sums up the bits per section and per field. FILE - reads standard input. A file longer\n"
    "than the largest world update (1577137 bytes) is refused unread.\n"
    "\n"
    "  --walls N       highest wall index the update covers, 0 to 16383 (default 0)\n"
    "  --sectors N     highest sector index the update covers, 0 to 4095 (default 0)\n"
    "  --from-count N  length of the older actor list, 0 to 16384 (default 16384, as in a\n"
    "                  captured snapshot); actor records past it are listed as new\n"
    "  --collapse      fold runs of consecutive actor records without fields into one line\n"
    "  --summary       print only the sums per section and per field, no record lines\n"
    "  --json          print the same as one JSON document, for scripts\n"
    "  --strict        make data after the final stop code and its byte's padding an error;\n"
    "                  without it, such data gets a warning on standard error\n"
    "  --scenario DIR  run the built-in scenario, write the update of each of its ten pairs to\n"
    "                  DIR/update-A-B.bin (the round trip's buffer up to its cursize) and\n"
    "                  print their sizes; DIR and any missing parent folders are created,\n"
    "                  files of those names in it are replaced\n"
    "  --help          print this help\n"
    "  --version       print the version\n"
    "\n"
    "Exit status: 0 well-formed update (or scenario written); 1 malformed update, with a\n"
    "message that names the bit offset (a file that is too long, or with --strict data after\n"
    "the update, counts as malformed); 2 usage error, a file that cannot be read or written,\n"
    "or an internal error.\n";

// What the parser fills in. A scenarioDir that is not empty selects the scenario mode; otherwise
// files holds exactly one path once parsing has succeeded. It is a list so that a surplus FILE can
// be named in the error message.
struct CommandLine {
  DissectOptions dissect;
  std::string scenarioDir;
  std::vector<std::string> files;
};

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "skelvin-dissect: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

// A whole decimal number from `low` to `high`.
CLI::Validator NumberFrom(int32_t low, int32_t high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        int32_t value = 0;
        const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
        // All the tests are needed: a number too large for int32_t sets only the status and leaves
        // value at 0, which could lie in the range, and "12x" parses as 12 with `end` short of the
        // text's end. An empty string returned from a validator means that the text is accepted.
        if (status != std::errc() || end != text.data() + text.size() || value < low ||
            value > high) {
          return Printf("needs a number from %d to %d", low, high);
        }
        return {};
      },
      "");
}

// Parses the command line; returns an exit code when the program is done with it (help,
// version, a usage error).
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& line) {
  CLI::App app("world update dissector", "skelvin-dissect");
  // Unknown options are reported below, in the program's own words.
  app.allow_extras();
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", Printf("skelvin-dissect %s", SKELVIN_VERSION));
  // The options are bound to the fields of `line`, so parsing writes straight into it and an
  // option that is not given leaves the field's default alone.
  Limits& limits = line.dissect.limits;
  // Registers a numeric option with its range check. A repeated option is no error: "--walls 3
  // --walls 7" gives 7.
  const auto number = [&app](const char* name, int32_t& target, int32_t low, int32_t high) {
    return app.add_option(name, target)
        ->type_name("N")
        ->check(NumberFrom(low, high))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  CLI::Option* collapse = app.add_flag("--collapse", line.dissect.collapse);
  CLI::Option* summary = app.add_flag("--summary", line.dissect.summaryOnly);
  CLI::Option* json = app.add_flag("--json", line.dissect.json);
  // Folding concerns only the lines of the text listing, so it cannot be combined with --summary
  // or --json. Those two may be given together.
  collapse->excludes(summary)->excludes(json);
  // Everything that a dissection takes, and --scenario does not.
  const CLI::Option* dissectOnly[] = {
      number("--walls", limits.wallCount, 0, MAXWALLS - 1),
      number("--sectors", limits.sectorCount, 0, MAXSECTORS - 1),
      number("--from-count", limits.fromCount, 0, MAXNETACTORS),
      collapse,
      summary,
      json,
      app.add_flag("--strict", line.dissect.strictEnd),
      app.add_option("FILE", line.files),
  };
  // Kept out of dissectOnly, since that list is what --scenario is checked against below.
  CLI::Option* scenario = app.add_option("--scenario", line.scenarioDir)->type_name("DIR");

  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers must stand before the general one, or both would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s%s", kUsage, kHelp);
    return kExitOk;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    return UsageError(error.what());
  }

  // CLI11 passes the "--" that ends the options on with the unknown ones.
  for (const std::string& extra : app.remaining()) {
    // Unknown options are looked at before anything else, so a mistyped one is reported even when
    // FILE is missing too. Only the first is named.
    if (extra != "--") {
      return UsageError(Printf("unknown option '%s'", extra.c_str()));
    }
  }
  if (scenario->count() > 0) {
    // An empty name must be refused here, because Run takes an empty scenarioDir to mean that no
    // scenario was asked for.
    if (line.scenarioDir.empty()) {
      return UsageError("--scenario needs a directory");
    }
    for (const CLI::Option* option : dissectOnly) {
      // This counts how often the option was given and ignores its value, so "--walls 0" is
      // refused as well although 0 is the default.
      if (option->count() > 0) {
        return UsageError("--scenario takes no FILE and no other option");
      }
    }
    return std::nullopt;
  }
  if (line.files.empty()) {
    return UsageError("no FILE given");
  }
  if (line.files.size() > 1) {
    return UsageError(Printf("more than one FILE: '%s'", line.files[1].c_str()));
  }
  return std::nullopt;
}

// Creates or replaces the file. On failure it returns false with the reason in `problem`; a file
// that was only partly written is left in place.
bool WriteFile(const std::filesystem::path& path, std::span<const uint8_t> bytes,
               std::string& problem) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    problem = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (!written) {
    problem = std::strerror(errno);
  }
  // The file is closed even after a failed write. The result counts because buffered bytes may
  // reach the disk only now, so a full disk can first show here. The reason for an earlier write
  // failure is kept.
  const bool closed = std::fclose(file) == 0;
  if (written && !closed) {
    problem = std::strerror(errno);
  }
  return written && closed;
}

// Serves as the Output callback for the dissection. A failed write is not reported here; it leaves
// the error flag of stdout set, which Finish tests. The length is passed along because a
// string_view need not end in a null character.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Standard output must have taken everything.
int Finish(int status) {
  // The flush brings out failures of data still in the buffer, and ferror those of earlier writes.
  // Either one replaces the status, even that of a malformed update.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "skelvin-dissect: cannot write standard output: %s\n",
                 std::strerror(errno));
    return kExitUsage;
  }
  return status;
}

// Reads the input, hands it to the dissection and returns the exit status. A failed read ends here
// with nothing on standard output; an input that is too long still goes through RefuseTooLong,
// which is given the output callback as well.
int DissectFile(const std::string& path, const DissectOptions& options) {
  const std::string name = InputName(path);
  std::vector<uint8_t> bytes;
  std::string problem;
  std::string diagnostics;
  int status = kExitOk;
  switch (ReadInput(path, MAXUPDATEBYTES, bytes, problem)) {
    case InputStatus::Failed:
      std::fprintf(stderr, "skelvin-dissect: cannot read '%s': %s\n", name.c_str(),
                   problem.c_str());
      return kExitUsage;
    case InputStatus::TooLong:
      status = RefuseTooLong(name, options, Print, diagnostics);
      break;
    case InputStatus::Read:
      status = DissectUpdate(bytes, name, options, Print, diagnostics);
      break;
  }
  // Flushing first puts the diagnostics after the listing when both streams go to the same place.
  // They are written with fputs, as they can contain the file name and a '%' in it must not act as
  // a format.
  std::fflush(stdout);
  std::fputs(diagnostics.c_str(), stderr);
  return Finish(status);
}

// Captures all the updates in memory, then writes each to its file and decodes it again as a
// check. The first failure ends the run, and files written up to then stay.
int WriteScenario(const std::string& dir) {
  std::error_code failure;
  // A directory that already exists is not a failure.
  std::filesystem::create_directories(dir, failure);
  if (failure) {
    std::fprintf(stderr, "skelvin-dissect: cannot create '%s': %s\n", dir.c_str(),
                 failure.message().c_str());
    return kExitUsage;
  }
  std::vector<ScenarioUpdate> updates;
  std::string problem;
  if (!CaptureScenarioUpdates(updates, problem)) {
    std::fprintf(stderr, "skelvin-dissect: %s\n", problem.c_str());
    return kExitUsage;
  }

  constexpr double kRawBytes = sizeof(NetSnapshot);
  // The table is collected in `out` and printed only after the last pair has passed, so a failed
  // run leaves no partial table on standard output.
  std::string out = Printf(
      "world updates of the built-in scenario (raw snapshot %zu bytes; bytes = the buffer's "
      "cursize)\n\n",
      sizeof(NetSnapshot));
  out += Printf("  %-4s  %-14s %8s %8s %7s %7s %7s %8s %9s %9s\n", "pair", "file", "bits", "bytes",
                "delta", "new", "forced", "removal", "% of raw", "smaller");
  for (const ScenarioUpdate& update : updates) {
    const std::string name = ScenarioFileName(update);
    if (!WriteFile(std::filesystem::path(dir) / name, update.bytes, problem)) {
      std::fprintf(stderr, "skelvin-dissect: cannot write '%s/%s': %s\n", dir.c_str(), name.c_str(),
                   problem.c_str());
      return kExitUsage;
    }
    // The update must read back whole, to the writer's last bit.
    long long kinds[6] = {};
    // Counts the records by kind for the table. The kind's numeric value is the index, so the
    // array needs a slot for each RecordKind.
    const StreamEnd end = DecodeStream(update.bytes, Limits{}, [&kinds](const Record& record) {
      ++kinds[static_cast<size_t>(record.kind)];
    });
    // Decoding without an error is not enough: the end must also match the bit offset at which the
    // writer stopped, or the decoder has read the stream differently.
    if (end.error || end.endBit != update.bits) {
      std::fprintf(stderr, "skelvin-dissect: %s does not decode to its %d bits: %s\n", name.c_str(),
                   update.bits, end.error ? ErrorLine(*end.error).c_str() : "length differs");
      return kExitMalformed;
    }
    // As a double, it keeps both ratios below out of integer division. An update a fiftieth of the
    // snapshot's size shows as 2.000% and 50.0x.
    const auto size = static_cast<double>(update.bytes.size());
    out += Printf("  %d-%d   %-14s %8d %8zu %7lld %7lld %7lld %8lld %8.3f%% %8.1fx\n", update.from,
                  update.to, name.c_str(), update.bits, update.bytes.size(),
                  kinds[static_cast<size_t>(RecordKind::Delta)],
                  kinds[static_cast<size_t>(RecordKind::New)],
                  kinds[static_cast<size_t>(RecordKind::Forced)],
                  kinds[static_cast<size_t>(RecordKind::Removal)], 100.0 * size / kRawBytes,
                  kRawBytes / size);
  }
  Print(out);
  return Finish(kExitOk);
}

int Run(int argc, char** argv) {
  CommandLine line;
  // A value here means that parsing has settled the matter, through help, version or a usage
  // error; an empty optional means that there is work to do.
  if (const std::optional<int> exitCode = ParseCommandLine(argc, argv, line)) {
    return *exitCode;
  }
  if (!line.scenarioDir.empty()) {
    return WriteScenario(line.scenarioDir);
  }
  return DissectFile(line.files.front(), line.dissect);
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever goes wrong inside, the program ends with a message and status 2, never with an
  // exception (std::bad_alloc under a memory limit, say).
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "skelvin-dissect: internal error: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "skelvin-dissect: internal error\n");
  }
  return kExitUsage;
}
