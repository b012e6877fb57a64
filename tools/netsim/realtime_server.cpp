/*
 * Runs a snapshot server over one real UDP socket in a single loop that paces world ticks by the
 * clock. A tick steps the world, captures it, plans and encodes the clients' updates and queues
 * them. Every send then takes plain datagrams from the gate, seals them for their session, passes
 * them through that slot's simulated link and hands what is due to the socket. Received datagrams
 * go to the gate, whose session table is compared with a remembered copy to report ended sessions
 * and renew their links. Open must succeed before Run or the accessors are used, as all of them
 * work on the state it builds. The pool's threads take encodes, seals and sends only when there is
 * enough of them, and the loop's thread waits for them each time.
 */
#include "tools/netsim/realtime_server.h"

#include <algorithm>
#include <cstring>

#include <skelvin/app/round_trip.h>
#include <skelvin/world/world.h>

#include "tools/netsim/realtime_pool.h"

namespace {

// The handshake path's datagrams carry their address in front: IP and port.
constexpr int32_t kAddressBytes = PEER_IP_BYTES + 2;
// Ticks whose hashes are remembered; at 60 ticks a second that is about 68 seconds.
constexpr int32_t kHashRing = 4096;
constexpr int32_t kReceiveBatches = 8;     // batches taken before the loop looks at the clock again
// Counted in run time from the start of Run; skipped and late ticks from here on are also counted
// apart.
constexpr int64_t kSettledUs = 2'000'000;  // the start, when every client connects, is over
constexpr double kParallelFromUs = 2'000.0;  // a tick's encodes this long go to the pool
constexpr int32_t kParallelSealFrom = 256;   // datagrams to seal at once that go to the pool
constexpr int32_t kParallelSendFrom = 32;    // links with datagrams due at once that go to the pool
constexpr size_t kPlainStoreBytes = 1 << 20;  // to begin with; it grows to a tick's datagrams

// A session's plain datagram waiting for its seal: where it is in the send's store.
struct PlainDatagram {
  // An offset past the room for an address, not a pointer, because the store may move when it
  // grows within the same send.
  size_t offset;
  int32_t size;
};

// The port goes low byte first: 5000 is 0x1388, so 0x88 and then 0x13. GetAddress must read it the
// same way. The prefix stays inside the process, as SendAll strips it before the datagram goes
// out.
void PutAddress(uint8_t* at, const PeerAddress& address) {
  std::memcpy(at, address.ip, PEER_IP_BYTES);
  at[PEER_IP_BYTES] = static_cast<uint8_t>(address.port);
  at[PEER_IP_BYTES + 1] = static_cast<uint8_t>(address.port >> 8);
}

PeerAddress GetAddress(const uint8_t* at) {
  PeerAddress address{};
  std::memcpy(address.ip, at, PEER_IP_BYTES);
  address.port = static_cast<uint16_t>(at[PEER_IP_BYTES] | (at[PEER_IP_BYTES + 1] << 8));
  return address;
}

// One pool thread's share of the sends: its own batch, over its own view of the server's socket
// (the same descriptor, never closed through the view), so that the threads share no counters.
struct SendLane {
  // The batch keeps a pointer to this object's own view, so view must be declared before batch and
  // a lane must not move; the server holds each lane by unique_ptr. The view copies the socket, so
  // a lane can be made only once the socket is open.
  SendLane(const UdpSocket& socket, int32_t maxDatagramBytes)
      : view(socket), batch(&view, maxDatagramBytes), buffer(DATAGRAM_MAX_BYTES) {}
  UdpSocket view;
  SendBatch batch;
  std::vector<uint8_t> buffer;
};

// What TrackSessions last saw in a gate slot. The difference from the gate's present entry shows
// that a session ended or began.
struct SlotSession {
  bool used = false;
  uint64_t nonce = 0;
  PeerAddress address{};
  int64_t openedUs = 0;
};

}  // namespace

// All that the server owns. The batch points at the socket member, so the state lives behind a
// unique_ptr and does not move.
struct RealtimeServer::State {
  explicit State(const RealtimeServerConfig& c)
      : config(c),
        pool(std::max(1, c.threads)),
        batch(&socket,
              std::max(c.delivery.maxDatagramBytes + SEAL_OVERHEAD_BYTES, HANDSHAKE_MAX_BYTES)) {}
  // This also runs after an Open that failed halfway, so the calls must accept members that are
  // still value-initialised, such as a null server.
  ~State() {
    for (Link& link : links) {
      Link_Free(&link);
    }
    Link_Free(&handshakeLink);
    Gate_Free(&gate);
    DeliveryServer_Destroy(server);
    Udp_Close(&socket);
    RealtimeServerConfig_WipeSecrets(&config);
  }

