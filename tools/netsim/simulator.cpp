#include "tools/netsim/simulator.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <skelvin/app/round_trip.h>
#include <skelvin/delivery/client.h>
#include <skelvin/delivery/server.h>
#include <skelvin/world/world.h>

#include "tools/netsim/conditioner.h"
#include "tools/netsim/sampler.h"
#include "tools/netsim/settings.h"
#include "tools/netsim/world_gen.h"
#ifndef SKELVIN_NETSIM_SEAL
#define SKELVIN_NETSIM_SEAL 0  // built without libsodium: no sealing
#endif
#if SKELVIN_NETSIM_SEAL
#include <skelvin/delivery/seal.h>
static_assert(NETSIM_SEAL_OVERHEAD_BYTES == SEAL_OVERHEAD_BYTES);
#endif

static_assert(DROP_REASON_COUNT <= 32);

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// The event trace: every integer fact of the run, folded in order.
struct Trace {
  uint64_t hash = 0xcbf29ce484222325ull;
  void Add(uint64_t value) {
    hash = (hash ^ value) * 0x100000001b3ull;
    hash ^= hash >> 29;
  }
  void Add(uint64_t kind, int64_t timeUs, int64_t a, int64_t b) {
    Add(kind);
    Add(static_cast<uint64_t>(timeUs));
    Add(static_cast<uint64_t>(a));
    Add(static_cast<uint64_t>(b));
  }
};

enum TraceKind : uint64_t {
  TRACE_TICK = 1,
  TRACE_DOWN_SENT,
  TRACE_DOWN_TAKEN,
  TRACE_UP_SENT,
  TRACE_UP_TAKEN,
  TRACE_APPLIED,
  TRACE_MISMATCH,
};

// One direction of a client's path, sealed at one end and opened at the other when the run
// seals (keys made from the seed: the simulator tests the datagrams' way, not their secrecy).
struct SealPath {
#if SKELVIN_NETSIM_SEAL
  SealSender sender;
  SealReceiver receiver;
#endif
  bool on = false;

  // What goes on the link: `plain` itself, or sealed into `out` (*size set).
  const uint8_t* Seal(const uint8_t* plain, int32_t* size, uint8_t* out, int32_t capacity) {
#if SKELVIN_NETSIM_SEAL
    if (on) {
      *size = Seal_Datagram(&sender, plain, *size, out, capacity);
      return out;
    }
#endif
    (void)out, (void)capacity;
    return plain;
  }
  // What arrived, opened into `out` (*size set), or nullptr when it does not open.
  const uint8_t* Open(const uint8_t* bytes, int32_t* size, uint8_t* out, int32_t capacity) {
#if SKELVIN_NETSIM_SEAL
    if (on) {
      return Seal_Open(&receiver, bytes, *size, out, capacity, size) == SEAL_OPENED ? out : nullptr;
    }
#endif
    (void)out, (void)capacity;
    return bytes;
  }
};

struct ClientRun {
  DeliveryClient* client = nullptr;
  Link down{};
  Link up{};
  SealPath sealDown, sealUp;
  Trace trace;  // what happens at the client, folded into the run's trace at the end
  int64_t appliedSeen = 0;
  int64_t verifiedTick = -1;  // the newest tick compared
  int64_t checked = 0;
  int64_t mismatches = 0;
  std::string firstMismatch;
  bool synced = false;
  ClientTrack track;
  int64_t capacity = 0;       // its link's cap, bytes a second each way (0: none)
  ClientCounters previous{};  // of the latest CSV row
  int64_t parseUsTotal = 0;
  double verifySeconds = 0.0;
  std::vector<int64_t> fullBegunUs;
  int64_t fullStartedSeen = 0;
  // The whole share over the updates queued up to the judged tick: the server's count at that
  // tick, and the deltas the client made whole of those ticks (wholeSeen: its count looked at).
  int64_t judgedSent = -1;
  int64_t judgedWhole = 0;
  int64_t wholeSeen = 0;
};

