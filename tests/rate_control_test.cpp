// The rate controller against scripted links: a bottleneck of a given capacity with a drop-tail
// queue, a fixed delay each way and random loss, a receiver that reports once a tick as the
// client does (the newest sequence, 32 bits below it, the ack delay).
#include <skelvin/delivery/rate_control.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kTickUs = 33'333;
constexpr int64_t kOneWayUs = 40'000;
constexpr int64_t kRttUs = 2 * kOneWayUs;
constexpr int32_t kDatagram = 1'200;
constexpr int64_t kStepUs = 250;

struct Arrival {
  int64_t atUs;
  uint16_t sequence;
};
struct Report {
  int64_t atUs;
  uint16_t ack;
  uint32_t bits;
  int64_t ackDelayUs;
};

// One sender, one scripted link, one receiver, stepped in kStepUs.
class ScriptedLink {
 public:
  std::function<int64_t(int64_t)> capacity;  // bytes per second at a time
  double loss = 0.0;
  int64_t queueUs = 250'000;
  // A policer in place of the queue: what finds the bucket (this deep) empty is dropped at once.
  int64_t policeBurstBytes = 0;
  // Bytes the sender has per tick; 0: always more than the pace allows.
  int64_t demandPerTick = 0;
  // Each datagram's delay is longer by up to this, at random (so that some pass others).
  int64_t jitterUs = 0;
  // The sender sends only at the start of its ticks, what the pace allows then, as a loop that
  // is busy in between: each tick's datagrams leave in one burst.
  bool sendsAtTicks = false;
  // A blackout: while it holds, everything sent is lost and no report comes back.
  std::function<bool(int64_t)> dark = [](int64_t) { return false; };
  // A delay that the path adds to what is sent at a time, on top of the rest (the hosts' own
  // timing stalling everything in flight for a while: no queue, nothing dropped).
  std::function<int64_t(int64_t)> stallUs = [](int64_t) { return int64_t{0}; };

  explicit ScriptedLink(int64_t startBytesPerSecond = 2'000'000) {
    RateSettings settings;
    RateControl_DefaultSettings(&settings);
    settings.startBytesPerSecond = startBytesPerSecond;
    settings.tickUs = kTickUs;
    control_ = std::make_unique<RateControl>();
    RateControl_Init(control_.get(), &settings, 0);
    sentUs_.assign(65536, -1);
    acked_.assign(65536, false);
  }
  const RateControl& control() const { return *control_; }
  RateControl* mutableControl() { return control_.get(); }

  // Runs until untilUs; `each` is called once a tick.
  void Run(int64_t untilUs, const std::function<void(int64_t)>& each = {}) {
    for (; now_ < untilUs; now_ += kStepUs) {
      if (now_ % kTickUs < kStepUs) {
        backlog_ += demandPerTick;
        if (each) {
          each(now_);
        }
      }
      if (!sendsAtTicks || now_ % kTickUs < kStepUs) {
        Send();
      }
      Deliver();
      if (now_ >= nextReportUs_) {
        SendReport();
        nextReportUs_ += kTickUs;
      }
      TakeReports();
    }
  }

  // Bytes sent and delivered, and the largest queueing delay seen, since the last Reset.
  int64_t sentBytes = 0, deliveredBytes = 0, worstQueueUs = 0;
  std::vector<int64_t> rttSamples;
  void ResetCounts() {
    sentBytes = deliveredBytes = worstQueueUs = 0;
    rttSamples.clear();
  }

