#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <skelvin/delivery/client.h>
#include <skelvin/delivery/server.h>

#include "tools/netsim/options.h"
#include "tools/netsim/sampler.h"

// The summary of a run, for every subcommand that runs clients: each client's figures, the
// rule by which it passes, and the printed table and closing lines.

struct SimClientSummary {
  int32_t client;
  int64_t updatesSent;   // by the server, whole (not counting slices)
  int64_t updatesWhole;  // arrived whole at the client
  // The same two counts over the updates the server queued up to the judged tick (see
  // Netsim_SettleTicks): those after it may still be on their way when the run ends. -1: the run
  // does not know when the client made an update whole (real sockets); the whole share is then
  // taken over every update sent.
  int64_t judgedSent = -1;
  int64_t judgedWhole = -1;
  int64_t updatesApplied;
  int64_t fullUpdates;      // applied full updates
  int64_t late;             // whole, but a newer one was already held
  int64_t baselineMissing;  // whole, but written against a snapshot no longer held
  int64_t ringShort;        // whole, with a baseline age that needed a ring beyond the cap
  int32_t ringInUse;        // snapshots its ring is sized to at the end (0: not known)
  int64_t abandoned;        // given up before they were whole
  int64_t stalenessP50, stalenessP99, stalenessMax;  // ticks, sampled once a tick after sync and
                                                     // outside blackouts (see ClientTrack)
  int64_t bytesDown, bytesUp;
  int64_t updateBytes;  // the update bytes sent whole, full updates once each
  double rttMs;         // the server's smoothed estimate, -1 without a sample
  // The link: its capacity where the simulator knows it (0: unlimited or unknown), the server's
  // estimate and pace state (nullptr: the run has no server), the update bytes applied per second,
  // and the updates applied per second next to the limit capacity ÷ mean bytes an update took on
  // the wire (0: no capacity).
  int64_t capacityBytesPerSecond = 0;
  int64_t estimateBytesPerSecond = 0;
  const char* rateState = nullptr;
  double goodputBytesPerSecond = 0.0;
  double appliedPerSecond = 0.0, limitPerSecond = 0.0;
  int64_t checked;                   // snapshots compared byte for byte with the server's
  int64_t mismatches;                // hash or byte mismatches, and an end state that does not hold
  std::vector<int64_t> recoveryUs;   // per blackout: from its end to a fresh snapshot, -1 never
  std::vector<int64_t> fullBegunUs;  // per blackout: from its end to the server beginning a full
                                     // update for the client, -1 never
  std::string firstMismatch;
  bool holdsSnapshot;       // at the end
  int64_t stalenessBound;   // ticks: the p99 staleness it passes within
  std::string boundReason;  // how the bound was set
  std::string failed;       // the condition it failed, empty when it passed
  bool passed;
};

// What sealing adds to each datagram: its tag.
inline constexpr int32_t NETSIM_SEAL_OVERHEAD_BYTES = 16;

struct SimResult {
  std::vector<SimClientSummary> clients;
  uint64_t trace;
  int64_t ticks;
  int64_t encodes;
  int64_t maxEncodesPerTick;
  int64_t fragmentsSent, fragmentsLost, parityRebuilt, resent, slicesSent;
  int64_t nackSpurious;  // resent fragments whose original arrived too (the clients' count)
  int64_t fullStarted;   // full-update transfers the server began
  int64_t slicesFastResent, slicesTimeoutResent;     // slices sent again: reported lost, timed out
  int64_t sliceSymbols;                              // erasure repair symbols of full updates
  int64_t sliceCountsAnswered, sliceCountsTimedOut;  // blocks given fresh ones: reported, timed out
  int64_t deltasAhead, aheadApplied;  // deltas sent from a full update's target on its way,
                                      // and applied at once after it
  int64_t datagramDrops[32];          // by reason, clients and server together
  bool sealed = false;                // every datagram sealed (sim --seal, and real sockets)
  int64_t sealedDatagrams = 0, unopened = 0;
  double wallSeconds;
  double setUpSeconds;  // the world, the endpoints and the links made ready (sim; udp: 0)
  double encodeSeconds, parseSeconds, verifySeconds;
  int64_t peakRssKb;
  // How `checked` compared: byte for byte (the simulator), or by the server's hash (real sockets,
  // where the server's snapshots are not the clients' to read while they run).
  bool checkedByHash = false;
};

// What a client's summary and the run's totals take from the endpoints' own counts: the client's,
// and the server's for that client (nullptr when the server kept none).
void Netsim_AddEndpointCounts(const DeliveryClientStats& client,
                              const DeliveryServerClientStats* server, SimClientSummary* summary,
                              SimResult* result);

// The staleness percentiles and the blackout recoveries of a client's track.
void Netsim_AddStaleness(const ClientTrack& track, SimClientSummary* summary);

// Which of a client's paths the options describe: both (sim, udp: every link is conditioned by
// them), or only its own send path (client: the server conditions the other).
enum class LinkView { BothDirections, OwnSendPath };

// The p99 staleness a client passes within, in ticks: --stale-bound when given; else the round
// trip in ticks (the larger of the options' worst one and the measured smoothed one, rounded up)
// + 2 + two update intervals of the link (1 tick each; with --bandwidth, and where it conditions
// the server's sends, the ticks it takes to carry the client's mean update as it went on the
// wire). `reason` says how it was made.
int64_t Netsim_StalenessBound(const NetsimOptions& options, LinkView view, double rttMs,
                              int64_t wireBytesPerUpdate, std::string* reason);

// How many of the last ticks of a run the whole share leaves out: the staleness bound of the
// options' link (its round trip in ticks + 2 + two ticks), without --stale-bound or what the run
// measures. An update queued that late, had it arrived whole, would still be within what a client
// is allowed; counting it as not whole would count the end of the run, not the repair.
int64_t Netsim_SettleTicks(const NetsimOptions& options);

// A client's whole share: the judged counts where the run has them, else every update sent. The
// counts are added to `sent` and `whole`.
void Netsim_AddWholeCounts(const SimClientSummary& client, int64_t* sent, int64_t* whole);

// The pass rule: a client passes when it ends holding a snapshot, none of its snapshots was
// wrong, it took snapshots after the one it joined with and their p99 staleness stayed within
// the bound, and it was fresh again after every blackout.
// Sets the bound, `failed` (the first condition it failed) and `passed`.
void Netsim_Judge(const NetsimOptions& options, LinkView view, SimClientSummary* summary);

// The summary table, the totals, and the two closing lines `trace: ...` and `clients: ...`.
void Netsim_PrintSummary(const NetsimOptions& options, const SimResult& result, std::FILE* out);

std::string Netsim_Bytes(int64_t bytes);