ClientCounters Count(const ClientRun& run, const DeliveryServerClientStats& s) {
  const DeliveryClientStats& c = *DeliveryClient_Stats(run.client);
  ClientCounters counters{};
  counters.bytesUp = c.bytesSent;
  counters.bytesDown = s.bytesSent;
  counters.datagramsUp = c.datagramsSent;
  counters.datagramsDown = s.datagramsSent;
  counters.fragmentsSent = s.fragmentsSent;
  counters.fragmentsLost = LinkStats_Losses(run.down.stats);
  counters.fragmentsRepaired = c.fragmentsRebuilt + s.resentFragments;
  counters.completed = c.updatesApplied;
  counters.dropped = c.updatesAbandoned + c.baselineMissing + c.updateChecksumFailed +
                     c.parseFailed + c.capacityExceeded + c.hashMismatches;
  counters.full = c.fullApplied;
  counters.parseUs = run.parseUsTotal;
  return counters;
}

// The updates the client made whole since the last look (its memory of whole updates holds the
// latest): each delta of a tick up to `judgedTick` counts towards the judged whole share. Full
// updates, which have no baseline, are not among the updates the server counts as sent.
void NoteWhole(ClientRun& run, int64_t judgedTick) {
  const int64_t whole = DeliveryClient_Stats(run.client)->updatesWhole;
  const int64_t fresh = whole - run.wholeSeen;
  run.wholeSeen = whole;
  uint32_t tick = 0;
  uint32_t baseline = 0;
  for (int32_t back = 0;
       back < fresh && DeliveryClient_RecentWhole(run.client, back, &tick, &baseline); ++back) {
    if (baseline != DELIVERY_NO_TICK && static_cast<int64_t>(tick) <= judgedTick) {
      ++run.judgedWhole;
    }
  }
}

int64_t PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A barrier that spins (the rounds are short and many), yielding after a while.
class SpinBarrier {
 public:
  explicit SpinBarrier(int32_t count) : count_(count), waiting_(0), generation_(0) {}
  void ArriveAndWait() {
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    if (waiting_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) {
      waiting_.store(0, std::memory_order_relaxed);
      generation_.store(generation + 1, std::memory_order_release);
      return;
    }
    for (int32_t spins = 0; generation_.load(std::memory_order_acquire) == generation; ++spins) {
      if (spins > 4096) {
        std::this_thread::yield();
      }
    }
  }

 private:
  const int32_t count_;
  std::atomic<int32_t> waiting_;
  std::atomic<uint32_t> generation_;
};

// Work spread over threads: the caller runs share 0, each worker thread one of the others.
// Every thread meets at two barriers per round, so that a round's work is done before the
// caller goes on.
class Workers {
 public:
  explicit Workers(int32_t threads) : threads_(threads), start_(threads), done_(threads) {
    for (int32_t t = 1; t < threads_; ++t) {
      threadsRunning_.emplace_back([this, t] { Loop(t); });
    }
  }
  ~Workers() {
    stop_.store(true, std::memory_order_release);
    if (threads_ > 1) {
      start_.ArriveAndWait();
    }
    for (std::thread& thread : threadsRunning_) {
      thread.join();
    }
  }
  int32_t count() const { return threads_; }

  // Calls work(share) for every share 0 .. count - 1, share 0 on this thread.
  void Run(const std::function<void(int32_t)>& work) {
    work_ = &work;
    if (threads_ > 1) {
      start_.ArriveAndWait();
    }
    work(0);
    if (threads_ > 1) {
      done_.ArriveAndWait();
    }
  }

 private:
  void Loop(int32_t share) {
    for (;;) {
      start_.ArriveAndWait();
      if (stop_.load(std::memory_order_acquire)) {
        return;
      }
      (*work_)(share);
      done_.ArriveAndWait();
    }
  }

  int32_t threads_;
  SpinBarrier start_;
  SpinBarrier done_;
  std::atomic<bool> stop_{false};
  const std::function<void(int32_t)>* work_ = nullptr;
  std::vector<std::thread> threadsRunning_;
};

class Simulation {
 public:
  Simulation(const NetsimOptions& options, SimResult* result)
      : options_(options), result_(result), workers_(std::max(1, options.threads)) {}
  ~Simulation() {
    for (ClientRun& run : runs_) {
      DeliveryClient_Destroy(run.client);
      Link_Free(&run.down);
      Link_Free(&run.up);
    }
    for (DeliveryWorkspace& workspace : workspaces_) {
      DeliveryWorkspace_Free(&workspace);
    }
    DeliveryServer_Destroy(server_);
  }

  bool SetUp(std::string* error);
  void Run();

