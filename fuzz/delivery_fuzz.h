#pragma once

// What the two datagram fuzz targets share: a small world, a server and a client that have
// exchanged a few ticks over a perfect link (the datagrams kept), and the input format.
//
// An input is a run of the records of datagram_records.h, each a datagram for the endpoint
// under test; for the server target each has a one-byte prefix, the client slot it arrives from
// (taken modulo 3; 2 names a slot not in use).
//
// With SKELVIN_FUZZ_SEEDS=<folder> in the environment, a target writes its seeds there (the
// datagrams of the session, alone and in runs) and exits; fuzz/corpus/<target>/ holds them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <skelvin/delivery/client_internal.h>
#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/server_internal.h>
#include <skelvin/world/world.h>
#include "fuzz/datagram_records.h"

namespace delivery_fuzz {

struct Datagram {
  int32_t slot;
  std::vector<uint8_t> bytes;
};

inline constexpr int32_t kDatagramBytes = 400;  // small: updates of many fragments
inline constexpr int32_t kMaxUpdateBytes = 256 * 1024;
inline constexpr HeldCapacity kCapacity = {16, 8, 64};
inline constexpr int32_t kBank = 4;

inline void BuildWorld() {
  Game_ClearWorld();
  wallCount = 3;
  sectorCount = 1;
  for (int32_t i = 0; i < MAXNETACTORS; ++i) {
    gameSprites[i].statnum = STATNUM_FREE;
  }
  for (int32_t i = 0; i < 20; ++i) {
    gameSprites[i].statnum = static_cast<int16_t>(i % 3);
    gameSprites[i].x = 100 * i;
    gameSpriteExts[i].alpha = 0.25f * static_cast<float>(i);
  }
  for (int32_t i = 0; i <= wallCount; ++i) {
    gameWalls[i].x = 10 * i;
  }
}

inline void StepWorld(uint32_t tick) {
  for (int32_t i = 0; i < 20; ++i) {
    gameSprites[i].x += static_cast<int32_t>(tick + i) % 5;
  }
  gameSprites[tick % 20].statnum = tick % 2 == 0 ? STATNUM_FREE : 1;
}

inline DeliveryServerSettings ServerSettings() {
  DeliveryServerSettings settings;
  DeliveryServer_DefaultSettings(&settings);
  settings.maxClients = 2;
  settings.maxDatagramBytes = kDatagramBytes;
  settings.maxUpdateBytes = kMaxUpdateBytes;
  // Erasure repair (two symbols a block) in the session's updates; a fragment whose erasure flag
  // a mutation clears reads as XOR parity in groups of its blocks byte.
  settings.parity = true;
  settings.parityGroup = 4;
  settings.erasure = true;
  settings.erasureRepair = 2;
  settings.nack = true;
  settings.pinnedTargets = 1;
  settings.cacheBytes = 4 << 20;
  settings.cacheEntries = 16;
  settings.firstSequence = 65'530;
  return settings;
}

inline DeliveryClientSettings ClientSettings() {
  DeliveryClientSettings settings;
  DeliveryClient_DefaultSettings(&settings);
  settings.ringSize = 4;
  settings.capacity = kCapacity;
  settings.reassemblySlots = 3;
  settings.maxDatagramBytes = kDatagramBytes;
  settings.maxUpdateBytes = kMaxUpdateBytes;
  settings.nack = true;
  settings.firstSequence = 65'530;
  return settings;
}

// A server with two clients in slots 0 and 1, and the datagrams of `ticks` ticks between it and
// the client of slot 0, which ends in sync.
struct Session {
  NetSnapshot* bank = nullptr;
  DeliveryServer server{};
  DeliveryClient client{};
  DeliveryWorkspace workspace{};
  std::vector<Datagram> down;  // server to client, in order
  std::vector<Datagram> up;    // client to server
  uint32_t tick = 0;
  int64_t nowUs = 1'000'000;

  bool Start(int32_t ticks) {
    BuildWorld();
    bank = static_cast<NetSnapshot*>(std::calloc(kBank, sizeof(NetSnapshot)));
    const DeliveryServerSettings serverSettings = ServerSettings();
    const DeliveryClientSettings clientSettings = ClientSettings();
    if (bank == nullptr || !DeliveryServer_Init(&server, &serverSettings, bank, kBank) ||
        !DeliveryWorkspace_Init(&workspace) || !DeliveryClient_Init(&client, &clientSettings) ||
        DeliveryServer_AddClient(&server, nowUs) != 0 ||
        DeliveryServer_AddClient(&server, nowUs) != 1) {
      return false;
    }
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    for (int32_t i = 0; i < ticks; ++i, ++tick, nowUs += 33'333) {
      StepWorld(tick);
      DeliveryServer_Tick(&server, nowUs, tick);
      int32_t to = -1;
      while (const int32_t size =
                 DeliveryServer_NextDatagram(&server, nowUs, &to, bytes, sizeof bytes)) {
        if (to == 0) {
          down.push_back({0, std::vector<uint8_t>(bytes, bytes + size)});
          DeliveryClient_Receive(&client, &workspace, nowUs, bytes, size);
        }
      }
      while (const int32_t size =
                 DeliveryClient_NextDatagram(&client, nowUs, bytes, sizeof bytes)) {
        up.push_back({0, std::vector<uint8_t>(bytes, bytes + size)});
        DeliveryServer_Receive(&server, nowUs, 0, bytes, size);
      }
    }
    return DeliveryClient_NewestTick(&client) == tick - 1;
  }
};

// The records of an input, in order (at most 256), each with a slot first when `withSlot`.
inline std::vector<Datagram> ReadRecords(const uint8_t* data, size_t size, bool withSlot) {
  std::vector<Datagram> records;
  size_t at = 0;
  DatagramRecord record{};
  while (records.size() < 256 && DatagramRecord_Next(data, size, withSlot ? 1 : 0, &at, &record)) {
    records.push_back({withSlot ? record.prefix[0] % 3 : 0, std::move(record.bytes)});
  }
  return records;
}

inline void AppendRecord(std::vector<uint8_t>& input, const Datagram& datagram, bool withSlot,
                         uint8_t flags) {
  const auto slot = static_cast<uint8_t>(datagram.slot);
  DatagramRecord_Append(
      input, withSlot ? std::initializer_list<uint8_t>{slot} : std::initializer_list<uint8_t>{},
      flags, datagram.bytes.data(), datagram.bytes.size());
}

// Writes the seeds and tells whether it was asked to.
inline bool WriteSeedsIfAsked(const std::vector<Datagram>& datagrams, bool withSlot) {
  const char* folder = std::getenv("SKELVIN_FUZZ_SEEDS");
  if (folder == nullptr) {
    return false;
  }
  std::vector<uint8_t> all;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    AppendRecord(all, datagrams[i], withSlot, 0);
    if (i < 4 || i + 2 >= datagrams.size()) {
      std::vector<uint8_t> one;
      AppendRecord(one, datagrams[i], withSlot, 0);
      DatagramRecord_WriteSeed(folder, "datagram_" + std::to_string(i), one);
    }
  }
  DatagramRecord_WriteSeed(folder, "session", all);
  std::vector<uint8_t> reversed;
  for (size_t i = datagrams.size(); i-- > 0;) {
    AppendRecord(reversed, datagrams[i], withSlot, 1);
  }
  DatagramRecord_WriteSeed(folder, "session_reversed", reversed);
  return true;
}

}  // namespace delivery_fuzz
