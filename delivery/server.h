#pragma once

#include <cstdint>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/endpoint.h>
#include <skelvin/delivery/held_snapshot.h>
#include <skelvin/delivery/rate_control.h>

// The server endpoint. It does no I/O and reads no clock: the caller hands it the time, the tick
// and each datagram that arrives (with the client slot it came from), and asks it for the
// datagrams to send.
//
// Each tick the server captures the world into the snapshot bank it was given, used as a ring by
// tick. For every client it writes the update of that tick against the newest snapshot the
// client reports holding that the server still has (in the bank, or pinned); clients on the
// same baseline share one encoded update. A client with no such snapshot (its first update, or
// a baseline that aged out of the bank) gets a full update, written against the empty baseline,
// as a selective-repeat transfer of slices that the client acknowledges by bitfield; its target
// snapshot is pinned until the client holds a newer one from the bank.
//
// A slice of a full update goes again, sliceCopies times, as soon as a report names it lost
// (REPORT_FLAG_SLICES_LOST; only a slice sent once so far, as the client cannot tell a late copy
// from a lost one), or when it has gone unacknowledged since it last went for the retry time:
// the round-trip timeout (at least retryFloorUs) for a slice sent again, twice that for one sent
// once, which the client names as soon as it takes it for lost. With erasure repair the slices
// go in the erasure blocks of an ordinary update, and no slice goes twice: a transfer sends every
// slice once and, per block, the repair symbols the client's measured loss needs (as for its
// updates); a report that names slices lost, or a block left unacknowledged for twice the
// round-trip timeout since its last symbol went, gets a count of fresh repair symbols of that
// block: the slices it still misses, and the repair those need at the client's loss. A block is
// answered once per round trip (not again until a round trip after its last answer).
// Once every slice has gone out, the
// server also sends, each tick, the delta from the full update's target, which the client applies
// as soon as the full update is whole.
//
// Pacing (`paced`, on by default): every datagram to a client goes through its rate controller
// (rate_control.h), a token bucket at a pace taken from the client's acknowledgements. A client
// whose pace holds it back gets nothing from NextDatagram; NextSendUs says when the next datagram
// may go. When what waits for a client already takes a tick at its pace, the tick's update is not
// queued for it (ticksSkipped): a newer one goes later. Repair goes before data: an update goes
// without its parity when with it the update would wait past maxWaitUs at the pace
// (parityDropped), and a resend is not made while the data waiting takes a tick (resendsDropped).
// No fragment is sent past its bound: the time it was queued, plus the pace's time for it and
// what waited before it, plus maxWaitUs (fragmentsExpired).
//
// Repair: with `parity` every update carries one XOR parity fragment per parityGroup data
// fragments; with `erasure` (which takes the place of parity) every update is coded in erasure
// blocks of at most UPDATE_MAX_BLOCK_DATA data fragments, interleaved, and carries repair symbols
// per block after its data fragments: erasureRepair of them, or with erasureRepair 0 as many as
// Erasure_RepairFor gives for the client's loss (erasureLoss and erasureBurst) and a whole-update
// share of erasureTarget, at most erasureMaxRepair. The cached update holds the most any client
// on its baseline takes; each client gets its own count. With `nack` the server resends the
// fragments a client reports missing (nackCopies times, each copy a send of its own), while the
// encoded update is still in its cache. For an erasure-coded update a NACK asks for a count: the
// clear bits of its block that fall in each erasure block are how many fragments that block
// still misses, and the server answers with as many fresh repair symbols of the block (never sent
// for that update before; any of them fills any gap), while the block has them.
//
// Repair within the pace: when an update with its repair would wait past its bound at the
// client's pace, parity is given up (the data goes alone); an erasure-coded update goes with the
// repair symbols that fit (the last ones given up first, every block keeping a share). A tick
// whose backlog still takes a tick at the pace is skipped first.
//
// Full tables: a client slot beyond maxClients is refused (DeliveryServer_AddClient gives -1);
// the update cache gives up its oldest entries (a resend asked for one of them is not made); a
// client's send queue that is full refuses further resends; with every pin in use, a client that
// needs a full update joins the newest pinned target if that is newer than what it holds, and
// otherwise waits (counted in pinWaits) until a pin comes free.

