// Bit packing on fresh data: 4 Mi values whose widths are drawn at random, more than a branch
// predictor can learn and more than the caches hold. Two mixes of widths:
//
//   uniform     1, 2, 8, 16, 17 and 32 bits, equally often
//   flag-heavy  1 bit three times in four, otherwise one of the uniform widths, as in the field
//               entries of a world update
//
// Each writer and reader is measured next to the literal bit-at-a-time rule and next to a floor
// that keeps no part of the contract:
//
//   load-OR-store floor  load the aligned 8-byte word that holds the cursor, OR the value in at
//                        the cursor, store the word back (bits past the word are dropped)
//   window-read floor    load 8 bytes from the cursor's byte, shift and mask
//
// The figures that matter are the ratios to the floors, printed after the table.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include <skelvin/net/internal/net_bits.h>
#include <skelvin/net/net_buffer.h>
#include "support/reference_bits.h"

namespace {

constexpr int32_t kValues = 1 << 22;

enum class Mix { Uniform, FlagHeavy };

// The values (already cut to their widths) and the widths, in separate arrays as a codec holds
// them.
struct Values {
  std::vector<uint32_t> values;
  std::vector<int16_t> widths;
  int64_t bits = 0;
};

Values MakeValues(Mix mix) {
  constexpr int16_t kUniform[] = {1, 2, 8, 16, 17, 32};
  std::mt19937 random(mix == Mix::Uniform ? 1 : 2);
  Values v;
  v.values.resize(kValues);
  v.widths.resize(kValues);
  for (int32_t i = 0; i < kValues; ++i) {
    const bool flag = mix == Mix::FlagHeavy && random() % 4 != 0;
    const int16_t width = flag ? int16_t{1} : kUniform[random() % std::size(kUniform)];
    const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1u;
    v.widths[i] = width;
    v.values[i] = static_cast<uint32_t>(random()) & mask;
    v.bits += width;
  }
  return v;
}

const Values& ValuesOf(Mix mix) {
  static const Values uniform = MakeValues(Mix::Uniform);
  static const Values flagHeavy = MakeValues(Mix::FlagHeavy);
  return mix == Mix::Uniform ? uniform : flagHeavy;
}

// Room for every value of either mix and the 16 bytes that a word write may load beyond.
std::vector<uint8_t>& Bytes() {
  static std::vector<uint8_t> bytes(static_cast<size_t>(kValues) * 4 + 64);
  return bytes;
}

// The bytes that NetBuffer_WriteBits makes of a mix, for the readers.
const std::vector<uint8_t>& Written(Mix mix) {
  static std::vector<uint8_t> written[2];
  std::vector<uint8_t>& bytes = written[static_cast<int>(mix)];
  if (bytes.empty()) {
    const Values& v = ValuesOf(mix);
    bytes.assign(Bytes().size(), 0);
    NetBuffer buffer;
    NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
    for (int32_t i = 0; i < kValues; ++i) {
      NetBuffer_WriteBits(&buffer, static_cast<int32_t>(v.values[i]), v.widths[i]);
    }
  }
  return bytes;
}

// Time per value (shown as "ns" with an SI prefix) and bits per second.
void SetRates(benchmark::State& state, const Values& v) {
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["per_value"] = benchmark::Counter(
      iterations * kValues, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bits"] =
      benchmark::Counter(iterations * static_cast<double>(v.bits), benchmark::Counter::kIsRate);
}

// The public call, out of line, and the same rules inline as the libraries use them.
void WriteOutOfLine(NetBuffer* buffer, int32_t value, int16_t bits) {
  NetBuffer_WriteBits(buffer, value, bits);
}
void WriteInline(NetBuffer* buffer, int32_t value, int16_t bits) {
  NetBits_WriteBits(buffer, value, bits);
}
int32_t ReadOutOfLine(NetBuffer* buffer, int32_t bits) {
  return NetBuffer_ReadBits(buffer, bits);
}
int32_t ReadInline(NetBuffer* buffer, int32_t bits) {
  return NetBits_ReadBits(buffer, bits);
}

template <auto Write>
void BM_Write(benchmark::State& state, Mix mix) {
  const Values& v = ValuesOf(mix);
  const uint32_t* values = v.values.data();
  const int16_t* widths = v.widths.data();
  NetBuffer buffer;
  for (auto _ : state) {
    NetBuffer_Init(&buffer, Bytes().data(), static_cast<int32_t>(Bytes().size()));
    for (int32_t i = 0; i < kValues; ++i) {
      Write(&buffer, static_cast<int32_t>(values[i]), widths[i]);
    }
    benchmark::DoNotOptimize(buffer.cursize);
    benchmark::ClobberMemory();
  }
  SetRates(state, v);
}

void BM_LiteralWriteBits(benchmark::State& state, Mix mix) {
  const Values& v = ValuesOf(mix);
  for (auto _ : state) {
    reference::Cursor cursor{&Bytes()};
    for (int32_t i = 0; i < kValues; ++i) {
      reference::WriteBits(cursor, v.values[i], v.widths[i]);
    }
    benchmark::DoNotOptimize(cursor.cursize);
    benchmark::ClobberMemory();
  }
  SetRates(state, v);
}

uint64_t LoadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

void StoreWord(uint8_t* bytes, uint64_t word) {
  std::memcpy(bytes, &word, sizeof word);
}

void BM_LoadOrStoreFloor(benchmark::State& state, Mix mix) {
  const Values& v = ValuesOf(mix);
  const uint32_t* values = v.values.data();
  const int16_t* widths = v.widths.data();
  uint8_t* bytes = Bytes().data();
  for (auto _ : state) {
    int64_t cursor = 0;
    for (int32_t i = 0; i < kValues; ++i) {
      uint8_t* word = bytes + 8 * (cursor >> 6);
      StoreWord(word, LoadWord(word) | uint64_t{values[i]} << (cursor & 63));
      cursor += widths[i];
    }
    benchmark::DoNotOptimize(cursor);
    benchmark::ClobberMemory();
  }
  SetRates(state, v);
}

template <auto Read>
void BM_Read(benchmark::State& state, Mix mix) {
  const Values& v = ValuesOf(mix);
  const int16_t* widths = v.widths.data();
  const std::vector<uint8_t>& bytes = Written(mix);
  NetBuffer buffer;
  NetBuffer_Init(&buffer, const_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  for (auto _ : state) {
    buffer.bitOffset = 0;
    uint32_t sum = 0;
    for (int32_t i = 0; i < kValues; ++i) {
      sum ^= static_cast<uint32_t>(Read(&buffer, widths[i]));
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(buffer.readcount);
  }
  SetRates(state, v);
}

void BM_LiteralReadBits(benchmark::State& state, Mix mix) {
  const Values& v = ValuesOf(mix);
  std::vector<uint8_t> bytes = Written(mix);
  for (auto _ : state) {
    reference::Cursor cursor{&bytes};
    uint32_t sum = 0;
    for (int32_t i = 0; i < kValues; ++i) {
      sum ^= reference::ReadBits(cursor, v.widths[i]);
    }
    benchmark::DoNotOptimize(sum);
  }
  SetRates(state, v);
}

void BM_WindowReadFloor(benchmark::State& state, Mix mix) {
  const Values& v = ValuesOf(mix);
  const int16_t* widths = v.widths.data();
  const uint8_t* bytes = Written(mix).data();
  for (auto _ : state) {
    int64_t cursor = 0;
    uint32_t sum = 0;
    for (int32_t i = 0; i < kValues; ++i) {
      const uint64_t window = LoadWord(bytes + (cursor >> 3)) >> (cursor & 7);
      sum ^= static_cast<uint32_t>(window & ((uint64_t{1} << widths[i]) - 1u));
      cursor += widths[i];
    }
    benchmark::DoNotOptimize(sum);
  }
  SetRates(state, v);
}

void BM_WriteBits(benchmark::State& state, Mix mix) {
  BM_Write<WriteOutOfLine>(state, mix);
}
void BM_InlineWriteBits(benchmark::State& state, Mix mix) {
  BM_Write<WriteInline>(state, mix);
}
void BM_ReadBits(benchmark::State& state, Mix mix) {
  BM_Read<ReadOutOfLine>(state, mix);
}
void BM_InlineReadBits(benchmark::State& state, Mix mix) {
  BM_Read<ReadInline>(state, mix);
}

BENCHMARK_CAPTURE(BM_WriteBits, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_InlineWriteBits, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_LiteralWriteBits, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_LoadOrStoreFloor, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_WriteBits, flag_heavy, Mix::FlagHeavy);
BENCHMARK_CAPTURE(BM_InlineWriteBits, flag_heavy, Mix::FlagHeavy);
BENCHMARK_CAPTURE(BM_LiteralWriteBits, flag_heavy, Mix::FlagHeavy);
BENCHMARK_CAPTURE(BM_LoadOrStoreFloor, flag_heavy, Mix::FlagHeavy);
BENCHMARK_CAPTURE(BM_ReadBits, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_InlineReadBits, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_LiteralReadBits, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_WindowReadFloor, uniform, Mix::Uniform);
BENCHMARK_CAPTURE(BM_ReadBits, flag_heavy, Mix::FlagHeavy);
BENCHMARK_CAPTURE(BM_InlineReadBits, flag_heavy, Mix::FlagHeavy);
BENCHMARK_CAPTURE(BM_LiteralReadBits, flag_heavy, Mix::FlagHeavy);
BENCHMARK_CAPTURE(BM_WindowReadFloor, flag_heavy, Mix::FlagHeavy);

}  // namespace
