// A server writing one update per client: each thread writes from its own baseline into its own
// buffer against one shared, read-only newest snapshot. The codec keeps no state, so threads
// need no coordination.

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include <skelvin/codec/world_update.h>
#include "bench/bench_world.h"

namespace {

constexpr int kChangedPercent = 10;

int MaxClients() {
  return std::max(4u, std::thread::hardware_concurrency());
}

struct Clients {
  const NetSnapshot* newest;
  std::vector<std::unique_ptr<NetSnapshot>> baselines;
  std::vector<std::unique_ptr<bench::OwnedBuffer>> buffers;
};

const Clients& SharedClients() {
  static const Clients clients = [] {
    Clients c;
    c.newest = bench::FullWorldPair(kChangedPercent).to.get();
    for (int i = 0; i < MaxClients(); ++i) {
      c.baselines.push_back(bench::ChangedCopy(*c.newest, kChangedPercent, 7000u + i));
      c.buffers.push_back(std::make_unique<bench::OwnedBuffer>());
    }
    return c;
  }();
  return clients;
}

void BM_UpdatesPerClientThread(benchmark::State& state) {
  const Clients& clients = SharedClients();
  const auto client = static_cast<size_t>(state.thread_index());
  bench::OwnedBuffer& out = *clients.buffers[client];
  for (auto _ : state) {
    out.Restart();
    Net_WriteWorldUpdate(&out.buffer, clients.baselines[client].get(), clients.newest);
    benchmark::DoNotOptimize(out.buffer.bitOffset);
  }
  state.SetItemsProcessed(state.iterations());
}

void ThreadCounts(benchmark::internal::Benchmark* benchmark) {
  for (int threads = 1; threads < MaxClients(); threads *= 2) {
    benchmark->Threads(threads);
  }
  benchmark->Threads(MaxClients());
}
BENCHMARK(BM_UpdatesPerClientThread)->Apply(ThreadCounts)->UseRealTime();

}  // namespace
