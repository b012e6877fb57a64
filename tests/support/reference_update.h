#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>

// The world update written out piece by piece, as the format states it, independently of the
// codec: every piece of the format (a net index, a flag, a field count, a value) goes to
// `put(value, bits)` with a call of its own. Tests hand the pieces to NetBuffer_WriteBits to
// compare the codec's bytes, sizes and reports near a full buffer; the benchmarks record them to
// measure the packing alone.
namespace reference {

inline int32_t Word(const void* record, const NetField& field) {
  int32_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(record) + field.offset, sizeof word);
  return word;
}

// One more than the row of the last field that differs; 0 when none does.
template <size_t Rows>
int32_t ChangedFields(const void* from, const void* to, const NetField (&table)[Rows]) {
  int32_t n = 0;
  for (size_t row = 0; row < Rows; ++row) {
    if (Word(from, table[row]) != Word(to, table[row])) {
      n = static_cast<int32_t>(row) + 1;
    }
  }
  return n;
}

template <typename Put>
void PutFloat(Put& put, float value) {
  if (value == 0.0f) {
    put(0, 1);
    return;
  }
  put(1, 1);
  if (value == std::trunc(value) && value >= -4095.0f && value <= 4095.0f) {
    put(0, 1);
    put(static_cast<uint32_t>(static_cast<int32_t>(value) + 4095), 13);
  } else {
    put(1, 1);
    put(std::bit_cast<uint32_t>(value), 32);
  }
}

// The field count n and the entries of rows 0 to n - 1.
template <typename Put, size_t Rows>
void PutFields(Put& put, const void* from, const void* to, const NetField (&table)[Rows],
               int32_t n) {
  put(static_cast<uint32_t>(n), 8);
  for (int32_t row = 0; row < n; ++row) {
    const int32_t a = Word(from, table[row]);
    const int32_t b = Word(to, table[row]);
    if (a == b) {
      put(0, 1);
      continue;
    }
    put(1, 1);
    if (table[row].bits == 0) {
      PutFloat(put, std::bit_cast<float>(b));
    } else if (b == 0) {
      put(0, 1);
    } else {
      put(1, 1);
      put(static_cast<uint32_t>(b), static_cast<int16_t>(table[row].bits));
    }
  }
}

template <typename Put, typename Record, size_t Rows>
void PutSection(Put& put, const Record* from, const Record* to, int32_t count,
                const NetField (&table)[Rows]) {
  for (int32_t i = 0; i <= count; ++i) {
    const int32_t n = ChangedFields(&from[i], &to[i], table);
    if (n > 0) {
      put(static_cast<uint32_t>(to[i].netIndex & 0xffff), 17);
      PutFields(put, &from[i], &to[i], table, n);
    }
  }
  put(NETINDEX_STOP, 17);
}

// A removal goes out under the older entry's list position.
template <typename Put>
void PutRemoval(Put& put, int32_t position) {
  put(static_cast<uint32_t>(position), 17);
  put(1, 1);
}

template <typename Put>
void PutActor(Put& put, const NetActor& from, const NetActor& to, bool force) {
  const int32_t n = ChangedFields(&from, &to, netActorFields);
  if (n == 0 && !force) {
    return;
  }
  put(static_cast<uint32_t>(to.netIndex), 17);
  put(0, 1);
  put(n == 0 ? 0 : 1, 1);
  if (n > 0) {
    PutFields(put, &from, &to, netActorFields, n);
  }
}

// The actor section without its stop code; a null `from` is an empty list.
template <typename Put>
void PutActors(Put& put, const NetSnapshot* from, const NetSnapshot& to) {
  const int32_t fromCount = from == nullptr ? 0 : from->count;
  const int32_t common = std::min(fromCount, to.count);
  for (int32_t i = 0; i < common; ++i) {
    if (to.actors[i].spr_statnum == STATNUM_FREE) {
      PutRemoval(put, i);
    } else {
      PutActor(put, from->actors[i], to.actors[i], false);
    }
  }
  for (int32_t i = common; i < to.count; ++i) {
    PutActor(put, netActorDefault, to.actors[i], true);
  }
  for (int32_t i = common; i < fromCount; ++i) {
    PutRemoval(put, i);
  }
}

// The whole update, for walls 0 to wallCount and sectors 0 to sectorCount (within the arrays)
// and actor lists whose counts lie within the array.
template <typename Put>
void PutWorldUpdate(Put& put, const NetSnapshot& from, const NetSnapshot& to) {
  PutSection(put, from.walls, to.walls, std::min(wallCount, MAXWALLS - 1), netWallFields);
  PutSection(put, from.sectors, to.sectors, std::min(sectorCount, MAXSECTORS - 1), netSectorFields);
  PutActors(put, &from, to);
  put(NETINDEX_STOP, 17);
}

}  // namespace reference
