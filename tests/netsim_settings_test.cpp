#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tools/netsim/options.h"
#include "tools/netsim/settings.h"
#include "tools/netsim/simulator.h"

// The one mapping from options to the endpoints' settings, which every subcommand uses, and the
// configurations refused before anything runs.
namespace {

struct Mapped {
  DeliveryServerSettings server;
  DeliveryClientSettings client;
};

Mapped Map(const NetsimOptions& options) {
  Mapped mapped{};
  Netsim_ServerSettings(options, 8, &mapped.server);
  Netsim_ClientSettings(options, 3, &mapped.client);
  return mapped;
}

// Each delivery option, changed from its default, shows in the settings of the endpoint that
// honours it; the default options give something else there, so a flag that is accepted and then
// dropped fails its row.
TEST(NetsimSettingsTest, EveryDeliveryOptionReachesTheEndpoints) {
  struct Row {
    const char* option;
    std::function<void(NetsimOptions&)> set;
    std::function<bool(const Mapped&)> holds;
  };
  const Row rows[] = {
      {"--repair none", [](NetsimOptions& o) { o.repair = RepairMode::None; },
       [](const Mapped& m) {
         return !m.server.parity && !m.server.erasure && !m.server.nack && !m.client.nack;
       }},
      {"--repair parity", [](NetsimOptions& o) { o.repair = RepairMode::Parity; },
       [](const Mapped& m) {
         return m.server.parity && !m.server.erasure && !m.server.nack && !m.client.nack;
       }},
      {"--repair nack", [](NetsimOptions& o) { o.repair = RepairMode::Nack; },
       [](const Mapped& m) {
         return !m.server.parity && !m.server.erasure && m.server.nack && m.client.nack;
       }},
      {"--repair both", [](NetsimOptions& o) { o.repair = RepairMode::Both; },
       [](const Mapped& m) {
         return m.server.parity && !m.server.erasure && m.server.nack && m.client.nack;
       }},
      {"--repair erasure+nack", [](NetsimOptions& o) { o.repair = RepairMode::ErasureNack; },
       [](const Mapped& m) {
         return !m.server.parity && m.server.erasure && m.server.nack && m.client.nack;
       }},
      {"--parity-group 5", [](NetsimOptions& o) { o.parityGroup = 5; },
       [](const Mapped& m) { return m.server.parityGroup == 5; }},
      {"--ring 3", [](NetsimOptions& o) { o.ring = 3; },
       [](const Mapped& m) { return m.client.ringSize == 3; }},
      {"--datagram 900", [](NetsimOptions& o) { o.datagramBytes = 900; },
       [](const Mapped& m) {
         return m.server.maxDatagramBytes == 900 && m.client.maxDatagramBytes == 900;
       }},
      {"--max-update 200000", [](NetsimOptions& o) { o.maxUpdateBytes = 200'000; },
       [](const Mapped& m) {
         return m.server.maxUpdateBytes == 200'000 && m.client.maxUpdateBytes == 200'000;
       }},
      {"--nack-delay 12.5", [](NetsimOptions& o) { o.nackDelayMs = 12.5; },
       [](const Mapped& m) { return m.client.nackDelayUs == 12'500; }},
      {"--nack-newest-only", [](NetsimOptions& o) { o.nackSuperseded = false; },
       [](const Mapped& m) { return !m.client.nackSuperseded; }},
      {"--nack-copies 3", [](NetsimOptions& o) { o.nackCopies = 3; },
       [](const Mapped& m) { return m.server.nackCopies == 3; }},
      {"--slice-window 7", [](NetsimOptions& o) { o.sliceWindow = 7; },
       [](const Mapped& m) { return m.server.sliceWindow == 7; }},
      {"--slice-copies 2", [](NetsimOptions& o) { o.sliceCopies = 2; },
       [](const Mapped& m) { return m.server.sliceCopies == 2; }},
      {"--no-loss-reports", [](NetsimOptions& o) { o.lossReports = false; },
       [](const Mapped& m) { return !m.client.reportLost; }},
      {"--no-delta-ahead", [](NetsimOptions& o) { o.deltaAhead = false; },
       [](const Mapped& m) { return !m.server.deltaAhead; }},
      {"--tick-rate 60", [](NetsimOptions& o) { o.tickRate = 60; },
       [](const Mapped& m) { return m.client.reportIntervalUs == 1'000'000 / 60; }},
  };
  const Mapped defaults = Map(NetsimOptions{});
  for (const Row& row : rows) {
    NetsimOptions options;
    row.set(options);
    EXPECT_FALSE(row.holds(defaults)) << row.option << " holds with the defaults";
    EXPECT_TRUE(row.holds(Map(options))) << row.option << " does not reach the endpoints";
  }
  // The default repair is the erasure code alone: no parity, no NACK.
  EXPECT_TRUE(defaults.server.erasure);
  EXPECT_FALSE(defaults.server.parity || defaults.server.nack || defaults.client.nack);
  // The client's number gives its id and first sequence; the server's sequence comes from the seed.
  EXPECT_EQ(defaults.client.clientId, 3);
  NetsimOptions seeded;
  seeded.seed = 2;
  EXPECT_NE(Map(seeded).server.firstSequence, defaults.server.firstSequence);
}

// Milliseconds and seconds have a function each: the link's delays come in ms, the run in s.
TEST(NetsimSettingsTest, TheLinkTakesItsDelaysInMilliseconds) {
  NetsimOptions options;
  options.latencyMs = 40.5;
  options.jitterMs = 3;
  options.reorderMs = 7;
  options.queueMs = 100;
  options.bandwidth = 500'000;
  options.blackouts = {"2:1.5"};
  LinkSettings link{};
  std::vector<LinkBlackout> blackouts;
  std::string error;
  ASSERT_TRUE(Netsim_LinkSettings(options, &link, &blackouts, &error)) << error;
  EXPECT_EQ(link.latencyUs, 40'500);
  EXPECT_EQ(link.jitterUs, 3'000);
  EXPECT_EQ(link.reorderUs, 7'000);
  EXPECT_EQ(link.queueUs, 100'000);
  EXPECT_EQ(link.bandwidthBytesPerSecond, 500'000);
  ASSERT_EQ(link.blackoutCount, 1);
  EXPECT_EQ(link.blackouts[0].startUs, 2'000'000);
  EXPECT_EQ(link.blackouts[0].lengthUs, 1'500'000);
  EXPECT_EQ(Netsim_SecondsToUs(1.25), 1'250'000);
  EXPECT_EQ(Netsim_MsToUs(1.25), 1'250);
}

// A configuration that cannot work stops before the run, with a message that names its numbers.
TEST(NetsimSettingsTest, AConfigurationThatCannotWorkIsRefusedWithItsNumbers) {
  const WorldPreset* storm = World_FindPreset("storm");
  ASSERT_NE(storm, nullptr);
  const int64_t stormBytes = Netsim_FirstFullUpdateBytes(storm, 1);
  ASSERT_GT(stormBytes, (400 - UPDATE_HEADER_BYTES) * DELIVERY_MAX_FRAGMENTS);  // at 400 B

  struct Row {
    const char* what;
    std::function<void(NetsimOptions&)> set;
    std::vector<std::string> named;  // each in the message
  };
  const std::string storm_ = std::to_string(stormBytes);
  const Row rows[] = {
      {"an mtu below the datagram",
       [](NetsimOptions& o) { o.mtu = 1000; },
       {"--mtu 1000 is below --datagram 1200"}},
      {"an update larger than the largest taken",
       [](NetsimOptions& o) {
         o.world = "storm";
         o.maxUpdateBytes = 100'000;
       },
       {"first full update is " + storm_ + " bytes", "--max-update 100000",
        "--max-update " + storm_ + " or more"}},
      {"a datagram too small for the fragments",
       [](NetsimOptions& o) {
         o.world = "storm";
         o.datagramBytes = 400;
       },
       {"--datagram 400 leaves 346 bytes", "54-byte update header",
        "more than the " + std::to_string(DELIVERY_MAX_FRAGMENTS)}},
  };
  for (const Row& row : rows) {
    NetsimOptions options;
    options.clients = 1;
    options.seconds = 0.1;
    options.progress = false;
    row.set(options);
    SimResult result;
    std::string error;
    EXPECT_FALSE(Netsim_Simulate(options, &result, &error)) << row.what;
    for (const std::string& part : row.named) {
      EXPECT_NE(error.find(part), std::string::npos) << row.what << ": " << error;
    }
  }
  // At the edges they run: an mtu equal to the datagram, an update exactly as large as allowed.
  NetsimOptions options;
  options.mtu = options.datagramBytes;
  std::string error;
  EXPECT_TRUE(Netsim_CheckConfiguration(options, 0, &error)) << error;
  options.maxUpdateBytes = 50'000;
  EXPECT_TRUE(Netsim_CheckConfiguration(options, 50'000, &error)) << error;
  EXPECT_FALSE(Netsim_CheckConfiguration(options, 50'001, &error));
}

// What only the run can show is reported once, when it first happens: the arena grows, so that
// the full update after a blackout outgrows a --max-update the first one fitted.
TEST(NetsimSettingsTest, AnUpdateTooLargeDuringTheRunIsReportedTheFirstTime) {
  NetsimOptions options;
  options.world = "arena";
  options.maxUpdateBytes =
      static_cast<int32_t>(Netsim_FirstFullUpdateBytes(World_FindPreset("arena"), options.seed));
  options.clients = 1;
  options.seconds = 5;
  options.blackouts = {"1:3"};
  options.progress = false;
  SimResult result;
  std::string error;
  testing::internal::CaptureStderr();
  const bool ran = Netsim_Simulate(options, &result, &error);
  const std::string reported = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran) << error;
  const std::string line =
      "an update was not sent, larger than --max-update " + std::to_string(options.maxUpdateBytes);
  const size_t at = reported.find(line);
  EXPECT_NE(at, std::string::npos) << reported;
  EXPECT_EQ(reported.find(line, at + 1), std::string::npos) << "reported more than once";
  ASSERT_EQ(result.clients.size(), 1u);
  EXPECT_FALSE(result.clients[0].passed);
}

}  // namespace

// A queue cap is a bottleneck: after a long idle a burst leaves at the rate, one datagram at a
// time, and what would wait longer than --queue is dropped. A cap with no queue passes a tenth of
// a second's burst at once, a policer a fifth; neither holds anything back.
TEST(NetsimSettingsTest, ACapPassesABurstAsItsKindAllows) {
  constexpr int64_t kRate = 1'000'000;  // one byte a microsecond
  constexpr int32_t kBytes = 1'000;     // a datagram: 1 ms at the rate
  constexpr int32_t kSent = 300;
  constexpr int64_t kAtUs = 10'000'000;  // after ten idle seconds
  struct Row {
    const char* what;
    std::string narrow;
    double queueMs;
    int32_t atOnce;     // delivered the moment they were sent
    int32_t delivered;  // in all
  };
  const Row rows[] = {
      {"a queue of 100 ms", "", 100, 1, 101},
      {"no queue", "", 0, 100, 100},
      {"a policer", "1:1M:police", 100, 200, 200},
  };
  for (const Row& row : rows) {
    NetsimOptions options;
    options.latencyMs = 0;
    options.queueMs = row.queueMs;
    options.bandwidth = kRate;
    options.narrow = row.narrow;
    LinkSettings shared{};
    std::vector<LinkBlackout> blackouts;
    std::string error;
    ASSERT_TRUE(Netsim_LinkSettings(options, &shared, &blackouts, &error)) << error;
    const LinkSettings settings = Netsim_ClientLinkSettings(options, 0, shared);
    Link link;
    ASSERT_TRUE(Link_Init(&link, &settings, 1, 0, kSent, kBytes)) << row.what;
    const std::vector<uint8_t> datagram(kBytes, 0x5A);
    for (int32_t i = 0; i < kSent; ++i) {
      Link_Send(&link, kAtUs, datagram.data(), kBytes);
    }
    std::vector<uint8_t> out(kBytes);
    int32_t atOnce = 0;
    int32_t delivered = 0;
    int64_t lastUs = kAtUs;
    while (Link_InFlight(&link) > 0) {
      const int64_t dueUs = Link_NextDueUs(&link);
      ASSERT_EQ(Link_Receive(&link, dueUs, out.data(), kBytes), kBytes) << row.what;
      atOnce += dueUs == kAtUs ? 1 : 0;
      if (delivered > 0 && dueUs > kAtUs) {
        EXPECT_GE(dueUs - lastUs, 1'000) << row.what << ": faster than the rate";
      }
      lastUs = dueUs;
      ++delivered;
    }
    EXPECT_EQ(atOnce, row.atOnce) << row.what;
    EXPECT_EQ(delivered, row.delivered) << row.what;
    EXPECT_EQ(link.stats.droppedBandwidth, kSent - row.delivered) << row.what;
    Link_Free(&link);
  }
}

// --narrow N:RATE[:police]: what parses, what is refused, and the links it gives: the first N
// clients capped by a queue (as --bandwidth) or by a policer that queues nothing; the others keep
// the shared link.
TEST(NetsimSettingsTest, NarrowLinksParseAndCapOnlyTheFirstClients) {
  struct Row {
    const char* text;
    bool valid;
    int32_t clients;
    int64_t bytesPerSecond;
    LinkCap cap;
  };
  const Row rows[] = {
      {"", true, 0, 0, LinkCap::Queue},
      {"1:335k", true, 1, 335'000, LinkCap::Queue},
      {"2:335000:police", true, 2, 335'000, LinkCap::Police},
      {"12:2M", true, 12, 2'000'000, LinkCap::Queue},
      {"0:335k", false, 0, 0, LinkCap::Queue},
      {"1:0", false, 0, 0, LinkCap::Queue},
      {"1:", false, 0, 0, LinkCap::Queue},
      {":335k", false, 0, 0, LinkCap::Queue},
      {"1:335kb", false, 0, 0, LinkCap::Queue},
      {"1:335k:queue", false, 0, 0, LinkCap::Queue},
      {"1:335k:police:x", false, 0, 0, LinkCap::Queue},
      {"x:335k", false, 0, 0, LinkCap::Queue},
      {"1:99999999999999999999", false, 0, 0, LinkCap::Queue},
  };
  for (const Row& row : rows) {
    NetsimNarrow narrow{-1, -1, LinkCap::Queue};
    std::string error;
    EXPECT_EQ(Netsim_ParseNarrow(row.text, &narrow, &error), row.valid) << row.text;
    if (row.valid) {
      EXPECT_EQ(narrow.clients, row.clients) << row.text;
      EXPECT_EQ(narrow.bytesPerSecond, row.bytesPerSecond) << row.text;
      EXPECT_EQ(narrow.cap, row.cap) << row.text;
    } else {
      EXPECT_EQ(narrow.clients, -1) << row.text << ": left unchanged";
      EXPECT_NE(error.find(row.text), std::string::npos) << error;
    }
  }

  NetsimOptions options;
  options.clients = 3;
  options.bandwidth = 5'000'000;
  options.queueMs = 100;
  options.narrow = "2:335k:police";
  LinkSettings shared{};
  std::vector<LinkBlackout> blackouts;
  std::string error;
  ASSERT_TRUE(Netsim_LinkSettings(options, &shared, &blackouts, &error)) << error;
  const LinkSettings policed = Netsim_ClientLinkSettings(options, 1, shared);
  EXPECT_EQ(policed.bandwidthBytesPerSecond, 335'000);
  EXPECT_EQ(policed.queueUs, 0);  // a policer: nothing waits for tokens
  EXPECT_GT(policed.bucketBytes, 0);
  const LinkSettings wide = Netsim_ClientLinkSettings(options, 2, shared);
  EXPECT_EQ(wide.bandwidthBytesPerSecond, 5'000'000);
  EXPECT_EQ(wide.queueUs, 100'000);
  EXPECT_EQ(Netsim_ClientBandwidth(options, 0), 335'000);
  EXPECT_EQ(Netsim_ClientBandwidth(options, 2), 5'000'000);

  options.narrow = "4:335k";  // more than --clients
  EXPECT_FALSE(Netsim_LinkSettings(options, &shared, &blackouts, &error));
  EXPECT_NE(error.find("--clients is 3"), std::string::npos) << error;
}
