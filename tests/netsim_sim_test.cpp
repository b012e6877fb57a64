#include <gtest/gtest.h>

#include <string>

#include "tools/netsim/options.h"
#include "tools/netsim/simulator.h"

// The simulator as a whole: the same seed gives the same trace, whatever the thread count.
namespace {

NetsimOptions ShortRun(uint64_t seed, int32_t threads) {
  NetsimOptions options;
  options.clients = 3;
  options.seconds = 1.5;
  options.seed = seed;
  options.threads = threads;
  options.loss = 0.05;
  options.jitterMs = 20;
  options.duplicate = 0.05;
  options.reorder = 0.05;
  options.progress = false;
  return options;
}

SimResult Simulate(const NetsimOptions& options) {
  SimResult result;
  std::string error;
  EXPECT_TRUE(Netsim_Simulate(options, &result, &error)) << error;
  return result;
}

TEST(NetsimSimTest, TheSameSeedGivesTheSameTraceOnAnyNumberOfThreads) {
  const SimResult first = Simulate(ShortRun(7, 1));
  const SimResult again = Simulate(ShortRun(7, 1));
  const SimResult threaded = Simulate(ShortRun(7, 3));
  const SimResult other = Simulate(ShortRun(8, 1));
  EXPECT_EQ(first.trace, again.trace);
  EXPECT_EQ(first.trace, threaded.trace);
  EXPECT_NE(first.trace, other.trace);
  ASSERT_EQ(first.clients.size(), 3u);
  for (size_t c = 0; c < first.clients.size(); ++c) {
    EXPECT_TRUE(first.clients[c].passed) << first.clients[c].firstMismatch;
    EXPECT_GT(first.clients[c].checked, 10);
    EXPECT_EQ(first.clients[c].updatesApplied, threaded.clients[c].updatesApplied);
  }
}

// A blackout longer than the bank: every client's baseline ages out, and it is back through a
// full update that loses slices on the way (5% loss). The bound: the report after the blackout,
// the slices, their repair (named lost a reordering window after later ones arrived, sent again
// at once) and the delta that waited, two round trips and five ticks. Without the naming the
// lost slices wait for the retry time, and most runs take longer. The same seed, the same trace.
// Parity with NACK: the slices' own repair path (erasure blocks have the test after this one).
TEST(NetsimSimTest, AfterABlackoutEveryClientIsBackThroughAFullUpdateWithinABound) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    NetsimOptions options;
    options.repair = RepairMode::Both;
    options.clients = 4;
    options.seconds = 4.5;
    options.seed = seed;
    options.loss = 0.05;
    options.duplicate = 0.05;
    options.reorder = 0.05;
    options.blackouts = {"1:2.5"};
    options.progress = false;
    const SimResult result = Simulate(options);
    const double tickMs = 1000.0 / options.tickRate;
    const double boundMs = 2 * (2 * options.latencyMs) + 5 * tickMs;
    for (const SimClientSummary& client : result.clients) {
      EXPECT_TRUE(client.passed) << client.firstMismatch;
      EXPECT_EQ(client.fullUpdates, 2) << "seed " << seed << ", client " << client.client;
      ASSERT_EQ(client.recoveryUs.size(), 1u);
      EXPECT_GE(client.recoveryUs[0], 0) << "seed " << seed << ", client " << client.client;
      EXPECT_LE(static_cast<double>(client.recoveryUs[0]) / 1000.0, boundMs)
          << "seed " << seed << ", client " << client.client;
    }
    EXPECT_GT(result.slicesFastResent, 0);
    EXPECT_GE(result.aheadApplied, options.clients) << "seed " << seed;  // most full updates
    if (seed == 1) {
      options.threads = 3;
      EXPECT_EQ(Simulate(options).trace, result.trace);
    }
  }
}

