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
TEST(NetsimSimTest, AfterABlackoutEveryClientIsBackThroughAFullUpdateWithinABound) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    NetsimOptions options;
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
    const double oneWayTicks = options.latencyMs * options.tickRate / 1000.0;
    for (const SimClientSummary& client : erasure.clients) {
      EXPECT_TRUE(client.passed) << client.firstMismatch;
      EXPECT_LE(static_cast<double>(client.stalenessP99), oneWayTicks + 2) << client.client;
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
}

}  // namespace
