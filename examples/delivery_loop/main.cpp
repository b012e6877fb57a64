// A delivery loop on one screen: a server, two clients and an in-memory link that delays every
// datagram by 40 ms and loses 10% of them, in virtual time. The server captures the game world
// once a tick and sends each client the update against the newest snapshot that client reported
// holding; each client rebuilds the world's snapshot and reports what it holds. At the end each
// client's newest snapshot must be the server's of that tick (by its hash) and recent.
//
//   delivery_loop        exit 0 when both clients are in sync, 1 otherwise

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/delivery/client.h>
#include <skelvin/delivery/server.h>

namespace {

constexpr int32_t kClients = 2;
constexpr int64_t kTickUs = 33'333;  // 30 Hz
constexpr int64_t kDelayUs = 40'000;
constexpr double kLoss = 0.10;
constexpr int64_t kRunUs = 5'000'000;

// One direction of every client's path: datagrams wait out the delay, some never arrive.
struct Link {
  struct Datagram {
    int64_t dueUs;
    int32_t client;
    std::vector<uint8_t> bytes;
  };
  std::deque<Datagram> queue;  // in the order sent, and so in the order due
  std::mt19937 random{7};

  void Send(int64_t nowUs, int32_t client, const uint8_t* bytes, int32_t size) {
    if (std::uniform_real_distribution<double>(0.0, 1.0)(random) < kLoss) {
      return;
    }
    queue.push_back({nowUs + kDelayUs, client, std::vector<uint8_t>(bytes, bytes + size)});
  }
  // The next datagram due by nowUs, if any.
  bool Receive(int64_t nowUs, Datagram* out) {
    if (queue.empty() || queue.front().dueUs > nowUs) {
      return false;
    }
    *out = std::move(queue.front());
    queue.pop_front();
    return true;
  }
};

}  // namespace

int main() {
  // The server's world: the game arrays, changed a little every tick.
  Game_InitWorld();
  Game_FillWorld(1);

  DeliveryServerSettings serverSettings;
  DeliveryServer_DefaultSettings(&serverSettings);
  serverSettings.maxClients = kClients;
  serverSettings.parity = true;  // one XOR fragment per group of data fragments
  serverSettings.nack = true;    // and the fragments a client asks for, sent again
  constexpr int32_t kBank = 16;  // past ticks the server can write deltas from
  const auto bank = std::make_unique<NetSnapshot[]>(kBank);
  DeliveryServer* server = DeliveryServer_Create(&serverSettings, bank.get(), kBank);
  if (server == nullptr) {
    std::fprintf(stderr, "delivery_loop: the server refuses its settings\n");
    return 1;
  }
  DeliveryClient* clients[kClients]{};
  DeliveryWorkspace workspace{};  // the snapshots a parse needs, shared by both clients
  if (!DeliveryWorkspace_Init(&workspace)) {
    std::fprintf(stderr, "delivery_loop: out of memory\n");
    return 1;
  }
  for (int32_t c = 0; c < kClients; ++c) {
    DeliveryClientSettings settings;
    DeliveryClient_DefaultSettings(&settings);
    settings.clientId = static_cast<uint16_t>(DeliveryServer_AddClient(server, 0));
    settings.nack = true;
    clients[c] = DeliveryClient_Create(&settings);
    if (clients[c] == nullptr) {
      std::fprintf(stderr, "delivery_loop: a client refuses its settings\n");
      return 1;
    }
  }

  Link down;  // server to clients
  Link up;    // clients to server
  std::vector<uint8_t> buffer(DELIVERY_DATAGRAM_BYTES);
  const auto capacity = static_cast<int32_t>(buffer.size());
  uint32_t tick = 0;
  for (int64_t nowUs = 0; nowUs <= kRunUs; nowUs += 1'000) {  // 1 ms steps of virtual time
    // The server: the reports that arrived, then a tick when one is due, then its datagrams.
    Link::Datagram d;
    while (up.Receive(nowUs, &d)) {
      DeliveryServer_Receive(server, nowUs, d.client, d.bytes.data(),
                             static_cast<int32_t>(d.bytes.size()));
    }
    if (nowUs >= static_cast<int64_t>(tick) * kTickUs) {
      Game_FillWorld(static_cast<int32_t>(tick % 7));  // the world moves on
      DeliveryServer_Tick(server, nowUs, tick++);
    }
    int32_t to = -1;
    while (const int32_t size =
               DeliveryServer_NextDatagram(server, nowUs, &to, buffer.data(), capacity)) {
      down.Send(nowUs, to, buffer.data(), size);
    }
    // The clients: what arrived, their timers, then their reports.
    while (down.Receive(nowUs, &d)) {
      DeliveryClient_Receive(clients[d.client], &workspace, nowUs, d.bytes.data(),
                             static_cast<int32_t>(d.bytes.size()));
    }
    for (int32_t c = 0; c < kClients; ++c) {
      DeliveryClient_Expire(clients[c], nowUs);
      while (const int32_t size =
                 DeliveryClient_NextDatagram(clients[c], nowUs, buffer.data(), capacity)) {
        up.Send(nowUs, c, buffer.data(), size);
      }
    }
  }

  // In sync: the newest snapshot hashes as the server's of that tick, a few ticks behind at most.
  const uint32_t last = tick - 1;
  bool inSync = true;
  for (int32_t c = 0; c < kClients; ++c) {
    const HeldSnapshot* held = DeliveryClient_Newest(clients[c]);
    const HeldSnapshot* reference =
        held != nullptr ? DeliveryServer_FindReference(server, held->tick) : nullptr;
    const bool same = reference != nullptr && reference->hash == held->hash;
    const bool recent = held != nullptr && last - held->tick <= 10;
    std::printf("client %d: %lld updates applied, newest tick %d of %u: %s\n", c,
                static_cast<long long>(DeliveryClient_Stats(clients[c])->updatesApplied),
                held != nullptr ? static_cast<int>(held->tick) : -1, last,
                same && recent ? "in sync" : "NOT in sync");
    inSync = inSync && same && recent;
    DeliveryClient_Destroy(clients[c]);
  }
  DeliveryWorkspace_Free(&workspace);
  DeliveryServer_Destroy(server);
  return inSync ? 0 : 1;
}
