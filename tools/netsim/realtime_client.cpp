/*
 * Connects test clients to a server over real UDP sockets, rebuilds the snapshots it sends and
 * judges each session at the end. Datagrams come in through Receive: sealed ones are opened by the
 * handshake and go on to the delivery endpoint and, if asked, into the game arrays. Service goes
 * the other way, passing handshake and delivery output through the link conditioner into a send
 * batch. Open has to succeed first, as the other steps work on the state it creates. That state is
 * for the thread that runs the client; the atomics in progress_ are what another thread may read.
 */
#include "tools/netsim/realtime_client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <skelvin/app/console.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/world.h>

namespace {

// Batches a client takes before the clients of its thread get their turn: a thread that is
// behind still sends each client's reports every few batches, not after every backlog is drained.
constexpr int32_t kReceiveBatches = 2;

// Joins two 32-bit draws into one 64-bit number; the first is widened before the shift, as
// shifting a 32-bit value by 32 is undefined. Zero is drawn again because a nonce of 0 in the
// config means that none was chosen.
uint64_t RandomNonce() {
  std::random_device device;
  uint64_t nonce = 0;
  while (nonce == 0) {
    nonce = (uint64_t{device()} << 32) ^ device();
  }
  return nonce;
}

// The snapshots come from calloc, so they must go back through free and not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Mixes one value into a running hash. The result depends on the order of the values, so two
// traces agree when the same snapshots were applied in the same sequence.
uint64_t Fold(uint64_t hash, uint64_t value) {
  hash = (hash ^ value) * 0x100000001b3ull;
  return hash ^ (hash >> 29);
}

}  // namespace

// Everything one client owns. The batch keeps a pointer to the socket beside it, so a State must
// stay where it was built; it is held by unique_ptr and never moved.
struct RealtimeClient::State {
  explicit State(const RealtimeClientConfig& c)
      : config(c), batch(&socket, c.delivery.maxDatagramBytes + SEAL_OVERHEAD_BYTES) {}
  // The body runs while all members still exist; the two snapshots free themselves afterwards.
  // Datagrams still in the batch or the link are not sent here.
  ~State() {
    DeliveryClient_Destroy(delivery);
    HeldSnapshot_Free(&checkHeld);
    Link_Free(&link);
    Udp_Close(&socket);
    HandshakeClient_Wipe(&handshake);
  }

  RealtimeClientConfig config;
  UdpSocket socket{};
  Link link{};
  HandshakeClient handshake{};
  DeliveryClient* delivery = nullptr;
  bool deliveryUp = false;
  bool leaving = false;
  SendBatch batch;
  ReceiveBatch receive;
  int64_t lastArrivalUs = INT64_MIN;  // the run time the latest datagram was taken at
  // Holds outgoing datagrams, both on their way into the link and out of it. Like plain, which
  // Receive and Service both use, it is overwritten by each datagram, so calls on one client must
  // not overlap.
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> plain;  // a datagram before sealing, or after opening
  // The applied count at the last look; a change in it tells TakeUpdate that a datagram completed
  // a snapshot.
  int64_t appliedSeen = 0;
  // For the apply and its check.
  std::unique_ptr<NetSnapshot, FreeDeleter> applySnapshot;
  std::unique_ptr<NetSnapshot, FreeDeleter> checkSnapshot;
  HeldSnapshot checkHeld{};
  RealtimeClientResult result;
};

RealtimeClient::RealtimeClient() = default;
RealtimeClient::~RealtimeClient() = default;

const UdpSocket& RealtimeClient::socket() const {
  return state_->socket;
}
const DeliveryClient* RealtimeClient::delivery() const {
  return state_->deliveryUp ? state_->delivery : nullptr;
}