// With erasure repair the full update after a blackout goes in erasure blocks, with the repair
// the client's measured loss needs: on a lossy link every full update completes with no slice
// sent again and no round trip, every client holding a fresh snapshot within the slices' way
// over and two ticks (the tick they are spread over and the delta after them) of the server
// beginning it.
TEST(NetsimSimTest, AfterABlackoutAFullUpdateInErasureBlocksNeedsNoRoundTrip) {
  for (const double loss : {0.05, 0.10}) {
    for (const uint64_t seed : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "loss " << loss << ", seed " << seed);
      NetsimOptions options;
      options.clients = 4;
      options.seconds = 4.5;
      options.seed = seed;
      options.loss = loss;
      options.duplicate = 0.05;
      options.reorder = 0.05;
      options.blackouts = {"1:2.5"};
      options.repair = RepairMode::Erasure;
      options.progress = false;
      const SimResult result = Simulate(options);
      const double boundMs = options.latencyMs + 2 * 1000.0 / options.tickRate;
      for (const SimClientSummary& client : result.clients) {
        SCOPED_TRACE(testing::Message() << "client " << client.client);
        EXPECT_TRUE(client.passed) << client.firstMismatch;
        EXPECT_EQ(client.fullUpdates, 2);
        ASSERT_EQ(client.recoveryUs.size(), 1u);
        ASSERT_EQ(client.fullBegunUs.size(), 1u);
        EXPECT_GE(client.recoveryUs[0], 0);
        EXPECT_GE(client.fullBegunUs[0], 0);
        EXPECT_LE(static_cast<double>(client.recoveryUs[0] - client.fullBegunUs[0]) / 1000.0,
                  boundMs + 0.5);  // half a millisecond: the ticks are rounded to µs
      }
      EXPECT_EQ(result.slicesFastResent, 0);
      EXPECT_EQ(result.slicesTimeoutResent, 0);
      EXPECT_GT(result.sliceSymbols, 0);
      EXPECT_GT(result.parityRebuilt, 0);
    }
  }
}

// Erasure repair sized for the link's loss makes updates whole without a round trip (nothing is
// resent), and so fresh: they are applied as they arrive and none completes after a newer one.
// XOR parity at the same loss, in the same test, falls far short.
TEST(NetsimSimTest, ErasureRepairMakesUpdatesWholeWithoutARoundTrip) {
  struct Case {
    double loss;
    double whole;  // at least this share of the updates sent arrives whole
  };
  for (const Case c : {Case{0.05, 0.97}, Case{0.20, 0.95}}) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss);
    NetsimOptions options;
    options.clients = 3;
    options.seconds = 3;
    options.loss = c.loss;
    options.progress = false;
    options.repair = RepairMode::Erasure;
    options.erasureLoss = c.loss;
    const SimResult erasure = Simulate(options);
    options.repair = RepairMode::Parity;
    const SimResult parity = Simulate(options);
    const auto share = [](const SimResult& r, int64_t SimClientSummary::*field) {
      int64_t part = 0;
      int64_t sent = 0;
      for (const SimClientSummary& client : r.clients) {
        part += client.*field;
        sent += client.updatesSent;
      }
      return sent > 0 ? static_cast<double>(part) / static_cast<double>(sent) : 0.0;
    };
    EXPECT_EQ(erasure.resent, 0);
    EXPECT_GT(erasure.parityRebuilt, 0);
    const double whole = share(erasure, &SimClientSummary::updatesWhole);
    EXPECT_GE(whole, c.whole);
    EXPECT_GE(share(erasure, &SimClientSummary::updatesApplied), 0.95 * whole);
    EXPECT_GT(whole, share(parity, &SimClientSummary::updatesWhole) + 0.15);
    // (Staleness in a run this short is the rate controller's start, not the repair's.)
    for (const SimClientSummary& client : erasure.clients) {
      EXPECT_TRUE(client.passed) << client.firstMismatch;
    }
  }
}