  // The server's own copy, with the secrets in it; Open changes its delivery settings, so later
  // code reads this one and not the caller's.
  RealtimeServerConfig config;
  WorldGen world{};
  DeliveryServer* server = nullptr;
  Gate gate{};
  UdpSocket socket{};
  std::vector<Link> links;
  // The plain datagrams of one send, one after another (each behind room for an address), and
  // per client slot the ones to seal, in order.
  std::vector<uint8_t> plainStore = std::vector<uint8_t>(kPlainStoreBytes);
  std::vector<std::vector<PlainDatagram>> plain;
  // One buffer for each slot, so that pool threads sealing for different clients do not write to
  // the same memory.
  std::vector<std::vector<uint8_t>> sealed;  // per client slot: one sealed datagram
  Link handshakeLink{};
  std::vector<SlotSession> sessions;
  std::vector<Histogram> staleness;
  RealtimePool pool;
  // One encode buffer for each job of a tick; they are kept from tick to tick and grow in number
  // only.
  std::vector<std::unique_ptr<uint8_t[]>> scratches;
  std::vector<int32_t> jobSizes;
  std::vector<int64_t> jobUs;
  double meanJobUs = 0.0;  // a moving mean of the encodes' time
  int64_t scratchBytes = 0;
  SendBatch batch;
  std::vector<std::unique_ptr<SendLane>> lanes;  // one a pool thread, when the sends go there
  ReceiveBatch receive;
  int64_t lastArrivalUs = INT64_MIN;  // the run time the latest datagram was taken at
  std::vector<uint8_t> buffer;
  // A ring indexed by tick modulo kHashRing; hashTicks holds the tick each entry belongs to, so an
  // overwritten one is recognised.
  std::vector<uint64_t> hashes = std::vector<uint64_t>(kHashRing, 0);
  std::vector<uint32_t> hashTicks = std::vector<uint32_t>(kHashRing, DELIVERY_NO_TICK);
  int64_t tickUs = 0;
  uint32_t tick = 0;
  // False until the first Tick, which captures the starting world as tick 0 without stepping it.
  bool ticked = false;
};

// Wipes only the config it is given. The server wipes its copy when its state is destroyed; a
// caller that filled in a config still holds the secrets in its own.
void RealtimeServerConfig_WipeSecrets(RealtimeServerConfig* config) {
  GateKey_Wipe(&config->key);
  GateIdentity_Wipe(&config->identity);
}

RealtimeServer::RealtimeServer() = default;
RealtimeServer::~RealtimeServer() = default;

const DeliveryServer& RealtimeServer::delivery() const {
  return *state_->server;
}
const Gate& RealtimeServer::gate() const {
  return state_->gate;
}
const Link& RealtimeServer::linkOf(int32_t slot) const {
  return state_->links[static_cast<size_t>(slot)];
}
UdpAddress RealtimeServer::address() const {
  return state_->socket.local;
}
// Returns 0 when the tick is not in the ring. Tick 5000 takes entry 904 (5000 - 4096), so from
// then on a question about tick 904 finds another tick there and gets 0.
uint64_t RealtimeServer::HashOfTick(uint32_t tick) const {
  const size_t at = tick % kHashRing;
  return state_->hashTicks[at] == tick ? state_->hashes[at] : 0;
}

// The time of the job that serves this slot in the latest tick; slots with the same job get the
// same figure, and a slot without one gets 0.
int64_t RealtimeServer::EncodeUsOf(int32_t slot) const {
  const State& s = *state_;
  const int32_t job = DeliveryServer_ClientJob(s.server, slot);
  return job >= 0 && job < static_cast<int32_t>(s.jobUs.size()) ? s.jobUs[static_cast<size_t>(job)]
                                                                : 0;
}