// Sets up the link, handshake, snapshots and buffers before the socket, so settings that are
// refused never bind a port. The first step that fails sets the message and ends the call. Nothing
// is sent yet: the first Service does that.
bool RealtimeClient::Open(const RealtimeClientConfig& config, int64_t nowUs, std::string* error) {
  state_ = std::make_unique<State>(config);
  State& s = *state_;
  // The link carries both sealed delivery datagrams and handshake datagrams, so its size limit is
  // the larger of the two.
  if (!Link_Init(
          &s.link, &config.link, config.seed, config.stream, config.linkCapacity,
          std::max(config.delivery.maxDatagramBytes + SEAL_OVERHEAD_BYTES, HANDSHAKE_MAX_BYTES))) {
    *error = "the link conditioner refuses these settings";
    return false;
  }
  const uint64_t nonce = config.nonce != 0 ? config.nonce : RandomNonce();
  if (!HandshakeClient_Start(&s.handshake, &config.handshake, nonce, nowUs)) {
    *error = "the handshake refuses these settings";
    return false;
  }
  if (config.apply) {
    s.applySnapshot.reset(static_cast<NetSnapshot*>(std::calloc(1, sizeof(NetSnapshot))));
    s.checkSnapshot.reset(static_cast<NetSnapshot*>(std::calloc(1, sizeof(NetSnapshot))));
    if (!s.applySnapshot || !s.checkSnapshot ||
        !HeldSnapshot_Init(&s.checkHeld, &HELD_CAPACITY_ALL)) {
      *error = "out of memory";
      return false;
    }
    Net_ResetSnapshot(s.applySnapshot.get());
  }
  s.buffer.resize(static_cast<size_t>(DATAGRAM_MAX_BYTES));
  s.plain.resize(static_cast<size_t>(DATAGRAM_MAX_BYTES));
  // Arrival times are requested whatever flags the caller gave, because Receive dates each
  // datagram by them.
  if (!Udp_Open(&s.socket, config.bind, config.socketFlags | UDP_ARRIVAL_TIMES)) {
    *error = std::string("cannot bind the socket: ") + std::strerror(s.socket.error);
    return false;
  }
  Udp_SetBufferSizes(&s.socket, config.socketBufferBytes, 0);
  return true;
}

// Takes at most kReceiveBatches batches, sorting each datagram by sender and then by kind. The
// delivery endpoint is created after the loop, so an update opened in the same call as the welcome
// is discarded by TakeUpdate.
void RealtimeClient::Receive(DeliveryWorkspace* workspace, int64_t startUs) {
  State& s = *state_;
  const int64_t nowUs = Udp_NowUs() - startUs;
  for (int32_t b = 0; b < kReceiveBatches; ++b) {
    const int32_t count = s.receive.Receive(&s.socket);
    if (count <= 0) {
      break;
    }
    for (int32_t i = 0; i < count; ++i) {
      const UdpDatagram& d = s.receive[i];
      if (d.address != s.config.server) {
        ++s.result.strangers;
        continue;
      }
      ++s.result.datagramsReceived;
      s.result.bytesReceived += d.size;
      const int64_t atUs = Realtime_ArrivalUs(d, startUs, &s.lastArrivalUs);
      // The kind byte is read only if the datagram reaches that far; a shorter one counts as kind
      // 0.
      const uint8_t kind = d.size > DATAGRAM_AT_KIND ? d.bytes[DATAGRAM_AT_KIND] : 0;
      if (Seal_IsSealedKind(kind)) {
        int32_t plainSize = 0;
        if (HandshakeClient_Open(&s.handshake, atUs, d.bytes, d.size, s.plain.data(),
                                 static_cast<int32_t>(s.plain.size()),
                                 &plainSize) == HANDSHAKE_OPENED) {
          TakeUpdate(workspace, atUs, s.plain.data(), plainSize);
        }
      } else if (Handshake_IsKind(kind)) {
        HandshakeClient_Receive(&s.handshake, atUs, d.bytes, d.size);
      } else {
        ++s.result.unsealed;  // a clear delivery datagram: never from the server
      }
    }
    // A batch that is not full means the socket had nothing more waiting, so another call would be
    // wasted.
    if (count < UDP_MAX_BATCH) {
      break;
    }
  }
  // Welcomed: the delivery endpoint starts with the id the server gave.
  if (!s.deliveryUp && s.handshake.state == HANDSHAKE_CONNECTED) {
    DeliveryClientSettings settings = s.config.delivery;
    settings.clientId = s.handshake.clientId;
    s.delivery = DeliveryClient_Create(&settings);
    if (s.delivery != nullptr) {
      s.deliveryUp = true;
      s.result.connected = true;
      s.result.clientId = s.handshake.clientId;
      s.result.connectUs = nowUs;
    } else {
      s.result.firstFault = "the delivery client refuses its settings";
      // Without an endpoint the session is of no use, so it is ended now and the fault above is
      // what the result reports.
      HandshakeClient_Disconnect(&s.handshake, nowUs);
    }
  }
  Publish();
}

