#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "tools/netsim/conditioner.h"
#include "tools/netsim/random.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Random

TEST(Random, MatchesTheReferenceSequenceOfXoshiro256StarStar) {
  // The published first outputs of xoshiro256** from the state {1, 2, 3, 4}.
  Random tRandom{{1, 2, 3, 4}};
  const uint64_t kExpected[] = {11520u,
                                0u,
                                1509978240u,
                                1215971899390074240u,
                                1216172134540287360u,
                                607988272756665600u,
                                16172922978634559625u,
                                8476171486693032832u,
                                10595114339597558777u,
                                2904607092377533576u};
  for (const uint64_t expected : kExpected) {
    EXPECT_EQ(Random_Next(&tRandom), expected);
  }
}

TEST(Random, SeedsGiveRepeatableAndIndependentStreams) {
  const auto firstValues = [](uint64_t seed, uint64_t stream) {
    Random tRandom;
    Random_Seed(&tRandom, seed, stream);
    std::vector<uint64_t> values(8);
    for (uint64_t& value : values) {
      value = Random_Next(&tRandom);
    }
    return values;
  };
  EXPECT_EQ(firstValues(7, 3), firstValues(7, 3));
  std::set<std::vector<uint64_t>> distinct;
  for (uint64_t seed = 0; seed < 4; ++seed) {
    for (uint64_t stream = 0; stream < 4; ++stream) {
      distinct.insert(firstValues(seed, stream));
    }
  }
  EXPECT_EQ(distinct.size(), 16u);
  // The seeding is part of every trace the simulator prints: a change here changes them all.
  Random tPinned;
  Random_Seed(&tPinned, 0x5EED, 1);
  EXPECT_EQ(Random_Next(&tPinned), 3514273662133228522u) << "seeding changed: pin it on purpose";
}

TEST(Random, BelowIsUnbiasedForABoundThatModuloOrAPlainMultiplyWouldSkew) {
  // With a bound of 2/3 of 2^32, taking the remainder makes the lower half of the results twice
  // as likely as the upper half, and a multiply-shift without rejection makes every other result
  // twice as likely. Both show up as a 2/3 share; unbiased draws give 1/2 each.
  constexpr uint32_t kBound = 0xAAAAAAABu;
  constexpr int kDraws = 200'000;
  Random tRandom;
  Random_Seed(&tRandom, 11, 0);
  int cLower = 0;
  int cEven = 0;
  for (int i = 0; i < kDraws; ++i) {
    const uint32_t tValue = Random_Below(&tRandom, kBound);
    ASSERT_LT(tValue, kBound);
    cLower += tValue < kBound / 2;
    cEven += (tValue & 1) == 0;
  }
  EXPECT_NEAR(cLower / double{kDraws}, 0.5, 0.01);
  EXPECT_NEAR(cEven / double{kDraws}, 0.5, 0.01);
}