// The whole share leaves out the updates queued in the last ticks of the run (the link's
// staleness bound from the options): on a clean link every judged update arrives whole, while
// those queued at the end are still on their way. The count of ticks follows the link, not
// --stale-bound or what the run measured.
TEST(NetsimSimTest, TheWholeShareLeavesOutTheUpdatesStillOnTheirWay) {
  struct Row {
    double latencyMs;
    int32_t tickRate;
    int64_t settle;
  };
  for (const Row row : {Row{50, 30, 3 + 2 + 2}, Row{120, 30, 8 + 2 + 2}, Row{50, 60, 6 + 2 + 2}}) {
    SCOPED_TRACE(testing::Message() << row.latencyMs << " ms, " << row.tickRate << " Hz");
    NetsimOptions options;
    options.clients = 2;
    options.seconds = 2;
    options.latencyMs = row.latencyMs;
    options.tickRate = row.tickRate;
    options.staleBound = 1;
    options.progress = false;
    EXPECT_EQ(Netsim_SettleTicks(options), row.settle);
    const SimResult result = Simulate(options);
    for (const SimClientSummary& client : result.clients) {
      EXPECT_LT(client.updatesWhole, client.updatesSent);
      EXPECT_GT(client.judgedSent, client.updatesSent - row.settle - 2);
      EXPECT_LE(client.judgedSent, client.updatesSent - row.settle + 1);
      EXPECT_EQ(client.judgedWhole, client.judgedSent);
    }
  }
}

TEST(NetsimSimTest, OptionsItCannotRunAreRefusedWithAReason) {
  std::string error;
  SimResult result;
  NetsimOptions options = ShortRun(1, 1);
  options.world = "nowhere";
  EXPECT_FALSE(Netsim_Simulate(options, &result, &error));
  EXPECT_NE(error.find("unknown world"), std::string::npos);
  options = ShortRun(1, 1);
  options.blackouts = {"5"};
  EXPECT_FALSE(Netsim_Simulate(options, &result, &error));
  EXPECT_NE(error.find("AT:LENGTH"), std::string::npos);
  options = ShortRun(1, 1);
  options.ring = 20;
  options.ringCap = 12;
  EXPECT_FALSE(Netsim_Simulate(options, &result, &error));
  EXPECT_NE(error.find("--ring 20 must not exceed --ring-cap 12"), std::string::npos) << error;
}

// A client passes only in sync and keeping up; the summary names the condition that failed.
TEST(NetsimSimTest, AClientPassesOnlyInSyncAndKeepingUp) {
  struct Row {
    const char* what;
    double loss;
    std::vector<std::string> blackouts;
    int32_t staleBound;
    const char* failed;  // in every client's `failed`; nullptr: every client passes
    RepairMode repair = NetsimOptions{}.repair;
  };
  const Row rows[] = {
      {"a clean link", 0.0, {}, 0, nullptr},
      // Parity with NACK: erasure repair keeps a client in step at 60% loss and within a tick at
      // 5%.
      {"60% loss: nothing after the join",
       0.6,
       {},
       0,
       "took no snapshot after the one it joined",
       RepairMode::Both},
      {"5% loss held to a bound of 1 tick", 0.05, {}, 1, "above its bound of 1", RepairMode::Both},
      {"a link that never carries", 0.0, {"0:5"}, 0, "holds no snapshot at the end"},
      {"a blackout to the end", 0.0, {"1:5"}, 0, "no fresh snapshot after blackout 1"},
      {"a blackout it recovers from", 0.0, {"0.5:0.5"}, 0, nullptr},
  };
  for (const Row& row : rows) {
    NetsimOptions options;
    options.clients = 2;
    options.seconds = 2.5;
    options.loss = row.loss;
    options.blackouts = row.blackouts;
    options.staleBound = row.staleBound;
    options.repair = row.repair;
    options.progress = false;
    const SimResult result = Simulate(options);
    ASSERT_EQ(result.clients.size(), 2u) << row.what;
    for (const SimClientSummary& client : result.clients) {
      if (row.failed == nullptr) {
        EXPECT_TRUE(client.passed) << row.what << ": " << client.failed;
        EXPECT_LE(client.stalenessP99, client.stalenessBound) << row.what;
      } else {
        EXPECT_FALSE(client.passed) << row.what;
        EXPECT_NE(client.failed.find(row.failed), std::string::npos)
            << row.what << ": " << client.failed;
      }
    }
  }
}

