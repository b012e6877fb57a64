// The delivery layer's costs. Ratios to floors measured in the same run go in docs/delivery.md.
//
//   BM_DeliveryServerTick/clients/baselines  one server tick for N clients spread over B
//       distinct baselines: capture, plan, the encodes, and every datagram built (checksum
//       included). Counters: encodes per tick (B, not N, when the sharing works), datagrams.
//   BM_DeliveryTickFloor                     capture plus one encode: what any tick costs.
//   BM_HeldSnapshotHold/world                the normal form of a capture (scenario: 24 live
//       sprites; full: 16384), with its hash; BM_HeldSnapshotHash the hash alone;
//       BM_MemcpyOfTheHeldBytes the floor: a copy of as many bytes as the form holds.
//   BM_DeliveryClientUpdate                  a client taking a whole scenario update: the
//       datagrams, the parse, the normal form, the hash; floor BM_ParseScenarioUpdate.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/client_internal.h>
#include <skelvin/delivery/server_internal.h>
#include <skelvin/world/capture_apply.h>
#include "bench/bench_world.h"

namespace {

constexpr int32_t kBank = 16;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The scenario world, with a few sprites that move each tick; put back afterwards.
class MovingScenario {
 public:
  MovingScenario() {
    bench::EnsureScenario();
    std::memcpy(saved_, gameSprites, sizeof saved_);
  }
  ~MovingScenario() { std::memcpy(gameSprites, saved_, sizeof saved_); }
  void Step(uint32_t tick) {
    for (int32_t i = 0; i < 8; ++i) {
      gameSprites[i].x += static_cast<int32_t>(tick % 3) + 1;
    }
  }

