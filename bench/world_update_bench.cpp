// Writing and parsing whole world updates, against the floors of the work they cannot avoid:
//
//   writer  comparing the two actor arrays (memcmp), and packing the update's own pieces (every
//           net index, flag, count and value, recorded beforehand) with the fastest packer
//   parser  copying one actor array (memcpy), and reading the same pieces with the fastest
//           reader
//
// The fastest packer and reader are the batched ones (NetBitRun, NetBitWindow) over the whole
// update. Each floor is measured twice: with one call per piece, and with every run of
// zero-valued pieces handed over or skipped at once, as the writer and the parser do with a
// record's unchanged rows. The pieces through one NetBits_WriteBits or NetBits_ReadBits call
// each are measured beside the batched ones.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/net/internal/net_bits.h>
#include "bench/bench_world.h"
#include "support/reference_update.h"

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

struct Piece {
  uint32_t value;
  int16_t bits;
};

// The pieces of a case's update, in order.
const std::vector<Piece>& PiecesOf(int64_t index) {
  static std::vector<Piece> pieces[5];
  std::vector<Piece>& p = pieces[index];
  if (p.empty()) {
    const Case c = CaseFor(index);
    auto put = [&p](uint32_t value, int16_t bits) { p.push_back({value, bits}); };
    reference::PutWorldUpdate(put, *c.from, *c.to);
  }
  return p;
}

// The same pieces as the floors take them: every run of pieces whose value is zero is one run
// of that many zero bits, which the fastest packer hands over and the fastest reader skips at
// once, as the writer and the parser do with a record's unchanged rows.
struct FloorPiece {
  uint32_t value;
  int32_t bits;  // 1 to 32, or any number for a run of zeros
  bool zeros;
};

const std::vector<FloorPiece>& FloorPiecesOf(int64_t index) {
  static std::vector<FloorPiece> pieces[5];
  std::vector<FloorPiece>& p = pieces[index];
  if (p.empty()) {
    for (const Piece& piece : PiecesOf(index)) {
      if (piece.value != 0) {
        p.push_back({piece.value, piece.bits, false});
      } else if (!p.empty() && p.back().zeros) {
        p.back().bits += piece.bits;
      } else {
        p.push_back({0, piece.bits, true});
      }
    }
  }
  return p;
}

int32_t BitsOf(const std::vector<Piece>& pieces) {
  int64_t bits = 0;
  for (const Piece& piece : pieces) {
    bits += piece.bits;
  }
  return static_cast<int32_t>(bits);
}

void Put(NetBitRun* run, const Piece& piece) {
  NetBitRun_Put(run, piece.value, piece.bits);
}
void Put(NetBitRun* run, const FloorPiece& piece) {
  if (piece.zeros) {
    NetBitRun_PutZeroBits(run, piece.bits);
  } else {
    NetBitRun_Put(run, piece.value, static_cast<int16_t>(piece.bits));
  }
}
uint32_t Take(NetBitWindow* window, const Piece& piece) {
  return NetBitWindow_Take(window, piece.bits);
}
uint32_t Take(NetBitWindow* window, const FloorPiece& piece) {
  if (!piece.zeros) {
    return NetBitWindow_Take(window, static_cast<int16_t>(piece.bits));
  }
  for (int32_t zeros = piece.bits; zeros > 0;) {
    zeros -= NetBitWindow_TakeZeros(window, zeros);
  }
  return 0;
}

template <typename Pieces>
void PackPieces(NetBuffer* buffer, const Pieces& pieces, int32_t bits) {
  NetBitRun run;
  NetBitRun_Begin(&run, buffer, bits);
  for (const auto& piece : pieces) {
    Put(&run, piece);
  }
  NetBitRun_End(&run);
}

template <typename Pieces>
uint32_t ReadPieces(NetBuffer* buffer, const Pieces& pieces, int32_t bits) {
  NetBitWindow window;
  NetBitWindow_Begin(&window, buffer, bits);
  uint32_t sum = 0;
  for (const auto& piece : pieces) {
    sum ^= Take(&window, piece);
  }
  NetBitWindow_End(&window);
  return sum;
}