// Builds the state in the order its parts depend on each other: world, delivery server, gate over
// that server, links, socket, and lanes that copy the socket. On failure it sets *error and
// returns false, and what was built stays in state_ until that is replaced or destroyed.
bool RealtimeServer::Open(const RealtimeServerConfig& config, std::string* error) {
  state_ = std::make_unique<State>(config);
  State& s = *state_;
  if (config.tickRate < 1 || config.tickRate > 1000) {
    *error = "the tick rate must be 1 to 1000";
    return false;
  }
  // Whole microseconds, rounded down: 60 a second gives 16,666. The limit of 1000 keeps a period
  // at 1,000 or more, so the divisions by it in Run never meet a zero.
  s.tickUs = 1'000'000 / config.tickRate;
  // The world first: the scenario runs skelvin's own, which uses the snapshot bank.
  World_Start(&s.world, &config.world, config.scenario, config.seed);
  // The gate seals every datagram to a session: the server computes no checksum for the seal
  // to replace.
  s.config.delivery.sealed = true;
  s.server = DeliveryServer_Create(&s.config.delivery, snapshotBank, MAXSNAPSHOTS);
  if (s.server == nullptr) {
    *error = "the delivery server refuses these settings";
    return false;
  }
  // The gate gets the delivery server here, so that one must exist first.
  if (!Gate_Init(&s.gate, &config.gate, &config.key, &config.identity, s.server)) {
    *error = "the gate refuses these settings (or libsodium does not start)";
    return false;
  }
  const int32_t slots = config.delivery.maxClients;
  s.links.resize(static_cast<size_t>(slots));
  for (int32_t slot = 0; slot < slots; ++slot) {
    if (!Link_Init(&s.links[static_cast<size_t>(slot)], &config.link, config.seed,
                   2 * static_cast<uint64_t>(slot), config.linkCapacity,
                   config.delivery.maxDatagramBytes + SEAL_OVERHEAD_BYTES)) {
      *error = "the link conditioner refuses these settings";
      return false;
    }
  }
  // Datagrams on this link carry their destination in front, and a corrupted byte there would send
  // one to another address.
  const LinkSettings handshake = Realtime_WithoutCorruption(config.link);
  // The number 1,000,000 keeps this link apart from the slots' links, which use 0, 2, 4 and so on.
  if (!Link_Init(&s.handshakeLink, &handshake, config.seed, 1'000'000, 1024,
                 kAddressBytes + HANDSHAKE_MAX_BYTES)) {
    *error = "the link conditioner refuses these settings";
    return false;
  }
  s.sessions.resize(static_cast<size_t>(slots));
  s.plain.resize(static_cast<size_t>(slots));
  s.sealed.assign(static_cast<size_t>(slots),
                  std::vector<uint8_t>(
                      static_cast<size_t>(config.delivery.maxDatagramBytes + SEAL_OVERHEAD_BYTES)));
  s.staleness.assign(static_cast<size_t>(slots), Histogram(1024));
  s.scratchBytes = Delivery_UpdateBytesBound();
  s.buffer.resize(static_cast<size_t>(DATAGRAM_MAX_BYTES));
  // Arrival times are asked for whatever the caller's flags are, because ReceiveAll passes the
  // gate the time a datagram arrived, not the time the loop got to it.
  if (!Udp_Open(&s.socket, config.bind, config.socketFlags | UDP_ARRIVAL_TIMES)) {
    *error = std::string("cannot bind the socket: ") + std::strerror(s.socket.error);
    return false;
  }
  Udp_SetBufferSizes(&s.socket, config.socketBufferBytes, config.socketBufferBytes);
  const int32_t maxBytes =
      std::max(config.delivery.maxDatagramBytes + SEAL_OVERHEAD_BYTES, HANDSHAKE_MAX_BYTES);
  // With one pool thread no lanes are made, and SendAll then sends everything through the server's
  // own batch.
  for (int32_t lane = 0; lane < s.pool.threads() && s.pool.threads() > 1; ++lane) {
    s.lanes.push_back(std::make_unique<SendLane>(s.socket, maxBytes));
  }
  return true;
}

