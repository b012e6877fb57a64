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
#include "tools/netsim/world_gen.h"

static_assert(DROP_REASON_COUNT <= 32);

const char* Netsim_RepairName(RepairMode mode) {
  switch (mode) {
    case RepairMode::None:
      return "none";
    case RepairMode::Parity:
      return "parity";
    case RepairMode::Nack:
      return "nack";
    case RepairMode::Both:
      return "both";
    case RepairMode::Erasure:
      return "erasure";
    case RepairMode::ErasureNack:
      return "erasure+nack";
  }
  return "?";
}

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

int64_t Microseconds(double ms) {
  return std::llround(ms * 1000.0);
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

// Per-tick counters of one client, for the CSV (each row the difference of two of these).
struct Counters {
  int64_t bytesUp, bytesDown, datagramsUp, datagramsDown;
  int64_t fragmentsSent, fragmentsLost, fragmentsRepaired;
  int64_t completed, dropped, full;
};

struct ClientRun {
  DeliveryClient client{};
  Link down{};
  Link up{};
  Trace trace;  // what happens at the client, folded into the run's trace at the end
  int64_t appliedSeen = 0;
  int64_t verifiedTick = -1;  // the newest tick compared
  int64_t checked = 0;
  int64_t mismatches = 0;
  std::string firstMismatch;
  bool synced = false;
  std::vector<uint16_t> staleness;
  Counters previous{};
  int64_t parseUs = 0;  // this tick's
  int64_t parseUsTotal = 0;
  double verifySeconds = 0.0;
  std::vector<int64_t> recoveryUs;
  std::vector<int64_t> fullBegunUs;
  int64_t fullStartedSeen = 0;
};

int64_t LinkLosses(const Link& link) {
  const LinkStats& s = link.stats;
  return s.lostRandom + s.lostBurst + s.lostBlackout + s.droppedMtu + s.droppedBandwidth +
         s.droppedQueueFull;
}

Counters Count(const ClientRun& run, const ServerClient& server) {
  const DeliveryClientStats& c = run.client.stats;
  const DeliveryServerClientStats& s = server.stats;
  Counters counters{};
  counters.bytesUp = c.bytesSent;
  counters.bytesDown = s.bytesSent;
  counters.datagramsUp = c.datagramsSent;
  counters.datagramsDown = s.datagramsSent;
  counters.fragmentsSent = s.fragmentsSent;
  counters.fragmentsLost = LinkLosses(run.down);
  counters.fragmentsRepaired = c.fragmentsRebuilt + s.resentFragments;
  counters.completed = c.updatesApplied;
  counters.dropped = c.updatesAbandoned + c.baselineMissing + c.updateChecksumFailed +
                     c.parseFailed + c.capacityExceeded + c.hashMismatches;
  counters.full = c.fullApplied;
  return counters;
}

int64_t Percentile(std::vector<uint16_t> values, double share) {
  if (values.empty()) {
    return -1;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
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
      DeliveryClient_Free(&run.client);
      Link_Free(&run.down);
      Link_Free(&run.up);
    }
    for (DeliveryWorkspace& workspace : workspaces_) {
      DeliveryWorkspace_Free(&workspace);
    }
    DeliveryServer_Free(&server_);
    if (csv_ != nullptr) {
      std::fclose(csv_);
    }
  }

  bool SetUp(std::string* error);
  void Run();

 private:
  int64_t TickTimeUs(int64_t tick) const { return tick * 1'000'000 / options_.tickRate; }
  void RunTick(int64_t nowUs, int64_t untilUs);
  void EncodeJobs();
  void DrainServer(int64_t nowUs, int64_t untilUs);
  void RunClient(int32_t c, int32_t share, int64_t fromUs, int64_t untilUs);
  void ServeServer(int64_t nowUs);
  void NoteFullUpdatesBegun(int64_t nowUs);
  void Verify(ClientRun& run, int32_t c, int64_t nowUs);
  void VerifyOne(ClientRun& run, int32_t c, const HeldSnapshot* held, int64_t nowUs);
  void SampleTick();
  void WriteCsvRows(int64_t nowUs);
  void Progress(int64_t nowUs, bool last);
  void Finish();

  const NetsimOptions& options_;
  SimResult* result_;
  Workers workers_;
  WorldGen world_{};
  DeliveryServer server_{};
  std::vector<DeliveryWorkspace> workspaces_;          // one per thread
  std::vector<std::vector<uint8_t>> buffers_;          // one per thread
  std::vector<std::unique_ptr<uint8_t[]>> scratches_;  // one per encode job of a tick
  std::vector<int32_t> jobSizes_;
  std::vector<ClientRun> runs_;
  std::vector<LinkBlackout> blackouts_;
  Trace trace_;        // what happens at the server and on the way to it
  int64_t tick_ = -1;  // the latest tick run
  int64_t ticks_ = 0;  // ticks to run
  double captureSeconds_ = 0.0;
  std::vector<uint64_t> tickHashes_;  // the server's hash of every tick
  int64_t endUs_ = 0;
  std::vector<int64_t> encodeUsByJob_;
  std::vector<int64_t> encodeUsByClient_;
  uint8_t buffer_[DATAGRAM_MAX_BYTES];
  std::FILE* csv_ = nullptr;
  bool progress_ = false;
  Clock::time_point started_;
  Clock::time_point lastProgress_;
};

