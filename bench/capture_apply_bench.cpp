// Capture and apply of a full world (every wall, sector and slot), against a memcpy of one
// snapshot.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include <skelvin/app/round_trip.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/world.h>

namespace {

// Fills the live game arrays and captures them on the first call only; later calls return that
// same snapshot, which the static owns until the program ends.
NetSnapshot& Captured() {
  static const auto snapshot = [] {
    Game_InitWorld();
    spriteCount = MAXNETACTORS;
    wallCount = MAXWALLS - 1;
    sectorCount = MAXSECTORS - 1;
    Game_FillWorld(100);
    auto s = std::make_unique<NetSnapshot>();
    Net_CaptureSnapshot(s.get());
    return s;
  }();
  // Runs on every call, unlike the lambda, so a benchmark starts with full counts even if other
  // code changed these globals in between.
  wallCount = MAXWALLS - 1;
  sectorCount = MAXSECTORS - 1;
  return *snapshot;
}

void BM_CaptureSnapshot(benchmark::State& state) {
  // Called for its effect on the game globals; the returned snapshot is not needed here.
  Captured();
  static NetSnapshot target;
  for (auto _ : state) {
    Net_CaptureSnapshot(&target);
    benchmark::DoNotOptimize(target.count);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CaptureSnapshot);

void BM_CopySnapshotToGameArrays(benchmark::State& state) {
  const NetSnapshot& snapshot = Captured();
  Net_CopySnapshotToGameArrays(&snapshot);  // the slots' states now match: nothing is printed
  for (auto _ : state) {
    Net_CopySnapshotToGameArrays(&snapshot);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopySnapshotToGameArrays);

void BM_MemcpyOfOneSnapshot(benchmark::State& state) {
  const NetSnapshot& snapshot = Captured();
  static NetSnapshot target;
  for (auto _ : state) {
    std::memcpy(&target, &snapshot, sizeof target);
    benchmark::DoNotOptimize(target.count);
    // Makes the compiler assume that all of target is read, not just count, so the copy cannot be
    // trimmed.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyOfOneSnapshot);

}  // namespace
