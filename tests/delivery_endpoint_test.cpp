#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/client.h>
#include <skelvin/delivery/server.h>
#include <skelvin/world/capture_apply.h>
#include "support/delivery_world.h"

namespace {

constexpr int64_t kTickUs = 33'333;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A server and clients joined by perfect links with no delay; `dropDown` and `dropUp` decide
// which datagrams are lost (client index, n-th datagram on that link).
class Harness {
 public:
  Harness(int32_t clients, int32_t bankSize, const DeliveryServerSettings& serverSettings,
          const DeliveryClientSettings& clientSettings, int32_t live = 12)
      : live_(live),
        bank_(static_cast<NetSnapshot*>(
            std::calloc(static_cast<size_t>(bankSize), sizeof(NetSnapshot)))) {
    delivery_world::Build(live_);
    EXPECT_TRUE(DeliveryServer_Init(&server, &serverSettings, bank_.get(), bankSize));
    EXPECT_TRUE(DeliveryWorkspace_Init(&workspace));
    this->clients.resize(static_cast<size_t>(clients));
    downCount_.assign(static_cast<size_t>(clients), 0);
    upCount_.assign(static_cast<size_t>(clients), 0);
    for (int32_t c = 0; c < clients; ++c) {
      EXPECT_EQ(DeliveryServer_AddClient(&server, now), c);
      DeliveryClientSettings settings = clientSettings;
      settings.clientId = static_cast<uint16_t>(c);
      this->clients[static_cast<size_t>(c)] = std::make_unique<DeliveryClient>();
      EXPECT_TRUE(DeliveryClient_Init(client(c), &settings));
    }
  }
  ~Harness() {
    for (auto& c : clients) {
      DeliveryClient_Free(c.get());
    }
    DeliveryWorkspace_Free(&workspace);
    DeliveryServer_Free(&server);
  }

  DeliveryClient* client(int32_t c) { return clients[static_cast<size_t>(c)].get(); }

  // One tick: the world changes, the server sends, the clients receive and report.
  void Step() {
    delivery_world::Step(tick, live_);
    DeliveryServer_Tick(&server, now, tick);
    FlushServer();
    FlushClients();
    for (size_t c = 0; c < clients.size(); ++c) {
      DeliveryClient_Expire(clients[c].get(), now);
    }
    ++tick;
    now += kTickUs;
  }

  void FlushServer() {
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    int32_t to = -1;
    while (const int32_t size =
               DeliveryServer_NextDatagram(&server, now, &to, bytes, sizeof bytes)) {
      const int32_t n = downCount_[static_cast<size_t>(to)]++;
      if (dropDown && dropDown(to, n)) {
        continue;
      }
      DeliveryClient_Receive(client(to), &workspace, now, bytes, size);
    }
  }

  void FlushClients() {
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    for (int32_t c = 0; c < static_cast<int32_t>(clients.size()); ++c) {
      while (const int32_t size =
                 DeliveryClient_NextDatagram(client(c), now, bytes, sizeof bytes)) {
        const int32_t n = upCount_[static_cast<size_t>(c)]++;
        if (dropUp && dropUp(c, n)) {
          continue;
        }
        DeliveryServer_Receive(&server, now, c, bytes, size);
      }
    }
    FlushServer();  // resends asked for
  }

  // The client holds the server's snapshot of its newest tick.
  ::testing::AssertionResult InSync(int32_t c) {
    const HeldSnapshot* held = DeliveryClient_Newest(client(c));
    if (held == nullptr) {
      return ::testing::AssertionFailure() << "client " << c << " holds nothing";
    }
    const HeldSnapshot* reference = DeliveryServer_FindReference(&server, held->tick);
    if (reference == nullptr) {
      return ::testing::AssertionFailure() << "no reference for tick " << held->tick;
    }
    char text[160] = "";
    if (!HeldSnapshot_Equal(held, reference, text, sizeof text)) {
      return ::testing::AssertionFailure()
             << "client " << c << " tick " << held->tick << ": " << text;
    }
    return ::testing::AssertionSuccess();
  }

  DeliveryServer server{};
  DeliveryWorkspace workspace{};
  std::vector<std::unique_ptr<DeliveryClient>> clients;
  std::function<bool(int32_t, int32_t)> dropDown;
  std::function<bool(int32_t, int32_t)> dropUp;
  int64_t now = 1'000'000;
  uint32_t tick = 0;

 private:
  int32_t live_;
  std::unique_ptr<NetSnapshot, FreeDeleter> bank_;
  std::vector<int32_t> downCount_;
  std::vector<int32_t> upCount_;
};

DeliveryServerSettings ServerSettings() {
  DeliveryServerSettings settings;
  DeliveryServer_DefaultSettings(&settings);
  settings.maxClients = 8;
  settings.firstSequence = 65'500;
  return settings;
}

DeliveryClientSettings ClientSettings() {
  DeliveryClientSettings settings;
  DeliveryClient_DefaultSettings(&settings);
  settings.firstSequence = 65'500;
  return settings;
}

TEST(DeliveryEndpointTest, FirstUpdateIsFullThenDeltasKeepEveryClientInSync) {
  Harness harness(3, 8, ServerSettings(), ClientSettings());
  for (int32_t i = 0; i < 40; ++i) {
    harness.Step();
    for (int32_t c = 0; c < 3; ++c) {
      ASSERT_TRUE(harness.InSync(c)) << "after tick " << harness.tick - 1;
    }
  }
  for (int32_t c = 0; c < 3; ++c) {
    const DeliveryClientStats& stats = harness.client(c)->stats;
    EXPECT_EQ(DeliveryClient_NewestTick(harness.client(c)), harness.tick - 1);
    EXPECT_EQ(stats.fullApplied, 1);
    EXPECT_EQ(stats.updatesApplied, 40);
    EXPECT_EQ(stats.hashMismatches, 0);
    EXPECT_EQ(harness.server.clients[c].stats.fullStarted, 1);
  }
  // All three clients share one pin and, every tick, one encode.
  EXPECT_EQ(harness.server.stats.pinsStarted, 1);
  EXPECT_EQ(harness.server.stats.lastTickEncodes, 1);
}

}  // namespace