 private:
  int64_t TickTimeUs(int64_t tick) const { return tick * 1'000'000 / options_.tickRate; }
  void RunTick(int64_t nowUs, int64_t untilUs);
  void EncodeJobs();
  void DrainServer(int64_t nowUs, int64_t untilUs);
  bool StartSealing(ClientRun* run, int32_t c);
  void RunClient(int32_t c, int32_t share, int64_t fromUs, int64_t untilUs);
  void ServeServer(int64_t nowUs);
  void NoteFullUpdatesBegun(int64_t nowUs);
  void Verify(ClientRun& run, int32_t c, int64_t nowUs);
  void VerifyOne(ClientRun& run, int32_t c, const HeldSnapshot* held, int64_t nowUs);
  void SampleTick(int64_t nowUs);
  void Progress(int64_t nowUs, bool last);
  void Finish();

  const NetsimOptions& options_;
  SimResult* result_;
  Workers workers_;
  WorldGen world_{};
  DeliveryServer* server_ = nullptr;
  std::vector<DeliveryWorkspace> workspaces_;          // one per thread
  std::vector<std::vector<uint8_t>> buffers_;          // one per thread
  std::vector<std::unique_ptr<uint8_t[]>> scratches_;  // one per encode job of a tick
  std::vector<int32_t> jobSizes_;
  std::vector<ClientRun> runs_;
  std::vector<LinkBlackout> blackouts_;
  Trace trace_;             // what happens at the server and on the way to it
  int64_t tick_ = -1;       // the latest tick run
  int64_t ticks_ = 0;       // ticks to run
  int64_t judgedTick_ = 0;  // the last tick whose updates the whole share counts
  double captureSeconds_ = 0.0;
  std::vector<uint64_t> tickHashes_;  // the server's hash of every tick
  int64_t endUs_ = 0;
  std::vector<int64_t> encodeUsByJob_;
  std::vector<int64_t> encodeUsByClient_;
  uint8_t buffer_[DATAGRAM_MAX_BYTES];
  CsvWriter csv_;
  RunWatch watch_{"sim", options_.maxUpdateBytes, options_.mtu};
  uint8_t sealed_[DATAGRAM_MAX_BYTES];             // the server's datagram sealed, or opened
  std::vector<std::vector<uint8_t>> openBuffers_;  // one per thread, for the clients
  bool progress_ = false;
  Clock::time_point started_;
  Clock::time_point lastProgress_;
};

bool Simulation::SetUp(std::string* error) {
  const WorldPreset* preset = Netsim_FindWorld(options_, error);
  if (preset == nullptr) {
    return false;
  }
  LinkSettings link{};
  if (!Netsim_LinkSettings(options_, &link, &blackouts_, error) ||
      !Netsim_CheckConfiguration(options_, Netsim_FirstFullUpdateBytes(preset, options_.seed),
                                 error)) {
    return false;
  }
  // The world first: the scenario preset runs skelvin's scenario, which uses the bank.
  World_Start(&world_, &preset->settings, preset->scenario, options_.seed);

  DeliveryServerSettings serverSettings;
  Netsim_ServerSettings(options_, options_.clients, &serverSettings);
  server_ = DeliveryServer_Create(&serverSettings, snapshotBank, MAXSNAPSHOTS);
  if (server_ == nullptr) {
    *error = "the server refuses these settings";
    return false;
  }
  workspaces_.resize(static_cast<size_t>(workers_.count()));
  for (DeliveryWorkspace& workspace : workspaces_) {
    if (!DeliveryWorkspace_Init(&workspace)) {
      *error = "out of memory";
      return false;
    }
  }
  buffers_.assign(static_cast<size_t>(workers_.count()), std::vector<uint8_t>(DATAGRAM_MAX_BYTES));
  openBuffers_ = buffers_;
  if (options_.seal && !Netsim_SealAvailable()) {
    *error = "sealing needs libsodium (this build has none): give --seal off";
    return false;
  }
  const int32_t sealBytes = options_.seal ? NETSIM_SEAL_OVERHEAD_BYTES : 0;

  runs_.resize(static_cast<size_t>(options_.clients));
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    if (DeliveryServer_AddClient(server_, 0) != c) {
      *error = "the server refuses a client";
      return false;
    }
    DeliveryClientSettings settings;
    Netsim_ClientSettings(options_, c, &settings);
    run.client = DeliveryClient_Create(&settings);
    if (run.client == nullptr) {
      *error = "the client refuses these settings (--ring " + std::to_string(settings.ringSize) +
               " must not exceed --ring-cap " + std::to_string(settings.ringCap) + ")";
      return false;
    }
    const uint64_t stream = 2 * static_cast<uint64_t>(c);
    const LinkSettings own = Netsim_ClientLinkSettings(options_, c, link);
    run.capacity = own.bandwidthBytesPerSecond;
    if (!Link_Init(&run.down, &own, options_.seed, stream, 4096,
                   options_.datagramBytes + sealBytes) ||
        !Link_Init(&run.up, &own, options_.seed, stream + 1, 1024,
                   options_.datagramBytes + sealBytes)) {
      *error = "the link conditioner refuses these settings";
      return false;
    }
    run.track = ClientTrack(blackouts_, options_.tickRate);
    if (options_.seal && !StartSealing(&run, c)) {
      *error = "the sealing refuses its settings";
      return false;
    }
    run.fullBegunUs.assign(blackouts_.size(), -1);
  }
  encodeUsByClient_.assign(static_cast<size_t>(options_.clients), 0);
  ticks_ = std::llround(options_.seconds * options_.tickRate);
  judgedTick_ = std::max<int64_t>(0, ticks_ - 1 - Netsim_SettleTicks(options_));
  endUs_ = TickTimeUs(ticks_);
  if (!options_.csv.empty() && !csv_.Open(options_.csv, blackouts_, error)) {
    return false;
  }
  progress_ = options_.progress && isatty(STDERR_FILENO) != 0;
  return true;
}

