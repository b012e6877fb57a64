#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <isa-l/erasure_code.h>

#include <skelvin/delivery/erasure.h>

// The erasure code: what any set of repair symbols rebuilds, the padding of a short last
// fragment, the limits of the field, fresh repair symbols and the table cache.
namespace {

using Bytes = std::vector<uint8_t>;

class Code {
 public:
  explicit Code(int32_t maxData = ERASURE_MAX_DATA, int32_t maxRepair = 128,
                int32_t cacheEntries = 4) {
    const ErasureLimits limits{maxData, maxRepair, cacheEntries};
    ok_ = ErasureCode_Init(&code_, &limits);
  }
  ~Code() { ErasureCode_Free(&code_); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  bool ok() const { return ok_; }
  ErasureCode* get() { return &code_; }

 private:
  ErasureCode code_{};
  bool ok_ = false;
};

// An update of `bytes` bytes cut into k fragments of `size` (the last one shorter when the
// bytes do not fill it), each padded with zeros to `size` as the code takes them.
struct Block {
  int32_t k;
  int32_t size;
  Bytes update;
  std::vector<Bytes> data;
};

Block MakeBlock(int32_t bytes, int32_t size, uint32_t seed) {
  Block block;
  block.size = size;
  block.k = (bytes + size - 1) / size;
  block.update.resize(static_cast<size_t>(bytes));
  std::mt19937 random(seed);
  for (uint8_t& b : block.update) {
    b = static_cast<uint8_t>(random());
  }
  for (int32_t i = 0; i < block.k; ++i) {
    Bytes fragment(static_cast<size_t>(size), 0);
    const int32_t length = std::min(size, bytes - i * size);
    std::memcpy(fragment.data(), block.update.data() + int64_t{i} * size,
                static_cast<size_t>(length));
    block.data.push_back(fragment);
  }
  return block;
}

std::vector<const uint8_t*> Pointers(const std::vector<Bytes>& symbols) {
  std::vector<const uint8_t*> p;
  for (const Bytes& s : symbols) {
    p.push_back(s.data());
  }
  return p;
}

std::vector<Bytes> Encode(ErasureCode* code, const Block& block, int32_t first, int32_t count) {
  std::vector<Bytes> repair(static_cast<size_t>(count), Bytes(static_cast<size_t>(block.size)));
  std::vector<uint8_t*> out;
  for (Bytes& r : repair) {
    out.push_back(r.data());
  }
  EXPECT_TRUE(Erasure_Encode(code, block.k, first, count, block.size, Pointers(block.data).data(),
                             out.data()));
  return repair;
}

// The block as received: the data symbols not in `lostData` (the others filled with a marker
// that a decode must overwrite), and the repair symbols named by `repairIndexes` that arrived.
struct Received {
  std::vector<Bytes> data;
  std::vector<bool> present;
};

Received Receive(const Block& block, const std::vector<int32_t>& lostData) {
  Received r{block.data, std::vector<bool>(static_cast<size_t>(block.k), true)};
  for (int32_t i : lostData) {
    r.present[static_cast<size_t>(i)] = false;
    std::fill(r.data[static_cast<size_t>(i)].begin(), r.data[static_cast<size_t>(i)].end(), 0xA5);
  }
  return r;
}

bool Decode(ErasureCode* code, const Block& block, Received* received,
            const std::vector<int32_t>& repairIndexes, const std::vector<Bytes>& repairs) {
  std::vector<uint8_t*> data;
  for (Bytes& d : received->data) {
    data.push_back(d.data());
  }
  std::unique_ptr<bool[]> present(new bool[static_cast<size_t>(block.k)]);
  for (int32_t i = 0; i < block.k; ++i) {
    present[static_cast<size_t>(i)] = received->present[static_cast<size_t>(i)];
  }
  // The decode uses up the repair symbols it takes.
  std::vector<Bytes> consumed = repairs;
  std::vector<uint8_t*> repair;
  for (Bytes& r : consumed) {
    repair.push_back(r.data());
  }
  return Erasure_Decode(code, block.k, block.size, data.data(), present.get(), repairIndexes.data(),
                        repair.data(), static_cast<int32_t>(repairs.size()));
}

// The update as rebuilt: the fragments end to end, cut at the update's size; the padding of the
// last fragment must come back as zeros.
void ExpectRebuilt(const Block& block, const Received& received) {
  Bytes update;
  for (const Bytes& d : received.data) {
    update.insert(update.end(), d.begin(), d.end());
  }
  const size_t bytes = block.update.size();
  EXPECT_TRUE(std::all_of(update.begin() + static_cast<std::ptrdiff_t>(bytes), update.end(),
                          [](uint8_t b) { return b == 0; }))
      << "padding of the last fragment";
  update.resize(bytes);
  EXPECT_EQ(update, block.update);
}

// Every subset of `n` elements with at most `most` of them, as sorted lists.
std::vector<std::vector<int32_t>> Subsets(int32_t n, int32_t most) {
  std::vector<std::vector<int32_t>> all;
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    if (std::popcount(mask) > most) {
      continue;
    }
    std::vector<int32_t> set;
    for (int32_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) {
        set.push_back(i);
      }
    }
    all.push_back(set);
  }
  return all;
}

