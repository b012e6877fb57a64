#pragma once

#include <cstdint>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/endpoint.h>
#include <skelvin/delivery/held_snapshot.h>
#include <skelvin/delivery/reassembly.h>

// The client endpoint. It does no I/O and reads no clock: the caller hands it each datagram that
// arrives and the time, and asks it for the datagrams it wants to send.
//
// The client assembles update fragments, rebuilds the snapshot of each whole update against the
// baseline it names (a snapshot of its ring, or the empty baseline), checks it against the hash
// the server sent, and keeps the last snapshots it rebuilt in a ring sized by the round trip
// (below). Its reports tell the server the ticks it holds (the server picks its baselines among
// them), acknowledge the datagrams it received, acknowledge the slices of a full update, and with
// `nack` on ask for the missing fragments of updates that stopped arriving.
//
// Every report acknowledges the slices of a full update that arrived. A report flagged
// REPORT_FLAG_SLICES_LOST also names the slices the client takes for lost, which the server sends
// again at once (the next report names them again, in case that one is lost): a missing slice is
// lost once a later one arrived more than the reordering window ago, and every missing one once
// nothing new arrived for that long, or that long after an update written against the full
// update arrived (the server sends those only once every slice has gone out). The window is the
// spread of the arrivals of one update as measured on whole updates (the largest lately seen,
// and an eighth more); until one was measured, 200 ms. A whole update written against a full
// update that is still being assembled waits for it in its slot, and is applied right after it.
//
// The ring is sized by the round trip. The server writes each update against the newest
// snapshot the client reported, so an update arrives about a round trip (plus the wait for the
// report and for the server's tick) after the snapshot it needs was taken: its baseline age, the
// tick minus its baseline, is that round trip in ticks as it is. Every whole update that is not
// late grows the ring to ClientRing_For(its baseline age): the age, the snapshot being taken, and
// a margin for jitter of 2 ticks and an eighth of the age; never below ringSize, never above
// ringCap. The ring does not shrink (the pages it touched stay touched either way). The cap is
// fixed at set-up and so is the memory cap: ringCap + 1 held snapshots of `capacity` (one spare
// to rebuild into), 6.2 MB each with every slot allowed, of which only the pages the world fills
// become resident (about 40 kB in the scenario world). Set-up takes ringSize + 1 of them,
// and the ring takes the storage of each further snapshot as it grows (a few dozen times at
// most), so that a client on a short round trip maps only the snapshots it uses; when memory
// runs out the ring keeps the size it reached.
//
// Past the cap (a round trip longer than ringCap ticks, less the margin), the ring stays at
// ringCap and updates written against a snapshot it already gave up arrive whole but are
// dropped (baselineMissing, and ringShort for those whose age the cap cut off). The client still
// holds its newest snapshot, and the server writes against what it reports, so it keeps applying
// updates: about ringCap of them a round trip, each one in sync.
//
// Full tables: a full ring gives up first a snapshot older than the baseline of the newest
// update (the server has moved past it), else the oldest; a full reassembly gives way as
// described in reassembly.h.

// Reports name the newest tick and the REPORT_HELD_BITS before it; a ring may hold older ones,
// which the server chose as baselines while they were the newest.
inline constexpr int32_t CLIENT_MAX_RING = 128;
inline constexpr int32_t CLIENT_RING_MARGIN_TICKS = 2;

// The snapshots a ring keeps for updates of baseline age `ageTicks` (see above).
constexpr int32_t ClientRing_For(uint32_t ageTicks, int32_t ringSize, int32_t ringCap) {
  const int64_t need = int64_t{ageTicks} + 1 + CLIENT_RING_MARGIN_TICKS + ageTicks / 8;
  return need < ringSize ? ringSize : need > ringCap ? ringCap : static_cast<int32_t>(need);
}

// A silence longer than this goes back to the usual report interval: a server that is gone does
// not get the faster reports for ever.
inline constexpr int64_t CLIENT_SILENT_REPORTS_US = 10'000'000;

struct DeliveryClientSettings {
  uint16_t clientId;
  int32_t ringSize;          // K: snapshots kept at least, 1 .. ringCap (default 8)
  int32_t ringCap;           // snapshots kept at most, fixed at set-up, ringSize ..
                             // CLIENT_MAX_RING (default 64, the tools' server bank: a baseline
                             // age of 55 ticks, a round trip of about 1.8 s at 30 Hz, 450 ms at
                             // 120 Hz)
  HeldCapacity capacity;     // what each of them can hold (default all)
  int32_t reassemblySlots;   // updates assembled at once (default 16)
  int32_t maxUpdateBytes;    // default DELIVERY_MAX_UPDATE_BYTES
  int32_t maxFragments;      // default DELIVERY_MAX_FRAGMENTS
  int32_t maxDatagramBytes;  // largest datagram sent or taken (default DELIVERY_DATAGRAM_BYTES)
  int32_t receiveWindow;     // sequences remembered for duplicates (default 1024)
  int32_t sendHistory;       // reports remembered for the round trip (default 256)
  bool nack;                 // ask for missing fragments
  bool nackSuperseded;       // ask also for updates older than the newest one held
  int64_t reportIntervalUs;  // a report at least this often (default 33,333)
  int64_t reportGapUs;       // at most one report this often (default 4,000)
  int64_t silenceUs;         // nothing heard from the server this long is a silence (default
                             // 500,000), in which the reports go every silentReportUs (default
                             // 8,000, at least reportGapUs) for up to CLIENT_SILENT_REPORTS_US:
                             // the first that gets through when the path is back tells the server
                             // sooner, as each report's delay is drawn on its own
  int64_t silentReportUs;
  int64_t nackDelayUs;  // quiet time after an update's latest fragment before asking;
                        // 0: twice the round-trip variation, 5 ms to 200 ms, and at least
                        // the measured spread of an update's arrivals from its first
  int32_t maxNacks;     // times one update is asked for (default 3)
  bool reportLost;      // name the lost slices of a full update (default on)
  int64_t abandonUs;    // an update not whole after this long is given up, a full update
                        // when other datagrams arrived for this long after its latest slice
                        // (default 1 s)
  uint16_t firstSequence;
};
void DeliveryClient_DefaultSettings(DeliveryClientSettings* settings);