bool Simulation::StartSealing(ClientRun* run, int32_t c) {
#if SKELVIN_NETSIM_SEAL
  uint8_t toClient[SEAL_KEY_BYTES], toServer[SEAL_KEY_BYTES];
  for (int32_t i = 0; i < SEAL_KEY_BYTES; ++i) {
    toClient[i] = static_cast<uint8_t>(options_.seed * 131 + static_cast<uint64_t>(c) * 7 + i);
    toServer[i] = static_cast<uint8_t>(toClient[i] ^ 0x5A);
  }
  SealKey keys[SEAL_DIRECTION_COUNT];
  Seal_DirectionKeys(toClient, toServer, keys);
  SealSettings settings;
  Seal_DefaultSettings(&settings);
  run->sealDown.on = run->sealUp.on = true;
  return SealSender_Init(&run->sealDown.sender, &keys[SEAL_TO_CLIENT], &settings) &&
         SealReceiver_Init(&run->sealDown.receiver, &keys[SEAL_TO_CLIENT], &settings) &&
         SealSender_Init(&run->sealUp.sender, &keys[SEAL_TO_SERVER], &settings) &&
         SealReceiver_Init(&run->sealUp.receiver, &keys[SEAL_TO_SERVER], &settings);
#else
  (void)run, (void)c;
  return false;
#endif
}

// Everything the server may send from nowUs up to untilUs, each datagram when its client's pace
// allows it. The reports of that time are taken at the next tick, so sending ahead of the clients
// changes nothing the server would have seen.
void Simulation::DrainServer(int64_t nowUs, int64_t untilUs) {
  int32_t to = -1;
  for (int64_t atUs = nowUs; atUs < untilUs;) {
    int32_t size = DeliveryServer_NextDatagram(server_, atUs, &to, buffer_,
                                               sizeof buffer_ - NETSIM_SEAL_OVERHEAD_BYTES);
    if (size > 0) {
      ClientRun& run = runs_[static_cast<size_t>(to)];
      const uint8_t* bytes = run.sealDown.Seal(buffer_, &size, sealed_, sizeof sealed_);
      trace_.Add(TRACE_DOWN_SENT, atUs, to, size);
      Link_Send(&run.down, atUs, bytes, size);
      continue;
    }
    const int64_t next = DeliveryServer_NextSendUs(server_, atUs);
    if (next <= atUs) {
      break;  // what waits was given up (left the cache, or past its bound)
    }
    atUs = next;
  }
}