// Encodes the planned jobs, each into its own scratch buffer so that they can run at once, then
// commits them one by one on the calling thread in job order, whichever thread finished first.
void RealtimeServer::EncodeJobs() {
  State& s = *state_;
  const int32_t jobs = DeliveryServer_JobCount(s.server);
  while (static_cast<int32_t>(s.scratches.size()) < jobs) {
    s.scratches.emplace_back(new uint8_t[static_cast<size_t>(s.scratchBytes)]);
  }
  s.jobSizes.assign(static_cast<size_t>(jobs), 0);
  s.jobUs.assign(static_cast<size_t>(jobs), 0);
  const auto encode = [&](int32_t j) {
    const int64_t start = Udp_NowUs();
    s.jobSizes[static_cast<size_t>(j)] = DeliveryServer_EncodeJob(
        s.server, j, s.scratches[static_cast<size_t>(j)].get(), s.scratchBytes);
    s.jobUs[static_cast<size_t>(j)] = Udp_NowUs() - start;
  };
  // The pool only where it pays: waking its threads, and waiting for one that the system put
  // aside in the middle of a job, costs more than a few short encodes.
  if (static_cast<double>(jobs) * s.meanJobUs >= kParallelFromUs) {
    s.pool.Run(jobs, encode);
    ++result_.parallelTicks;
  } else {
    for (int32_t j = 0; j < jobs; ++j) {
      encode(j);
    }
  }
  for (int32_t j = 0; j < jobs; ++j) {
    // Each job moves the mean a sixteenth of the way to its own time: from 160 us, a job of 320 us
    // brings it to 170.
    s.meanJobUs += (static_cast<double>(s.jobUs[static_cast<size_t>(j)]) - s.meanJobUs) / 16.0;
  }
  for (int32_t j = 0; j < jobs; ++j) {
    DeliveryServer_CommitJob(s.server, j, s.scratches[static_cast<size_t>(j)].get(),
                             s.jobSizes[static_cast<size_t>(j)]);
  }
}

// Plan works from the tick captured just before it, and Queue needs the encodes committed, so the
// order of these calls is fixed. Nothing is sent here; SendAll does that.
void RealtimeServer::Tick(int64_t nowUs) {
  State& s = *state_;
  if (s.ticked) {
    World_Step(&s.world);
    ++s.tick;
  }
  s.ticked = true;
  DeliveryServer_Capture(s.server, s.tick);
  const size_t at = s.tick % kHashRing;
  s.hashTicks[at] = s.tick;
  // The reference is used without a null check because this very tick was captured above.
  s.hashes[at] = DeliveryServer_FindReference(s.server, s.tick)->hash;
  DeliveryServer_Plan(s.server, nowUs);
  result_.encodesPerTick.Add(DeliveryServer_JobCount(s.server));
  EncodeJobs();
  DeliveryServer_Queue(s.server, nowUs);
  for (int32_t slot = 0; slot < static_cast<int32_t>(s.sessions.size()); ++slot) {
    DeliveryServerClientFigures figures{};
    if (DeliveryServer_ClientFigures(s.server, slot, &figures) && figures.connected &&
        figures.newest != DELIVERY_NO_TICK) {
      // How many ticks the client's newest one lies behind: at tick 100 with newest 97, it adds 3.
      // Clients that have no tick yet are left out.
      s.staleness[static_cast<size_t>(slot)].Add(static_cast<int64_t>(s.tick) - figures.newest);
    }
  }
  ++result_.ticks;
}

// Takes what waits in the socket, for at most kReceiveBatches batches, so that a flood cannot hold
// up the next tick. A batch that is not full means the socket was emptied, which saves one more
// call.
void RealtimeServer::ReceiveAll() {
  State& s = *state_;
  for (int32_t b = 0; b < kReceiveBatches; ++b) {
    const int32_t count = s.receive.Receive(&s.socket);
    ++result_.receiveCalls;
    if (count <= 0) {
      return;
    }
    for (int32_t i = 0; i < count; ++i) {
      const UdpDatagram& d = s.receive[i];
      ++result_.datagramsReceived;
      result_.bytesReceived += d.size;
      Gate_Receive(&s.gate, s.server, Realtime_ArrivalUs(d, startUs_, &s.lastArrivalUs),
                   Realtime_ToPeer(d.address), d.bytes, d.size);
    }
    if (count < UDP_MAX_BATCH) {
      return;
    }
  }
}

