// The erasure code's costs on fragments of 1,200 bytes, against a floor measured in the same
// run: a copy of the block's data bytes (BM_ErasureFloor/k). Ratios are printed after the table.
//
//   BM_ErasureEncode/k/m   m repair symbols of a block of k data symbols (tables cached)
//   BM_ErasureDecode/k/e   e data symbols of a block of k rebuilt from e repair symbols (each
//                          iteration first copies the e repair symbols back: a decode uses
//                          them up)
//   BM_ErasureEncodeMiss/k/m   the same encode when its tables are not cached: each iteration
//                          takes a block size the code's cache does not hold (k or k + 1 in
//                          turn, with a one-entry cache), so the Cauchy rows and the tables
//                          are made again, as for an update whose shape the server has not
//                          coded lately
//   BM_ErasureFloor/k      memcpy of k × 1,200 bytes

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <skelvin/delivery/erasure.h>

namespace {

constexpr int32_t kSymbolBytes = 1200;

struct Block {
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> repair;
  std::vector<const uint8_t*> dataIn;
  std::vector<uint8_t*> dataOut;
  std::vector<uint8_t*> repairOut;
};

Block MakeBlock(int32_t k, int32_t m) {
  Block b;
  std::mt19937 random(static_cast<uint32_t>(k * 256 + m));
  b.data.assign(static_cast<size_t>(k), std::vector<uint8_t>(kSymbolBytes));
  b.repair.assign(static_cast<size_t>(m), std::vector<uint8_t>(kSymbolBytes));
  for (auto& d : b.data) {
    for (uint8_t& byte : d) {
      byte = static_cast<uint8_t>(random());
    }
    b.dataIn.push_back(d.data());
    b.dataOut.push_back(d.data());
  }
  for (auto& r : b.repair) {
    b.repairOut.push_back(r.data());
  }
  return b;
}

struct Code {
  explicit Code(int32_t m, int32_t entries = 4) {
    const ErasureLimits limits{ERASURE_MAX_DATA, m, entries};
    ok = ErasureCode_Init(&code, &limits);
  }
  ~Code() { ErasureCode_Free(&code); }
  ErasureCode code{};
  bool ok = false;
};

void BM_ErasureEncode(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto m = static_cast<int32_t>(state.range(1));
  Code code(m);
  Block block = MakeBlock(k, m);
  if (!code.ok) {
    state.SkipWithError("erasure code set-up");
    return;
  }
  for (auto _ : state) {
    Erasure_Encode(&code.code, k, 0, m, kSymbolBytes, block.dataIn.data(), block.repairOut.data());
    benchmark::DoNotOptimize(block.repair[0][0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * k * kSymbolBytes);
}

void BM_ErasureEncodeMiss(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto m = static_cast<int32_t>(state.range(1));
  Code code(m, 1);
  Block block = MakeBlock(k + 1, m);
  if (!code.ok) {
    state.SkipWithError("erasure code set-up");
    return;
  }
  int32_t shape = 0;
  for (auto _ : state) {
    Erasure_Encode(&code.code, k + shape, 0, m, kSymbolBytes, block.dataIn.data(),
                   block.repairOut.data());
    shape ^= 1;
    benchmark::DoNotOptimize(block.repair[0][0]);
  }
  if (code.code.hits != 0) {
    state.SkipWithError("an encode found its tables cached");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * k * kSymbolBytes);
}

// The lost symbols are spread over the block (every k / e-th); each iteration rebuilds them
// from the first e repair symbols.
void BM_ErasureDecode(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  const auto e = static_cast<int32_t>(state.range(1));
  Code code(e);
  Block block = MakeBlock(k, e);
  if (!code.ok || !Erasure_Encode(&code.code, k, 0, e, kSymbolBytes, block.dataIn.data(),
                                  block.repairOut.data())) {
    state.SkipWithError("erasure code set-up");
    return;
  }
  std::unique_ptr<bool[]> present(new bool[static_cast<size_t>(k)]);
  for (int32_t i = 0; i < k; ++i) {
    present[static_cast<size_t>(i)] = true;
  }
  for (int32_t i = 0; i < e; ++i) {
    present[static_cast<size_t>(i * k / e)] = false;
  }
  std::vector<int32_t> indexes(static_cast<size_t>(e));
  for (int32_t i = 0; i < e; ++i) {
    indexes[static_cast<size_t>(i)] = i;
  }
  const std::vector<std::vector<uint8_t>> repairs = block.repair;
  for (auto _ : state) {
    for (int32_t i = 0; i < e; ++i) {
      std::memcpy(block.repairOut[static_cast<size_t>(i)], repairs[static_cast<size_t>(i)].data(),
                  kSymbolBytes);
    }
    if (!Erasure_Decode(&code.code, k, kSymbolBytes, block.dataOut.data(), present.get(),
                        indexes.data(), block.repairOut.data(), e)) {
      state.SkipWithError("decode");
      return;
    }
    benchmark::DoNotOptimize(block.data[0][0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * k * kSymbolBytes);
}

void BM_ErasureFloor(benchmark::State& state) {
  const auto k = static_cast<int32_t>(state.range(0));
  std::vector<uint8_t> from(static_cast<size_t>(k) * kSymbolBytes, 1);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * k * kSymbolBytes);
}

}  // namespace

BENCHMARK(BM_ErasureEncode)->Args({33, 4})->Args({33, 7})->Args({33, 20})->Args({200, 20});
BENCHMARK(BM_ErasureEncodeMiss)->Args({33, 7})->Args({33, 20})->Args({33, 1});
BENCHMARK(BM_ErasureDecode)
    ->Args({33, 1})
    ->Args({33, 7})
    ->Args({33, 20})
    ->Args({200, 1})
    ->Args({200, 20})
    ->Args({200, 55});
BENCHMARK(BM_ErasureFloor)->Arg(33)->Arg(200);