// The tick's encodes on the worker threads, each into its own scratch; then taken in order.
void Simulation::EncodeJobs() {
  const int32_t jobs = DeliveryServer_JobCount(server_);
  const int64_t scratchBytes = Delivery_UpdateBytesBound();
  while (static_cast<int32_t>(scratches_.size()) < jobs) {
    scratches_.emplace_back(new uint8_t[static_cast<size_t>(scratchBytes)]);
  }
  jobSizes_.assign(static_cast<size_t>(jobs), 0);
  encodeUsByJob_.assign(static_cast<size_t>(jobs), 0);
  const std::function<void(int32_t)> work = [&](int32_t share) {
    for (int32_t j = share; j < jobs; j += workers_.count()) {
      const Clock::time_point start = Clock::now();
      jobSizes_[static_cast<size_t>(j)] = DeliveryServer_EncodeJob(
          server_, j, scratches_[static_cast<size_t>(j)].get(), scratchBytes);
      encodeUsByJob_[static_cast<size_t>(j)] = MicrosecondsSince(start);
    }
  };
  if (jobs > 1) {
    workers_.Run(work);
  } else {
    work(0);
    for (int32_t share = 1; share < workers_.count(); ++share) {
      work(share);
    }
  }
  for (int32_t j = 0; j < jobs; ++j) {
    DeliveryServer_CommitJob(server_, j, scratches_[static_cast<size_t>(j)].get(),
                             jobSizes_[static_cast<size_t>(j)]);
  }
}

// The tick whose capture the previous interval made (see Run).
void Simulation::RunTick(int64_t nowUs, int64_t untilUs) {
  ++tick_;
  const Clock::time_point started = Clock::now();
  DeliveryServer_EndCapture(server_, static_cast<uint32_t>(tick_));
  tickHashes_.push_back(DeliveryServer_FindReference(server_, static_cast<uint32_t>(tick_))->hash);
  DeliveryServer_Plan(server_, nowUs);
  NoteFullUpdatesBegun(nowUs);
  EncodeJobs();
  // Each client's encode time: that of the job whose update it gets this tick.
  for (int32_t c = 0; c < options_.clients; ++c) {
    const int32_t job = DeliveryServer_ClientJob(server_, c);
    encodeUsByClient_[static_cast<size_t>(c)] =
        job >= 0 ? encodeUsByJob_[static_cast<size_t>(job)] : 0;
  }
  DeliveryServer_Queue(server_, nowUs);
  result_->encodeSeconds += SecondsSince(started);
  const int32_t jobs = DeliveryServer_JobCount(server_);
  result_->maxEncodesPerTick = std::max<int64_t>(result_->maxEncodesPerTick, jobs);
  trace_.Add(TRACE_TICK, nowUs, tick_, jobs);
  DrainServer(nowUs, untilUs);
}

// For each blackout: when the server began a full update for each client after its end.
void Simulation::NoteFullUpdatesBegun(int64_t nowUs) {
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    const int64_t started = DeliveryServer_ClientStats(server_, c)->fullStarted;
    if (started == run.fullStartedSeen) {
      continue;
    }
    run.fullStartedSeen = started;
    for (size_t b = 0; b < blackouts_.size(); ++b) {
      const int64_t end = blackouts_[b].startUs + blackouts_[b].lengthUs;
      if (run.fullBegunUs[b] < 0 && nowUs >= end) {
        run.fullBegunUs[b] = nowUs - end;
      }
    }
  }
}

// Every snapshot the client took since the last look (a full update and the update that waited
// for it come in one datagram), oldest first.
void Simulation::Verify(ClientRun& run, int32_t c, int64_t nowUs) {
  std::vector<const HeldSnapshot*> taken;
  for (int32_t i = 0; const HeldSnapshot* held = DeliveryClient_Held(run.client, i); ++i) {
    if (held->tick != DELIVERY_NO_TICK && static_cast<int64_t>(held->tick) > run.verifiedTick) {
      taken.push_back(held);
    }
  }
  std::sort(taken.begin(), taken.end(),
            [](const HeldSnapshot* a, const HeldSnapshot* b) { return a->tick < b->tick; });
  for (const HeldSnapshot* held : taken) {
    VerifyOne(run, c, held, nowUs);
  }
  run.verifiedTick = DeliveryClient_NewestTick(run.client);
}

void Simulation::VerifyOne(ClientRun& run, int32_t c, const HeldSnapshot* held, int64_t nowUs) {
  run.trace.Add(TRACE_APPLIED, nowUs, c, static_cast<int64_t>(held->hash));
  const Clock::time_point start = Clock::now();
  const HeldSnapshot* reference = DeliveryServer_FindReference(server_, held->tick);
  char text[200] = "";
  bool same = false;
  if (reference == nullptr) {
    std::snprintf(text, sizeof text, "the server no longer has it");
  } else {
    same = HeldSnapshot_Equal(held, reference, text, sizeof text);
  }
  run.verifySeconds += SecondsSince(start);
  ++run.checked;
  if (!same) {
    ++run.mismatches;
    run.trace.Add(TRACE_MISMATCH, nowUs, c, held->tick);
    if (run.firstMismatch.empty()) {
      run.firstMismatch = "tick " + std::to_string(held->tick) + ": " + text;
    }
  }
  run.synced = true;
  run.track.NoteNewest(held->tick, nowUs);
}

