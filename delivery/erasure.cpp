#include <skelvin/delivery/erasure.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <isa-l/erasure_code.h>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/internal.h>

using namespace delivery_internal;

static_assert(ERASURE_MAX_SYMBOLS == 255, "the field GF(256) has 255 nonzero elements");
static_assert(Erasure_RepairSymbols(ERASURE_MAX_DATA) == 1);

namespace {

bool LimitsValid(const ErasureLimits& limits) {
  return limits.maxData >= 1 && limits.maxData <= ERASURE_MAX_DATA && limits.maxRepair >= 1 &&
         limits.maxRepair <= Erasure_RepairSymbols(1) && limits.cacheEntries >= 0;
}

bool BlockValid(const ErasureCode& code, int32_t k, int32_t size) {
  return k >= 1 && k <= code.limits.maxData && size >= 1;
}

int64_t TableBytes(int64_t k, int64_t rows) {
  return ERASURE_TABLE_BYTES * k * rows;
}

// Row k + r of the Cauchy matrix of gf_gen_cauchy1_matrix for blocks of k, the coefficients of
// repair symbol r: 1 / ((k + r) + j) in GF(256) for data symbol j. Only the rows in use are made:
// the whole matrix of 255 rows took 25 µs at k = 33, each time the block size changed.
void RepairRow(int32_t k, int32_t r, uint8_t* row) {
  for (int32_t j = 0; j < k; ++j) {
    row[j] = gf_inv(static_cast<unsigned char>((k + r) ^ j));
  }
}

// The cache entry for (k, first, count), made when absent in a free entry or else in the one
// used least recently.
const uint8_t* EncodeTables(ErasureCode* code, int32_t k, int32_t first, int32_t count) {
  ++code->uses;
  ErasureTables* oldest = &code->cache[0];
  for (int32_t i = 0; i < code->limits.cacheEntries; ++i) {
    ErasureTables& entry = code->cache[i];
    if (entry.k == k && entry.first == first && entry.count == count) {
      entry.lastUse = code->uses;
      ++code->hits;
      return entry.tables;
    }
    if (entry.lastUse < oldest->lastUse) {
      oldest = &entry;
    }
  }
  ++code->misses;
  oldest->k = k;
  oldest->first = first;
  oldest->count = count;
  oldest->lastUse = code->uses;
  for (int32_t r = 0; r < count; ++r) {
    RepairRow(k, first + r, code->rows + int64_t{r} * k);
  }
  ec_init_tables(k, count, code->rows, oldest->tables);
  return oldest->tables;
}

// ISA-L's pointer arrays are not const; it only reads the sources.
uint8_t** Sources(const uint8_t* const* pointers) {
  return const_cast<uint8_t**>(pointers);
}

}  // namespace

bool ErasureCode_Init(ErasureCode* code, const ErasureLimits* limits) {
  *code = ErasureCode{};
  if (!LimitsValid(*limits)) {
    return false;
  }
  code->limits = *limits;
  const int64_t k = limits->maxData;
  const int64_t m = limits->maxRepair;
  code->cache = Allocate<ErasureTables>(limits->cacheEntries);
  code->rows = Allocate<uint8_t>(m * k);
  code->square = Allocate<uint8_t>(m * m);
  code->inverse = Allocate<uint8_t>(m * m);
  code->decodeTables = Allocate<uint8_t>(TableBytes(k, m));
  bool ok = code->cache && code->rows && code->square && code->inverse && code->decodeTables;
  for (int32_t i = 0; ok && i < limits->cacheEntries; ++i) {
    code->cache[i].tables = Allocate<uint8_t>(TableBytes(k, m));
    ok = code->cache[i].tables != nullptr;
  }
  if (!ok) {
    ErasureCode_Free(code);
  }
  return ok;
}

void ErasureCode_Free(ErasureCode* code) {
  for (int32_t i = 0; code->cache && i < code->limits.cacheEntries; ++i) {
    std::free(code->cache[i].tables);
  }
  std::free(code->cache);
  std::free(code->rows);
  std::free(code->square);
  std::free(code->inverse);
  std::free(code->decodeTables);
  *code = ErasureCode{};
}

bool Erasure_Encode(ErasureCode* code, int32_t k, int32_t first, int32_t count, int32_t size,
                    const uint8_t* const* data, uint8_t* const* repair) {
  if (!BlockValid(*code, k, size) || code->limits.cacheEntries < 1 || count < 1 ||
      count > code->limits.maxRepair || first < 0 || first > Erasure_RepairSymbols(k) - count) {
    return false;
  }
  const uint8_t* tables = EncodeTables(code, k, first, count);
  ec_encode_data(size, k, count, const_cast<uint8_t*>(tables), Sources(data),
                 const_cast<uint8_t**>(repair));
  return true;
}