// The server's tick as this client sees it: the newest tick an accepted update datagram names.
void RealtimeClient::NoteServerTick(const uint8_t* bytes, int32_t size) {
  const State& s = *state_;
  DatagramHeader header{};
  UpdateFragmentHeader fragment{};
  const uint8_t* payload = nullptr;
  int32_t payloadSize = 0;
  if (Datagram_ReadHeader(bytes, size, DeliveryClient_Limits(s.delivery), &header) !=
          DELIVERY_ACCEPTED ||
      header.kind != DATAGRAM_UPDATE ||
      Datagram_ReadUpdateFragment(bytes, size, DeliveryClient_Limits(s.delivery), &fragment,
                                  &payload, &payloadSize) != DELIVERY_ACCEPTED) {
    return;
  }
  // The stored tick starts at -1, so tick 0 already counts as newer, and a late datagram with an
  // older tick changes nothing. Load and store are separate steps, which is enough while one
  // thread writes.
  if (static_cast<int64_t>(fragment.tick) > progress_.serverTick.load(std::memory_order_relaxed)) {
    progress_.serverTick.store(fragment.tick, std::memory_order_relaxed);
  }
}

// Feeds one opened datagram to the delivery endpoint and acts only when that completed a snapshot.
// Accepted datagrams also tell the handshake that the server is alive; refused ones do not.
void RealtimeClient::TakeUpdate(DeliveryWorkspace* workspace, int64_t nowUs, const uint8_t* bytes,
                                int32_t size) {
  State& s = *state_;
  if (!s.deliveryUp || s.handshake.state != HANDSHAKE_CONNECTED) {
    return;
  }
  const int64_t start = Udp_NowUs();
  const int32_t taken = DeliveryClient_Receive(s.delivery, workspace, nowUs, bytes, size);
  if (taken == DELIVERY_ACCEPTED) {
    HandshakeClient_Heard(&s.handshake, nowUs);
    NoteServerTick(bytes, size);
  }
  DeliveryClientFigures figures{};
  DeliveryClient_Figures(s.delivery, &figures);
  // The time of a datagram that completes nothing is left out, so parseUs adds up only the calls
  // that ended in an applied snapshot.
  if (figures.appliedCount == s.appliedSeen) {
    return;
  }
  s.appliedSeen = figures.appliedCount;
  const int64_t us = Udp_NowUs() - start;
  s.result.parseUs += us;
  progress_.parseUs.fetch_add(us, std::memory_order_relaxed);
  const HeldSnapshot* held = DeliveryClient_Newest(s.delivery);
  // Tick and hash both go in, so the same world content at a different tick gives another trace.
  s.result.trace = Fold(Fold(s.result.trace, held->tick), held->hash);
  if (s.config.apply) {
    Apply();
  }
}