// One client from fromUs up to (not including) untilUs, event by event: what arrives on its
// down link and the reports it sends. Touches only this client, its links and the thread's
// workspace, and reads the server's references, so that clients run on several threads at once.
void Simulation::RunClient(int32_t c, int32_t share, int64_t fromUs, int64_t untilUs) {
  ClientRun& run = runs_[static_cast<size_t>(c)];
  DeliveryWorkspace* workspace = &workspaces_[static_cast<size_t>(share)];
  uint8_t* buffer = buffers_[static_cast<size_t>(share)].data();
  const auto capacity = static_cast<int32_t>(buffers_[static_cast<size_t>(share)].size());
  uint8_t* other = openBuffers_[static_cast<size_t>(share)].data();
  int64_t nowUs = fromUs;
  for (;;) {
    const int64_t next =
        std::max(nowUs, std::min(Link_NextDueUs(&run.down), DeliveryClient_NextWakeUs(run.client)));
    if (next >= untilUs) {
      break;
    }
    nowUs = next;
    int32_t size;
    while ((size = Link_Receive(&run.down, nowUs, buffer, capacity)) >= 0) {
      const uint8_t* plain = run.sealDown.Open(buffer, &size, other, capacity);
      if (plain == nullptr) {
        run.trace.Add(TRACE_DOWN_TAKEN, nowUs, c, -1);
        continue;
      }
      const Clock::time_point start = Clock::now();
      const int32_t taken = DeliveryClient_Receive(run.client, workspace, nowUs, plain, size);
      run.trace.Add(TRACE_DOWN_TAKEN, nowUs, c, taken);
      NoteWhole(run, judgedTick_);
      DeliveryClientFigures figures{};
      DeliveryClient_Figures(run.client, &figures);
      if (figures.appliedCount != run.appliedSeen) {
        run.appliedSeen = figures.appliedCount;
        run.parseUsTotal += MicrosecondsSince(start);
        Verify(run, c, nowUs);
      }
    }
    DeliveryClient_Expire(run.client, nowUs);
    while ((size = DeliveryClient_NextDatagram(run.client, nowUs, buffer,
                                               capacity - NETSIM_SEAL_OVERHEAD_BYTES)) > 0) {
      const uint8_t* bytes = run.sealUp.Seal(buffer, &size, other, capacity);
      run.trace.Add(TRACE_UP_SENT, nowUs, c, size);
      Link_Send(&run.up, nowUs, bytes, size);
    }
  }
}

// The server takes what arrived up to nowUs once a tick, before it ticks, in client order; each
// datagram with the time it arrived.
void Simulation::ServeServer(int64_t nowUs) {
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    for (;;) {
      const int64_t arrivedUs = Link_NextDueUs(&run.up);
      if (arrivedUs > nowUs) {
        break;
      }
      int32_t size = Link_Receive(&run.up, nowUs, buffer_, sizeof buffer_);
      const uint8_t* plain = run.sealUp.Open(buffer_, &size, sealed_, sizeof sealed_);
      const int32_t taken =
          plain != nullptr ? DeliveryServer_Receive(server_, arrivedUs, c, plain, size) : -1;
      trace_.Add(TRACE_UP_TAKEN, arrivedUs, c, taken);
    }
  }
}