// The default bound: the round trip in ticks, rounded up, + 2 + two update intervals; an interval
// is one tick, or with a bandwidth cap on both directions the ticks the cap takes per update.
TEST(NetsimSimTest, TheStalenessBoundComesFromTheRoundTripAndTheLink) {
  struct Row {
    double latencyMs, jitterMs, measuredRttMs;
    int64_t bandwidth, wireBytes;
    LinkView view;
    int32_t staleBound;
    int64_t expected;
  };
  const Row rows[] = {
      {50, 0, -1, 0, 0, LinkView::BothDirections, 0, 3 + 2 + 2},             // RTT 100 ms: 3 ticks
      {50, 0, 101, 0, 0, LinkView::BothDirections, 0, 4 + 2 + 2},            // measured above: 4
      {50, 25, 90, 0, 0, LinkView::BothDirections, 0, 5 + 2 + 2},            // 150 ms worst
      {10, 0, -1, 0, 0, LinkView::BothDirections, 0, 1 + 2 + 2},             // 20 ms: one tick
      {50, 0, -1, 600'000, 40'000, LinkView::BothDirections, 0, 3 + 2 + 4},  // 2 ticks an update
      {50, 0, -1, 300'000, 40'000, LinkView::BothDirections, 0, 3 + 2 + 8},  // 4 ticks
      {50, 0, -1, 300'000, 40'000, LinkView::OwnSendPath, 0, 3 + 2 + 2},     // cap on its own sends
      {50, 0, -1, 300'000, 40'000, LinkView::BothDirections, 40, 40},        // --stale-bound
  };
  for (const Row& row : rows) {
    NetsimOptions options;
    options.latencyMs = row.latencyMs;
    options.jitterMs = row.jitterMs;
    options.bandwidth = row.bandwidth;
    options.staleBound = row.staleBound;
    std::string reason;
    EXPECT_EQ(Netsim_StalenessBound(options, row.view, row.measuredRttMs, row.wireBytes, &reason),
              row.expected)
        << row.latencyMs << " ms, " << row.bandwidth << " B/s: " << reason;
  }
}

}  // namespace

// Links narrower than the updates (half and a quarter of the 1.34 MB/s the scenario world needs
// at 30 Hz, RTT 80 ms, 1% loss): each client gets the updates its link carries, at least 80% of
// capacity ÷ the mean bytes an update took on the wire, stays in sync, and the server offers the
// link no more than it carries (within 10% over 12 s, the first full update's burst included);
// with erasure repair (the default) and with parity and NACK.
TEST(NetsimSimTest, ANarrowLinkCarriesItsShareOfUpdatesInSync) {
  struct Case {
    double share;
    RepairMode repair;
  };
  constexpr Case kCases[] = {
      {0.5, RepairMode::Erasure}, {0.25, RepairMode::Erasure}, {0.5, RepairMode::Both}};
  for (const auto& [share, repair] : kCases) {
    NetsimOptions options;
    options.repair = repair;
    options.clients = 2;
    options.seconds = 12;
    options.latencyMs = 40;
    options.loss = 0.01;
    options.bandwidth = static_cast<int64_t>(share * 1'340'000);
    options.progress = false;
    const SimResult result = Simulate(options);
    const double capacity = static_cast<double>(options.bandwidth);
    for (const SimClientSummary& client : result.clients) {
      const std::string which = std::to_string(share) + ", repair " +
                                std::to_string(static_cast<int>(repair)) + ", client " +
                                std::to_string(client.client);
      EXPECT_TRUE(client.passed) << which << ": " << client.firstMismatch;
      EXPECT_EQ(client.mismatches, 0) << which;
      ASSERT_GT(client.updatesSent, 0) << which;
      const double meanWireBytes =
          static_cast<double>(client.bytesDown) / static_cast<double>(client.updatesSent);
      const double limit = capacity / meanWireBytes;
      const double applied = static_cast<double>(client.updatesApplied) / options.seconds;
      EXPECT_GE(applied, 0.8 * limit) << which;
      EXPECT_LE(static_cast<double>(client.bytesDown) / options.seconds, 1.10 * capacity) << which;
      // Half the time a client is no staler than the round trip, two ticks and two of the
      // intervals its link allows between updates.
      const double bound = 2.0 * options.latencyMs * options.tickRate / 1000.0 + 2.0 +
                           2.0 * options.tickRate / limit;
      EXPECT_LE(static_cast<double>(client.stalenessP50), bound) << which;
    }
  }
}