TEST(Random, BelowCoversSmallBoundsEvenly) {
  Random tRandom;
  Random_Seed(&tRandom, 12, 0);
  EXPECT_EQ(Random_Below(&tRandom, 0), 0u);
  EXPECT_EQ(Random_Below(&tRandom, 1), 0u);
  int cSeen[7] = {};
  for (int i = 0; i < 70'000; ++i) {
    const uint32_t tValue = Random_Below(&tRandom, 7);
    ASSERT_LT(tValue, 7u);
    ++cSeen[tValue];
  }
  for (const int seen : cSeen) {
    EXPECT_NEAR(seen, 10'000, 500);
  }
}

TEST(Random, ThresholdsAtTheEdgesNeverOrAlwaysHappen) {
  EXPECT_EQ(Random_Threshold(0.0), 0u);
  EXPECT_EQ(Random_Threshold(-0.5), 0u);
  EXPECT_EQ(Random_Threshold(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(Random_Threshold(1.0), RANDOM_ALWAYS);
  EXPECT_EQ(Random_Threshold(3.0), RANDOM_ALWAYS);
  EXPECT_EQ(Random_Threshold(0.5), 0x80000000u);
  EXPECT_EQ(Random_Threshold(0.25), 0x40000000u);
  EXPECT_EQ(Random_Threshold(std::nextafter(1.0, 0.0)), RANDOM_ALWAYS - 1);
  EXPECT_EQ(Random_Threshold(std::ldexp(1.0, -32)), 1u);

  Random tRandom;
  Random_Seed(&tRandom, 13, 0);
  int cNever = 0;
  int cAlways = 0;
  int cQuarter = 0;
  constexpr int kDraws = 100'000;
  for (int i = 0; i < kDraws; ++i) {
    cNever += Random_Chance(&tRandom, 0);
    cAlways += Random_Chance(&tRandom, RANDOM_ALWAYS);
    cQuarter += Random_Chance(&tRandom, Random_Threshold(0.25));
  }
  EXPECT_EQ(cNever, 0);
  EXPECT_EQ(cAlways, kDraws);
  EXPECT_NEAR(cQuarter / double{kDraws}, 0.25, 0.01);
}

TEST(Random, ChanceDrawsOnceWhateverTheThreshold) {
  Random a;
  Random b;
  Random_Seed(&a, 14, 0);
  Random_Seed(&b, 14, 0);
  Random_Chance(&a, 0);
  Random_Chance(&b, RANDOM_ALWAYS);
  EXPECT_EQ(Random_Next(&a), Random_Next(&b));
}

TEST(Random, BetweenStaysInsideInclusiveRanges) {
  Random tRandom;
  Random_Seed(&tRandom, 15, 0);
  EXPECT_EQ(Random_Between(&tRandom, 5, 5), 5);
  EXPECT_EQ(Random_Between(&tRandom, 9, 2), 9);
  std::map<int64_t, int> seen;
  for (int i = 0; i < 70'000; ++i) {
    ++seen[Random_Between(&tRandom, -3, 3)];
  }
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen.begin()->first, -3);
  EXPECT_EQ(seen.rbegin()->first, 3);
  for (const auto& [value, count] : seen) {
    EXPECT_NEAR(count, 10'000, 500) << value;
  }
  // The whole int64 range: no overflow, no endless retry, both signs.
  bool tNegative = false;
  bool tPositive = false;
  for (int i = 0; i < 64; ++i) {
    const int64_t tValue = Random_Between(&tRandom, INT64_MIN, INT64_MAX);
    tNegative |= tValue < 0;
    tPositive |= tValue > 0;
  }
  EXPECT_TRUE(tNegative && tPositive);
}

// ---------------------------------------------------------------------------------------------
// Link conditioner

constexpr int32_t kMaxBytes = 1500;

// Datagram `id` of `size` bytes: the id in its first four bytes, after them a pattern from a
// hash of the id, so that a flipped id bit never yields another datagram's bytes.
std::vector<uint8_t> Datagram(uint32_t id, int32_t size) {
  uint32_t tHash = id;
  tHash = (tHash ^ (tHash >> 16)) * 0x7FEB352Du;
  tHash = (tHash ^ (tHash >> 15)) * 0x846CA68Bu;
  tHash ^= tHash >> 16;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i) {
    bytes[static_cast<size_t>(i)] =
        static_cast<uint8_t>((tHash >> (8 * (i % 4))) + static_cast<uint32_t>(i) * 7);
  }
  if (size >= 4) {
    std::memcpy(bytes.data(), &id, 4);
  }
  return bytes;
}

int BitsDiffering(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int cBits = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    cBits += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  }
  return cBits;
}

struct Delivery {
  uint32_t id;  // of the datagram sent, even when a corrupted bit changed the id it carries
  int32_t size;
  int flippedBits;
  int64_t sentUs;
  int64_t atUs;
};

// Which datagram these bytes are a copy of, and in how many bits they differ from it.
Delivery Identify(const std::vector<uint8_t>& bytes) {
  uint32_t tId;
  std::memcpy(&tId, bytes.data(), 4);
  const int32_t tSize = static_cast<int32_t>(bytes.size());
  const int tBits = BitsDiffering(bytes, Datagram(tId, tSize));
  if (tBits > 1) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if (BitsDiffering(bytes, Datagram(tId ^ (1u << bit), tSize)) == 1) {
        return {tId ^ (1u << bit), tSize, 1, 0, 0};
      }
    }
  }
  return {tId, tSize, tBits, 0, 0};
}

struct RunResult {
  std::vector<Delivery> deliveries;
  LinkStats stats;
};