// Loses the symbols `lost` of k data and m repair symbols (indexes k .. k + m − 1 are repair
// symbols 0 .. m − 1), decodes with the repair symbols that remain, and checks the update.
void LoseAndRebuild(ErasureCode* code, const Block& block, const std::vector<Bytes>& repairs,
                    const std::vector<int32_t>& lost) {
  std::vector<int32_t> lostData;
  std::vector<bool> repairLost(repairs.size(), false);
  for (int32_t i : lost) {
    if (i < block.k) {
      lostData.push_back(i);
    } else {
      repairLost[static_cast<size_t>(i - block.k)] = true;
    }
  }
  std::vector<int32_t> indexes;
  std::vector<Bytes> arrived;
  for (size_t r = 0; r < repairs.size(); ++r) {
    if (!repairLost[r]) {
      indexes.push_back(static_cast<int32_t>(r));
      arrived.push_back(repairs[r]);
    }
  }
  Received received = Receive(block, lostData);
  ASSERT_TRUE(Decode(code, block, &received, indexes, arrived));
  ExpectRebuilt(block, received);
}

TEST(ErasureTest, EveryLossPatternUpToTheRepairCountIsRebuilt) {
  struct Case {
    int32_t bytes;
    int32_t size;
    int32_t repair;
  };
  // k + m ≤ 14: every subset of lost symbols (data and repair alike) is tried. The sizes leave
  // the last fragment short (1 byte, one short of full) or full, and cover ISA-L's paths for
  // short vectors (below 16 and 32 bytes) and long ones.
  const Case cases[] = {
      {1, 1, 1},      {7, 7, 3},        {100, 16, 4},     {1150, 115, 4},      {1151, 115, 4},
      {1149, 115, 3}, {12000, 1200, 4}, {11999, 1200, 4}, {5 * 64 + 1, 64, 8}, {40, 40, 13},
  };
  Code code;
  ASSERT_TRUE(code.ok());
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const Block block = MakeBlock(c.bytes, c.size, seed++);
    SCOPED_TRACE(testing::Message() << "k " << block.k << ", m " << c.repair << ", size " << c.size
                                    << ", bytes " << c.bytes);
    const std::vector<Bytes> repairs = Encode(code.get(), block, 0, c.repair);
    for (const std::vector<int32_t>& lost : Subsets(block.k + c.repair, c.repair)) {
      LoseAndRebuild(code.get(), block, repairs, lost);
      if (testing::Test::HasFailure()) {
        return;
      }
    }
  }
}

TEST(ErasureTest, ScenarioSizedBlocksRebuildRandomLossesUpToTheRepairCount) {
  // The sizes of updates on the wire: 33 fragments of 1,146 bytes (the last one short), with the
  // repair counts of 1 % to 20 % loss; 300 patterns each of exactly m lost among k + m.
  Code code;
  ASSERT_TRUE(code.ok());
  std::mt19937 random(7);
  for (int32_t m : {3, 7, 11, 20}) {
    const Block block = MakeBlock(32 * 1146 + 517, 1146, static_cast<uint32_t>(m));
    const std::vector<Bytes> repairs = Encode(code.get(), block, 0, m);
    std::vector<int32_t> all(static_cast<size_t>(block.k + m));
    std::iota(all.begin(), all.end(), 0);
    for (int32_t trial = 0; trial < 300 && !testing::Test::HasFailure(); ++trial) {
      std::shuffle(all.begin(), all.end(), random);
      std::vector<int32_t> lost(all.begin(), all.begin() + m);
      SCOPED_TRACE(testing::Message() << "m " << m << ", trial " << trial);
      LoseAndRebuild(code.get(), block, repairs, lost);
    }
  }
}

