#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <skelvin/delivery/endpoint.h>

#include "tools/netsim/realtime_client.h"
#include "tools/netsim/realtime_server.h"
#include "tools/netsim/world_gen.h"

// The real-time loops on loopback sockets: a server and clients in one process, over lossy links,
// for a few seconds of real time. Bounded: the server stops by its time bound, the clients leave
// before it.

namespace {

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

// Runs the server to its time bound with the clients on a thread of their own, which stops when
// the server does.
void RunServerAndClients(RealtimeServer* server, const std::vector<RealtimeClient*>& running) {
  DeliveryWorkspace workspace{};
  ASSERT_TRUE(DeliveryWorkspace_Init(&workspace));
  const int64_t startUs = Udp_NowUs();
  std::atomic<bool> stop{false};
  std::thread clientThread(
      [&] { RealtimeClients_Run(running, &workspace, startUs, &stop, 500'000); });
  server->Run(nullptr, nullptr);
  stop.store(true);
  clientThread.join();
  DeliveryWorkspace_Free(&workspace);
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
// thread's sends are summed.
TEST(RealtimeLoopback, ManyClientsSentFromThePoolStayInSync) {
  constexpr int32_t kClients = 40;
  RealtimeServerConfig config = ServerConfig(kClients);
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
    clients.push_back(std::make_unique<RealtimeClient>());
    ASSERT_TRUE(clients.back()->Open(cc, 0, &error)) << error;
    running.push_back(clients.back().get());
  }
  RunServerAndClients(&server, running);

  const RealtimeServerResult& result = server.result();
  EXPECT_GT(result.parallelSends, 0);
  EXPECT_EQ(result.sendDropped, 0);
  int64_t received = 0;
  for (int32_t c = 0; c < kClients; ++c) {
    const RealtimeClientResult client = clients[static_cast<size_t>(c)]->Finish();
    SCOPED_TRACE(c);
    EXPECT_TRUE(client.passed) << client.firstFault;
    EXPECT_EQ(client.delivery.hashMismatches, 0);
    for (const int64_t unopened : client.unopened) {
      EXPECT_EQ(unopened, 0);
    }
    ASSERT_NE(client.newestTick, DELIVERY_NO_TICK);
    EXPECT_EQ(client.newestHash, server.HashOfTick(client.newestTick));
    received += client.datagramsReceived;
  }
  // All the threads' sends are counted: the clients got no more than that, and only the last
  // few milliseconds' in flight as they left are missing.
  EXPECT_LE(received, result.datagramsSent);
  EXPECT_GT(received, result.datagramsSent * 9 / 10);
}

}  // namespace
