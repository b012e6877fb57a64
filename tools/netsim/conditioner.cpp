/*
 * Simulates a bad network link in memory: Link_Send decides the fate of a datagram and
 * Link_Receive hands out what has come due. A datagram passes the size check, blackouts, the token
 * bucket, burst loss and random loss in that order, and each survivor or duplicate is copied into
 * a payload slot and queued in a heap by due time. Time comes from the caller and chance from
 * seeded generators, so nothing here reads a clock. Link_Init must succeed before a link is used,
 * and Link_Free gives its buffers back.
 */
#include "tools/netsim/conditioner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;
// Rates and depths above these are refused, so that byte-microseconds stay inside int64.
constexpr int64_t kMaxBandwidth = 1'000'000'000'000;  // bytes per second
// Times kMicrosPerSecond this gives a depth of 10^18, below the int64 limit of about 9.2 × 10^18.
constexpr int64_t kMaxBucketBytes = 1'000'000'000'000;

// The random streams of one link, one per stage.
enum LinkStream : uint64_t { kLoss, kBurst, kDelay, kReorder, kDuplicate, kCorrupt, kStreams };

bool IsProbability(double p) {
  return p >= 0.0 && p <= 1.0;  // false for NaN
}

bool IsDelay(int64_t us) {
  return us >= 0 && us <= LINK_MAX_DELAY_US;
}

// Each test is written so that a NaN fails it. A burstLength of 4 allows a burst share up to 4 / 5
// = 0.8; the length is checked only when burst loss is on.
bool CheckSettings(const LinkSettings* s) {
  if (!IsProbability(s->loss) || !IsProbability(s->burstLoss) || !IsProbability(s->duplicate) ||
      !IsProbability(s->reorder) || !IsProbability(s->corrupt)) {
    return false;
  }
  // Entering a burst takes a chance of (1 / length) × share / (1 - share) per datagram, which
  // must not exceed 1.
  if (s->burstLoss > 0.0 &&
      !(s->burstLength >= 1.0 && s->burstLoss <= s->burstLength / (s->burstLength + 1.0))) {
    return false;
  }
  if (!IsDelay(s->latencyUs) || !IsDelay(s->jitterUs) || !IsDelay(s->reorderUs) ||
      !IsDelay(s->queueUs)) {
    return false;
  }
  if (s->bandwidthBytesPerSecond < 0 || s->bandwidthBytesPerSecond > kMaxBandwidth ||
      s->bucketBytes < 0 || s->bucketBytes > kMaxBucketBytes || s->mtu < 0) {
    return false;
  }
  if (s->blackoutCount < 0 || s->blackoutCount > LINK_MAX_BLACKOUTS) {
    return false;
  }
  for (int32_t i = 0; i < s->blackoutCount; ++i) {
    const LinkBlackout& tBlackout = s->blackouts[i];
    // Start plus length must fit in int64; the subtraction tests this without overflowing itself.
    if (tBlackout.lengthUs < 0 || tBlackout.startUs > INT64_MAX - tBlackout.lengthUs) {
      return false;
    }
  }
  return true;
}

bool InBlackout(const LinkSettings* s, int64_t nowUs) {
  for (int32_t i = 0; i < s->blackoutCount; ++i) {
    const LinkBlackout& tBlackout = s->blackouts[i];
    // The end is exclusive: a blackout from 2,000,000 lasting 500,000 loses a datagram at
    // 2,499,999 and lets one at 2,500,000 pass.
    if (nowUs >= tBlackout.startUs && nowUs - tBlackout.startUs < tBlackout.lengthUs) {
      return true;
    }
  }
  return false;
}