// Every client once a tick: its staleness and blackout recovery, and its CSV row.
void Simulation::SampleTick(int64_t nowUs) {
  int64_t mtuDrops = 0;
  for (int32_t c = 0; c < options_.clients; ++c) {
    mtuDrops += runs_[static_cast<size_t>(c)].down.stats.droppedMtu +
                runs_[static_cast<size_t>(c)].up.stats.droppedMtu;
  }
  watch_.Check(tick_, DeliveryServer_Stats(server_)->tooLarge, mtuDrops);
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    const uint32_t newest = DeliveryClient_NewestTick(run.client);
    ClientSample sample{};
    sample.newestTick =
        run.synced && newest != DELIVERY_NO_TICK ? static_cast<int64_t>(newest) : int64_t{-1};
    run.track.Sample(tick_, sample.newestTick, nowUs);
    if (!csv_.open()) {
      continue;
    }
    DeliveryServerClientFigures figures{};
    DeliveryServer_ClientFigures(server_, c, &figures);
    if (figures.lastTarget != DELIVERY_NO_TICK && figures.lastBaseline != DELIVERY_NO_TICK) {
      sample.baselineAge = tick_ - static_cast<int64_t>(figures.lastBaseline);
    }
    sample.encodeUs = encodeUsByClient_[static_cast<size_t>(c)];
    sample.rateState = RateState_Name(figures.state);
    sample.estimateBytesPerSecond = figures.estimateBytesPerSecond;
    sample.paceBytesPerSecond = figures.paceBytesPerSecond;
    sample.capacityBytesPerSecond = run.capacity;
    if (figures.rttMeasured) {
      sample.rttMs = static_cast<double>(figures.smoothedRttUs) / 1000.0;
    }
    sample.counters = Count(run, *DeliveryServer_ClientStats(server_, c));
    csv_.Row(tick_, nowUs, c, sample, &run.previous);
  }
}

void Simulation::Progress(int64_t nowUs, bool last) {
  if (!progress_) {
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!last && now - lastProgress_ < std::chrono::milliseconds(250)) {
    return;
  }
  lastProgress_ = now;
  if (last) {
    std::fputs("\r\033[K", stderr);
    return;
  }
  std::fprintf(stderr, "\r\033[Ksim: %.1f of %.1f s simulated, %.1f s wall",
               static_cast<double>(nowUs) / 1e6, static_cast<double>(endUs_) / 1e6,
               SecondsSince(started_));
  std::fflush(stderr);
}

// Tick by tick: the server takes the reports that arrived, ticks and sends; then every client
// runs up to the next tick, spread over the worker threads, and beside them the world takes its
// next step and the server captures it (into a bank entry no client reads meanwhile).
void Simulation::Run() {
  started_ = Clock::now();
  lastProgress_ = started_;
  DeliveryServer_BeginCapture(server_, 0);
  DeliveryServer_FillCapture(server_, 0);
  std::atomic<int32_t> nextTask{0};
  for (int64_t k = 0; k < ticks_; ++k) {
    const int64_t tickUs = TickTimeUs(k);
    const int64_t untilUs = TickTimeUs(k + 1);
    ServeServer(tickUs);
    if (k > 0) {
      SampleTick(tickUs);
    }
    RunTick(tickUs, untilUs);
    if (tick_ == judgedTick_) {
      for (int32_t c = 0; c < options_.clients; ++c) {
        runs_[static_cast<size_t>(c)].judgedSent =
            DeliveryServer_ClientStats(server_, c)->updatesSent;
      }
    }
    // Task 0: the next tick's world and capture; tasks 1 .. clients: the clients.
    const bool captureNext = k + 1 < ticks_;
    const auto nextTick = static_cast<uint32_t>(k + 1);
    if (captureNext) {
      DeliveryServer_BeginCapture(server_, nextTick);
    }
    nextTask.store(0, std::memory_order_relaxed);
    const std::function<void(int32_t)> work = [&](int32_t share) {
      for (int32_t task;
           (task = nextTask.fetch_add(1, std::memory_order_relaxed)) <= options_.clients;) {
        if (task == 0) {
          if (captureNext) {
            const Clock::time_point start = Clock::now();
            World_Step(&world_);
            DeliveryServer_FillCapture(server_, nextTick);
            captureSeconds_ = SecondsSince(start);
          }
        } else {
          RunClient(task - 1, share, tickUs, untilUs);
        }
      }
    };
    workers_.Run(work);
    result_->encodeSeconds += captureSeconds_;
    captureSeconds_ = 0.0;
    Progress(untilUs, false);
  }
  ServeServer(endUs_);
  SampleTick(endUs_);
  Progress(endUs_, true);
  Finish();
}