// Sends `count` datagrams of `size` bytes, one every intervalUs from time 0, through a link with
// these settings, and receives each one exactly at the time it falls due.
RunResult SendThrough(const LinkSettings& settings, int32_t count, int64_t intervalUs, int32_t size,
                      uint64_t seed = 1, uint64_t stream = 0, int32_t capacity = 1 << 16) {
  Link tLink;
  EXPECT_TRUE(Link_Init(&tLink, &settings, seed, stream, capacity, kMaxBytes));
  RunResult result;
  std::vector<uint8_t> tOut(kMaxBytes);
  std::vector<int64_t> sentAt(static_cast<size_t>(count));
  const auto receiveUntil = [&](int64_t untilUs) {
    while (Link_NextDueUs(&tLink) <= untilUs) {
      const int64_t tAt = Link_NextDueUs(&tLink);
      const int32_t tSize = Link_Receive(&tLink, tAt, tOut.data(), kMaxBytes);
      ASSERT_GE(tSize, 4);
      Delivery d = Identify(std::vector<uint8_t>(tOut.begin(), tOut.begin() + tSize));
      ASSERT_LT(d.id, sentAt.size());
      d.sentUs = sentAt[d.id];
      d.atUs = tAt;
      result.deliveries.push_back(d);
    }
  };
  for (int32_t i = 0; i < count; ++i) {
    const int64_t tNow = i * intervalUs;
    receiveUntil(tNow);
    sentAt[static_cast<size_t>(i)] = tNow;
    const std::vector<uint8_t> tBytes = Datagram(static_cast<uint32_t>(i), size);
    Link_Send(&tLink, tNow, tBytes.data(), size);
  }
  receiveUntil(INT64_MAX - 1);
  EXPECT_EQ(Link_InFlight(&tLink), 0);
  result.stats = tLink.stats;
  Link_Free(&tLink);
  return result;
}

int64_t Dropped(const LinkStats& s) {
  return s.lostRandom + s.lostBurst + s.lostBlackout + s.droppedMtu + s.droppedBandwidth +
         s.droppedQueueFull;
}

// Every datagram sent is accounted for: delivered (copies included) or dropped once.
void ExpectBalanced(const LinkStats& s, int32_t inFlight = 0) {
  EXPECT_EQ(s.sent + s.duplicated, s.delivered + Dropped(s) + inFlight);
}

std::set<uint32_t> DeliveredIds(const RunResult& run) {
  std::set<uint32_t> ids;
  for (const Delivery& d : run.deliveries) {
    ids.insert(d.id);
  }
  return ids;
}

TEST(Link, PerfectLinkDeliversEveryDatagramUnchangedInOrderAfterTheLatency) {
  LinkSettings tSettings{};
  tSettings.latencyUs = 40'000;
  const RunResult tRun = SendThrough(tSettings, 1000, 1000, 1200);
  ASSERT_EQ(tRun.deliveries.size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) {
    const Delivery& d = tRun.deliveries[i];
    EXPECT_EQ(d.id, i);
    EXPECT_EQ(d.atUs, d.sentUs + 40'000);
    EXPECT_EQ(d.size, 1200);
    EXPECT_EQ(d.flippedBits, 0);
  }
  EXPECT_EQ(tRun.stats.sent, 1000);
  EXPECT_EQ(tRun.stats.bytesSent, 1'200'000);
  EXPECT_EQ(tRun.stats.bytesDelivered, 1'200'000);
  ExpectBalanced(tRun.stats);
}

// Measured rates over many datagrams against the settings. The seeds are fixed, so the figures
// are the same on every run; the tolerances are about six standard deviations.
TEST(Link, MeasuredLossDuplicationReorderAndCorruptionMatchTheSettings) {
  constexpr int32_t kCount = 200'000;
  constexpr int64_t kInterval = 1000;
  LinkSettings tSettings{};
  tSettings.loss = 0.05;
  tSettings.duplicate = 0.05;
  tSettings.reorder = 0.10;
  tSettings.reorderUs = 5 * kInterval + 500;  // passed by the next five datagrams
  tSettings.corrupt = 0.02;
  tSettings.latencyUs = 50'000;
  const RunResult tRun = SendThrough(tSettings, kCount, kInterval, 64);
  const LinkStats& s = tRun.stats;
  ExpectBalanced(s);

  // Loss: the ids that never arrive.
  const int64_t cArrived = static_cast<int64_t>(DeliveredIds(tRun).size());
  EXPECT_NEAR(1.0 - static_cast<double>(cArrived) / kCount, 0.05, 0.003);
  EXPECT_EQ(s.lostRandom, kCount - cArrived);

  // Duplication: the share of arrived datagrams delivered twice.
  EXPECT_EQ(static_cast<int64_t>(tRun.deliveries.size()) - cArrived, s.duplicated);
  EXPECT_NEAR(static_cast<double>(s.duplicated) / static_cast<double>(cArrived), 0.05, 0.003);
  EXPECT_EQ(s.delivered, cArrived + s.duplicated);

  // Reordering: a copy held back arrives after a datagram sent later.
  int64_t cPassed = 0;
  int64_t tNewestSentUs = -1;
  for (const Delivery& d : tRun.deliveries) {
    cPassed += d.sentUs < tNewestSentUs;
    tNewestSentUs = std::max(tNewestSentUs, d.sentUs);
  }
  EXPECT_NEAR(static_cast<double>(s.reordered) / static_cast<double>(s.delivered), 0.10, 0.004);
  // Held copies behind a held copy of the next datagram, and held duplicates whose original
  // was held too, are the only difference between the two figures.
  EXPECT_NEAR(static_cast<double>(cPassed) / static_cast<double>(s.reordered), 1.0, 0.06);

  // Corruption: the share of copies that differ from what was sent, each in exactly one bit.
  int64_t cCorrupted = 0;
  for (const Delivery& d : tRun.deliveries) {
    EXPECT_LE(d.flippedBits, 1) << "delivery of id " << d.id;
    cCorrupted += d.flippedBits != 0;
  }
  EXPECT_EQ(cCorrupted, s.corrupted);
  EXPECT_NEAR(static_cast<double>(s.corrupted) / static_cast<double>(s.delivered), 0.02, 0.002);
}

// The lengths of the runs of consecutive lost datagrams.
std::vector<int> LossRuns(const RunResult& run, int32_t count) {
  const std::set<uint32_t> tArrived = DeliveredIds(run);
  std::vector<int> runs;
  int tRun = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
    if (tArrived.count(i) == 0) {
      ++tRun;
    } else if (tRun > 0) {
      runs.push_back(tRun);
      tRun = 0;
    }
  }
  return runs;
}