// Copies the slot's figures into the results. TrackSessions must call it before it renews the
// link, the histogram or the remembered session, since the report is read from all three. An open
// session gets -1 as its closing time.
void RealtimeServer::Report(int32_t slot, int64_t nowUs, bool open) {
  State& s = *state_;
  const SlotSession& session = s.sessions[static_cast<size_t>(slot)];
  DeliveryServerClientFigures figures{};
  DeliveryServer_ClientFigures(s.server, slot, &figures);
  RealtimeServerClientReport report{};
  report.slot = slot;
  report.address = session.address;
  report.openedUs = session.openedUs;
  report.closedUs = open ? -1 : nowUs;
  report.stats = *DeliveryServer_ClientStats(s.server, slot);
  report.link = s.links[static_cast<size_t>(slot)].stats;
  // Microseconds to milliseconds, 25,400 to 25.4; -1 stands for a round trip not measured yet.
  report.rttMs = figures.rttMeasured ? static_cast<double>(figures.smoothedRttUs) / 1000.0 : -1;
  report.staleness = s.staleness[static_cast<size_t>(slot)];
  result_.clients.push_back(report);
}

// Sessions that ended or began since the last look: the report of an ended one is kept, and its
// slot's link starts afresh (nothing in flight to the old address goes to the new one).
void RealtimeServer::TrackSessions(int64_t nowUs) {
  State& s = *state_;
  for (int32_t slot = 0; slot < static_cast<int32_t>(s.sessions.size()); ++slot) {
    SlotSession& known = s.sessions[static_cast<size_t>(slot)];
    const GateSession& now = s.gate.sessions[slot];
    // A slot can be freed and taken again between two looks, so that it is in use both times; the
    // nonce and the address tell such a new session from the old one.
    const bool same = known.used == now.used &&
                      (!now.used || (known.nonce == now.nonce && known.address == now.address));
    if (same) {
      continue;
    }
    if (known.used) {
      Report(slot, nowUs, false);
      // Report has just appended this session's entry, so it is the last one.
      result_.clients.back().closeReason = now.lastCloseReason;
      Link& link = s.links[static_cast<size_t>(slot)];
      Link_Free(&link);
      // The time is mixed into the seed so that the new link does not start from the same seed as
      // the slot's first one.
      Link_Init(&link, &s.config.link, s.config.seed ^ static_cast<uint64_t>(nowUs),
                2 * static_cast<uint64_t>(slot), s.config.linkCapacity,
                s.config.delivery.maxDatagramBytes + SEAL_OVERHEAD_BYTES);
    }
    known = SlotSession{now.used, now.nonce, now.address, now.openedUs};
    s.staleness[static_cast<size_t>(slot)] = Histogram(1024);
  }
}

// Takes datagrams from the gate until it has no more, and returns how many wait for a seal. Those
// for a session stay in the store and are listed under their slot; those of the handshake path go
// straight to their link, with the address in front.
int32_t RealtimeServer::WritePlain(int64_t nowUs) {
  State& s = *state_;
  constexpr auto capacity = static_cast<size_t>(DATAGRAM_MAX_BYTES - kAddressBytes);
  PeerAddress to{};
  int32_t slot = -1;
  size_t used = 0;
  int32_t kept = 0;
  for (;;) {
    // Room for a datagram of the largest size is made before each call, as its size is known only
    // afterwards.
    if (s.plainStore.size() < used + kAddressBytes + capacity) {
      s.plainStore.resize(std::max(2 * s.plainStore.size(), used + kAddressBytes + capacity));
    }
    uint8_t* at = s.plainStore.data() + used;
    const int32_t size = Gate_NextPlain(&s.gate, s.server, nowUs, &to, &slot, at + kAddressBytes,
                                        static_cast<int32_t>(capacity));
    if (size == 0) {
      return kept;
    }
    if (slot >= 0) {
      s.plain[static_cast<size_t>(slot)].push_back(PlainDatagram{used + kAddressBytes, size});
      used += kAddressBytes + static_cast<size_t>(size);
      ++kept;
    } else {
      PutAddress(at, to);
      // The position is not moved on here, so the next datagram overwrites this one; the link must
      // have taken its bytes by the time it returns.
      Link_Send(&s.handshakeLink, nowUs, at, kAddressBytes + size);
    }
  }
}