// The bucket's tokens at `atUs` (not before the time it holds for), refilled at the rate.
int64_t BucketTokensAt(const Link* link, int64_t atUs) {
  // INT64_MIN marks an untouched bucket. It has to be caught here, since subtracting it below
  // would overflow.
  if (link->bucketTimeUs == INT64_MIN) {
    return link->bucketDepth;
  }
  const int64_t tRate = link->settings.bandwidthBytesPerSecond;
  const int64_t tMissing = link->bucketDepth - link->bucketTokens;
  const int64_t tElapsed = atUs - link->bucketTimeUs;
  // Comparing times first keeps tElapsed * tRate from overflowing after a long pause. With 2500
  // missing at a rate of 1000, 2 µs add 2000 and from 3 µs on the bucket is full.
  if (tElapsed >= tMissing / tRate + 1) {
    return link->bucketDepth;
  }
  return link->bucketTokens + tElapsed * tRate;
}

// When a datagram of `size` bytes sent at nowUs leaves the bucket (in order behind those before
// it), or -1 when it would wait longer than the queue allows. Takes its tokens when it leaves.
int64_t BucketDeparture(Link* link, int64_t nowUs, int32_t size) {
  // Tokens are byte-microseconds: a byte costs 1,000,000 and each microsecond earns the rate, so
  // refills need no fractions. The rate must be above 0, which Link_Send checks.
  const int64_t tRate = link->settings.bandwidthBytesPerSecond;
  // bucketTimeUs may lie in the future, when the previous datagram leaves; starting there keeps
  // departures in order.
  const int64_t tStart = std::max(nowUs, link->bucketTimeUs);
  const int64_t tTokens = BucketTokensAt(link, tStart);
  const int64_t tNeed = int64_t{size} * kMicrosPerSecond;
  // Rounds up, so the tokens suffice at departure. At 1000 bytes per second, 100 bytes from an
  // empty bucket need 100,000,000 / 1000 = 100,000 µs.
  const int64_t tWait = tTokens >= tNeed ? 0 : (tNeed - tTokens + tRate - 1) / tRate;
  const int64_t tDeparture = tStart + tWait;
  // Refused before the bucket is changed, so a dropped datagram takes no tokens and does not delay
  // later ones.
  if (tDeparture - nowUs > link->settings.queueUs) {
    return -1;
  }
  // Cannot go negative: the wait covers tNeed, and the depth holds at least one datagram of
  // maximum size.
  link->bucketTokens = std::min(link->bucketDepth, tTokens + tWait * tRate) - tNeed;
  link->bucketTimeUs = tDeparture;
  return tDeparture;
}

// The order number breaks ties, so datagrams due at the same time come out in the order they were
// queued.
bool EntryBefore(const LinkEntry& a, const LinkEntry& b) {
  return a.dueUs != b.dueUs ? a.dueUs < b.dueUs : a.order < b.order;
}

// Moves later parents down until the entry fits. It does not check for room: EnqueueCopy takes a
// free slot first, and there are as many slots as heap places.
void HeapPush(Link* link, LinkEntry entry) {
  LinkEntry* heap = link->heap;
  int32_t tAt = link->count++;
  while (tAt > 0) {
    const int32_t tParent = (tAt - 1) / 2;
    if (!EntryBefore(entry, heap[tParent])) {
      break;
    }
    heap[tAt] = heap[tParent];
    tAt = tParent;
  }
  heap[tAt] = entry;
}

// Needs at least one entry. The last entry fills the hole at the top, sinking while a child is due
// before it.
LinkEntry HeapPop(Link* link) {
  LinkEntry* heap = link->heap;
  const LinkEntry tTop = heap[0];
  const LinkEntry tLast = heap[--link->count];
  const int32_t cEntries = link->count;
  int32_t tAt = 0;
  while (true) {
    int32_t tChild = 2 * tAt + 1;
    if (tChild >= cEntries) {
      break;
    }
    if (tChild + 1 < cEntries && EntryBefore(heap[tChild + 1], heap[tChild])) {
      ++tChild;
    }
    if (!EntryBefore(heap[tChild], tLast)) {
      break;
    }
    heap[tAt] = heap[tChild];
    tAt = tChild;
  }
  heap[tAt] = tLast;
  return tTop;
}

