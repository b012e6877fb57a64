// The benchmark program. Every figure that matters is a ratio to a floor measured in the same run
// (machines here are shared and noisy). The repetitions of all benchmarks are interleaved at
// random, so that a slow spell of the machine falls on subjects and floors alike; after the usual
// table the program prints each ratio as the median over the repetitions of (subject time /
// floor time) in the same repetition, with the lowest and highest of them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A ratio of one benchmark's time to another's, printed after the table.
struct Ratio {
  // Padded to 64 columns when printed.
  const char* label;
  // Subject and floor are complete run names, arguments included, and are looked up by exact
  // match: "BM_ErasureEncode/33/7" is found only if a benchmark ran under just that name. A name
  // without a match makes the row print as not run.
  const char* subject;
  const char* floor;
};

// Rows are printed in this order. One benchmark may serve on both sides: BM_ErasureEncode/33/20 is
// a subject against memcpy and the floor for the run without cached tables.
constexpr Ratio kRatios[] = {
    {"NetBuffer_WriteBits / load-OR-store floor, uniform", "BM_WriteBits/uniform",
     "BM_LoadOrStoreFloor/uniform"},
    {"NetBuffer_WriteBits / load-OR-store floor, flag-heavy", "BM_WriteBits/flag_heavy",
     "BM_LoadOrStoreFloor/flag_heavy"},
    {"NetBits_WriteBits (inline) / load-OR-store floor, uniform", "BM_InlineWriteBits/uniform",
     "BM_LoadOrStoreFloor/uniform"},
    {"NetBits_WriteBits (inline) / load-OR-store floor, flag-heavy",
     "BM_InlineWriteBits/flag_heavy", "BM_LoadOrStoreFloor/flag_heavy"},
    {"bit-at-a-time writer / load-OR-store floor, uniform", "BM_LiteralWriteBits/uniform",
     "BM_LoadOrStoreFloor/uniform"},
    {"bit-at-a-time writer / load-OR-store floor, flag-heavy", "BM_LiteralWriteBits/flag_heavy",
     "BM_LoadOrStoreFloor/flag_heavy"},
    {"NetBuffer_ReadBits / window-read floor, uniform", "BM_ReadBits/uniform",
     "BM_WindowReadFloor/uniform"},
    {"NetBuffer_ReadBits / window-read floor, flag-heavy", "BM_ReadBits/flag_heavy",
     "BM_WindowReadFloor/flag_heavy"},
    {"NetBits_ReadBits (inline) / window-read floor, uniform", "BM_InlineReadBits/uniform",
     "BM_WindowReadFloor/uniform"},
    {"NetBits_ReadBits (inline) / window-read floor, flag-heavy", "BM_InlineReadBits/flag_heavy",
     "BM_WindowReadFloor/flag_heavy"},
    {"bit-at-a-time reader / window-read floor, uniform", "BM_LiteralReadBits/uniform",
     "BM_WindowReadFloor/uniform"},
    {"bit-at-a-time reader / window-read floor, flag-heavy", "BM_LiteralReadBits/flag_heavy",
     "BM_WindowReadFloor/flag_heavy"},
    {"100% case pieces: batched packer / one NetBits_WriteBits each", "BM_PiecesBatched",
     "BM_PiecesOneCallEach"},
    {"100% case pieces: batched reader / one NetBits_ReadBits each", "BM_ReadPiecesBatched",
     "BM_ReadPiecesOneCallEach"},
    {"Erasure_Encode k 33, m 4 / memcpy of the data", "BM_ErasureEncode/33/4",
     "BM_ErasureFloor/33"},
    {"Erasure_Encode k 33, m 7 / memcpy of the data", "BM_ErasureEncode/33/7",
     "BM_ErasureFloor/33"},
    {"Erasure_Encode k 33, m 20 / memcpy of the data", "BM_ErasureEncode/33/20",
     "BM_ErasureFloor/33"},
    {"Erasure_Encode k 200, m 20 / memcpy of the data", "BM_ErasureEncode/200/20",
     "BM_ErasureFloor/200"},
    {"Erasure_Encode k 33, m 7 / server tick, 64 clients on 4 baselines", "BM_ErasureEncode/33/7",
     "BM_DeliveryServerTick/clients:64/baselines:4"},
    {"Erasure_Encode k 33, m 20 / server tick, 64 clients on 4 baselines", "BM_ErasureEncode/33/20",
     "BM_DeliveryServerTick/clients:64/baselines:4"},
    {"Erasure_Encode k 33, m 20, tables not cached / cached", "BM_ErasureEncodeMiss/33/20",
     "BM_ErasureEncode/33/20"},
    {"Erasure_Encode k 33, m 1, tables not cached / memcpy of the data",
     "BM_ErasureEncodeMiss/33/1", "BM_ErasureFloor/33"},
    {"Erasure_Decode k 33, 1 lost / memcpy of the data", "BM_ErasureDecode/33/1",
     "BM_ErasureFloor/33"},
    {"Erasure_Decode k 33, 7 lost / memcpy of the data", "BM_ErasureDecode/33/7",
     "BM_ErasureFloor/33"},
    {"Erasure_Decode k 33, 20 lost / memcpy of the data", "BM_ErasureDecode/33/20",
     "BM_ErasureFloor/33"},
    {"Erasure_Decode k 200, 1 lost / memcpy of the data", "BM_ErasureDecode/200/1",
     "BM_ErasureFloor/200"},
    {"Erasure_Decode k 200, 20 lost / memcpy of the data", "BM_ErasureDecode/200/20",
     "BM_ErasureFloor/200"},
    {"Erasure_Decode k 200, 55 lost / memcpy of the data", "BM_ErasureDecode/200/55",
     "BM_ErasureFloor/200"},
    {"Net_CaptureSnapshot / memcpy of one snapshot", "BM_CaptureSnapshot",
     "BM_MemcpyOfOneSnapshot"},
    {"Net_CopySnapshotToGameArrays / memcpy of one snapshot", "BM_CopySnapshotToGameArrays",
     "BM_MemcpyOfOneSnapshot"},
};

