#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <skelvin/delivery/endpoint.h>
#include <skelvin/delivery/server.h>

#include "tools/netsim/conditioner.h"

// The options of skelvin-netsim, one record for every subcommand: `sim` takes the run, link,
// delivery and output groups; the real-socket subcommands take the same groups and their own.

// Parity and erasure repair go with or without NACK; "both" is parity with NACK. The default is
// erasure repair alone: sized by the measured loss, it needs no round trip.
enum class RepairMode { None, Parity, Nack, Both, Erasure, ErasureNack };
inline bool RepairMode_Parity(RepairMode mode) {
  return mode == RepairMode::Parity || mode == RepairMode::Both;
}
inline bool RepairMode_Erasure(RepairMode mode) {
  return mode == RepairMode::Erasure || mode == RepairMode::ErasureNack;
}
inline bool RepairMode_Nack(RepairMode mode) {
  return mode == RepairMode::Nack || mode == RepairMode::Both || mode == RepairMode::ErasureNack;
}

struct NetsimOptions {
  // The run.
  int32_t clients = 4;
  double seconds = 10.0;
  int32_t tickRate = 30;
  std::string world = "scenario";
  uint64_t seed = 1;

  // Each link, both directions alike.
  double loss = 0.0;         // 0 .. 1
  double burstLoss = 0.0;    // share lost in bursts, 0 .. 1
  double burstLength = 8.0;  // mean datagrams per burst
  double latencyMs = 50.0;   // one way: the round trip is twice this
  double jitterMs = 0.0;     // each datagram's delay: latency ± jitter
  double duplicate = 0.0;
  double reorder = 0.0;
  double reorderMs = 30.0;             // the extra delay of a reordered datagram
  int64_t bandwidth = 0;               // bytes per second and direction, 0 = unlimited
  double queueMs = 250.0;              // longest wait for bandwidth before a datagram is dropped
  int32_t mtu = 0;                     // 0 = no limit
  double corrupt = 0.0;                // chance a datagram has one bit flipped
  std::vector<std::string> blackouts;  // "AT:LENGTH" in seconds, both directions
  std::string narrow;                  // "N:RATE[:police]": the first N clients' own cap (sim)

  // The delivery layer.
  RepairMode repair = RepairMode::Erasure;
  int32_t parityGroup = 8;
  int32_t erasureRepair = 0;     // repair symbols per erasure block, 0: chosen from the loss
  double erasureLoss = 0.05;     // the loss share erasure repair is chosen for
  double erasureBurst = 1.0;     // its mean run of losses
  double erasureTarget = 0.999;  // the whole-update share it aims at
  int32_t ring = 8;              // K: snapshots each client keeps at least
  int32_t ringCap = 64;          // ... and at most, as its round trip needs
  int32_t datagramBytes = DELIVERY_DATAGRAM_BYTES;     // largest datagram
  int32_t maxUpdateBytes = DELIVERY_MAX_UPDATE_BYTES;  // largest update
  double nackDelayMs = 0.0;                            // 0: from the measured round-trip variation
  bool nackSuperseded = true;
  int32_t nackCopies = 1;     // copies of the fragments a client asks for
  int32_t sliceWindow = 256;  // slices of a full update per client per tick
  int32_t sliceCopies = 3;    // copies of a slice sent again
  bool lossReports = true;    // clients name the lost slices of a full update
  bool deltaAhead = true;     // deltas from a full update's target while it is on its way

  // The pass rule.
  int32_t staleBound = 0;  // p99 staleness in ticks a client passes within, 0: from the link

  // The simulator.
  int32_t threads = 2;  // clients and encodes are spread over this many threads
  bool seal = true;     // every datagram sealed (where the build has libsodium)

  // Output.
  std::string csv;       // per client per tick, when given
  bool progress = true;  // a progress line on a terminal
  bool quiet = false;    // no summary table (the last two lines stay)

  // For the real-socket subcommands (server, client, udp).
  uint16_t port = 0;
  std::string connect;
  bool verbose = false;
};

const char* Netsim_RepairName(RepairMode mode);
