// Bursts of datagrams over loopback: one sendto/recvfrom per datagram against sendmmsg/recvmmsg
// for the whole burst, and the send alone three ways (sendto, sendmmsg, sendmmsg with UDP
// segmentation offload) side by side. The payloads cycle through a pool larger than the caches.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "tools/netsim/udp.h"

#include "bench/bench_world.h"

namespace {

constexpr int32_t kBurst = 32;
constexpr int32_t kDatagramBytes = 1200;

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
    const std::vector<uint8_t>& pool = bench::RandomPool();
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

// The send cost per datagram, three ways in turn inside one loop (so that a busy machine slows
// them alike): one sendto a datagram, one sendmmsg for the burst, and sendmmsg with the burst in
// one segmented message. A burst is what a server sends one client in a tick: kBurst datagrams of
// kDatagramBytes to one address. Only the send is timed; the receiver is emptied between sends.
// On loopback the send includes the receiving socket's work, as the kernel does it inline.
void BM_UdpSendCost(benchmark::State& state) {
  UdpSocket tPlain{};
  UdpSocket tSegmenting{};
  UdpSocket tReceiver{};
  const bool ok = Udp_Open(&tPlain, UdpAddress_Loopback(0), 0) &&
                  Udp_Open(&tSegmenting, UdpAddress_Loopback(0), UDP_SEGMENTATION) &&
                  Udp_Open(&tReceiver, UdpAddress_Loopback(0), 0) &&
                  Udp_SetBufferSizes(&tReceiver, 8 << 20, 0);
  if (!ok || !tSegmenting.segmenting) {
    state.SkipWithError(ok ? "the kernel has no UDP segmentation offload" : "no loopback socket");
    Udp_Close(&tPlain);
    Udp_Close(&tSegmenting);
    Udp_Close(&tReceiver);
    return;
  }
  const std::vector<uint8_t>& pool = bench::RandomPool();
  std::vector<UdpDatagram> out(kBurst);
  std::vector<UdpDatagram> in(UDP_MAX_BATCH);
  std::vector<uint8_t> storage(static_cast<size_t>(UDP_MAX_BATCH) * 1500);
  for (int32_t i = 0; i < UDP_MAX_BATCH; ++i) {
    in[static_cast<size_t>(i)] = {{}, storage.data() + i * 1500, 0, 1500, false};
  }
  size_t at = 0;
  const auto fill = [&] {
    for (UdpDatagram& d : out) {
      if (at + kDatagramBytes > pool.size()) {
        at = 0;
      }
      d = {tReceiver.local, const_cast<uint8_t*>(pool.data() + at), kDatagramBytes, 0, false};
      at += kDatagramBytes;
    }
  };
  int64_t cReceived = 0;
  const auto drain = [&] {
    int32_t tGot = 0;
    while ((tGot = Udp_ReceiveBatch(&tReceiver, in.data(), UDP_MAX_BATCH)) > 0) {
      cReceived += tGot;
    }
  };
  double tNs[3] = {0, 0, 0};
  int64_t cSent = 0;
  for (auto _ : state) {
    for (int32_t way = 0; way < 3; ++way) {
      fill();
      const auto t0 = std::chrono::steady_clock::now();
      const int32_t tSent = way == 0   ? Udp_SendEach(&tPlain, out.data(), kBurst)
                            : way == 1 ? Udp_SendBatch(&tPlain, out.data(), kBurst)
                                       : Udp_SendBatch(&tSegmenting, out.data(), kBurst);
      const auto t1 = std::chrono::steady_clock::now();
      tNs[way] += std::chrono::duration<double, std::nano>(t1 - t0).count();
      cSent += std::max(tSent, 0);
      state.PauseTiming();
      drain();
      state.ResumeTiming();
    }
  }
  const double cDatagrams = static_cast<double>(state.iterations()) * kBurst;
  state.counters["sendto_ns"] = tNs[0] / cDatagrams;
  state.counters["sendmmsg_ns"] = tNs[1] / cDatagrams;
  state.counters["gso_ns"] = tNs[2] / cDatagrams;
  state.counters["sendmmsg_over_gso"] = tNs[1] / tNs[2];
  state.counters["sendto_over_gso"] = tNs[0] / tNs[2];
  state.counters["lost"] = static_cast<double>(cSent - cReceived);
  state.counters["segmented"] = static_cast<double>(tSegmenting.segmentedMessages);
  state.SetItemsProcessed(state.iterations() * 3 * kBurst);
  Udp_Close(&tPlain);
  Udp_Close(&tSegmenting);
  Udp_Close(&tReceiver);
}
BENCHMARK(BM_UdpSendCost)->UseRealTime();

}  // namespace