 private:
  GameSprite saved_[8];
};

void BM_DeliveryServerTick(benchmark::State& state) {
  const auto clients = static_cast<int32_t>(state.range(0));
  const auto baselines = static_cast<int32_t>(state.range(1));
  MovingScenario world;
  std::unique_ptr<NetSnapshot, FreeDeleter> bank(
      static_cast<NetSnapshot*>(std::calloc(kBank, sizeof(NetSnapshot))));
  DeliveryServerSettings settings;
  DeliveryServer_DefaultSettings(&settings);
  settings.maxClients = clients;
  settings.parity = true;
  settings.cacheBytes = 4 << 20;
  settings.paced = false;  // every datagram of the tick built at once
  DeliveryServer server;
  if (!DeliveryServer_Init(&server, &settings, bank.get(), kBank)) {
    state.SkipWithError("server set-up");
    return;
  }
  for (int32_t c = 0; c < clients; ++c) {
    DeliveryServer_AddClient(&server, 0);
  }
  uint32_t tick = 0;
  for (; tick < 8; ++tick) {
    world.Step(tick);
    DeliveryServer_Capture(&server, tick);
  }
  std::vector<uint8_t> out(DATAGRAM_MAX_BYTES);
  int64_t datagrams = 0;
  int64_t encodes = 0;
  int64_t nowUs = 0;
  // Every page of the bank and of the cache touched before the timing starts.
  const auto tickOnce = [&] {
    // Each client reports holding one of the last `baselines` ticks.
    for (int32_t c = 0; c < clients; ++c) {
      ServerClient& client = server.clients[c];
      client.reported = true;
      client.newest = tick - 1 - static_cast<uint32_t>(c % baselines);
      client.heldBits = 0;
      client.lastHeardUs = nowUs;
    }
    world.Step(tick);
    DeliveryServer_Tick(&server, nowUs, tick);
    encodes += server.stats.lastTickEncodes;
    int32_t to = -1;
    while (DeliveryServer_NextDatagram(&server, nowUs, &to, out.data(),
                                       static_cast<int32_t>(out.size())) > 0) {
      ++datagrams;
    }
    ++tick;
    nowUs += 33'333;
  };
  for (int32_t i = 0; i < 160; ++i) {
    tickOnce();
  }
  datagrams = 0;
  encodes = 0;
  for (auto _ : state) {
    tickOnce();
  }
  state.counters["encodes_per_tick"] =
      benchmark::Counter(static_cast<double>(encodes), benchmark::Counter::kAvgIterations);
  state.counters["datagrams_per_tick"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * clients);
  DeliveryServer_Free(&server);
}
BENCHMARK(BM_DeliveryServerTick)
    ->ArgsProduct({{1, 4, 16, 64, 256}, {1, 4}})
    ->ArgNames({"clients", "baselines"})
    ->Unit(benchmark::kMicrosecond);

void BM_DeliveryTickFloor(benchmark::State& state) {
  MovingScenario world;
  auto from = std::make_unique<NetSnapshot>();
  auto to = std::make_unique<NetSnapshot>();
  Net_CaptureSnapshot(from.get());
  bench::OwnedBuffer out;
  uint32_t tick = 0;
  for (auto _ : state) {
    world.Step(tick++);
    Net_CaptureSnapshot(to.get());
    out.Restart();
    Net_WriteWorldUpdate(&out.buffer, from.get(), to.get());
    benchmark::DoNotOptimize(out.buffer.cursize);
  }
}
BENCHMARK(BM_DeliveryTickFloor)->Unit(benchmark::kMicrosecond);

const NetSnapshot* HeldSource(int64_t world) {
  if (world == 0) {
    static std::unique_ptr<NetSnapshot> scenario = [] {
      bench::EnsureScenario();
      auto snapshot = std::make_unique<NetSnapshot>();
      Net_CaptureSnapshot(snapshot.get());
      return snapshot;
    }();
    return scenario.get();
  }
  return bench::FullWorldPair(10).to.get();
}

void BM_HeldSnapshotHold(benchmark::State& state) {
  const NetSnapshot* source = HeldSource(state.range(0));
  HeldSnapshot held;
  HeldSnapshot_Init(&held, &HELD_CAPACITY_ALL);
  const int32_t walls = state.range(0) == 0 ? 0 : MAXWALLS - 1;
  const int32_t sectors = state.range(0) == 0 ? 0 : MAXSECTORS - 1;
  for (auto _ : state) {
    HeldSnapshot_Hold(&held, source, walls, sectors, 1);
    benchmark::DoNotOptimize(held.hash);
  }
  state.counters["live"] = held.liveCount;
  HeldSnapshot_Free(&held);
}
BENCHMARK(BM_HeldSnapshotHold)->Arg(0)->Arg(1)->ArgName("full")->Unit(benchmark::kMicrosecond);

void BM_HeldSnapshotHash(benchmark::State& state) {
  const NetSnapshot* source = HeldSource(state.range(0));
  HeldSnapshot held;
  HeldSnapshot_Init(&held, &HELD_CAPACITY_ALL);
  HeldSnapshot_Hold(&held, source, state.range(0) == 0 ? 0 : MAXWALLS - 1,
                    state.range(0) == 0 ? 0 : MAXSECTORS - 1, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(HeldSnapshot_Hash(&held));
  }
  HeldSnapshot_Free(&held);
}
BENCHMARK(BM_HeldSnapshotHash)->Arg(0)->Arg(1)->ArgName("full")->Unit(benchmark::kMicrosecond);

// As many bytes as the held form of that world takes, copied: the floor of holding it.
void BM_MemcpyOfTheHeldBytes(benchmark::State& state) {
  const NetSnapshot* source = HeldSource(state.range(0));
  HeldSnapshot held;
  HeldSnapshot_Init(&held, &HELD_CAPACITY_ALL);
  HeldSnapshot_Hold(&held, source, state.range(0) == 0 ? 0 : MAXWALLS - 1,
                    state.range(0) == 0 ? 0 : MAXSECTORS - 1, 1);
  const size_t bytes = sizeof(NetWall) * static_cast<size_t>(held.wallCount + 1) +
                       sizeof(NetSector) * static_cast<size_t>(held.sectorCount + 1) +
                       sizeof(NetActor) * static_cast<size_t>(held.liveCount);
  std::vector<uint8_t> from(bytes, 1);
  std::vector<uint8_t> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  HeldSnapshot_Free(&held);
}
BENCHMARK(BM_MemcpyOfTheHeldBytes)->Arg(0)->Arg(1)->ArgName("full")->Unit(benchmark::kMicrosecond);

// The datagrams of one scenario update (ticks 3 to 4 of the scenario), and a client that holds
// tick 3.

void BM_DeliveryClientUpdate(benchmark::State& state) {
  MovingScenario world;
  std::unique_ptr<NetSnapshot, FreeDeleter> bank(
      static_cast<NetSnapshot*>(std::calloc(kBank, sizeof(NetSnapshot))));
  DeliveryServerSettings serverSettings;
  DeliveryServer_DefaultSettings(&serverSettings);
  serverSettings.maxClients = 1;
  serverSettings.paced = false;
  DeliveryServer server;
  DeliveryClientSettings clientSettings;
  DeliveryClient_DefaultSettings(&clientSettings);
  DeliveryClient client;
  DeliveryWorkspace workspace;
  if (!DeliveryServer_Init(&server, &serverSettings, bank.get(), kBank) ||
      !DeliveryClient_Init(&client, &clientSettings) || !DeliveryWorkspace_Init(&workspace)) {
    state.SkipWithError("set-up");
    return;
  }
  DeliveryServer_AddClient(&server, 0);
  world.Step(0);
  DeliveryServer_Capture(&server, 0);
  world.Step(1);
  server.clients[0].reported = true;
  server.clients[0].newest = 0;
  DeliveryServer_Tick(&server, 0, 1);
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> out(DATAGRAM_MAX_BYTES);
  int32_t to = -1;
  while (const int32_t size = DeliveryServer_NextDatagram(&server, 0, &to, out.data(),
                                                          static_cast<int32_t>(out.size()))) {
    datagrams.emplace_back(out.begin(), out.begin() + size);
  }
  const HeldSnapshot* baseline = DeliveryServer_FindReference(&server, 0);
  int64_t applied = 0;
  // The same client each time, put back to holding tick 0 only (its storage stays touched).
  const auto reset = [&] {
    for (int32_t i = 0; i <= clientSettings.ringCap; ++i) {
      HeldSnapshot_Clear(&client.ring[i]);
    }
    HeldSnapshot_Copy(&client.ring[0], baseline);
    client.newestSlot = 0;
    delivery_internal::Ring_Clear(&client.whole);
    for (int32_t i = 0; i < client.reassembly.slotCount; ++i) {
      Reassembly_Release(&client.reassembly, i, false);
    }
    SequenceWindow_Init(&client.received, clientSettings.receiveWindow);
    client.stats = DeliveryClientStats{};
  };
  for (auto _ : state) {
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    for (const std::vector<uint8_t>& datagram : datagrams) {
      DeliveryClient_Receive(&client, &workspace, 0, datagram.data(),
                             static_cast<int32_t>(datagram.size()));
    }
    applied += client.stats.updatesApplied;
  }
  state.counters["applied"] =
      benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kAvgIterations);
  state.counters["datagrams"] = static_cast<double>(datagrams.size());
  DeliveryWorkspace_Free(&workspace);
  DeliveryClient_Free(&client);
  DeliveryServer_Free(&server);
}
BENCHMARK(BM_DeliveryClientUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
