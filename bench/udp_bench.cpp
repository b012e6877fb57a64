// Bursts of datagrams over loopback: one sendto/recvfrom per datagram against sendmmsg/recvmmsg
// for the whole burst. The payloads cycle through a pool larger than the caches.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tools/netsim/udp.h"

namespace {

constexpr int32_t kBurst = 32;
constexpr int32_t kDatagramBytes = 1200;
constexpr size_t kPoolBytes = size_t{64} << 20;

const std::vector<uint8_t>& Pool() {
  static const std::vector<uint8_t> pool = [] {
    std::vector<uint8_t> bytes(kPoolBytes);
    uint32_t x = 2463534242u;
    for (uint8_t& byte : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<uint8_t>(x);
    }
    return bytes;
  }();
  return pool;
}

// Two loopback sockets and the buffers of one burst.
struct Burst {
  Burst() {
    ok = Udp_Open(&sender, UdpAddress_Loopback(0), 0) &&
         Udp_Open(&receiver, UdpAddress_Loopback(0), 0);
    if (ok) {
      Udp_SetBufferSizes(&receiver, 4 << 20, 0);
    }
  }
  ~Burst() {
    Udp_Close(&sender);
    Udp_Close(&receiver);
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Sends kBurst fresh datagrams and receives them; returns how many arrived.
  int32_t Run(bool sendBatched, bool receiveBatched) {
    const std::vector<uint8_t>& pool = Pool();
    for (UdpDatagram& d : out) {
      if (at + kDatagramBytes > pool.size()) {
        at = 0;
      }
      d = {receiver.local, const_cast<uint8_t*>(pool.data() + at), kDatagramBytes, 0, false};
      at += kDatagramBytes;
    }
    const int32_t cSent = sendBatched ? Udp_SendBatch(&sender, out.data(), kBurst)
                                      : Udp_SendEach(&sender, out.data(), kBurst);
    for (int32_t i = 0; i < kBurst; ++i) {
      in[static_cast<size_t>(i)] = {{}, buffers[static_cast<size_t>(i)].data(), 0, 1500, false};
    }
    // Loopback delivers inside the send; a short wait covers the rare late one.
    int32_t cReceived = 0;
    while (cReceived < cSent) {
      const int32_t tGot =
          receiveBatched ? Udp_ReceiveBatch(&receiver, in.data() + cReceived, cSent - cReceived)
                         : Udp_ReceiveEach(&receiver, in.data() + cReceived, cSent - cReceived);
      if (tGot < 0) {
        break;
      }
      cReceived += tGot;
      bool tReadable = false;
      if (cReceived < cSent && Udp_Wait(&receiver, 1, 10'000, &tReadable) <= 0) {
        break;
      }
    }
    benchmark::DoNotOptimize(in.data());
    return cReceived;
  }

  bool ok = false;
  UdpSocket sender{};
  UdpSocket receiver{};
  std::vector<UdpDatagram> out = std::vector<UdpDatagram>(kBurst);
  std::vector<UdpDatagram> in = std::vector<UdpDatagram>(kBurst);
  std::vector<std::vector<uint8_t>> buffers =
      std::vector<std::vector<uint8_t>>(kBurst, std::vector<uint8_t>(1500));
  size_t at = 0;
};

// Arguments: send batched (0/1), receive batched (0/1).
void BM_UdpBurst(benchmark::State& state) {
  Burst tBurst;
  if (!tBurst.ok) {
    state.SkipWithError("no loopback socket");
    return;
  }
  int64_t cLost = 0;
  for (auto _ : state) {
    cLost += kBurst - tBurst.Run(state.range(0) != 0, state.range(1) != 0);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * kDatagramBytes);
  state.counters["lost"] = static_cast<double>(cLost);
}
BENCHMARK(BM_UdpBurst)
    ->ArgNames({"sendmmsg", "recvmmsg"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime();

// Both ways in turn inside one loop, so that a busy machine slows both alike: the counter
// `plain_over_batched` is the time of a burst with sendto/recvfrom over one with
// sendmmsg/recvmmsg.
void BM_UdpBurstPlainOverBatched(benchmark::State& state) {
  Burst tBurst;
  if (!tBurst.ok) {
    state.SkipWithError("no loopback socket");
    return;
  }
  double tPlainNs = 0;
  double tBatchedNs = 0;
  int64_t cLost = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    cLost += kBurst - tBurst.Run(false, false);
    const auto t1 = std::chrono::steady_clock::now();
    cLost += kBurst - tBurst.Run(true, true);
    const auto t2 = std::chrono::steady_clock::now();
    tPlainNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    tBatchedNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const auto cBursts = static_cast<double>(state.iterations());
  state.counters["plain_ns_per_burst"] = tPlainNs / cBursts;
  state.counters["batched_ns_per_burst"] = tBatchedNs / cBursts;
  state.counters["plain_over_batched"] = tPlainNs / tBatchedNs;
  state.counters["lost"] = static_cast<double>(cLost);
  state.SetItemsProcessed(state.iterations() * 2 * kBurst);
}
BENCHMARK(BM_UdpBurstPlainOverBatched)->UseRealTime();

}  // namespace