// Seals each slot's listed datagrams and puts them on its link. One job handles one slot and
// touches only that slot's list, buffer and link, which is what lets the jobs run at once.
void RealtimeServer::SealAll(int32_t pending, int64_t nowUs) {
  State& s = *state_;
  const auto sealSlot = [&](int32_t c) {
    std::vector<PlainDatagram>& plain = s.plain[static_cast<size_t>(c)];
    std::vector<uint8_t>& sealed = s.sealed[static_cast<size_t>(c)];
    for (const PlainDatagram& d : plain) {
      const int32_t size = Gate_SealFor(&s.gate, c, s.plainStore.data() + d.offset, d.size,
                                        sealed.data(), static_cast<int32_t>(sealed.size()));
      // A datagram that could not be sealed is dropped, never sent plain.
      if (size > 0) {
        Link_Send(&s.links[static_cast<size_t>(c)], nowUs, sealed.data(), size);
      }
    }
    // The offsets hold for this send only, because the next WritePlain fills the store from its
    // beginning again.
    plain.clear();
  };
  const auto slots = static_cast<int32_t>(s.plain.size());
  if (pending >= kParallelSealFrom) {
    s.pool.Run(slots, sealSlot);
  } else {
    for (int32_t c = 0; c < slots; ++c) {
      sealSlot(c);
    }
  }
}

// Sends what the links of the slots from firstSlot up to, but not including, endSlot deliver by
// nowUs. The caller gives the batch and buffer, so that threads with separate ranges share
// neither, and must flush the batch afterwards.
void RealtimeServer::SendDue(int64_t nowUs, int32_t firstSlot, int32_t endSlot, SendBatch* batch,
                             uint8_t* buffer, int32_t capacity) {
  State& s = *state_;
  for (int32_t slot = firstSlot; slot < endSlot; ++slot) {
    Link& link = s.links[static_cast<size_t>(slot)];
    if (Link_NextDueUs(&link) > nowUs) {
      continue;
    }
    const bool open = s.gate.sessions[slot].used;
    const UdpAddress address = Realtime_ToUdp(s.gate.sessions[slot].address);
    int32_t size;
    // The link is emptied of due datagrams even when the slot has no session, and they are
    // dropped. Left in place, they would keep the link due and Run would loop without sleeping.
    while ((size = Link_Receive(&link, nowUs, buffer, capacity)) >= 0) {
      if (open) {
        batch->Add(address, buffer, size);
      }
    }
  }
}

// One full send: write, seal, pass through the links, hand to the socket. Datagrams whose link
// delay has not passed stay there for a later call, so Run also calls this between ticks.
void RealtimeServer::SendAll(int64_t nowUs) {
  State& s = *state_;
  const int64_t writeStart = Udp_NowUs();
  // The sessions' datagrams are sealed per client (the fragments of a shared encode are shared
  // up to here): on the pool when there are many, each client's in order on one thread.
  const int32_t pending = WritePlain(nowUs);
  const int64_t sealStart = Udp_NowUs();
  result_.loopPhaseUs[LOOP_WRITE] += sealStart - writeStart;
  if (pending > 0) {
    SealAll(pending, nowUs);
  }
  const int64_t sendStart = Udp_NowUs();
  result_.loopPhaseUs[LOOP_SEAL] += sendStart - sealStart;
  // What the links deliver now goes out: on the pool when many links have datagrams due, each
  // thread sending a share of the slots (a client's datagrams stay in order on one thread).
  const auto slots = static_cast<int32_t>(s.links.size());
  int32_t due = 0;
  for (const Link& link : s.links) {
    due += Link_NextDueUs(&link) <= nowUs;
  }
  uint8_t* buffer = s.buffer.data();
  if (due >= kParallelSendFrom && !s.lanes.empty()) {
    const auto lanes = static_cast<int32_t>(s.lanes.size());
    for (const std::unique_ptr<SendLane>& lane : s.lanes) {
      // The views are copies, so the socket's present offload state is given to them before each
      // run and their counts start from zero, ready to be added below.
      lane->view.segmenting = s.socket.segmenting;
      lane->view.segmentedMessages = 0;
    }
    s.pool.Run(lanes, [&](int32_t l) {
      SendLane& lane = *s.lanes[static_cast<size_t>(l)];
      // The shares meet without gap or overlap: 64 slots on 3 lanes give 0 to 21, 21 to 42 and 42
      // to 64, each end excluded.
      SendDue(nowUs, l * slots / lanes, (l + 1) * slots / lanes, &lane.batch, lane.buffer.data(),
              static_cast<int32_t>(lane.buffer.size()));
      lane.batch.Flush();
    });
    ++result_.parallelSends;
    for (const std::unique_ptr<SendLane>& lane : s.lanes) {
      // If segmentation was switched off in one lane, it goes off for the socket, and so for every
      // lane of the next send.
      s.socket.segmenting = s.socket.segmenting && lane->view.segmenting;
      s.socket.segmentedMessages += lane->view.segmentedMessages;
    }
  } else if (due > 0) {
    SendDue(nowUs, 0, slots, &s.batch, buffer, static_cast<int32_t>(s.buffer.size()));
  }
  int32_t size;
  while ((size = Link_Receive(&s.handshakeLink, nowUs, buffer,
                              static_cast<int32_t>(s.buffer.size()))) >= 0) {
    if (size > kAddressBytes) {
      // Handshake datagrams go out from the loop's thread through the server's own batch, after
      // the lanes have finished.
      s.batch.Add(Realtime_ToUdp(GetAddress(buffer)), buffer + kAddressBytes, size - kAddressBytes);
    }
  }
  s.batch.Flush();
  result_.loopPhaseUs[LOOP_SEND] += Udp_NowUs() - sendStart;
}