// Widened before multiplying, so a large block does not overflow int32.
uint8_t* SlotBytes(const Link* link, int32_t slot) {
  return link->payload + static_cast<size_t>(slot) * static_cast<size_t>(link->maxDatagramBytes);
}

// One copy of a datagram that survived the losses: its delay, a reorder hold, a corrupted bit,
// and its place in the queue.
void EnqueueCopy(Link* link, int64_t departureUs, const uint8_t* bytes, int32_t size) {
  const LinkSettings& s = link->settings;
  int64_t tDelay = s.latencyUs;
  if (s.jitterUs > 0) {
    // Jitter can outweigh latency: 5000 with a draw of -7000 gives -2000, which becomes 0, so a
    // copy is never due before its departure.
    tDelay =
        std::max<int64_t>(0, tDelay + Random_Between(&link->delayRandom, -s.jitterUs, s.jitterUs));
  }
  if (link->reorderThreshold != 0 && Random_Chance(&link->reorderRandom, link->reorderThreshold)) {
    tDelay += s.reorderUs;
    ++link->stats.reordered;
  }
  int32_t tFlipBit = -1;
  // The chance is drawn before the size is looked at, so an empty datagram advances the stream
  // too; it has no bit to flip.
  if (link->corruptThreshold != 0 && Random_Chance(&link->corruptRandom, link->corruptThreshold) &&
      size > 0) {
    tFlipBit =
        static_cast<int32_t>(Random_Below(&link->corruptRandom, static_cast<uint32_t>(size) * 8u));
  }
  // Checked after the draws, so a full queue does not shift the random sequences for later
  // datagrams. A reorder has then been counted even though the copy is dropped.
  if (link->freeCount == 0) {
    ++link->stats.droppedQueueFull;
    return;
  }
  const int32_t tSlot = link->freeSlots[--link->freeCount];
  uint8_t* qBytes = SlotBytes(link, tSlot);
  if (size > 0) {
    std::memcpy(qBytes, bytes, static_cast<size_t>(size));
  }
  if (tFlipBit >= 0) {
    // Bit 13 is bit 5 of byte 1. The flip is made in the slot, so the sender's bytes and a
    // duplicate stay intact.
    qBytes[tFlipBit >> 3] ^= static_cast<uint8_t>(1u << (tFlipBit & 7));
    ++link->stats.corrupted;
  }
  HeapPush(link, {departureUs + tDelay, link->nextOrder++, tSlot, size});
}

}  // namespace