bool Erasure_Decode(ErasureCode* code, int32_t k, int32_t size, uint8_t* const* data,
                    const bool* present, const int32_t* repairIndex, uint8_t* const* repair,
                    int32_t repairCount) {
  if (!BlockValid(*code, k, size)) {
    return false;
  }
  int32_t lost[ERASURE_MAX_DATA];
  int32_t kept[ERASURE_MAX_DATA];
  int32_t e = 0;
  int32_t keptCount = 0;
  for (int32_t i = 0; i < k; ++i) {
    (present[i] ? kept[keptCount++] : lost[e++]) = i;
  }
  if (e == 0) {
    return true;
  }
  if (e > repairCount || e > code->limits.maxRepair) {
    return false;
  }
  bool used[ERASURE_MAX_SYMBOLS] = {};
  for (int32_t a = 0; a < e; ++a) {
    const int32_t r = repairIndex[a];
    if (r < 0 || r >= Erasure_RepairSymbols(k) || used[r]) {
      return false;
    }
    used[r] = true;
  }

  // Repair symbol a, less the present data symbols' part of it, is the sum over the missing data
  // symbols j of row(a)[j] × data j: one pass over the k − e present symbols and the e repair
  // symbols (with coefficient 1 for its own) gives those e sums, into the missing symbols' place.
  const uint8_t* sources[ERASURE_MAX_SYMBOLS];
  uint8_t* sums[ERASURE_MAX_SYMBOLS];
  for (int32_t s = 0; s < keptCount; ++s) {
    sources[s] = data[kept[s]];
  }
  uint8_t row[ERASURE_MAX_DATA];
  for (int32_t a = 0; a < e; ++a) {
    RepairRow(k, repairIndex[a], row);
    uint8_t* pass = code->rows + int64_t{a} * k;
    for (int32_t s = 0; s < keptCount; ++s) {
      pass[s] = row[kept[s]];
    }
    for (int32_t b = 0; b < e; ++b) {
      pass[keptCount + b] = a == b ? 1 : 0;
      code->square[a * e + b] = row[lost[b]];
    }
    sources[keptCount + a] = repair[a];
    sums[a] = data[lost[a]];
  }
  // Any square sub-matrix of a Cauchy matrix is invertible; the check stays for a bad caller.
  if (gf_invert_matrix(code->square, code->inverse, e) != 0) {
    return false;
  }
  ec_init_tables(k, e, code->rows, code->decodeTables);
  ec_encode_data(size, k, e, code->decodeTables, Sources(sources), sums);

  // The missing symbols are the inverse of the e × e block times those sums: into the repair
  // symbols' place (they are used up), then where they belong.
  ec_init_tables(e, e, code->inverse, code->decodeTables);
  ec_encode_data(size, e, e, code->decodeTables, sums, const_cast<uint8_t**>(repair));
  for (int32_t b = 0; b < e; ++b) {
    std::memcpy(data[lost[b]], repair[b], static_cast<size_t>(size));
  }
  return true;
}

bool Erasure_EncodeUpdate(ErasureCode* code, const uint8_t* update, int32_t updateSize,
                          int32_t fragmentSize, int32_t blocks, int32_t first, int32_t count,
                          uint8_t* out, uint8_t* padded) {
  if (updateSize < 1 || fragmentSize < 1 || first < 0 || count < 1 ||
      code->limits.cacheEntries < 1) {
    return false;
  }
  const int32_t fragments = (updateSize + fragmentSize - 1) / fragmentSize;
  if (!Update_RepairValid(fragments, blocks, first) ||
      !Update_RepairValid(fragments, blocks, first + count - 1)) {
    return false;
  }
  // Symbols of one block in the range have consecutive repair indexes r0 .. r0 + n − 1.
  const auto share = [&](int32_t block, int32_t* r0) {
    *r0 = (first - block + blocks - 1) / blocks;
    const int32_t last = first + count - 1 - block;
    return last < 0 ? 0 : last / blocks - *r0 + 1;
  };
  for (int32_t block = 0; block < blocks; ++block) {
    int32_t r0 = 0;
    const int32_t n = share(block, &r0);
    const int32_t k = Update_BlockData(fragments, blocks, block);
    if (n > code->limits.maxRepair || k > code->limits.maxData ||
        r0 + n > Erasure_RepairSymbols(k)) {
      return false;
    }
  }
  const int32_t lastBytes = updateSize - (fragments - 1) * fragmentSize;
  std::memcpy(padded, update + int64_t{fragments - 1} * fragmentSize,
              static_cast<size_t>(lastBytes));
  std::memset(padded + lastBytes, 0, static_cast<size_t>(fragmentSize - lastBytes));
  const uint8_t* data[ERASURE_MAX_DATA];
  uint8_t* repair[ERASURE_MAX_SYMBOLS];
  for (int32_t block = 0; block < blocks; ++block) {
    int32_t r0 = 0;
    const int32_t n = share(block, &r0);
    if (n <= 0) {
      continue;
    }
    const int32_t k = Update_BlockData(fragments, blocks, block);
    for (int32_t t = 0; t < k; ++t) {
      const int32_t i = block + t * blocks;
      data[t] = i == fragments - 1 ? padded : update + int64_t{i} * fragmentSize;
    }
    for (int32_t r = 0; r < n; ++r) {
      const int32_t j = (r0 + r) * blocks + block;
      repair[r] = out + int64_t{j - first} * fragmentSize;
    }
    Erasure_Encode(code, k, r0, n, fragmentSize, data, repair);
  }
  return true;
}

int32_t Erasure_RepairFor(int32_t k, double loss, double burst, int32_t spacing, double target) {
  if (k < 1 || k > ERASURE_MAX_DATA || !(loss > 0.0)) {
    return 0;
  }
  if (loss >= 1.0) {
    return Erasure_RepairSymbols(k);
  }
  const double run = std::max(1.0, burst / std::max(1, spacing));
  const double allowed = 1.0 - target;
  for (int32_t m = 0; m < Erasure_RepairSymbols(k); ++m) {
    // P[run × X ≤ m] for X ~ Binomial(trials, loss), summed from X = 0 up.
    const auto trials = static_cast<int32_t>(std::ceil((k + m) / run));
    const auto most = static_cast<int32_t>(std::floor(m / run));
    double term = std::pow(1.0 - loss, trials);
    double within = term;
    for (int32_t x = 0; x < most && x < trials; ++x) {
      term *= static_cast<double>(trials - x) / (x + 1) * loss / (1.0 - loss);
      within += term;
    }
    if (1.0 - within <= allowed) {
      return m;
    }
  }
  return Erasure_RepairSymbols(k);
}