// Loops until a stop reason is found, then closes all sessions and runs on for drainUs without
// ticks, so that the closing datagrams can still pass through the links. Times in the loop are
// microseconds since startUs_. The callback runs on this thread after the tick's send, so its time
// is not part of the tick's measured work.
void RealtimeServer::Run(
    const std::atomic<bool>* stop,
    const std::function<void(const RealtimeServer&, int64_t, int64_t)>& afterTick) {
  State& s = *state_;
  const RealtimeServerConfig& config = s.config;
  startUs_ = Udp_NowUs();
  const int64_t cpuStart = Realtime_ThreadCpuUs();
  result_.rssStartKb = Realtime_RssKb();
  int64_t nextTickUs = 0;
  int64_t lastActiveUs = 0;
  // Memory is sampled only after a tenth of the run, or 10 seconds when the run has no time bound,
  // so that growth at the start does not set the low mark.
  const int64_t warmUpUs = config.runUs > 0 ? config.runUs / 10 : 10'000'000;
  int64_t nextRssUs = warmUpUs;
  int64_t endUs = -1;  // set when the run ends: then only draining
  auto now = [&] { return Udp_NowUs() - startUs_; };
  for (;;) {
    int64_t nowUs = now();
    if (endUs < 0) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
        result_.stopReason = "stopped";
      } else if (config.runUs > 0 && nowUs >= config.runUs) {
        // lastActiveUs starts at 0, so a server that no client ever joins also stops after
        // idleExitUs.
        result_.stopReason = "time bound";
      } else if (config.idleExitUs > 0 && nowUs - lastActiveUs >= config.idleExitUs) {
        result_.stopReason = "idle";
      }
      if (!result_.stopReason.empty()) {
        Gate_CloseAll(&s.gate, s.server, nowUs, HANDSHAKE_REASON_SERVER_CLOSED);
        // Reports the sessions just closed, with their reason, before the drain goes on.
        TrackSessions(nowUs);
        endUs = nowUs;
      }
    }
    if (endUs >= 0 && nowUs - endUs >= config.drainUs) {
      break;
    }
    if (endUs < 0 && nowUs >= nextTickUs) {
      // A whole period behind: the ticks of that time are skipped, not run in a burst.
      if (nowUs - nextTickUs >= s.tickUs) {
        // With a period of 16,666 us, a tick due at 100,000 and the time 140,000, two are skipped
        // and the due time becomes 133,332; this tick runs now and the next is due at 149,998.
        // World tick numbers have no gap, as only Tick advances them.
        const int64_t behind = (nowUs - nextTickUs) / s.tickUs;
        result_.skippedTicks += behind;
        result_.skippedTicksSettled += nowUs >= kSettledUs ? behind : 0;
        nextTickUs += behind * s.tickUs;
      }
      const int64_t started = Udp_NowUs();
      const int64_t cpu = Realtime_ThreadCpuUs();
      const int64_t workerCpu = s.pool.workerCpuUs();
      Tick(nowUs);
      result_.loopPhaseUs[LOOP_TICK] += Udp_NowUs() - started;
      // The time is read again, since the tick itself may have taken long enough for more
      // datagrams to fall due.
      SendAll(now());
      const int64_t workUs = Udp_NowUs() - started;
      result_.tickWorkUs.Add(workUs);
      // The CPU time of this thread and the pool's workers together, so it can be more than the
      // wall time in tickWorkUs.
      result_.tickCpuUs.Add(Realtime_ThreadCpuUs() - cpu + s.pool.workerCpuUs() - workerCpu);
      result_.lateTicks += workUs > s.tickUs;
      result_.lateTicksSettled += workUs > s.tickUs && nowUs >= kSettledUs;
      nextTickUs += s.tickUs;
      if (afterTick) {
        afterTick(*this, s.tick, nowUs);
      }
      if (nowUs >= nextRssUs) {
        const int64_t rss = Realtime_RssKb();
        // Zero means that no sample was taken yet.
        result_.rssLowKb = result_.rssLowKb == 0 ? rss : std::min(result_.rssLowKb, rss);
        result_.rssHighKb = std::max(result_.rssHighKb, rss);
        nextRssUs += 1'000'000;
      }
    }
    const int64_t receiveStart = Udp_NowUs();
    nowUs = receiveStart - startUs_;
    ReceiveAll();
    // Timeouts are judged after the waiting datagrams were handed to the gate, so that a slow pass
    // of the loop does not end a session whose datagram was already here.
    Gate_Expire(&s.gate, s.server, nowUs);
    // This must come before SendAll: a new session's first datagrams would otherwise enter the old
    // session's link and be lost when it is renewed.
    TrackSessions(nowUs);
    result_.loopPhaseUs[LOOP_RECEIVE] += Udp_NowUs() - receiveStart;
    if (s.gate.sessionCount > 0) {
      lastActiveUs = nowUs;
    }
    SendAll(nowUs);
    // Sleep until the next tick, a link's next delivery or the gate's next timer.
    int64_t wakeUs = endUs < 0 ? nextTickUs : endUs + config.drainUs;
    wakeUs = std::min(wakeUs, Gate_NextWakeUs(&s.gate));
    wakeUs = std::min(wakeUs, DeliveryServer_NextSendUs(s.server, now()));
    wakeUs = std::min(wakeUs, Link_NextDueUs(&s.handshakeLink));
    for (const Link& link : s.links) {
      wakeUs = std::min(wakeUs, Link_NextDueUs(&link));
    }
    // A time already past gives 0, which only polls the socket. The limit of 50 ms bounds how long
    // a set stop flag can go unnoticed. A datagram that arrives ends the wait early.
    const int64_t waitUs = std::clamp<int64_t>(wakeUs - now(), 0, 50'000);
    bool readable = false;
    Udp_Wait(&s.socket, 1, waitUs, &readable);
  }
  for (int32_t slot = 0; slot < static_cast<int32_t>(s.sessions.size()); ++slot) {
    if (s.sessions[static_cast<size_t>(slot)].used) {
      // Sessions that ended were reported by TrackSessions; this adds those still in use after the
      // drain.
      Report(slot, now(), true);
    }
  }
  result_.serverThreadCpuUs = Realtime_ThreadCpuUs() - cpuStart;
  // The CPU time of the pool's workers, with the seals and sends they ran; encodes made on the
  // loop's thread count in serverThreadCpuUs.
  result_.encodeCpuUs = s.pool.workerCpuUs();
  result_.encodes = DeliveryServer_Stats(s.server)->encodes;
  result_.datagramsSent = s.batch.datagramsSent;
  result_.bytesSent = s.batch.bytesSent;
  result_.sendCalls = s.batch.calls;
  result_.sendDropped = s.batch.dropped;
  // Each lane counts its own sends, so the totals are the server's batch plus all lanes. The
  // segmented messages need no such sum, as SendAll has already added them to the socket's count.
  for (const std::unique_ptr<SendLane>& lane : s.lanes) {
    result_.datagramsSent += lane->batch.datagramsSent;
    result_.bytesSent += lane->batch.bytesSent;
    result_.sendCalls += lane->batch.calls;
    result_.sendDropped += lane->batch.dropped;
  }
  result_.segmentedMessages = s.socket.segmentedMessages;
  result_.gate = s.gate.stats;
  result_.handshakeLink = s.handshakeLink.stats;
  result_.rssEndKb = Realtime_RssKb();
  result_.wallSeconds = static_cast<double>(now()) / 1e6;
}
