/*
 * Checks the skelvin-dissect tool from two sides: as a child process whose exit status, output and
 * errors are compared with expected text, and in process through the decoder and listing functions
 * linked into the test. Input comes from a shipped example, from streams built bit by bit, from
 * updates captured out of the game scenario, and from random or mutated bytes. Most tests write
 * their input into one shared work directory, run the tool on it and compare the result. The
 * scenario and mutation tests also call the game's own writer and parser, which use global
 * snapshot and buffer state, so they reset what they need first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/version.h>
#include "support/reference_bits.h"
#include "support/reports.h"
#include "support/world_fixture.h"
#include "tools/dissect/dissect.h"
#include "tools/dissect/listing.h"
#include "tools/dissect/scenario_updates.h"
#include "tools/dissect/text.h"
#include "tools/dissect/update_decoder.h"

// posix_spawn takes the child's environment as an explicit argument, and POSIX leaves the
// declaration of environ to the program that uses it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using dissect::ErrorKind;
using dissect::Limits;
using dissect::Printf;
using dissect::Record;
using dissect::RecordKind;
using dissect::StreamEnd;
using Bytes = std::vector<uint8_t>;

// The 176-bit worked example: wall 0 changes y to 0 and point2 to 3, no sector changes, actor 1
// is removed and actor 2 (past a from list of two entries) is new with t_data_0 = 1000.
const Bytes kWorkedExample = {0x00, 0x00, 0x06, 0xF4, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                              0x00, 0x0A, 0x00, 0x30, 0x60, 0xF4, 0x01, 0x00, 0x80, 0xFF, 0xFF};

// ---- files and processes ----------------------------------------------------------------------

std::string ReadText(const fs::path& path) {
  // Binary mode keeps each byte as it is. A file that cannot be opened gives an empty string and
  // no error, so callers that need the file to exist have to check that themselves.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes through ReadText, so a missing file gives an empty vector here as well. Each char converts
// to uint8_t modulo 256, which keeps bytes of 0x80 and above intact where char is signed.
Bytes ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

// Replaces whatever the file held. The stream is closed when the function returns, so a child
// process started afterwards sees all the bytes.
void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Returns the expected text stored under the test data directory. The check is EXPECT and not
// ASSERT because ASSERT can only be used in functions that return void; a missing file therefore
// fails with its path and then compares as empty text.
std::string Golden(const char* name) {
  const fs::path path = fs::path(DISSECTOR_DATA_DIR) / name;
  EXPECT_TRUE(fs::exists(path)) << path;
  return ReadText(path);
}

// A directory of this test process's own, removed at exit.
const fs::path& WorkDir() {
  static const fs::path dir = [] {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string, and afterwards that same string holds the name of the new directory.
    std::string pattern = (fs::path(::testing::TempDir()) / "skelvin-dissector-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(WorkDir(), ignored);
    });
    return fs::path(pattern);
  }();
  return dir;
}

// The name is used as given, so a second call with the same name overwrites the first file. Tests
// that reuse one name in a loop rely on each run being over before the next write.
fs::path WorkFile(const std::string& name, const Bytes& bytes) {
  const fs::path path = WorkDir() / name;
  WriteBytes(path, bytes);
  return path;
}

// What one child process left behind. At most one of exitCode and signal describes the ending: a
// normal exit leaves signal at 0, a death by signal leaves exitCode at -1, and a process that
// could not be started leaves both at their defaults.
struct RunResult {
  int exitCode = -1;  // -1 when the process did not exit normally
  int signal = 0;     // the signal that ended it, if any
  long peakKiB = -1;  // peak resident memory, when measured
  std::string out;
  std::string err;
};

enum class Measure : bool { No, PeakMemory };

// Runs skelvin-dissect with `arguments` and standard input from `input` (or /dev/null),
// collecting its standard output and error, and its peak memory if asked.
RunResult RunDissector(const std::vector<std::string>& arguments, const fs::path& input = {},
                       Measure measure = Measure::No) {
  // Numbers the output files of each run within this test process, so two runs never share a file
  // even when a test keeps several results side by side.
  static int runs = 0;
  const fs::path outPath = WorkDir() / Printf("run-%d.out", runs);
  const fs::path errPath = WorkDir() / Printf("run-%d.err", runs);
  const fs::path peakPath = WorkDir() / Printf("run-%d.peak", runs);
  ++runs;

  // All words must be in the vector before the pointers below are taken, because growing it could
  // move the strings and leave argv pointing at freed memory.
  std::vector<std::string> words;
  // The measuring program goes in front: its first argument is the file for the peak value, and
  // the rest is the command that it starts.
  if (measure == Measure::PeakMemory) {
    words = {PEAK_MEMORY_PATH, peakPath.string()};
  }
  words.push_back(SKELVIN_DISSECT_PATH);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  // The argument array has to end with a null pointer, which is how the child finds its end.
  argv.push_back(nullptr);

  const std::string inPath = input.empty() ? std::string("/dev/null") : input.string();
  // Standard output and error go to files and not to pipes, so the parent can simply wait: a child
  // that prints a lot cannot block on a full pipe that nobody is reading.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not report through errno, so that return
  // value is what strerror gets below. argv[0] is used as a path, with no search through PATH.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return result;
  }
  int status = 0;
  // The output files are complete only once the child has ended, so this wait has to come before
  // they are read.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  if (measure == Measure::PeakMemory) {
    // The measuring program exits with 128 + the signal that ended the dissector.
    if (result.exitCode > 128) {
      // Restores the same picture as a direct run: an exit code of 139, for example, becomes
      // signal 11 with exitCode -1.
      result.signal = result.exitCode - 128;
      result.exitCode = -1;
    }
    // If the measuring program wrote no file, the value stays at -1, which the memory test rejects
    // because it asks for more than 0.
    std::ifstream(peakPath) >> result.peakKiB;
    fs::remove(peakPath);
  }
  result.out = ReadText(outPath);
  result.err = ReadText(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return result;
}

// The bit offset that an error message names, or -1.
long long ErrorBit(const std::string& err) {
  // The tag starts with the colon that follows the file name. For "skelvin-dissect: (standard
  // input): error at bit 117: truncated" the digits run up to the next colon and the result is
  // 117.
  const std::string tag = ": error at bit ";
  const size_t at = err.find(tag);
  if (at == std::string::npos) {
    return -1;
  }
  const size_t digits = at + tag.size();
  const size_t end = err.find_first_not_of("0123456789", digits);
  // Rejects a tag with no digits after it, digits that run to the end of the text, and digits that
  // are not followed by a colon and a blank.
  if (end == digits || end == std::string::npos || err.compare(end, 2, ": ") != 0) {
    return -1;
  }
  return std::stoll(err.substr(digits, end - digits));
}

// Counts newline characters, so a last line without one is not counted. The checks for exactly one
// error line thereby also require that the line is terminated.
size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A malformed update ends with exit code 1 and one error line; a well-formed one with exit code
// 0, a summary and at most a warning about data after it. Nothing else is acceptable.
void ExpectCleanOutcome(const RunResult& run) {
  // Meant for runs that print the text listing. A JSON run does not start with this heading, and
  // neither does an input above the size limit, for which the tool prints nothing on standard
  // output.
  EXPECT_EQ(run.signal, 0) << run.err;
  ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n" << run.err;
  // rfind with start position 0 can only match at the very beginning, so a result of 0 means
  // "starts with". The same idiom is used for prefixes throughout these tests.
  EXPECT_EQ(run.out.rfind("world update: ", 0), 0u);
  if (run.exitCode == 1) {
    EXPECT_GE(ErrorBit(run.err), 0) << run.err;
    EXPECT_EQ(CountLines(run.err), 1u) << run.err;
  } else {
    EXPECT_TRUE(run.err.empty() ||
                (run.err.find(": warning: data after the final stop code: ") != std::string::npos &&
                 CountLines(run.err) == 1))
        << run.err;
    EXPECT_NE(run.out.find("\nsections\n"), std::string::npos);
  }
}

// A strict reader of JSON syntax: true when `text` holds exactly one JSON value.
class JsonChecker {
 public:
  // Keeps a view and not a copy, so the text must outlive the checker.
  explicit JsonChecker(std::string_view text) : text_(text) {}

  // The value must reach the end of the text, apart from white space. This final comparison is
  // what rejects "01": Number stops after the 0 and leaves the 1 unread.
  bool Valid() {
    Space();
    const bool value = Value();
    Space();
    return value && at_ == text_.size();
  }

 private:
  bool More() const { return at_ < text_.size(); }
  // Returns a NUL at the end of the text. No rule of the grammar accepts that character, so the
  // loops and Take stop there without bounds checks of their own.
  char Peek() const { return More() ? text_[at_] : '\0'; }
  // Moves forward only on a match, so a failed Take leaves the position unchanged and the caller
  // can try another character.
  bool Take(char c) {
    if (Peek() != c) {
      return false;
    }
    ++at_;
    return true;
  }
  void Space() {
    while (Peek() == ' ' || Peek() == '\n' || Peek() == '\t' || Peek() == '\r') {
      ++at_;
    }
  }
  // Needs at least one digit and returns false without moving when there is none.
  bool Digits() {
    const size_t start = at_;
    while (Peek() >= '0' && Peek() <= '9') {
      ++at_;
    }
    return at_ > start;
  }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }
  // A leading 0 has to stand alone, while other numbers take all their digits. "-0" and "0.5"
  // pass; "1." and "1e" fail because a point or an exponent mark must be followed by digits. NaN
  // and infinity have no JSON form and fail at the first digit.
  bool Number() {
    Take('-');
    if (!Take('0') && !Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) {
      return false;
    }
    if (Take('e') || Take('E')) {
      // Takes at most one sign: the second Take is tried only if the first found no plus.
      Take('+') || Take('-');
      return Digits();
    }
    return true;
  }
  bool String() {
    if (!Take('"')) {
      return false;
    }
    while (More() && Peek() != '"') {
      // The unsigned type matters for the next comparison: with a signed char, a UTF-8 byte such
      // as 0xC3 would be negative and would count as a control character.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c < 0x20) {
        return false;
      }
      if (c == '\\') {
        // At the end of the text this is a NUL, which is neither 'u' nor in the list of escapes,
        // so a string that ends in a lone backslash is rejected.
        const char escaped = Peek();
        ++at_;
        if (escaped == 'u') {
          for (int i = 0; i < 4; ++i, ++at_) {
            if (!std::isxdigit(static_cast<unsigned char>(Peek()))) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
          return false;
        }
      }
    }
    return Take('"');
  }
  // Shared by objects and arrays, with the callable reading one member or element. An empty list
  // is settled before the loop, so after each comma an item is required: in "[1,]" the item reader
  // meets the closing bracket and fails.
  template <typename Item>
  bool List(char open, char close, Item item) {
    if (!Take(open)) {
      return false;
    }
    Space();
    if (Take(close)) {
      return true;
    }
    do {
      Space();
      if (!item()) {
        return false;
      }
      Space();
    } while (Take(','));
    return Take(close);
  }
  // One character decides which rule applies. Arrays and objects come back here through List, so
  // the recursion is as deep as the text is nested.
  bool Value() {
    switch (Peek()) {
      case '{':
        return List('{', '}', [this] {
          if (!String()) {
            return false;
          }
          Space();
          if (!Take(':')) {
            return false;
          }
          Space();
          return Value();
        });
      case '[':
        return List('[', ']', [this] { return Value(); });
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      // Anything else has to be a number. This also covers the end of the text, where Peek gives a
      // NUL and Number returns false.
      default:
        return Number();
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

bool IsJson(std::string_view text) {
  return JsonChecker(text).Valid();
}

// ---- streams written with the literal packing rule ---------------------------------------------

// Chains values into a stream through the bit-at-a-time reference writer.
class Bits {
 public:
  // Not copyable because cursor_ points at this object's own storage_; a copied cursor would go on
  // writing into the original.
  Bits() = default;
  Bits(const Bits&) = delete;
  Bits& operator=(const Bits&) = delete;

  // Returns the object so that calls read in stream order: Put(5, 17).Put(1, 1) writes a 17-bit
  // index and then a single bit.
  Bits& Put(uint32_t value, int bits) {
    reference::WriteBits(cursor_, value, bits);
    return *this;
  }
  // Put takes a 32-bit value, so longer runs are cut into pieces: 70 zeros are written as 32, 32
  // and 6.
  Bits& Zeros(int bits) {
    for (; bits > 0; bits -= 32) {
      Put(0, std::min(bits, 32));
    }
    return *this;
  }
  // The stop code has the width of a net index, 17 bits, so three of them make a complete update
  // of 51 bits with no records in any section.
  Bits& Stop() { return Put(NETINDEX_STOP, NETINDEX_BITS); }
  int bits() const { return cursor_.bitOffset; }
  // The bytes up to and including the one that holds the last bit.
  Bytes bytes() const {
    // Storage has a fixed size of 4096 bytes, 32768 bits. The check makes a stream that outgrows
    // it fail by name.
    EXPECT_LE(cursor_.bitOffset, static_cast<int32_t>(storage_.size() * 8)) << "stream too long";
    // Rounds up to whole bytes: 176 bits give 22 bytes and 51 bits give 7. The result is a copy,
    // so it stays valid when a chain on a temporary Bits ends.
    return Bytes(storage_.begin(), storage_.begin() + (cursor_.bitOffset + 7) / 8);
  }

 private:
  // Must stay declared before cursor_, since members are initialized in declaration order and the
  // cursor takes this vector's address.
  Bytes storage_ = Bytes(4096);
  reference::Cursor cursor_{&storage_};
};

// The size must not exceed the length of the input, as the iterator range is not checked.
Bytes Prefix(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// ---- the dissection in process
// -------------------------------------------------------------------

// Every record of a (small) update, and how it ended.
struct Decoded {
  std::vector<Record> records;
  StreamEnd end;
};

// Copies each record as the decoder hands it over, so memory grows with the number of records. The
// end state arrives separately as the return value and carries the error, if there was one.
Decoded Decode(const Bytes& bytes, const Limits& limits) {
  Decoded decoded;
  decoded.end = dissect::DecodeStream(
      bytes, limits, [&decoded](const Record& record) { decoded.records.push_back(record); });
  return decoded;
}

// The in-process counterpart of RunResult: the status, the listing and the diagnostics, without a
// child process.
struct Dissection {
  int status = -1;
  std::string out;
  std::string diagnostics;
};

// The listing arrives in pieces and is joined here in the order of the calls. "in-process" takes
// the place of the file name.
Dissection DissectInProcess(const Bytes& bytes, const dissect::DissectOptions& options) {
  Dissection result;
  result.status = dissect::DissectUpdate(
      bytes, "in-process", options, [&result](std::string_view piece) { result.out += piece; },
      result.diagnostics);
  return result;
}

// ---- the scenario's updates, captured once per test process -----------------------------------

const std::vector<dissect::ScenarioUpdate>& ScenarioUpdates() {
  // A function-local static is initialized on the first call and kept, so the scenario is captured
  // once however many tests ask for it, and references to its elements stay valid between tests.
  static const std::vector<dissect::ScenarioUpdate> updates = [] {
    std::vector<dissect::ScenarioUpdate> captured;
    std::string problem;
    EXPECT_TRUE(dissect::CaptureScenarioUpdates(captured, problem)) << problem;
    return captured;
  }();
  return updates;
}

// Finds an update by its pair of snapshot numbers. A missing pair fails the test, but a reference
// must still be returned, so the first update stands in; that needs the capture to have produced
// at least one.
const dissect::ScenarioUpdate& ScenarioUpdate(int from, int to) {
  for (const dissect::ScenarioUpdate& update : ScenarioUpdates()) {
    if (update.from == from && update.to == to) {
      return update;
    }
  }
  ADD_FAILURE() << "no update " << from << "-" << to;
  return ScenarioUpdates().front();
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, while Clang answers through __has_feature. The
// constant lets the memory test skip its limit in such builds.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature query sits in an inner #if of its own because a preprocessor without __has_feature
// could not parse it, even behind a defined() on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// GoogleTest names for table rows: "cut in a float" becomes CutInAFloat.
std::string CaseName(std::string_view text) {
  // GoogleTest accepts only letters, digits and underscores in these names and needs them to be
  // unique within a suite. "wall 5 with --walls 5" becomes Wall5WithWalls5, so two rows that
  // differ only in punctuation would collide.
  std::string name;
  bool wordStart = true;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      wordStart = true;
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = false;
  }
  return name;
}

// ==== golden listings ==========================================================================

// The 176-bit example update that the README walks through, shipped with the sources.
fs::path WorkedExampleFile() {
  return fs::path(EXAMPLES_DIR) / "worked_example.bin";
}

TEST(DissectorGoldenTest, WorkedExample) {
  // Ties the shipped file to the bytes in this test first, since other tests cut and extend
  // kWorkedExample and rely on the two being the same.
  ASSERT_EQ(ReadBytes(WorkedExampleFile()), kWorkedExample);
  const RunResult run = RunDissector({"--from-count", "2", WorkedExampleFile().string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, Golden("worked_example.txt"));
}

TEST(DissectorGoldenTest, WorkedExampleAsJson) {
  const RunResult run = RunDissector({"--from-count", "2", "--json", WorkedExampleFile().string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The syntax is checked apart from the golden text, so a golden file that is itself broken JSON
  // would not go unnoticed.
  EXPECT_TRUE(IsJson(run.out)) << run.out;
  // The file's name as given, in the one place it appears.
  const std::string golden = Golden("worked_example.json");
  EXPECT_EQ(run.out, Printf("{\"file\": \"%s\"", WorkedExampleFile().c_str()) +
                         golden.substr(golden.find(',')));
}

// --summary prints the listing's first line and its sums, and nothing between.
TEST(DissectorGoldenTest, SummaryIsTheListingWithoutItsRecords) {
  const std::string golden = Golden("worked_example.txt");
  const std::string file = WorkedExampleFile().string();
  const RunResult run = RunDissector({"--summary", "--from-count=2", file});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // Joins the first line, including its newline, to everything from the blank line before
  // "sections" onwards. The newline that starts the search text is what keeps that blank line.
  EXPECT_EQ(run.out,
            golden.substr(0, golden.find('\n') + 1) + golden.substr(golden.find("\nsections\n")));

  const RunResult full = RunDissector({"--json", "--from-count=2", file});
  const RunResult summary = RunDissector({"--json", "--summary", "--from-count=2", file});
  EXPECT_EQ(summary.exitCode, 0) << summary.err;
  EXPECT_TRUE(IsJson(summary.out)) << summary.out;
  // Drops the text from the first marker up to the second and keeps the second. For the call
  // below, the whole records array goes and the "end" member directly follows what came before it.
  const auto cut = [](const std::string& text, const char* from, const char* to) {
    return text.substr(0, text.find(from)) + text.substr(text.find(to));
  };
  EXPECT_EQ(summary.out, cut(full.out, "\"records\": [", "\"end\": "));
}

TEST(DissectorGoldenTest, ScenarioUpdateThreeToFour) {
  const dissect::ScenarioUpdate& update = ScenarioUpdate(3, 4);
  const fs::path file = WorkFile("update-3-4.bin", update.bytes);
  const std::string golden = Golden("scenario_3_4_collapsed.txt");

  const RunResult collapsed = RunDissector({"--collapse", file.string()});
  EXPECT_EQ(collapsed.exitCode, 0) << collapsed.err;
  EXPECT_EQ(collapsed.out, golden);

  // Without --collapse the one folded line becomes the 16359 removals of slots 25 to 16383,
  // 18 bits apart, and everything else stays as it is.
  const RunResult full = RunDissector({file.string()});
  EXPECT_EQ(full.exitCode, 0) << full.err;
  // The numbers belong together: slots 25 to 16383 are 16359 removals, and 16359 times 18 bits is
  // 294462. A change to the scenario that moves the first removal has to change this line, the
  // loop below and the golden file together.
  const std::string folded =
      "     1520  actors      25  removal  294462  16359 records through actor 16383, 18 bits "
      "each\n";
  const size_t at = golden.find(folded);
  ASSERT_NE(at, std::string::npos);
  std::string expanded = golden.substr(0, at);
  // The first line is slot 25 at bit 1520 and the next is slot 26 at bit 1538; the last, slot
  // 16383, starts at 1520 + 18 * 16358 = 295964. The column widths must match the listing's
  // exactly, as whole texts are compared.
  for (int slot = 25; slot < MAXNETACTORS; ++slot) {
    expanded += Printf("%9d  %-7s  %5d  %-7s  %6d\n", 1520 + 18 * (slot - 25), "actors", slot,
                       "removal", 18);
  }
  expanded += golden.substr(at + folded.size());
  EXPECT_EQ(full.out, expanded);
}

// ==== scenario mode ============================================================================

TEST(DissectorScenarioTest, WritesTheUpdatesOfTheRoundTrips) {
  const fs::path dir = WorkDir() / "scenario";
  const RunResult run = RunDissector({"--scenario", dir.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, Golden("scenario_table.txt"));

  // Run the scenario here too: each round trip clears worldUpdateBytes and writes its update
  // there, so afterwards it holds the bytes of the last pair, 3 to 4, and zeros behind them.
  testing::internal::CaptureStdout();
  Game_ClearWorld();  // the start-up state, whatever ran before in this process
  // The snapshot bank is reset along with the world, because the comparison further down reads the
  // snapshots that Scenario_Run leaves in it.
  Net_ResetSnapshotBank();
  Game_InitWorld();
  Game_FillWorld(100);
  Scenario_Run();
  const std::string scenarioOutput = testing::internal::GetCapturedStdout();
  EXPECT_NE(scenarioOutput.find("Going from snap 3 to snap 4"), std::string::npos);

  const Bytes last = ReadBytes(dir / "update-3-4.bin");
  ASSERT_FALSE(last.empty());
  // The length comes from the file, since the global buffer is much longer than the update. The
  // next check shows that nothing was written in the 4096 bytes after it.
  EXPECT_EQ(Bytes(worldUpdateBytes, worldUpdateBytes + last.size()), last);
  EXPECT_TRUE(std::all_of(worldUpdateBytes + last.size(), worldUpdateBytes + last.size() + 4096,
                          [](uint8_t byte) { return byte == 0; }));

  // Every file holds the update of its pair from the captured snapshots, up to the buffer's
  // cursize: (bits >> 3) + 1 bytes.
  static uint8_t bytes[MAXUPDATEBYTES];
  // Writes every pair again from the bank that Scenario_Run filled, so this loop has to come after
  // that run. The array is static because 1577137 bytes would be a lot to put on the stack.
  for (const auto& [from, to] : scenarioPairs) {
    SCOPED_TRACE(Printf("pair %d-%d", from, to));
    // Clears what the previous pair left behind. The byte count includes a last byte that may hold
    // only padding, and the comparison covers that byte too.
    std::memset(bytes, 0, sizeof bytes);
    NetBuffer buffer;
    NetBuffer_Init(&buffer, bytes, MAXUPDATEBYTES);
    Net_WriteWorldUpdate(&buffer, &snapshotBank[from], &snapshotBank[to]);
    const Bytes file = ReadBytes(dir / Printf("update-%d-%d.bin", from, to));
    EXPECT_EQ(file, Bytes(bytes, bytes + buffer.cursize));
    // For an update of 176 bits this is 23 and not 22: when the bits end on a byte boundary, one
    // whole extra byte belongs to the file.
    EXPECT_EQ(file.size(), static_cast<size_t>((buffer.bitOffset >> 3) + 1));
  }
}

TEST(DissectorScenarioTest, CapturedUpdatesDecodeToTheWritersLength) {
  ASSERT_EQ(ScenarioUpdates().size(), 10u);
  for (const dissect::ScenarioUpdate& update : ScenarioUpdates()) {
    SCOPED_TRACE(dissect::ScenarioFileName(update));
    const StreamEnd end = Decode(update.bytes, Limits{}).end;
    // The message is evaluated only when the expectation fails, which is when an error exists, so
    // the dereference after the check is sound.
    EXPECT_FALSE(end.error) << end.error->message;
    EXPECT_TRUE(end.finished);
    EXPECT_EQ(end.endBit, update.bits);
    // The writer's length: the rest of the last byte is padding, and nothing follows.
    EXPECT_EQ(end.paddingBits, 8 - update.bits % 8);
    EXPECT_EQ(end.paddingOnes, 0);
    EXPECT_EQ(end.trailingBytes, 0);
    EXPECT_EQ(update.bytes.size(), static_cast<size_t>(update.bits / 8 + 1));
  }
}

// ==== where the input comes from, and how much of it is read ====================================

TEST(DissectorInputTest, DashReadsStandardInput) {
  const fs::path file = WorkedExampleFile();
  const RunResult fromFile = RunDissector({"--from-count", "2", file.string()});
  const RunResult fromInput = RunDissector({"--from-count", "2", "-"}, file);
  EXPECT_EQ(fromInput.exitCode, 0) << fromInput.err;
  EXPECT_EQ(fromInput.err, "");
  EXPECT_EQ(fromInput.out, fromFile.out);

  // 15 bytes are 120 bits. Actor 2's 8-bit field count starts at bit 117 and would need bits up to
  // 124, so the error names 117, where the failed read began, and not the end of the stream.
  const fs::path cut = WorkFile("cut.bin", Prefix(kWorkedExample, 15));
  const RunResult malformed = RunDissector({"--from-count", "2", "-"}, cut);
  EXPECT_EQ(malformed.exitCode, 1);
  EXPECT_EQ(malformed.err.rfind("skelvin-dissect: (standard input): error at bit 117: ", 0), 0u)
      << malformed.err;
}

// Nothing past the largest update the format can carry is read or decoded, from a file or from
// standard input.
TEST(DissectorInputTest, LongerThanTheLargestUpdateIsRefused) {
  // One byte more than the limit. The reported bit is the limit itself, 1577137 * 8 = 12617096,
  // which is the position of the first bit that is too many.
  const fs::path file = WorkFile("too-long.bin", Bytes(MAXUPDATEBYTES + 1));
  const std::string problem =
      "error at bit 12617096: longer than the largest world update, 1577137 bytes: reading "
      "stopped there and nothing was decoded\n";

  const RunResult run = RunDissector({file.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "skelvin-dissect: " + file.string() + ": " + problem);

  const RunResult input = RunDissector({"-"}, file);
  EXPECT_EQ(input.exitCode, 1);
  EXPECT_EQ(input.err, "skelvin-dissect: (standard input): " + problem);

  const RunResult json = RunDissector({"--json", file.string()});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_TRUE(IsJson(json.out)) << json.out;
  EXPECT_NE(json.out.find("\"kind\": \"too-long\", \"bit\": 12617096"), std::string::npos);

  // The largest update itself is read whole: all zeros, it is one empty wall record and then
  // 17-bit records of wall 0 that the parser reads no body for, up to a missing stop code.
  const RunResult largest = RunDissector({WorkFile("largest.bin", Bytes(MAXUPDATEBYTES)).string()});
  EXPECT_EQ(largest.exitCode, 1);
  // The first record takes 25 bits, a 17-bit index and an 8-bit field count of 0. The remaining
  // 12617071 bits hold 742180 whole records of 17 bits and 11 bits more, too few for another
  // index, so the error is at bit 25 + 17 * 742180 = 12617085.
  constexpr int64_t kIgnored = (int64_t{MAXUPDATEBYTES} * 8 - 25) / 17;
  EXPECT_EQ(ErrorBit(largest.err), 25 + 17 * kIgnored) << largest.err;
  // The header line, a blank line, the column names, the first record and every ignored one.
  EXPECT_EQ(CountLines(largest.out), static_cast<size_t>(4 + kIgnored));
}

// Whatever the input, the dissector ends with status 0, 1 or 2, by itself, and its memory does not
// grow with the input's length.
TEST(DissectorInputTest, HostileFilesTakeBoundedMemory) {
  // A fixed seed gives the same files in each run, so a failure can be repeated. The same holds
  // for the other generators in these tests.
  std::mt19937 random(64);
  const auto randomFile = [&random](const char* name, size_t size) {
    Bytes bytes(size);
    for (uint8_t& byte : bytes) {
      byte = static_cast<uint8_t>(random());
    }
    return WorkFile(name, bytes);
  };
  constexpr uintmax_t k64MB = 64'000'000;
  const fs::path zeros = WorkDir() / "zeros-64MB.bin";
  // Creates the empty file, because resize_file can only change one that exists.
  std::ofstream(zeros, std::ios::binary).close();
  fs::resize_file(zeros, k64MB);  // sparse: zeros without writing them
  const fs::path largestZeros = WorkDir() / "zeros-largest.bin";
  std::ofstream(largestZeros, std::ios::binary).close();
  fs::resize_file(largestZeros, MAXUPDATEBYTES);
  const fs::path noise = randomFile("random-64MB.bin", k64MB);
  const fs::path largestNoise = randomFile("random-largest.bin", MAXUPDATEBYTES);

  // Two of these files are above the size limit and are refused, and two are exactly at it and are
  // decoded, so the memory bound is checked on both paths.
  for (const fs::path& file : {zeros, noise, largestZeros, largestNoise}) {
    // The third mode allows the highest wall and sector indexes the options accept, which lets
    // random data pass index checks that would stop it under the default limits.
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
             {}, {"--json"}, {"--summary", "--walls=16383", "--sectors=4095"}}) {
      std::vector<std::string> arguments = mode;
      arguments.push_back(file.string());
      SCOPED_TRACE(testing::PrintToString(arguments));
      const RunResult run = RunDissector(arguments, {}, Measure::PeakMemory);
      EXPECT_EQ(run.signal, 0);
      EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << ": " << run.err;
      EXPECT_GT(run.peakKiB, 0);
      // The sanitizers hold freed memory back for a while; their builds are not measured.
      if (!kSanitized) {
        // The value is in KiB, so the limit is 64 MiB. Raw input, decoded records and output all
        // count towards it.
        EXPECT_LE(run.peakKiB, 64 * 1024);
      }
    }
    // Removed as soon as its three modes are done, so the large files do not pile up on disk until
    // the test process ends.
    fs::remove(file);
  }
}

// After the final stop code, the rest of its byte is padding, and so is the byte after it when
// the stream ends on a byte boundary: a writer's buffer holds (bits >> 3) + 1 bytes. Anything
// beyond that gets a warning, or with --strict an error.
TEST(DissectorInputTest, DataAfterTheFinalStopCode) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> options;
    int exitCode;
    std::string padding;  // the summary's two lines about it
    std::string err;      // after "skelvin-dissect: FILE: "
  };
  // The worked example is 22 bytes. One added zero byte makes the 23 that a writer produces, and
  // two leave one byte past it, which starts at bit 23 * 8 = 184.
  const auto withZeros = [](size_t zeros) {
    Bytes bytes = kWorkedExample;
    bytes.resize(bytes.size() + zeros);
    return bytes;
  };
  const std::string after =
      "data after the final stop code: 1 bytes after the 23 bytes of the "
      "update, which ends at bit 176";
  // In the last row, three stop codes end at bit 51 and five padding bits fill the byte. Four of
  // them are ones, and even --strict accepts this: it concerns bytes after the padding, not the
  // padding's value.
  const Case cases[] = {
      {"the writer's extra byte",
       withZeros(1),
       {},
       0,
       "padding bits after the final stop code: 8, of them set: 0\n"
       "  bytes after the padding: 0\n",
       ""},
      {"one byte more",
       withZeros(2),
       {},
       0,
       "padding bits after the final stop code: 8, of them set: 0\n"
       "  bytes after the padding: 1\n",
       "warning: " + after},
      {"one byte more, strict", withZeros(2), {"--strict"}, 1, "", "error at bit 184: " + after},
      {"set padding bits",
       Bits().Stop().Stop().Stop().Put(0b11101, 5).bytes(),
       {"--strict"},
       0,
       "padding bits after the final stop code: 5, of them set: 4\n"
       "  bytes after the padding: 0\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = WorkFile("after.bin", c.bytes);
    std::vector<std::string> arguments = c.options;
    arguments.push_back("--from-count=2");
    arguments.push_back(file.string());
    const RunResult run = RunDissector(arguments);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.err,
              c.err.empty() ? "" : "skelvin-dissect: " + file.string() + ": " + c.err + "\n");
    // An empty padding text marks the rows that end in an error, where the summary must be missing
    // altogether.
    if (c.padding.empty()) {
      EXPECT_EQ(run.out.find("\nsections\n"), std::string::npos) << "no summary after an error";
    } else {
      EXPECT_NE(run.out.find("\n  " + c.padding), std::string::npos) << run.out;
    }
  }
}

// ==== malformed input ==========================================================================

struct ErrorCase {
  // One malformed stream with the exact fault expected from it. The message is compared in full,
  // so changing any wording in the decoder means changing the row here.
  const char* name;
  Bytes bytes;
  std::vector<std::string> options;
  ErrorKind kind;
  long long bit;
  std::string message;
};

// Rows cut from the worked example use its layout: wall 0 fills bits 0 to 45, its stop code starts
// at 46, the sector stop code at 63, actor 1's removal at 80, actor 2 at 98, and the last stop
// code at 159. Cutting to 4 bytes thus hits the 16-bit value at bit 30. In the out-of-order row,
// the old list's 16384 slots and the extra record of actor 3 add up to 16385, noticed at the stop
// code at bit 34 + 19 + 19 = 72.
std::vector<ErrorCase> ErrorCases() {
  const auto worked = [](size_t size) { return Prefix(kWorkedExample, size); };
  const std::vector<std::string> fromTwo = {"--from-count", "2"};
  return {
      {"empty file",
       {},
       {},
       ErrorKind::MissingStopCode,
       0,
       "missing stop code: expected a 17-bit net index or the stop code of the wall section, but "
       "the stream ends at bit 0"},
      {"cut in the sector section", worked(8), fromTwo, ErrorKind::MissingStopCode, 63,
       "missing stop code: expected a 17-bit net index or the stop code of the sector section, "
       "but the stream ends at bit 64"},
      {"cut in the final stop code", worked(20), fromTwo, ErrorKind::MissingStopCode, 159,
       "missing stop code: expected a 17-bit net index or the stop code of the actor section, but "
       "the stream ends at bit 160"},
      {"cut in a wall value", worked(4), fromTwo, ErrorKind::Truncated, 30,
       "truncated stream: expected the 16-bit value of field 'point2' of wall 0, but the stream "
       "ends at bit 32"},
      {"cut in an actor field count", worked(15), fromTwo, ErrorKind::Truncated, 117,
       "truncated stream: expected the 8-bit field count of actor 2, but the stream ends at bit "
       "120"},
      {"cut in an actor value", worked(18), fromTwo, ErrorKind::Truncated, 127,
       "truncated stream: expected the 32-bit value of field 't_data_0' of actor 2, but the "
       "stream ends at bit 144"},
      {"cut in a float",
       Bits()
           .Stop()
           .Stop()
           .Put(3, 17)
           .Put(0b10, 2)
           .Put(65, 8)
           .Zeros(64)
           .Put(0b111, 3)
           .Put(0, 10)
           .bytes(),
       {},
       ErrorKind::Truncated,
       128,
       "truncated stream: expected the 32-bit float pattern of field 'ext_alpha' of actor 3, but "
       "the stream ends at bit 144"},
      {"wall index above --walls",
       Bits().Put(1, 17).Put(1, 8).Put(0b01, 2).Stop().Stop().Stop().bytes(),
       {},
       ErrorKind::IndexBeyondLimit,
       0,
       "index beyond the limit: wall net index 1 is above the last wall 0 (--walls)"},
      {"sector index above --sectors",
       Bits().Stop().Put(4, 17).Put(1, 8).Put(0b01, 2).Stop().Stop().bytes(),
       {"--sectors", "3"},
       ErrorKind::IndexBeyondLimit,
       17,
       "index beyond the limit: sector net index 4 is above the last sector 3 (--sectors)"},
      {"actor index 16384",
       Bits().Stop().Stop().Put(16384, 17).Put(1, 1).Stop().bytes(),
       {},
       ErrorKind::IndexBeyondLimit,
       34,
       "index beyond the limit: actor net index 16384 is above the last actor slot 16383"},
      {"wall field count 18",
       Bits().Put(0, 17).Put(18, 8).Zeros(18).Stop().Stop().Stop().bytes(),
       {},
       ErrorKind::FieldCountBeyondTable,
       17,
       "field count beyond the table: wall 0 has field count 18, but the wall table has 17 "
       "fields"},
      {"sector field count 24",
       Bits().Stop().Put(0, 17).Put(24, 8).Zeros(24).Stop().Stop().bytes(),
       {},
       ErrorKind::FieldCountBeyondTable,
       34,
       "field count beyond the table: sector 0 has field count 24, but the sector table has 23 "
       "fields"},
      {"actor field count 70",
       Bits().Stop().Stop().Put(7, 17).Put(0b10, 2).Put(70, 8).Zeros(70).Stop().bytes(),
       {},
       ErrorKind::FieldCountBeyondTable,
       53,
       "field count beyond the table: actor 7 has field count 70, but the actor table has 69 "
       "fields"},
      {"actor records out of order",
       Bits().Stop().Stop().Put(5, 17).Put(0, 2).Put(3, 17).Put(0, 2).Stop().bytes(),
       {},
       ErrorKind::ActorListFull,
       72,
       "actor list full: after the stop code the rebuilt actor list would hold 16385 entries, "
       "more than 16384 (records out of order)"},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. Failures then print the row's name and not a dump of its bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class DissectorErrorTest : public testing::TestWithParam<ErrorCase> {};

// Checks each row three times: the text run for status, message and partial listing, the JSON run
// for the same fault in machine-readable form, and the in-process decoder for its kind.
TEST_P(DissectorErrorTest, NamesItsBitOffset) {
  const ErrorCase& c = GetParam();
  const fs::path file = WorkFile("error.bin", c.bytes);
  std::vector<std::string> arguments = c.options;
  arguments.push_back(file.string());
  const RunResult run = RunDissector(arguments);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, Printf("skelvin-dissect: %s: error at bit %lld: %s\n", file.c_str(), c.bit,
                            c.message.c_str()));
  EXPECT_EQ(run.out.rfind("world update: ", 0), 0u) << "the records before the fault are listed";
  EXPECT_EQ(run.out.find("\nsections\n"), std::string::npos) << "no summary for a bad stream";

  // The same fault, for scripts.
  arguments.insert(arguments.begin(), "--json");
  // The option was put in front of the file name, and the error on standard error must stay the
  // same: JSON changes only what goes to standard output.
  const RunResult json = RunDissector(arguments);
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_EQ(json.err, run.err);
  EXPECT_TRUE(IsJson(json.out)) << json.out;
  EXPECT_NE(
      json.out.find(Printf("\"error\": {\"kind\": \"%s\", \"bit\": %lld, \"message\": \"%s\"}",
                           dissect::ErrorKindName(c.kind), c.bit, c.message.c_str())),
      std::string::npos)
      << json.out;

  Limits limits;
  // The rows give an option as two words, its name and its number, and use only --sectors and
  // --from-count. This translates exactly those into Limits, so a row with any other option or
  // with the "=" form needs a branch here.
  if (c.options.size() == 2) {
    const int32_t value = std::stoi(c.options[1]);
    (c.options[0] == "--sectors" ? limits.sectorCount : limits.fromCount) = value;
  }
  const StreamEnd end = Decode(c.bytes, limits).end;
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(Faults, DissectorErrorTest, testing::ValuesIn(ErrorCases()),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                           // Turns the row's name into the test's name, so the rows must still
                           // differ once punctuation and spaces are gone.
                           return CaseName(info.param.name);
                         });

// The accepting counterpart of ErrorCase: several rows sit one below a value that is refused
// there, such as actor 16383 against 16384 or wall field count 17 against 18.
struct LimitCase {
  const char* name;
  Bytes bytes;
  std::vector<std::string> options;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class DissectorLimitTest : public testing::TestWithParam<LimitCase> {};

// The largest values the stream rules allow decode without complaint.
TEST_P(DissectorLimitTest, IsInclusive) {
  const LimitCase& c = GetParam();
  const fs::path file = WorkFile("limit.bin", c.bytes);
  std::vector<std::string> arguments = c.options;
  arguments.push_back(file.string());
  const RunResult run = RunDissector(arguments);
  // An exit status of 0 alone would not do, because a stream with data after it also ends with 0
  // and a warning; the empty error text excludes that.
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, DissectorLimitTest,
    testing::Values(
        LimitCase{"wall 5 with --walls 5",
                  Bits().Put(5, 17).Put(1, 8).Put(0b01, 2).Stop().Stop().Stop().bytes(),
                  {"--walls", "5"}},
        LimitCase{"sector 4095 with --sectors 4095",
                  Bits().Stop().Put(4095, 17).Put(1, 8).Put(0b01, 2).Stop().Stop().bytes(),
                  {"--sectors=4095"}},
        LimitCase{"actor 16383", Bits().Stop().Stop().Put(16383, 17).Put(1, 1).Stop().bytes(), {}},
        LimitCase{"wall field count 17",
                  Bits().Put(0, 17).Put(17, 8).Zeros(17).Stop().Stop().Stop().bytes(),
                  {}},
        LimitCase{"sector field count 23",
                  Bits().Stop().Put(0, 17).Put(23, 8).Zeros(23).Stop().Stop().bytes(),
                  {}},
        LimitCase{"actor field count 69",
                  Bits().Stop().Stop().Put(7, 17).Put(0b10, 2).Put(69, 8).Zeros(69).Stop().bytes(),
                  {}}),
    [](const testing::TestParamInfo<LimitCase>& info) { return CaseName(info.param.name); });

// Every prefix of an update stops with a truncation fault inside the record that the cut runs
// through, after exactly the records that lie wholly before the cut.
TEST(DissectorTruncationTest, EveryPrefixOfAnUpdate) {
  const dissect::ScenarioUpdate& update = ScenarioUpdate(0, 4);
  // The whole update is decoded once to learn where each record starts and ends. Those positions
  // are then the reference for every prefix.
  const Decoded whole = Decode(update.bytes, Limits{});
  ASSERT_FALSE(whole.end.error);
  const std::vector<Record>& records = whole.records;

  size_t complete = 0;  // records that end at or before the cut
  Record record;
  for (size_t size = 0; size < update.bytes.size(); ++size) {
    const int64_t cut = static_cast<int64_t>(size) * 8;
    // The cut only moves forward, so the count continues from the previous prefix and the walk
    // over the records is linear in total.
    while (complete < records.size() &&
           records[complete].bitOffset + records[complete].bits <= cut) {
      ++complete;
    }
    // Needs an update whose length is not a multiple of 8 bits. Otherwise the last byte would be
    // pure padding and the prefix without it would still hold every record.
    ASSERT_LT(complete, records.size()) << "prefix of " << size << " bytes holds the whole update";
    // The span covers just the prefix and leaves the update's bytes uncopied, which matters in a
    // loop that runs once for each byte of the update.
    dissect::UpdateDecoder decoder(std::span(update.bytes.data(), size), Limits{});
    size_t decoded = 0;
    while (decoder.Next(record)) {
      ++decoded;
    }
    ASSERT_TRUE(decoder.error()) << size;
    const dissect::DecodeError& error = *decoder.error();
    const Record& cutRecord = records[complete];
    ASSERT_EQ(decoded, complete) << size;
    ASSERT_GE(error.bitOffset, cutRecord.bitOffset) << size;
    ASSERT_LE(error.bitOffset, cut) << size;
    // The widest single read is 32 bits, so a read that fails must have started less than 32 bits
    // before the cut. For example, a 32-bit value at bit 127 with a cut at 144 would have ended at
    // 159.
    ASSERT_GT(error.bitOffset + 32, cut) << size;
    // Only the first read of a record is its net index.
    const ErrorKind expected =
        error.bitOffset == cutRecord.bitOffset ? ErrorKind::MissingStopCode : ErrorKind::Truncated;
    ASSERT_EQ(error.kind, expected) << size;
    ASSERT_NE(
        error.message.find(Printf("the stream ends at bit %lld", static_cast<long long>(cut))),
        std::string::npos)
        << error.message;
  }
}

TEST(DissectorTruncationTest, SomePrefixesOfEveryUpdateThroughTheTool) {
  for (const dissect::ScenarioUpdate& update : ScenarioUpdates()) {
    // The complete update has to decode first; otherwise an error after the cut would prove
    // nothing about the cut.
    ASSERT_FALSE(Decode(update.bytes, Limits{}).end.error);
    // Cuts in the empty sections, in the first records, in the middle and in the last byte.
    const size_t size = update.bytes.size();
    for (size_t cut : {size_t{0}, size_t{5}, size_t{40}, size / 2, size - 1}) {
      SCOPED_TRACE(Printf("%s cut to %zu bytes", dissect::ScenarioFileName(update).c_str(), cut));
      const fs::path file = WorkFile("prefix.bin", Prefix(update.bytes, cut));
      const RunResult run = RunDissector({file.string()});
      EXPECT_EQ(run.exitCode, 1);
      ExpectCleanOutcome(run);
      // Decodes the same prefix in process and expects the tool to report the same bit, so the two
      // ways into the decoder are held to one answer.
      const StreamEnd end = Decode(Prefix(update.bytes, cut), Limits{}).end;
      ASSERT_TRUE(end.error);
      EXPECT_EQ(ErrorBit(run.err), end.error->bitOffset);
      EXPECT_LE(ErrorBit(run.err), static_cast<long long>(cut) * 8);
    }
  }
}

TEST(DissectorRobustnessTest, RandomBytesThroughTheTool) {
  std::mt19937 random(20240601);
  const std::vector<std::vector<std::string>> optionSets = {
      {}, {"--walls", "16383", "--sectors", "4095"}, {"--from-count", "0"}, {"--collapse"}};
  for (int i = 0; i < 24; ++i) {
    // Lengths run from 0 to 599 bytes, so an empty file is possible.
    Bytes bytes(random() % 600);
    for (uint8_t& byte : bytes) {
      // Every other file is mostly one-bits, which reads as stop codes and long records.
      byte = static_cast<uint8_t>(i % 2 == 0 ? random() : (random() | random() | random()));
    }
    SCOPED_TRACE(Printf("file %d, %zu bytes", i, bytes.size()));
    const fs::path file = WorkFile("random.bin", bytes);
    std::vector<std::string> arguments = optionSets[static_cast<size_t>(i) % optionSets.size()];
    arguments.push_back(file.string());
    ExpectCleanOutcome(RunDissector(arguments));
    // Matches files 1, 5, 9 and so on, which are of the mostly-ones sort. The JSON run uses the
    // default limits, not the options of the text run before it.
    if (i % 4 == 1) {
      const RunResult json = RunDissector({"--json", file.string()});
      EXPECT_TRUE(json.exitCode == 0 || json.exitCode == 1) << json.err;
      EXPECT_TRUE(IsJson(json.out)) << json.out;
    }
  }
  // A large file is read to its end like any other.
  Bytes large(MAXUPDATEBYTES);
  for (uint8_t& byte : large) {
    byte = static_cast<uint8_t>(random());
  }
  // Exactly at the size limit, so it is decoded. One more byte would be refused with no heading,
  // which ExpectCleanOutcome does not accept.
  ExpectCleanOutcome(RunDissector({WorkFile("large.bin", large).string()}));
}

// Flipped bits in real updates reach every part of the decoder. Whatever it makes of them, the
// parser must agree: where the dissector accepts the stream the parser reports nothing, and
// where it rejects it the parser reports (which only a build with returning reports can show).
TEST(DissectorRobustnessTest, AgreesWithTheParserOnMutatedUpdates) {
  // Static storage keeps the two snapshots off the stack.
  static NetSnapshot from;
  static NetSnapshot result;
  Net_ResetSnapshot(&from);
  std::mt19937 random(7);
  const Bytes& base = ScenarioUpdate(3, 4).bytes;
  int accepted = 0;
  int rejected = 0;
  for (int i = 0; i < 300; ++i) {
    Bytes bytes = base;
    Limits limits;
    // Every third round uses a short old list of 0 to 7 entries, which makes many actor records
    // new ones; the others use the full list of 16384. The parser gets the same number through
    // from.count below, since the two can only agree when they start from the same list.
    limits.fromCount = i % 3 == 0 ? static_cast<int32_t>(random() % 8) : MAXNETACTORS;
    // Most flips land in the delta records at the front; some anywhere.
    for (uint32_t flips = 1 + random() % 3; flips > 0; --flips) {
      // The long run of removals in this update starts at bit 1520, so the first 1600 bits hold
      // all records before it and a few removals. Every fourth round picks from the whole update
      // instead. Two flips of the same bit cancel out, so a round can leave the update as it was.
      const size_t bit = (i % 4 == 0 ? random() % (bytes.size() * 8) : random() % 1600);
      bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] ^ (1u << (bit % 8)));
    }
    // Every fifth round also shortens the stream, possibly to nothing, which mixes truncation with
    // the flips.
    if (i % 5 == 0) {
      bytes.resize(random() % bytes.size());
    }
    SCOPED_TRACE(i);
    const StreamEnd end = Decode(bytes, limits).end;
    // The listings cope with anything the decoder meets, and their status says the same.
    dissect::DissectOptions options;
    options.limits = limits;
    // Alternates the output form and switches on collapse only for text, since the command line
    // treats --collapse and --json as excluding each other.
    options.json = i % 2 == 0;
    options.collapse = !options.json;
    const Dissection dissection = DissectInProcess(bytes, options);
    EXPECT_EQ(dissection.status, end.error ? 1 : 0) << dissection.diagnostics;
    if (options.json) {
      EXPECT_TRUE(IsJson(dissection.out));
    } else {
      EXPECT_EQ(dissection.out.find("\nsections\n") != std::string::npos, !end.error);
    }
    (end.error ? rejected : accepted) += 1;
    if (end.error && kAssertionsInForce) {
      continue;  // the parser would end the process, as it should
    }

    from.count = limits.fromCount;
    // Cleared in each round so that what one stream left in the snapshot cannot influence how the
    // next is parsed.
    Net_ResetSnapshot(&result);
    bytes.push_back(0);  // the buffer must not be empty; the extra byte lies past cursize
    NetBuffer buffer;
    NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
    buffer.cursize = static_cast<int32_t>(bytes.size()) - 1;
    ReportLog log;
    Net_ParseWorldUpdate(&buffer, &from, &result);
    // Both sides are truth values, so this fails in both directions: a stream accepted here but
    // reported by the parser, and one rejected here that the parser takes silently.
    EXPECT_EQ(log.reports().empty(), !end.error)
        << (end.error ? dissect::ErrorLine(*end.error) : std::string("accepted")) << "; "
        << (log.reports().empty() ? std::string("no report") : log.reports().front().text);
  }
  // Guards the test against becoming empty. If a change made nearly all mutated streams fail, or
  // nearly none, the agreement above would hardly be tested. The rejected count includes rounds
  // that skip the parser.
  EXPECT_GT(accepted, 20);
  EXPECT_GT(rejected, 20);
}

// ==== record kinds and field forms =============================================================

TEST(DissectorDecodeTest, RecordKindsFollowTheParsersBookkeeping) {
  // Walls 0 to 3; an older actor list of three entries.
  Bits stream;
  // Each 0b01 is a change bit of 1 followed by a 0 that means the value zero, so the record takes
  // 17 + 8 + 2 = 27 bits. A repeated or lower wall index gets no body, so the bits right after it
  // are already the next index.
  stream.Put(2, 17).Put(1, 8).Put(0b01, 2);  // wall 2: x to 0
  stream.Put(1, 17);                         // wall 1: behind wall 2, no body
  stream.Put(2, 17);                         // wall 2 again: no body either
  stream.Put(3, 17).Put(0, 8);               // wall 3: an empty field list
  stream.Stop().Stop();
  stream.Put(1, 17).Put(0b10, 2).Put(1, 8).Put(0b01, 2);  // actor 1: delta
  stream.Put(2, 17).Put(0b00, 2);                         // actor 2: forced
  stream.Put(3, 17).Put(0b00, 2);                         // actor 3: past the list
  stream.Put(1, 17).Put(0b10, 2).Put(0, 8);               // actor 1 again: behind the list
  stream.Put(4, 17).Put(1, 1);                            // actor 4: removal
  stream.Stop();
  // Last wall 3, last sector 0, and three entries in the old list, slots 0 to 2. That count is
  // what separates actor 2, which is forced, from actor 3, which is new although both records have
  // the same bits after the index.
  const Decoded decoded = Decode(stream.bytes(), Limits{3, 0, 3});
  ASSERT_FALSE(decoded.end.error) << decoded.end.error->message;
  struct Expected {
    int32_t index;
    RecordKind kind;
    int32_t fieldCount;
    int32_t bits;
  };
  // A field count of -1 marks a record that carries none, which is different from 0, a count that
  // was read and is empty. The bit sizes follow from the writes above and add up to 249.
  const Expected expected[] = {
      {2, RecordKind::Delta, 1, 27},
      {1, RecordKind::Ignored, -1, 17},
      {2, RecordKind::Ignored, -1, 17},
      {3, RecordKind::Delta, 0, 25},
      {NETINDEX_STOP, RecordKind::Stop, -1, 17},
      {NETINDEX_STOP, RecordKind::Stop, -1, 17},
      {1, RecordKind::Delta, 1, 29},
      {2, RecordKind::Forced, -1, 19},
      {3, RecordKind::New, -1, 19},
      {1, RecordKind::New, 0, 27},
      {4, RecordKind::Removal, -1, 18},
      {NETINDEX_STOP, RecordKind::Stop, -1, 17},
  };
  ASSERT_EQ(decoded.records.size(), std::size(expected));
  int64_t bit = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Record& record = decoded.records[i];
    EXPECT_EQ(record.netIndex, expected[i].index);
    EXPECT_EQ(record.kind, expected[i].kind);
    EXPECT_EQ(record.fieldCount, expected[i].fieldCount);
    EXPECT_EQ(record.bits, expected[i].bits);
    // Summing the sizes while checking the offsets shows that the records cover the stream with no
    // gap and no overlap. The total must then equal both the decoder's end and the writer's
    // position.
    EXPECT_EQ(record.bitOffset, bit);
    bit += record.bits;
  }
  EXPECT_EQ(decoded.end.endBit, bit);
  EXPECT_EQ(bit, stream.bits());
}

TEST(DissectorDecodeTest, FieldsAreShownAsTheParserStoresThem) {
  struct Case {
    int32_t row;    // of the actor table
    uint32_t form;  // the bits between the change bit and the value, first bit lowest
    int formBits;
    uint32_t value;
    int valueBits;
    std::string shown;  // name, value, bits and form as the listing shows them
    std::string json;   // the field's members after its row and name
  };
  // The bit totals include the change bit: a 16-bit integer takes 1 + 1 + 16 = 18, a small float 1
  // + 2 + 13 = 16 and a full float 1 + 2 + 32 = 35. A small float's value is its code minus 4095,
  // so 0 gives -4095 and 8190 gives 4095. NaN and infinities become null in JSON, with the bit
  // pattern kept in "raw".
  const Case cases[] = {
      {0, 0b1, 1, 0xFFFFFFECu, 32, "t_data_0 -20 34 32-bit",
       R"("form": "value", "bits": 34, "value": -20})"},
      {20, 0b1, 1, 65531, 16, "ang 65531 18 16-bit, signed -5",
       R"("form": "value", "bits": 18, "value": 65531, "signed": -5})"},
      {35, 0b1, 1, 127, 8, "spr_shade 127 10 8-bit",
       R"("form": "value", "bits": 10, "value": 127})"},
      {35, 0b1, 1, 200, 8, "spr_shade 200 10 8-bit, signed -56",
       R"("form": "value", "bits": 10, "value": 200, "signed": -56})"},
      {19, 0b0, 1, 0, 0, "picnum 0 2 zero", R"("form": "zero", "bits": 2, "value": 0})"},
      {64, 0b0, 1, 0, 0, "ext_alpha 0 2 float zero",
       R"("form": "float-zero", "bits": 2, "value": 0})"},
      {64, 0b01, 2, 0, 13, "ext_alpha -4095 16 float small, code 0",
       R"("form": "float-small", "bits": 16, "value": -4095, "raw": 0})"},
      {64, 0b01, 2, 4097, 13, "ext_alpha 2 16 float small, code 4097",
       R"("form": "float-small", "bits": 16, "value": 2, "raw": 4097})"},
      {65, 0b01, 2, 8190, 13, "sm_smoothduration 4095 16 float small, code 8190",
       R"("form": "float-small", "bits": 16, "value": 4095, "raw": 8190})"},
      {64, 0b11, 2, 0x3F000000u, 32, "ext_alpha 0.5 35 float full, 0x3f000000",
       R"("form": "float-full", "bits": 35, "value": 0.5, "raw": 1056964608})"},
      {65, 0b11, 2, 0x80000000u, 32, "sm_smoothduration -0 35 float full, 0x80000000",
       R"("form": "float-full", "bits": 35, "value": -0, "raw": 2147483648})"},
      {65, 0b11, 2, 0x7FC00000u, 32, "sm_smoothduration nan 35 float full, 0x7fc00000",
       R"("form": "float-full", "bits": 35, "value": null, "raw": 2143289344})"},
      {64, 0b11, 2, 0xFF800000u, 32, "ext_alpha -inf 35 float full, 0xff800000",
       R"("form": "float-full", "bits": 35, "value": null, "raw": 4286578688})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Bits writer;
    // Both earlier sections are empty. The field count is row + 1 because the list always starts
    // at row 0, so the rows before the wanted one are written as unchanged, one zero bit each.
    writer.Stop().Stop().Put(9, 17).Put(0b10, 2).Put(static_cast<uint32_t>(c.row + 1), 8);
    writer.Zeros(c.row).Put(1, 1).Put(c.form, c.formBits);
    // The zero forms have no value bits at all, so nothing may be written for them; the stop code
    // follows the form bits directly.
    if (c.valueBits > 0) {
      writer.Put(c.value, c.valueBits);
    }
    writer.Stop();
    const Bytes bytes = writer.bytes();
    const Decoded decoded = Decode(bytes, Limits{});
    ASSERT_FALSE(decoded.end.error) << decoded.end.error->message;
    // Two stop codes, the actor record and the final stop code, which puts the actor at position
    // 2.
    ASSERT_EQ(decoded.records.size(), 4u);
    ASSERT_EQ(decoded.records[2].fields.size(), 1u);

    // The field line, with its columns joined by single blanks.
    const std::string listing = DissectInProcess(bytes, {}).out;
    // The blank at the end of the tag keeps row 6 from matching "#64".
    const std::string tag = Printf("#%d ", c.row);
    const size_t at = listing.find(tag);
    ASSERT_NE(at, std::string::npos) << listing;
    // Takes the rest of the field's line, after the tag and without the newline. Splitting it on
    // white space makes the comparison independent of column widths, which the golden listings
    // check instead.
    std::istringstream line(
        listing.substr(at + tag.size(), listing.find('\n', at) - at - tag.size()));
    std::string word;
    std::string joined;
    while (line >> word) {
      joined += (joined.empty() ? "" : " ") + word;
    }
    EXPECT_EQ(joined, c.shown);

    dissect::DissectOptions json;
    json.json = true;
    const Dissection document = DissectInProcess(bytes, json);
    EXPECT_TRUE(IsJson(document.out)) << document.out;
    // The expected text ends with the closing brace of the field's object, so an extra member
    // after the last expected one would also make this fail.
    const std::string field =
        Printf("{\"row\": %d, \"name\": \"%s\", ", c.row, netActorFields[c.row].name) + c.json;
    EXPECT_NE(document.out.find(field), std::string::npos) << field << "\n" << document.out;
  }
}

// ==== command line =============================================================================

TEST(DissectorCommandLineTest, HelpPrintsUsage) {
  for (const char* option : {"--help", "-h"}) {
    const RunResult run = RunDissector({option});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind("usage: skelvin-dissect ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
}

TEST(DissectorCommandLineTest, VersionIsThePackagesVersion) {
  // Needs no input file: the option is complete on its own and ends with status 0.
  const RunResult run = RunDissector({"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, std::string("skelvin-dissect ") + SKELVIN_VERSION + "\n");
  EXPECT_EQ(run.err, "");
}

TEST(DissectorCommandLineTest, BadUsageExitsWithTwo) {
  const std::string file = WorkFile("usage.bin", kWorkedExample).string();
  struct Case {
    std::vector<std::string> arguments;
    const char* problem;
  };
  // Numbers are tested just past each limit and in broken forms: empty, negative, with letters
  // behind the digits. "-1" after --walls is taken as its value and not as an unknown option,
  // which is why the message is about the range.
  const Case cases[] = {
      {{}, "no FILE given"},
      {{"--bogus", file}, "unknown option '--bogus'"},
      {{"-x", file}, "unknown option '-x'"},
      {{file, file}, "more than one FILE"},
      {{file, "--walls"}, "--walls: 1 required N missing"},
      {{"--walls", "x", file}, "--walls: needs a number from 0 to 16383"},
      {{"--walls", "16384", file}, "--walls: needs a number from 0 to 16383"},
      {{"--walls", "-1", file}, "--walls: needs a number from 0 to 16383"},
      {{"--walls=", file}, "--walls: needs a number from 0 to 16383"},
      {{"--sectors", "4096", file}, "--sectors: needs a number from 0 to 4095"},
      {{"--from-count", "16385", file}, "--from-count: needs a number from 0 to 16384"},
      {{"--from-count", "2x", file}, "--from-count: needs a number from 0 to 16384"},
      {{"--collapse", "--json", file}, "--collapse excludes --json"},
      {{"--summary", "--collapse", file}, "--collapse excludes --summary"},
      {{"--scenario"}, "--scenario: 1 required DIR missing"},
      {{"--scenario", "dir", file}, "--scenario takes no FILE and no other option"},
      {{"--scenario", "dir", "--walls", "2"}, "--scenario takes no FILE and no other option"},
      {{"--scenario", "dir", "--json"}, "--scenario takes no FILE and no other option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    const RunResult run = RunDissector(c.arguments);
    // Status 2 is for wrong usage and unreadable files, while 1 is for malformed data, so scripts
    // can tell the two apart. Nothing may appear on standard output in this case.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    // Only the start of the message is compared, because the tool may add details after it; the
    // usage text has to follow on a later line.
    EXPECT_EQ(run.err.rfind(std::string("skelvin-dissect: ") + c.problem, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("\nusage: skelvin-dissect "), std::string::npos) << run.err;
  }
}

TEST(DissectorCommandLineTest, OptionsTakeTheirValueEitherWay) {
  // The header line repeats the limits in force, so comparing it shows that each option arrived
  // with its value.
  const std::string file = WorkFile("options.bin", kWorkedExample).string();
  const std::string header =
      "world update: 22 bytes (176 bits); walls 0 to 3, sectors 0 to 2, actor from list 2 "
      "entries\n";
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--walls", "3", "--sectors", "2", "--from-count", "2", file},
           {"--walls=3", "--sectors=2", "--from-count=2", file},
           {"--walls=9", "--walls=3", "--sectors=2", "--from-count=2", file},  // the last counts
           {"--from-count=2", "--walls=3", "--", file, "--sectors=2"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const RunResult run = RunDissector(arguments);
    // "--" makes the rest FILEs, so the last form has two of them.
    if (arguments[2] == "--") {
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_EQ(run.err.rfind("skelvin-dissect: more than one FILE: '--sectors=2'", 0), 0u)
          << run.err;
      continue;
    }
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind(header, 0), 0u) << run.out;
  }
}

TEST(DissectorCommandLineTest, UnreadableFilesExitWithTwo) {
  const fs::path missing = WorkDir() / "missing.bin";
  const fs::path directory = WorkDir() / "a-directory";
  // Succeeds without an error if the directory is already there, so repeating the test in one
  // process works.
  fs::create_directories(directory);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // The first two rows give the full line including the system's reason. The third ends before the
  // reason, so only the part up to the colon is compared; its path lies below a regular file,
  // where no directory can be created.
  const Case cases[] = {
      {{missing.string()},
       "skelvin-dissect: cannot read '" + missing.string() + "': No such file or directory\n"},
      {{directory.string()},
       "skelvin-dissect: cannot read '" + directory.string() + "': Is a directory\n"},
      {{"--scenario", (WorkFile("plain.bin", {}) / "sub").string()},
       "skelvin-dissect: cannot create '" + (WorkDir() / "plain.bin" / "sub").string() + "': "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const RunResult run = RunDissector(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

// ==== the fuzz corpus, when there is one ========================================================

TEST(DissectorCorpusTest, EveryCorpusFileEndsCleanly) {
  const fs::path corpus = FUZZ_CORPUS_DIR;
  // The corpus is optional, so its absence marks the test as skipped, with the path it looked for,
  // and not as failed.
  if (!fs::is_directory(corpus)) {
    GTEST_SKIP() << "no fuzz corpus at " << corpus;
  }
  int files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    // Runs with the default limits and accepts either outcome, as long as the tool ends by itself
    // with consistent output.
    ExpectCleanOutcome(RunDissector({entry.path().string()}));
    ++files;
  }
  // An empty directory would otherwise count as a pass although nothing was run.
  if (files == 0) {
    GTEST_SKIP() << "the fuzz corpus at " << corpus << " is empty";
  }
}

}  // namespace