 private:
  void Send() {
    while (RateControl_NextSendUs(control_.get(), now_) <= now_ &&
           (demandPerTick == 0 || backlog_ >= kDatagram)) {
      backlog_ -= demandPerTick == 0 ? 0 : kDatagram;
      const uint16_t sequence = next_++;
      RateControl_OnSent(control_.get(), sequence, kDatagram, now_);
      sentUs_[sequence] = now_;
      acked_[sequence] = false;
      sentBytes += kDatagram;
      if (dark(now_)) {
        continue;
      }
      const int64_t rate = capacity(now_);
      if (policeBurstBytes > 0) {
        policeTokens_ =
            std::min(policeBurstBytes * 1'000'000, policeTokens_ + (now_ - policeAtUs_) * rate);
        policeAtUs_ = now_;
        if (policeTokens_ < int64_t{kDatagram} * 1'000'000) {
          continue;
        }
        policeTokens_ -= int64_t{kDatagram} * 1'000'000;
        random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
        if (static_cast<double>(random_ >> 11) / 9007199254740992.0 >= loss) {
          Enqueue(Arrival{now_ + kOneWayUs, sequence});
        }
        continue;
      }
      // The bottleneck: a drop-tail queue served at the capacity.
      const int64_t start = std::max(now_, departUs_);
      const int64_t depart = start + kDatagram * 1'000'000 / rate;
      if (depart - now_ > queueUs) {
        continue;
      }
      departUs_ = depart;
      worstQueueUs = std::max(worstQueueUs, depart - now_);
      random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
      if (static_cast<double>(random_ >> 11) / 9007199254740992.0 < loss) {
        continue;
      }
      Enqueue(Arrival{depart + kOneWayUs, sequence});
    }
  }

  // In arrival order; with jitter a datagram may pass those sent before it.
  void Enqueue(Arrival arrival) {
    arrival.atUs += stallUs(now_);
    if (jitterUs > 0) {
      random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
      arrival.atUs += static_cast<int64_t>((random_ >> 33) % static_cast<uint64_t>(jitterUs + 1));
    }
    const auto at =
        std::upper_bound(inFlight_.begin(), inFlight_.end(), arrival,
                         [](const Arrival& a, const Arrival& b) { return a.atUs < b.atUs; });
    inFlight_.insert(at, arrival);
  }

  void Deliver() {
    while (!inFlight_.empty() && inFlight_.front().atUs <= now_) {
      const Arrival arrival = inFlight_.front();
      inFlight_.pop_front();
      deliveredBytes += kDatagram;
      const auto ahead = static_cast<int16_t>(arrival.sequence - newest_);
      if (!anyReceived_ || ahead > 0) {
        bits_ = !anyReceived_ ? 0 : (ahead >= 32 ? 0 : (bits_ << ahead) | (1u << (ahead - 1)));
        newest_ = arrival.sequence;
        newestAtUs_ = arrival.atUs;
        anyReceived_ = true;
      } else if (ahead < 0 && -ahead <= 32) {
        bits_ |= 1u << (-ahead - 1);
      }
    }
  }

  void SendReport() {
    if (anyReceived_ && !dark(now_)) {
      reports_.push_back(Report{now_ + kOneWayUs, newest_, bits_, now_ - newestAtUs_});
    }
  }

  void TakeReports() {
    while (!reports_.empty() && reports_.front().atUs <= now_) {
      const Report report = reports_.front();
      reports_.pop_front();
      int64_t rtt = -1;
      if (!acked_[report.ack]) {
        acked_[report.ack] = true;
        rtt = now_ - sentUs_[report.ack] - report.ackDelayUs;
        rttSamples.push_back(rtt);
      }
      RateControl_OnAck(control_.get(), report.ack, report.bits, rtt, now_);
    }
  }

  std::unique_ptr<RateControl> control_;
  int64_t now_ = 0;
  int64_t nextReportUs_ = 0;
  int64_t backlog_ = 0;
  int64_t departUs_ = 0;
  int64_t policeTokens_ = 0;  // byte-microseconds
  int64_t policeAtUs_ = 0;
  uint16_t next_ = 65'000;  // wraps early in the run
  std::vector<int64_t> sentUs_;
  std::vector<bool> acked_;
  std::deque<Arrival> inFlight_;
  std::deque<Report> reports_;
  bool anyReceived_ = false;
  uint16_t newest_ = 0;
  uint32_t bits_ = 0;
  int64_t newestAtUs_ = 0;
  uint64_t random_ = 7;
};

