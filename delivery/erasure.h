#pragma once

#include <cstdint>

// An erasure code over GF(256) for the fragments of an update, on ISA-L's erasure code.
//
// A block is k data symbols (fragments) of one symbol size. Repair symbol r of a block (r = 0,
// 1, ...) is a combination of all k data symbols whose coefficients are row k + r of the Cauchy
// matrix of ISA-L's gf_gen_cauchy1_matrix: 1 / ((k + r) + j) for data symbol j. A row does not
// depend on how many repair symbols are sent, so a later repair symbol is fresh: it is not any
// of those sent before, and any e distinct repair symbols of a block rebuild any e missing data
// symbols (every square sub-matrix of a Cauchy matrix is invertible). The field has 256
// elements: k + r ≤ 254, so a block of k has ERASURE_MAX_SYMBOLS − k repair symbols.
//
// Padding: every symbol of a block is the block's symbol size. A data fragment that is shorter
// (the last of an update) is coded as if zero bytes followed it up to that size; it is rebuilt
// with those zero bytes, and its owner knows its true length (from the update's size).
//
// Decoding inverts only the e × e block of the coefficients of the missing data symbols in the
// repair symbols used, not the k × k matrix of the whole block: first the repair symbols less
// what the present data symbols put in them (one pass over the block, as an encode of e
// symbols), then those e sums times the inverse (e × e). The repair symbols used serve as the
// scratch of the second step: a decode consumes them.
//
// Encode tables (ec_init_tables: 32 bytes per coefficient) are cached per (k, first repair
// symbol, count) in a fixed number of entries, each as large as the largest block allowed. When
// every entry is in use, a new (k, first, count) takes the entry used least recently. A code
// with no entries only decodes.

inline constexpr int32_t ERASURE_MAX_SYMBOLS = 255;  // k + repair symbols of a block
inline constexpr int32_t ERASURE_MAX_DATA = ERASURE_MAX_SYMBOLS - 1;  // at least one repair
inline constexpr int32_t ERASURE_TABLE_BYTES = 32;                    // per coefficient

// Repair symbols that a block of k data symbols has: 0 .. this − 1.
inline constexpr int32_t Erasure_RepairSymbols(int32_t k) {
  return ERASURE_MAX_SYMBOLS - k;
}

struct ErasureLimits {
  int32_t maxData;       // k of the largest block, 1 .. ERASURE_MAX_DATA
  int32_t maxRepair;     // repair symbols of one encode, missing symbols of one decode
  int32_t cacheEntries;  // encode tables kept; 0: the code only decodes
};

struct ErasureTables {
  int32_t k;      // 0: the entry is free
  int32_t first;  // first repair symbol
  int32_t count;  // repair symbols
  uint64_t lastUse;
  uint8_t* tables;  // ERASURE_TABLE_BYTES × k × count
};

struct ErasureCode {
  ErasureLimits limits;
  ErasureTables* cache;
  uint64_t uses;    // encodes so far: the age of an entry
  int64_t hits;     // encodes that found their tables in the cache
  int64_t misses;   // encodes that made them (and took an entry)
  uint8_t* rows;    // the Cauchy rows of new encode tables; decode: the coefficients of a pass,
                    // maxRepair × maxData
  uint8_t* square;  // decode: the e × e block, then its inverse
  uint8_t* inverse;
  uint8_t* decodeTables;  // ERASURE_TABLE_BYTES × maxData × maxRepair
};

// False (owning nothing) on limits out of range or when memory runs out.
bool ErasureCode_Init(ErasureCode* code, const ErasureLimits* limits);
void ErasureCode_Free(ErasureCode* code);

// Writes repair symbols first .. first + count − 1 of the block of k data symbols `data` (each
// `size` bytes) to `repair` (count pointers, each to `size` bytes). False, writing nothing, when
// k or count is outside the code's limits (or it has no cache entries), size < 1, or first +
// count > Erasure_RepairSymbols(k).
bool Erasure_Encode(ErasureCode* code, int32_t k, int32_t first, int32_t count, int32_t size,
                    const uint8_t* const* data, uint8_t* const* repair);

// Rebuilds the missing data symbols of a block of k: `data` holds k pointers to `size` bytes,
// present[i] tells whether data symbol i arrived; every missing one is written. The repair
// symbols that arrived are repair[0 .. repairCount − 1], repair[i] being symbol repairIndex[i];
// as many as are missing are used, the first ones, and their bytes are overwritten. False,
// writing nothing, when fewer arrived than are missing, more are missing than the limits allow,
// an index is out of range or named twice among those used, or k or size is out of range. True
// with nothing missing.
bool Erasure_Decode(ErasureCode* code, int32_t k, int32_t size, uint8_t* const* data,
                    const bool* present, const int32_t* repairIndex, uint8_t* const* repair,
                    int32_t repairCount);

// Repair symbols first .. first + count − 1 of an update of `updateSize` bytes cut into data
// fragments of `fragmentSize` and interleaved over `blocks` erasure blocks (the layout of
// datagram.h: data fragment i in block i % blocks, symbol j the repair symbol j / blocks of block
// j % blocks), each fragmentSize bytes, symbol j at out + (j − first) × fragmentSize. `padded`
// is fragmentSize bytes of scratch for the short last fragment. False, writing nothing, when the
// shape is not valid, a symbol does not exist, or one block's share passes the code's limits.
bool Erasure_EncodeUpdate(ErasureCode* code, const uint8_t* update, int32_t updateSize,
                          int32_t fragmentSize, int32_t blocks, int32_t first, int32_t count,
                          uint8_t* out, uint8_t* padded);

// Repair symbols for a block of k data symbols to arrive whole (with what repair it decodes)
// with probability at least `target`, on a link that loses a share `loss` of datagrams in runs
// of `burst` on average (1: independent losses), when the block's symbols go `spacing`
// datagrams apart (its interleaving): a run of b losses takes about b / spacing of them. The
// model: runs of L = max(1, burst / spacing) symbols start independently, so of n = k + m
// symbols a block loses L × X with X ~ Binomial(⌈n / L⌉, loss). The answer is the smallest m with
// P[L × X > m] ≤ 1 − target, and at most Erasure_RepairSymbols(k) (which may fall short of the
// target at heavy loss).
int32_t Erasure_RepairFor(int32_t k, double loss, double burst, int32_t spacing, double target);