// Each run reports its time in the unit its benchmark chose, so times are brought to one unit
// before they are divided: 2.5 microseconds become 2500.
double ToNanoseconds(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond:
      return value;
    case benchmark::kMicrosecond:
      return value * 1e3;
    case benchmark::kMillisecond:
      return value * 1e6;
    case benchmark::kSecond:
      return value * 1e9;
  }
  return value;
}

// Sorts its own copy, because PrintRatio still holds iterators to the lowest and highest element
// of the vector it passes. The vector must not be empty: a size of 0 would take the even branch
// and index before the start. Both callers check this first.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // Five values give the one at index 2; four give the mean of those at indices 1 and 2.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Debian builds its libbenchmark with assertions, so the library's context header always warns
// "Library was built as DEBUG". That concerns the library's own code, which only runs between
// the timed loops; the loops themselves are inlined into this program and built like it.
constexpr std::string_view kDebugWarning = "Library was built as DEBUG";
constexpr const char* kDebugNote =
    "note: the \"Library was built as DEBUG\" warning refers to Debian's libbenchmark itself, "
    "which runs only between the timed loops; the loops are this program's own optimised code\n";

// Prints the library's usual table and, on the side, collects the time of each repetition. The
// ratios have to wait for Finalize, which the library calls after the last ReportRuns, since a
// floor may be reported later than its subject.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  // The base class writes its header to the error stream. A string stream takes that stream's
  // place for the call, so that the text can be filtered line by line before it reaches the real
  // one.
  bool ReportContext(const Context& context) override {
    std::ostringstream text;
    std::ostream& err = GetErrorStream();
    SetErrorStream(&text);
    const bool ok = ConsoleReporter::ReportContext(context);
    // Has to be put back before the function returns, because the reporter would otherwise keep a
    // pointer to the local stream.
    SetErrorStream(&err);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(kDebugWarning) != std::string::npos) {
        err << kDebugNote;
      } else {
        err << line << '\n';
      }
    }
    // Passed on unchanged, since the library runs no benchmarks when this is false.
    return ok;
  }

  // Every repetition is kept for the ratios; the table shows the aggregates, or the single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      // A failed run has no meaningful time, so it enters neither the table nor the ratios.
      if (run.error_occurred) {
        continue;
      }
      // Means, medians and deviations arrive as runs too. Storing them would mix summaries in with
      // the measurements.
      if (run.run_type == Run::RT_Iteration) {
        const double ns = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
        // All repetitions of a benchmark share this name, so they collect in one record.
        Measured& m = measured_[run.run_name.str()];
        m.nanoseconds.push_back(ns);
        m.repetition.push_back(run.repetition_index);
        // Only benchmarks that report an item rate have this counter, so itemsPerSecond can be
        // shorter than the other two vectors and must not be indexed along with them.
        const auto items = run.counters.find("items_per_second");
        if (items != run.counters.end()) {
          m.itemsPerSecond.push_back(items->second.value);
        }
      }
      // With five repetitions the single rows are dropped and the aggregates shown. With one
      // repetition there are no aggregates, so the run itself is the row.
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) {
        shown.push_back(run);
      }
    }
    if (!shown.empty()) {
      ConsoleReporter::ReportRuns(shown);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios: median over the repetitions of subject / floor (lowest to highest)\n");
    for (const Ratio& ratio : kRatios) {
      PrintRatio(ratio.label, ratio.subject, ratio.floor);
    }
    // The index is the case number in the benchmark's name, so the labels must stay in the order
    // of the cases: i = 1 pairs "scenario pair 3 to 4" with "BM_WriteWorldUpdate/case:1".
    const char* cases[] = {"identical captures", "scenario pair 3 to 4", "1% of slots changed",
                           "10% of slots changed", "100% of slots changed"};
    for (int i = 0; i < 5; ++i) {
      const std::string arg = "/case:" + std::to_string(i);
      PrintRatio(std::string("Net_WriteWorldUpdate / its floor, ") + cases[i],
                 "BM_WriteWorldUpdate" + arg, "BM_WriteFloor" + arg);
    }
    for (int i = 0; i < 5; ++i) {
      const std::string arg = "/case:" + std::to_string(i);
      PrintRatio(std::string("Net_ParseWorldUpdate / its floor, ") + cases[i],
                 "BM_ParseWorldUpdate" + arg, "BM_ParseFloor" + arg);
    }
    // The same subjects against a second floor. The stored times are used again; nothing is
    // measured anew.
    for (int i = 0; i < 5; ++i) {
      const std::string arg = "/case:" + std::to_string(i);
      PrintRatio(std::string("Net_WriteWorldUpdate / zero-run floor, ") + cases[i],
                 "BM_WriteWorldUpdate" + arg, "BM_WriteFloorZeroRuns" + arg);
    }
    for (int i = 0; i < 5; ++i) {
      const std::string arg = "/case:" + std::to_string(i);
      PrintRatio(std::string("Net_ParseWorldUpdate / zero-run floor, ") + cases[i],
                 "BM_ParseWorldUpdate" + arg, "BM_ParseFloorZeroRuns" + arg);
    }
    // The prefix ends right before the thread count, which PrintScaling reads from the rest of the
    // name.
    PrintScaling("BM_UpdatesPerClientThread/real_time/threads:");
  }

 private:
  // The samples of one benchmark. Entry i of nanoseconds and entry i of repetition belong to the
  // same run, so the two must always be appended together.
  struct Measured {
    std::vector<double> nanoseconds;
    std::vector<int64_t> repetition;
    std::vector<double> itemsPerSecond;
  };

  // Null when no successful run was stored under the name, for instance because a filter left the
  // benchmark out.
  const Measured* Find(const std::string& name) const {
    const auto found = measured_.find(name);
    return found == measured_.end() ? nullptr : &found->second;
  }

  // Pairs the runs of the subject and the floor by repetition.
  void PrintRatio(const std::string& label, const std::string& subject,
                  const std::string& floor) const {
    const Measured* s = Find(subject);
    const Measured* f = Find(floor);
    std::vector<double> ratios;
    if (s != nullptr && f != nullptr) {
      // Matching by repetition index instead of position keeps the pairs right when a failed run
      // leaves a gap: if the floor lacks repetition 2, the subject's repetition 2 finds no partner
      // and drops out.
      for (size_t i = 0; i < s->nanoseconds.size(); ++i) {
        for (size_t j = 0; j < f->nanoseconds.size(); ++j) {
          if (s->repetition[i] == f->repetition[j]) {
            ratios.push_back(s->nanoseconds[i] / f->nanoseconds[j]);
          }
        }
      }
    }
    // Also true when both ran but share no repetition. Everything below needs at least one ratio.
    if (ratios.empty()) {
      std::printf("  %-64s (not run)\n", label.c_str());
      return;
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    // Shares of a larger floor (a server tick) with four decimals, the rest with two.
    const double median = Median(ratios);
    // With two decimals a share of 0.0042 would print as 0.00.
    if (median < 0.1) {
      std::printf("  %-64s %6.4fx  (%.4f to %.4f)\n", label.c_str(), median, *low, *high);
    } else {
      std::printf("  %-64s %6.2fx  (%.2f to %.2f)\n", label.c_str(), median, *low, *high);
    }
  }

  // Prints one row per thread count with its speed-up over one thread: median rates of 1000 on one
  // thread and 3600 on four give 3.60x for the latter.
  void PrintScaling(const std::string& prefix) const {
    std::vector<std::pair<int, double>> runs;
    for (const auto& [name, m] : measured_) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (name.rfind(prefix, 0) == 0 && !m.itemsPerSecond.empty()) {
        // std::stoi throws if no number follows the prefix, but ignores text after the digits.
        runs.emplace_back(std::stoi(name.substr(prefix.size())), Median(m.itemsPerSecond));
      }
    }
    // The map orders names as text, which puts 16 before 2; the pairs sort by the number.
    std::sort(runs.begin(), runs.end());
    // After sorting, a one-thread run can only be at the front. If it was not run, the base is 0
    // and the rows show 0.00x instead of dividing by it.
    const double one = !runs.empty() && runs.front().first == 1 ? runs.front().second : 0;
    for (const auto& [threads, rate] : runs) {
      const std::string label = "clients writing in parallel, " + std::to_string(threads) +
                                (threads == 1 ? " thread" : " threads");
      std::printf("  %-64s %8.0f updates/s, %5.2fx one client\n", label.c_str(), rate,
                  one > 0 ? rate / one : 0);
    }
  }

  std::map<std::string, Measured> measured_;
};

