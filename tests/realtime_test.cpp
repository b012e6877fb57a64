#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include <skelvin/delivery/endpoint.h>

#include "tools/netsim/realtime_client.h"
#include "tools/netsim/realtime_pool.h"
#include "tools/netsim/realtime_server.h"
#include "tools/netsim/world_gen.h"

// The real-time loops on loopback sockets: a server and clients in one process, over lossy links,
// for a few seconds of real time. Bounded: the server stops by its time bound, the clients leave
// before it.

namespace {

// A thread that read a round's number and was put aside until the next round began, one with
// more jobs, claims nothing of it: a bare counter would hand it an index of the new round that
// another thread also takes, and count that job twice.
TEST(RealtimePool, AClaimForAnEndedRoundGetsNothing) {
  PoolClaims claims;
  const uint32_t first = PoolClaims_Begin(&claims);
  for (int32_t j = 0; j < 4; ++j) {
    EXPECT_EQ(PoolClaims_Take(&claims, first, 4), j);
  }
  EXPECT_EQ(PoolClaims_Take(&claims, first, 4), -1);
  const uint32_t second = PoolClaims_Begin(&claims);
  EXPECT_NE(second, first);
  EXPECT_EQ(PoolClaims_Take(&claims, first, 40), -1);
  for (int32_t j = 0; j < 40; ++j) {
    EXPECT_EQ(PoolClaims_Take(&claims, second, 40), j);
  }
  EXPECT_EQ(PoolClaims_Take(&claims, second, 40), -1);
  EXPECT_EQ(PoolClaims_Take(&claims, PoolClaims_Begin(&claims), 0), -1);
}

// Rounds of few jobs and of many, one after another, on more threads than a loaded machine gives
// them at once: every job runs once a round, none runs beyond the round's count, and none is
// still running when Run returns.
TEST(RealtimePool, EveryJobRunsOnceARoundAndNoneAfterIt) {
  constexpr int32_t kThreads = 8;
  constexpr int32_t kRounds = 4'000;
  constexpr int32_t kCounts[] = {2, 40, 5, 64, 3};
  constexpr int32_t kMost = 64;
  RealtimePool pool(kThreads);
  ASSERT_EQ(pool.threads(), kThreads);
  std::vector<std::atomic<int32_t>> runs(kMost);
  std::atomic<int32_t> running{0};
  int64_t wrong = 0;
  int64_t after = 0;
  for (int32_t r = 0; r < kRounds; ++r) {
    const int32_t count = kCounts[r % std::size(kCounts)];
    for (std::atomic<int32_t>& run : runs) {
      run.store(0, std::memory_order_relaxed);
    }
    pool.Run(count, [&](int32_t j) {
      running.fetch_add(1);
      runs[static_cast<size_t>(j)].fetch_add(1);
      running.fetch_sub(1);
    });
    after += running.load() != 0;
    for (int32_t j = 0; j < kMost; ++j) {
      wrong += runs[static_cast<size_t>(j)].load() != (j < count ? 1 : 0);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(after, 0);
}

LinkSettings LossyLink() {
  LinkSettings link{};
  link.loss = 0.05;
  link.latencyUs = 5'000;
  link.jitterUs = 2'000;
  link.duplicate = 0.05;
  link.reorder = 0.05;
  link.reorderUs = 4'000;
  return link;
}

RealtimeServerConfig ServerConfig(int32_t clients) {
  RealtimeServerConfig config;
  const WorldPreset* preset = World_FindPreset("arena");
  EXPECT_NE(preset, nullptr);
  config.world = preset->settings;
  config.scenario = preset->scenario;
  DeliveryServer_DefaultSettings(&config.delivery);
  config.delivery.maxClients = clients;
  config.delivery.parity = true;
  config.delivery.nack = true;
  Gate_DefaultSettings(&config.gate);
  config.gate.maxClients = clients;
  EXPECT_TRUE(GateKey_Generate(&config.key));
  EXPECT_TRUE(GateIdentity_Generate(&config.identity));
  config.link = LossyLink();
  config.threads = 2;
  config.runUs = 3'000'000;
  return config;
}

RealtimeClientConfig ClientConfig(const UdpAddress& server, int32_t c) {
  RealtimeClientConfig config;
  config.server = server;
  DeliveryClient_DefaultSettings(&config.delivery);
  config.delivery.nack = true;
  HandshakeClient_DefaultSettings(&config.handshake);
  config.link = LossyLink();
  config.seed = 7;
  config.stream = 100 + static_cast<uint64_t>(c);
  config.leaveUs = 2'500'000;
  return config;
}

// Runs the server to its time bound with the clients on threads of their own (a share of them on
// each), which stop when the server does.
void RunServerAndClients(RealtimeServer* server, const std::vector<RealtimeClient*>& running,
                         int32_t clientThreads = 1) {
  std::vector<DeliveryWorkspace> workspaces(static_cast<size_t>(clientThreads));
  for (DeliveryWorkspace& workspace : workspaces) {
    ASSERT_TRUE(DeliveryWorkspace_Init(&workspace));
  }
  const int64_t startUs = Udp_NowUs();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < clientThreads; ++t) {
    std::vector<RealtimeClient*> share;
    for (size_t c = static_cast<size_t>(t); c < running.size();
         c += static_cast<size_t>(clientThreads)) {
      share.push_back(running[c]);
    }
    threads.emplace_back([&, t, share] {
      RealtimeClients_Run(share, &workspaces[static_cast<size_t>(t)], startUs, &stop, 500'000);
    });
  }
  server->Run(nullptr, nullptr);
  stop.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (DeliveryWorkspace& workspace : workspaces) {
    DeliveryWorkspace_Free(&workspace);
  }
}

TEST(RealtimeLoopback, ClientsConnectStayInSyncThroughLossAndLeaveCleanly) {
  constexpr int32_t kClients = 3;
  RealtimeServer server;
  std::string error;
  ASSERT_TRUE(server.Open(ServerConfig(kClients + 1), &error)) << error;

  std::vector<std::unique_ptr<RealtimeClient>> clients;
  std::vector<RealtimeClient*> running;
  for (int32_t c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<RealtimeClient>());
    ASSERT_TRUE(clients.back()->Open(ClientConfig(server.address(), c), 0, &error)) << error;
    running.push_back(clients.back().get());
  }
  RunServerAndClients(&server, running);

  const RealtimeServerResult& result = server.result();
  EXPECT_EQ(result.stopReason, "time bound");
  // 3 s at 30 Hz are 90 ticks; a loaded machine skips some (sanitizers, tests beside it), and
  // what follows holds however many ran.
  EXPECT_GE(result.ticks + result.skippedTicks, 85);
  EXPECT_GE(result.ticks, 20);
  EXPECT_EQ(result.gate.sessionsOpened, kClients);
  EXPECT_EQ(result.gate.closed[HANDSHAKE_REASON_CLIENT_LEFT], kClients);
  EXPECT_LE(result.gate.unverifiedBytesSent, result.gate.unverifiedBytesReceived);
  EXPECT_EQ(result.clients.size(), static_cast<size_t>(kClients));
  int64_t clientLost = 0;
  for (int32_t c = 0; c < kClients; ++c) {
    const RealtimeClientResult client = clients[static_cast<size_t>(c)]->Finish();
    clientLost += client.link.lostRandom;
    SCOPED_TRACE(c);
    EXPECT_TRUE(client.passed) << client.firstFault;
    EXPECT_EQ(client.state, HANDSHAKE_CLOSED);
    EXPECT_EQ(client.closeReason, HANDSHAKE_REASON_CLIENT_LEFT);
    EXPECT_GT(client.delivery.updatesApplied, result.ticks / 4);
    EXPECT_EQ(client.delivery.hashMismatches, 0);
    // It left (at 2.5 s of the 3) holding a snapshot of a recent tick, as the server had it.
    ASSERT_NE(client.newestTick, DELIVERY_NO_TICK);
    EXPECT_EQ(client.newestHash, server.HashOfTick(client.newestTick));
    EXPECT_GE(static_cast<int64_t>(client.newestTick), result.ticks * 2 / 3);
  }
  int64_t serverLost = 0;
  for (const RealtimeServerClientReport& report : result.clients) {
    serverLost += report.link.lostRandom;
    EXPECT_EQ(report.closeReason, HANDSHAKE_REASON_CLIENT_LEFT);
  }
  // The loss did happen, both ways (and was repaired: every client is in sync).
  EXPECT_GT(serverLost, 0);
  EXPECT_GT(clientLost, 0);
}

// Enough clients that the links' datagrams go out on the pool, a share of the slots on each
// thread: every client still gets its datagrams whole and stays in sync, and the counts of every
// thread's sends are summed. Every link has datagrams due at each tick, so 10 Hz is enough to
// send on the pool; the clients take 4 threads and 5.5 s. With one thread at 30 Hz, under
// sanitizers and beside other tests, they fell half a second behind and one of them at times had
// not finished its first full update when it left (with the sends on the loop's thread as often).
// Under the sanitizers on two loaded cores a client was welcomed as late as 1.9 s in, and had
// not finished its full update by 3.5 s.
TEST(RealtimeLoopback, ManyClientsSentFromThePoolStayInSync) {
  constexpr int32_t kClients = 40;
  RealtimeServerConfig config = ServerConfig(kClients);
  const WorldPreset* scenario = World_FindPreset("scenario");
  ASSERT_NE(scenario, nullptr);
  config.world = scenario->settings;
  config.scenario = scenario->scenario;
  config.tickRate = 10;
  config.runUs = 6'000'000;
  config.threads = 4;
  config.link = LinkSettings{};
  config.link.latencyUs = 5'000;
  RealtimeServer server;
  std::string error;
  ASSERT_TRUE(server.Open(config, &error)) << error;
  std::vector<std::unique_ptr<RealtimeClient>> clients;
  std::vector<RealtimeClient*> running;
  for (int32_t c = 0; c < kClients; ++c) {
    RealtimeClientConfig cc = ClientConfig(server.address(), c);
    cc.link = config.link;
    cc.leaveUs = 5'500'000;
    clients.push_back(std::make_unique<RealtimeClient>());
    ASSERT_TRUE(clients.back()->Open(cc, 0, &error)) << error;
    running.push_back(clients.back().get());
  }
  RunServerAndClients(&server, running, 4);

  const RealtimeServerResult& result = server.result();
  EXPECT_GT(result.parallelSends, 0);
  EXPECT_EQ(result.sendDropped, 0);
  int64_t received = 0;
  for (int32_t c = 0; c < kClients; ++c) {
    const RealtimeClientResult client = clients[static_cast<size_t>(c)]->Finish();
    SCOPED_TRACE(c);
    EXPECT_TRUE(client.passed) << client.firstFault << " (welcomed at " << client.connectUs
                               << " us; " << client.delivery.fragmentsReceived << " fragments, "
                               << client.delivery.updatesAbandoned << " updates given up, "
                               << client.delivery.reportsSent << " reports)";
    EXPECT_EQ(client.delivery.hashMismatches, 0);
    for (const int64_t unopened : client.unopened) {
      EXPECT_EQ(unopened, 0);
    }
    ASSERT_NE(client.newestTick, DELIVERY_NO_TICK);
    EXPECT_EQ(client.newestHash, server.HashOfTick(client.newestTick));
    received += client.datagramsReceived;
  }
  // All the threads' sends are counted, once: what the links handed on is what went out, and the
  // clients got no more than that (a client thread that is behind leaves some unread).
  int64_t delivered = result.handshakeLink.delivered;
  for (const RealtimeServerClientReport& report : result.clients) {
    delivered += report.link.delivered;
  }
  EXPECT_EQ(result.datagramsSent + result.sendDropped, delivered);
  EXPECT_LE(received, result.datagramsSent);
  EXPECT_GT(received, 0);
}

}  // namespace