// The newest snapshot into the game arrays, with the game's apply; then the arrays captured
// back and compared with it in the normal form.
void RealtimeClient::Apply() {
  State& s = *state_;
  const HeldSnapshot* held = DeliveryClient_Newest(s.delivery);
  NetSnapshot* snapshot = s.applySnapshot.get();
  HeldSnapshot_Expand(held, snapshot);
  // The apply covers the walls and sectors of the world's counts: the snapshot's.
  wallCount = held->wallCount;
  sectorCount = held->sectorCount;
  // The lines the apply prints, by its own rule.
  const int32_t count = std::clamp(snapshot->count, 0, MAXNETACTORS);
  // This must run before the apply, which overwrites the sprite slots being compared. A free slot
  // with a used entry is an insert, a used slot with a free entry a delete; if both are used or
  // both free, neither count moves.
  for (int32_t i = 0; i < count; ++i) {
    const bool slotFree = gameSprites[i].statnum == STATNUM_FREE;
    const bool entryFree = snapshot->actors[i].spr_statnum == STATNUM_FREE;
    s.result.inserted += slotFree && !entryFree;
    s.result.deleted += !slotFree && entryFree;
  }
  if (s.config.verbose) {
    Net_CopySnapshotToGameArrays(snapshot);
    std::fflush(stdout);
  } else {
    // The returned value is needed to bring the console back, so the two calls must stay paired
    // around the apply.
    const int console = Console_Silence();
    Net_CopySnapshotToGameArrays(snapshot);
    Console_Restore(console);
  }
  HeldSnapshot_Unexpand(held, snapshot);

  Net_CaptureSnapshot(s.checkSnapshot.get());
  ++s.result.worldChecks;
  // Starts empty so that the fault message is still valid when holding the captured snapshot fails
  // before any comparison. Either failure counts as a mismatch, but only the first fault is kept
  // as text.
  char text[200] = "";
  if (!HeldSnapshot_Hold(&s.checkHeld, s.checkSnapshot.get(), wallCount, sectorCount, held->tick) ||
      !HeldSnapshot_Equal(&s.checkHeld, held, text, sizeof text)) {
    ++s.result.worldMismatches;
    if (s.result.firstFault.empty()) {
      s.result.firstFault =
          "the world arrays after the apply of tick " + std::to_string(held->tick) + ": " + text;
    }
  }
}

void RealtimeClient::Leave(int64_t nowUs) {
  State& s = *state_;
  if (!s.leaving) {
    s.leaving = true;
    HandshakeClient_Disconnect(&s.handshake, nowUs);
  }
}

// One pass of timers and sending. The leave time is checked first, so that what the handshake has
// to say about leaving can go out in this same pass. Datagrams without delay enter the link and
// may leave it again before the flush.
void RealtimeClient::Service(int64_t nowUs) {
  State& s = *state_;
  if (s.config.leaveUs > 0 && nowUs >= s.config.leaveUs) {
    Leave(nowUs);
  }
  uint8_t* buffer = s.buffer.data();
  const auto capacity = static_cast<int32_t>(s.buffer.size());
  while (const int32_t size = HandshakeClient_NextDatagram(&s.handshake, nowUs, buffer, capacity)) {
    Link_Send(&s.link, nowUs, buffer, size);
  }
  if (s.deliveryUp && s.handshake.state == HANDSHAKE_CONNECTED) {
    DeliveryClient_Expire(s.delivery, nowUs);
    uint8_t* plain = s.plain.data();
    // Sealing makes a datagram longer by SEAL_OVERHEAD_BYTES, so that much is held back for the
    // result to fit into buffer, which has the same size as plain.
    const auto plainCapacity = static_cast<int32_t>(s.plain.size()) - SEAL_OVERHEAD_BYTES;
    while (const int32_t size =
               DeliveryClient_NextDatagram(s.delivery, nowUs, plain, plainCapacity)) {
      const int32_t sealed = HandshakeClient_Seal(&s.handshake, plain, size, buffer, capacity);
      if (sealed > 0) {
        Link_Send(&s.link, nowUs, buffer, sealed);
      }
    }
  }
  int32_t size;
  // Here a negative size ends the loop, unlike the loops above, which end at 0.
  while ((size = Link_Receive(&s.link, nowUs, buffer, capacity)) >= 0) {
    s.batch.Add(s.config.server, buffer, size);
  }
  s.batch.Flush();
  Publish();
}

