#include <skelvin/delivery/erasure.h>

#include <cstdlib>
#include <cstring>

#include <isa-l/erasure_code.h>

#include <skelvin/delivery/internal.h>

using namespace delivery_internal;

static_assert(ERASURE_MAX_SYMBOLS == 255, "the field GF(256) has 255 nonzero elements");
static_assert(Erasure_RepairSymbols(ERASURE_MAX_DATA) == 1);

namespace {

bool LimitsValid(const ErasureLimits& limits) {
  return limits.maxData >= 1 && limits.maxData <= ERASURE_MAX_DATA && limits.maxRepair >= 1 &&
         limits.maxRepair <= Erasure_RepairSymbols(1) && limits.maxSymbolBytes >= 1 &&
         limits.cacheEntries >= 1;
}

bool BlockValid(const ErasureCode& code, int32_t k, int32_t size) {
  return k >= 1 && k <= code.limits.maxData && size >= 1 && size <= code.limits.maxSymbolBytes;
}

int64_t TableBytes(int64_t k, int64_t rows) {
  return ERASURE_TABLE_BYTES * k * rows;
}

// Row k + r of the Cauchy matrix for blocks of k: the coefficients of repair symbol r.
const uint8_t* RepairRow(ErasureCode* code, int32_t k, int32_t r) {
  if (code->matrixK != k) {
    gf_gen_cauchy1_matrix(code->matrix, ERASURE_MAX_SYMBOLS, k);
    code->matrixK = k;
  }
  return code->matrix + int64_t{k + r} * k;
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
  // ec_init_tables takes the rows unchanged; its prototype is not const.
  ec_init_tables(k, count, const_cast<uint8_t*>(RepairRow(code, k, first)), oldest->tables);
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
  code->matrix = Allocate<uint8_t>(int64_t{ERASURE_MAX_SYMBOLS} * k);
  code->rows = Allocate<uint8_t>(m * k);
  code->square = Allocate<uint8_t>(m * m);
  code->inverse = Allocate<uint8_t>(m * m);
  code->decodeTables = Allocate<uint8_t>(TableBytes(k, m));
  code->sums = Allocate<uint8_t>(m * limits->maxSymbolBytes);
  bool ok = code->cache && code->matrix && code->rows && code->square && code->inverse &&
            code->decodeTables && code->sums;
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
  std::free(code->matrix);
  std::free(code->rows);
  std::free(code->square);
  std::free(code->inverse);
  std::free(code->decodeTables);
  std::free(code->sums);
  *code = ErasureCode{};
}

bool Erasure_Encode(ErasureCode* code, int32_t k, int32_t first, int32_t count, int32_t size,
                    const uint8_t* const* data, uint8_t* const* repair) {
  if (!BlockValid(*code, k, size) || count < 1 || count > code->limits.maxRepair || first < 0 ||
      first > Erasure_RepairSymbols(k) - count) {
    return false;
  }
  const uint8_t* tables = EncodeTables(code, k, first, count);
  ec_encode_data(size, k, count, const_cast<uint8_t*>(tables), Sources(data),
                 const_cast<uint8_t**>(repair));
  return true;
}

bool Erasure_Decode(ErasureCode* code, int32_t k, int32_t size, uint8_t* const* data,
                    const bool* present, const int32_t* repairIndex, const uint8_t* const* repair,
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
  // symbols (with coefficient 1 for its own) gives those e sums.
  const uint8_t* sources[ERASURE_MAX_SYMBOLS];
  uint8_t* sums[ERASURE_MAX_SYMBOLS];
  for (int32_t s = 0; s < keptCount; ++s) {
    sources[s] = data[kept[s]];
  }
  for (int32_t a = 0; a < e; ++a) {
    const uint8_t* row = RepairRow(code, k, repairIndex[a]);
    uint8_t* pass = code->rows + int64_t{a} * k;
    for (int32_t s = 0; s < keptCount; ++s) {
      pass[s] = row[kept[s]];
    }
    for (int32_t b = 0; b < e; ++b) {
      pass[keptCount + b] = a == b ? 1 : 0;
      code->square[a * e + b] = row[lost[b]];
    }
    sources[keptCount + a] = repair[a];
    sums[a] = code->sums + int64_t{a} * size;
  }
  // Any square sub-matrix of a Cauchy matrix is invertible; the check stays for a bad caller.
  if (gf_invert_matrix(code->square, code->inverse, e) != 0) {
    return false;
  }
  ec_init_tables(k, e, code->rows, code->decodeTables);
  ec_encode_data(size, k, e, code->decodeTables, Sources(sources), sums);

  // The missing symbols are the inverse of the e × e block times those sums.
  uint8_t* out[ERASURE_MAX_SYMBOLS];
  for (int32_t b = 0; b < e; ++b) {
    out[b] = data[lost[b]];
  }
  ec_init_tables(e, e, code->inverse, code->decodeTables);
  ec_encode_data(size, e, e, code->decodeTables, sums, out);
  return true;
}