// Wipes the link without freeing, so one that still owns buffers must go through Link_Free first.
// After a false return the link is all zeros.
bool Link_Init(Link* link, const LinkSettings* settings, uint64_t seed, uint64_t stream,
               int32_t capacity, int32_t maxDatagramBytes) {
  std::memset(link, 0, sizeof *link);
  if (!CheckSettings(settings) || capacity < 1 || maxDatagramBytes < 1) {
    return false;
  }
  link->settings = *settings;
  const LinkSettings& s = link->settings;

  link->lossThreshold = Random_Threshold(s.loss);
  // Leaving with chance 1 / length makes bursts last that many datagrams on average. For a length
  // of 4 and a share of 0.2, leaving is 0.25 and entering 0.25 × 0.2 / 0.8 = 0.0625, so 0.0625 /
  // 0.3125 = 0.2 of the datagrams fall in bursts.
  if (s.burstLoss > 0.0) {
    const double tLeave = 1.0 / s.burstLength;
    link->burstLeaveThreshold = Random_Threshold(tLeave);
    link->burstEnterThreshold = Random_Threshold(tLeave * s.burstLoss / (1.0 - s.burstLoss));
  }
  link->duplicateThreshold = Random_Threshold(s.duplicate);
  link->reorderThreshold = Random_Threshold(s.reorder);
  link->corruptThreshold = Random_Threshold(s.corrupt);

  // The order must match LinkStream. Each link gets six numbers of its own: stream 2 uses 12 to 17
  // and stream 3 uses 18 to 23. Separate generators keep a change in one stage's draws from
  // disturbing another's.
  Random* const streams[kStreams] = {&link->lossRandom,      &link->burstRandom,
                                     &link->delayRandom,     &link->reorderRandom,
                                     &link->duplicateRandom, &link->corruptRandom};
  for (uint64_t i = 0; i < kStreams; ++i) {
    Random_Seed(streams[i], seed, stream * kStreams + i);
  }

  // Raised to the largest datagram, which could otherwise never gather enough tokens: 500 bucket
  // bytes with 1400-byte datagrams give a depth of 1400 bytes.
  link->bucketDepth = std::max<int64_t>(s.bucketBytes, maxDatagramBytes) * kMicrosPerSecond;
  link->bucketTokens = link->bucketDepth;
  link->bucketTimeUs = INT64_MIN;  // full at any time until the first datagram takes from it

  link->capacity = capacity;
  link->maxDatagramBytes = maxDatagramBytes;
  // The payload block is left uninitialised: only the slots in use get written (and resident).
  link->heap = new (std::nothrow) LinkEntry[static_cast<size_t>(capacity)];
  link->payload = new (std::nothrow)
      uint8_t[static_cast<size_t>(capacity) * static_cast<size_t>(maxDatagramBytes)];
  link->freeSlots = new (std::nothrow) int32_t[static_cast<size_t>(capacity)];
  if (link->heap == nullptr || link->payload == nullptr || link->freeSlots == nullptr) {
    Link_Free(link);
    return false;
  }
  // Slot 0 on top of the stack: the lowest slots are reused first.
  for (int32_t i = 0; i < capacity; ++i) {
    link->freeSlots[i] = capacity - 1 - i;
  }
  link->freeCount = capacity;
  return true;
}

// Works on a partly allocated or zeroed link, since deleting a null pointer does nothing, and the
// wipe makes a second call harmless.
void Link_Free(Link* link) {
  delete[] link->heap;
  delete[] link->payload;
  delete[] link->freeSlots;
  std::memset(link, 0, sizeof *link);
}

void Link_Send(Link* link, int64_t nowUs, const uint8_t* bytes, int32_t size) {
  LinkStats& stats = link->stats;
  const LinkSettings& s = link->settings;
  ++stats.sent;
  stats.bytesSent += std::max(size, 0);

  // Malformed calls are counted with the oversized ones. A null pointer is accepted for an empty
  // datagram.
  if (size < 0 || size > link->maxDatagramBytes || (s.mtu > 0 && size > s.mtu) ||
      (size > 0 && bytes == nullptr)) {
    ++stats.droppedMtu;
    return;
  }
  if (InBlackout(&s, nowUs)) {
    ++stats.lostBlackout;
    return;
  }
  int64_t tDeparture = nowUs;
  // The bucket comes before the random losses, so a datagram lost further on has still used
  // bandwidth, while one lost in a blackout has not.
  if (s.bandwidthBytesPerSecond > 0) {
    tDeparture = BucketDeparture(link, nowUs, size);
    if (tDeparture < 0) {
      ++stats.droppedBandwidth;
      return;
    }
  }
  if (link->burstEnterThreshold != 0) {
    // The state switches first and then decides: the datagram that starts a burst is lost, and the
    // one that ends it goes on to the next stage.
    const uint32_t tSwitch = link->inBurst ? link->burstLeaveThreshold : link->burstEnterThreshold;
    if (Random_Chance(&link->burstRandom, tSwitch)) {
      link->inBurst = !link->inBurst;
    }
    if (link->inBurst) {
      ++stats.lostBurst;
      return;
    }
  }
  if (link->lossThreshold != 0 && Random_Chance(&link->lossRandom, link->lossThreshold)) {
    ++stats.lostRandom;
    return;
  }
  // Both copies share one departure and pay for bandwidth once, but each draws its own jitter,
  // reordering and corruption.
  const bool tTwice = link->duplicateThreshold != 0 &&
                      Random_Chance(&link->duplicateRandom, link->duplicateThreshold);
  EnqueueCopy(link, tDeparture, bytes, size);
  if (tTwice) {
    ++stats.duplicated;
    EnqueueCopy(link, tDeparture, bytes, size);
  }
}