// The repair symbols are those of the rows of gf_gen_cauchy1_matrix, encoded by ISA-L from the
// whole matrix, for block sizes in turn (so that the code makes its rows anew) and ranges of
// symbols that start anywhere, the last ones of the field included.
TEST(ErasureTest, RepairSymbolsAreTheRowsOfTheCauchyMatrix) {
  struct Case {
    int32_t k, first, count;
  };
  const Case cases[] = {{33, 0, 20},    {34, 0, 20},  {33, 5, 3}, {1, 250, 4},
                        {128, 100, 27}, {200, 0, 55}, {254, 0, 1}};
  Code code(ERASURE_MAX_DATA, Erasure_RepairSymbols(1), 1);
  ASSERT_TRUE(code.ok());
  std::vector<uint8_t> matrix(ERASURE_MAX_SYMBOLS * ERASURE_MAX_DATA);
  std::vector<uint8_t> tables(ERASURE_TABLE_BYTES * ERASURE_MAX_SYMBOLS * ERASURE_MAX_DATA);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k << ", symbols " << c.first << " + " << c.count);
    const Block block = MakeBlock(c.k * 48 - 5, 48, static_cast<uint32_t>(c.k + c.first));
    const std::vector<Bytes> repairs = Encode(code.get(), block, c.first, c.count);
    gf_gen_cauchy1_matrix(matrix.data(), ERASURE_MAX_SYMBOLS, c.k);
    ec_init_tables(c.k, c.count, matrix.data() + (c.k + c.first) * c.k, tables.data());
    std::vector<Bytes> expected(static_cast<size_t>(c.count), Bytes(48));
    std::vector<uint8_t*> out;
    for (Bytes& e : expected) {
      out.push_back(e.data());
    }
    std::vector<const uint8_t*> sources = Pointers(block.data);
    ec_encode_data(48, c.k, c.count, tables.data(), const_cast<uint8_t**>(sources.data()),
                   out.data());
    EXPECT_EQ(repairs, expected);
  }
}

TEST(ErasureTest, BlocksAtTheLimitOfTheField) {
  struct Case {
    int32_t k;
    int32_t repair;  // k + repair = 255: every repair symbol the block has
    int32_t lost;    // data symbols lost
  };
  const Case cases[] = {{254, 1, 1}, {200, 55, 55}, {128, 127, 127}, {1, 254, 1}};
  Code code(ERASURE_MAX_DATA, Erasure_RepairSymbols(1));
  ASSERT_TRUE(code.ok());
  std::mt19937 random(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k " << c.k);
    ASSERT_EQ(c.k + c.repair, ERASURE_MAX_SYMBOLS);
    ASSERT_EQ(Erasure_RepairSymbols(c.k), c.repair);
    const Block block = MakeBlock(c.k * 64 - 3, 64, static_cast<uint32_t>(c.k));
    const std::vector<Bytes> repairs = Encode(code.get(), block, 0, c.repair);
    // No repair symbol lies past the field.
    std::vector<uint8_t*> out{nullptr};
    EXPECT_FALSE(Erasure_Encode(code.get(), c.k, c.repair, 1, block.size,
                                Pointers(block.data).data(), out.data()));
    std::vector<int32_t> data(static_cast<size_t>(c.k));
    std::iota(data.begin(), data.end(), 0);
    std::shuffle(data.begin(), data.end(), random);
    data.resize(static_cast<size_t>(c.lost));
    // The repair symbols used are the last ones of the field.
    std::vector<int32_t> indexes;
    std::vector<Bytes> used;
    for (int32_t r = c.repair - c.lost; r < c.repair; ++r) {
      indexes.push_back(r);
      used.push_back(repairs[static_cast<size_t>(r)]);
    }
    Received received = Receive(block, data);
    ASSERT_TRUE(Decode(code.get(), block, &received, indexes, used));
    ExpectRebuilt(block, received);
  }
}

