#include "tools/netsim/realtime_run.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <skelvin/app/round_trip.h>
#include <skelvin/delivery/client.h>
#include <skelvin/delivery/endpoint.h>
#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/server.h>
#include <skelvin/world/world.h>

#include "tools/netsim/conditioner.h"
#include "tools/netsim/realtime_client.h"
#include "tools/netsim/realtime_server.h"
#include "tools/netsim/simulator.h"
#include "tools/netsim/world_gen.h"

namespace {

std::atomic<bool> interrupted{false};

extern "C" void OnSignal(int) {
  interrupted.store(true);
}

void CatchSignals() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

int64_t Microseconds(double seconds) {
  return std::llround(seconds * 1e6);
}

int64_t LinkLosses(const LinkStats& s) {
  return s.lostRandom + s.lostBurst + s.lostBlackout + s.droppedMtu + s.droppedBandwidth +
         s.droppedQueueFull;
}

// --- settings from the options, as `sim` makes them ---------------------------------------------

bool MakeLink(const NetsimOptions& o, LinkSettings* link, std::vector<LinkBlackout>* blackouts,
              std::string* error) {
  *link = LinkSettings{};
  for (const std::string& text : o.blackouts) {
    LinkBlackout blackout{};
    if (!Link_ParseBlackout(text.c_str(), &blackout)) {
      *error = "--blackout '" + text + "': expected AT:LENGTH in seconds, such as 12:5";
      return false;
    }
    blackouts->push_back(blackout);
  }
  if (blackouts->size() > static_cast<size_t>(LINK_MAX_BLACKOUTS)) {
    *error = "at most " + std::to_string(LINK_MAX_BLACKOUTS) + " blackouts";
    return false;
  }
  link->loss = o.loss;
  link->burstLoss = o.burstLoss;
  link->burstLength = o.burstLength;
  link->latencyUs = std::llround(o.latencyMs * 1000.0);
  link->jitterUs = std::llround(o.jitterMs * 1000.0);
  link->duplicate = o.duplicate;
  link->reorder = o.reorder;
  link->reorderUs = std::llround(o.reorderMs * 1000.0);
  link->bandwidthBytesPerSecond = o.bandwidth;
  link->bucketBytes = o.bandwidth / 10;
  link->queueUs = std::llround(o.queueMs * 1000.0);
  link->mtu = o.mtu;
  link->corrupt = o.corrupt;
  link->blackoutCount = static_cast<int32_t>(blackouts->size());
  std::copy(blackouts->begin(), blackouts->end(), link->blackouts);
  return true;
}

DeliveryClientSettings ClientSettings(const NetsimOptions& o, int32_t c) {
  DeliveryClientSettings settings;
  DeliveryClient_DefaultSettings(&settings);
  settings.ringSize = o.ring;
  settings.maxDatagramBytes = o.datagramBytes;
  settings.maxUpdateBytes = o.maxUpdateBytes;
  settings.nack = RepairMode_Nack(o.repair);
  settings.nackSuperseded = o.nackSuperseded;
  settings.nackDelayUs = std::llround(o.nackDelayMs * 1000.0);
  settings.reportIntervalUs = 1'000'000 / o.tickRate;
  settings.firstSequence = static_cast<uint16_t>(65'500 + c);
  return settings;
}

HandshakeClientSettings HandshakeSettings(const RealtimeOptions& r) {
  HandshakeClientSettings settings;
  HandshakeClient_DefaultSettings(&settings);
  settings.idleTimeoutUs = Microseconds(r.idleTimeout);
  return settings;
}

// The key from the file (64 hex digits), else a fresh random one. Never printed.
bool LoadKey(const std::string& path, GateKey* key, std::string* error) {
  if (path.empty()) {
    if (!GateKey_Generate(key)) {
      *error = "libsodium does not start";
      return false;
    }
    return true;
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr, "skelvin-netsim: warning: the key file %s is open to others\n",
                 path.c_str());
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  const bool ok = file.good() || file.eof()
                      ? GateKey_FromText(content.data(), static_cast<int32_t>(content.size()), key)
                      : false;
  if (!ok) {
    *error = "--key-file " + path + ": expected 64 hex digits";
  }
  return ok;
}

bool MakeServerConfig(const NetsimOptions& o, const RealtimeOptions& r, int32_t maxClients,
                      RealtimeServerConfig* config, std::string* error) {
  const WorldPreset* preset = World_FindPreset(o.world.c_str());
  if (preset == nullptr) {
    *error = "unknown world '" + o.world + "' (see --help for the presets)";
    return false;
  }
  std::vector<LinkBlackout> blackouts;
  if (!MakeLink(o, &config->link, &blackouts, error) || !LoadKey(r.keyFile, &config->key, error)) {
    return false;
  }
  config->bind = UdpAddress_Loopback(o.port);
  config->tickRate = o.tickRate;
  config->world = preset->settings;
  config->scenario = preset->scenario;
  config->seed = o.seed;
  DeliveryServerSettings& d = config->delivery;
  DeliveryServer_DefaultSettings(&d);
  d.maxClients = maxClients;
  d.maxDatagramBytes = o.datagramBytes;
  d.maxUpdateBytes = o.maxUpdateBytes;
  NetsimDeliverySettings(o, &d);
  d.sliceWindow = o.sliceWindow;
  d.rate.tickUs = 1'000'000 / o.tickRate;
  d.firstSequence = static_cast<uint16_t>(65'500 + o.seed % 31);
  GateSettings& g = config->gate;
  Gate_DefaultSettings(&g);
  g.maxClients = maxClients;
  g.idleTimeoutUs = Microseconds(r.idleTimeout);
  g.attemptLimit = r.attemptLimit;
  config->threads = std::max(1, o.threads);
  config->runUs = Microseconds(o.seconds);
  config->idleExitUs = Microseconds(r.idleExit);
  return true;
}

std::string Address(const PeerAddress& address) {
  char text[UDP_ADDRESS_TEXT_SIZE];
  const UdpAddress udp = Realtime_ToUdp(address);
  UdpAddress_Format(&udp, text);
  return text;
}

bool IsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

// The real-time lines of a server run.
void PrintServerLines(const RealtimeServerResult& r, int32_t tickRate, std::FILE* out) {
  const int64_t periodUs = 1'000'000 / tickRate;
  const double ticks = static_cast<double>(std::max<int64_t>(r.ticks, 1));
  std::fprintf(out,
               "real time: %lld ticks at %d Hz in %.1f s; %lld late (%.2f%%, work over %lld us), "
               "%lld skipped; after the first 2 s %lld late, %lld skipped; work per tick p50 "
               "%lld us, p99 %lld us, max %lld us\n",
               static_cast<long long>(r.ticks), tickRate, r.wallSeconds,
               static_cast<long long>(r.lateTicks),
               100.0 * static_cast<double>(r.lateTicks) / ticks, static_cast<long long>(periodUs),
               static_cast<long long>(r.skippedTicks), static_cast<long long>(r.lateTicksSettled),
               static_cast<long long>(r.skippedTicksSettled),
               static_cast<long long>(r.tickWorkUs.Percentile(0.5)),
               static_cast<long long>(r.tickWorkUs.Percentile(0.99)),
               static_cast<long long>(r.tickWorkUs.Max()));
  std::fprintf(
      out,
      "server cpu: %.0f us per tick in the tick (p99 %lld us), %.0f us per tick in all "
      "(loop thread %.2f s, encode threads %.2f s); %.2f encodes per tick (max %lld), %lld "
      "ticks' encodes on the pool\n",
      r.tickCpuUs.Mean(), static_cast<long long>(r.tickCpuUs.Percentile(0.99)),
      static_cast<double>(r.serverThreadCpuUs + r.encodeCpuUs) / ticks,
      static_cast<double>(r.serverThreadCpuUs) / 1e6, static_cast<double>(r.encodeCpuUs) / 1e6,
      r.encodesPerTick.Mean(), static_cast<long long>(r.encodesPerTick.Max()),
      static_cast<long long>(r.parallelTicks));
  std::fprintf(out,
               "sockets: %lld datagrams in (%lld recvmmsg calls), %lld out (%lld sendmmsg calls), "
               "%lld not sent; RSS %.0f MB at the start, %.0f to %.0f MB after the first tenth "
               "(%+.2f%%), %.0f MB at the end\n",
               static_cast<long long>(r.datagramsReceived), static_cast<long long>(r.receiveCalls),
               static_cast<long long>(r.datagramsSent), static_cast<long long>(r.sendCalls),
               static_cast<long long>(r.sendDropped), static_cast<double>(r.rssStartKb) / 1024.0,
               static_cast<double>(r.rssLowKb) / 1024.0, static_cast<double>(r.rssHighKb) / 1024.0,
               r.rssLowKb > 0 ? 100.0 * static_cast<double>(r.rssHighKb - r.rssLowKb) /
                                    static_cast<double>(r.rssLowKb)
                              : 0.0,
               static_cast<double>(r.rssEndKb) / 1024.0);
  const GateStats& g = r.gate;
  std::string outcomes;
  for (int32_t k = GATE_CHALLENGED; k < GATE_OUTCOME_COUNT; ++k) {
    if (g.outcomes[k] > 0) {
      outcomes += (outcomes.empty() ? "" : ", ") + std::to_string(g.outcomes[k]) + " " +
                  Gate_OutcomeName(k);
    }
  }
  std::fprintf(out, "handshake: %lld sessions opened, %lld closed; %s\n",
               static_cast<long long>(g.sessionsOpened), static_cast<long long>(g.sessionsClosed),
               outcomes.empty() ? "nothing else" : outcomes.c_str());
  std::fprintf(out, "before the handshake: %lld bytes in, %lld bytes out (amplification %.3f)\n",
               static_cast<long long>(g.unverifiedBytesReceived),
               static_cast<long long>(g.unverifiedBytesSent),
               g.unverifiedBytesReceived > 0 ? static_cast<double>(g.unverifiedBytesSent) /
                                                   static_cast<double>(g.unverifiedBytesReceived)
                                             : 0.0);
}

// --- the flood ----------------------------------------------------------------------------------

struct FloodResult {
  int64_t sent = 0, bytesSent = 0, bytesBack = 0, updatesBack = 0;
  int64_t startUs = -1, endUs = -1;
};

// From 32 ports on 127.0.0.2: garbage, or connection requests with random nonces.
void Flood(const RealtimeOptions& r, UdpAddress server, int64_t startUs,
           const std::atomic<bool>* stop, FloodResult* result) {
  std::vector<UdpSocket> sockets(32);
  for (UdpSocket& socket : sockets) {
    if (!Udp_Open(&socket, UdpAddress{0x7F000002u, 0}, 0)) {
      return;
    }
  }
  std::mt19937_64 random(99);
  std::vector<uint8_t> bytes(DATAGRAM_MAX_BYTES);
  const bool requests = r.flood == "requests";
  const int64_t atUs = Microseconds(r.floodAt);
  while (Udp_NowUs() - startUs < atUs && !stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result->startUs = Udp_NowUs() - startUs;
  auto drain = [&] {
    for (UdpSocket& socket : sockets) {
      UdpAddress from{};
      bool truncated = false;
      int32_t size;
      while ((size = Udp_ReceiveFrom(&socket, &from, bytes.data(), DATAGRAM_MAX_BYTES,
                                     &truncated)) > 0) {
        result->bytesBack += size;
        result->updatesBack += bytes[DATAGRAM_AT_KIND] == DATAGRAM_UPDATE;
      }
    }
  };
  const double perUs = r.floodRate / 1e6;
  while (result->sent < r.floodCount && !stop->load()) {
    const int64_t elapsedUs = Udp_NowUs() - startUs - result->startUs;
    const auto due = std::min<int64_t>(r.floodCount, std::llround(perUs * elapsedUs) + 1);
    while (result->sent < due) {
      int32_t size;
      if (requests) {
        HandshakeDatagram request{};
        request.kind = DATAGRAM_CONNECT_REQUEST;
        request.nonce = random() | 1;
        size = Handshake_Write(bytes.data(), HANDSHAKE_MAX_BYTES, &request);
      } else {
        size = 1 + static_cast<int32_t>(random() % 1200);
        for (int32_t b = 0; b < size; ++b) {
          bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(random());
        }
      }
      UdpSocket& socket = sockets[static_cast<size_t>(result->sent % 32)];
      if (Udp_SendTo(&socket, &server, bytes.data(), size) == size) {
        result->bytesSent += size;
      }
      ++result->sent;
    }
    drain();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  result->endUs = Udp_NowUs() - startUs;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  drain();
  for (UdpSocket& socket : sockets) {
    Udp_Close(&socket);
  }
}

// --- one process: server and clients ------------------------------------------------------------

struct Tracked {
  std::unique_ptr<RealtimeClient> client;
  Histogram staleness{1024};       // every tick once it holds a snapshot, as `sim` samples
  Histogram stalenessCalm{1024};   // after its first 2 s, outside the flood
  Histogram stalenessFlood{1024};  // after its first 2 s, during the flood and the second after
  bool synced = false;
  int64_t syncedUs = 0;
  std::vector<int64_t> recoveryUs;
  // The counters of the previous CSV row.
  int64_t bytesUp = 0, datagramsUp = 0, applied = 0, dropped = 0, full = 0, parseUs = 0;
  int64_t rebuilt = 0, bytesDown = 0, datagramsDown = 0, fragmentsSent = 0, lost = 0, resent = 0;
};

class UdpRun {
 public:
  UdpRun(const NetsimOptions& o, const RealtimeOptions& r) : o_(o), r_(r) {}
  ~UdpRun() {
    if (csv_ != nullptr) {
      std::fclose(csv_);
    }
  }
  int Run();

 private:
  void AfterTick(const RealtimeServer& server, uint32_t tick, int64_t nowUs);
  void Progress(uint32_t tick, int64_t nowUs);

  const NetsimOptions& o_;
  const RealtimeOptions& r_;
  std::vector<Tracked> clients_;
  std::vector<LinkBlackout> blackouts_;
  FloodResult flood_;
  std::FILE* csv_ = nullptr;
  bool progress_ = false;
  int64_t lastProgressUs_ = 0;
};

void UdpRun::Progress(uint32_t tick, int64_t nowUs) {
  if (!progress_ || nowUs - lastProgressUs_ < 250'000) {
    return;
  }
  lastProgressUs_ = nowUs;
  int32_t connected = 0;
  for (const Tracked& t : clients_) {
    connected += t.client->progress().clientId.load(std::memory_order_relaxed) >= 0;
  }
  std::fprintf(stderr, "\r\033[Kudp: %.1f of %.1f s, tick %u, %d of %zu clients connected",
               static_cast<double>(nowUs) / 1e6, o_.seconds, tick, connected, clients_.size());
  std::fflush(stderr);
}

void UdpRun::AfterTick(const RealtimeServer& server, uint32_t tick, int64_t nowUs) {
  const DeliveryServer& delivery = server.delivery();
  const Gate& gate = server.gate();
  const bool flooding = flood_.startUs >= 0 && nowUs >= flood_.startUs &&
                        (flood_.endUs < 0 || nowUs <= flood_.endUs + 1'000'000);
  for (size_t c = 0; c < clients_.size(); ++c) {
    Tracked& t = clients_[c];
    const RealtimeClientProgress& p = t.client->progress();
    const int64_t newest = p.newestTick.load(std::memory_order_relaxed);
    const int32_t slot = p.clientId.load(std::memory_order_relaxed);
    const bool mine = slot >= 0 && Gate_HasSession(&gate, slot) &&
                      gate.sessions[slot].address == Realtime_ToPeer(t.client->socket().local);
    // Sampled while its session is open: a client that left holds its last tick for ever.
    if (newest >= 0 && mine) {
      if (!t.synced) {
        t.synced = true;
        t.syncedUs = nowUs;
      }
      const int64_t stale = static_cast<int64_t>(tick) - newest;
      t.staleness.Add(stale);
      if (nowUs - t.syncedUs >= 2'000'000) {
        (flooding ? t.stalenessFlood : t.stalenessCalm).Add(stale);
      }
      for (size_t b = 0; b < blackouts_.size(); ++b) {
        const int64_t end = blackouts_[b].startUs + blackouts_[b].lengthUs;
        const int64_t firstTickAfter = (end * o_.tickRate + 999'999) / 1'000'000;
        if (t.recoveryUs[b] < 0 && nowUs >= end && newest >= firstTickAfter) {
          t.recoveryUs[b] = nowUs - end;
        }
      }
    }
    if (csv_ == nullptr) {
      continue;
    }
    const ServerClient* sc = mine ? &delivery.clients[slot] : nullptr;
    const LinkStats* link = mine ? &server.linkOf(slot).stats : nullptr;
    auto delta = [](int64_t now, int64_t* was) {
      const int64_t d = now >= *was ? now - *was : now;  // a new session starts from zero
      *was = now;
      return d;
    };
    const int64_t bytesUp = delta(p.bytesUp.load(std::memory_order_relaxed), &t.bytesUp);
    const int64_t datagramsUp =
        delta(p.datagramsUp.load(std::memory_order_relaxed), &t.datagramsUp);
    const int64_t bytesDown = delta(sc ? sc->stats.bytesSent : t.bytesDown, &t.bytesDown);
    const int64_t datagramsDown =
        delta(sc ? sc->stats.datagramsSent : t.datagramsDown, &t.datagramsDown);
    const int64_t fragmentsSent =
        delta(sc ? sc->stats.fragmentsSent : t.fragmentsSent, &t.fragmentsSent);
    const int64_t lost = delta(link ? LinkLosses(*link) : t.lost, &t.lost);
    const int64_t repaired = delta(p.rebuilt.load(std::memory_order_relaxed), &t.rebuilt) +
                             delta(sc ? sc->stats.resentFragments : t.resent, &t.resent);
    const int64_t completed = delta(p.applied.load(std::memory_order_relaxed), &t.applied);
    const int64_t dropped = delta(p.dropped.load(std::memory_order_relaxed), &t.dropped);
    const int64_t full = delta(p.full.load(std::memory_order_relaxed), &t.full);
    const int64_t parseUs = delta(p.parseUs.load(std::memory_order_relaxed), &t.parseUs);
    char staleness[24] = "";
    if (newest >= 0 && mine) {
      std::snprintf(staleness, sizeof staleness, "%lld",
                    static_cast<long long>(static_cast<int64_t>(tick) - newest));
    }
    char age[24] = "";
    if (sc != nullptr && sc->lastTarget != DELIVERY_NO_TICK &&
        sc->lastBaseline != DELIVERY_NO_TICK) {
      std::snprintf(age, sizeof age, "%lld",
                    static_cast<long long>(static_cast<int64_t>(tick) - sc->lastBaseline));
    }
    char rtt[24] = "";
    if (sc != nullptr && sc->rtt.samples > 0) {
      std::snprintf(rtt, sizeof rtt, "%.1f", static_cast<double>(sc->rtt.smoothedUs) / 1000.0);
    }
    std::fprintf(csv_,
                 "%u,%.3f,%zu,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%lld,%s,%s,%lld,%lld,%lld,"
                 "%s\n",
                 tick, static_cast<double>(nowUs) / 1000.0, c, static_cast<long long>(bytesUp),
                 static_cast<long long>(bytesDown), static_cast<long long>(datagramsUp),
                 static_cast<long long>(datagramsDown), static_cast<long long>(fragmentsSent),
                 static_cast<long long>(lost), static_cast<long long>(repaired),
                 static_cast<long long>(completed), static_cast<long long>(dropped), staleness, age,
                 static_cast<long long>(full),
                 static_cast<long long>(mine ? server.EncodeUsOf(slot) : 0),
                 static_cast<long long>(parseUs), rtt);
  }
  Progress(tick, nowUs);
}

int UdpRun::Run() {
  std::string error;
  LinkSettings link{};
  if (!MakeLink(o_, &link, &blackouts_, &error)) {
    std::fprintf(stderr, "skelvin-netsim udp: %s\n", error.c_str());
    return 2;
  }
  RealtimeServerConfig config;
  if (!MakeServerConfig(o_, r_, o_.clients, &config, &error)) {
    std::fprintf(stderr, "skelvin-netsim udp: %s\n", error.c_str());
    return 2;
  }
  // The clients leave at the end of the run; the server stops a little later.
  config.runUs = Microseconds(o_.seconds) + 500'000;
  config.idleExitUs = 0;
  RealtimeServer server;
  if (!server.Open(config, &error)) {
    std::fprintf(stderr, "skelvin-netsim udp: %s\n", error.c_str());
    return 2;
  }
  // Each client on a loopback address of its own (127.1.x.y), as separate hosts would be.
  clients_.resize(static_cast<size_t>(o_.clients));
  for (int32_t c = 0; c < o_.clients; ++c) {
    Tracked& t = clients_[static_cast<size_t>(c)];
    RealtimeClientConfig cc;
    cc.bind = UdpAddress{0x7F010001u + static_cast<uint32_t>(c), 0};
    cc.server = server.address();
    cc.delivery = ClientSettings(o_, c);
    cc.handshake = HandshakeSettings(r_);
    cc.link = link;
    cc.seed = o_.seed;
    cc.stream = 2 * static_cast<uint64_t>(c) + 1;
    cc.leaveUs = Microseconds(o_.seconds);
    t.client = std::make_unique<RealtimeClient>();
    t.recoveryUs.assign(blackouts_.size(), -1);
    if (!t.client->Open(cc, 0, &error)) {
      std::fprintf(stderr, "skelvin-netsim udp: client %d: %s\n", c, error.c_str());
      return 2;
    }
  }
  if (!o_.csv.empty()) {
    csv_ = std::fopen(o_.csv.c_str(), "w");
    if (csv_ == nullptr) {
      std::fprintf(stderr, "skelvin-netsim udp: cannot write %s\n", o_.csv.c_str());
      return 2;
    }
    std::fputs(
        "tick,time_ms,client,bytes_up,bytes_down,datagrams_up,datagrams_down,fragments_sent,"
        "fragments_lost,fragments_repaired,updates_completed,updates_dropped,staleness_ticks,"
        "baseline_age_ticks,full_updates,encode_us,parse_us,rtt_ms\n",
        csv_);
  }
  progress_ = o_.progress && IsTerminal();

  const int32_t threads =
      r_.clientThreads > 0
          ? r_.clientThreads
          : std::max(
                1, std::min<int32_t>(
                       o_.clients, static_cast<int32_t>(std::thread::hardware_concurrency()) / 2));
  std::vector<std::vector<RealtimeClient*>> groups(static_cast<size_t>(threads));
  for (size_t c = 0; c < clients_.size(); ++c) {
    groups[c % groups.size()].push_back(clients_[c].client.get());
  }
  CatchSignals();
  std::atomic<bool> stop{false};
  std::atomic<bool> workspaceFailed{false};
  const int64_t startUs = Udp_NowUs();
  std::vector<std::thread> hosts;
  for (std::vector<RealtimeClient*>& group : groups) {
    hosts.emplace_back([&, group] {
      DeliveryWorkspace workspace{};
      if (!DeliveryWorkspace_Init(&workspace)) {
        workspaceFailed.store(true);
        return;
      }
      RealtimeClients_Run(group, &workspace, startUs, &stop, 1'000'000);
      DeliveryWorkspace_Free(&workspace);
    });
  }
  std::thread flooder;
  if (!r_.flood.empty()) {
    flooder = std::thread([&] { Flood(r_, server.address(), startUs, &stop, &flood_); });
  }
  server.Run(&interrupted, [&](const RealtimeServer& s, int64_t tick, int64_t nowUs) {
    AfterTick(s, static_cast<uint32_t>(tick), nowUs);
  });
  stop.store(true);
  for (std::thread& host : hosts) {
    host.join();
  }
  if (flooder.joinable()) {
    flooder.join();
  }
  if (progress_) {
    std::fputs("\r\033[K", stderr);
  }

  // The summary, in the form of `sim`'s.
  const RealtimeServerResult& sr = server.result();
  SimResult result{};
  result.ticks = sr.ticks;
  result.encodes = sr.encodes;
  result.maxEncodesPerTick = sr.encodesPerTick.Max();
  result.wallSeconds = sr.wallSeconds;
  result.encodeSeconds = sr.tickWorkUs.Mean() * static_cast<double>(sr.tickWorkUs.count()) / 1e6;
  uint64_t trace = 0xcbf29ce484222325ull;
  for (size_t c = 0; c < clients_.size(); ++c) {
    Tracked& t = clients_[c];
    const RealtimeClientResult cr = t.client->Finish();
    // The session the server kept for it: the latest at its address.
    const RealtimeServerClientReport* report = nullptr;
    for (const RealtimeServerClientReport& r : sr.clients) {
      if (r.address == Realtime_ToPeer(t.client->socket().local)) {
        report = &r;
      }
    }
    SimClientSummary s{};
    s.client = static_cast<int32_t>(c);
    const DeliveryClientStats& stats = cr.delivery;
    Netsim_AddEndpointCounts(stats, report != nullptr ? &report->stats : nullptr, &s, &result);
    Histogram all = t.staleness;
    s.stalenessP50 = all.Percentile(0.5);
    s.stalenessP99 = all.Percentile(0.99);
    s.stalenessMax = all.Max();
    s.checked = stats.updatesApplied;  // each by the hash the server sent
    s.mismatches = stats.hashMismatches + cr.worldMismatches;
    s.recoveryUs = t.recoveryUs;
    s.firstMismatch = cr.firstFault;
    if (report != nullptr) {
      s.rttMs = report->rttMs;
      result.fragmentsLost += LinkLosses(report->link);
    } else {
      s.rttMs = -1.0;
    }
    // In sync at the end: the newest snapshot it held hashes as the server's of that tick.
    const bool endInSync =
        cr.newestTick != DELIVERY_NO_TICK && server.HashOfTick(cr.newestTick) == cr.newestHash;
    if (!endInSync) {
      ++s.mismatches;
      if (s.firstMismatch.empty()) {
        s.firstMismatch = cr.newestTick == DELIVERY_NO_TICK
                              ? "holds no snapshot at the end"
                              : "at the end, tick " + std::to_string(cr.newestTick) +
                                    " does not hash as the server's";
      }
    }
    s.passed = cr.passed && endInSync;
    if (!cr.passed && s.firstMismatch.empty()) {
      s.firstMismatch = cr.firstFault;
    }
    result.parseSeconds += static_cast<double>(cr.parseUs) / 1e6;
    trace = (trace ^ cr.trace) * 0x100000001b3ull;
    trace ^= static_cast<uint64_t>(stats.updatesApplied);
    result.clients.push_back(s);
  }
  result.trace = trace;
  result.checkedByHash = true;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  result.peakRssKb = usage.ru_maxrss;

  if (!o_.quiet) {
    PrintServerLines(sr, o_.tickRate, stdout);
    if (!r_.flood.empty()) {
      int64_t calmP99 = 0;
      int64_t stormyP99 = 0;
      for (const Tracked& t : clients_) {
        calmP99 = std::max(calmP99, t.stalenessCalm.Percentile(0.99));
        stormyP99 = std::max(stormyP99, t.stalenessFlood.Percentile(0.99));
      }
      std::fprintf(
          stdout,
          "flood (%s): %lld datagrams, %lld bytes, from %.1f to %.1f s; %lld bytes came "
          "back (%lld of them updates); staleness p99 (the worst client, after its first 2 s): "
          "%lld ticks outside it, %lld during it and the second after\n",
          r_.flood.c_str(), static_cast<long long>(flood_.sent),
          static_cast<long long>(flood_.bytesSent), static_cast<double>(flood_.startUs) / 1e6,
          static_cast<double>(flood_.endUs) / 1e6, static_cast<long long>(flood_.bytesBack),
          static_cast<long long>(flood_.updatesBack), static_cast<long long>(calmP99),
          static_cast<long long>(stormyP99));
    }
  }
  Netsim_PrintSummary(o_, result, stdout);
  if (workspaceFailed.load()) {
    return 2;
  }
  for (const SimClientSummary& client : result.clients) {
    if (!client.passed) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

// --- the subcommands ----------------------------------------------------------------------------

int Netsim_RunUdp(const NetsimOptions& options, const RealtimeOptions& realtime) {
  UdpRun run(options, realtime);
  return run.Run();
}

int Netsim_RunServer(const NetsimOptions& options, const RealtimeOptions& realtime) {
  RealtimeServerConfig config;
  std::string error;
  if (!MakeServerConfig(options, realtime, realtime.maxClients, &config, &error)) {
    std::fprintf(stderr, "skelvin-netsim server: %s\n", error.c_str());
    return 2;
  }
  RealtimeServer server;
  if (!server.Open(config, &error)) {
    std::fprintf(stderr, "skelvin-netsim server: %s\n", error.c_str());
    return 2;
  }
  char text[UDP_ADDRESS_TEXT_SIZE];
  const UdpAddress address = server.address();
  UdpAddress_Format(&address, text);
  std::printf("server: listening on %s, world %s, %d Hz, at most %d clients, %.1f s\n", text,
              options.world.c_str(), options.tickRate, realtime.maxClients, options.seconds);
  std::fflush(stdout);
  CatchSignals();
  const bool progress = options.progress && IsTerminal();
  int64_t lastUs = 0;
  server.Run(&interrupted, [&](const RealtimeServer& s, int64_t tick, int64_t nowUs) {
    if (progress && nowUs - lastUs >= 250'000) {
      lastUs = nowUs;
      std::fprintf(stderr, "\r\033[Kserver: %.1f s, tick %lld, %d sessions",
                   static_cast<double>(nowUs) / 1e6, static_cast<long long>(tick),
                   s.gate().sessionCount);
      std::fflush(stderr);
    }
  });
  if (progress) {
    std::fputs("\r\033[K", stderr);
  }
  const RealtimeServerResult& r = server.result();
  if (!options.quiet) {
    std::printf("%4s %-21s %8s %8s %9s %10s %7s %14s  %s\n", "slot", "address", "open s", "updates",
                "full", "down", "rtt ms", "stale p50/p99", "ended");
    for (const RealtimeServerClientReport& c : r.clients) {
      const double openS =
          static_cast<double>(
              (c.closedUs >= 0 ? c.closedUs : static_cast<int64_t>(r.wallSeconds * 1e6)) -
              c.openedUs) /
          1e6;
      char stale[32];
      std::snprintf(stale, sizeof stale, "%lld/%lld",
                    static_cast<long long>(c.staleness.Percentile(0.5)),
                    static_cast<long long>(c.staleness.Percentile(0.99)));
      std::printf("%4d %-21s %8.1f %8lld %9lld %8.1fkB %7.1f %14s  %s\n", c.slot,
                  Address(c.address).c_str(), openS, static_cast<long long>(c.stats.updatesSent),
                  static_cast<long long>(c.stats.fullStarted),
                  static_cast<double>(c.stats.bytesSent) / 1000.0, c.rttMs, stale,
                  c.closedUs >= 0 ? Handshake_ReasonName(c.closeReason) : "open");
    }
  }
  PrintServerLines(r, options.tickRate, stdout);
  std::printf("server: stopped (%s)\n", r.stopReason.c_str());
  return 0;
}

int Netsim_RunClient(const NetsimOptions& options, const RealtimeOptions& realtime) {
  RealtimeClientConfig config;
  std::string error;
  std::vector<LinkBlackout> blackouts;
  if (!UdpAddress_Parse(options.connect.c_str(), &config.server) || config.server.port == 0) {
    std::fprintf(stderr, "skelvin-netsim client: --connect '%s': expected a.b.c.d:port\n",
                 options.connect.c_str());
    return 2;
  }
  if (!UdpAddress_Parse(realtime.bind.c_str(), &config.bind)) {
    std::fprintf(stderr, "skelvin-netsim client: --bind '%s': expected a.b.c.d:port\n",
                 realtime.bind.c_str());
    return 2;
  }
  if (!UdpAddress_IsLoopback(&config.server) || !UdpAddress_IsLoopback(&config.bind)) {
    std::fprintf(stderr, "skelvin-netsim client: only loopback addresses (127.0.0.0/8)\n");
    return 2;
  }
  if (!MakeLink(options, &config.link, &blackouts, &error)) {
    std::fprintf(stderr, "skelvin-netsim client: %s\n", error.c_str());
    return 2;
  }
  config.delivery = ClientSettings(options, 0);
  config.handshake = HandshakeSettings(realtime);
  config.seed = options.seed;
  config.stream = 1;
  config.leaveUs = Microseconds(options.seconds);
  config.apply = true;
  config.verbose = options.verbose;
  // The world arrays start as the game sets them up: every sprite slot free.
  Game_ClearWorld();
  Game_InitWorld();
  RealtimeClient client;
  if (!client.Open(config, 0, &error)) {
    std::fprintf(stderr, "skelvin-netsim client: %s\n", error.c_str());
    return 2;
  }
  DeliveryWorkspace workspace{};
  if (!DeliveryWorkspace_Init(&workspace)) {
    std::fprintf(stderr, "skelvin-netsim client: out of memory\n");
    return 2;
  }
  CatchSignals();
  RealtimeClients_Run({&client}, &workspace, Udp_NowUs(), &interrupted, 1'000'000);
  DeliveryWorkspace_Free(&workspace);
  const RealtimeClientResult r = client.Finish();
  const DeliveryClientStats& d = r.delivery;
  std::printf(
      "client %d: %s; %lld updates applied (%lld full), %lld whole, %lld abandoned, %lld "
      "baseline missing; apply lines: %lld inserted, %lld deleted\n",
      r.clientId, r.connected ? "connected" : "never connected",
      static_cast<long long>(d.updatesApplied), static_cast<long long>(d.fullApplied),
      static_cast<long long>(d.updatesWhole), static_cast<long long>(d.updatesAbandoned),
      static_cast<long long>(d.baselineMissing), static_cast<long long>(r.inserted),
      static_cast<long long>(r.deleted));
  std::printf(
      "checks: %lld rebuilt snapshots by the server's hash (%lld wrong), %lld world arrays "
      "captured back after the apply (%lld wrong); newest tick %lld\n",
      static_cast<long long>(d.updatesApplied), static_cast<long long>(d.hashMismatches),
      static_cast<long long>(r.worldChecks), static_cast<long long>(r.worldMismatches),
      r.newestTick == DELIVERY_NO_TICK ? -1LL : static_cast<long long>(r.newestTick));
  std::printf(
      "wire: %lld datagrams (%lld bytes) in, %lld reports (%lld bytes) out, rtt %.1f ms; "
      "link up: %lld sent, %lld lost; session ended: %s\n",
      static_cast<long long>(r.datagramsReceived), static_cast<long long>(r.bytesReceived),
      static_cast<long long>(d.reportsSent), static_cast<long long>(d.bytesSent), r.rttMs,
      static_cast<long long>(r.link.sent), static_cast<long long>(LinkLosses(r.link)),
      r.state == HANDSHAKE_CLOSED ? Handshake_ReasonName(r.closeReason) : "still open");
  if (!r.passed) {
    std::printf("first fault: %s\n", r.firstFault.c_str());
  }
  std::printf("trace: %016llx\n", static_cast<unsigned long long>(r.trace));
  std::printf("clients: %d passed, %d failed\n", r.passed ? 1 : 0, r.passed ? 0 : 1);
  return r.passed ? 0 : 1;
}