struct DeliveryClientStats {
  int64_t datagramsReceived, bytesReceived, datagramsSent, bytesSent;
  int64_t drops[DROP_REASON_COUNT];  // by reason; drops[DELIVERY_ACCEPTED] stays 0
  int64_t fragmentsReceived, fragmentsRebuilt;
  int64_t updatesWhole;      // updates that arrived whole (data fragments received or rebuilt)
  int64_t updatesLate;       // ... of them when a newer one was already held
  int64_t updatesApplied;    // rebuilt, checked and held
  int64_t appliedBytes;      // the bytes of those updates (goodput)
  int64_t fullApplied;       // ... of them full updates
  int64_t updatesAbandoned;  // lost their slot or were given up before they were whole
  int64_t baselineMissing;   // whole, but written against a snapshot no longer held
  int64_t ringShort;         // ... of all whole updates, those whose baseline age needed a ring
                             // beyond ringCap
  int64_t updateChecksumFailed, parseFailed, capacityExceeded;
  int64_t hashMismatches;  // the rebuilt snapshot does not hash as the server's: a fault
  int64_t reportsSent, nackBlocks, ackBlocks;
  int64_t nackSpurious;  // fragments that arrived twice in an update being assembled that the
                         // client had asked for: a resend the original made needless (or the
                         // other way round); copies after the update is whole are not counted
  int64_t lossReports;   // reports that named slices of a full update as lost
  int64_t aheadApplied;  // applied right after the full update they waited for
};

// The client, made by DeliveryClient_Create; its records are its own.
struct DeliveryClient;

// nullptr on bad settings or when memory runs out. Destroy takes nullptr too.
DeliveryClient* DeliveryClient_Create(const DeliveryClientSettings* settings);
void DeliveryClient_Destroy(DeliveryClient* client);

// Takes one datagram. Returns DELIVERY_ACCEPTED or the reason it was dropped; a dropped datagram
// changes nothing but the drop count. A whole update is rebuilt at once, using the workspace.
int32_t DeliveryClient_Receive(DeliveryClient* client, DeliveryWorkspace* workspace, int64_t nowUs,
                               const uint8_t* bytes, int32_t size);

// The report due at nowUs, if any: its size, or 0. `capacity` must allow maxDatagramBytes.
int32_t DeliveryClient_NextDatagram(DeliveryClient* client, int64_t nowUs, uint8_t* out,
                                    int32_t capacity);
// When the client next wants to send (INT64_MAX: not before something arrives).
int64_t DeliveryClient_NextWakeUs(const DeliveryClient* client);

// Gives up updates that have not become whole in abandonUs (a full update: whose slices stopped
// coming abandonUs before the newest datagram that arrived).
void DeliveryClient_Expire(DeliveryClient* client, int64_t nowUs);

// The newest snapshot held, or nullptr.
const HeldSnapshot* DeliveryClient_Newest(const DeliveryClient* client);
// DELIVERY_NO_TICK when nothing is held.
uint32_t DeliveryClient_NewestTick(const DeliveryClient* client);

// Its counts, and the limits it takes datagrams with (from its settings).
const DeliveryClientStats* DeliveryClient_Stats(const DeliveryClient* client);
const DatagramLimits* DeliveryClient_Limits(const DeliveryClient* client);

// What the tools show of a client: its ring, how often it took a snapshot, its round trip.
struct DeliveryClientFigures {
  int32_t ringInUse;      // places of its ring in use: ringSize .. ringCap, grown by the round trip
  int64_t appliedCount;   // changes whenever a snapshot is taken
  bool rttMeasured;       // the round trip has a sample
  int64_t smoothedRttUs;  // 0 before a sample
};
void DeliveryClient_Figures(const DeliveryClient* client, DeliveryClientFigures* figures);
// The `back`-th latest update that became whole (0: the latest): its tick and baseline (the
// baseline DELIVERY_NO_TICK for a full update). False past what the client remembers.
bool DeliveryClient_RecentWhole(const DeliveryClient* client, int32_t back, uint32_t* tick,
                                uint32_t* baseline);
// The snapshot in place `i` of its ring (0 .. ringInUse − 1; its tick is DELIVERY_NO_TICK while
// it holds none), or nullptr for a place out of range.
const HeldSnapshot* DeliveryClient_Held(const DeliveryClient* client, int32_t i);