// The writer's floor: both actor arrays compared to their end, as an unchanged pair needs, and
// the update's pieces packed, one at a time or with the runs of zero-valued pieces merged.
template <bool kZeroRuns>
void WriteFloor(benchmark::State& state) {
  const Case c = CaseFor(state.range(0));
  const NetSnapshot& copy = CopyOfLastCapture();
  const std::vector<Piece>& pieces = PiecesOf(state.range(0));
  const std::vector<FloorPiece>& merged = FloorPiecesOf(state.range(0));
  const int32_t bits = BitsOf(pieces);
  bench::OwnedBuffer out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(snapshotBank[4].actors, copy.actors, sizeof copy.actors));
    out.Restart();
    if constexpr (kZeroRuns) {
      PackPieces(&out.buffer, merged, bits);
    } else {
      PackPieces(&out.buffer, pieces, bits);
    }
    benchmark::DoNotOptimize(out.buffer.bitOffset);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(c.to);
}
void BM_WriteFloor(benchmark::State& state) {
  WriteFloor<false>(state);
}
void BM_WriteFloorZeroRuns(benchmark::State& state) {
  WriteFloor<true>(state);
}
BENCHMARK(BM_WriteFloor)->Apply(CaseArguments);
BENCHMARK(BM_WriteFloorZeroRuns)->Apply(CaseArguments);

// The parser's floor: one actor array copied, and the update's pieces read, one at a time or
// with the runs of zero-valued pieces skipped at once.
template <bool kZeroRuns>
void ParseFloor(benchmark::State& state) {
  const Case c = CaseFor(state.range(0));
  const std::vector<Piece>& pieces = PiecesOf(state.range(0));
  const std::vector<FloorPiece>& merged = FloorPiecesOf(state.range(0));
  const int32_t bits = BitsOf(pieces);
  bench::OwnedBuffer in;
  bench::WriteUpdate(in, c.from, c.to);
  for (auto _ : state) {
    std::memcpy(Result().actors, c.to->actors, sizeof Result().actors);
    benchmark::DoNotOptimize(Result().actors);
    in.buffer.bitOffset = 0;
    if constexpr (kZeroRuns) {
      benchmark::DoNotOptimize(ReadPieces(&in.buffer, merged, bits));
    } else {
      benchmark::DoNotOptimize(ReadPieces(&in.buffer, pieces, bits));
    }
    benchmark::ClobberMemory();
  }
}
void BM_ParseFloor(benchmark::State& state) {
  ParseFloor<false>(state);
}
void BM_ParseFloorZeroRuns(benchmark::State& state) {
  ParseFloor<true>(state);
}
BENCHMARK(BM_ParseFloor)->Apply(CaseArguments);
BENCHMARK(BM_ParseFloorZeroRuns)->Apply(CaseArguments);

// The same pieces one call each, for comparison with the batched packer and reader.
void BM_PiecesOneCallEach(benchmark::State& state) {
  const std::vector<Piece>& pieces = PiecesOf(4);
  bench::OwnedBuffer out;
  for (auto _ : state) {
    out.Restart();
    for (const Piece& piece : pieces) {
      NetBits_WriteBits(&out.buffer, static_cast<int32_t>(piece.value), piece.bits);
    }
    benchmark::DoNotOptimize(out.buffer.bitOffset);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PiecesOneCallEach);

void BM_PiecesBatched(benchmark::State& state) {
  const std::vector<Piece>& pieces = PiecesOf(4);
  const int32_t bits = BitsOf(pieces);
  bench::OwnedBuffer out;
  for (auto _ : state) {
    out.Restart();
    PackPieces(&out.buffer, pieces, bits);
    benchmark::DoNotOptimize(out.buffer.bitOffset);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PiecesBatched);

void BM_ReadPiecesOneCallEach(benchmark::State& state) {
  const Case c = CaseFor(4);
  const std::vector<Piece>& pieces = PiecesOf(4);
  bench::OwnedBuffer in;
  bench::WriteUpdate(in, c.from, c.to);
  for (auto _ : state) {
    in.buffer.bitOffset = 0;
    uint32_t sum = 0;
    for (const Piece& piece : pieces) {
      sum ^= static_cast<uint32_t>(NetBits_ReadBits(&in.buffer, piece.bits));
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReadPiecesOneCallEach);

void BM_ReadPiecesBatched(benchmark::State& state) {
  const Case c = CaseFor(4);
  const std::vector<Piece>& pieces = PiecesOf(4);
  const int32_t bits = BitsOf(pieces);
  bench::OwnedBuffer in;
  bench::WriteUpdate(in, c.from, c.to);
  for (auto _ : state) {
    in.buffer.bitOffset = 0;
    benchmark::DoNotOptimize(ReadPieces(&in.buffer, pieces, bits));
  }
}
BENCHMARK(BM_ReadPiecesBatched);

}  // namespace