// Where a client's full update stands. None: its updates go against a baseline it holds.
// WaitingForPin: it needs a full update and every pin is held for older targets. Encoding: it
// has a pin whose update is not encoded yet (or was too large to send), so no slice is marked to
// go. Sending: slices wait to go a first time. AllSent: every slice went at least once (deltas
// from the target go ahead of it). DonePinned: the client holds the target, or acknowledged every
// slice; the pin stays until it holds a newer snapshot of the bank.
enum class FullUpdateState : uint8_t {
  None,
  WaitingForPin,
  Encoding,
  Sending,
  AllSent,
  DonePinned
};
inline constexpr int32_t FULL_UPDATE_STATE_COUNT = 6;
static_assert(static_cast<int32_t>(FullUpdateState::DonePinned) + 1 == FULL_UPDATE_STATE_COUNT);
// Its name; "?" for a value out of range.
const char* FullUpdateState_Name(FullUpdateState state);

struct DeliveryServerSettings {
  int32_t maxClients;        // default 64
  int32_t maxDatagramBytes;  // largest datagram sent or taken (default DELIVERY_DATAGRAM_BYTES)
  int32_t maxUpdateBytes;    // larger updates are not sent (default DELIVERY_MAX_UPDATE_BYTES)
  int32_t maxFragments;      // data fragments of one update (default DELIVERY_MAX_FRAGMENTS)
  bool parity;
  int32_t parityGroup;  // data fragments per parity fragment, 1 .. 64 (default 8)
  bool erasure;
  int32_t erasureRepair;     // repair symbols per block, 0 .. erasureMaxRepair (0: by loss)
  int32_t erasureMaxRepair;  // 1 .. ERASURE_MAX_SYMBOLS - UPDATE_MAX_BLOCK_DATA (default 64)
  double erasureTarget;      // whole-update share aimed at, 0 .. 1 exclusive (default 0.999)
  double erasureLoss;        // the loss share a client's repair is chosen for (default 0.05)
  double erasureBurst;       // its mean run of losses, at least 1 (default 1)
  bool nack;
  int32_t nackCopies;     // copies of the fragments a client asks for, 1 .. 4 (default 1)
  int32_t pinnedTargets;  // full-update targets kept at once (default 4)
  int32_t cacheEntries;   // encoded updates kept (default 128)
  int64_t cacheBytes;     // bytes for them, parity included (default 64 MiB)
  int32_t sendQueue;      // sends waiting per client (default 16)
  int32_t receiveWindow;  // per client (default 256)
  int32_t sendHistory;    // per client (default 2048)
  int32_t sliceWindow;    // slices of a full update sent per client per tick (default 256)
  int32_t sliceCopies;    // copies of a slice sent again, 1 .. 8 (default 3)
  bool deltaAhead;        // deltas from a full update's target while it is on its way (default on)
  int32_t joinTicks;      // a full update joins a pinned target at most this old (default 30)
  int64_t silenceUs;      // a client not heard from this long gets nothing (default 1 s)
  int64_t retryFloorUs;   // shortest time before an unacknowledged slice goes again (100 ms)
  // Pacing (default on): every datagram to a client goes through its rate controller.
  bool paced;
  RateSettings rate;  // rate.tickUs: the caller's tick interval
  int64_t maxWaitUs;  // a fragment waits at most this plus its update's time at the pace (250 ms)
  uint16_t firstSequence;
  // Every datagram is sealed before it leaves (default off): the seal takes the checksum's
  // place, so none is computed.
  bool sealed;
};
void DeliveryServer_DefaultSettings(DeliveryServerSettings* settings);