// Returns -1 when nothing is due, which keeps 0 free for an empty datagram. One call delivers one
// datagram, so a caller repeats it until -1.
int32_t Link_Receive(Link* link, int64_t nowUs, uint8_t* out, int32_t outCapacity) {
  if (link->count == 0 || link->heap[0].dueUs > nowUs) {
    return -1;
  }
  const LinkEntry tEntry = HeapPop(link);
  // A null or short buffer still uses up the datagram: what does not fit is lost and counted as
  // truncated.
  const int32_t tCopied = out == nullptr ? 0 : std::clamp(tEntry.size, 0, std::max(outCapacity, 0));
  if (tCopied > 0) {
    std::memcpy(out, SlotBytes(link, tEntry.slot), static_cast<size_t>(tCopied));
  }
  if (tCopied < tEntry.size) {
    ++link->stats.truncated;
  }
  // The slot goes back after the copy, because the next send may overwrite it.
  link->freeSlots[link->freeCount++] = tEntry.slot;
  ++link->stats.delivered;
  link->stats.bytesDelivered += tCopied;
  return tCopied;
}

// INT64_MAX for an empty link lets a caller take the minimum over several links without a special
// case.
int64_t Link_NextDueUs(const Link* link) {
  return link->count == 0 ? INT64_MAX : link->heap[0].dueUs;
}

int32_t Link_InFlight(const Link* link) {
  return link->count;
}

namespace {

// A decimal number of seconds with up to 6 fractional digits, as whole microseconds; advances
// `text` past it. False without a digit before the point, or with a point and no digit after.
bool ParseSeconds(const char** text, int64_t* outUs) {
  // Leading zeros count towards the limit too.
  constexpr int kMaxWholeDigits = 12;  // below 10^12 s, so the microseconds fit with room
  const char* p = *text;
  int64_t tWhole = 0;
  int cDigits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++cDigits) {
    if (cDigits == kMaxWholeDigits) {
      return false;
    }
    tWhole = tWhole * 10 + (*p - '0');
  }
  if (cDigits == 0) {
    return false;
  }
  int64_t tFraction = 0;
  int64_t tScale = kMicrosPerSecond;
  if (*p == '.') {
    ++p;
    int cFraction = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++cFraction) {
      // A seventh digit is refused, even a zero, rather than rounded away.
      if (cFraction == 6) {
        return false;
      }
      // For 1.25 the digits add 2 × 100,000 and 5 × 10,000, so the result is 1,250,000.
      tScale /= 10;
      tFraction += (*p - '0') * tScale;
    }
    if (cFraction == 0) {
      return false;
    }
  }
  *outUs = tWhole * kMicrosPerSecond + tFraction;
  *text = p;
  return true;
}

}  // namespace

// Reads start:length in seconds: 2:0.5 gives a start of 2,000,000 and a length of 500,000. The
// output is written only on success.
bool Link_ParseBlackout(const char* text, LinkBlackout* out) {
  if (text == nullptr) {
    return false;
  }
  const char* p = text;
  LinkBlackout tBlackout{};
  // If the text ends where the colon belongs, p steps past the terminator, but the test has
  // already failed and p is not read again.
  if (!ParseSeconds(&p, &tBlackout.startUs) || *p++ != ':' ||
      !ParseSeconds(&p, &tBlackout.lengthUs) || *p != '\0' || tBlackout.lengthUs == 0) {
    return false;
  }
  *out = tBlackout;
  return true;
}