// A full update that needs far longer than a round trip to send (two slices a tick, 163 slices,
// RTT 100 ms): with no loss no slice is sent again, neither as named lost nor after the retry
// time (none counts as lost before it was sent, or while it is merely on its way), and the
// transfer completes; with 5% loss it completes too.
TEST(NetsimSimTest, AFullUpdateOfAFewSlicesARoundTripCompletes) {
  for (const double loss : {0.0, 0.05}) {
    NetsimOptions options;
    options.clients = 2;
    options.seconds = 5;
    options.sliceWindow = 2;
    options.loss = loss;
    options.progress = false;
    const SimResult result = Simulate(options);
    for (const SimClientSummary& client : result.clients) {
      EXPECT_TRUE(client.passed) << loss << ": " << client.firstMismatch;
      EXPECT_EQ(client.fullUpdates, 1) << loss;
      EXPECT_GT(client.updatesApplied, 30) << loss;
    }
    EXPECT_EQ(result.fullStarted, options.clients) << loss;
    if (loss == 0.0) {
      EXPECT_EQ(result.slicesFastResent, 0);
      EXPECT_EQ(result.slicesTimeoutResent, 0);
    }
  }
}

// Late is not lost: with ±200 ms of jitter and no loss a client waits out the spread of an
// update's arrivals before it asks, so few fragments are sent again, the clients count the
// resends whose original arrived too, and the wire stays within 1.25 × the update bytes (parity
// included).
TEST(NetsimSimTest, LateFragmentsAreNotAskedForAgain) {
  NetsimOptions options;
  options.repair = RepairMode::Both;  // the NACK's wait is what this holds
  options.clients = 2;
  options.seconds = 6;
  options.latencyMs = 100;
  options.jitterMs = 200;
  options.progress = false;
  const SimResult result = Simulate(options);
  int64_t bytesDown = 0;
  int64_t updateBytes = 0;
  for (const SimClientSummary& client : result.clients) {
    EXPECT_TRUE(client.passed) << client.firstMismatch;
    EXPECT_GT(client.updatesApplied, 30);
    bytesDown += client.bytesDown;
    updateBytes += client.updateBytes;
  }
  EXPECT_LE(static_cast<double>(bytesDown), 1.25 * static_cast<double>(updateBytes));
  EXPECT_LT(result.resent, result.fragmentsSent / 100);
  // Asking after a fixed 5 ms of quiet instead: most of what is sent again was only late, and
  // the clients count it.
  options.nackDelayMs = 5;
  const SimResult hasty = Simulate(options);
  EXPECT_GT(hasty.resent, 10 * (result.resent + 1));
  EXPECT_GT(hasty.nackSpurious, 0);
  EXPECT_LE(hasty.nackSpurious, hasty.resent);
  EXPECT_LE(result.nackSpurious, result.resent);
}

// Round trips longer than the least ring covers (8 snapshots at 30 Hz: 267 ms), and 120 Hz: the
// clients' rings grow with the round trip, and at most 1% of the whole updates lose their
// baseline (before the rings grew, a third of them did at RTT 400 ms).
TEST(NetsimSimTest, RingsSizedByTheRoundTripKeepTheBaselinesOfWholeUpdates) {
  struct Case {
    double latencyMs;
    int32_t tickRate;
  };
  for (const Case& c : {Case{200, 30}, Case{50, 120}}) {
    NetsimOptions options;
    options.clients = 2;
    options.seconds = 4;
    options.latencyMs = c.latencyMs;
    options.tickRate = c.tickRate;
    options.progress = false;
    const SimResult result = Simulate(options);
    const int32_t roundTripTicks = static_cast<int32_t>(2 * c.latencyMs * c.tickRate / 1000.0);
    for (const SimClientSummary& client : result.clients) {
      const std::string which = "RTT " + std::to_string(2 * c.latencyMs) + " ms at " +
                                std::to_string(c.tickRate) + " Hz, client " +
                                std::to_string(client.client);
      EXPECT_TRUE(client.passed) << which << ": " << client.failed;
      EXPECT_GT(client.ringInUse, roundTripTicks) << which;
      EXPECT_EQ(client.ringShort, 0) << which;
      ASSERT_GT(client.updatesWhole, 2 * options.seconds * c.tickRate / 3) << which;
      EXPECT_LE(100 * client.baselineMissing, client.updatesWhole) << which;
    }
  }
}