TEST(ErasureTest, FreshRepairSymbolsFillAnyGaps) {
  // A block sent with 4 repair symbols, then answered three times with fresh ones (4 .. 9, 10 ..
  // 11, 12 .. 39): each batch equals the same symbols of one encode, and any m distinct symbols
  // of any batches fill any m gaps.
  Code code;
  ASSERT_TRUE(code.ok());
  const Block block = MakeBlock(33 * 1146 - 200, 1146, 3);
  const std::vector<Bytes> all = Encode(code.get(), block, 0, 40);
  std::vector<Bytes> batches = Encode(code.get(), block, 0, 4);
  for (const auto& [first, count] : {std::pair{4, 6}, {10, 2}, {12, 28}}) {
    for (const Bytes& b : Encode(code.get(), block, first, count)) {
      batches.push_back(b);
    }
  }
  ASSERT_EQ(batches, all);

  struct Case {
    std::vector<int32_t> lostData;
    std::vector<int32_t> repairIndexes;  // in the order they arrived
  };
  const Case cases[] = {
      {{0}, {39}},
      {{32}, {5}},                                            // the short last fragment
      {{0, 1, 2}, {4, 10, 12}},                               // only fresh symbols
      {{3, 17, 32}, {2, 11, 38}},                             // one of each batch
      {{5, 6, 7, 8, 9, 10}, {30, 1, 20, 9, 0, 13}},           // out of order
      {{0, 8, 16, 24, 31, 32}, {39, 38, 37, 36, 35, 34, 0}},  // more than needed arrived
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "first lost " << c.lostData.front() << ", " << c.lostData.size() << " lost");
    std::vector<Bytes> arrived;
    for (int32_t r : c.repairIndexes) {
      arrived.push_back(all[static_cast<size_t>(r)]);
    }
    Received received = Receive(block, c.lostData);
    ASSERT_TRUE(Decode(code.get(), block, &received, c.repairIndexes, arrived));
    ExpectRebuilt(block, received);
  }
}

