#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <skelvin/delivery/client.h>
#include <skelvin/delivery/server.h>

#include "tools/netsim/options.h"

// The deterministic simulator behind `skelvin-netsim sim`: one process, a virtual clock, the
// server endpoint, the client endpoints and two links per client, with the world evolving on the
// server. Every decision is an integer one, so the same options and seed give the same event
// trace on every build.

struct SimClientSummary {
  int32_t client;
  int64_t updatesSent;   // by the server, whole (not counting slices)
  int64_t updatesWhole;  // arrived whole at the client
  int64_t updatesApplied;
  int64_t fullUpdates;      // applied full updates
  int64_t late;             // whole, but a newer one was already held
  int64_t baselineMissing;  // whole, but written against a snapshot no longer held
  int64_t abandoned;        // given up before they were whole
  int64_t stalenessP50, stalenessP99, stalenessMax;  // ticks, sampled once a tick after sync
  int64_t bytesDown, bytesUp;
  int64_t updateBytes;  // the update bytes sent whole, full updates once each
  double rttMs;         // the server's smoothed estimate, -1 without a sample
  // The link: its capacity where the simulator knows it (0: unlimited or unknown), the server's
  // estimate and pace state, the update bytes applied per second, and the updates applied per
  // second next to the limit capacity ÷ mean bytes an update took on the wire (0: no capacity).
  int64_t capacityBytesPerSecond;
  int64_t estimateBytesPerSecond;
  const char* rateState;
  double goodputBytesPerSecond;
  double appliedPerSecond, limitPerSecond;
  int64_t checked;                   // snapshots compared byte for byte with the server's
  int64_t mismatches;                // hash or byte mismatches, and an end state that does not hold
  std::vector<int64_t> recoveryUs;   // per blackout: from its end to a fresh snapshot, -1 never
  std::vector<int64_t> fullBegunUs;  // per blackout: from its end to the server beginning a full
                                     // update for the client, -1 never
  std::string firstMismatch;
  bool passed;
};

struct SimResult {
  std::vector<SimClientSummary> clients;
  uint64_t trace;
  int64_t ticks;
  int64_t encodes;
  int64_t maxEncodesPerTick;
  int64_t fragmentsSent, fragmentsLost, parityRebuilt, resent, slicesSent;
  int64_t nackSpurious;  // resent fragments whose original arrived too (the clients' count)
  int64_t fullStarted;   // full-update transfers the server began
  int64_t slicesFastResent, slicesTimeoutResent;  // slices sent again: reported lost, timed out
  int64_t deltasAhead, aheadApplied;  // deltas sent from a full update's target on its way,
                                      // and applied at once after it
  int64_t datagramDrops[32];          // by reason, clients and server together
  double wallSeconds;
  double encodeSeconds, parseSeconds, verifySeconds;
  int64_t peakRssKb;
  // How `checked` compared: byte for byte (the simulator), or by the server's hash (real sockets,
  // where the server's snapshots are not the clients' to read while they run).
  bool checkedByHash = false;
};

// Runs the simulation. False with a message in *error when the options cannot be run (an
// unknown world, a bad blackout, settings the endpoints refuse).
// What a client's summary and the run's totals take from the endpoints' own counts: the client's,
// and the server's for that client (nullptr when the server kept none). The simulator and the
// real-socket run both summarise with it.
void Netsim_AddEndpointCounts(const DeliveryClientStats& client,
                              const DeliveryServerClientStats* server, SimClientSummary* summary,
                              SimResult* result);

bool Netsim_Simulate(const NetsimOptions& options, SimResult* result, std::string* error);

// The summary table, the totals, and the two closing lines `trace: ...` and `clients: ...`.
void Netsim_PrintSummary(const NetsimOptions& options, const SimResult& result, std::FILE* out);
