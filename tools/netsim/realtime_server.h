#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/server.h>

#include "tools/netsim/conditioner.h"
#include "tools/netsim/realtime_common.h"
#include "tools/netsim/udp.h"
#include "tools/netsim/world_gen.h"

// The server in real time: one UDP socket, the handshake gate in front of the delivery server,
// the world evolving on the game arrays, and the link conditioner in the send path (one link per
// client slot for the server's datagrams, one for the handshake replies to any address).
//
// A poll loop on the monotonic clock: it takes what arrives (recvmmsg batches) between ticks and
// ticks at the tick rate. A tick captures the world, plans each client's update, writes the
// encodes it needs (one per distinct baseline) on a pool of worker threads, queues the updates
// and hands the datagrams to the links, whose due datagrams leave in sendmmsg batches. The pool
// takes a tick's encodes only when they are expected to take 2 ms or more (their moving mean
// time by their number); shorter ones cost less on this thread than the wake-ups. A tick
// whose work takes longer than its period is late; a tick that starts a whole period after its
// time is skipped (counted), so that a slow moment does not become a burst of ticks.
//
// Time inside the run is µs since its start, for the endpoints and the links alike (a blackout
// "AT" is seconds into the run).

struct RealtimeServerConfig {
  UdpAddress bind = UdpAddress_Loopback(0);  // port 0: an ephemeral port
  uint32_t socketFlags = 0;
  int32_t tickRate = 30;
  WorldSettings world{};
  bool scenario = false;
  uint64_t seed = 1;
  DeliveryServerSettings delivery{};
  GateSettings gate{};
  GateKey key{};
  GateIdentity identity{};  // signs every welcome
  LinkSettings link{};      // each direction of each client's path: the server's send side
  int32_t linkCapacity = 4096;
  int32_t threads = 1;        // encode threads, this one included
  int64_t runUs = 0;          // stop after this long, 0: no bound
  int64_t idleExitUs = 0;     // stop when no session has been open for this long, 0: never
  int64_t drainUs = 200'000;  // after the end: time for the disconnect copies and the links
  int32_t socketBufferBytes = 4 << 20;
};

// Clears the config's cookie key and signing identity (the server keeps its own copy while open).
void RealtimeServerConfig_WipeSecrets(RealtimeServerConfig* config);

// What happened to one session, kept when it ends (and for the open ones at the end).
struct RealtimeServerClientReport {
  int32_t slot;
  PeerAddress address;
  int64_t openedUs, closedUs;  // closedUs -1: open at the end
  uint8_t closeReason;
  DeliveryServerClientStats stats;
  LinkStats link;             // the server's send path to it
  double rttMs;               // -1 without a sample
  Histogram staleness{1024};  // ticks: this tick minus the newest the client reported holding
};

// Where the loop's own thread spends its time, by phase (wall time, the pool's share of the seals
// and sends that this thread waits for included): the receives with the gate's timers and the
// sessions' bookkeeping; the tick (step, capture, plan, encodes, queue); the plain datagrams the
// gate and the delivery server write; their seals into the links; and what the links deliver,
// sent.
enum RealtimeLoopPhase : int32_t {
  LOOP_RECEIVE,
  LOOP_TICK,
  LOOP_WRITE,
  LOOP_SEAL,
  LOOP_SEND,
  LOOP_PHASE_COUNT
};
inline constexpr const char* REALTIME_LOOP_PHASE_NAMES[LOOP_PHASE_COUNT] = {
    "receive", "tick", "write", "seal", "send"};

struct RealtimeServerResult {
  int64_t ticks = 0;
  int64_t lateTicks = 0;                                  // work longer than the period
  int64_t skippedTicks = 0;                               // a whole period behind: not run
  int64_t lateTicksSettled = 0, skippedTicksSettled = 0;  // ... after the first 2 s
  Histogram tickWorkUs{200'000};
  Histogram tickCpuUs{200'000};  // this thread and the encode threads, per tick
  Histogram encodesPerTick{4096};
  int64_t parallelTicks = 0;  // ticks whose encodes went to the pool (expected to take 2 ms)
  int64_t parallelSends = 0;  // seals and sends that went to the pool, a share on each lane
  int64_t loopPhaseUs[LOOP_PHASE_COUNT] = {};  // the loop thread's wall time in each phase
  int64_t serverThreadCpuUs = 0;               // the loop thread over the whole run
  int64_t encodeCpuUs = 0;                     // the encode threads, on their jobs
  int64_t encodes = 0;
  int64_t datagramsReceived = 0, bytesReceived = 0, receiveCalls = 0;
  int64_t datagramsSent = 0, bytesSent = 0, sendCalls = 0, sendDropped = 0;
  int64_t segmentedMessages = 0;  // sent messages of more than one datagram (offload)
  // Resident set: at the start, then once a second after the first tenth of the run (or its
  // first 10 s when it has no bound): the lowest and the highest of those, and at the end.
  int64_t rssStartKb = 0, rssLowKb = 0, rssHighKb = 0, rssEndKb = 0;
  GateStats gate{};
  LinkStats handshakeLink{};
  std::vector<RealtimeServerClientReport> clients;  // every session, in the order they ended
  double wallSeconds = 0.0;
  std::string stopReason;
};

class RealtimeServer {
 public:
  RealtimeServer();
  ~RealtimeServer();
  RealtimeServer(const RealtimeServer&) = delete;
  RealtimeServer& operator=(const RealtimeServer&) = delete;

  // Sets up the world, the endpoints and the socket. False with a message otherwise.
  bool Open(const RealtimeServerConfig& config, std::string* error);
  UdpAddress address() const;

  // Runs until the time bound, the idle exit, or `stop` is set; then closes every session and
  // drains. `afterTick` (may be empty) is called on this thread after each tick, outside the
  // tick's measured work, with the tick and the run time.
  void Run(const std::atomic<bool>* stop,
           const std::function<void(const RealtimeServer&, int64_t, int64_t)>& afterTick);

  const RealtimeServerResult& result() const { return result_; }
  const DeliveryServer& delivery() const;
  const Gate& gate() const;
  const Link& linkOf(int32_t slot) const;
  // The server's hash of a recent tick (the last 4096), or 0.
  uint64_t HashOfTick(uint32_t tick) const;
  // The time the encode of the latest tick's update to this slot took, µs (0: none).
  int64_t EncodeUsOf(int32_t slot) const;
  int64_t startUs() const { return startUs_; }

 private:
  struct State;
  void Tick(int64_t nowUs);
  void EncodeJobs();
  void ReceiveAll();  // hands each waiting datagram to the gate at its arrival
  void SendAll(int64_t nowUs);
  // Takes every plain datagram the gate and the delivery server have for now: the sessions' are
  // kept per slot for their seals, the handshake replies go into their link. How many were kept.
  int32_t WritePlain(int64_t nowUs);
  // Seals each slot's plain datagrams into its link: on the pool when `pending` is many.
  void SealAll(int32_t pending, int64_t nowUs);
  // Sends what the links of slots firstSlot .. endSlot - 1 deliver by nowUs through batch.
  void SendDue(int64_t nowUs, int32_t firstSlot, int32_t endSlot, SendBatch* batch, uint8_t* buffer,
               int32_t capacity);
  void TrackSessions(int64_t nowUs);
  void Report(int32_t slot, int64_t nowUs, bool open);

  std::unique_ptr<State> state_;
  RealtimeServerResult result_;
  int64_t startUs_ = 0;
};
