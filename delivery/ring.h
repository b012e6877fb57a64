#pragma once

#include <cstdint>
#include <type_traits>

// The positions of a first-in, first-out ring; not installed, not part of the library's
// interface. The records live in a table of `capacity` that the ring's owner allocates at
// set-up; the ring says which slot holds the oldest entry, the k-th oldest and the newest, and
// where a new one goes.
//
// When the ring is full, Push refuses (-1: the owner counts what it gave up) and PushOverwrite
// gives up the oldest entry and hands its slot to the new one. A position asked of an empty ring,
// or past its count, is -1, and Pop of an empty ring changes nothing.
namespace delivery_internal {

struct Ring {
  int32_t capacity;  // at least 1
  int32_t head;      // the slot of the oldest entry
  int32_t count;
};
// Records that hold a ring are zeroed, and copied, whole.
static_assert(std::is_trivially_copyable_v<Ring> && std::is_standard_layout_v<Ring>);
static_assert(sizeof(Ring) == 3 * sizeof(int32_t));

inline void Ring_Init(Ring* ring, int32_t capacity) {
  *ring = Ring{capacity, 0, 0};
}

inline void Ring_Clear(Ring* ring) {
  ring->head = 0;
  ring->count = 0;
}

inline bool Ring_Empty(const Ring& ring) {
  return ring.count == 0;
}

inline bool Ring_Full(const Ring& ring) {
  return ring.count == ring.capacity;
}

// The slot of the k-th oldest entry (0: the oldest), or -1 for k outside 0 .. count - 1. The sum
// is taken in 64 bits: head and k are each below a capacity that may be near INT32_MAX.
inline int32_t Ring_At(const Ring& ring, int32_t k) {
  if (k < 0 || k >= ring.count) {
    return -1;
  }
  return static_cast<int32_t>((int64_t{ring.head} + k) % ring.capacity);
}

inline int32_t Ring_Oldest(const Ring& ring) {
  return Ring_At(ring, 0);
}

inline int32_t Ring_Newest(const Ring& ring) {
  return Ring_At(ring, ring.count - 1);
}

// The slot for a new newest entry, or -1 (and nothing changes) when the ring is full.
inline int32_t Ring_Push(Ring* ring) {
  if (Ring_Full(*ring)) {
    return -1;
  }
  ++ring->count;
  return Ring_Newest(*ring);
}

// Gives up the oldest entry: its slot, or -1 when the ring is empty.
inline int32_t Ring_Pop(Ring* ring) {
  const int32_t slot = Ring_Oldest(*ring);
  if (slot >= 0) {
    ring->head = ring->head + 1 == ring->capacity ? 0 : ring->head + 1;
    --ring->count;
  }
  return slot;
}

// The slot for a new newest entry; in a full ring, that of the oldest, which is given up.
inline int32_t Ring_PushOverwrite(Ring* ring) {
  if (Ring_Full(*ring)) {
    Ring_Pop(ring);
  }
  return Ring_Push(ring);
}

}  // namespace delivery_internal