TEST(Link, BurstLossLosesItsShareInBurstsOfTheMeanLength) {
  constexpr int32_t kCount = 400'000;
  struct Case {
    double share;
    double length;
  };
  for (const Case c : {Case{0.05, 4.0}, Case{0.20, 10.0}, Case{0.01, 2.0}}) {
    LinkSettings tSettings{};
    tSettings.burstLoss = c.share;
    tSettings.burstLength = c.length;
    const RunResult tRun = SendThrough(tSettings, kCount, 10, 16);
    const std::vector<int> tRuns = LossRuns(tRun, kCount);
    ASSERT_FALSE(tRuns.empty());
    double tMean = 0;
    for (const int length : tRuns) {
      tMean += length;
    }
    tMean /= static_cast<double>(tRuns.size());
    const double tLost = static_cast<double>(tRun.stats.lostBurst) / kCount;
    EXPECT_NEAR(tLost, c.share, c.share * 0.08) << c.share << " " << c.length;
    EXPECT_NEAR(tMean, c.length, c.length * 0.06) << c.share << " " << c.length;
    EXPECT_EQ(tRun.stats.lostRandom, 0);
    ExpectBalanced(tRun.stats);
  }
}

TEST(Link, BurstsOfLengthOneNeverTouch) {
  LinkSettings tSettings{};
  tSettings.burstLoss = 0.3;
  tSettings.burstLength = 1.0;
  const RunResult tRun = SendThrough(tSettings, 50'000, 10, 16);
  const std::vector<int> tRuns = LossRuns(tRun, 50'000);
  ASSERT_FALSE(tRuns.empty());
  EXPECT_EQ(*std::max_element(tRuns.begin(), tRuns.end()), 1);
  EXPECT_NEAR(tRun.stats.lostBurst / 50'000.0, 0.3, 0.02);
}

TEST(Link, BlackoutsLoseExactlyWhatIsSentInsideThem) {
  LinkSettings tSettings{};
  tSettings.latencyUs = 30'000;
  tSettings.blackouts[0] = {1'000'000, 500'000};
  tSettings.blackouts[1] = {1'500'000, 1000};  // right after the first
  tSettings.blackouts[2] = {2'750'250, 1};     // one microsecond: hits no send time
  tSettings.blackouts[3] = {2'999'000, 1};     // one microsecond on a send time
  tSettings.blackoutCount = 4;
  const RunResult tRun = SendThrough(tSettings, 3000, 1000, 32);
  const std::set<uint32_t> tArrived = DeliveredIds(tRun);
  for (uint32_t i = 0; i < 3000; ++i) {
    const int64_t tSentUs = int64_t{i} * 1000;
    const bool tInside = (tSentUs >= 1'000'000 && tSentUs < 1'501'000) || tSentUs == 2'999'000;
    EXPECT_EQ(tArrived.count(i), tInside ? 0u : 1u) << "sent at " << tSentUs;
  }
  EXPECT_EQ(tRun.stats.lostBlackout, 502);
  ExpectBalanced(tRun.stats);
}

TEST(Link, JitterKeepsDelaysInRangeAndDeliversByDueTimeStableForTies) {
  LinkSettings tSettings{};
  tSettings.latencyUs = 100;
  tSettings.jitterUs = 20;
  tSettings.duplicate = 0.2;
  // One send per microsecond against a 41-microsecond spread: many copies fall due together.
  const RunResult tRun = SendThrough(tSettings, 100'000, 1, 32);
  ASSERT_GT(tRun.deliveries.size(), 100'000u);
  int64_t cTies = 0;
  bool tPassed = false;
  for (size_t i = 0; i < tRun.deliveries.size(); ++i) {
    const Delivery& d = tRun.deliveries[i];
    EXPECT_GE(d.atUs - d.sentUs, 80);
    EXPECT_LE(d.atUs - d.sentUs, 120);
    if (i > 0) {
      const Delivery& p = tRun.deliveries[i - 1];
      ASSERT_GE(d.atUs, p.atUs);
      if (d.atUs == p.atUs) {
        ++cTies;
        ASSERT_GE(d.id, p.id) << "copies due together leave in the order they were sent";
      }
      tPassed |= d.id < p.id;
    }
  }
  EXPECT_GT(cTies, 10'000);
  EXPECT_TRUE(tPassed) << "jitter lets later datagrams pass earlier ones";
}

TEST(Link, DatagramsSentTogetherLeaveInTheirOrder) {
  LinkSettings tSettings{};
  tSettings.latencyUs = 5000;
  tSettings.duplicate = 1.0;
  Link tLink;
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 3, 0, 64, kMaxBytes));
  for (uint32_t i = 0; i < 20; ++i) {
    Link_Send(&tLink, 1000, Datagram(i, 8).data(), 8);
  }
  EXPECT_EQ(Link_NextDueUs(&tLink), 6000);
  uint8_t tOut[8];
  EXPECT_EQ(Link_Receive(&tLink, 5999, tOut, 8), -1) << "not yet due";
  for (uint32_t i = 0; i < 40; ++i) {
    ASSERT_EQ(Link_Receive(&tLink, 6000, tOut, 8), 8);
    uint32_t tId;
    std::memcpy(&tId, tOut, 4);
    EXPECT_EQ(tId, i / 2);  // each original followed by its copy
  }
  EXPECT_EQ(Link_Receive(&tLink, INT64_MAX, tOut, 8), -1);
  EXPECT_EQ(Link_NextDueUs(&tLink), INT64_MAX);
  Link_Free(&tLink);
}

TEST(Link, BandwidthCapHoldsTheDeliveredRateAndBoundsTheWait) {
  constexpr int64_t kRate = 100'000;  // bytes per second
  constexpr int64_t kBucket = 5000;
  constexpr int64_t kQueueUs = 50'000;
  constexpr int64_t kLatency = 20'000;
  LinkSettings tSettings{};
  tSettings.bandwidthBytesPerSecond = kRate;
  tSettings.bucketBytes = kBucket;
  tSettings.queueUs = kQueueUs;
  tSettings.latencyUs = kLatency;
  // 1000-byte datagrams at 200 a second: twice the rate, for ten seconds.
  const RunResult tRun = SendThrough(tSettings, 2000, 5000, 1000);
  const LinkStats& s = tRun.stats;
  ExpectBalanced(s);
  // In the steady state, from 1 s to 9 s, the link carries the rate (to one datagram); over the
  // whole run at most the rate for the ten seconds and the longest wait, plus the full bucket.
  int64_t tSteadyBytes = 0;
  for (const Delivery& d : tRun.deliveries) {
    const int64_t tLeftUs = d.atUs - kLatency;
    tSteadyBytes += (tLeftUs >= 1'000'000 && tLeftUs < 9'000'000) * 1000;
  }
  EXPECT_NEAR(static_cast<double>(tSteadyBytes), kRate * 8.0, 1000);
  EXPECT_LE(s.bytesDelivered, kRate * 10 + kRate * kQueueUs / 1'000'000 + kBucket);
  EXPECT_NEAR(static_cast<double>(s.droppedBandwidth), 1000, 10);
  // No window of a second carries more than the rate plus the bucket; the wait is bounded.
  for (const Delivery& d : tRun.deliveries) {
    EXPECT_LE(d.atUs - d.sentUs - kLatency, kQueueUs);
    EXPECT_GE(d.atUs - d.sentUs, kLatency);
    int64_t tWindowBytes = 0;
    for (const Delivery& e : tRun.deliveries) {
      tWindowBytes += (e.atUs >= d.atUs && e.atUs < d.atUs + 1'000'000) * 1000;
    }
    ASSERT_LE(tWindowBytes, kRate + kBucket + 1000) << "window from " << d.atUs;
  }

  // Below the rate nothing waits or drops.
  const RunResult tSlow = SendThrough(tSettings, 500, 20'000, 1000);
  EXPECT_EQ(tSlow.stats.droppedBandwidth, 0);
  for (const Delivery& d : tSlow.deliveries) {
    EXPECT_EQ(d.atUs - d.sentUs, kLatency);
  }
}

TEST(Link, ABurstDrainsAtTheRateInOrder) {
  LinkSettings tSettings{};
  tSettings.bandwidthBytesPerSecond = 1'000'000;  // one byte per microsecond
  tSettings.bucketBytes = 0;                      // the depth becomes one largest datagram
  tSettings.queueUs = 1'000'000;
  Link tLink;
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 4, 0, 64, 1000));
  for (uint32_t i = 0; i < 10; ++i) {
    Link_Send(&tLink, 0, Datagram(i, 1000).data(), 1000);
  }
  uint8_t tOut[1000];
  for (int64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(Link_NextDueUs(&tLink), i * 1000);  // the first on the full bucket, then 1 ms each
    ASSERT_EQ(Link_Receive(&tLink, i * 1000, tOut, 1000), 1000);
  }
  Link_Free(&tLink);
}

TEST(Link, OversizedAndMalformedSendsAreDroppedAndCounted) {
  LinkSettings tSettings{};
  tSettings.mtu = 500;
  Link tLink;
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 5, 0, 16, 800));
  const std::vector<uint8_t> tBytes(1000, 0xAB);
  struct Case {
    int32_t size;
    bool passes;
  };
  for (const Case c : {Case{0, true}, Case{499, true}, Case{500, true}, Case{501, false},
                       Case{800, false}, Case{801, false}, Case{-1, false}}) {
    const int64_t tBefore = tLink.stats.droppedMtu;
    Link_Send(&tLink, 0, tBytes.data(), c.size);
    EXPECT_EQ(tLink.stats.droppedMtu - tBefore, c.passes ? 0 : 1) << c.size;
  }
  Link_Send(&tLink, 0, nullptr, 10);
  EXPECT_EQ(tLink.stats.droppedMtu, 5);
  EXPECT_EQ(Link_InFlight(&tLink), 3);

  // Without an MTU the largest datagram chosen at set-up is the limit.
  tSettings.mtu = 0;
  Link_Free(&tLink);
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 5, 0, 16, 800));
  Link_Send(&tLink, 0, tBytes.data(), 800);
  Link_Send(&tLink, 0, tBytes.data(), 801);
  EXPECT_EQ(tLink.stats.droppedMtu, 1);
  EXPECT_EQ(Link_InFlight(&tLink), 1);
  Link_Free(&tLink);
}

