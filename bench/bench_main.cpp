// The benchmark program. Every figure that matters is a ratio to a baseline measured in the same
// run (machines here are shared and noisy); after the usual table it prints those ratios, each
// from the medians of repeated runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Measured {
  double nsPerIteration = 0;
  double itemsPerSecond = 0;
};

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

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(median || single)) {
        continue;
      }
      Measured& m = measured_[run.run_name.str()];
      m.nsPerIteration = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
      const auto items = run.counters.find("items_per_second");
      m.itemsPerSecond = items == run.counters.end() ? 0 : items->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (medians of this run)\n");
    Speedup("BM_WriteBits", "BM_ReferenceWriteBits", "WriteBits, speed-up over bit-at-a-time");
    Speedup("BM_ReadBits", "BM_ReferenceReadBits", "ReadBits, speed-up over bit-at-a-time");
    TimeRatio("BM_WriteBits", "BM_MemcpyOfTheMixBytes", "WriteBits / memcpy of the same bytes");
    TimeRatio("BM_ReadBits", "BM_MemcpyOfTheMixBytes", "ReadBits / memcpy of the same bytes");
    const char* cases[] = {"identical captures", "scenario pair 3 to 4", "1% of slots changed",
                           "10% of slots changed", "100% of slots changed"};
    for (int i = 0; i < 5; ++i) {
      const std::string arg = "/case:" + std::to_string(i);
      TimeRatio("BM_WriteWorldUpdate" + arg, "BM_MemcmpOfTheActorArrays",
                std::string("Net_WriteWorldUpdate / memcmp floor, ") + cases[i]);
    }
    for (int i = 0; i < 5; ++i) {
      const std::string arg = "/case:" + std::to_string(i);
      TimeRatio("BM_ParseWorldUpdate" + arg, "BM_MemcpyOfOneActorArray",
                std::string("Net_ParseWorldUpdate / memcpy floor, ") + cases[i]);
    }
    TimeRatio("BM_CaptureSnapshot", "BM_MemcpyOfOneSnapshot",
              "Net_CaptureSnapshot / memcpy of one snapshot");
    TimeRatio("BM_CopySnapshotToGameArrays", "BM_MemcpyOfOneSnapshot",
              "Net_CopySnapshotToGameArrays / memcpy of one snapshot");
    Scaling("BM_UpdatesPerClientThread/real_time/threads:");
  }

 private:
  const Measured* Find(const std::string& name) const {
    const auto found = measured_.find(name);
    return found == measured_.end() ? nullptr : &found->second;
  }

  void Print(const std::string& label, const Measured* a, const Measured* b, double ratio,
             const char* unit) const {
    if (a == nullptr || b == nullptr) {
      std::printf("  %-62s (not run)\n", label.c_str());
    } else {
      std::printf("  %-62s %8.2f%s\n", label.c_str(), ratio, unit);
    }
  }

  void Speedup(const std::string& subject, const std::string& baseline,
               const std::string& label) const {
    const Measured* s = Find(subject);
    const Measured* b = Find(baseline);
    Print(label, s, b, s && b ? b->nsPerIteration / s->nsPerIteration : 0, "x faster");
  }

  void TimeRatio(const std::string& subject, const std::string& baseline,
                 const std::string& label) const {
    const Measured* s = Find(subject);
    const Measured* b = Find(baseline);
    Print(label, s, b, s && b ? s->nsPerIteration / b->nsPerIteration : 0, "x the time");
  }

  void Scaling(const std::string& prefix) const {
    const Measured* one = Find(prefix + "1");
    std::vector<std::pair<int, const Measured*>> runs;
    for (const auto& [name, m] : measured_) {
      if (name.rfind(prefix, 0) == 0) {
        runs.emplace_back(std::stoi(name.substr(prefix.size())), &m);
      }
    }
    std::sort(runs.begin(), runs.end());
    for (const auto& [threads, m] : runs) {
      std::printf("  %-62s %8.0f updates/s, %5.2fx one client\n",
                  ("clients writing in parallel, " + std::to_string(threads) + " threads").c_str(),
                  m->itemsPerSecond, one == nullptr ? 0 : m->itemsPerSecond / one->itemsPerSecond);
    }
  }

  std::map<std::string, Measured> measured_;
};

bool HasFlag(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(flag, 0) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Medians of five repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  std::string minTime = "--benchmark_min_time=0.1";
  if (!HasFlag(argc, argv, "--benchmark_repetitions")) {
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
  }
  if (!HasFlag(argc, argv, "--benchmark_min_time")) {
    args.push_back(minTime.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
