// skelvin-dissect: lists a world update record by record and sums up where its bits go, or writes
// the updates of the built-in scenario to files.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dissect/listing.h"
#include "tools/dissect/scenario_updates.h"
#include "tools/dissect/text.h"
#include "tools/dissect/update_decoder.h"

namespace {

using namespace dissect;

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitMalformed = 1;  // the update breaks the stream rules
constexpr int kExitUsage = 2;      // bad command line, or a file that cannot be read or written

constexpr const char* kUsage =
    "usage: skelvin-dissect [--walls N] [--sectors N] [--from-count N] [--collapse] FILE\n"
    "       skelvin-dissect --scenario DIR\n"
    "       skelvin-dissect --help\n";

constexpr const char* kHelp =
    "\n"
    "Lists the records of a world update file with their bit offsets, kinds and changed fields,\n"
    "then sums up the bits per section and per field.\n"
    "\n"
    "  --walls N       highest wall index the update covers, 0 to 16383 (default 0)\n"
    "  --sectors N     highest sector index the update covers, 0 to 4095 (default 0)\n"
    "  --from-count N  length of the older actor list, 0 to 16384 (default 16384, as in a\n"
    "                  captured snapshot); actor records past it are listed as new\n"
    "  --collapse      fold runs of consecutive actor records without fields into one line\n"
    "  --scenario DIR  run the built-in scenario, write the update of each of its ten pairs to\n"
    "                  DIR/update-A-B.bin (the round trip's buffer up to its cursize) and\n"
    "                  print their sizes\n"
    "  --help          print this help\n"
    "\n"
    "Exit status: 0 well-formed update (or scenario written); 1 malformed update, with a\n"
    "message that names the bit offset; 2 usage error or a file that cannot be read or\n"
    "written.\n";

struct Options {
  Limits limits;
  ListingOptions listing;
  std::optional<std::string> scenarioDir;
  std::optional<std::string> file;
  bool help = false;
};

int UsageError(const std::string& problem) {
  std::fprintf(stderr, "skelvin-dissect: %s\n%s", problem.c_str(), kUsage);
  return kExitUsage;
}

bool ParseNumber(std::string_view text, int32_t low, int32_t high, int32_t& value) {
  int32_t parsed = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (status != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
    return false;
  }
  value = parsed;
  return true;
}

// Parses the command line; returns an exit code when it is not usable.
std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
  struct NumberOption {
    const char* name;
    int32_t low;
    int32_t high;
    int32_t* target;
  };
  const NumberOption numbers[] = {
      {"--walls", 0, MAXWALLS - 1, &options.limits.wallCount},
      {"--sectors", 0, MAXSECTORS - 1, &options.limits.sectorCount},
      {"--from-count", 0, MAXNETACTORS, &options.limits.fromCount},
  };
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (onlyFiles || arg.empty() || arg[0] != '-' || arg == "-") {
      if (options.file) {
        return UsageError(Printf("more than one FILE: '%s'", argv[i]));
      }
      options.file = std::string(arg);
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    if (arg == "--collapse") {
      options.listing.collapse = true;
      continue;
    }
    // Options with a value, as "--name VALUE" or "--name=VALUE".
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
    }
    const auto takeValue = [&]() -> bool {
      if (!value) {
        if (i + 1 >= argc) {
          return false;
        }
        value = argv[++i];
      }
      return true;
    };
    if (name == "--scenario") {
      if (!takeValue() || value->empty()) {
        return UsageError("--scenario needs a directory");
      }
      options.scenarioDir = std::string(*value);
      continue;
    }
    const NumberOption* number = nullptr;
    for (const NumberOption& candidate : numbers) {
      if (name == candidate.name) {
        number = &candidate;
      }
    }
    if (number == nullptr) {
      return UsageError(Printf("unknown option '%s'", argv[i]));
    }
    if (!takeValue() || !ParseNumber(*value, number->low, number->high, *number->target)) {
      return UsageError(
          Printf("%s needs a number from %d to %d", number->name, number->low, number->high));
    }
  }
  if (options.help) {
    return std::nullopt;
  }
  if (options.scenarioDir) {
    const bool others = options.file || options.listing.collapse || options.limits.wallCount != 0 ||
                        options.limits.sectorCount != 0 || options.limits.fromCount != MAXNETACTORS;
    if (others) {
      return UsageError("--scenario takes no FILE and no other option");
    }
    return std::nullopt;
  }
  if (!options.file) {
    return UsageError("no FILE given");
  }
  return std::nullopt;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& problem) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    problem = std::strerror(errno);
    return false;
  }
  bytes.clear();
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  const bool failed = std::ferror(file) != 0;
  if (failed) {
    problem = std::strerror(errno);
  }
  std::fclose(file);
  return !failed;
}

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
  const bool closed = std::fclose(file) == 0;
  if (written && !closed) {
    problem = std::strerror(errno);
  }
  return written && closed;
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

int DissectFile(const Options& options) {
  std::vector<uint8_t> bytes;
  std::string problem;
  if (!ReadFile(*options.file, bytes, problem)) {
    std::fprintf(stderr, "skelvin-dissect: cannot read '%s': %s\n", options.file->c_str(),
                 problem.c_str());
    return kExitUsage;
  }
  const DecodedUpdate update = DecodeUpdate(bytes, options.limits);
  Print(RecordListing(update, options.listing));
  if (update.error) {
    std::fflush(stdout);
    std::fprintf(stderr, "skelvin-dissect: %s: %s\n", options.file->c_str(),
                 ErrorLine(*update.error).c_str());
    return kExitMalformed;
  }
  Print(Summary(update));
  return kExitOk;
}

int WriteScenario(const std::string& dir) {
  std::error_code failure;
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
    const DecodedUpdate decoded = DecodeUpdate(update.bytes, Limits{});
    if (decoded.error || decoded.endBit != update.bits) {
      std::fprintf(stderr, "skelvin-dissect: %s does not decode to its %d bits: %s\n", name.c_str(),
                   update.bits,
                   decoded.error ? ErrorLine(*decoded.error).c_str() : "length differs");
      return kExitMalformed;
    }
    long long kinds[6] = {};
    for (const Record& record : decoded.records) {
      ++kinds[static_cast<size_t>(record.kind)];
    }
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
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> exitCode = ParseOptions(argc, argv, options)) {
    return *exitCode;
  }
  if (options.help) {
    std::printf("%s%s", kUsage, kHelp);
    return kExitOk;
  }
  if (options.scenarioDir) {
    return WriteScenario(*options.scenarioDir);
  }
  return DissectFile(options);
}
