// Bit packing on a mix of widths like a world update's, against the bit-at-a-time rule and
// against memcpy of the same number of bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include <skelvin/net/net_buffer.h>
#include "support/reference_bits.h"

namespace {

struct Value {
  int32_t value;
  int16_t bits;
};

constexpr int kValues = 4096;

const std::vector<Value>& Mix() {
  static const std::vector<Value> mix = [] {
    constexpr int16_t kWidths[] = {1, 1, 1, 2, 8, 16, 17, 32};
    std::mt19937 random(42);
    std::vector<Value> values(kValues);
    for (Value& v : values) {
      v.bits = kWidths[random() % std::size(kWidths)];
      v.value = static_cast<int32_t>(random());
    }
    return values;
  }();
  return mix;
}

int64_t MixBits() {
  int64_t bits = 0;
  for (const Value& v : Mix()) {
    bits += v.bits;
  }
  return bits;
}

// Throughput per value and per bit; the console shows them with SI prefixes (ns per value as
// "n", bits per ns as "G/s").
void SetRates(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kValues);
  state.counters["seconds_per_value"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kValues,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bits_per_second"] =
      benchmark::Counter(static_cast<double>(MixBits()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

std::vector<uint8_t>& Bytes() {
  static std::vector<uint8_t> bytes(static_cast<size_t>(MixBits() / 8 + 16));
  return bytes;
}

void BM_WriteBits(benchmark::State& state) {
  const std::vector<Value>& mix = Mix();
  NetBuffer buffer;
  for (auto _ : state) {
    NetBuffer_Init(&buffer, Bytes().data(), static_cast<int32_t>(Bytes().size()));
    for (const Value& v : mix) {
      NetBuffer_WriteBits(&buffer, v.value, v.bits);
    }
    benchmark::DoNotOptimize(Bytes().data());
    benchmark::ClobberMemory();
  }
  SetRates(state);
}
BENCHMARK(BM_WriteBits);

void BM_ReadBits(benchmark::State& state) {
  const std::vector<Value>& mix = Mix();
  NetBuffer buffer;
  NetBuffer_Init(&buffer, Bytes().data(), static_cast<int32_t>(Bytes().size()));
  for (const Value& v : mix) {
    NetBuffer_WriteBits(&buffer, v.value, v.bits);
  }
  for (auto _ : state) {
    buffer.bitOffset = 0;
    int32_t sum = 0;
    for (const Value& v : mix) {
      sum ^= NetBuffer_ReadBits(&buffer, v.bits);
    }
    benchmark::DoNotOptimize(sum);
  }
  SetRates(state);
}
BENCHMARK(BM_ReadBits);

void BM_ReferenceWriteBits(benchmark::State& state) {
  const std::vector<Value>& mix = Mix();
  for (auto _ : state) {
    reference::Cursor cursor{&Bytes()};
    for (const Value& v : mix) {
      const uint32_t mask = v.bits == 32 ? ~0u : (1u << v.bits) - 1u;
      reference::WriteBits(cursor, static_cast<uint32_t>(v.value) & mask, v.bits);
    }
    benchmark::DoNotOptimize(Bytes().data());
    benchmark::ClobberMemory();
  }
  SetRates(state);
}
BENCHMARK(BM_ReferenceWriteBits);

void BM_ReferenceReadBits(benchmark::State& state) {
  const std::vector<Value>& mix = Mix();
  for (auto _ : state) {
    reference::Cursor cursor{&Bytes()};
    uint32_t sum = 0;
    for (const Value& v : mix) {
      sum ^= reference::ReadBits(cursor, v.bits);
    }
    benchmark::DoNotOptimize(sum);
  }
  SetRates(state);
}
BENCHMARK(BM_ReferenceReadBits);

void BM_MemcpyOfTheMixBytes(benchmark::State& state) {
  const std::vector<uint8_t> source(Bytes().size(), 0x5A);
  for (auto _ : state) {
    std::memcpy(Bytes().data(), source.data(), source.size());
    benchmark::DoNotOptimize(Bytes().data());
    benchmark::ClobberMemory();
  }
  SetRates(state);
}
BENCHMARK(BM_MemcpyOfTheMixBytes);

}  // namespace