// The earliest time at which Service has something to do. The delivery timer counts under the same
// condition as in Service; otherwise it could wake the loop for work that Service then skips.
int64_t RealtimeClient::NextWakeUs() const {
  const State& s = *state_;
  int64_t wake = std::min(HandshakeClient_NextWakeUs(&s.handshake), Link_NextDueUs(&s.link));
  if (s.deliveryUp && s.handshake.state == HANDSHAKE_CONNECTED) {
    wake = std::min(wake, DeliveryClient_NextWakeUs(s.delivery));
  }
  // Once the client is leaving, its leave time lies in the past. If it still counted, every wait
  // would be 0 and the loop would spin until the session ended.
  if (s.config.leaveUs > 0 && !s.leaving) {
    wake = std::min(wake, s.config.leaveUs);
  }
  return wake;
}

// The link may still be delaying the last datagrams after the handshake has finished, so it has to
// be empty as well.
bool RealtimeClient::Done() const {
  const State& s = *state_;
  return HandshakeClient_Done(&s.handshake) && Link_InFlight(&s.link) == 0;
}

// Copies the counters out with relaxed stores. Each value is whole, but a reader may see some from
// this pass and some from the one before. serverTick and parseUs are written where they change,
// not here.
void RealtimeClient::Publish() {
  const State& s = *state_;
  progress_.bytesDown.store(s.result.bytesReceived, std::memory_order_relaxed);
  progress_.datagramsDown.store(s.result.datagramsReceived, std::memory_order_relaxed);
  if (!s.deliveryUp) {
    return;
  }
  const DeliveryClientStats& stats = *DeliveryClient_Stats(s.delivery);
  progress_.clientId.store(s.result.clientId, std::memory_order_relaxed);
  progress_.bytesUp.store(stats.bytesSent, std::memory_order_relaxed);
  progress_.datagramsUp.store(stats.datagramsSent, std::memory_order_relaxed);
  const uint32_t newest = DeliveryClient_NewestTick(s.delivery);
  // The marker for no tick becomes -1, the value a reader also sees before the welcome.
  progress_.newestTick.store(newest == DELIVERY_NO_TICK ? -1 : int64_t{newest},
                             std::memory_order_relaxed);
  progress_.applied.store(stats.updatesApplied, std::memory_order_relaxed);
  progress_.full.store(stats.fullApplied, std::memory_order_relaxed);
  progress_.rebuilt.store(stats.fragmentsRebuilt, std::memory_order_relaxed);
  progress_.dropped.store(stats.updatesAbandoned + stats.baselineMissing +
                              stats.updateChecksumFailed + stats.parseFailed +
                              stats.capacityExceeded + stats.hashMismatches,
                          std::memory_order_relaxed);
}

