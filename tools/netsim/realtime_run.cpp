/*
 * Runs the UDP server and clients in real time, as one process or each on its own, and turns what
 * they counted into CSV rows, a printed summary and an exit code. Options first become server and
 * client configurations, and a setup step that fails returns 2 before any thread starts. The
 * server's loop then runs on the calling thread and hands each tick to a callback that samples it,
 * while clients run on threads of their own and are watched through the atomic counters they
 * publish. Final results are collected only after those threads are joined. One process-wide flag,
 * set by SIGINT or SIGTERM, ends any of the runs early and still lets the summary print.
 */
#include "tools/netsim/realtime_run.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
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
#include "tools/netsim/settings.h"
#include "tools/netsim/simulator.h"
#include "tools/netsim/world_gen.h"

namespace {

// Set by the signal handler and polled by the running loop: the server's in `udp` and `server`,
// the client's in `client`. Nothing here resets it, so once set it holds for the rest of the
// process.
std::atomic<bool> interrupted{false};

// A signal handler may do little more than store to a lock-free atomic: printing, locking or
// allocating here could deadlock with the code it interrupted. The loops see the flag and do the
// real shutdown.
extern "C" void OnSignal(int) {
  interrupted.store(true);
}

// Each run calls this after its sockets and CSV file are open and before it starts a thread. Until
// then a signal has its default effect and ends the process at once.
void CatchSignals() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}

// What a client's own counters say, for its CSV rows: what it sent, took and applied. What came
// down is the caller's to fill, from the server's side or from the client's.
ClientCounters ProgressCounters(const RealtimeClientProgress& p) {
  // Each counter is loaded on its own with relaxed order while the client's thread goes on
  // counting, so the set is not one instant's picture: a datagram may be counted already and its
  // bytes not yet. That is enough for rows of progress; the final figures come from Finish, after
  // the threads have ended.
  ClientCounters k{};
  k.bytesUp = p.bytesUp.load(std::memory_order_relaxed);
  k.datagramsUp = p.datagramsUp.load(std::memory_order_relaxed);
  k.fragmentsRepaired = p.rebuilt.load(std::memory_order_relaxed);
  k.completed = p.applied.load(std::memory_order_relaxed);
  k.dropped = p.dropped.load(std::memory_order_relaxed);
  k.full = p.full.load(std::memory_order_relaxed);
  k.parseUs = p.parseUs.load(std::memory_order_relaxed);
  return k;
}

DeliveryClientSettings ClientSettings(const NetsimOptions& o, int32_t c) {
  DeliveryClientSettings settings;
  Netsim_ClientSettings(o, c, &settings);
  return settings;
}

// Starts from the library's defaults, so only the idle timeout differs. Pinning the server's
// identity is left to the caller, who sets it on the returned value.
HandshakeClientSettings HandshakeSettings(const RealtimeOptions& r) {
  HandshakeClientSettings settings;
  HandshakeClient_DefaultSettings(&settings);
  settings.idleTimeoutUs = Netsim_SecondsToUs(r.idleTimeout);
  return settings;
}

// The key from the file (64 hex digits), else a fresh random one. Never printed.
bool LoadKey(const std::string& path, GateKey* key, std::string* error,
             const char* option = "--key-file") {
  // No path means a new key for each run, so a server without an identity file shows its clients a
  // different identity after every restart.
  if (path.empty()) {
    if (!GateKey_Generate(key)) {
      *error = "libsodium does not start";
      return false;
    }
    return true;
  }
  // Only a warning: the key is still used. Mode 0644 leaves 0044 under the mask and warns; 0600
  // leaves 0 and is silent. When stat fails nothing is said here, as the read below reports a file
  // that cannot be opened.
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr, "skelvin-netsim: warning: the key file %s is open to others\n",
                 path.c_str());
  }
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  // Streaming the buffer does not touch the state bits of `file`, so this in effect tests the
  // open. A path that cannot be opened has failbit set, is neither good nor at its end, and never
  // reaches the parser; it gets the same message as a file with malformed text.
  const bool ok = file.good() || file.eof()
                      ? GateKey_FromText(content.data(), static_cast<int32_t>(content.size()), key)
                      : false;
  if (!ok) {
    *error = std::string(option) + " " + path + ": expected 64 hex digits";
  }
  return ok;
}

// Builds what `udp` and `server` both start from, and returns false at the first step that fails,
// with `config` then only partly filled. On success it holds secret keys, which the caller wipes
// once the server is open. The callers differ in `maxClients`, and `udp` replaces the two time
// limits afterwards.
bool MakeServerConfig(const NetsimOptions& o, const RealtimeOptions& r, int32_t maxClients,
                      RealtimeServerConfig* config, std::string* error) {
  const WorldPreset* preset = Netsim_FindWorld(o, error);
  if (preset == nullptr) {
    return false;
  }
  std::vector<LinkBlackout> blackouts;
  // The configuration is checked against the size of the first full update of this very world and
  // seed, so the preset has to be found first. The key is loaded last of the three, so that bad
  // options are reported before a key file is read.
  if (!Netsim_LinkSettings(o, &config->link, &blackouts, error) ||
      !Netsim_CheckConfiguration(o, Netsim_FirstFullUpdateBytes(preset, o.seed), error) ||
      !LoadKey(r.keyFile, &config->key, error)) {
    return false;
  }
  // The file holds a seed from which the identity is derived, so the same file gives the same
  // public key on every start, and clients that pinned it keep accepting the server.
  GateKey seed{};
  const bool identity = LoadKey(r.identityFile, &seed, error, "--identity-file") &&
                        GateIdentity_FromSeed(&seed, &config->identity);
  // Wiped before the result is looked at, so the seed does not stay on the stack when the
  // derivation fails either.
  GateKey_Wipe(&seed);
  if (!identity) {
    return false;
  }
  // The loopback address with the port option is the default; a bind address from the user
  // replaces both the address and the port.
  config->bind = UdpAddress_Loopback(o.port);
  if (!r.bind.empty() && !UdpAddress_Parse(r.bind.c_str(), &config->bind)) {
    *error = "--bind '" + r.bind + "': expected a.b.c.d:PORT or [IPv6]:PORT";
    return false;
  }
  // Beyond loopback only when the user named such an address.
  config->socketFlags = (UdpAddress_IsLoopback(&config->bind) ? 0 : UDP_ALLOW_ANY_ADDRESS) |
                        (r.segmentation ? UDP_SEGMENTATION : 0);
  config->tickRate = o.tickRate;
  config->world = preset->settings;
  config->scenario = preset->scenario;
  config->seed = o.seed;
  Netsim_ServerSettings(o, maxClients, &config->delivery);
  // The gate gets the same `maxClients` as the delivery server above. The sampling code uses one
  // slot number for the gate's session, the delivery figures and the link, so the two limits must
  // stay equal.
  GateSettings& g = config->gate;
  Gate_DefaultSettings(&g);
  g.maxClients = maxClients;
  g.idleTimeoutUs = Netsim_SecondsToUs(r.idleTimeout);
  g.attemptLimit = r.attemptLimit;
  config->threads = std::max(1, o.threads);
  config->runUs = Netsim_SecondsToUs(o.seconds);
  config->idleExitUs = Netsim_SecondsToUs(r.idleExit);
  return true;
}