bool Simulation::SetUp(std::string* error) {
  const WorldPreset* preset = World_FindPreset(options_.world.c_str());
  if (preset == nullptr) {
    *error = "unknown world '" + options_.world + "' (see --help for the presets)";
    return false;
  }
  for (const std::string& text : options_.blackouts) {
    LinkBlackout blackout{};
    if (!Link_ParseBlackout(text.c_str(), &blackout)) {
      *error = "--blackout '" + text + "': expected AT:LENGTH in seconds, such as 12:5";
      return false;
    }
    blackouts_.push_back(blackout);
  }
  if (blackouts_.size() > static_cast<size_t>(LINK_MAX_BLACKOUTS)) {
    *error = "at most " + std::to_string(LINK_MAX_BLACKOUTS) + " blackouts";
    return false;
  }
  // The world first: the scenario preset runs skelvin's scenario, which uses the bank.
  World_Start(&world_, &preset->settings, preset->scenario, options_.seed);

  DeliveryServerSettings serverSettings;
  DeliveryServer_DefaultSettings(&serverSettings);
  serverSettings.maxClients = options_.clients;
  serverSettings.maxDatagramBytes = options_.datagramBytes;
  serverSettings.maxUpdateBytes = options_.maxUpdateBytes;
  NetsimDeliverySettings(options_, &serverSettings);
  serverSettings.nackCopies = options_.nackCopies;
  serverSettings.sliceWindow = options_.sliceWindow;
  serverSettings.sliceCopies = options_.sliceCopies;
  serverSettings.deltaAhead = options_.deltaAhead;
  serverSettings.rate.tickUs = 1'000'000 / options_.tickRate;
  serverSettings.firstSequence = static_cast<uint16_t>(65'500 + options_.seed % 31);
  if (!DeliveryServer_Init(&server_, &serverSettings, snapshotBank, MAXSNAPSHOTS)) {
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

  LinkSettings link{};
  link.loss = options_.loss;
  link.burstLoss = options_.burstLoss;
  link.burstLength = options_.burstLength;
  link.latencyUs = Microseconds(options_.latencyMs);
  link.jitterUs = Microseconds(options_.jitterMs);
  link.duplicate = options_.duplicate;
  link.reorder = options_.reorder;
  link.reorderUs = Microseconds(options_.reorderMs);
  link.bandwidthBytesPerSecond = options_.bandwidth;
  link.bucketBytes = options_.bandwidth / 10;
  link.queueUs = Microseconds(options_.queueMs);
  link.mtu = options_.mtu;
  link.corrupt = options_.corrupt;
  link.blackoutCount = static_cast<int32_t>(blackouts_.size());
  std::copy(blackouts_.begin(), blackouts_.end(), link.blackouts);

  runs_.resize(static_cast<size_t>(options_.clients));
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    if (DeliveryServer_AddClient(&server_, 0) != c) {
      *error = "the server refuses a client";
      return false;
    }
    DeliveryClientSettings settings;
    DeliveryClient_DefaultSettings(&settings);
    settings.clientId = static_cast<uint16_t>(c);
    settings.ringSize = options_.ring;
    settings.maxDatagramBytes = options_.datagramBytes;
    settings.maxUpdateBytes = options_.maxUpdateBytes;
    settings.nack = RepairMode_Nack(options_.repair);
    settings.nackSuperseded = options_.nackSuperseded;
    settings.nackDelayUs = Microseconds(options_.nackDelayMs);
    settings.reportLost = options_.lossReports;
    settings.reportIntervalUs = 1'000'000 / options_.tickRate;
    settings.firstSequence = static_cast<uint16_t>(65'500 + c);
    if (!DeliveryClient_Init(&run.client, &settings)) {
      *error =
          "the client refuses these settings (--ring 1.." + std::to_string(CLIENT_MAX_RING) + ")";
      return false;
    }
    const uint64_t stream = 2 * static_cast<uint64_t>(c);
    if (!Link_Init(&run.down, &link, options_.seed, stream, 4096, options_.datagramBytes) ||
        !Link_Init(&run.up, &link, options_.seed, stream + 1, 1024, options_.datagramBytes)) {
      *error = "the link conditioner refuses these settings";
      return false;
    }
    run.recoveryUs.assign(blackouts_.size(), -1);
    run.fullBegunUs.assign(blackouts_.size(), -1);
  }
  encodeUsByClient_.assign(static_cast<size_t>(options_.clients), 0);
  ticks_ = std::llround(options_.seconds * options_.tickRate);
  endUs_ = TickTimeUs(ticks_);
  if (!options_.csv.empty()) {
    csv_ = std::fopen(options_.csv.c_str(), "w");
    if (csv_ == nullptr) {
      *error = "cannot write " + options_.csv;
      return false;
    }
    std::fputs(
        "tick,time_ms,client,bytes_up,bytes_down,datagrams_up,datagrams_down,fragments_sent,"
        "fragments_lost,fragments_repaired,updates_completed,updates_dropped,staleness_ticks,"
        "baseline_age_ticks,full_updates,encode_us,parse_us,rtt_ms,rate_state,estimate_bps,"
        "pace_bps,capacity_bps\n",
        csv_);
  }
  progress_ = options_.progress && isatty(STDERR_FILENO) != 0;
  return true;
}

// Everything the server may send from nowUs up to untilUs, each datagram when its client's pace
// allows it. The reports of that time are taken at the next tick, so sending ahead of the clients
// changes nothing the server would have seen.
void Simulation::DrainServer(int64_t nowUs, int64_t untilUs) {
  int32_t to = -1;
  for (int64_t atUs = nowUs; atUs < untilUs;) {
    const int32_t size = DeliveryServer_NextDatagram(&server_, atUs, &to, buffer_, sizeof buffer_);
    if (size > 0) {
      trace_.Add(TRACE_DOWN_SENT, atUs, to, size);
      Link_Send(&runs_[static_cast<size_t>(to)].down, atUs, buffer_, size);
      continue;
    }
    const int64_t next = DeliveryServer_NextSendUs(&server_, atUs);
    if (next <= atUs) {
      break;  // what waits was given up (left the cache, or past its bound)
    }
    atUs = next;
  }
}

// The tick's encodes on the worker threads, each into its own scratch; then taken in order.
void Simulation::EncodeJobs() {
  const int32_t jobs = server_.jobCount;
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
          &server_, j, scratches_[static_cast<size_t>(j)].get(), scratchBytes);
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
    DeliveryServer_CommitJob(&server_, j, scratches_[static_cast<size_t>(j)].get(),
                             jobSizes_[static_cast<size_t>(j)]);
  }
}

