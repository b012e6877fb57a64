#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/netsim/sampler.h"

// What every subcommand samples of a client: the staleness the pass rule judges and the CSV rows.
namespace {

// At 10 ticks a second, a blackout from 1.0 s to 1.5 s. The client joins holding tick 2 at tick
// 4, takes tick 4 at tick 5, then keeps one tick behind; in the blackout it holds tick 9, and is
// fresh again at tick 17 (1.7 s) with tick 16, a tick after the blackout's end.
TEST(NetsimSamplerTest, StalenessLeavesOutTheJoinAndEachBlackoutUntilTheClientIsFreshAgain) {
  const std::vector<LinkBlackout> blackouts = {{1'000'000, 500'000}};
  ClientTrack track(blackouts, 10);
  const auto at = [](int64_t tick) { return tick * 100'000; };
  track.Sample(3, -1, at(3));  // nothing held yet
  track.Sample(4, 2, at(4));   // the snapshot it joined with: left out
  track.Sample(5, 4, at(5));   // 1
  for (int64_t tick = 6; tick <= 10; ++tick) {
    track.Sample(tick, tick - 1, at(tick));  // 1 each; tick 10 is the blackout's start
  }
  for (int64_t tick = 11; tick <= 16; ++tick) {
    track.Sample(tick, 9, at(tick));  // stuck in and after the blackout: left out
  }
  EXPECT_EQ(track.recoveryUs()[0], -1);
  track.Sample(17, 16, at(17));  // fresh again: 200 ms after the end
  track.Sample(18, 16, at(18));  // 2
  EXPECT_EQ(track.recoveryUs()[0], 200'000);
  const Histogram& staleness = track.staleness();
  EXPECT_EQ(staleness.count(), 1 + 4 + 2);  // ticks 5 to 9, 17, 18
  EXPECT_EQ(staleness.Percentile(0.5), 1);
  EXPECT_EQ(staleness.Max(), 2);
}

// A slow join: a full update that took 80 ticks lands at tick 81 with tick 1, and the deltas after
// it catch up over the next ticks. The join lasts until the client holds a snapshot as new as the
// tick at which it first held one (81); only then does staleness count.
TEST(NetsimSamplerTest, AJoinLastsUntilTheClientCatchesUpWithTheTickItJoinedAt) {
  ClientTrack track({}, 30);
  track.Sample(81, 1, 0);   // the full update's target
  track.Sample(82, 40, 0);  // catching up: left out
  track.Sample(83, 80, 0);  // still older than tick 81: left out
  track.Sample(84, 83, 0);  // caught up: 1
  track.Sample(85, 83, 0);  // 2
  EXPECT_EQ(track.staleness().count(), 2);
  EXPECT_EQ(track.staleness().Max(), 2);
}

TEST(NetsimSamplerTest, ACsvRowHoldsEachCounterSinceThePreviousRow) {
  const std::string path = ::testing::TempDir() + "netsim_sampler_test.csv";
  {
    CsvWriter csv;
    std::string error;
    ASSERT_TRUE(csv.Open(path, {{100'000, 100'000}}, &error)) << error;
    ClientCounters previous{};
    ClientSample sample{};
    sample.counters.bytesDown = 1000;
    sample.counters.bytesUp = 40;
    csv.Row(0, 50'000, 3, sample, &previous);  // nothing held, no RTT: empty fields
    sample.newestTick = 1;
    sample.baselineAge = 2;
    sample.rttMs = 12.25;
    sample.rateState = "cruise";
    sample.estimateBytesPerSecond = 300'000;
    sample.paceBytesPerSecond = 330'000;
    sample.capacityBytesPerSecond = 335'000;
    sample.counters.bytesDown = 1500;
    sample.counters.bytesUp = 10;               // a new session: counts from zero
    csv.Row(3, 150'000, 3, sample, &previous);  // in the blackout
  }
  std::ifstream file(path);
  std::string header, first, second;
  std::getline(file, header);
  std::getline(file, first);
  std::getline(file, second);
  EXPECT_EQ(header.substr(header.rfind(',') + 1), "blackout");
  EXPECT_EQ(first, "0,50.000,3,40,1000,0,0,0,0,0,0,0,,,0,0,0,,,0,0,0,0");
  EXPECT_EQ(second,
            "3,150.000,3,10,500,0,0,0,0,0,0,0,2,2,0,0,0,12.2,cruise,300000,330000,335000,1");
  std::remove(path.c_str());

  CsvWriter refused;
  std::string error;
  EXPECT_FALSE(refused.Open("/nonexistent/x.csv", {}, &error));
  EXPECT_EQ(error, "--csv /nonexistent/x.csv: No such file or directory");
}

}  // namespace