std::string Address(const PeerAddress& address) {
  char text[UDP_ADDRESS_TEXT_SIZE];
  const UdpAddress udp = Realtime_ToUdp(address);
  UdpAddress_Format(&udp, text);
  return text;
}

// Asks about stderr because the progress line is drawn there: with stdout sent to a file the line
// still shows, and with stderr in a log no control codes end up in it.
bool IsTerminal() {
  return isatty(STDERR_FILENO) != 0;
}

// The real-time lines of a server run.
void PrintServerLines(const RealtimeServerResult& r, int32_t tickRate, std::FILE* out) {
  // Whole microseconds, rounded down: 60 Hz gives 16666. `tickRate` must not be 0, as this is an
  // integer division.
  const int64_t periodUs = 1'000'000 / tickRate;
  // At least 1, so a run stopped before its first tick prints zeros where it would otherwise
  // divide by zero.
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
  // Each phase is printed as its mean per tick, cut to whole microseconds, while the share of the
  // period comes from the uncut sum. With 16,000,000 us busy over 1000 ticks at 50 Hz that is
  // 16000 us of a 20000 us period, 80%. Because of the cutting, the printed phases can add up to
  // slightly less than the share says.
  std::string phases;
  int64_t busyUs = 0;
  for (int32_t p = 0; p < LOOP_PHASE_COUNT; ++p) {
    busyUs += r.loopPhaseUs[p];
    phases += (p > 0 ? ", " : "") + std::string(REALTIME_LOOP_PHASE_NAMES[p]) + " " +
              std::to_string(static_cast<long long>(static_cast<double>(r.loopPhaseUs[p]) / ticks));
  }
  std::fprintf(out, "loop thread: %s us per tick, %.0f%% of the period; %lld sends on the pool\n",
               phases.c_str(),
               100.0 * static_cast<double>(busyUs) / ticks / static_cast<double>(periodUs),
               static_cast<long long>(r.parallelSends));
  // The growth in percent is measured from the lowest RSS after the first tenth: 200 MB low and
  // 210 MB high print +5.00%. When no low value was recorded it prints 0 and does not divide.
  std::fprintf(out,
               "sockets: %lld datagrams in (%lld recvmmsg calls), %lld out (%lld sendmmsg calls, "
               "%lld segmented messages), %lld not sent; RSS %.0f MB at the start, %.0f to %.0f MB "
               "after the first tenth "
               "(%+.2f%%), %.0f MB at the end\n",
               static_cast<long long>(r.datagramsReceived), static_cast<long long>(r.receiveCalls),
               static_cast<long long>(r.datagramsSent), static_cast<long long>(r.sendCalls),
               static_cast<long long>(r.segmentedMessages), static_cast<long long>(r.sendDropped),
               static_cast<double>(r.rssStartKb) / 1024.0, static_cast<double>(r.rssLowKb) / 1024.0,
               static_cast<double>(r.rssHighKb) / 1024.0,
               r.rssLowKb > 0 ? 100.0 * static_cast<double>(r.rssHighKb - r.rssLowKb) /
                                    static_cast<double>(r.rssLowKb)
                              : 0.0,
               static_cast<double>(r.rssEndKb) / 1024.0);
  const GateStats& g = r.gate;
  std::string outcomes;
  // Lists the outcomes from GATE_CHALLENGED on that occurred at least once, as "count name" joined
  // by commas; enumerators below it are not printed. If none occurred, the line ends in "nothing
  // else".
  for (int32_t k = GATE_CHALLENGED; k < GATE_OUTCOME_COUNT; ++k) {
    if (g.outcomes[k] > 0) {
      outcomes += (outcomes.empty() ? "" : ", ") + std::to_string(g.outcomes[k]) + " " +
                  Gate_OutcomeName(k);
    }
  }
  std::fprintf(out, "handshake: %lld sessions opened, %lld closed; %s\n",
               static_cast<long long>(g.sessionsOpened), static_cast<long long>(g.sessionsClosed),
               outcomes.empty() ? "nothing else" : outcomes.c_str());
  std::string unopened;
  // Starts one past SEAL_OPENED, so that only the failures are listed. Each entry brings its own
  // leading comma because it continues the sentence after "did not open"; with no failures the
  // string stays empty and the sentence ends there.
  for (int32_t k = SEAL_OPENED + 1; k < SEAL_RESULT_COUNT; ++k) {
    if (g.unopened[k] > 0) {
      unopened += ", " + std::to_string(g.unopened[k]) + " " + Seal_ResultName(k);
    }
  }
  std::fprintf(out, "sealed: %lld datagrams to sessions, %lld from them did not open%s\n",
               static_cast<long long>(g.sealed),
               static_cast<long long>(g.outcomes[GATE_DROP_UNOPENED]), unopened.c_str());
  // The ratio shows how much the server sends to addresses that have not yet proved themselves,
  // per byte they sent: 1200 bytes in and 300 out print 0.250. With nothing received it prints 0.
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
  // Microseconds from the start of the run, with -1 for a moment not reached: AfterTick takes a
  // negative start as no flood yet and a negative end as a flood still going on.
  int64_t startUs = -1, endUs = -1;
};