// The tick whose capture the previous interval made (see Run).
void Simulation::RunTick(int64_t nowUs, int64_t untilUs) {
  ++tick_;
  const Clock::time_point started = Clock::now();
  DeliveryServer_EndCapture(&server_, static_cast<uint32_t>(tick_));
  tickHashes_.push_back(DeliveryServer_FindReference(&server_, static_cast<uint32_t>(tick_))->hash);
  DeliveryServer_Plan(&server_, nowUs);
  NoteFullUpdatesBegun(nowUs);
  EncodeJobs();
  // Each client's encode time: that of the job whose update it gets this tick.
  for (int32_t c = 0; c < options_.clients; ++c) {
    const ServerClient& client = server_.clients[c];
    int64_t us = 0;
    for (int32_t j = 0; j < server_.jobCount; ++j) {
      const ServerJob& job = server_.jobs[j];
      const bool mine = job.pin >= 0 ? client.pin == job.pin && client.transferring
                                     : client.planned && client.plannedBaseline == job.baseline;
      if (mine) {
        us = encodeUsByJob_[static_cast<size_t>(j)];
      }
    }
    encodeUsByClient_[static_cast<size_t>(c)] = us;
  }
  DeliveryServer_Queue(&server_, nowUs);
  result_->encodeSeconds += SecondsSince(started);
  result_->maxEncodesPerTick = std::max<int64_t>(result_->maxEncodesPerTick, server_.jobCount);
  trace_.Add(TRACE_TICK, nowUs, tick_, server_.jobCount);
  DrainServer(nowUs, untilUs);
}

