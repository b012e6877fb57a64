#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/client_internal.h>
#include <skelvin/delivery/server_internal.h>
#include <skelvin/world/capture_apply.h>
#include "support/delivery_world.h"

namespace {

constexpr int64_t kTickUs = 33'333;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A server and clients joined by perfect links with no delay; `dropDown` and `dropUp` decide
// which datagrams are lost (client index, n-th datagram on that link), and `upDelayTicks` holds
// every report back that many ticks (a long round trip).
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
    for (; !delayed_.empty() && delayed_.front().dueTick <= tick; delayed_.pop_front()) {
      const Delayed& d = delayed_.front();
      DeliveryServer_Receive(&server, now, d.client, d.bytes.data(),
                             static_cast<int32_t>(d.bytes.size()));
    }
    for (int32_t c = 0; c < static_cast<int32_t>(clients.size()); ++c) {
      while (const int32_t size =
                 DeliveryClient_NextDatagram(client(c), now, bytes, sizeof bytes)) {
        const int32_t n = upCount_[static_cast<size_t>(c)]++;
        if (dropUp && dropUp(c, n)) {
          continue;
        }
        if (upDelayTicks > 0) {
          delayed_.push_back({tick + upDelayTicks, c, std::vector<uint8_t>(bytes, bytes + size)});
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
  uint32_t upDelayTicks = 0;

 private:
  struct Delayed {
    uint32_t dueTick;
    int32_t client;
    std::vector<uint8_t> bytes;
  };
  std::deque<Delayed> delayed_;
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
  settings.paced = false;  // the harness hands every datagram over at once; pacing has its tests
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

// Erasure repair sized per client from the loss it measured and reported: two clients on one
// baseline share an encode, the one that loses every 8th datagram gets repair symbols and needs
// no resend (NACK off), the one on a perfect link gets none once it has measured; a fixed count
// goes to every client alike. The updates are of about 160 fragments, in two blocks.
TEST(DeliveryEndpointTest, ErasureRepairIsSizedForEachClientsMeasuredLoss) {
  struct Case {
    const char* what;
    int32_t fixed;  // erasureRepair
    bool lossyGetsMore;
  };
  for (const Case c : {Case{"by measured loss", 0, true}, Case{"a fixed count of 24", 24, false}}) {
    SCOPED_TRACE(c.what);
    DeliveryServerSettings server = ServerSettings();
    server.maxDatagramBytes = 300;  // updates of several fragments
    server.erasure = true;
    server.erasureRepair = c.fixed;
    DeliveryClientSettings client = ClientSettings();
    client.maxDatagramBytes = 300;
    Harness harness(2, 8, server, client, 40);
    harness.dropDown = [](int32_t to, int32_t n) { return to == 0 && n % 8 == 3; };
    for (int32_t i = 0; i < 30; ++i) {
      harness.Step();
    }
    // The last 60 ticks, after both clients have measured their loss.
    int64_t before[2];
    for (int32_t k = 0; k < 2; ++k) {
      before[k] = harness.server.clients[k].stats.parityFragmentsSent;
    }
    for (int32_t i = 0; i < 60; ++i) {
      harness.Step();
    }
    const ServerClient& lossy = harness.server.clients[0];
    const ServerClient& clean = harness.server.clients[1];
    EXPECT_NEAR(lossy.loss / 65536.0, 0.125, 0.03);
    EXPECT_EQ(clean.loss, 0);
    const int64_t lossyRepair = lossy.stats.parityFragmentsSent - before[0];
    const int64_t cleanRepair = clean.stats.parityFragmentsSent - before[1];
    EXPECT_GT(lossyRepair, 60);
    if (c.lossyGetsMore) {
      EXPECT_EQ(cleanRepair, 0);
    } else {
      EXPECT_EQ(cleanRepair, lossyRepair);
    }
    EXPECT_EQ(lossy.stats.resentFragments, 0);
    EXPECT_GT(harness.client(0)->stats.fragmentsRebuilt, 0);
    EXPECT_EQ(harness.server.stats.lastTickEncodes, 1);
    for (int32_t k = 0; k < 2; ++k) {
      EXPECT_TRUE(harness.InSync(k));
      EXPECT_GE(harness.client(k)->stats.updatesApplied, 85) << k;
    }
  }
}

// With erasure repair a full update goes in erasure blocks: every slice once, then two repair
// symbols a block. Slices lost within that repair are rebuilt from the symbols in the tick they
// went; more lost in a block than its repair makes up for, and the client's report names them,
// which the server answers with a count of fresh symbols of that block. No slice goes twice.
TEST(DeliveryEndpointTest, AFullUpdateInErasureBlocksIsRebuiltFromRepairSymbols) {
  DeliveryServerSettings serverSettings = ServerSettings();
  serverSettings.maxDatagramBytes = 300;  // a full update of several blocks
  serverSettings.erasure = true;
  serverSettings.erasureRepair = 2;
  serverSettings.sliceWindow = 1024;  // the whole update in the first tick
  DeliveryClientSettings clientSettings = ClientSettings();
  clientSettings.maxDatagramBytes = 300;
  struct Case {
    const char* what;
    int32_t perBlock;  // slices lost of block 1 (its first ones), or of every block
    bool everyBlock;   //
    bool lastSlice;    // the short last slice lost too
    bool lastSymbol;   // the last repair symbol of the first tick lost too
    int32_t ticks;     // until the full update is applied
    bool counted;      // the server answered a count
  };
  const Case cases[] = {
      {"the short last slice", 0, false, true, false, 1, false},
      {"two of one block", 2, false, false, false, 1, false},
      {"a slice and a repair symbol of its block", 1, false, false, true, 1, false},
      {"five of one block, more than its repair", 5, false, false, false, 2, true},
      {"three of every block", 3, true, false, false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness harness(1, 8, serverSettings, clientSettings, 200);
    int32_t slices = 0;
    int32_t blocks = 0;
    int32_t dropped = 0;
    harness.dropDown = [&](int32_t, int32_t n) {
      if (harness.tick != 0) {
        return false;
      }
      const ServerUpdate& update = harness.server.pins[harness.server.clients[0].pin].update;
      slices = update.fragmentCount;
      blocks = update.blocks;
      // Slice i is in block i % blocks; the symbols follow the slices, a block after another.
      const bool lost =
          (n < slices && n / blocks < c.perBlock && (c.everyBlock || n % blocks == 1)) ||
          (c.lastSlice && n == slices - 1) || (c.lastSymbol && n == slices + 2 * blocks - 1);
      dropped += lost ? 1 : 0;
      return lost;
    };
    int32_t ticks = 0;
    while (harness.client(0)->stats.fullApplied == 0 && ticks < 10) {
      harness.Step();
      ++ticks;
    }
    ASSERT_GT(blocks, 1);
    ASSERT_GT(slices, 128);
    const DeliveryServerClientStats& sent = harness.server.clients[0].stats;
    const DeliveryClientStats& taken = harness.client(0)->stats;
    EXPECT_EQ(taken.fullApplied, 1);
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_TRUE(harness.InSync(0));
    EXPECT_EQ(taken.fragmentsRebuilt, dropped - (c.lastSymbol ? 1 : 0));
    EXPECT_EQ(sent.slicesFastResent, 0);
    EXPECT_EQ(sent.slicesTimeoutResent, 0);
    EXPECT_EQ(sent.sliceCountsTimedOut, 0);
    EXPECT_EQ(sent.sliceCountsAnswered > 0, c.counted);
    // Every slice went once; the rest were repair symbols, two a block and the answers.
    EXPECT_EQ(sent.slicesSent, slices + sent.sliceSymbolsSent);
    EXPECT_EQ(sent.sliceSymbolsSent > 2 * blocks, c.counted);
  }
}

// A NACK of an erasure-coded update asks for a count and is answered with fresh repair symbols:
// one symbol a block cannot make up for runs of three losses, the client asks, and the symbols
// that come back (encoded as they go, past the one held) rebuild what was lost, until every
// update is whole and checks.
TEST(DeliveryEndpointTest, ANackCountIsAnsweredWithFreshRepairSymbols) {
  DeliveryServerSettings server = ServerSettings();
  server.maxDatagramBytes = 300;
  server.erasure = true;
  server.erasureRepair = 1;
  server.nack = true;
  DeliveryClientSettings client = ClientSettings();
  client.maxDatagramBytes = 300;
  client.nack = true;
  Harness harness(1, 16, server, client, 40);
  harness.dropDown = [](int32_t, int32_t n) { return n % 50 < 3; };
  for (int32_t i = 0; i < 30; ++i) {
    harness.Step();
  }
  const DeliveryServerClientStats& sent = harness.server.clients[0].stats;
  const DeliveryClientStats& got = harness.client(0)->stats;
  const int64_t resent = sent.resentFragments;
  const int64_t rebuilt = got.fragmentsRebuilt;
  const int64_t whole = got.updatesWhole;
  const int64_t updates = sent.updatesSent;
  for (int32_t i = 0; i < 60; ++i) {
    harness.Step();
  }
  EXPECT_GT(sent.resentFragments - resent, 60);
  EXPECT_GT(got.fragmentsRebuilt - rebuilt, sent.resentFragments - resent);
  // Every update but those still being asked for at the end: a first ask waits out the spread of
  // an update's arrivals, 200 ms while no update has come whole by itself, and the answer a tick.
  EXPECT_GE(got.updatesWhole - whole, sent.updatesSent - updates - 12);
  EXPECT_EQ(got.updateChecksumFailed, 0);
  EXPECT_TRUE(harness.InSync(0));
}

// The bank holds 4 ticks. A client whose reports stop for longer keeps its last snapshot, which
// leaves the bank: the server then sends a full update, and the client is in sync again.
TEST(DeliveryEndpointTest, ABaselineThatAgesOutOfTheBankIsReplacedByAFullUpdate) {
  Harness harness(2, 4, ServerSettings(), ClientSettings());
  for (int32_t i = 0; i < 6; ++i) {
    harness.Step();
  }
  ASSERT_TRUE(harness.InSync(0));
  // Deltas are written against the newest tick the client reported: the previous one.
  EXPECT_EQ(harness.server.clients[0].lastBaseline, harness.tick - 2);
  bool silent = true;
  harness.dropUp = [&](int32_t c, int32_t) { return c == 0 && silent; };
  for (int32_t i = 0; i < 6; ++i) {
    harness.Step();
  }
  // Client 0 still gets updates against the snapshot it last reported, while the bank has it.
  EXPECT_EQ(harness.server.clients[0].stats.fullStarted, 2);
  silent = false;
  for (int32_t i = 0; i < 6; ++i) {
    harness.Step();
  }
  for (int32_t c = 0; c < 2; ++c) {
    EXPECT_TRUE(harness.InSync(c));
    EXPECT_EQ(DeliveryClient_NewestTick(harness.client(c)), harness.tick - 1) << c;
  }
  EXPECT_EQ(harness.client(0)->stats.fullApplied, 2);
  EXPECT_EQ(harness.client(1)->stats.fullApplied, 1);
  EXPECT_EQ(harness.client(0)->stats.hashMismatches, 0);
}

// The ring a client keeps for updates of a baseline age: the age, the snapshot being taken, 2
// ticks and an eighth of the age, within ringSize .. ringCap; settings out of that order are
// refused.
TEST(DeliveryRingTest, TheRingIsSizedFromTheBaselineAgeWithinItsBounds) {
  struct Case {
    uint32_t age;
    int32_t ringSize, ringCap, kept;
  };
  for (const Case& c :
       {Case{0, 8, 48, 8}, Case{4, 8, 48, 8}, Case{5, 1, 48, 8}, Case{12, 8, 48, 16},
        Case{31, 8, 48, 37}, Case{39, 8, 48, 46}, Case{41, 8, 48, 48}, Case{40, 8, 48, 48},
        Case{300, 8, 48, 48}, Case{300, 1, 1, 1},
        Case{UINT32_MAX, 8, CLIENT_MAX_RING, CLIENT_MAX_RING}}) {
    EXPECT_EQ(ClientRing_For(c.age, c.ringSize, c.ringCap), c.kept)
        << "age " << c.age << ", ring " << c.ringSize << " .. " << c.ringCap;
  }
  struct Bounds {
    int32_t ringSize, ringCap;
    bool taken;
  };
  for (const Bounds& b :
       {Bounds{8, 48, true}, Bounds{1, 1, true}, Bounds{CLIENT_MAX_RING, CLIENT_MAX_RING, true},
        Bounds{0, 48, false}, Bounds{9, 8, false}, Bounds{8, CLIENT_MAX_RING + 1, false}}) {
    DeliveryClientSettings settings = ClientSettings();
    settings.ringSize = b.ringSize;
    settings.ringCap = b.ringCap;
    settings.capacity = HeldCapacity{64, 16, 64};  // small: up to CLIENT_MAX_RING + 1 of them
    DeliveryClient client{};
    EXPECT_EQ(DeliveryClient_Init(&client, &settings), b.taken)
        << "ring " << b.ringSize << " .. " << b.ringCap;
    DeliveryClient_Free(&client);
  }
}

// Reports that take 12 ticks to reach the server: each update is written against a snapshot
// about 13 ticks old by the time it arrives. The ring of 8 grows to what that age needs, and
// every update is applied; with the cap below the need, the ring stays at the cap, updates whose
// baseline it gave up are dropped and counted, and the client still applies updates against the
// snapshots it keeps, each in sync, about ringCap of them a round trip.
TEST(DeliveryRingTest, TheRingGrowsWithTheRoundTripAndPastItsCapStillKeepsApplyingInSync) {
  constexpr uint32_t kDelay = 12;
  constexpr int32_t kTicks = 120;
  struct Case {
    int32_t ringCap;
    bool pastCap;
  };
  for (const Case& c : {Case{48, false}, Case{10, true}}) {
    DeliveryClientSettings settings = ClientSettings();
    settings.ringCap = c.ringCap;
    Harness harness(1, 64, ServerSettings(), settings);
    harness.upDelayTicks = kDelay;
    int64_t appliedLastHalf = 0;
    for (int32_t i = 0; i < kTicks; ++i) {
      const int64_t before = harness.client(0)->stats.updatesApplied;
      harness.Step();
      ASSERT_TRUE(harness.InSync(0)) << "cap " << c.ringCap << ", after tick " << harness.tick - 1;
      if (i >= kTicks / 2) {
        appliedLastHalf += harness.client(0)->stats.updatesApplied - before;
      }
    }
    const DeliveryClient& client = *harness.client(0);
    const DeliveryClientStats& stats = client.stats;
    const std::string which = "cap " + std::to_string(c.ringCap);
    EXPECT_EQ(stats.hashMismatches, 0) << which;
    EXPECT_EQ(stats.fullApplied, 1) << which;
    // Past the cap: about ringCap updates a round trip of kDelay + 1 ticks (three quarters of it
    // at least); otherwise every one.
    const int64_t least =
        c.pastCap ? 3 * c.ringCap * (kTicks / 2) / (4 * (kDelay + 1)) : kTicks / 2;
    EXPECT_GE(appliedLastHalf, least) << which;
    if (!c.pastCap) {
      EXPECT_EQ(client.ringInUse, ClientRing_For(kDelay + 1, 8, c.ringCap)) << which;
      EXPECT_EQ(stats.baselineMissing, 0) << which;
      EXPECT_EQ(stats.ringShort, 0) << which;
      EXPECT_EQ(stats.updatesApplied, kTicks) << which;
    } else {
      EXPECT_EQ(client.ringInUse, c.ringCap) << which;
      EXPECT_GT(stats.ringShort, 0) << which;
      EXPECT_GT(stats.baselineMissing, 0) << which;
      EXPECT_LT(stats.updatesApplied, kTicks) << which;
    }
  }
}

// The fullest world: every wall, sector and sprite slot live and every field at its full width.
// Its full update comes close to the largest the codec can write, far beyond the driver's update
// buffer, and the default limits still carry it: fragments, reassembly and the pin.
TEST(DeliveryEndpointTest, TheLargestUpdateIsDeliveredWithTheDefaultLimits) {
  Harness harness(1, 8, ServerSettings(), ClientSettings(), 1);
  const auto fill = [](auto& records) { std::memset(&records, 0x5A, sizeof records); };
  fill(gameWalls);
  fill(gameSectors);
  fill(gameSprites);
  fill(gameActors);
  fill(gameSpriteExts);
  fill(gameSpriteSmooths);
  wallCount = MAXWALLS - 1;
  sectorCount = MAXSECTORS - 1;
  spriteCount = MAXNETACTORS;
  int32_t ticks = 0;
  while (harness.client(0)->stats.fullApplied == 0 && ticks < 30) {
    harness.Step();
    ++ticks;
  }
  ASSERT_EQ(harness.client(0)->stats.fullApplied, 1) << "after " << ticks << " ticks";
  EXPECT_TRUE(harness.InSync(0));
  const int64_t fullBytes = harness.server.pins[0].update.size;
  EXPECT_GT(fullBytes, Delivery_UpdateBytesBound() * 9 / 10);
  EXPECT_LE(fullBytes, Delivery_UpdateBytesBound());
  EXPECT_EQ(harness.server.stats.tooLarge, 0);
}

// A full update of many slices, with a third of the datagrams lost both ways: the selective
// repeat gets it through, with one pin and one encode, and the pin goes once the client holds a
// newer snapshot from the bank.
TEST(DeliveryEndpointTest, AFullUpdateGetsThroughHeavyLoss) {
  DeliveryServerSettings serverSettings = ServerSettings();
  serverSettings.maxDatagramBytes = 300;  // many slices even for this small world
  DeliveryClientSettings clientSettings = ClientSettings();
  clientSettings.maxDatagramBytes = 300;
  Harness harness(1, 8, serverSettings, clientSettings, 200);
  std::mt19937 random(11);
  harness.dropDown = [&](int32_t, int32_t) { return random() % 3 == 0; };
  harness.dropUp = [&](int32_t, int32_t) { return random() % 3 == 0; };
  int32_t ticks = 0;
  while (harness.client(0)->stats.fullApplied == 0 && ticks < 60) {
    harness.Step();
    ++ticks;
  }
  ASSERT_EQ(harness.client(0)->stats.fullApplied, 1) << "after " << ticks << " ticks";
  EXPECT_TRUE(harness.InSync(0));
  const DeliveryServerClientStats& stats = harness.server.clients[0].stats;
  EXPECT_EQ(stats.fullStarted, 1);
  EXPECT_GT(stats.slicesSent, 100);  // resent slices among them
  EXPECT_EQ(harness.server.stats.pinsStarted, 1);
  harness.dropDown = nullptr;
  harness.dropUp = nullptr;
  for (int32_t i = 0; i < 5; ++i) {
    harness.Step();
  }
  EXPECT_TRUE(harness.InSync(0));
  EXPECT_EQ(harness.server.clients[0].pin, -1);
  EXPECT_EQ(harness.server.pins[0].users, 0);
}

// The client acknowledges the first half of a full update's slices, then hears nothing for longer
// than it waits for a slice (its reports still reach the server, which never goes silent). It
// keeps what it has, the server goes on with the same transfer when the link comes back, and the
// half that was acknowledged never goes again.
TEST(DeliveryEndpointTest, AFullUpdateSurvivesABlackoutLongerThanTheClientWaitsForASlice) {
  const DeliveryClientSettings clientSettings = ClientSettings();
  Harness harness(1, 8, ServerSettings(), clientSettings, 200);
  const auto deafTicks = static_cast<uint32_t>(clientSettings.abandonUs / kTickUs + 4);
  int32_t slices = 0;
  harness.dropDown = [&](int32_t, int32_t n) {
    if (harness.tick == 0) {
      slices = harness.server.pins[harness.server.clients[0].pin].update.fragmentCount;
      return n >= slices / 2;
    }
    return harness.tick <= deafTicks;
  };
  const ServerClient& atServer = harness.server.clients[0];
  harness.Step();
  ASSERT_GE(slices, 8);
  const auto acked = [&](int32_t i) {
    return ((atServer.sliceAcked[i / 64] >> (i % 64)) & 1) != 0;
  };
  for (int32_t i = 0; i < slices; ++i) {
    ASSERT_EQ(acked(i), i < slices / 2) << i;
  }
  while (harness.tick <= deafTicks) {
    harness.Step();
  }
  EXPECT_GT(atServer.stats.slicesTimeoutResent, 0);  // the second half went again, and was lost
  int32_t ticks = 0;
  while (harness.client(0)->stats.fullApplied == 0 && ticks < 30) {
    harness.Step();
    ++ticks;
  }
  ASSERT_EQ(harness.client(0)->stats.fullApplied, 1) << "after " << ticks << " ticks";
  EXPECT_LE(ticks, 10);
  harness.Step();
  EXPECT_TRUE(harness.InSync(0));
  EXPECT_EQ(harness.client(0)->stats.updatesAbandoned, 0);
  EXPECT_EQ(atServer.stats.fullStarted, 1);
  for (int32_t i = 0; i < slices / 2; ++i) {
    EXPECT_EQ(atServer.sliceSends[i], 1) << i;
  }
}

// Slices of a first full update are lost on the way. The client names them lost in the tick
// after (once the delta from the full update's target, sent while it is on its way, arrives, and
// has given the client the spread of one update's arrivals), the server sends each again at once,
// sliceCopies times, and the client applies the full update and the delta that waited for it:
// two ticks after the first, it holds the current tick. No slice waits for the retry time.
TEST(DeliveryEndpointTest, LostSlicesAreNamedAndSentAgainAtOnce) {
  const DeliveryServerSettings serverSettings = ServerSettings();
  const DeliveryClientSettings clientSettings = ClientSettings();
  struct Case {
    const char* what;
    std::vector<int32_t> lost;  // datagrams of the first tick, which are the slices in order
  };
  const Case cases[] = {
      {"one in the middle", {7}}, {"two", {2, 5}}, {"the first", {0}}, {"the last", {-1}}};
  for (const Case& c : cases) {
    Harness harness(1, 8, serverSettings, clientSettings, 200);
    std::vector<int32_t> lost = c.lost;
    harness.dropDown = [&](int32_t, int32_t n) {
      if (harness.tick != 0) {
        return false;
      }
      const int32_t slices =
          harness.server.pins[harness.server.clients[0].pin].update.fragmentCount;
      for (const int32_t i : lost) {
        if (n == (i < 0 ? slices + i : i)) {
          return true;
        }
      }
      return false;
    };
    harness.Step();
    EXPECT_EQ(harness.client(0)->stats.fullApplied, 0) << c.what;
    harness.Step();
    const DeliveryServerClientStats& sent = harness.server.clients[0].stats;
    const DeliveryClientStats& taken = harness.client(0)->stats;
    EXPECT_EQ(taken.fullApplied, 1) << c.what;
    EXPECT_EQ(taken.aheadApplied, 1) << c.what;
    EXPECT_EQ(DeliveryClient_NewestTick(harness.client(0)), 1u) << c.what;
    EXPECT_TRUE(harness.InSync(0)) << c.what;
    EXPECT_EQ(sent.slicesFastResent, static_cast<int64_t>(lost.size())) << c.what;
    EXPECT_EQ(sent.slicesTimeoutResent, 0) << c.what;
    EXPECT_EQ(sent.slicesSent, harness.server.pins[0].update.fragmentCount +
                                   serverSettings.sliceCopies * static_cast<int64_t>(lost.size()))
        << c.what;
    EXPECT_GE(taken.lossReports, 1) << c.what;
    // Once the server hears of it, the pin goes: a bank snapshot is the client's baseline.
    harness.Step();
    harness.Step();
    EXPECT_TRUE(harness.InSync(0)) << c.what;
    EXPECT_EQ(harness.server.clients[0].pin, -1) << c.what;
  }
}

// The client's side of it, with times chosen: a whole update whose fragments arrived over 40 ms
// sets the reordering window (40 ms and an eighth, and 1 ms); a slice of a full update missing
// below slices that arrived is named lost only once that window has passed since they arrived,
// in a report and the one after it. A report before then acknowledges every slice that arrived.
TEST(DeliveryEndpointTest, AMissingSliceIsNamedLostOnlyAfterTheReorderingWindow) {
  DeliveryClientSettings settings = ClientSettings();
  settings.reportIntervalUs = 1'000'000;
  DeliveryClient client{};
  DeliveryWorkspace workspace{};
  ASSERT_TRUE(DeliveryClient_Init(&client, &settings));
  ASSERT_TRUE(DeliveryWorkspace_Init(&workspace));
  uint16_t sequence = 100;
  auto deliver = [&](uint32_t tick, uint8_t flags, int32_t count, int32_t index, int64_t atUs) {
    constexpr int32_t kFragmentBytes = 100;
    UpdateFragmentHeader fragment{};
    fragment.tick = tick;
    fragment.baseline = DELIVERY_NO_TICK;
    fragment.updateSize = static_cast<uint32_t>(count * kFragmentBytes);
    fragment.fragmentIndex = static_cast<uint16_t>(index);
    fragment.fragmentCount = static_cast<uint16_t>(count);
    fragment.fragmentSize = kFragmentBytes;
    fragment.flags = flags;
    const DatagramHeader header{DATAGRAM_UPDATE, sequence++, 0, 0};
    const std::vector<uint8_t> payload(kFragmentBytes, static_cast<uint8_t>(index));
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    const int32_t size = Datagram_WriteUpdateFragment(bytes, sizeof bytes, &header, &fragment,
                                                      payload.data(), kFragmentBytes);
    ASSERT_GT(size, 0);
    ASSERT_EQ(DeliveryClient_Receive(&client, &workspace, atUs, bytes, size), DELIVERY_ACCEPTED);
  };
  auto report = [&](int64_t atUs, ReportBody* body) {
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    const int32_t size = DeliveryClient_NextDatagram(&client, atUs, bytes, sizeof bytes);
    if (size == 0) {
      return false;
    }
    DatagramHeader header;
    const DatagramLimits limits{DELIVERY_DATAGRAM_BYTES, DELIVERY_MAX_UPDATE_BYTES, 4096};
    EXPECT_EQ(Datagram_ReadHeader(bytes, size, &limits, &header), DELIVERY_ACCEPTED);
    EXPECT_EQ(Datagram_ReadReport(bytes, size, body), DELIVERY_ACCEPTED);
    return true;
  };
  ReportBody body{};
  ASSERT_TRUE(report(0, &body));  // the first report announces the client
  const int64_t arrivals[] = {0, 10'000, 20'000, 40'000};
  for (int32_t i = 0; i < 4; ++i) {
    deliver(1, 0, 4, i, arrivals[i]);  // whole (its bytes do not parse; that does not matter)
  }
  for (const int32_t i : {0, 1, 3, 4, 5, 6, 7, 8, 9}) {  // slice 2 missing, the rest at 100 ms
    deliver(5, UPDATE_FLAG_FULL, 10, i, 100'000);
  }
  const int64_t window = 40'000 + 5'000 + 1'000;
  EXPECT_EQ(DeliveryClient_NextWakeUs(&client), 100'000 + window);
  client.lastReportUs = INT64_MIN;  // a report now, as if one were due
  ASSERT_TRUE(report(120'000, &body));
  EXPECT_EQ(body.flags, 0);
  ASSERT_EQ(body.blockCount, 1);
  EXPECT_EQ(body.blocks[0].first, 2);
  EXPECT_EQ(body.blocks[0].bitCount, 8);  // slices 2 .. 9: all that arrived
  EXPECT_FALSE(FragmentBlock_Has(&body.blocks[0], 0));
  EXPECT_FALSE(report(100'000 + window - 1, &body));
  for (int32_t again = 0; again < 2; ++again) {  // named, and named again in the next report
    ASSERT_TRUE(report(100'000 + window + again * settings.reportGapUs, &body)) << again;
    EXPECT_EQ(body.flags, REPORT_FLAG_SLICES_LOST) << again;
    ASSERT_EQ(body.blockCount, 1);
    EXPECT_EQ(body.blocks[0].first, 2);
    EXPECT_FALSE(FragmentBlock_Has(&body.blocks[0], 0));
    EXPECT_TRUE(FragmentBlock_Has(&body.blocks[0], 1));
  }
  EXPECT_EQ(DeliveryClient_NextWakeUs(&client), 100'000 + window + 4'000 + 1'000'000);
  DeliveryWorkspace_Free(&workspace);
  DeliveryClient_Free(&client);
}

// When the client gives an update up (Expire), with times chosen; abandonUs is 1 s. A full
// update half here at 0 s is kept through a link that brings nothing, and through a caller that
// runs the timers late, before it hands over what arrived meanwhile: the rest makes it whole.
// It is given up once other datagrams arrived for 1 s after its latest slice (the server went on
// without it). Any other update is given up 1 s after its first fragment, whatever came since.
TEST(DeliveryEndpointTest, AnUpdateIsGivenUpOnlyAsStated) {
  struct Arrival {
    uint32_t tick, baseline;
    int32_t first, end;  // fragments [first, end) of 10, all at atUs
    int64_t atUs;
  };
  struct Case {
    const char* what;
    std::vector<Arrival> before;  // what arrived before the timers run
    int64_t expireUs;
    bool givenUp;
    std::vector<Arrival> after;  // handed over after the timers ran
    bool whole;                  // the first update became whole
  };
  constexpr uint32_t kFull = DELIVERY_NO_TICK;
  const Case cases[] = {
      {"full: nothing came for 2 s",
       {{5, kFull, 0, 5, 0}},
       2'000'000,
       false,
       {{5, kFull, 5, 10, 2'000'000}},
       true},
      {"full: the timers ran late",
       {{5, kFull, 0, 5, 0}},
       2'000'000,
       false,
       {{5, kFull, 5, 10, 100'000}},
       true},
      {"full: another update came 0.9 s after its last slice",
       {{5, kFull, 0, 3, 0}, {5, kFull, 3, 5, 100'000}, {7, 6, 0, 1, 1'000'000}},
       1'999'999,
       false,
       {{5, kFull, 5, 10, 1'999'999}},
       true},
      {"full: another update came 1 s after its last slice",
       {{5, kFull, 0, 5, 0}, {7, 6, 0, 1, 1'000'000}},
       1'000'000,
       true,
       {{5, kFull, 5, 10, 1'000'000}},
       false},
      {"delta: 1 s after its first fragment",
       {{5, 4, 0, 5, 0}},
       1'000'000,
       true,
       {{5, 4, 5, 10, 1'000'000}},
       false},
      {"delta: just before", {{5, 4, 0, 5, 0}}, 999'999, false, {{5, 4, 5, 10, 999'999}}, true},
  };
  const DeliveryClientSettings settings = ClientSettings();
  for (const Case& c : cases) {
    DeliveryClient client{};
    DeliveryWorkspace workspace{};
    ASSERT_TRUE(DeliveryClient_Init(&client, &settings));
    ASSERT_TRUE(DeliveryWorkspace_Init(&workspace));
    uint16_t sequence = 100;
    auto deliver = [&](const Arrival& a) {
      constexpr int32_t kFragmentBytes = 100;
      for (int32_t i = a.first; i < a.end; ++i) {
        UpdateFragmentHeader fragment{};
        fragment.tick = a.tick;
        fragment.baseline = a.baseline;
        fragment.updateSize = 10 * kFragmentBytes;
        fragment.fragmentIndex = static_cast<uint16_t>(i);
        fragment.fragmentCount = 10;
        fragment.fragmentSize = kFragmentBytes;
        fragment.flags = a.baseline == kFull ? UPDATE_FLAG_FULL : 0;
        const DatagramHeader header{DATAGRAM_UPDATE, sequence++, 0, 0};
        const std::vector<uint8_t> payload(kFragmentBytes, static_cast<uint8_t>(i));
        uint8_t bytes[DATAGRAM_MAX_BYTES];
        const int32_t size = Datagram_WriteUpdateFragment(bytes, sizeof bytes, &header, &fragment,
                                                          payload.data(), kFragmentBytes);
        ASSERT_GT(size, 0);
        // Whole updates do not parse (their bytes are made up): that does not matter here.
        ASSERT_EQ(DeliveryClient_Receive(&client, &workspace, a.atUs, bytes, size),
                  DELIVERY_ACCEPTED)
            << c.what << ": " << a.tick << "/" << i;
      }
    };
    for (const Arrival& a : c.before) {
      deliver(a);
    }
    const int64_t wholeBefore = client.stats.updatesWhole;
    DeliveryClient_Expire(&client, c.expireUs);
    EXPECT_EQ(client.stats.updatesAbandoned, c.givenUp ? 1 : 0) << c.what;
    for (const Arrival& a : c.after) {
      deliver(a);
    }
    EXPECT_EQ(client.stats.updatesWhole - wholeBefore, c.whole ? 1 : 0) << c.what;
    DeliveryWorkspace_Free(&workspace);
    DeliveryClient_Free(&client);
  }
}

// The client's reports while it hears nothing: the usual interval before anything arrived and
// in a short quiet; every silentReportUs once the quiet passes silenceUs (a blackout), so that
// the server hears of the path's return from the first report through; back to the interval
// after CLIENT_SILENT_REPORTS_US (a server that is gone) and once the server is heard again.
TEST(DeliveryEndpointTest, AClientReportsMoreOftenThroughASilence) {
  const DeliveryClientSettings settings = ClientSettings();
  DeliveryClient client{};
  DeliveryWorkspace workspace{};
  ASSERT_TRUE(DeliveryClient_Init(&client, &settings));
  ASSERT_TRUE(DeliveryWorkspace_Init(&workspace));
  uint16_t sequence = 100;
  auto hear = [&](int64_t atUs) {
    UpdateFragmentHeader fragment{};
    fragment.tick = sequence;
    fragment.baseline = DELIVERY_NO_TICK;
    fragment.updateSize = 200;
    fragment.fragmentCount = 2;
    fragment.fragmentSize = 100;
    const DatagramHeader header{DATAGRAM_UPDATE, sequence++, 0, 0};
    const uint8_t payload[100] = {};
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    const int32_t size =
        Datagram_WriteUpdateFragment(bytes, sizeof bytes, &header, &fragment, payload, 100);
    ASSERT_EQ(DeliveryClient_Receive(&client, &workspace, atUs, bytes, size), DELIVERY_ACCEPTED);
  };
  const int64_t interval = settings.reportIntervalUs;
  const int64_t silent = settings.silentReportUs;
  ASSERT_LT(silent, interval);
  struct Step {
    const char* what;
    int64_t heardUs;   // a datagram arrives then, -1: none
    int64_t reportUs;  // a report goes then
    int64_t wakeUs;    // the next report is due then
  };
  const int64_t quiet = settings.silenceUs;
  const Step steps[] = {
      {"nothing heard yet", -1, 0, interval},
      {"a short quiet", 1'000, 100'000, 100'000 + interval},
      {"just within the silence", -1, 1'000 + quiet, 1'000 + quiet + interval},
      {"a silence", -1, 1'000 + quiet + interval, 1'000 + quiet + interval + silent},
      {"the silence goes on", -1, 1'000 + quiet + interval + silent,
       1'000 + quiet + interval + 2 * silent},
      {"a silence too long", -1, 1'000 + CLIENT_SILENT_REPORTS_US + 1,
       1'000 + CLIENT_SILENT_REPORTS_US + 1 + interval},
      {"heard again", 20'000'000, 20'000'000 + interval, 20'000'000 + 2 * interval},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.heardUs >= 0) {
      hear(step.heardUs);
    }
    uint8_t out[DATAGRAM_MAX_BYTES];
    ASSERT_GT(DeliveryClient_NextDatagram(&client, step.reportUs, out, sizeof out), 0);
    EXPECT_EQ(DeliveryClient_NextWakeUs(&client), step.wakeUs);
  }
  DeliveryWorkspace_Free(&workspace);
  DeliveryClient_Free(&client);
  DeliveryClientSettings tooOften = settings;
  tooOften.silentReportUs = settings.reportGapUs - 1;
  EXPECT_FALSE(DeliveryClient_Init(&client, &tooOften));
}

TEST(DeliveryEndpointTest, ClientsOnOneBaselineShareAnEncodeAndEachBaselineCostsOne) {
  Harness harness(6, 8, ServerSettings(), ClientSettings());
  for (int32_t i = 0; i < 4; ++i) {
    harness.Step();
  }
  EXPECT_EQ(harness.server.stats.lastTickEncodes, 1);
  // Clients 4 and 5 lose their reports for a while: they stay on older baselines.
  bool lose = true;
  harness.dropUp = [&](int32_t c, int32_t) { return c >= 4 && lose; };
  harness.Step();
  harness.Step();
  lose = false;
  harness.dropUp = [&](int32_t c, int32_t) { return c == 5 && lose; };
  harness.Step();
  EXPECT_EQ(harness.server.stats.lastTickEncodes, 2);
  const int64_t encodes = harness.server.stats.encodes;
  harness.Step();
  EXPECT_EQ(harness.server.stats.encodes - encodes, 1);
  for (int32_t c = 0; c < 6; ++c) {
    EXPECT_TRUE(harness.InSync(c)) << c;
  }
}

TEST(DeliveryEndpointTest, FullTablesRefuseOrShareAsStated) {
  DeliveryServerSettings settings = ServerSettings();
  settings.maxClients = 2;
  settings.pinnedTargets = 1;
  settings.joinTicks = 0;  // every full update would want a pin of its own tick
  Harness harness(2, 8, settings, ClientSettings());
  EXPECT_EQ(DeliveryServer_AddClient(&harness.server, 0), -1);  // the client table is full
  // Client 0 hears nothing for a while, so its full update keeps the only pin.
  bool deaf = true;
  harness.dropDown = [&](int32_t c, int32_t) { return c == 0 && deaf; };
  harness.Step();
  harness.Step();
  // Client 1 leaves and a new one takes its slot: its full update finds the pin in use and
  // joins it, the target being newer than anything the new client holds.
  DeliveryServer_RemoveClient(&harness.server, 1);
  ASSERT_EQ(DeliveryServer_AddClient(&harness.server, harness.now), 1);
  DeliveryClient_Free(harness.client(1));
  DeliveryClientSettings fresh = ClientSettings();
  fresh.clientId = 1;
  ASSERT_TRUE(DeliveryClient_Init(harness.client(1), &fresh));
  harness.Step();
  EXPECT_EQ(harness.server.stats.pinsFullJoins, 1);
  EXPECT_EQ(harness.server.pins[0].users, 2);
  deaf = false;
  for (int32_t i = 0; i < 6; ++i) {
    harness.Step();
  }
  EXPECT_TRUE(harness.InSync(0));
  EXPECT_TRUE(harness.InSync(1));
  EXPECT_EQ(harness.server.stats.pinsStarted, 1);
}

FullUpdateState FullUpdateOf(const DeliveryServer& server, int32_t client) {
  DeliveryServerClientFigures figures{};
  EXPECT_TRUE(DeliveryServer_ClientFigures(&server, client, &figures));
  return figures.fullUpdate;
}

// A client's first update through each of its states, tick step by tick step, and what the
// tools read of it: the encode it takes, its figures, and its counts once it has left.
TEST(DeliveryEndpointTest, AFullUpdateGoesThroughItsNamedStates) {
  Harness harness(1, 8, ServerSettings(), ClientSettings());
  DeliveryServer& server = harness.server;
  std::vector<FullUpdateState> seen{FullUpdateOf(server, 0)};
  auto see = [&] { seen.push_back(FullUpdateOf(server, 0)); };
  delivery_world::Step(harness.tick, 12);
  DeliveryServer_Capture(&server, harness.tick);
  DeliveryServer_Plan(&server, harness.now);
  see();
  EXPECT_EQ(DeliveryServer_JobCount(&server), 1);
  EXPECT_EQ(DeliveryServer_ClientJob(&server, 0), 0);
  DeliveryServer_Encode(&server, 0);
  see();  // encoded, but no slice marked to go before the queueing step
  DeliveryServer_Queue(&server, harness.now);
  see();
  harness.FlushServer();
  see();
  harness.FlushClients();  // its report acknowledges every slice
  see();
  ++harness.tick;
  harness.now += kTickUs;
  harness.Step();  // against the pinned target, which is also in the bank
  see();
  harness.Step();  // against a newer snapshot of the bank: the pin goes
  see();
  using S = FullUpdateState;
  const std::vector<S> expected{S::None,    S::Encoding,   S::Encoding,   S::Sending,
                                S::AllSent, S::DonePinned, S::DonePinned, S::None};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], expected[i]) << "step " << i << ": " << FullUpdateState_Name(seen[i])
                                    << ", expected " << FullUpdateState_Name(expected[i]);
  }
  ASSERT_TRUE(harness.InSync(0));
  EXPECT_EQ(server.pins[0].users, 0);
  // The client's side: a snapshot for every tick, each in a place of its ring.
  DeliveryClientFigures clientFigures{};
  DeliveryClient_Figures(harness.client(0), &clientFigures);
  EXPECT_EQ(clientFigures.appliedCount, harness.tick);
  EXPECT_TRUE(clientFigures.rttMeasured);
  std::set<uint32_t> held;
  for (int32_t i = 0; const HeldSnapshot* h = DeliveryClient_Held(harness.client(0), i); ++i) {
    held.insert(h->tick);
  }
  EXPECT_EQ(held, (std::set<uint32_t>{0, 1, 2, DELIVERY_NO_TICK}));

  DeliveryServerClientFigures figures{};
  ASSERT_TRUE(DeliveryServer_ClientFigures(&server, 0, &figures));
  EXPECT_TRUE(figures.connected);
  EXPECT_EQ(figures.newest, harness.tick - 1);
  EXPECT_EQ(figures.lastTarget, harness.tick - 1);
  EXPECT_EQ(figures.lastBaseline, harness.tick - 2);
  EXPECT_TRUE(figures.rttMeasured);
  const int64_t sent = DeliveryServer_ClientStats(&server, 0)->bytesSent;
  EXPECT_GT(sent, 0);
  // A slot left keeps its latest client's counts, until it is taken again.
  DeliveryServer_RemoveClient(&server, 0);
  harness.Step();
  ASSERT_TRUE(DeliveryServer_ClientFigures(&server, 0, &figures));
  EXPECT_FALSE(figures.connected);
  EXPECT_EQ(figures.fullUpdate, S::None);
  EXPECT_EQ(DeliveryServer_ClientStats(&server, 0)->bytesSent, sent);
  EXPECT_EQ(DeliveryServer_ClientJob(&server, 0), -1);
  ASSERT_EQ(DeliveryServer_AddClient(&server, harness.now), 0);
  EXPECT_EQ(DeliveryServer_ClientStats(&server, 0)->bytesSent, 0);
  for (const int32_t slot : {-1, ServerSettings().maxClients}) {
    EXPECT_EQ(DeliveryServer_ClientStats(&server, slot), nullptr) << slot;
    EXPECT_FALSE(DeliveryServer_ClientFigures(&server, slot, &figures)) << slot;
    EXPECT_EQ(DeliveryServer_ClientJob(&server, slot), -1) << slot;
  }
  // Every state has a name of its own.
  std::set<std::string> names;
  for (int32_t i = 0; i < FULL_UPDATE_STATE_COUNT; ++i) {
    names.insert(FullUpdateState_Name(static_cast<FullUpdateState>(i)));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(FULL_UPDATE_STATE_COUNT));
  EXPECT_STREQ(FullUpdateState_Name(static_cast<FullUpdateState>(FULL_UPDATE_STATE_COUNT)), "?");
}

// With the only pin held by a client that hears nothing, a client whose reported baseline aged out
// of the bank, and who holds a snapshot newer than the pinned target, waits for a pin; it waits
// no longer once it holds a baseline again, and both end in sync.
TEST(DeliveryEndpointTest, AClientWaitsForAPinWhileEveryPinIsHeldForAnOlderTarget) {
  DeliveryServerSettings settings = ServerSettings();
  settings.maxClients = 2;
  settings.pinnedTargets = 1;
  Harness harness(2, 8, settings, ClientSettings());
  bool deaf = true;
  harness.dropDown = [&](int32_t c, int32_t) { return c == 0 && deaf; };
  bool mute = false;
  harness.dropUp = [&](int32_t c, int32_t) { return c == 1 && mute; };
  for (int32_t i = 0; i < 4; ++i) {
    harness.Step();
  }
  ASSERT_TRUE(harness.InSync(1));
  EXPECT_EQ(FullUpdateOf(harness.server, 0), FullUpdateState::AllSent);
  EXPECT_EQ(FullUpdateOf(harness.server, 1), FullUpdateState::None);
  mute = true;  // what client 1 reports holding ages out of the bank of 8
  for (int32_t i = 0; i < 10; ++i) {
    harness.Step();
  }
  EXPECT_EQ(FullUpdateOf(harness.server, 1), FullUpdateState::WaitingForPin);
  EXPECT_GT(harness.server.stats.pinWaits, 0);
  deaf = false;
  mute = false;
  for (int32_t i = 0; i < 12; ++i) {
    harness.Step();
  }
  for (int32_t c = 0; c < 2; ++c) {
    EXPECT_TRUE(harness.InSync(c)) << c;
    EXPECT_EQ(FullUpdateOf(harness.server, c), FullUpdateState::None)
        << c << ": " << FullUpdateState_Name(FullUpdateOf(harness.server, c));
  }
  // It never needed a full update after all: the deltas sent while what it reported was still in
  // the bank reached it, and its reports name one of those again.
  EXPECT_EQ(harness.server.clients[1].stats.fullStarted, 1);
}

// Endpoints made on the heap: refused settings give none, and Destroy takes none. A new client
// holds nothing: every place of its ring is empty, and none past it is given.
TEST(DeliveryEndpointTest, CreateRefusesBadSettingsAndDestroyTakesNone) {
  NetSnapshot* bank = static_cast<NetSnapshot*>(std::calloc(4, sizeof(NetSnapshot)));
  std::unique_ptr<NetSnapshot, FreeDeleter> owned(bank);
  DeliveryServerSettings settings = ServerSettings();
  DeliveryServer* server = DeliveryServer_Create(&settings, bank, 4);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(DeliveryServer_Settings(server)->maxClients, settings.maxClients);
  EXPECT_EQ(DeliveryServer_AddClient(server, 0), 0);
  DeliveryServer_Destroy(server);
  EXPECT_EQ(DeliveryServer_Create(&settings, bank, 1), nullptr);  // a bank of one
  settings.sendQueue = 0;
  EXPECT_EQ(DeliveryServer_Create(&settings, bank, 4), nullptr);
  DeliveryServer_Destroy(nullptr);

  DeliveryClientSettings clientSettings = ClientSettings();
  clientSettings.ringSize = 3;
  clientSettings.maxDatagramBytes = 600;
  DeliveryClient* client = DeliveryClient_Create(&clientSettings);
  ASSERT_NE(client, nullptr);
  DeliveryClientFigures figures{};
  DeliveryClient_Figures(client, &figures);
  EXPECT_EQ(figures.ringInUse, 3);
  EXPECT_EQ(figures.appliedCount, 0);
  EXPECT_FALSE(figures.rttMeasured);
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_NE(DeliveryClient_Held(client, i), nullptr) << i;
    EXPECT_EQ(DeliveryClient_Held(client, i)->tick, DELIVERY_NO_TICK) << i;
  }
  EXPECT_EQ(DeliveryClient_Held(client, 3), nullptr);
  EXPECT_EQ(DeliveryClient_Held(client, -1), nullptr);
  EXPECT_EQ(DeliveryClient_Limits(client)->maxDatagramBytes, 600);
  EXPECT_EQ(DeliveryClient_Stats(client)->updatesApplied, 0);
  DeliveryClient_Destroy(client);
  clientSettings.ringSize = clientSettings.ringCap + 1;
  EXPECT_EQ(DeliveryClient_Create(&clientSettings), nullptr);
  DeliveryClient_Destroy(nullptr);
}

// Two ticks lose their first fragment and nothing asks for them at once: the client's next
// report asks for both. Each copy of a resend takes a place in the client's send queue; a full
// queue refuses the rest. The copies that went out each carry the fragment.
TEST(DeliveryEndpointTest, AFullSendQueueRefusesFurtherResends) {
  struct Case {
    int32_t copies, queue;
    int32_t queued, refused;
  };
  for (const Case& c : {Case{1, 1, 1, 1}, Case{2, 3, 3, 1}, Case{2, 4, 4, 0}}) {
    DeliveryServerSettings settings = ServerSettings();
    settings.maxDatagramBytes = 300;
    settings.nack = true;
    settings.nackCopies = c.copies;
    settings.sendQueue = c.queue;
    DeliveryClientSettings asking = ClientSettings();
    asking.maxDatagramBytes = 300;
    asking.nack = true;
    asking.nackDelayUs = 1;
    asking.reportGapUs = 1;
    Harness harness(1, 8, settings, asking, 200);
    for (int32_t i = 0; i < 3; ++i) {
      harness.Step();
    }
    ASSERT_TRUE(harness.InSync(0));
    bool dropNext = false;
    harness.dropDown = [&](int32_t, int32_t) { return std::exchange(dropNext, false); };
    bool reports = false;
    harness.dropUp = [&](int32_t, int32_t) { return !reports; };
    for (int32_t i = 0; i < 2; ++i) {
      dropNext = true;
      delivery_world::Step(harness.tick, 200);
      DeliveryServer_Tick(&harness.server, harness.now, harness.tick);
      harness.FlushServer();
      ++harness.tick;
    }
    harness.dropDown = nullptr;
    reports = true;
    harness.now += 1000;
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    const int32_t size =
        DeliveryClient_NextDatagram(harness.client(0), harness.now, bytes, sizeof bytes);
    ASSERT_GT(size, 0);
    EXPECT_EQ(bytes[REPORT_AT_BLOCK_COUNT], 2);
    EXPECT_EQ(DeliveryServer_Receive(&harness.server, harness.now, 0, bytes, size),
              DELIVERY_ACCEPTED);
    const ServerClient& server = harness.server.clients[0];
    EXPECT_EQ(server.queueRing.count, c.queued) << c.copies << " copies, queue " << c.queue;
    EXPECT_EQ(server.stats.resendsRefused, c.refused) << c.copies << " copies, queue " << c.queue;
    harness.FlushServer();
    EXPECT_EQ(server.stats.resentFragments, c.queued) << c.copies << " copies, queue " << c.queue;
  }
}

// Datagrams that are malformed, truncated, for another client or repeated are dropped, counted
// by reason, and change nothing the endpoints hold.
TEST(DeliveryEndpointTest, BadDatagramsAreCountedAndChangeNothing) {
  Harness harness(2, 8, ServerSettings(), ClientSettings());
  for (int32_t i = 0; i < 3; ++i) {
    harness.Step();
  }
  // A valid report of client 1, sent to client 0's slot; and a valid update fragment.
  uint8_t report[DATAGRAM_MAX_BYTES];
  harness.client(1)->lastReportUs = INT64_MIN;
  const int32_t reportSize =
      DeliveryClient_NextDatagram(harness.client(1), harness.now, report, sizeof report);
  ASSERT_GT(reportSize, 0);
  delivery_world::Step(harness.tick, 12);
  DeliveryServer_Tick(&harness.server, harness.now, harness.tick);
  uint8_t fragment[DATAGRAM_MAX_BYTES];
  int32_t to = -1;
  const int32_t fragmentSize =
      DeliveryServer_NextDatagram(&harness.server, harness.now, &to, fragment, sizeof fragment);
  ASSERT_GT(fragmentSize, 0);

  const ServerClient before = harness.server.clients[0];
  const uint32_t newestBefore = DeliveryClient_NewestTick(harness.client(to));
  const SequenceWindow windowBefore = harness.client(to)->received;
  struct Case {
    std::vector<uint8_t> bytes;
    bool toServer;
    int32_t expected;
  };
  std::vector<Case> cases;
  cases.push_back({std::vector<uint8_t>(report, report + reportSize), true, DROP_CLIENT_ID});
  cases.push_back({std::vector<uint8_t>(fragment, fragment + fragmentSize), true, DROP_KIND});
  cases.push_back({std::vector<uint8_t>(report, report + reportSize), false, DROP_KIND});
  std::vector<uint8_t> flipped(fragment, fragment + fragmentSize);
  flipped[fragmentSize / 2] ^= 4;
  cases.push_back({flipped, false, DROP_CHECKSUM});
  cases.push_back({std::vector<uint8_t>(fragment, fragment + 10), false, DROP_TOO_SHORT});
  cases.push_back({std::vector<uint8_t>(1201, 0), false, DROP_TOO_LONG});
  cases.push_back({std::vector<uint8_t>(100, 0xAB), true, DROP_PROTOCOL});
  for (const Case& c : cases) {
    const int32_t result =
        c.toServer ? DeliveryServer_Receive(&harness.server, harness.now, 0, c.bytes.data(),
                                            static_cast<int32_t>(c.bytes.size()))
                   : DeliveryClient_Receive(harness.client(to), &harness.workspace, harness.now,
                                            c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(result, c.expected) << Delivery_DropName(c.expected);
  }
  EXPECT_EQ(DeliveryServer_Receive(&harness.server, harness.now, 7, report, reportSize),
            DROP_NOT_CONNECTED);
  const ServerClient& after = harness.server.clients[0];
  EXPECT_EQ(after.stats.drops[DROP_CLIENT_ID], 1);
  EXPECT_EQ(after.stats.drops[DROP_KIND], 1);
  EXPECT_EQ(after.stats.drops[DROP_PROTOCOL], 1);
  EXPECT_EQ(after.stats.datagramsReceived, before.stats.datagramsReceived);
  EXPECT_EQ(after.reportSequence, before.reportSequence);
  EXPECT_EQ(after.lastHeardUs, before.lastHeardUs);
  EXPECT_EQ(DeliveryClient_NewestTick(harness.client(to)), newestBefore);
  EXPECT_EQ(std::memcmp(&harness.client(to)->received, &windowBefore, sizeof windowBefore), 0);
  // The fragment itself is taken once; the same datagram again is a duplicate.
  EXPECT_EQ(DeliveryClient_Receive(harness.client(to), &harness.workspace, harness.now, fragment,
                                   fragmentSize),
            DELIVERY_ACCEPTED);
  EXPECT_EQ(DeliveryClient_Receive(harness.client(to), &harness.workspace, harness.now, fragment,
                                   fragmentSize),
            DROP_DUPLICATE_SEQUENCE);
}

// A paced server and one client on a link without delay or loss, driven as the tools drive it:
// after each tick the server sends whenever its pace allows, up to the next tick.
class PacedLink {
 public:
  static constexpr int32_t kBank = 40;  // longer than a stall and an update at the pace

  PacedLink(int64_t bytesPerSecond, int64_t maxWaitUs, int32_t live)
      : bank_(static_cast<NetSnapshot*>(std::calloc(kBank, sizeof(NetSnapshot)))) {
    delivery_world::Build(live);
    live_ = live;
    DeliveryServerSettings settings = ServerSettings();
    settings.paced = true;
    settings.parity = true;
    settings.parityGroup = 4;
    settings.nack = true;
    settings.maxDatagramBytes = 400;
    settings.maxWaitUs = maxWaitUs;
    // A fixed pace: the minimum and the maximum are the same.
    settings.rate.minBytesPerSecond = bytesPerSecond;
    settings.rate.maxBytesPerSecond = bytesPerSecond;
    settings.rate.burstFloorBytes = 400;
    EXPECT_TRUE(DeliveryServer_Init(&server, &settings, bank_.get(), kBank));
    EXPECT_EQ(DeliveryServer_AddClient(&server, now), 0);
    DeliveryClientSettings clientSettings = ClientSettings();
    clientSettings.maxDatagramBytes = 400;
    clientSettings.nack = true;
    EXPECT_TRUE(DeliveryClient_Init(&client, &clientSettings));
    EXPECT_TRUE(DeliveryWorkspace_Init(&workspace));
  }
  ~PacedLink() {
    DeliveryClient_Free(&client);
    DeliveryWorkspace_Free(&workspace);
    DeliveryServer_Free(&server);
  }

  // One tick; `sending` false: the server sends nothing in this interval (a stalled sender).
  void Step(bool sending = true) {
    delivery_world::Step(tick, live_);
    DeliveryServer_Tick(&server, now, tick);
    const int64_t until = now + kTickUs;
    for (int64_t at = now; sending && at < until;) {
      uint8_t bytes[DATAGRAM_MAX_BYTES];
      int32_t to = -1;
      if (const int32_t size = DeliveryServer_NextDatagram(&server, at, &to, bytes, sizeof bytes)) {
        bytesSent += size;
        DeliveryClient_Receive(&client, &workspace, at, bytes, size);
        continue;
      }
      const int64_t next = DeliveryServer_NextSendUs(&server, at);
      if (next <= at) {
        break;
      }
      at = next;
    }
    now = until;
    uint8_t report[DATAGRAM_MAX_BYTES];
    while (const int32_t size = DeliveryClient_NextDatagram(&client, now, report, sizeof report)) {
      DeliveryServer_Receive(&server, now, 0, report, size);
    }
    ++tick;
  }

  const DeliveryServerClientStats& stats() const { return server.clients[0].stats; }

  DeliveryServer server{};
  DeliveryClient client{};
  DeliveryWorkspace workspace{};
  int64_t now = 1'000'000;
  uint32_t tick = 0;
  int64_t bytesSent = 0;

 private:
  std::unique_ptr<NetSnapshot, FreeDeleter> bank_;
  int32_t live_;
};

// A pace of 200 kB/s where an update of this world (about 42 kB, and its parity) takes six ticks
// or more: the ticks that do not fit are skipped, each update that goes is whole and rebuilds the
// server's snapshot, the client keeps up at what the pace carries, and the server never sends
// faster than its pace.
TEST(DeliveryPacedTest, ATickThatDoesNotFitThePaceIsSkippedAndANewerOneGoesLater) {
  constexpr int64_t kPace = 200'000;
  constexpr int32_t kTicks = 150;
  PacedLink link(kPace, 250'000, 200);
  for (int32_t i = 0; i < kTicks; ++i) {
    link.Step();
  }
  const DeliveryServerClientStats& stats = link.stats();
  EXPECT_EQ(stats.fullCompleted, 1);
  ASSERT_GT(stats.updatesSent, 10);
  EXPECT_GT(stats.ticksSkipped, 4 * stats.updatesSent);
  EXPECT_EQ(stats.fragmentsExpired, 0);
  const double seconds = kTicks * kTickUs / 1e6;
  // The first burst is the bucket's floor; the last datagram may leave it in debt.
  EXPECT_LE(static_cast<double>(link.bytesSent), kPace * seconds + 2 * 400.0);
  EXPECT_GE(static_cast<double>(link.bytesSent), 0.9 * kPace * seconds);
  const HeldSnapshot* held = DeliveryClient_Newest(&link.client);
  ASSERT_NE(held, nullptr);
  const HeldSnapshot* reference = DeliveryServer_FindReference(&link.server, held->tick);
  ASSERT_NE(reference, nullptr);
  EXPECT_TRUE(HeldSnapshot_Equal(held, reference, nullptr, 0));
  EXPECT_GE(link.client.stats.updatesApplied, stats.updatesSent);  // every one, and the full
  // Fresh: at most two updates' time at the pace behind, and a tick.
  const double wirePerUpdate = static_cast<double>(stats.bytesSent - stats.slicesSent * 400) /
                               static_cast<double>(stats.updatesSent);
  const double ticksPerUpdate = wirePerUpdate / (kPace * kTickUs / 1e6);
  EXPECT_LE(static_cast<double>(link.tick - 1 - held->tick), 2 * ticksPerUpdate + 1);
}

// Repair goes before data. A bound shorter than an update's time at the pace with its parity
// but not without: updates go without parity. A sender that stalls past the bound: what waited
// is not sent afterwards, and the updates after it arrive.
TEST(DeliveryPacedTest, RepairGoesFirstAndNothingIsSentPastItsBound) {
  {
    PacedLink link(200'000, 230'000, 200);
    for (int32_t i = 0; i < 90; ++i) {
      link.Step();
    }
    EXPECT_GT(link.stats().parityDropped, 0);
    EXPECT_GT(link.stats().updatesSent, 5);
    EXPECT_EQ(link.stats().parityFragmentsSent, 0);
    EXPECT_GE(link.client.stats.updatesApplied, link.stats().updatesSent);
  }
  {
    PacedLink link(200'000, 50'000, 200);
    for (int32_t i = 0; i < 60; ++i) {
      link.Step();
    }
    const uint32_t before = DeliveryClient_NewestTick(&link.client);
    ASSERT_NE(before, DELIVERY_NO_TICK);
    for (int32_t i = 0; i < 12; ++i) {
      link.Step(false);
    }
    for (int32_t i = 0; i < 30; ++i) {
      link.Step();
    }
    EXPECT_GT(link.stats().fragmentsExpired, 0);
    EXPECT_GT(DeliveryClient_NewestTick(&link.client), before + 12);
  }
}
}  // namespace

// A datagram that arrives but is of no use (a parity fragment of an update already whole, the
// rest of an update rebuilt from its parity) is still acknowledged: the server's rate control
// takes every sequence the acks leave out for one the link lost.
TEST(DeliveryEndpointTest, ADatagramOfNoUseIsStillAcknowledged) {
  DeliveryServerSettings serverSettings = ServerSettings();
  serverSettings.parity = true;
  Harness harness(1, 8, serverSettings, ClientSettings(), 4'000);
  const DeliveryClient* client = harness.client(0);
  // A perfect link: every sequence arrives, so after each tick the newest sent and the 32 before
  // it are all acknowledged, those of no use among them (the last parity fragment of an update is
  // the newest, and arrives when the update is whole).
  for (int32_t i = 0; i < 20; ++i) {
    harness.Step();
    uint16_t ack = 0;
    uint32_t bits = 0;
    SequenceWindow_Acks(&client->received, &ack, &bits);
    EXPECT_EQ(ack, static_cast<uint16_t>(harness.server.clients[0].nextSequence - 1))
        << "tick " << i;
    EXPECT_EQ(bits, 0xFFFF'FFFFu) << "tick " << i;
  }
  EXPECT_TRUE(harness.InSync(0));
  EXPECT_GT(client->stats.drops[DROP_ALREADY_WHOLE], 0);
}