// Compares prefixes, so "--benchmark_min_time=2" counts as giving "--benchmark_min_time". Index 0,
// the program's name, is skipped.
bool HasFlag(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(flag, 0) == 0) {
      return true;
    }
  }
  return false;
}

// Colour as the library's own reporter chooses it: --benchmark_color=auto (the default) colours
// only a terminal that is not "dumb"; true and false force it either way.
benchmark::ConsoleReporter::OutputOptions OutputOptionsFor(int argc, char** argv) {
  std::string color = "auto";
  const std::string flag = "--benchmark_color=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag, 0) == 0) {
      // A later occurrence replaces an earlier one, so the last on the command line counts.
      color = arg.substr(flag.size());
    }
  }
  bool colored;
  if (color == "true" || color == "yes" || color == "1") {
    colored = true;
  } else if (color == "false" || color == "no" || color == "0") {
    colored = false;
  } else {
    // Any value not listed above ends up here and is treated like auto.
    const char* term = std::getenv("TERM");
    // TERM may be unset, and the null check has to come before the std::string is built from it.
    colored = isatty(STDOUT_FILENO) != 0 && term != nullptr && std::string(term) != "dumb";
  }
  return colored ? benchmark::ConsoleReporter::OO_ColorTabular
                 : benchmark::ConsoleReporter::OO_Tabular;
}

}  // namespace

int main(int argc, char** argv) {
  // Five repetitions, interleaved at random, unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  // args holds bare pointers into these three strings, so they are named variables that live until
  // main returns.
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  std::string minTime = "--benchmark_min_time=0.1";
  // A default is added only when its flag is absent, so what the user gave is never overridden.
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) {
    args.push_back(repetitions.data());
  }
  if (!HasFlag(argc, argv, "--benchmark_enable_random_interleaving")) {
    args.push_back(interleaving.data());
  }
  if (!HasFlag(argc, argv, "--benchmark_min_time")) {
    args.push_back(minTime.data());
  }
  // Initialize removes the flags it knows from args and lowers count to match. Whatever then
  // remains after the program's name is unrecognised and ends the program with status 1.
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  // Reads the original argv, because Initialize has already taken --benchmark_color out of the
  // args copy.
  RatioReporter reporter(OutputOptionsFor(argc, argv));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