// One client behind a policer at a quarter of what the scenario world needs (RTT 80 ms, 1%
// loss) and three on unlimited links: the policed client stays in sync and gets at least 80% of
// what its link carries, and the others are not held back (p99 staleness at most 3 ticks). What
// is offered to the policer stays under twice its rate over the run: the join's first second,
// before the cap is found, offers several times the rate (the sender's whole demand is four).
// The same with a policer of a shorter burst on the shared link and a 30 ms round trip. Parity
// with NACK, as for the queue a quarter wide above.
TEST(NetsimSimTest, APolicedClientKeepsUpAndTheWideOnesDoNotSuffer) {
  NetsimOptions options;
  options.repair = RepairMode::Both;
  options.clients = 4;
  options.seconds = 10;
  options.latencyMs = 40;
  options.loss = 0.01;
  options.narrow = "1:335k:police";
  options.progress = false;
  const SimResult result = Simulate(options);
  ASSERT_EQ(result.clients.size(), 4u);
  const SimClientSummary& policed = result.clients[0];
  EXPECT_EQ(policed.mismatches, 0);
  EXPECT_TRUE(policed.holdsSnapshot);
  EXPECT_EQ(policed.capacityBytesPerSecond, 335'000);
  ASSERT_GT(policed.limitPerSecond, 0.0);
  EXPECT_GE(policed.appliedPerSecond, 0.8 * policed.limitPerSecond);
  EXPECT_LE(static_cast<double>(policed.bytesDown) / options.seconds, 2.0 * 335'000);
  for (size_t c = 1; c < result.clients.size(); ++c) {
    const SimClientSummary& wide = result.clients[c];
    EXPECT_TRUE(wide.passed) << c << ": " << wide.failed;
    EXPECT_LE(wide.stalenessP99, 3) << c;
    EXPECT_EQ(wide.capacityBytesPerSecond, 0) << c;
  }
  // A policer with a shorter burst (--bandwidth with no queue: 100 ms), the join included.
  NetsimOptions shortBurst = options;
  shortBurst.clients = 1;
  shortBurst.narrow.clear();
  shortBurst.bandwidth = 335'000;
  shortBurst.queueMs = 0;
  shortBurst.latencyMs = 15;  // a round trip under a tick
  const SimResult alone = Simulate(shortBurst);
  ASSERT_EQ(alone.clients.size(), 1u);
  EXPECT_EQ(alone.clients[0].mismatches, 0);
  ASSERT_GT(alone.clients[0].limitPerSecond, 0.0);
  EXPECT_GE(alone.clients[0].appliedPerSecond, 0.8 * alone.clients[0].limitPerSecond);
}

// Erasure-coded full updates through a policer at a quarter: the join's first burst loses so much
// that some blocks use up every repair symbol they have; their missing data slices then go
// again, and the client joins and keeps applying updates.
TEST(NetsimSimTest, AFullUpdateCompletesWhenABlockRunsOutOfRepairSymbols) {
  NetsimOptions options;
  options.clients = 1;
  options.seconds = 8;
  options.latencyMs = 15;
  options.loss = 0.01;
  options.repair = RepairMode::ErasureNack;
  options.narrow = "1:335k:police";
  options.progress = false;
  const SimResult result = Simulate(options);
  ASSERT_EQ(result.clients.size(), 1u);
  const SimClientSummary& client = result.clients[0];
  EXPECT_TRUE(client.holdsSnapshot);
  EXPECT_EQ(client.mismatches, 0);
  EXPECT_GE(client.appliedPerSecond, 1.0);
}