void Simulation::Finish() {
  SimResult& result = *result_;
  result.ticks = tick_ + 1;
  result.encodes = DeliveryServer_Stats(server_)->encodes;
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    const DeliveryClientStats& stats = *DeliveryClient_Stats(run.client);
    // The end state: the newest snapshot, compared with the server's of that tick once more.
    const HeldSnapshot* held = DeliveryClient_Newest(run.client);
    if (held != nullptr) {
      // Byte for byte while the server still has that tick; else by the hash the server had
      // for it (the bytes were compared when the client took the snapshot).
      const HeldSnapshot* reference = DeliveryServer_FindReference(server_, held->tick);
      char text[200] = "";
      bool same;
      if (reference != nullptr) {
        same = HeldSnapshot_Equal(held, reference, text, sizeof text);
      } else {
        same = held->tick < tickHashes_.size() && tickHashes_[held->tick] == held->hash;
        std::snprintf(text, sizeof text, "its hash is not the server's");
      }
      if (!same) {
        ++run.mismatches;
        if (run.firstMismatch.empty()) {
          run.firstMismatch = "at the end, tick " + std::to_string(held->tick) + ": " + text;
        }
      }
    }
    run.mismatches += stats.hashMismatches;
    SimClientSummary summary{};
    summary.client = c;
    Netsim_AddEndpointCounts(stats, DeliveryServer_ClientStats(server_, c), &summary, &result);
    summary.judgedSent = run.judgedSent;
    summary.judgedWhole = run.judgedWhole;
    DeliveryClientFigures clientFigures{};
    DeliveryClient_Figures(run.client, &clientFigures);
    summary.ringInUse = clientFigures.ringInUse;
    summary.holdsSnapshot = held != nullptr;
    Netsim_AddStaleness(run.track, &summary);
    DeliveryServerClientFigures figures{};
    DeliveryServer_ClientFigures(server_, c, &figures);
    summary.rttMs =
        figures.rttMeasured ? static_cast<double>(figures.smoothedRttUs) / 1000.0 : -1.0;
    const double seconds = static_cast<double>(endUs_) / 1e6;
    const int64_t capacity = run.capacity;
    summary.capacityBytesPerSecond = capacity;
    summary.estimateBytesPerSecond = figures.estimateBytesPerSecond;
    summary.rateState = RateState_Name(figures.state);
    summary.goodputBytesPerSecond = static_cast<double>(stats.appliedBytes) / seconds;
    summary.appliedPerSecond = static_cast<double>(stats.updatesApplied) / seconds;
    summary.limitPerSecond = capacity > 0 && summary.updatesSent > 0
                                 ? static_cast<double>(capacity) *
                                       static_cast<double>(summary.updatesSent) /
                                       static_cast<double>(summary.bytesDown)
                                 : 0.0;
    summary.checked = run.checked;
    summary.mismatches = run.mismatches;
    summary.fullBegunUs = run.fullBegunUs;
    summary.firstMismatch = run.firstMismatch;
    // Judged by its own link: the staleness bound allows for what that link carries.
    NetsimOptions own = options_;
    own.bandwidth = capacity;
    Netsim_Judge(own, LinkView::BothDirections, &summary);
    result.clients.push_back(summary);
    result.fragmentsLost += LinkStats_Losses(run.down.stats);
#if SKELVIN_NETSIM_SEAL
    if (options_.seal) {
      result.sealed = true;
      for (const SealPath* path : {&run.sealDown, &run.sealUp}) {
        result.sealedDatagrams += path->sender.sealed;
        for (int32_t r = 1; r < SEAL_RESULT_COUNT; ++r) {
          result.unopened += path->receiver.dropped[r];
        }
      }
    }
#endif
    trace_.Add(run.trace.hash);
    trace_.Add(static_cast<uint64_t>(stats.updatesApplied));
    // A client that holds nothing at the end counts as one mismatch more in the trace.
    trace_.Add(static_cast<uint64_t>(run.mismatches + (held == nullptr ? 1 : 0)));
    result.parseSeconds += static_cast<double>(run.parseUsTotal) / 1e6;
    result.verifySeconds += run.verifySeconds;
  }
  result.trace = trace_.hash;
  result.wallSeconds = SecondsSince(started_);
  result.peakRssKb = PeakRssKb();
}

}  // namespace

bool Netsim_SealAvailable() {
  return SKELVIN_NETSIM_SEAL != 0;
}

bool Netsim_Simulate(const NetsimOptions& options, SimResult* result, std::string* error) {
  *result = SimResult{};
  const Clock::time_point start = Clock::now();
  Simulation simulation(options, result);
  if (!simulation.SetUp(error)) {
    return false;
  }
  const double setUpSeconds = SecondsSince(start);
  simulation.Run();
  result->setUpSeconds = setUpSeconds;
  return true;
}
