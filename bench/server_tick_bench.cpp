// The server's work per tick against the number of clients and of distinct baselines: capture,
// plan, one encode per distinct baseline, queue, and every datagram of every client written.
// The floor is a tick with no client (the world's step and the capture alone), measured in the
// same run; the program prints each case as a ratio to it and what one more client and one more
// baseline cost.
//
//   skelvin_server_bench [--world PRESET] [Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/delivery/server.h>

#include "tools/netsim/world_gen.h"

namespace {

constexpr int64_t kTickUs = 33'333;
const char* worldName = "scenario";

// A server whose clients report holding the snapshot `1 + c % baselines` ticks back, so that
// every tick needs exactly `baselines` encodes (all bank entries, never a full update).
class TickBench {
 public:
  TickBench(int32_t clients, int32_t baselines) : clients_(clients), baselines_(baselines) {
    const WorldPreset* preset = World_FindPreset(worldName);
    World_Start(&world_, &preset->settings, preset->scenario, 1);
    DeliveryServerSettings settings;
    DeliveryServer_DefaultSettings(&settings);
    settings.maxClients = std::max(clients, 1);
    settings.parity = true;
    settings.nack = true;
    ok_ = DeliveryServer_Init(&server_, &settings, snapshotBank, MAXSNAPSHOTS);
    for (int32_t c = 0; c < clients; ++c) {
      ok_ = ok_ && DeliveryServer_AddClient(&server_, now_) == c;
    }
    sequences_.assign(static_cast<size_t>(clients), 0);
    // Enough ticks that every baseline is in the bank.
    for (int32_t i = 0; i < baselines + 2; ++i) {
      Tick();
    }
  }
  ~TickBench() { DeliveryServer_Free(&server_); }
  bool ok() const { return ok_; }

  // One tick: the reports of the last one, then capture, plan, encode, queue and send.
  int64_t Tick() {
    for (int32_t c = 0; c < clients_ && captured_; ++c) {
      Report(c);
    }
    if (captured_) {
      World_Step(&world_);
    }
    DeliveryServer_Capture(&server_, tick_);
    captured_ = true;
    DeliveryServer_Plan(&server_, now_);
    for (int32_t j = 0; j < server_.jobCount; ++j) {
      DeliveryServer_Encode(&server_, j);
    }
    DeliveryServer_Queue(&server_, now_);
    int64_t datagrams = 0;
    int32_t to = -1;
    while (DeliveryServer_NextDatagram(&server_, now_, &to, out_, sizeof out_) > 0) {
      ++datagrams;
    }
    ++tick_;
    now_ += kTickUs;
    return datagrams;
  }
  int32_t encodesLastTick() const { return static_cast<int32_t>(server_.stats.lastTickEncodes); }

 private:
  void Report(int32_t c) {
    const uint32_t back = 1 + static_cast<uint32_t>(c % baselines_);
    ReportBody report{};
    report.clientId = static_cast<uint16_t>(c);
    report.newest = tick_ > back ? tick_ - back : 0;
    DatagramHeader header{DATAGRAM_REPORT, sequences_[static_cast<size_t>(c)]++, 0, 0};
    const int32_t size = Datagram_WriteReport(out_, sizeof out_, &header, &report);
    DeliveryServer_Receive(&server_, now_, c, out_, size);
  }

  int32_t clients_;
  int32_t baselines_;
  WorldGen world_{};
  DeliveryServer server_{};
  std::vector<uint16_t> sequences_;
  uint32_t tick_ = 0;
  int64_t now_ = 1'000'000;
  bool captured_ = false;
  bool ok_ = false;
  uint8_t out_[DATAGRAM_MAX_BYTES];
};

void BM_ServerTick(benchmark::State& state) {
  const auto clients = static_cast<int32_t>(state.range(0));
  const auto baselines = static_cast<int32_t>(state.range(1));
  TickBench bench(clients, std::max(baselines, 1));
  if (!bench.ok()) {
    state.SkipWithError("the server refuses the settings");
    return;
  }
  int64_t datagrams = 0;
  for (auto _ : state) {
    datagrams += bench.Tick();
  }
  state.counters["encodes"] = bench.encodesLastTick();
  state.counters["datagrams"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServerTick)
    ->ArgNames({"clients", "baselines"})
    ->Args({0, 1})  // the floor: step and capture only
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({16, 1})
    ->Args({64, 1})
    ->Args({16, 4})
    ->Args({16, 16})
    ->Args({64, 4})
    ->Args({64, 16})
    ->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!run.error_occurred && (median || single)) {
        medians_.emplace_back(run.run_name.str(), run.GetAdjustedCPUTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = std::find_if(medians_.begin(), medians_.end(), [](const auto& m) {
      return m.first == "BM_ServerTick/clients:0/baselines:1";
    });
    if (floor == medians_.end()) {
      return;
    }
    std::printf("\nCPU per tick as a ratio to a tick without clients (world %s, %.0f us)\n",
                worldName, floor->second);
    for (const auto& [name, cpu] : medians_) {
      std::printf("  %-44s %7.2fx\n", name.c_str(), cpu / floor->second);
    }
  }

 private:
  std::vector<std::pair<std::string, double>> medians_;  // in the order run
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--world") == 0 && i + 1 < argc) {
      worldName = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  if (World_FindPreset(worldName) == nullptr) {
    std::fprintf(stderr, "skelvin_server_bench: unknown world '%s'\n", worldName);
    return 2;
  }
  std::string repetitions = "--benchmark_repetitions=5";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(repetitions.data());
  args.push_back(aggregates.data());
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