struct DeliveryServerClientStats {
  int64_t datagramsSent, bytesSent, datagramsReceived, bytesReceived;
  int64_t drops[DROP_REASON_COUNT];
  int64_t updatesSent;          // updates queued whole (not counting slices)
  int64_t fragmentsSent;        // data, parity, resent and slices
  int64_t parityFragmentsSent;  // repair: parity fragments or erasure repair symbols
  int64_t resentFragments;      // sent again after a client asked
  int64_t slicesSent;           // fragments of full updates, resends included
  int64_t slicesFastResent;     // slices sent again because a report showed them lost
  int64_t slicesTimeoutResent;  // ... because they went unacknowledged for the retry time
  int64_t sliceSymbolsSent;     // erasure repair symbols of full updates (in parity... too)
  int64_t sliceCountsAnswered;  // blocks of a full update given fresh symbols on a report
  int64_t sliceCountsTimedOut;  // ... because they went unacknowledged for the retry time
  int64_t deltasAhead;          // deltas queued from the target of a full update on its way
  int64_t resendsRefused;       // asked for, but the update left the cache or the queue was full
  int64_t fullStarted, fullCompleted;
  int64_t updateBytesSent;   // the bytes of the updates queued whole (one count per update)
  int64_t ticksSkipped;      // updates not queued: what waited already took a tick at the pace
  int64_t parityDropped;     // repair fragments left out: with them the update overstays its bound
  int64_t resendsDropped;    // resends not made: the data waiting already took a tick at the pace
  int64_t fragmentsExpired;  // queued fragments not sent: they waited past their bound
};

struct DeliveryServerStats {
  int64_t ticks;
  int64_t encodes;  // Net_WriteWorldUpdate calls, full updates included
  int64_t encodeBytes;
  int64_t lastTickEncodes;  // distinct encodes of the latest tick
  int64_t cacheHits;        // a client's update found already encoded
  int64_t tooLarge;         // updates not sent: larger than maxUpdateBytes or the cache
  int64_t pinsStarted, pinJoins, pinsFullJoins;
  int64_t pinWaits;  // a client needed a full update and found no pin it could use
};

// The server, made by DeliveryServer_Create; its records are its own.
struct DeliveryServer;

// A server over `bank` (bankSize entries, at least 2), which is the caller's and outlives it;
// nullptr on bad settings or when memory runs out. Destroy takes nullptr too.
DeliveryServer* DeliveryServer_Create(const DeliveryServerSettings* settings, NetSnapshot* bank,
                                      int32_t bankSize);
void DeliveryServer_Destroy(DeliveryServer* server);

// A new client slot (its first update will be full), or -1 when the table is full.
int32_t DeliveryServer_AddClient(DeliveryServer* server, int64_t nowUs);
void DeliveryServer_RemoveClient(DeliveryServer* server, int32_t client);

// One tick, in four steps (DeliveryServer_Tick runs them all):
//   Capture  the world (the game arrays) into the bank as `tick`, which must grow;
//   Plan     pick each client's baseline and list the encodes needed (jobCount of them);
//   Encode   one job into the cache (or its pin): EncodeJob writes it into a scratch buffer of
//            Delivery_UpdateBytesBound() bytes and changes nothing else, so that jobs can run
//            on several threads at once, each with its own scratch; CommitJob then takes them,
//            one at a time, in job order. DeliveryServer_Encode does both with the server's own
//            scratch.
//   Queue    queue each client's update, or the slices of its full update.
void DeliveryServer_Capture(DeliveryServer* server, uint32_t tick);
// The capture in three parts, for a caller that captures while others read the server's
// references: Begin gives up the bank entry `tick` will take (its old tick is no longer found);
// Fill captures into it and touches nothing else of the server, so it may run beside readers of
// the other entries; End makes `tick` the current tick.
void DeliveryServer_BeginCapture(DeliveryServer* server, uint32_t tick);
void DeliveryServer_FillCapture(DeliveryServer* server, uint32_t tick);
void DeliveryServer_EndCapture(DeliveryServer* server, uint32_t tick);
void DeliveryServer_Plan(DeliveryServer* server, int64_t nowUs);
int32_t DeliveryServer_EncodeJob(const DeliveryServer* server, int32_t job, uint8_t* scratch,
                                 int64_t scratchBytes);