// For each blackout: when the server began a full update for each client after its end.
void Simulation::NoteFullUpdatesBegun(int64_t nowUs) {
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    const int64_t started = server_.clients[c].stats.fullStarted;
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
  const DeliveryClient& client = run.client;
  std::vector<const HeldSnapshot*> taken;
  for (int32_t i = 0; i < client.settings.ringSize; ++i) {
    const HeldSnapshot& held = client.ring[i];
    if (held.tick != DELIVERY_NO_TICK && static_cast<int64_t>(held.tick) > run.verifiedTick) {
      taken.push_back(&held);
    }
  }
  std::sort(taken.begin(), taken.end(),
            [](const HeldSnapshot* a, const HeldSnapshot* b) { return a->tick < b->tick; });
  for (const HeldSnapshot* held : taken) {
    VerifyOne(run, c, held, nowUs);
  }
  run.verifiedTick = DeliveryClient_NewestTick(&client);
}

void Simulation::VerifyOne(ClientRun& run, int32_t c, const HeldSnapshot* held, int64_t nowUs) {
  run.trace.Add(TRACE_APPLIED, nowUs, c, static_cast<int64_t>(held->hash));
  const Clock::time_point start = Clock::now();
  const HeldSnapshot* reference = DeliveryServer_FindReference(&server_, held->tick);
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
  // Blackout recovery: the first snapshot of a tick the server captured after a blackout's end.
  for (size_t b = 0; b < blackouts_.size(); ++b) {
    const int64_t end = blackouts_[b].startUs + blackouts_[b].lengthUs;
    if (run.recoveryUs[b] >= 0 || nowUs < end) {
      continue;
    }
    const int64_t firstTickAfter = (end * options_.tickRate + 999'999) / 1'000'000;
    if (static_cast<int64_t>(held->tick) >= firstTickAfter) {
      run.recoveryUs[b] = nowUs - end;
    }
  }
}

// One client from fromUs up to (not including) untilUs, event by event: what arrives on its
// down link and the reports it sends. Touches only this client, its links and the thread's
// workspace, and reads the server's references, so that clients run on several threads at once.
void Simulation::RunClient(int32_t c, int32_t share, int64_t fromUs, int64_t untilUs) {
  ClientRun& run = runs_[static_cast<size_t>(c)];
  DeliveryWorkspace* workspace = &workspaces_[static_cast<size_t>(share)];
  uint8_t* buffer = buffers_[static_cast<size_t>(share)].data();
  const auto capacity = static_cast<int32_t>(buffers_[static_cast<size_t>(share)].size());
  int64_t nowUs = fromUs;
  for (;;) {
    const int64_t next = std::max(
        nowUs, std::min(Link_NextDueUs(&run.down), DeliveryClient_NextWakeUs(&run.client)));
    if (next >= untilUs) {
      break;
    }
    nowUs = next;
    int32_t size;
    while ((size = Link_Receive(&run.down, nowUs, buffer, capacity)) >= 0) {
      const Clock::time_point start = Clock::now();
      const int32_t taken = DeliveryClient_Receive(&run.client, workspace, nowUs, buffer, size);
      run.trace.Add(TRACE_DOWN_TAKEN, nowUs, c, taken);
      if (run.client.appliedCount != run.appliedSeen) {
        run.appliedSeen = run.client.appliedCount;
        const int64_t us = MicrosecondsSince(start);
        run.parseUs += us;
        run.parseUsTotal += us;
        Verify(run, c, nowUs);
      }
    }
    DeliveryClient_Expire(&run.client, nowUs);
    while ((size = DeliveryClient_NextDatagram(&run.client, nowUs, buffer, capacity)) > 0) {
      run.trace.Add(TRACE_UP_SENT, nowUs, c, size);
      Link_Send(&run.up, nowUs, buffer, size);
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
      const int32_t size = Link_Receive(&run.up, nowUs, buffer_, sizeof buffer_);
      const int32_t taken = DeliveryServer_Receive(&server_, arrivedUs, c, buffer_, size);
      trace_.Add(TRACE_UP_TAKEN, arrivedUs, c, taken);
    }
  }
}

void Simulation::SampleTick() {
  for (ClientRun& run : runs_) {
    const uint32_t newest = DeliveryClient_NewestTick(&run.client);
    if (run.synced && newest != DELIVERY_NO_TICK) {
      const int64_t stale = tick_ - static_cast<int64_t>(newest);
      run.staleness.push_back(static_cast<uint16_t>(std::min<int64_t>(stale, 65'535)));
    }
  }
}

void Simulation::WriteCsvRows(int64_t nowUs) {
  if (csv_ == nullptr) {
    return;
  }
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    const ServerClient& client = server_.clients[c];
    const Counters now = Count(run, client);
    const Counters& was = run.previous;
    const uint32_t newest = DeliveryClient_NewestTick(&run.client);
    char staleness[24] = "";
    if (newest != DELIVERY_NO_TICK) {
      std::snprintf(staleness, sizeof staleness, "%lld",
                    static_cast<long long>(tick_ - static_cast<int64_t>(newest)));
    }
    char age[24] = "";
    if (client.lastTarget != DELIVERY_NO_TICK && client.lastBaseline != DELIVERY_NO_TICK) {
      std::snprintf(age, sizeof age, "%lld",
                    static_cast<long long>(tick_ - static_cast<int64_t>(client.lastBaseline)));
    }
    DeliveryServerClientFigures figures{};
    DeliveryServer_ClientFigures(&server_, c, &figures);
    char rtt[24] = "";
    if (client.rtt.samples > 0) {
      std::snprintf(rtt, sizeof rtt, "%.1f", static_cast<double>(client.rtt.smoothedUs) / 1000.0);
    }
    std::fprintf(csv_,
                 "%lld,%.3f,%d,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%s,%s,%lld,%lld,"
                 "%lld,%s,%s,%lld,%lld,%lld\n",
                 static_cast<long long>(tick_), static_cast<double>(nowUs) / 1000.0, c,
                 static_cast<long long>(now.bytesUp - was.bytesUp),
                 static_cast<long long>(now.bytesDown - was.bytesDown),
                 static_cast<long long>(now.datagramsUp - was.datagramsUp),
                 static_cast<long long>(now.datagramsDown - was.datagramsDown),
                 static_cast<long long>(now.fragmentsSent - was.fragmentsSent),
                 static_cast<long long>(now.fragmentsLost - was.fragmentsLost),
                 static_cast<long long>(now.fragmentsRepaired - was.fragmentsRepaired),
                 static_cast<long long>(now.completed - was.completed),
                 static_cast<long long>(now.dropped - was.dropped), staleness, age,
                 static_cast<long long>(now.full - was.full),
                 static_cast<long long>(encodeUsByClient_[static_cast<size_t>(c)]),
                 static_cast<long long>(run.parseUs), rtt, RateState_Name(figures.state),
                 static_cast<long long>(figures.estimateBytesPerSecond),
                 static_cast<long long>(figures.paceBytesPerSecond),
                 static_cast<long long>(options_.bandwidth));
    run.previous = now;
    run.parseUs = 0;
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
  DeliveryServer_BeginCapture(&server_, 0);
  DeliveryServer_FillCapture(&server_, 0);
  std::atomic<int32_t> nextTask{0};
  for (int64_t k = 0; k < ticks_; ++k) {
    const int64_t tickUs = TickTimeUs(k);
    const int64_t untilUs = TickTimeUs(k + 1);
    ServeServer(tickUs);
    if (k > 0) {
      SampleTick();
      WriteCsvRows(tickUs);
    }
    RunTick(tickUs, untilUs);
    // Task 0: the next tick's world and capture; tasks 1 .. clients: the clients.
    const bool captureNext = k + 1 < ticks_;
    const auto nextTick = static_cast<uint32_t>(k + 1);
    if (captureNext) {
      DeliveryServer_BeginCapture(&server_, nextTick);
    }
    nextTask.store(0, std::memory_order_relaxed);
    const std::function<void(int32_t)> work = [&](int32_t share) {
      for (int32_t task;
           (task = nextTask.fetch_add(1, std::memory_order_relaxed)) <= options_.clients;) {
        if (task == 0) {
          if (captureNext) {
            const Clock::time_point start = Clock::now();
            World_Step(&world_);
            DeliveryServer_FillCapture(&server_, nextTick);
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
  SampleTick();
  WriteCsvRows(endUs_);
  Progress(endUs_, true);
  Finish();
}

void Simulation::Finish() {
  SimResult& result = *result_;
  result.ticks = tick_ + 1;
  result.encodes = server_.stats.encodes;
  for (int32_t c = 0; c < options_.clients; ++c) {
    ClientRun& run = runs_[static_cast<size_t>(c)];
    const ServerClient& client = server_.clients[c];
    const DeliveryClientStats& stats = run.client.stats;
    // The end state: the newest snapshot, compared with the server's of that tick once more.
    const HeldSnapshot* held = DeliveryClient_Newest(&run.client);
    if (held == nullptr) {
      ++run.mismatches;
      run.firstMismatch =
          run.firstMismatch.empty() ? "holds no snapshot at the end" : run.firstMismatch;
    } else {
      // Byte for byte while the server still has that tick; else by the hash the server had
      // for it (the bytes were compared when the client took the snapshot).
      const HeldSnapshot* reference = DeliveryServer_FindReference(&server_, held->tick);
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
    Netsim_AddEndpointCounts(stats, &client.stats, &summary, &result);
    summary.stalenessP50 = Percentile(run.staleness, 0.50);
    summary.stalenessP99 = Percentile(run.staleness, 0.99);
    summary.stalenessMax = Percentile(run.staleness, 1.0);
    summary.rttMs =
        client.rtt.samples > 0 ? static_cast<double>(client.rtt.smoothedUs) / 1000.0 : -1.0;
    DeliveryServerClientFigures figures{};
    DeliveryServer_ClientFigures(&server_, c, &figures);
    const double seconds = static_cast<double>(endUs_) / 1e6;
    summary.capacityBytesPerSecond = options_.bandwidth;
    summary.estimateBytesPerSecond = figures.estimateBytesPerSecond;
    summary.rateState = RateState_Name(figures.state);
    summary.goodputBytesPerSecond = static_cast<double>(stats.appliedBytes) / seconds;
    summary.appliedPerSecond = static_cast<double>(stats.updatesApplied) / seconds;
    summary.limitPerSecond = options_.bandwidth > 0 && summary.updatesSent > 0
                                 ? static_cast<double>(options_.bandwidth) *
                                       static_cast<double>(summary.updatesSent) /
                                       static_cast<double>(summary.bytesDown)
                                 : 0.0;
    summary.checked = run.checked;
    summary.mismatches = run.mismatches;
    summary.recoveryUs = run.recoveryUs;
    summary.fullBegunUs = run.fullBegunUs;
    summary.firstMismatch = run.firstMismatch;
    summary.passed = run.mismatches == 0;
    result.clients.push_back(summary);
    result.fragmentsLost += LinkLosses(run.down);
    trace_.Add(run.trace.hash);
    trace_.Add(static_cast<uint64_t>(stats.updatesApplied));
    trace_.Add(static_cast<uint64_t>(run.mismatches));
    result.parseSeconds += static_cast<double>(run.parseUsTotal) / 1e6;
    result.verifySeconds += run.verifySeconds;
  }
  result.trace = trace_.hash;
  result.wallSeconds = SecondsSince(started_);
  result.peakRssKb = PeakRssKb();
}

std::string Bytes(int64_t bytes) {
  char text[32];
  if (bytes >= 10'000'000) {
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  } else if (bytes >= 10'000) {
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  }
  return text;
}

}  // namespace

void Netsim_AddEndpointCounts(const DeliveryClientStats& client,
                              const DeliveryServerClientStats* server, SimClientSummary* summary,
                              SimResult* result) {
  summary->updatesWhole = client.updatesWhole - client.fullApplied;
  summary->updatesApplied = client.updatesApplied;
  summary->fullUpdates = client.fullApplied;
  summary->late = client.updatesLate;
  summary->baselineMissing = client.baselineMissing;
  summary->abandoned = client.updatesAbandoned;
  summary->bytesUp = client.bytesSent;
  result->parityRebuilt += client.fragmentsRebuilt;
  result->aheadApplied += client.aheadApplied;
  for (int32_t r = 0; r < DROP_REASON_COUNT; ++r) {
    result->datagramDrops[r] += client.drops[r];
  }
  result->nackSpurious += client.nackSpurious;
  if (server == nullptr) {
    return;
  }
  summary->updatesSent = server->updatesSent;
  summary->bytesDown = server->bytesSent;
  summary->updateBytes = server->updateBytesSent;
  result->fragmentsSent += server->fragmentsSent;
  result->resent += server->resentFragments;
  result->slicesSent += server->slicesSent;
  result->fullStarted += server->fullStarted;
  result->slicesFastResent += server->slicesFastResent;
  result->slicesTimeoutResent += server->slicesTimeoutResent;
  result->deltasAhead += server->deltasAhead;
  for (int32_t r = 0; r < DROP_REASON_COUNT; ++r) {
    result->datagramDrops[r] += server->drops[r];
  }
}

bool Netsim_Simulate(const NetsimOptions& options, SimResult* result, std::string* error) {
  *result = SimResult{};
  Simulation simulation(options, result);
  if (!simulation.SetUp(error)) {
    return false;
  }
  simulation.Run();
  return true;
}

void Netsim_PrintSummary(const NetsimOptions& options, const SimResult& result, std::FILE* out) {
  int32_t passed = 0;
  int32_t failed = 0;
  int64_t bytesDown = 0;
  int64_t bytesUp = 0;
  int64_t updateBytes = 0;
  int64_t whole = 0;
  int64_t sent = 0;
  int64_t applied = 0;
  int64_t checked = 0;
  int64_t mismatches = 0;
  int64_t fulls = 0;
  int64_t late = 0;
  int64_t baselineMissing = 0;
  int64_t abandoned = 0;
  for (const SimClientSummary& client : result.clients) {
    late += client.late;
    baselineMissing += client.baselineMissing;
    abandoned += client.abandoned;
    (client.passed ? passed : failed) += 1;
    bytesDown += client.bytesDown;
    bytesUp += client.bytesUp;
    updateBytes += client.updateBytes;
    whole += client.updatesWhole;
    sent += client.updatesSent;
    applied += client.updatesApplied;
    checked += client.checked;
    mismatches += client.mismatches;
    fulls += client.fullUpdates;
  }
  if (!options.quiet) {
    std::fprintf(out, "%6s %8s %8s %7s %5s %14s %10s %9s %7s %8s %6s  %s\n", "client", "sent",
                 "applied", "whole", "full", "stale p50/p99", "down", "up", "rtt ms", "checked",
                 "wrong", "result");
    for (const SimClientSummary& client : result.clients) {
      char stale[32];
      std::snprintf(
          stale, sizeof stale, "%lld/%lld/%lld", static_cast<long long>(client.stalenessP50),
          static_cast<long long>(client.stalenessP99), static_cast<long long>(client.stalenessMax));
      const double wholeShare =
          client.updatesSent > 0
              ? 100.0 * static_cast<double>(client.updatesWhole) / client.updatesSent
              : 0.0;
      std::fprintf(out, "%6d %8lld %8lld %6.1f%% %5lld %14s %10s %9s %7.1f %8lld %6lld  %s\n",
                   client.client, static_cast<long long>(client.updatesSent),
                   static_cast<long long>(client.updatesApplied), wholeShare,
                   static_cast<long long>(client.fullUpdates), stale,
                   Bytes(client.bytesDown).c_str(), Bytes(client.bytesUp).c_str(), client.rttMs,
                   static_cast<long long>(client.checked),
                   static_cast<long long>(client.mismatches), client.passed ? "pass" : "FAIL");
      if (!client.passed) {
        std::fprintf(out, "       first fault: %s\n", client.firstMismatch.c_str());
      }
      if (client.rateState != nullptr) {
        char limit[48] = "";
        if (client.limitPerSecond > 0) {
          std::snprintf(limit, sizeof limit, " (capacity %s/s allows %.1f)",
                        Bytes(client.capacityBytesPerSecond).c_str(), client.limitPerSecond);
        }
        std::fprintf(out, "       link: estimate %s/s (%s), goodput %s/s, %.1f applied/s%s\n",
                     Bytes(client.estimateBytesPerSecond).c_str(), client.rateState,
                     Bytes(static_cast<int64_t>(client.goodputBytesPerSecond)).c_str(),
                     client.appliedPerSecond, limit);
      }
      for (size_t b = 0; b < client.recoveryUs.size(); ++b) {
        // Only the simulator sees when the server began a full update; the real-socket run has no
        // such column.
        const bool begunKnown = b < client.fullBegunUs.size() && client.fullBegunUs[b] >= 0;
        if (client.recoveryUs[b] >= 0 && begunKnown) {
          std::fprintf(out,
                       "       blackout %zu: fresh snapshot %.1f ms after its end (full update "
                       "begun after %.1f ms)\n",
                       b + 1, static_cast<double>(client.recoveryUs[b]) / 1000.0,
                       static_cast<double>(client.fullBegunUs[b]) / 1000.0);
        } else if (client.recoveryUs[b] >= 0) {
          std::fprintf(out, "       blackout %zu: fresh snapshot %.1f ms after its end\n", b + 1,
                       static_cast<double>(client.recoveryUs[b]) / 1000.0);
        } else {
          std::fprintf(out, "       blackout %zu: no fresh snapshot after it\n", b + 1);
        }
      }
    }
    std::fprintf(out,
                 "world %s, %d clients, %.1f s at %d Hz, repair %s: %lld ticks, %lld encodes (at "
                 "most %lld a tick)\n",
                 options.world.c_str(), options.clients, options.seconds, options.tickRate,
                 Netsim_RepairName(options.repair), static_cast<long long>(result.ticks),
                 static_cast<long long>(result.encodes),
                 static_cast<long long>(result.maxEncodesPerTick));
    std::fprintf(out,
                 "updates: %lld sent, %.2f%% whole, %lld applied, %lld full; %lld snapshots "
                 "%s, %lld wrong\n",
                 static_cast<long long>(sent),
                 sent > 0 ? 100.0 * static_cast<double>(whole) / static_cast<double>(sent) : 0.0,
                 static_cast<long long>(applied), static_cast<long long>(fulls),
                 static_cast<long long>(checked),
                 result.checkedByHash ? "checked by the server's hash" : "compared byte for byte",
                 static_cast<long long>(mismatches));
    std::fprintf(out,
                 "not applied: %lld whole but older than the newest held, %lld whole but their "
                 "baseline was gone, %lld given up before whole\n",
                 static_cast<long long>(late), static_cast<long long>(baselineMissing),
                 static_cast<long long>(abandoned));
    std::fprintf(
        out,
        "wire: %s down (%.3f x the %s of updates), %s up; fragments %lld sent, %lld "
        "lost, %lld rebuilt by repair, %lld resent (%lld spurious: the original arrived too), "
        "%lld slices\n",
        Bytes(bytesDown).c_str(),
        updateBytes > 0 ? static_cast<double>(bytesDown) / static_cast<double>(updateBytes) : 0.0,
        Bytes(updateBytes).c_str(), Bytes(bytesUp).c_str(),
        static_cast<long long>(result.fragmentsSent), static_cast<long long>(result.fragmentsLost),
        static_cast<long long>(result.parityRebuilt), static_cast<long long>(result.resent),
        static_cast<long long>(result.nackSpurious), static_cast<long long>(result.slicesSent));
    std::fprintf(
        out,
        "full updates: %lld begun, %lld slices sent (%lld again as reported lost, %lld "
        "after the retry time); %lld deltas sent ahead, %lld applied right after\n",
        static_cast<long long>(result.fullStarted), static_cast<long long>(result.slicesSent),
        static_cast<long long>(result.slicesFastResent),
        static_cast<long long>(result.slicesTimeoutResent),
        static_cast<long long>(result.deltasAhead), static_cast<long long>(result.aheadApplied));
    std::string drops;
    for (int32_t r = 1; r < DROP_REASON_COUNT; ++r) {
      if (result.datagramDrops[r] > 0) {
        drops += (drops.empty() ? "" : ", ") + std::to_string(result.datagramDrops[r]) + " " +
                 Delivery_DropName(r);
      }
    }
    std::fprintf(out, "dropped datagrams: %s\n", drops.empty() ? "none" : drops.c_str());
    std::fprintf(out,
                 "time: %.2f s wall (encode %.2f, parse %.2f, compare %.2f), peak RSS %.0f MB\n",
                 result.wallSeconds, result.encodeSeconds, result.parseSeconds,
                 result.verifySeconds, static_cast<double>(result.peakRssKb) / 1024.0);
  }
  std::fprintf(out, "trace: %016llx\n", static_cast<unsigned long long>(result.trace));
  std::fprintf(out, "clients: %d passed, %d failed\n", passed, failed);
}