// Builds the result from a copy, so it can be called while the client runs and changes nothing.
// Figures of the delivery endpoint keep their defaults if there was no welcome.
RealtimeClientResult RealtimeClient::Finish() const {
  const State& s = *state_;
  RealtimeClientResult result = s.result;
  result.state = s.handshake.state;
  result.closeReason = s.handshake.reason;
  result.handshake = s.handshake.stats;
  for (int32_t r = 0; r < SEAL_RESULT_COUNT; ++r) {
    result.unopened[r] = s.handshake.fromServer.dropped[r];
  }
  result.sealed = s.handshake.toServer.sealed;
  result.link = s.link.stats;
  if (s.deliveryUp) {
    result.delivery = *DeliveryClient_Stats(s.delivery);
    DeliveryClientFigures figures{};
    DeliveryClient_Figures(s.delivery, &figures);
    // Microseconds become milliseconds, so 12345 gives 12.345; -1 stands for no measurement.
    result.rttMs = figures.rttMeasured ? static_cast<double>(figures.smoothedRttUs) / 1000.0 : -1.0;
    if (const HeldSnapshot* held = DeliveryClient_Newest(s.delivery); held != nullptr) {
      result.newestTick = held->tick;
      result.newestHash = held->hash;
    }
  }
  // A client passes when it was welcomed, holds a snapshot, every check held, and its session
  // ended as a session should: it left, or the server closed.
  const bool endedWell = result.state != HANDSHAKE_CLOSED ||
                         result.closeReason == HANDSHAKE_REASON_CLIENT_LEFT ||
                         result.closeReason == HANDSHAKE_REASON_SERVER_CLOSED;
  result.passed = result.connected && result.newestTick != DELIVERY_NO_TICK &&
                  result.delivery.hashMismatches == 0 && result.worldMismatches == 0 && endedWell;
  // A fault noted during the run is kept. Otherwise the first condition that failed is named, in
  // the order a session goes through them. World mismatches need no case, as Apply has already
  // written their text.
  if (result.firstFault.empty()) {
    if (!result.connected) {
      result.firstFault = std::string("not connected: ") + Handshake_ReasonName(result.closeReason);
    } else if (result.newestTick == DELIVERY_NO_TICK) {
      result.firstFault = "holds no snapshot";
    } else if (result.delivery.hashMismatches > 0) {
      result.firstFault = "a rebuilt snapshot does not hash as the server's";
    } else if (!endedWell) {
      result.firstFault = std::string("session ended: ") + Handshake_ReasonName(result.closeReason);
    }
  }
  return result;
}

// Each pass serves every client, sleeps until the nearest timer or a datagram, then lets the
// readable ones receive. The sockets are gathered once, so clients must be open before the call
// and stay open until it returns. A null stop means the run ends only when all are done.
void RealtimeClients_Run(const std::vector<RealtimeClient*>& clients, DeliveryWorkspace* workspace,
                         int64_t startUs, const std::atomic<bool>* stop, int64_t drainUs) {
  std::vector<UdpSocket> sockets;
  for (const RealtimeClient* client : clients) {
    sockets.push_back(client->socket());
  }
  std::unique_ptr<bool[]> readable(new bool[clients.size() + 1]);
  int64_t stoppedUs = -1;
  for (;;) {
    const int64_t nowUs = Udp_NowUs() - startUs;
    if (stoppedUs < 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) {
      stoppedUs = nowUs;
      for (RealtimeClient* client : clients) {
        client->Leave(nowUs);
      }
    }
    // With a drainUs of 0 this returns in the pass that saw the stop, before Service can send
    // anything about leaving.
    if (stoppedUs >= 0 && nowUs - stoppedUs >= drainUs) {
      return;
    }
    bool allDone = true;
    // A sleep lasts 50 ms at most, so that a stop is noticed even when no timer is near: at
    // 1,000,000 with the next timer at 1,200,000, the loop wakes at 1,050,000.
    int64_t wakeUs = nowUs + 50'000;
    for (RealtimeClient* client : clients) {
      client->Service(nowUs);
      allDone = allDone && client->Done();
      wakeUs = std::min(wakeUs, client->NextWakeUs());
    }
    if (allDone) {
      return;
    }
    // The clock is read again because serving the clients took time; a wake time already passed
    // gives a wait of 0.
    const int64_t waitUs = std::max<int64_t>(0, wakeUs - (Udp_NowUs() - startUs));
    if (Udp_Wait(sockets.data(), static_cast<int32_t>(sockets.size()), waitUs, readable.get()) <=
        0) {
      continue;
    }
    // Each client answers what it took (acknowledgements, repairs it lacks) before the next one
    // takes its share.
    for (size_t i = 0; i < clients.size(); ++i) {
      if (readable[i]) {
        clients[i]->Receive(workspace, startUs);
        clients[i]->Service(Udp_NowUs() - startUs);
      }
    }
  }
}