TEST(Link, AFullQueueDropsTheNewDatagramAndRecoversAsItDrains) {
  LinkSettings tSettings{};
  tSettings.latencyUs = 1000;
  Link tLink;
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 6, 0, 4, 16));
  for (uint32_t i = 0; i < 6; ++i) {
    Link_Send(&tLink, 0, Datagram(i, 16).data(), 16);
  }
  EXPECT_EQ(Link_InFlight(&tLink), 4);
  EXPECT_EQ(tLink.stats.droppedQueueFull, 2);
  uint8_t tOut[16];
  ASSERT_EQ(Link_Receive(&tLink, 1000, tOut, 16), 16);
  Link_Send(&tLink, 1000, Datagram(6, 16).data(), 16);  // the freed place takes a new one
  EXPECT_EQ(tLink.stats.droppedQueueFull, 2);
  std::vector<uint32_t> tIds;
  while (Link_Receive(&tLink, INT64_MAX, tOut, 16) == 16) {
    uint32_t tId;
    std::memcpy(&tId, tOut, 4);
    tIds.push_back(tId);
  }
  EXPECT_EQ(tIds, (std::vector<uint32_t>{1, 2, 3, 6}));  // the two that met a full queue are gone
  ExpectBalanced(tLink.stats);

  // A copy that meets a full queue is dropped and counted the same way.
  tSettings.duplicate = 1.0;
  Link_Free(&tLink);
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 6, 0, 3, 16));
  Link_Send(&tLink, 0, Datagram(0, 16).data(), 16);
  Link_Send(&tLink, 0, Datagram(1, 16).data(), 16);
  EXPECT_EQ(tLink.stats.duplicated, 2);
  EXPECT_EQ(tLink.stats.droppedQueueFull, 1);
  ExpectBalanced(tLink.stats, Link_InFlight(&tLink));
  Link_Free(&tLink);
}

