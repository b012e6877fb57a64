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