// From 32 ports on 127.0.0.2: garbage, or connection requests with random nonces.
void Flood(const RealtimeOptions& r, UdpAddress server, int64_t startUs,
           const std::atomic<bool>* stop, FloodResult* result) {
  std::vector<UdpSocket> sockets(32);
  for (UdpSocket& socket : sockets) {
    if (!Udp_Open(&socket, UdpAddress_V4(0x7F000002u, 0), 0)) {
      return;
    }
  }
  // A fixed seed: the same garbage or the same nonces come in the same order on every run, so that
  // two floods can be compared.
  std::mt19937_64 random(99);
  std::vector<uint8_t> bytes(DATAGRAM_MAX_BYTES);
  const bool requests = r.flood == "requests";
  const int64_t atUs = Netsim_SecondsToUs(r.floodAt);
  // Sleeps in short steps, so a run that stops before the flood's time is noticed within about 5
  // ms and the join in Run does not hang.
  while (Udp_NowUs() - startUs < atUs && !stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result->startUs = Udp_NowUs() - startUs;
  // Reads whatever the server sent back to the flood's sockets, until each has nothing more. The
  // seal flag is masked off the kind byte before the comparison, so sealed and plain updates both
  // count.
  auto drain = [&] {
    for (UdpSocket& socket : sockets) {
      UdpAddress from{};
      bool truncated = false;
      int32_t size;
      while ((size = Udp_ReceiveFrom(&socket, &from, bytes.data(), DATAGRAM_MAX_BYTES,
                                     &truncated)) > 0) {
        result->bytesBack += size;
        result->updatesBack += (bytes[DATAGRAM_AT_KIND] & ~SEAL_KIND_FLAG) == DATAGRAM_UPDATE;
      }
    }
  };
  const double perUs = r.floodRate / 1e6;
  while (result->sent < r.floodCount && !stop->load()) {
    const int64_t elapsedUs = Udp_NowUs() - startUs - result->startUs;
    // Sends by the clock and not by a fixed number per pass, so a sleep that lasts too long is
    // made up on the next pass. At 100000 per second `perUs` is 0.1, and 500 us after the start 51
    // are due. The extra one makes the first pass send at once, and the cap keeps the total at
    // `floodCount`.
    const auto due = std::min<int64_t>(r.floodCount, std::llround(perUs * elapsedUs) + 1);
    while (result->sent < due) {
      int32_t size;
      if (requests) {
        HandshakeDatagram request{};
        request.kind = DATAGRAM_CONNECT_REQUEST;
        // Setting the low bit makes every nonce odd, so a request never carries nonce 0.
        request.nonce = random() | 1;
        size = Handshake_Write(bytes.data(), HANDSHAKE_MAX_BYTES, &request);
      } else {
        size = 1 + static_cast<int32_t>(random() % 1200);
        for (int32_t b = 0; b < size; ++b) {
          bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(random());
        }
      }
      UdpSocket& socket = sockets[static_cast<size_t>(result->sent % 32)];
      // Bytes count only when the whole datagram was taken, but `sent` below grows either way: it
      // counts attempts, and a socket that refuses cannot keep the loop from ending.
      if (Udp_SendTo(&socket, &server, bytes.data(), size) == size) {
        result->bytesSent += size;
      }
      ++result->sent;
    }
    drain();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  result->endUs = Udp_NowUs() - startUs;
  // Answers may still be under way when the last datagram is out. The end was recorded before this
  // wait, so these 200 ms are not part of the flood's reported time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  drain();
  for (UdpSocket& socket : sockets) {
    Udp_Close(&socket);
  }
}

// --- one process: server and clients ------------------------------------------------------------

struct Tracked {
  // On the heap, so the client's address does not depend on the vector that holds this struct: the
  // host threads keep plain pointers to it during the run.
  std::unique_ptr<RealtimeClient> client;
  ClientTrack track;               // every tick while its session is open, as `sim` samples
  Histogram stalenessCalm{1024};   // after its first 2 s, outside the flood
  Histogram stalenessFlood{1024};  // after its first 2 s, during the flood and the second after
  // Set at the first snapshot seen and never cleared. A client that loses its session and connects
  // again therefore gets no second settling time, and its staleness after the return goes straight
  // into the histograms.
  bool synced = false;
  int64_t syncedUs = 0;
  ClientCounters previous{};  // of the latest CSV row
  ClientCounters kept{};      // the server's counts while it had the session
};

// One `udp` run from configuration to exit code. It keeps references to the options, so both must
// outlive it. Run does all the work once; AfterTick and Progress are called from the server's
// loop, on the thread that called Run.
class UdpRun {
 public:
  UdpRun(const NetsimOptions& o, const RealtimeOptions& r) : o_(o), r_(r) {}
  int Run();

 private:
  void AfterTick(const RealtimeServer& server, uint32_t tick, int64_t nowUs);
  void Progress(uint32_t tick, int64_t nowUs);

  const NetsimOptions& o_;
  const RealtimeOptions& r_;
  std::vector<Tracked> clients_;
  std::vector<LinkBlackout> blackouts_;
  FloodResult flood_;
  CsvWriter csv_;
  // Its initializer reads `o_`, which therefore has to stay declared above it: members are
  // initialized in the order of their declaration.
  RunWatch watch_{"udp", o_.maxUpdateBytes, o_.mtu};
  bool progress_ = false;
  int64_t lastProgressUs_ = 0;
};

// Redraws one line on stderr at most four times a second. The carriage return and the erase code
// replace the previous text, and Run clears the line before it prints the summary.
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

// Samples every client after a server tick. The server's state can be read directly, since its
// loop is waiting for this call, but the clients are running on other threads, so their progress
// is read through atomics. The time spent here delays the server's loop, which is why the CSV part
// is skipped when no file is open.
void UdpRun::AfterTick(const RealtimeServer& server, uint32_t tick, int64_t nowUs) {
  const DeliveryServer& delivery = server.delivery();
  const Gate& gate = server.gate();
  int64_t mtuDrops = 0;
  // Each slot has its own link, so the total is summed over all slots, including those without a
  // session now.
  for (int32_t slot = 0; slot < DeliveryServer_Settings(&delivery)->maxClients; ++slot) {
    mtuDrops += server.linkOf(slot).stats.droppedMtu;
  }
  watch_.Check(tick, DeliveryServer_Stats(&delivery)->tooLarge, mtuDrops);
  // The second after the flood still counts as flood, since queues and lost updates take time to
  // recover from. A flood from 5.0 to 8.0 s puts the samples from 5.0 to 9.0 s in the flood
  // histogram.
  const bool flooding = flood_.startUs >= 0 && nowUs >= flood_.startUs &&
                        (flood_.endUs < 0 || nowUs <= flood_.endUs + 1'000'000);
  for (size_t c = 0; c < clients_.size(); ++c) {
    Tracked& t = clients_[c];
    const RealtimeClientProgress& p = t.client->progress();
    const int64_t newest = p.newestTick.load(std::memory_order_relaxed);
    const int32_t slot = p.clientId.load(std::memory_order_relaxed);
    // The id a client last published may be out of date, and its slot may by now belong to someone
    // else; comparing the address settles whose session it is. The order of the tests matters: a
    // negative id must be caught before it is used as an index.
    const bool mine = slot >= 0 && Gate_HasSession(&gate, slot) &&
                      gate.sessions[slot].address == Realtime_ToPeer(t.client->socket().local);
    // Sampled while its session is open: a client that left holds its last tick for ever.
    const int64_t held = mine ? newest : -1;
    // Called on ticks without a session too, with -1, so the track also sees the gaps and not only
    // the good stretches.
    t.track.Sample(tick, held, nowUs);
    if (held >= 0) {
      if (!t.synced) {
        t.synced = true;
        t.syncedUs = nowUs;
      }
      // Staleness is the server's tick minus the newest snapshot the client holds: tick 600 with
      // 597 held adds 3. The first 2 s after the first snapshot are left out, so catching up at
      // the start does not count against the client.
      if (nowUs - t.syncedUs >= 2'000'000) {
        (flooding ? t.stalenessFlood : t.stalenessCalm).Add(static_cast<int64_t>(tick) - held);
      }
    }
    // Everything above feeds the summary and must run with or without a CSV file; everything below
    // only fills a row.
    if (!csv_.open()) {
      continue;
    }
    ClientSample sample{};
    sample.newestTick = held;
    ClientCounters& k = sample.counters;
    k = ProgressCounters(p);
    // The server's side while it has the session; between sessions its last counts stand.
    if (mine) {
      const DeliveryServerClientStats& sent = *DeliveryServer_ClientStats(&delivery, slot);
      DeliveryServerClientFigures figures{};
      DeliveryServer_ClientFigures(&delivery, slot, &figures);
      t.kept.bytesDown = sent.bytesSent;
      t.kept.datagramsDown = sent.datagramsSent;
      t.kept.fragmentsSent = sent.fragmentsSent;
      t.kept.fragmentsLost = LinkStats_Losses(server.linkOf(slot).stats);
      t.kept.fragmentsRepaired = sent.resentFragments;
      // An age exists only when both the last target and its baseline are known; otherwise the
      // sample keeps its default. At tick 500 with baseline 488 the age is 12.
      if (figures.lastTarget != DELIVERY_NO_TICK && figures.lastBaseline != DELIVERY_NO_TICK) {
        sample.baselineAge = static_cast<int64_t>(tick) - figures.lastBaseline;
      }
      if (figures.rttMeasured) {
        sample.rttMs = static_cast<double>(figures.smoothedRttUs) / 1000.0;
      }
      sample.encodeUs = server.EncodeUsOf(slot);
    }
    k.bytesDown = t.kept.bytesDown;
    k.datagramsDown = t.kept.datagramsDown;
    k.fragmentsSent = t.kept.fragmentsSent;
    k.fragmentsLost = t.kept.fragmentsLost;
    // Added, where the other four are assigned: `k` already holds the fragments the client rebuilt
    // by itself, and the ones the server sent again join them, so the column counts both kinds of
    // repair.
    k.fragmentsRepaired += t.kept.fragmentsRepaired;
    csv_.Row(tick, nowUs, static_cast<int32_t>(c), sample, &t.previous);
  }
  Progress(tick, nowUs);
}

// Returns 2 when the setup or a client thread's workspace fails, 1 when at least one client did
// not pass, and 0 when all did. The order is fixed: open the server, open the clients, start the
// threads, run the server here, join, then judge.
int UdpRun::Run() {
  std::string error;
  // MakeServerConfig works out the server's link by itself. This second copy is for the clients,
  // whose links shape what they send, and it leaves the blackouts in `blackouts_` for the tracks
  // and the CSV file.
  LinkSettings link{};
  if (!Netsim_LinkSettings(o_, &link, &blackouts_, &error)) {
    std::fprintf(stderr, "skelvin-netsim udp: %s\n", error.c_str());
    return 2;
  }
  RealtimeServerConfig config;
  if (!MakeServerConfig(o_, r_, o_.clients, &config, &error)) {
    std::fprintf(stderr, "skelvin-netsim udp: %s\n", error.c_str());
    return 2;
  }
  // The clients leave at the end of the run; the server stops a little later.
  config.runUs = Netsim_SecondsToUs(o_.seconds) + 500'000;
  config.idleExitUs = 0;
  RealtimeServer server;
  const bool open = server.Open(config, &error);
  uint8_t serverIdentity[HANDSHAKE_KEY_BYTES];  // what every client pins
  std::memcpy(serverIdentity, config.identity.publicKey, HANDSHAKE_KEY_BYTES);
  // Comes after Open, which needs the keys, and after the copy of the public key that the clients
  // pin, but before `open` is tested, so a failed start wipes the secrets as well.
  RealtimeServerConfig_WipeSecrets(&config);
  if (!open) {
    std::fprintf(stderr, "skelvin-netsim udp: %s\n", error.c_str());
    return 2;
  }
  // Each client on a loopback address of its own (127.1.x.y), as separate hosts would be.
  clients_.resize(static_cast<size_t>(o_.clients));
  for (int32_t c = 0; c < o_.clients; ++c) {
    Tracked& t = clients_[static_cast<size_t>(c)];
    RealtimeClientConfig cc;
    cc.bind = UdpAddress_V4(0x7F010001u + static_cast<uint32_t>(c), 0);
    cc.server = server.address();
    cc.delivery = ClientSettings(o_, c);
    cc.handshake = HandshakeSettings(r_);
    cc.handshake.pinServer = true;  // the server's own identity
    std::memcpy(cc.handshake.serverIdentity, serverIdentity, HANDSHAKE_KEY_BYTES);
    cc.link = link;
    cc.seed = o_.seed;
    // All clients share the seed and differ in the stream: clients 0, 1 and 2 get 1, 3 and 5.
    cc.stream = 2 * static_cast<uint64_t>(c) + 1;
    cc.leaveUs = Netsim_SecondsToUs(o_.seconds);
    t.client = std::make_unique<RealtimeClient>();
    t.track = ClientTrack(blackouts_, o_.tickRate);
    if (!t.client->Open(cc, 0, &error)) {
      std::fprintf(stderr, "skelvin-netsim udp: client %d: %s\n", c, error.c_str());
      return 2;
    }
  }
  if (!o_.csv.empty() && !csv_.Open(o_.csv, blackouts_, &error)) {
    std::fprintf(stderr, "skelvin-netsim udp: %s\n", error.c_str());
    return 2;
  }
  progress_ = o_.progress && IsTerminal();

  // Without an explicit number, half the hardware threads, to leave room for the server, but no
  // more than there are clients. With 8 hardware threads, 100 clients get 4 and 2 clients get 2.
  // The outer max covers a machine with one thread and a `hardware_concurrency` of 0, which means
  // unknown.
  const int32_t threads =
      r_.clientThreads > 0
          ? r_.clientThreads
          : std::max(
                1, std::min<int32_t>(
                       o_.clients, static_cast<int32_t>(std::thread::hardware_concurrency()) / 2));
  std::vector<std::vector<RealtimeClient*>> groups(static_cast<size_t>(threads));
  for (size_t c = 0; c < clients_.size(); ++c) {
    // Deals the clients out in turn: with 5 clients on 2 threads, one runs 0, 2 and 4, the other 1
    // and 3. Each client is in exactly one group, so only one thread ever drives it.
    groups[c % groups.size()].push_back(clients_[c].client.get());
  }
  CatchSignals();
  std::atomic<bool> stop{false};
  std::atomic<bool> workspaceFailed{false};
  const int64_t startUs = Udp_NowUs();
  // From the first thread on, Run must not return before the joins below: destroying a joinable
  // std::thread terminates the process, and the threads use this function's locals by reference.
  std::vector<std::thread> hosts;
  for (std::vector<RealtimeClient*>& group : groups) {
    hosts.emplace_back([&, group] {
      // Each thread has a workspace of its own, shared by the clients of its group in turn. If it
      // cannot be made, the thread ends and its clients never run; the flag carries that to the
      // exit code, since a thread cannot return one.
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
  // Blocks until the server's time is up or a signal arrives, calling AfterTick along the way. The
  // server does not look at `stop`, which is only for the clients and the flood.
  server.Run(&interrupted, [&](const RealtimeServer& s, int64_t tick, int64_t nowUs) {
    AfterTick(s, static_cast<uint32_t>(tick), nowUs);
  });
  // Must come before the joins: after a signal the clients and the flood may still have most of
  // their time to go, and this flag is what tells them to end.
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
  // Mean times count gives back the histogram's total: 2000 us over 600 ticks is 1.2 s. It is the
  // work of whole ticks, not of the encodes alone.
  result.encodeSeconds = sr.tickWorkUs.Mean() * static_cast<double>(sr.tickWorkUs.count()) / 1e6;
  uint64_t trace = 0xcbf29ce484222325ull;
  for (size_t c = 0; c < clients_.size(); ++c) {
    Tracked& t = clients_[c];
    const RealtimeClientResult cr = t.client->Finish();
    // The session the server kept for it: the latest at its address.
    const RealtimeServerClientReport* report = nullptr;
    // Runs to the end without a break, so for a client that connected more than once the last
    // report at its address wins. If no session was ever opened there, `report` stays null and the
    // server's side of the summary is left out.
    for (const RealtimeServerClientReport& r : sr.clients) {
      if (r.address == Realtime_ToPeer(t.client->socket().local)) {
        report = &r;
      }
    }
    SimClientSummary s{};
    s.client = static_cast<int32_t>(c);
    const DeliveryClientStats& stats = cr.delivery;
    Netsim_AddEndpointCounts(stats, report != nullptr ? &report->stats : nullptr, &s, &result);
    Netsim_AddStaleness(t.track, &s);
    s.checked = stats.updatesApplied;  // each by the hash the server sent
    s.mismatches = stats.hashMismatches + cr.worldMismatches;
    s.firstMismatch = cr.firstFault;
    if (report != nullptr) {
      s.rttMs = report->rttMs;
      result.fragmentsLost += LinkStats_Losses(report->link);
    } else {
      // Negative stands for not measured, as there is no report to take it from.
      s.rttMs = -1.0;
    }
    // In sync at the end: the newest snapshot it held hashes as the server's of that tick.
    s.holdsSnapshot = cr.newestTick != DELIVERY_NO_TICK;
    if (s.holdsSnapshot && server.HashOfTick(cr.newestTick) != cr.newestHash) {
      ++s.mismatches;
      // Keeps a fault found earlier in the run: this check is made last, so its text is used only
      // when there is no other.
      if (s.firstMismatch.empty()) {
        s.firstMismatch =
            "at the end, tick " + std::to_string(cr.newestTick) + " does not hash as the server's";
      }
    }
    // Decides `passed` from the fields filled so far, so the counts, the staleness, the round trip
    // and the final hash check all have to come before it.
    Netsim_Judge(o_, LinkView::BothDirections, &s);
    // The client's own fault is used only when the general rule passed; if that failed already,
    // its reason is kept.
    if (s.passed && !cr.passed) {  // a fault of its own loop (the world arrays, the session)
      s.failed = cr.firstFault;
      s.passed = false;
    }
    result.parseSeconds += static_cast<double>(cr.parseUs) / 1e6;
    result.sealedDatagrams += cr.sealed;
    for (int32_t r = SEAL_OPENED + 1; r < SEAL_RESULT_COUNT; ++r) {
      result.unopened += cr.unopened[r];
    }
    // Folds the clients into one number in index order. The multiplication between them makes the
    // order count, so the same client traces in another order give a different result.
    trace = (trace ^ cr.trace) * 0x100000001b3ull;
    trace ^= static_cast<uint64_t>(stats.updatesApplied);
    result.clients.push_back(s);
  }
  result.trace = trace;
  result.checkedByHash = true;
  result.sealed = true;  // every session's datagrams, both ways
  // The loop above already added what each client sealed; this adds the server's side, and the
  // next lines do the same for datagrams that did not open.
  result.sealedDatagrams += sr.gate.sealed;
  for (int32_t r = SEAL_OPENED + 1; r < SEAL_RESULT_COUNT; ++r) {
    result.unopened += sr.gate.unopened[r];
  }
  // The peak of the whole process, so the clients and the flood are in it along with the server.
  // Linux gives `ru_maxrss` in kilobytes.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  result.peakRssKb = usage.ru_maxrss;

  if (!o_.quiet) {
    PrintServerLines(sr, o_.tickRate, stdout);
    if (!r_.flood.empty()) {
      // Takes the p99 of each client and then the largest of them. Merging all samples into one
      // histogram would let many good clients hide a bad one: p99s of 3 and 9 ticks print 9.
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
  // Checked after the summary is printed but before the clients' verdicts: clients whose thread
  // never ran would fail as well, and 2 tells that setup problem from a failed run.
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

// Runs the server alone until its time is up, it has been idle too long or a signal comes. Returns
// 2 when the setup fails and otherwise 0: a session marked FAIL in the table does not change the
// exit code, unlike in `udp`.
int Netsim_RunServer(const NetsimOptions& options, const RealtimeOptions& realtime) {
  RealtimeServerConfig config;
  std::string error;
  if (!MakeServerConfig(options, realtime, realtime.maxClients, &config, &error)) {
    std::fprintf(stderr, "skelvin-netsim server: %s\n", error.c_str());
    return 2;
  }
  RealtimeServer server;
  const bool open = server.Open(config, &error);
  // Two hex digits for each byte and one more for the terminating zero. The text is made before
  // the wipe below and printed only once the server is known to be open.
  char identity[2 * HANDSHAKE_KEY_BYTES + 1];
  Handshake_KeyText(config.identity.publicKey, identity);
  RealtimeServerConfig_WipeSecrets(&config);
  if (!open) {
    std::fprintf(stderr, "skelvin-netsim server: %s\n", error.c_str());
    return 2;
  }
  char text[UDP_ADDRESS_TEXT_SIZE];
  const UdpAddress address = server.address();
  UdpAddress_Format(&address, text);
  std::printf("server: listening on %s, world %s, %d Hz, at most %d clients, %.1f s\n", text,
              options.world.c_str(), options.tickRate, realtime.maxClients, options.seconds);
  std::printf("server: identity %s (give clients --server-key)\n", identity);
  // Into a pipe or a file stdout is buffered in full, so without this a script waiting for the
  // address or the identity would see nothing until much later.
  std::fflush(stdout);
  CsvWriter csv;
  const std::vector<LinkBlackout> blackouts(config.link.blackouts,
                                            config.link.blackouts + config.link.blackoutCount);
  if (!options.csv.empty() && !csv.Open(options.csv, blackouts, &error)) {
    std::fprintf(stderr, "skelvin-netsim server: %s\n", error.c_str());
    return 2;
  }
  CatchSignals();
  const bool progress = options.progress && IsTerminal();
  int64_t lastUs = 0;
  std::vector<ClientCounters> previous(static_cast<size_t>(realtime.maxClients));
  server.Run(&interrupted, [&](const RealtimeServer& s, int64_t tick, int64_t nowUs) {
    // One row per open session, as the server sees it: the up counts are what arrived from it.
    for (int32_t slot = 0; csv.open() && slot < realtime.maxClients; ++slot) {
      DeliveryServerClientFigures figures{};
      // A slot gives a row only if it has a session, its figures could be read and it counts as
      // connected. `figures` is filled by the second test, so the third must stay behind it.
      if (!Gate_HasSession(&s.gate(), slot) ||
          !DeliveryServer_ClientFigures(&s.delivery(), slot, &figures) || !figures.connected) {
        continue;
      }
      const DeliveryServerClientStats& c = *DeliveryServer_ClientStats(&s.delivery(), slot);
      ClientSample sample{};
      sample.newestTick =
          figures.newest != DELIVERY_NO_TICK ? static_cast<int64_t>(figures.newest) : int64_t{-1};
      if (figures.lastTarget != DELIVERY_NO_TICK && figures.lastBaseline != DELIVERY_NO_TICK) {
        sample.baselineAge = tick - static_cast<int64_t>(figures.lastBaseline);
      }
      sample.encodeUs = s.EncodeUsOf(slot);
      sample.rateState = RateState_Name(figures.state);
      sample.estimateBytesPerSecond = figures.estimateBytesPerSecond;
      sample.paceBytesPerSecond = figures.paceBytesPerSecond;
      sample.rttMs =
          figures.rttMeasured ? static_cast<double>(figures.smoothedRttUs) / 1000.0 : -1.0;
      ClientCounters& k = sample.counters;
      k.bytesUp = c.bytesReceived;
      k.datagramsUp = c.datagramsReceived;
      k.bytesDown = c.bytesSent;
      k.datagramsDown = c.datagramsSent;
      k.fragmentsSent = c.fragmentsSent;
      k.fragmentsLost = LinkStats_Losses(s.linkOf(slot).stats);
      k.fragmentsRepaired = c.resentFragments;
      k.full = c.fullCompleted;
      csv.Row(tick, nowUs, slot, sample, &previous[static_cast<size_t>(slot)]);
    }
    // Stands outside the loop over the slots, so the line is drawn with or without a CSV file, at
    // most every 250 ms.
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
    // Staleness as the server sees it: its tick minus the newest snapshot the client reported.
    std::printf("%4s %-21s %8s %8s %9s %10s %7s %16s %5s %-14s %s\n", "slot", "address", "open s",
                "updates", "full", "down", "rtt ms", "stale p50/99/max", "bound", "ended",
                "result");
    for (const RealtimeServerClientReport& c : r.clients) {
      // A session still open at the end has a negative `closedUs` and is measured up to the end of
      // the run: opened at 2 s in a run of 10 s, it shows 8.0.
      const double openS =
          static_cast<double>(
              (c.closedUs >= 0 ? c.closedUs : static_cast<int64_t>(r.wallSeconds * 1e6)) -
              c.openedUs) /
          1e6;
      char stale[48];
      std::snprintf(stale, sizeof stale, "%lld/%lld/%lld",
                    static_cast<long long>(c.staleness.Percentile(0.5)),
                    static_cast<long long>(c.staleness.Percentile(0.99)),
                    static_cast<long long>(c.staleness.Max()));
      // The pass rule on what the server saw: the client reported holding snapshots, and their
      // staleness stayed within the bound (whether they were right, only the client knows).
      SimClientSummary judged{};
      judged.holdsSnapshot = c.staleness.count() > 0;
      judged.stalenessP99 = c.staleness.Percentile(0.99);
      judged.rttMs = c.rttMs;
      judged.updatesSent = c.stats.updatesSent;
      judged.bytesDown = c.stats.bytesSent;
      // Has to come before the row is printed: the row shows the bound, the verdict and its
      // reason, and nothing above sets them.
      Netsim_Judge(options, LinkView::BothDirections, &judged);
      std::printf("%4d %-21s %8.1f %8lld %9lld %8.1fkB %7.1f %16s %5lld %-14s %s\n", c.slot,
                  Address(c.address).c_str(), openS, static_cast<long long>(c.stats.updatesSent),
                  static_cast<long long>(c.stats.fullStarted),
                  static_cast<double>(c.stats.bytesSent) / 1000.0, c.rttMs, stale,
                  static_cast<long long>(judged.stalenessBound),
                  c.closedUs >= 0 ? Handshake_ReasonName(c.closeReason) : "open",
                  judged.passed ? "pass" : ("FAIL: " + judged.failed).c_str());
    }
  }
  PrintServerLines(r, options.tickRate, stdout);
  // "stopped" is a signal (SIGINT or SIGTERM); else the time bound or the idle exit.
  std::printf("server: stopped (%s)\n",
              r.stopReason == "stopped" ? "by a signal" : r.stopReason.c_str());
  return 0;
}

// Runs one client against a server elsewhere. The network loop has its own thread, while this one
// samples its published progress, and the summary is made after the join. Returns 2 when the setup
// fails, 1 when the client did not pass, which includes never getting a snapshot, and 0 when it
// passed.
int Netsim_RunClient(const NetsimOptions& options, const RealtimeOptions& realtime) {
  RealtimeClientConfig config;
  std::string error;
  std::vector<LinkBlackout> blackouts;
  // Port 0 and the wildcard address parse well, since both are valid for binding, but neither
  // names a server to send to, so they are refused here.
  if (!UdpAddress_Parse(options.connect.c_str(), &config.server) || config.server.port == 0 ||
      UdpAddress_IsAny(&config.server)) {
    std::fprintf(stderr,
                 "skelvin-netsim client: --connect '%s': expected a.b.c.d:PORT or [IPv6]:PORT "
                 "(a numeric address, not the wildcard; port not 0)\n",
                 options.connect.c_str());
    return 2;
  }
  // Without --bind: the loopback address for a server on loopback, else the wildcard address,
  // from which the route picks the source.
  const bool serverOnLoopback = UdpAddress_IsLoopback(&config.server);
  config.bind = serverOnLoopback ? (UdpAddress_IsV4(config.server) ? UdpAddress_Loopback(0)
                                                                   : UdpAddress_Loopback6(0))
                                 : UdpAddress_AnyLike(config.server, 0);
  if (!realtime.bind.empty() && !UdpAddress_Parse(realtime.bind.c_str(), &config.bind)) {
    std::fprintf(stderr,
                 "skelvin-netsim client: --bind '%s': expected a.b.c.d:PORT or [IPv6]:PORT\n",
                 realtime.bind.c_str());
    return 2;
  }
  // Can only happen with an explicit `--bind`, as the default address follows the server's family.
  // One socket cannot serve both families here, so it is caught before the open.
  if (UdpAddress_IsV4(config.bind) != UdpAddress_IsV4(config.server)) {
    std::fprintf(stderr, "skelvin-netsim client: --bind and --connect are of different families\n");
    return 2;
  }
  // Beyond loopback only toward, or from, an address the user named.
  const bool named = !serverOnLoopback || !UdpAddress_IsLoopback(&config.bind);
  config.socketFlags = named ? UDP_ALLOW_ANY_ADDRESS : 0;
  // Passes 0 where the server passes the size of its first full update: the world is the server's
  // choice, and this command looks up no preset.
  if (!Netsim_LinkSettings(options, &config.link, &blackouts, &error) ||
      !Netsim_CheckConfiguration(options, 0, &error)) {
    std::fprintf(stderr, "skelvin-netsim client: %s\n", error.c_str());
    return 2;
  }
  config.delivery = ClientSettings(options, 0);
  config.handshake = HandshakeSettings(realtime);
  // GateKey serves here only to parse 64 hex digits. The value is the server's public identity,
  // which the `server` subcommand prints at its start, so it is not wiped as the seed is.
  if (!realtime.serverKey.empty()) {
    GateKey key{};
    if (!GateKey_FromText(realtime.serverKey.data(),
                          static_cast<int32_t>(realtime.serverKey.size()), &key)) {
      std::fprintf(stderr, "skelvin-netsim client: --server-key: expected 64 hex digits\n");
      return 2;
    }
    config.handshake.pinServer = true;
    std::memcpy(config.handshake.serverIdentity, key.bytes, HANDSHAKE_KEY_BYTES);
  }
  config.seed = options.seed;
  // The same stream that client 0 gets in a `udp` run.
  config.stream = 1;
  config.leaveUs = Netsim_SecondsToUs(options.seconds);
  // Snapshots are also written into the game's world arrays, which UdpRun does not ask for. The
  // arrays are therefore set up below, before the thread that applies to them starts.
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
  // Made on this thread so that a failure can still return 2, then used only by the loop's thread,
  // and freed after the join.
  DeliveryWorkspace workspace{};
  if (!DeliveryWorkspace_Init(&workspace)) {
    std::fprintf(stderr, "skelvin-netsim client: out of memory\n");
    return 2;
  }
  CsvWriter csv;
  if (!options.csv.empty() && !csv.Open(options.csv, blackouts, &error)) {
    std::fprintf(stderr, "skelvin-netsim client: %s\n", error.c_str());
    return 2;
  }
  CatchSignals();
  // The loop on a thread of its own; this one samples, once for each server tick it sees.
  const int64_t startUs = Udp_NowUs();
  std::atomic<bool> done{false};
  // Uses this function's locals by reference, so no path below may return before the join. It
  // stops on the signal flag directly, and `done` is stored last, to end the sampling here.
  std::thread loop([&] {
    RealtimeClients_Run({&client}, &workspace, startUs, &interrupted, 1'000'000);
    done.store(true);
  });
  ClientTrack track(blackouts, options.tickRate);
  ClientCounters previous{};
  int64_t sampledTick = -1;
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const RealtimeClientProgress& p = client.progress();
    const int64_t tick = p.serverTick.load(std::memory_order_relaxed);
    // Polls every millisecond but samples only when the server's tick has moved on. Ticks that
    // pass between two polls are not made up: a jump from 100 to 103 gives one sample, at 103.
    if (tick <= sampledTick) {
      continue;
    }
    sampledTick = tick;
    const int64_t nowUs = Udp_NowUs() - startUs;
    ClientSample sample{};
    sample.newestTick = p.newestTick.load(std::memory_order_relaxed);
    track.Sample(tick, sample.newestTick, nowUs);
    if (!csv.open()) {
      continue;
    }
    // The server's own counts are not the client's to see: bytes and datagrams down are those
    // that arrived; fragments sent, lost and the encode stay 0.
    ClientCounters& k = sample.counters;
    k = ProgressCounters(p);
    k.bytesDown = p.bytesDown.load(std::memory_order_relaxed);
    k.datagramsDown = p.datagramsDown.load(std::memory_order_relaxed);
    // Before the handshake ends the id is negative; such rows are written as client 0.
    csv.Row(tick, nowUs, std::max(0, p.clientId.load(std::memory_order_relaxed)), sample,
            &previous);
  }
  // `done` says the loop is over, but the thread may still be on its way out. The join makes it
  // safe to free the workspace and to read the client's final state.
  loop.join();
  DeliveryWorkspace_Free(&workspace);
  const RealtimeClientResult r = client.Finish();
  const DeliveryClientStats& d = r.delivery;
  const std::string server = Address(Realtime_ToPeer(config.server));
  if (!r.connected) {
    const double seconds = static_cast<double>(Udp_NowUs() - startUs) / 1e6;
    // A server that answered but was refused, or refused the client, says why; else nothing came.
    const bool answered = r.closeReason == HANDSHAKE_REASON_WRONG_SERVER ||
                          r.closeReason == HANDSHAKE_REASON_SERVER_FULL;
    if (!answered) {
      std::printf("client: no answer from %s in %.1f s\n", server.c_str(), seconds);
    } else {
      std::printf("client: not connected to %s in %.1f s: %s\n", server.c_str(), seconds,
                  Handshake_ReasonName(r.closeReason));
    }
  }
  // The pass rule, on what this client saw.
  SimClientSummary summary{};
  summary.holdsSnapshot = r.newestTick != DELIVERY_NO_TICK;
  summary.mismatches = d.hashMismatches + r.worldMismatches;
  summary.firstMismatch = r.firstFault;
  summary.rttMs = r.rttMs;
  Netsim_AddStaleness(track, &summary);
  // Where the other two subcommands judge with both directions in view, this process conditions
  // only what it sends itself, so the link options describe only that path.
  Netsim_Judge(options, LinkView::OwnSendPath, &summary);
  // Both must hold: the rule on staleness and mismatches, and the client loop's own verdict. If
  // both fail, the rule's reason is the one printed, as in `udp`.
  const bool passed = summary.passed && r.passed;
  const std::string failed = !summary.passed ? summary.failed : r.firstFault;
  std::printf(
      "client %d of %s: %s; %lld updates applied (%lld full), %lld whole, %lld abandoned, %lld "
      "baseline missing; apply lines: %lld inserted, %lld deleted\n",
      r.clientId, server.c_str(), r.connected ? "connected" : "never connected",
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
      "staleness (the server's tick it saw minus its newest snapshot, ticks): p50 %lld, p99 %lld, "
      "max %lld, bound %lld (%s); the server's last tick it saw %lld\n",
      static_cast<long long>(summary.stalenessP50), static_cast<long long>(summary.stalenessP99),
      static_cast<long long>(summary.stalenessMax), static_cast<long long>(summary.stalenessBound),
      summary.boundReason.c_str(), static_cast<long long>(sampledTick));
  std::printf(
      "wire: %lld datagrams (%lld bytes) in, %lld reports (%lld bytes) out, rtt %.1f ms; "
      "link up: %lld sent, %lld lost; session ended: %s\n",
      static_cast<long long>(r.datagramsReceived), static_cast<long long>(r.bytesReceived),
      static_cast<long long>(d.reportsSent), static_cast<long long>(d.bytesSent), r.rttMs,
      static_cast<long long>(r.link.sent), static_cast<long long>(LinkStats_Losses(r.link)),
      r.state == HANDSHAKE_CLOSED ? Handshake_ReasonName(r.closeReason) : "still open");
  if (!passed) {
    std::printf("failed: %s\n", failed.c_str());
  }
  std::printf("trace: %016llx\n", static_cast<unsigned long long>(r.trace));
  std::printf("clients: %d passed, %d failed\n", passed ? 1 : 0, passed ? 0 : 1);
  return passed ? 0 : 1;
}