void DeliveryServer_CommitJob(DeliveryServer* server, int32_t job, const uint8_t* scratch,
                              int32_t size);
void DeliveryServer_Encode(DeliveryServer* server, int32_t job);
void DeliveryServer_Queue(DeliveryServer* server, int64_t nowUs);
void DeliveryServer_Tick(DeliveryServer* server, int64_t nowUs, uint32_t tick);

// Takes one datagram from client slot `client`: DELIVERY_ACCEPTED or the reason it was dropped
// (a dropped datagram changes nothing but the drop count).
int32_t DeliveryServer_Receive(DeliveryServer* server, int64_t nowUs, int32_t client,
                               const uint8_t* bytes, int32_t size);

// The next datagram to send: its size (and the client slot in *client), or 0 when nothing waits
// or every client with something to send is held back by its pace.
int32_t DeliveryServer_NextDatagram(DeliveryServer* server, int64_t nowUs, int32_t* client,
                                    uint8_t* out, int32_t capacity);
// When NextDatagram may next give a datagram: nowUs when one may go now, the time a client's
// pace allows its next one, or INT64_MAX when nothing waits. A caller sends until NextDatagram
// gives 0 and wakes again at this time (or when a datagram arrives or a tick is due).
int64_t DeliveryServer_NextSendUs(const DeliveryServer* server, int64_t nowUs);

// The settings it was made with, its counts, and the encodes of the latest plan (Plan lists them,
// EncodeJob and CommitJob take them by index).
const DeliveryServerSettings* DeliveryServer_Settings(const DeliveryServer* server);
const DeliveryServerStats* DeliveryServer_Stats(const DeliveryServer* server);
int32_t DeliveryServer_JobCount(const DeliveryServer* server);

// The counts of client slot `client`: those of its latest client, kept after it was removed until
// the slot is taken again; nullptr for a slot out of range.
const DeliveryServerClientStats* DeliveryServer_ClientStats(const DeliveryServer* server,
                                                            int32_t client);
// The encode of the latest plan whose update `client` takes this tick (its full update, or its
// update against its baseline); -1 when it takes none.
int32_t DeliveryServer_ClientJob(const DeliveryServer* server, int32_t client);

// What the tools show of one client's link: the controller's state, estimate and pace, the
// round trip, what the pace left out, and where its updates stand.
struct DeliveryServerClientFigures {
  bool connected;  // a client holds the slot (else these are its latest client's, as it left)
  RateState state;
  int64_t estimateBytesPerSecond;     // the delivery-rate estimate
  int64_t paceBytesPerSecond;         // the pace (0 when pacing is off)
  int64_t minRttUs, smoothedRttUs;    // 0 before a sample
  bool rttMeasured;                   // the round trip has a sample
  int64_t bytesSent, bytesDelivered;  // on the wire; delivered as the acknowledgements show
  int64_t ticksSkipped, parityDropped, fragmentsExpired;
  uint32_t newest;        // the newest tick it reported holding (DELIVERY_NO_TICK: none yet)
  uint32_t lastBaseline;  // of the latest update queued (DELIVERY_NO_TICK: a full update, or none)
  uint32_t lastTarget;    // the tick of the latest update queued (DELIVERY_NO_TICK: none yet)
  FullUpdateState fullUpdate;
};
// False for a slot out of range. A slot's figures are kept after its client is removed, until the
// slot is taken again.
bool DeliveryServer_ClientFigures(const DeliveryServer* server, int32_t client,
                                  DeliveryServerClientFigures* figures);

// The server's normal form of `tick`, from the bank or a pin; nullptr when it has neither.
const HeldSnapshot* DeliveryServer_FindReference(const DeliveryServer* server, uint32_t tick);