TEST(Link, ASmallReceiveBufferGetsTheHeadOfTheDatagramAndCountsTheCut) {
  LinkSettings tSettings{};
  Link tLink;
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 7, 0, 4, 64));
  const std::vector<uint8_t> tBytes = Datagram(9, 64);
  Link_Send(&tLink, 0, tBytes.data(), 64);
  uint8_t tOut[64] = {};
  EXPECT_EQ(Link_Receive(&tLink, 0, tOut, 10), 10);
  EXPECT_TRUE(std::equal(tOut, tOut + 10, tBytes.begin()));
  EXPECT_EQ(tOut[10], 0) << "nothing written past the buffer";
  EXPECT_EQ(tLink.stats.truncated, 1);
  EXPECT_EQ(tLink.stats.bytesDelivered, 10);
  EXPECT_EQ(Link_InFlight(&tLink), 0);
  Link_Free(&tLink);
}

LinkSettings Everything() {
  LinkSettings s{};
  s.loss = 0.05;
  s.burstLoss = 0.02;
  s.burstLength = 3;
  s.latencyUs = 50'000;
  s.jitterUs = 10'000;
  s.duplicate = 0.05;
  s.reorder = 0.05;
  s.reorderUs = 30'000;
  s.bandwidthBytesPerSecond = 600'000;
  s.bucketBytes = 20'000;
  s.queueUs = 40'000;
  s.mtu = 1400;
  s.corrupt = 0.01;
  s.blackouts[0] = {2'000'000, 300'000};
  s.blackoutCount = 1;
  return s;
}

std::vector<std::pair<uint32_t, int64_t>> Trace(const RunResult& run) {
  std::vector<std::pair<uint32_t, int64_t>> trace;
  for (const Delivery& d : run.deliveries) {
    trace.emplace_back(d.id * 2 + (d.flippedBits != 0), d.atUs);
  }
  return trace;
}

TEST(Link, TheSameSeedGivesTheSameDeliveriesAndOtherSeedsOrStreamsDiffer) {
  const LinkSettings tSettings = Everything();
  const RunResult a = SendThrough(tSettings, 5000, 1000, 1000, 21, 0);
  const RunResult b = SendThrough(tSettings, 5000, 1000, 1000, 21, 0);
  ASSERT_EQ(Trace(a), Trace(b));
  EXPECT_EQ(std::memcmp(&a.stats, &b.stats, sizeof a.stats), 0);
  // The same under every compiler: the simulator's trace hash rests on it. A change of the
  // conditioner changes this value, and then it is pinned again on purpose.
  uint64_t tHash = 0xCBF29CE484222325ull;
  for (const auto& [id, atUs] : Trace(a)) {
    tHash = (tHash ^ id) * 0x100000001B3ull;
    tHash = (tHash ^ static_cast<uint64_t>(atUs)) * 0x100000001B3ull;
  }
  EXPECT_EQ(tHash, 0xF272C71705125DBBu) << std::hex << tHash;
  EXPECT_NE(Trace(a), Trace(SendThrough(tSettings, 5000, 1000, 1000, 22, 0)));
  EXPECT_NE(Trace(a), Trace(SendThrough(tSettings, 5000, 1000, 1000, 21, 1)));
  // Every stage was at work.
  const LinkStats& s = a.stats;
  for (const int64_t count : {s.lostRandom, s.lostBurst, s.lostBlackout, s.droppedBandwidth,
                              s.duplicated, s.reordered, s.corrupted}) {
    EXPECT_GT(count, 0);
  }
  ExpectBalanced(s);
}

TEST(Link, EachStageDrawsFromItsOwnStream) {
  // Changing the delay settings leaves the choice of the lost datagrams as it was.
  LinkSettings tSettings{};
  tSettings.loss = 0.1;
  tSettings.burstLoss = 0.05;
  tSettings.burstLength = 4;
  const std::set<uint32_t> tPlain = DeliveredIds(SendThrough(tSettings, 20'000, 1000, 32));
  tSettings.jitterUs = 5000;
  tSettings.reorder = 0.3;
  tSettings.reorderUs = 20'000;
  tSettings.corrupt = 0.0;
  EXPECT_EQ(DeliveredIds(SendThrough(tSettings, 20'000, 1000, 32)), tPlain);
}

TEST(Link, InitRefusesBadSettings) {
  struct Case {
    const char* what;
    void (*change)(LinkSettings*);
  };
  const Case kCases[] = {
      {"negative loss", [](LinkSettings* s) { s->loss = -0.01; }},
      {"loss above 1", [](LinkSettings* s) { s->loss = 1.01; }},
      {"NaN loss", [](LinkSettings* s) { s->loss = std::nan(""); }},
      {"NaN duplicate", [](LinkSettings* s) { s->duplicate = std::nan(""); }},
      {"reorder above 1", [](LinkSettings* s) { s->reorder = 2; }},
      {"corrupt below 0", [](LinkSettings* s) { s->corrupt = -1; }},
      {"burst without length",
       [](LinkSettings* s) {
         s->burstLoss = 0.1;
         s->burstLength = 0.5;
       }},
      {"burst share beyond length/(length+1)",
       [](LinkSettings* s) {
         s->burstLoss = 0.7;
         s->burstLength = 2;
       }},
      {"negative latency", [](LinkSettings* s) { s->latencyUs = -1; }},
      {"jitter beyond a day", [](LinkSettings* s) { s->jitterUs = LINK_MAX_DELAY_US + 1; }},
      {"negative reorder delay", [](LinkSettings* s) { s->reorderUs = -5; }},
      {"negative queue wait", [](LinkSettings* s) { s->queueUs = -5; }},
      {"negative bandwidth", [](LinkSettings* s) { s->bandwidthBytesPerSecond = -1; }},
      {"negative bucket", [](LinkSettings* s) { s->bucketBytes = -1; }},
      {"negative MTU", [](LinkSettings* s) { s->mtu = -1; }},
      {"too many blackouts", [](LinkSettings* s) { s->blackoutCount = LINK_MAX_BLACKOUTS + 1; }},
      {"negative blackout count", [](LinkSettings* s) { s->blackoutCount = -1; }},
      {"negative blackout length",
       [](LinkSettings* s) {
         s->blackouts[0] = {0, -1};
         s->blackoutCount = 1;
       }},
      {"blackout end past int64",
       [](LinkSettings* s) {
         s->blackouts[0] = {INT64_MAX - 5, 10};
         s->blackoutCount = 1;
       }},
  };
  for (const Case& c : kCases) {
    LinkSettings tSettings{};
    c.change(&tSettings);
    Link tLink;
    EXPECT_FALSE(Link_Init(&tLink, &tSettings, 1, 0, 8, 100)) << c.what;
    EXPECT_EQ(tLink.heap, nullptr) << c.what;
    Link_Free(&tLink);
  }
  LinkSettings tSettings{};
  Link tLink;
  EXPECT_FALSE(Link_Init(&tLink, &tSettings, 1, 0, 0, 100)) << "no capacity";
  EXPECT_FALSE(Link_Init(&tLink, &tSettings, 1, 0, 8, 0)) << "no datagram size";

  // The edges themselves are accepted: certain loss, and the largest burst share for a length.
  tSettings.loss = 1.0;
  tSettings.burstLoss = 2.0 / 3.0;
  tSettings.burstLength = 2.0;
  ASSERT_TRUE(Link_Init(&tLink, &tSettings, 1, 0, 8, 100));
  for (int i = 0; i < 100; ++i) {
    Link_Send(&tLink, i, Datagram(1, 8).data(), 8);
  }
  EXPECT_EQ(Link_InFlight(&tLink), 0);
  Link_Free(&tLink);
  Link_Free(&tLink);  // twice is harmless
}

TEST(Link, ParseBlackoutReadsSecondsExactly) {
  struct Good {
    const char* text;
    int64_t startUs;
    int64_t lengthUs;
  };
  for (const Good g : {Good{"12:5", 12'000'000, 5'000'000}, Good{"12.5:0.5", 12'500'000, 500'000},
                       Good{"0:0.000001", 0, 1}, Good{"1.123456:2", 1'123'456, 2'000'000},
                       Good{"007.10:1.0", 7'100'000, 1'000'000},
                       Good{"999999999999:1", 999'999'999'999'000'000, 1'000'000}}) {
    LinkBlackout tBlackout{-1, -1};
    ASSERT_TRUE(Link_ParseBlackout(g.text, &tBlackout)) << g.text;
    EXPECT_EQ(tBlackout.startUs, g.startUs) << g.text;
    EXPECT_EQ(tBlackout.lengthUs, g.lengthUs) << g.text;
  }
  for (const char* bad : {"",         ":",      "12",
                          "12:",      ":5",     "12:0",
                          "12:0.000", "-1:5",   "1:-5",
                          "+1:5",     "12:5x",  " 12:5",
                          "12:5 ",    "12 :5",  "1.2345678:1",
                          "1.:2",     ".5:1",   "12:5:3",
                          "1e3:5",    "0x10:5", "9999999999999:1",
                          "1,5:2"}) {
    LinkBlackout tBlackout{-1, -1};
    EXPECT_FALSE(Link_ParseBlackout(bad, &tBlackout)) << '"' << bad << '"';
    EXPECT_EQ(tBlackout.startUs, -1) << bad;
  }
  LinkBlackout tBlackout;
  EXPECT_FALSE(Link_ParseBlackout(nullptr, &tBlackout));
}

}  // namespace
