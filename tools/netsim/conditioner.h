#pragma once

#include <cstdint>

#include "tools/netsim/random.h"

// One direction of one link: what the network does to the datagrams sent through it. Seeded, so
// the same settings, seed and sends give the same deliveries on every build. Time is int64
// microseconds (virtual in the simulator, a monotonic clock in real time).
//
// A datagram sent at nowUs goes through these stages, in this order; each drop is counted once:
//   1. larger than the MTU, or than the link's largest datagram  -> droppedMtu
//   2. sent inside a scripted blackout                           -> lostBlackout
//   3. token bucket: waits in order for its tokens; a wait
//      longer than queueUs                                       -> droppedBandwidth
//   4. Gilbert-Elliott burst loss (a lossy state it enters and
//      leaves per datagram)                                      -> lostBurst
//   5. independent random loss                                   -> lostRandom
//   6. a copy with its own delay, with the chance `duplicate`    -> duplicated
//   7. each copy: delay latency ± jitter (at least 0), with the
//      chance `reorder` an extra reorderUs (reordered), with the
//      chance `corrupt` one random payload bit flipped (corrupted)
//   8. the in-flight queue is full                               -> droppedQueueFull
// Every stage draws from its own random stream, so switching one on or off leaves the decisions
// of the others on the same datagrams unchanged.
//
// A zero-initialised LinkSettings is a perfect link: no loss, no delay, no limit.

inline constexpr int32_t LINK_MAX_BLACKOUTS = 16;

struct LinkBlackout {  // everything sent in startUs <= t < startUs + lengthUs is lost
  int64_t startUs;
  int64_t lengthUs;
};

struct LinkSettings {
  double loss;         // independent random loss, 0..1
  double burstLoss;    // Gilbert-Elliott: long-run share of datagrams lost in bursts,
                       // 0 (off) .. burstLength / (burstLength + 1)
  double burstLength;  // mean length of a loss burst, in datagrams (>= 1)
  int64_t latencyUs;   // one-way base delay
  int64_t jitterUs;    // each copy's delay is latency + uniform[-jitter, +jitter], >= 0
  double duplicate;    // chance a datagram is delivered twice
  double reorder;      // chance a copy is held back by reorderUs more
  int64_t reorderUs;   //   so that later ones pass it
  int64_t bandwidthBytesPerSecond;  // token bucket rate; 0 = unlimited
  int64_t bucketBytes;              // bucket depth; at least the largest datagram is used
  int64_t queueUs;                  // longest wait for tokens; a longer one drops the datagram
  int32_t mtu;                      // a datagram larger than this is dropped; 0 = no limit
  double corrupt;                   // chance one random bit of a copy's payload is flipped
  LinkBlackout blackouts[LINK_MAX_BLACKOUTS];
  int32_t blackoutCount;
};

// What the link actually did. Every datagram sent ends up delivered or in exactly one drop
// counter, so at any moment:
//   sent + duplicated == delivered + lostRandom + lostBurst + lostBlackout + droppedMtu
//                        + droppedBandwidth + droppedQueueFull + Link_InFlight()
struct LinkStats {
  int64_t sent, delivered, bytesSent, bytesDelivered;
  int64_t lostRandom, lostBurst, lostBlackout, droppedMtu, droppedBandwidth, droppedQueueFull;
  int64_t duplicated, reordered, corrupted;
  int64_t truncated;  // delivered into a buffer smaller than the datagram (its tail cut off)
};

// Every datagram the link did not deliver: lost at random, in a burst or a blackout, or dropped.
inline int64_t LinkStats_Losses(const LinkStats& s) {
  return s.lostRandom + s.lostBurst + s.lostBlackout + s.droppedMtu + s.droppedBandwidth +
         s.droppedQueueFull;
}

// A datagram in flight: the heap orders by (dueUs, order), order being the enqueue count, so
// copies due at the same time leave in the order they were enqueued.
struct LinkEntry {
  int64_t dueUs;
  uint64_t order;
  int32_t slot;  // its payload's slot in Link::payload
  int32_t size;
};

// A plain record that owns its queue storage from Link_Init to Link_Free; do not copy a live one.
struct Link {
  LinkSettings settings;
  uint32_t lossThreshold, burstEnterThreshold, burstLeaveThreshold;
  uint32_t duplicateThreshold, reorderThreshold, corruptThreshold;
  Random lossRandom, burstRandom, delayRandom, reorderRandom, duplicateRandom, corruptRandom;
  bool inBurst;
  // Token bucket in byte-microseconds (bytes × 10^6), so that refills stay integral.
  int64_t bucketDepth;
  int64_t bucketTokens;
  int64_t bucketTimeUs;  // the time bucketTokens holds for; the last datagram left at it
  // The in-flight queue: a binary min-heap of entries over fixed payload slots.
  int32_t capacity;
  int32_t maxDatagramBytes;
  int32_t count;
  uint64_t nextOrder;
  LinkEntry* heap;
  uint8_t* payload;    // capacity × maxDatagramBytes
  int32_t* freeSlots;  // a stack of the unused payload slots
  int32_t freeCount;
  LinkStats stats;
};

// Longest delay, jitter, reorder delay, queue wait and blackout accepted: one day.
inline constexpr int64_t LINK_MAX_DELAY_US = 86'400'000'000;

// Sets up a link for at most `capacity` datagrams in flight, each up to maxDatagramBytes. False
// (the link then holds nothing) on bad settings: a probability outside 0..1, burst loss without
// a burst length of at least 1 or above burstLength / (burstLength + 1), a negative or too long
// time, a negative rate, depth or MTU, a bad blackout count, or a capacity or size below 1.
bool Link_Init(Link* link, const LinkSettings* settings, uint64_t seed, uint64_t stream,
               int32_t capacity, int32_t maxDatagramBytes);
// Releases the queue storage; safe on a zeroed or already freed link.
void Link_Free(Link* link);

void Link_Send(Link* link, int64_t nowUs, const uint8_t* bytes, int32_t size);

// Copies out the datagram due first, if it is due at or before nowUs, and returns its size, or
// -1. Copies due at the same time leave in the order they were sent (stable). When outCapacity
// is smaller than the datagram, only outCapacity bytes are copied, that is returned, and the
// datagram counts as truncated.
int32_t Link_Receive(Link* link, int64_t nowUs, uint8_t* out, int32_t outCapacity);

int64_t Link_NextDueUs(const Link* link);  // INT64_MAX when nothing is in flight
int32_t Link_InFlight(const Link* link);

// "AT:LENGTH" in seconds, each a decimal with up to 6 fractional digits ("12:5", "12.5:0.5");
// LENGTH above 0. False, leaving `out` unchanged, for anything else.
bool Link_ParseBlackout(const char* text, LinkBlackout* out);
