// Writing and parsing whole world updates, against the floors of the work they cannot avoid:
// comparing the two actor arrays (writer) and copying one actor array (parser).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include <skelvin/app/round_trip.h>
#include <skelvin/codec/world_update.h>
#include "bench/bench_world.h"

namespace {

// A separate snapshot equal to the scenario's last capture.
const NetSnapshot& CopyOfLastCapture() {
  bench::EnsureScenario();
  static const auto copy = std::make_unique<NetSnapshot>(snapshotBank[4]);
  return *copy;
}

struct Case {
  const NetSnapshot* from;
  const NetSnapshot* to;
};

// 0: two identical captures; 1: the scenario's pair 3 to 4; 2 to 4: 1, 10 and 100 percent of
// the slots of a full world changed.
Case CaseFor(int64_t index) {
  switch (index) {
    case 0:
      bench::EnsureScenario();
      return {&snapshotBank[4], &CopyOfLastCapture()};
    case 1:
      bench::EnsureScenario();
      return {&snapshotBank[3], &snapshotBank[4]};
    default: {
      constexpr int kPercent[] = {1, 10, 100};
      const bench::ChangedPair& pair = bench::FullWorldPair(kPercent[index - 2]);
      return {pair.from.get(), pair.to.get()};
    }
  }
}

void CaseArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgName("case");
  for (int64_t i = 0; i < 5; ++i) {
    benchmark->Arg(i);
  }
}

NetSnapshot& Result() {
  static NetSnapshot result;
  return result;
}

void BM_WriteWorldUpdate(benchmark::State& state) {
  const Case c = CaseFor(state.range(0));
  bench::OwnedBuffer out;
  for (auto _ : state) {
    out.Restart();
    Net_WriteWorldUpdate(&out.buffer, c.from, c.to);
    benchmark::DoNotOptimize(out.buffer.bitOffset);
  }
  state.counters["update_bytes"] = out.buffer.cursize;
}
BENCHMARK(BM_WriteWorldUpdate)->Apply(CaseArguments);

void BM_ParseWorldUpdate(benchmark::State& state) {
  const Case c = CaseFor(state.range(0));
  bench::OwnedBuffer in;
  bench::WriteUpdate(in, c.from, c.to);
  Net_ResetSnapshot(&Result());
  for (auto _ : state) {
    in.buffer.bitOffset = 0;
    Net_ParseWorldUpdate(&in.buffer, c.from, &Result());
    benchmark::DoNotOptimize(Result().count);
  }
}
BENCHMARK(BM_ParseWorldUpdate)->Apply(CaseArguments);

// The floors do not depend on the case: comparing two equal actor arrays runs to their end, as
// the writer must; copying one array is what the parser does at the least.
void BM_MemcmpOfTheActorArrays(benchmark::State& state) {
  const Case c = CaseFor(0);
  const NetSnapshot& copy = *c.to;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(c.from->actors, copy.actors, sizeof copy.actors));
  }
}
BENCHMARK(BM_MemcmpOfTheActorArrays);

void BM_MemcpyOfOneActorArray(benchmark::State& state) {
  const Case c = CaseFor(0);
  for (auto _ : state) {
    std::memcpy(Result().actors, c.to->actors, sizeof Result().actors);
    benchmark::DoNotOptimize(Result().actors);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyOfOneActorArray);

}  // namespace