TEST(ErasureTest, ADecodeThatCannotSucceedWritesNothing) {
  Code code(64, 8, 2);
  ASSERT_TRUE(code.ok());
  const Block block = MakeBlock(10 * 256 - 9, 256, 5);
  const std::vector<Bytes> repairs = Encode(code.get(), block, 0, 8);
  struct Case {
    const char* what;
    std::vector<int32_t> lostData;
    std::vector<int32_t> repairIndexes;
  };
  const Case cases[] = {
      {"fewer repair symbols than missing", {1, 2, 3}, {0, 1}},
      {"a repair symbol named twice", {1, 2}, {4, 4, 5}},
      {"a repair symbol past the field", {1}, {Erasure_RepairSymbols(10)}},
      {"a negative repair symbol", {1}, {-1}},
      {"more missing than the limits", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> arrived;
    for (int32_t r : c.repairIndexes) {
      arrived.push_back(r >= 0 && r < 8 ? repairs[static_cast<size_t>(r)] : repairs[0]);
    }
    Received received = Receive(block, c.lostData);
    const std::vector<Bytes> before = received.data;
    EXPECT_FALSE(Decode(code.get(), block, &received, c.repairIndexes, arrived));
    EXPECT_EQ(received.data, before);
  }
  // Nothing missing: nothing to do, whatever arrived.
  Received whole = Receive(block, {});
  EXPECT_TRUE(Decode(code.get(), block, &whole, {}, {}));
  ExpectRebuilt(block, whole);

  // Blocks and encodes outside the limits.
  std::vector<uint8_t*> out(9, nullptr);
  const auto data = Pointers(block.data);
  EXPECT_FALSE(Erasure_Encode(code.get(), 10, 0, 9, 256, data.data(), out.data()));  // count
  EXPECT_FALSE(Erasure_Encode(code.get(), 10, 0, 0, 256, data.data(), out.data()));
  EXPECT_FALSE(Erasure_Encode(code.get(), 10, -1, 1, 256, data.data(), out.data()));
  EXPECT_FALSE(Erasure_Encode(code.get(), 10, 0, 1, 0, data.data(), out.data()));    // size
  EXPECT_FALSE(Erasure_Encode(code.get(), 65, 0, 1, 256, data.data(), out.data()));  // k
  EXPECT_FALSE(Erasure_Encode(code.get(), 0, 0, 1, 256, data.data(), out.data()));

  ErasureCode bad{};
  const ErasureLimits limitsOut[] = {
      {0, 1, 1}, {ERASURE_MAX_DATA + 1, 1, 1}, {1, 0, 1}, {1, ERASURE_MAX_SYMBOLS, 1}, {1, 1, -1}};
  for (const ErasureLimits& limits : limitsOut) {
    EXPECT_FALSE(ErasureCode_Init(&bad, &limits));
  }
  // A code without cache entries decodes and does not encode.
  Code decodeOnly(64, 8, 0);
  ASSERT_TRUE(decodeOnly.ok());
  EXPECT_FALSE(Erasure_Encode(decodeOnly.get(), 10, 0, 1, 256, data.data(), out.data()));
  Received received = Receive(block, {4, 9});
  ASSERT_TRUE(Decode(decodeOnly.get(), block, &received, {6, 1}, {repairs[6], repairs[1]}));
  ExpectRebuilt(block, received);
}

TEST(ErasureTest, TheTableCacheGivesUpTheEntryUsedLeastRecently) {
  Code code(16, 4, 2);
  Code reference(16, 4, 1);
  ASSERT_TRUE(code.ok() && reference.ok());
  struct Step {
    int32_t k, first, count;
    bool hit;
  };
  // Two entries: (4,0,2) and (5,0,2) fill them; (4,0,2) is found; (6,0,2) gives up (5,0,2), the
  // one used least recently; so (5,0,2) is made again and gives up (4,0,2); (6,0,2) is found.
  // The same k with another first repair symbol or count is another entry.
  const Step steps[] = {{4, 0, 2, false}, {5, 0, 2, false}, {4, 0, 2, true},  {6, 0, 2, false},
                        {5, 0, 2, false}, {6, 0, 2, true},  {6, 1, 2, false}, {6, 1, 3, false},
                        {4, 0, 2, false}, {6, 1, 3, true}};
  int64_t hits = 0;
  int64_t misses = 0;
  uint32_t seed = 20;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message()
                 << "k " << s.k << ", first " << s.first << ", count " << s.count);
    const Block block = MakeBlock(s.k * 64 - 1, 64, seed++);
    (s.hit ? hits : misses) += 1;
    // Tables found in the cache code as well as tables made afresh.
    EXPECT_EQ(Encode(code.get(), block, s.first, s.count),
              Encode(reference.get(), block, s.first, s.count));
    EXPECT_EQ(code.get()->hits, hits);
    EXPECT_EQ(code.get()->misses, misses);
  }
}

}  // namespace

namespace {

TEST(ErasureTest, RepairSymbolsForATargetFollowTheBinomialTail) {
  // Independent loss, 33 data symbols, 99.9 % whole: the figures of the binomial tail P[more
  // than m of 33 + m lost]; at 5 % loss 6 symbols give only 99.71 %.
  struct Case {
    int32_t k;
    double loss, burst;
    int32_t spacing;
    double target;
    int32_t repair;
  };
  const Case cases[] = {
      {33, 0.01, 1, 1, 0.999, 3},
      {33, 0.05, 1, 1, 0.999, 7},
      {33, 0.10, 1, 1, 0.999, 11},
      {33, 0.20, 1, 1, 0.999, 20},
      {33, 0.05, 1, 1, 0.997, 6},
      {33, 0.0, 1, 1, 0.999, 0},
      {128, 0.20, 1, 1, 0.999, 54},
      {33, 1.0, 1, 1, 0.999, 222},
      // Runs of 8 losses in one block cost whole runs; spread over 8 blocks they are single.
      {33, 0.05, 8, 1, 0.999, 24},
      {33, 0.05, 8, 8, 0.999, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Erasure_RepairFor(c.k, c.loss, c.burst, c.spacing, c.target), c.repair)
        << "k " << c.k << ", loss " << c.loss << ", burst " << c.burst << ", spacing " << c.spacing
        << ", target " << c.target;
  }
}

}  // namespace
