// Sealing: one datagram sealed and opened against the floor of copying its bytes (which sealing
// does as it encrypts) and the CRC-32C the plain path computes; the seals of one tick's update
// for many clients against the tick period; the keys of one session in a full handshake.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <skelvin/delivery/crc32c.h>
#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/seal.h>
#include <skelvin/delivery/server.h>

#include "bench/bench_world.h"

namespace {

// A plain datagram of `size` bytes from the pool, with a header the sealer takes.
struct Datagrams {
  explicit Datagrams(int32_t size) : size(size) {}
  const uint8_t* Next() {
    const std::vector<uint8_t>& pool = bench::RandomPool();
    if (at + static_cast<size_t>(size) > pool.size()) {
      at = 0;
    }
    uint8_t* d = const_cast<uint8_t*>(pool.data()) + at;
    std::memcpy(d + DATAGRAM_AT_PROTOCOL, "SKVD", 4);  // DATAGRAM_PROTOCOL_ID on the wire
    d[DATAGRAM_AT_VERSION] = DATAGRAM_VERSION;
    d[DATAGRAM_AT_KIND] = DATAGRAM_UPDATE;
    at += static_cast<size_t>(size);
    return d;
  }
  int32_t size;
  size_t at = 0;
};

struct Ends {
  Ends() {
    SealKey key{};
    std::memset(key.bytes, 0x3C, sizeof key.bytes);
    SealSettings settings;
    Seal_DefaultSettings(&settings);
    ok = SealSender_Init(&sender, &key, &settings) && SealReceiver_Init(&receiver, &key, &settings);
  }
  bool ok = false;
  SealSender sender{};
  SealReceiver receiver{};
};

using Clock = std::chrono::steady_clock;
double Ns(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// Argument: datagram bytes. The four ways in turn inside one loop, so that a busy machine slows
// them alike; the counters are ns per datagram and the ratios to the floors.
void BM_SealDatagram(benchmark::State& state) {
  Ends ends;
  if (!ends.ok) {
    state.SkipWithError("libsodium does not start");
    return;
  }
  const auto size = static_cast<int32_t>(state.range(0));
  Datagrams datagrams(size);
  std::vector<uint8_t> sealed(static_cast<size_t>(size + SEAL_OVERHEAD_BYTES));
  std::vector<uint8_t> plain(static_cast<size_t>(size));
  double sealNs = 0, openNs = 0, copyNs = 0, crcNs = 0;
  int64_t failed = 0;
  for (auto _ : state) {
    const uint8_t* d = datagrams.Next();
    const auto t0 = Clock::now();
    const int32_t n =
        Seal_Datagram(&ends.sender, d, size, sealed.data(), static_cast<int32_t>(sealed.size()));
    const auto t1 = Clock::now();
    int32_t opened = 0;
    failed +=
        Seal_Open(&ends.receiver, sealed.data(), n, plain.data(), size, &opened) != SEAL_OPENED;
    const auto t2 = Clock::now();
    std::memcpy(plain.data(), datagrams.Next(), static_cast<size_t>(size));
    benchmark::ClobberMemory();
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(Crc32c_Compute(datagrams.Next(), size));
    const auto t4 = Clock::now();
    sealNs += Ns(t0, t1);
    openNs += Ns(t1, t2);
    copyNs += Ns(t2, t3);
    crcNs += Ns(t3, t4);
  }
  const auto count = static_cast<double>(state.iterations());
  state.counters["seal_ns"] = sealNs / count;
  state.counters["open_ns"] = openNs / count;
  state.counters["copy_ns"] = copyNs / count;
  state.counters["crc_ns"] = crcNs / count;
  state.counters["seal_over_copy"] = sealNs / copyNs;
  state.counters["seal_over_crc"] = sealNs / crcNs;
  state.counters["failed"] = static_cast<double>(failed);
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SealDatagram)->ArgName("bytes")->Arg(64)->Arg(1200)->UseRealTime();

// One tick's update of the scenario world (33 fragments of about 1,150 bytes) sealed for each of
// `clients` clients: the fragments are shared, the seals are per client. `tick_share` is the
// time over the 30 Hz tick period on one core.
void BM_SealUpdateForClients(benchmark::State& state) {
  constexpr int32_t kFragments = 33;
  constexpr int32_t kBytes = UPDATE_HEADER_BYTES + 1150;
  const auto clients = static_cast<int32_t>(state.range(0));
  std::vector<Ends> ends(static_cast<size_t>(clients));
  Datagrams datagrams(kBytes);
  std::vector<const uint8_t*> fragments;
  for (int32_t f = 0; f < kFragments; ++f) {
    fragments.push_back(datagrams.Next());
  }
  std::vector<uint8_t> sealed(kBytes + SEAL_OVERHEAD_BYTES);
  double ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (Ends& client : ends) {
      for (const uint8_t* fragment : fragments) {
        benchmark::DoNotOptimize(Seal_Datagram(&client.sender, fragment, kBytes, sealed.data(),
                                               static_cast<int32_t>(sealed.size())));
      }
    }
    ns += Ns(t0, Clock::now());
  }
  const double tickNs = 1e9 / 30.0;
  state.counters["tick_share"] = ns / static_cast<double>(state.iterations()) / tickNs;
  state.SetItemsProcessed(state.iterations() * clients * kFragments);
  state.SetBytesProcessed(state.iterations() * clients * kFragments * kBytes);
}
BENCHMARK(BM_SealUpdateForClients)->ArgName("clients")->Arg(16)->Arg(64)->UseRealTime();

// The keys of one session: a client's key pair, the gate's exchange and signed welcome, the
// client's check and its keys, in process (one round trip of datagrams each).
void BM_SessionKeys(benchmark::State& state) {
  static NetSnapshot bank[2];
  DeliveryServerSettings serverSettings;
  DeliveryServer_DefaultSettings(&serverSettings);
  serverSettings.maxClients = 1;
  serverSettings.pinnedTargets = 1;
  serverSettings.cacheBytes = 1 << 16;
  Gate gate{};
  GateSettings gateSettings;
  Gate_DefaultSettings(&gateSettings);
  gateSettings.maxClients = 1;
  gateSettings.attemptLimit = 1 << 30;
  GateKey key{};
  GateIdentity identity{};
  DeliveryServer* server = DeliveryServer_Create(&serverSettings, bank, 2);
  if (server == nullptr || !GateKey_Generate(&key) || !GateIdentity_Generate(&identity) ||
      !Gate_Init(&gate, &gateSettings, &key, &identity, server)) {
    state.SkipWithError("the gate does not start");
    return;
  }
  HandshakeClientSettings settings;
  HandshakeClient_DefaultSettings(&settings);
  const PeerAddress address = PeerAddress_V4(0x7F000001u, 40000);
  uint8_t bytes[DATAGRAM_MAX_BYTES];
  PeerAddress to{};
  int32_t slot = -1;
  int64_t nowUs = 1'000'000;
  int64_t failed = 0;
  uint64_t nonce = 1;
  for (auto _ : state) {
    HandshakeClient client{};
    HandshakeClient_Start(&client, &settings, nonce++, nowUs);
    for (int32_t trip = 0; trip < 2; ++trip) {
      const int32_t size = HandshakeClient_NextDatagram(&client, nowUs, bytes, sizeof bytes);
      Gate_Receive(&gate, server, nowUs, address, bytes, size);
      const int32_t reply =
          Gate_NextDatagram(&gate, server, nowUs, &to, &slot, bytes, sizeof bytes);
      HandshakeClient_Receive(&client, nowUs, bytes, reply);
    }
    failed += client.state != HANDSHAKE_CONNECTED;
    state.PauseTiming();
    Gate_CloseAll(&gate, server, nowUs, HANDSHAKE_REASON_SERVER_CLOSED);
    while (Gate_NextDatagram(&gate, server, nowUs, &to, &slot, bytes, sizeof bytes) > 0) {
    }
    nowUs += 100'000;
    state.ResumeTiming();
  }
  state.counters["failed"] = static_cast<double>(failed);
  Gate_Free(&gate);
  DeliveryServer_Destroy(server);
}
BENCHMARK(BM_SessionKeys)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