int64_t Median(std::vector<int64_t> values) {
  if (values.empty()) {
    return 0;
  }
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

std::string Describe(const RateControl& control) {
  char text[160];
  RateControl_Format(&control, text, sizeof text);
  return text;
}

// A backlogged sender on a link of fixed capacity settles at it: what it offers stays within 5%
// of the capacity, no standing queue, and the estimate within a few percent.
TEST(RateControlTest, AFixedLinkIsFilledWithoutAStandingQueue) {
  for (const int64_t capacity : {250'000, 1'000'000, 8'000'000}) {
    ScriptedLink link;
    link.capacity = [&](int64_t) { return capacity; };
    link.Run(3'000'000);
    link.ResetCounts();
    link.Run(13'000'000);
    const double offered = static_cast<double>(link.sentBytes) / 10.0;
    const double delivered = static_cast<double>(link.deliveredBytes) / 10.0;
    const std::string state = Describe(link.control());
    EXPECT_LE(offered, 1.05 * static_cast<double>(capacity)) << capacity << ": " << state;
    EXPECT_GE(delivered, 0.90 * static_cast<double>(capacity)) << capacity << ": " << state;
    EXPECT_LE(Median(link.rttSamples), kRttUs + 2 * kTickUs) << capacity << ": " << state;
    EXPECT_NEAR(static_cast<double>(link.control().estimate), static_cast<double>(capacity),
                0.15 * static_cast<double>(capacity))
        << state;
    // The minimum is the link's (its delay, a datagram's time at the capacity and a few ms of
    // the queue a burst leaves), not the queue under load.
    EXPECT_GE(link.control().minRttUs, kRttUs) << state;
    EXPECT_LE(link.control().minRttUs, kRttUs + kDatagram * 1'000'000 / capacity + 6'000) << state;
  }
}

// A step from 2 MB/s down to a quarter and back up: within 10 round trips of the step down the
// pace is at most 5/4 of the narrow link and what it offers from then on is within 5% of it;
// within 10 round trips of the step up the estimate is back to 80% of the wide link (a probe
// cycle of 6 rounds, then doubling from a quarter).
TEST(RateControlTest, AStepDownToAQuarterAndBackIsFollowed) {
  constexpr int64_t kWide = 2'000'000;
  constexpr int64_t kNarrow = kWide / 4;
  constexpr int64_t kDownUs = 5'000'000;
  constexpr int64_t kUpUs = 10'000'000;
  ScriptedLink link;
  link.capacity = [&](int64_t t) { return t >= kDownUs && t < kUpUs ? kNarrow : kWide; };
  link.Run(kDownUs);
  EXPECT_GE(link.control().estimate, kWide * 8 / 10) << Describe(link.control());
  link.Run(kDownUs + 10 * kRttUs);
  EXPECT_LE(link.control().rate, kNarrow * 5 / 4) << Describe(link.control());
  link.ResetCounts();
  link.Run(kUpUs);
  const double seconds = static_cast<double>(kUpUs - kDownUs - 10 * kRttUs) / 1e6;
  EXPECT_LE(static_cast<double>(link.sentBytes) / seconds, 1.05 * kNarrow);
  int64_t upUs = -1;
  link.Run(kUpUs + 40 * kRttUs, [&](int64_t t) {
    if (upUs < 0 && link.control().estimate >= kWide * 8 / 10) {
      upUs = t - kUpUs;
    }
  });
  EXPECT_GE(upUs, 0) << Describe(link.control());
  EXPECT_LE(upUs, 10 * kRttUs);
}

// Random loss on a wide link is not congestion: neither a backlogged sender on a lossy link of
// fixed capacity nor a sender with less to send than a wide lossy link carries backs off.
TEST(RateControlTest, RandomLossOnAWideLinkDoesNotLowerThePace) {
  for (const double loss : {0.01, 0.05, 0.20}) {
    ScriptedLink backlogged;
    backlogged.loss = loss;
    backlogged.capacity = [](int64_t) { return 1'000'000; };
    backlogged.Run(3'000'000);
    backlogged.ResetCounts();
    backlogged.Run(8'000'000);
    EXPECT_GE(static_cast<double>(backlogged.sentBytes) / 5.0, 0.9 * 1'000'000)
        << loss << ": " << Describe(backlogged.control());

    ScriptedLink wide;
    wide.loss = loss;
    wide.capacity = [](int64_t) { return 100'000'000; };
    wide.demandPerTick = 45'000;  // 1.35 MB/s
    int64_t lowest = INT64_MAX;
    wide.Run(8'000'000, [&](int64_t t) {
      if (t > 1'000'000) {
        lowest = std::min(lowest, wide.control().rate);
      }
    });
    EXPECT_GE(lowest, 2 * 1'350'000) << loss << ": " << Describe(wide.control());
    EXPECT_TRUE(wide.control().appLimited);
  }
}

// A policer drops what exceeds its rate and queues nothing, so the round trip never grows: the
// controller finds it from the loss that rises with the sending rate while the delivery stays
// flat, with and without random loss on top, with a shorter burst and with a path that reorders
// by up to 20 ms (a datagram named as not received arrives before its loss is counted), and with
// a path that stalls for a while every 2 s (the round trips of a round stand above the allowance,
// with no queue: the cap must hold through it), and holds near the policed rate instead of
// pushing the sender's whole demand (four times the rate) into it.
TEST(RateControlTest, APolicerIsFoundFromLossThatFollowsTheSendingRate) {
  constexpr int64_t kPoliced = 337'500;  // a quarter of the 1.35 MB/s demand
  struct Case {
    double loss;
    int64_t burstBytes;  // 64 kB: 190 ms at the rate; 33.75 kB: 100 ms
    int64_t jitterUs;    // datagrams pass each other, well within a round trip
    int64_t stallUs;     // for three rounds every 2 s the path holds everything this long
  };
  for (const Case& each :
       {Case{0.0, 64'000, 0, 0}, Case{0.01, 64'000, 0, 0}, Case{0.20, 64'000, 0, 0},
        Case{0.01, 33'750, 0, 0}, Case{0.01, 64'000, 20'000, 0}, Case{0.01, 64'000, 0, 40'000}}) {
    const double loss = each.loss;
    ScriptedLink link;
    link.loss = loss;
    link.policeBurstBytes = each.burstBytes;
    link.jitterUs = each.jitterUs;
    link.stallUs = [&](int64_t nowUs) { return nowUs % 2'000'000 < 3 * kRttUs ? each.stallUs : 0; };
    link.capacity = [](int64_t) { return kPoliced; };
    link.demandPerTick = 45'000;
    link.Run(4'000'000);
    link.ResetCounts();
    int32_t uncapped = 0;  // ticks of the measured run without a cap
    link.Run(12'000'000, [&](int64_t) { uncapped += link.control().capBps == 0; });
    const double offered = static_cast<double>(link.sentBytes) / 8.0;
    const double delivered = static_cast<double>(link.deliveredBytes) / 8.0;
    const std::string state = Describe(link.control());
    EXPECT_GT(link.control().capBps, 0) << loss << ": " << state;
    EXPECT_EQ(uncapped, 0) << loss << ": " << state;
    EXPECT_LE(offered, 1.3 * kPoliced) << loss << ": " << state;
    EXPECT_GE(delivered, 0.8 * (1.0 - loss) * kPoliced) << loss << ": " << state;
    EXPECT_LE(Median(link.rttSamples), kRttUs + kTickUs) << loss << ": " << state;
  }
}

// A sender whose ticks leave in one burst each (a server busy between its ticks) behind a
// policer: the policer passes the head of each burst, the reports name the datagrams around
// their newest arrival, and the loss share of those is far below the loss. The cap is still found
// within 2 s of the start and near the policed rate, and held there after, whether the sender
// has more than the pace allows or a tick's update.
TEST(RateControlTest, APolicerIsFoundWhenEachTickLeavesInOneBurst) {
  constexpr int64_t kPoliced = 337'500;
  for (const int64_t demand : {int64_t{0}, int64_t{45'000}}) {
    ScriptedLink link;
    link.loss = 0.01;
    link.policeBurstBytes = 64'000;
    link.sendsAtTicks = true;
    link.capacity = [](int64_t) { return kPoliced; };
    link.demandPerTick = demand;
    link.Run(2'000'000);
    EXPECT_GT(link.control().capBps, 0) << demand << ": " << Describe(link.control());
    EXPECT_LE(link.control().capBps, kPoliced * 5 / 4)
        << demand << ": " << Describe(link.control());
    link.ResetCounts();
    link.Run(10'000'000);
    const double offered = static_cast<double>(link.sentBytes) / 8.0;
    const double delivered = static_cast<double>(link.deliveredBytes) / 8.0;
    EXPECT_LE(offered, 1.3 * kPoliced) << demand << ": " << Describe(link.control());
    EXPECT_GE(delivered, 0.8 * 0.99 * kPoliced) << demand << ": " << Describe(link.control());
  }
}

// A sender that starts far above a narrow link (2 MB/s into 335 kB/s behind a 250 ms queue, as a
// join does) fills the queue, which overflows. While the round trip shows that queue, what it
// dropped counts for nothing, even though the drain sends less than the link delivers: the
// estimate stays near the link's rate instead of climbing on the dropped bytes, and the queue is
// gone within 2 s, with and without random loss on top.
TEST(RateControlTest, WhatAnOverflowingQueueDropsIsNotDelivered) {
  constexpr int64_t kNarrow = 335'000;
  for (const double loss : {0.0, 0.01}) {
    ScriptedLink link;
    link.capacity = [](int64_t) { return kNarrow; };
    link.loss = loss;
    int64_t highest = 0;
    link.Run(2'000'000, [&](int64_t nowUs) {
      if (nowUs >= 500'000) {
        highest = std::max(highest, link.control().estimate);
      }
    });
    EXPECT_LE(highest, kNarrow * 5 / 4) << loss;
    link.ResetCounts();
    link.Run(6'000'000);
    EXPECT_LE(link.worstQueueUs, 3 * kTickUs) << loss;
    EXPECT_GE(link.deliveredBytes, kNarrow * 4 * 8 / 10) << loss;
  }
}

// A sender with little to send is paced at a high gain, so that its little goes at once. A sender
// that holds something back for the pace (a server skipping a tick whose update does not fit) is
// not short of data: its pace keeps the state's own gain while it holds, and the high gain comes
// back a round after it stops.
TEST(RateControlTest, ASenderHoldingBackForThePaceIsNotPacedAsAppLimited) {
  ScriptedLink wide;
  wide.capacity = [](int64_t) { return 100'000'000; };
  wide.demandPerTick = 45'000;
  wide.Run(4'000'000);
  ASSERT_TRUE(wide.control().appLimited) << Describe(wide.control());
  EXPECT_GT(wide.control().rate, 3 * wide.control().estimate) << Describe(wide.control());

  int64_t worstGainPercent = 0;
  wide.Run(6'000'000, [&](int64_t t) {
    RateControl_OnHeld(wide.mutableControl(), t);
    worstGainPercent =
        std::max(worstGainPercent, wide.control().rate * 100 / wide.control().estimate);
  });
  EXPECT_LE(worstGainPercent, 200) << Describe(wide.control());

  wide.Run(7'000'000);
  EXPECT_TRUE(wide.control().appLimited) << Describe(wide.control());
  EXPECT_GT(wide.control().rate, 3 * wide.control().estimate) << Describe(wide.control());
}

// The starting guess is no measure: once a queue shows that the link is narrower, it never comes
// back as the estimate (it did when the queue stopped showing within the estimate's window, and
// the drain then paced at three times the link).
TEST(RateControlTest, TheStartingGuessIsForgottenOnceAQueueShows) {
  constexpr int64_t kNarrow = 335'000;
  ScriptedLink link(2'000'000);
  link.capacity = [](int64_t) { return kNarrow; };
  bool left = false;
  int64_t highest = 0;
  link.Run(3'000'000, [&](int64_t) {
    left = left || link.control().state != RateState::Startup;
    if (left) {
      highest = std::max(highest, link.control().estimate);
    }
  });
  ASSERT_TRUE(left) << Describe(link.control());
  EXPECT_LE(highest, kNarrow * 3 / 2) << Describe(link.control());
}

// A blackout of 3 s is neither the link's rate nor its loss: the first reports after it ack
// datagrams whose acks the blackout held back, and a rate taken over that silence would be a few
// datagrams in 3 s. The estimate stays near the link's capacity through the second after it, the
// link carries nearly its capacity in that second, and no cap is taken from what the blackout
// dropped; with and without random loss on top.
TEST(RateControlTest, ABlackoutIsNotTakenForTheLinksRate) {
  constexpr int64_t kCapacity = 1'000'000;
  constexpr int64_t kDarkFromUs = 5'000'000;
  constexpr int64_t kDarkUntilUs = 8'000'000;
  for (const double loss : {0.0, 0.05}) {
    ScriptedLink link;
    link.loss = loss;
    link.capacity = [](int64_t) { return kCapacity; };
    link.dark = [](int64_t t) { return t >= kDarkFromUs && t < kDarkUntilUs; };
    link.Run(kDarkUntilUs);
    link.ResetCounts();
    int64_t lowest = INT64_MAX;
    link.Run(kDarkUntilUs + 1'000'000,
             [&](int64_t) { lowest = std::min(lowest, link.control().estimate); });
    const std::string state = Describe(link.control());
    EXPECT_GE(lowest, kCapacity / 2) << loss << ": " << state;
    EXPECT_GE(static_cast<double>(link.deliveredBytes), 0.8 * (1.0 - loss) * kCapacity)
        << loss << ": " << state;
    EXPECT_EQ(link.control().capBps, 0) << loss << ": " << state;
  }
}

TEST(RateControlTest, ThePaceStaysWithinItsBoundsAndTheBucketSpacesDatagrams) {
  RateSettings settings;
  RateControl_DefaultSettings(&settings);
  settings.minBytesPerSecond = 100'000;
  settings.maxBytesPerSecond = 200'000;
  settings.startBytesPerSecond = 10'000'000;
  auto control = std::make_unique<RateControl>();
  RateControl_Init(control.get(), &settings, 0);
  EXPECT_EQ(control->rate, 200'000);
  // The bucket starts with the floor (4,800 bytes): five datagrams go at once, the fifth leaving
  // it in debt, which is paid in 6 ms (1,200 bytes at 200 kB/s).
  int64_t now = 0;
  int32_t atOnce = 0;
  while (RateControl_NextSendUs(control.get(), now) == now) {
    RateControl_OnSent(control.get(), static_cast<uint16_t>(atOnce), kDatagram, now);
    ++atOnce;
  }
  EXPECT_EQ(atOnce, 5);
  EXPECT_EQ(RateControl_NextSendUs(control.get(), now), now + 6'000);
  // After an idle spell the bucket holds a tick at the pace, 6,666 bytes, and no more.
  now += 1'000'000;
  atOnce = 0;
  while (RateControl_NextSendUs(control.get(), now) == now) {
    RateControl_OnSent(control.get(), static_cast<uint16_t>(10 + atOnce), kDatagram, now);
    ++atOnce;
  }
  EXPECT_EQ(atOnce, 6);
  RateSettings bad = settings;
  bad.minBytesPerSecond = 300'000;  // above the maximum
  EXPECT_FALSE(RateSettings_Valid(&bad));
  EXPECT_TRUE(RateSettings_Valid(&settings));
  const std::string text = Describe(*control);
  EXPECT_EQ(text.rfind("startup 0.200 MB/s", 0), 0u) << text;
}

}  // namespace
