// skelvin-netsim: the delivery layer in a deterministic network simulator, and over real UDP
// sockets (loopback unless an address beyond it is named).
//
//   skelvin-netsim sim [options]     one process, virtual time, N clients; exit 0 when every
//                                    client passed, 1 when one failed, 2 on bad options
//   skelvin-netsim server [options]  a server on --port or --bind until --seconds pass
//   skelvin-netsim client --connect ADDR:P [options]
//                                    one client that applies what it rebuilds to its world
//   skelvin-netsim udp [options]     a server and N clients in one process, in real time
//   skelvin-netsim --version         the version of skelvin

#include <malloc.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include <skelvin/delivery/client.h>
#include <skelvin/version.h>

#include "tools/netsim/options.h"
#include "tools/netsim/simulator.h"
#include "tools/netsim/world_gen.h"
#if SKELVIN_NETSIM_REALTIME
#include "tools/netsim/realtime_run.h"
#endif

namespace {

std::string WorldList() {
  std::string text = "world preset:";
  for (int32_t i = 0; i < worldPresetCount; ++i) {
    text += std::string("\n  ") + worldPresets[i].name + ": " + worldPresets[i].about;
  }
  return text;
}

// The options added after this go to `group` in --help and show their defaults there.
void StartGroup(CLI::App* command, const std::string& group) {
  command->option_defaults()->group(group)->always_capture_default();
}

// Which of the run's options a subcommand takes: a client process has no clients or world of
// its own; `seconds` is simulated time for `sim`, real time for the others.
struct RunOptionSet {
  bool clients;
  bool world;
  const char* seconds;
};
constexpr const char* kRealSeconds = "seconds of real time; then it stops by itself";

void AddRunOptions(CLI::App* command, NetsimOptions* o, const RunOptionSet& set) {
  StartGroup(command, "Options");
  if (set.clients) {
    command->add_option("--clients", o->clients, "number of clients")->check(CLI::Range(1, 4096));
  }
  command->add_option("--seconds", o->seconds, set.seconds)->check(CLI::Range(0.001, 86'400.0));
  if (set.world) {
    command->add_option("--tick-rate", o->tickRate, "server ticks per second")
        ->check(CLI::Range(1, 1000));
    command->add_option("--world", o->world, WorldList());
  }
  command->add_option("--seed", o->seed, "seed of the world and of every link");
}

void AddLinkOptions(CLI::App* command, NetsimOptions* o) {
  const auto share = CLI::Range(0.0, 1.0);
  StartGroup(command, "Link (each client, both directions)");
  command->add_option("--loss", o->loss, "independent loss, 0 to 1")->check(share);
  command->add_option("--burst-loss", o->burstLoss, "share lost in bursts (Gilbert-Elliott)")
      ->check(share);
  command->add_option("--burst-length", o->burstLength, "mean datagrams per burst")
      ->check(CLI::Range(1.0, 1e6));
  command->add_option("--latency", o->latencyMs, "one-way delay in ms (the RTT is twice this)")
      ->check(CLI::Range(0.0, 60'000.0));
  command->add_option("--jitter", o->jitterMs, "each datagram's delay varies by +/- this, ms")
      ->check(CLI::Range(0.0, 60'000.0));
  command->add_option("--duplicate", o->duplicate, "chance a datagram arrives twice")->check(share);
  command
      ->add_option("--reorder", o->reorder, "chance a datagram is held back (see --reorder-delay)")
      ->check(share);
  command->add_option("--reorder-delay", o->reorderMs, "extra delay of a held-back datagram, ms")
      ->check(CLI::Range(0.0, 60'000.0));
  command
      ->add_option("--bandwidth", o->bandwidth,
                   "bytes per second per direction, 0 = unlimited (k = 1000: 250k)")
      ->transform(CLI::AsSizeValue(true));
  command->add_option("--queue", o->queueMs, "longest wait for bandwidth, ms")
      ->check(CLI::Range(0.0, 60'000.0));
  command->add_option("--mtu", o->mtu, "larger datagrams are dropped, 0 = no limit")
      ->check(CLI::Range(0, 65'535));
  command->add_option("--corrupt", o->corrupt, "chance a datagram has one bit flipped")
      ->check(share);
  command
      ->add_option("--blackout", o->blackouts,
                   "AT:LENGTH in seconds: everything sent in that time is lost (repeatable)")
      ->take_all()
      ->default_str("");  // a list, empty unless given
}

// Which endpoints a subcommand runs: each delivery option is offered only where its endpoint
// runs (a server process cannot set its clients' rings, nor a client process its server's slices).
enum class Endpoints { Both, Server, Client };

void AddDeliveryOptions(CLI::App* command, NetsimOptions* o, Endpoints endpoints) {
  const bool server = endpoints != Endpoints::Client;
  const bool client = endpoints != Endpoints::Server;
  StartGroup(command, "Delivery");
  // The name to the mode's number, as the option parses an enum; any other word is refused with
  // the names it takes.
  const CLI::Validator repairNames(
      [](std::string& value) -> std::string {
        constexpr RepairMode kModes[] = {RepairMode::None,    RepairMode::Parity,
                                         RepairMode::Nack,    RepairMode::Both,
                                         RepairMode::Erasure, RepairMode::ErasureNack};
        for (const RepairMode mode : kModes) {
          if (CLI::detail::to_lower(value) == Netsim_RepairName(mode)) {
            value = std::to_string(static_cast<int>(mode));
            return "";
          }
        }
        return "'" + value + "' is not one of none, parity, nack, both, erasure, erasure+nack";
      },
      "none, parity, nack, both, erasure or erasure+nack");
  command
      ->add_option("--repair", o->repair,
                   "loss repair: none, parity, nack, both (parity and nack), erasure or "
                   "erasure+nack")
      ->transform(repairNames)
      ->default_str(Netsim_RepairName(NetsimOptions{}.repair));
  command->add_option("--datagram", o->datagramBytes, "largest datagram in bytes")
      ->check(CLI::Range(256, 65'507));
  command->add_option("--max-update", o->maxUpdateBytes, "largest world update in bytes")
      ->check(CLI::Range(1, 1 << 30));
  if (server) {
    command
        ->add_option("--erasure-repair", o->erasureRepair,
                     "erasure repair symbols per block, 0 = chosen for --erasure-loss")
        ->check(CLI::Range(0, 127));
    command
        ->add_option("--erasure-loss", o->erasureLoss,
                     "the loss share the erasure repair is chosen for")
        ->check(CLI::Range(0.0, 1.0));
    command
        ->add_option("--erasure-burst", o->erasureBurst,
                     "the mean run of losses the erasure repair is chosen for")
        ->check(CLI::Range(1.0, 1000.0));
    command
        ->add_option("--erasure-target", o->erasureTarget,
                     "the whole-update share the erasure repair aims at")
        ->check(CLI::Range(0.5, 0.999999));
    command->add_option("--parity-group", o->parityGroup, "data fragments per parity fragment")
        ->check(CLI::Range(1, 64));
    command
        ->add_option("--slice-window", o->sliceWindow,
                     "slices of a full update sent per client per tick")
        ->check(CLI::Range(1, 65'535));
    command->add_option("--nack-copies", o->nackCopies, "copies of the fragments a client asks for")
        ->check(CLI::Range(1, 4));
    command
        ->add_option("--slice-copies", o->sliceCopies,
                     "copies of a slice of a full update sent again")
        ->check(CLI::Range(1, 8));
    command->add_flag("!--no-delta-ahead", o->deltaAhead,
                      "no deltas from a full update's target until the client holds it");
  }
  if (client) {
    command->add_option("--ring", o->ring, "snapshots each client keeps at least (K)")
        ->check(CLI::Range(1, CLIENT_MAX_RING));
    command
        ->add_option("--ring-cap", o->ringCap,
                     "snapshots each client keeps at most, as its round trip needs (reserved)")
        ->check(CLI::Range(1, CLIENT_MAX_RING));
    command
        ->add_option("--nack-delay", o->nackDelayMs,
                     "quiet ms before missing fragments are asked for, 0 = from the RTT variation")
        ->check(CLI::Range(0.0, 10'000.0));
    command->add_flag("!--nack-newest-only", o->nackSuperseded,
                      "ask only for updates newer than the newest snapshot held");
    command->add_flag("!--no-loss-reports", o->lossReports,
                      "clients do not name lost slices: they go again only after the retry time");
  }
}

void AddPassOptions(CLI::App* command, NetsimOptions* o) {
  StartGroup(command, "Pass rule");
  command
      ->add_option("--stale-bound", o->staleBound,
                   "p99 staleness in ticks a client passes within, 0 = the round trip in ticks "
                   "+ 2 + two update intervals of the link")
      ->check(CLI::Range(0, 1'000'000));
}

void AddSimulatorOptions(CLI::App* command, NetsimOptions* o) {
  StartGroup(command, "Simulator");
  command
      ->add_option("--threads", o->threads,
                   "threads for the clients and the encodes (the trace does not depend on it)")
      ->check(CLI::Range(1, 256));
  o->seal = Netsim_SealAvailable();
  command->add_option("--seal", o->seal,
                      "seal every datagram, on or off (on where the build has libsodium)");
}

// Every subcommand may write the CSV; `sim` and `udp` print a summary table, `server` and
// `client` their own lines.
void AddOutputOptions(CLI::App* command, NetsimOptions* o, bool summary) {
  StartGroup(command, "Output");
  command->add_option("--csv", o->csv, "write one row per client per tick to FILE");
  command->add_flag("!--no-progress", o->progress, "no progress line on a terminal");
  command->add_flag("--quiet", o->quiet,
                    summary ? "only the trace and clients lines" : "only the closing lines");
}

#if SKELVIN_NETSIM_REALTIME

void AddServerOptions(CLI::App* command, NetsimOptions* o, RealtimeOptions* r, bool udp) {
  StartGroup(command, "Server");
  CLI::Option* port =
      command->add_option("--port", o->port, "UDP port on 127.0.0.1, 0 = any free one")
          ->check(CLI::Range(0, 65'535));
  if (!udp) {
    command
        ->add_option("--bind", r->bind,
                     "its address instead, a.b.c.d:PORT or [IPv6]:PORT (beyond loopback only "
                     "when named here)")
        ->excludes(port);
  }
  command->add_flag("!--no-gso", r->segmentation,
                    "send one datagram a message, without UDP segmentation offload");
  command
      ->add_option("--key-file", r->keyFile,
                   "the cookie key: a file of 64 hex digits (for a fleet); else random per start")
      ->check(CLI::ExistingFile);
  command
      ->add_option("--identity-file", r->identityFile,
                   "the server's signing key: a file of 64 hex digits (its seed); else made at "
                   "start, its public key printed")
      ->check(CLI::ExistingFile);
  if (!udp) {
    command->add_option("--max-clients", r->maxClients, "sessions at once")
        ->check(CLI::Range(1, 4096));
    command
        ->add_option("--idle-exit", r->idleExit,
                     "stop after this many seconds without a session, 0 = never")
        ->check(CLI::Range(0.0, 86'400.0));
  }
  command
      ->add_option("--attempt-limit", r->attemptLimit,
                   "handshake datagrams per address and second before the rest are dropped")
      ->check(CLI::Range(1, 1'000'000));
  command->add_option("--idle-timeout", r->idleTimeout, "a session silent this long ends, s")
      ->check(CLI::Range(0.001, 86'400.0));
  command->add_option("--threads", o->threads, "encode threads of the server, this one included")
      ->check(CLI::Range(1, 256));
}

void AddFloodOptions(CLI::App* command, RealtimeOptions* r) {
  StartGroup(command, "Flood (from 32 ports of 127.0.0.2)");
  command->add_option("--flood", r->flood, "garbage or requests (connection requests)")
      ->check(CLI::IsMember({"garbage", "requests"}));
  command->add_option("--flood-count", r->floodCount, "datagrams")
      ->check(CLI::Range(int64_t{1}, int64_t{100'000'000}));
  command->add_option("--flood-rate", r->floodRate, "datagrams per second")
      ->check(CLI::Range(1.0, 1e8));
  command->add_option("--flood-at", r->floodAt, "seconds into the run")
      ->check(CLI::Range(0.0, 86'400.0));
}
#endif

int RunSim(const NetsimOptions& options) {
  SimResult result;
  std::string error;
  if (!Netsim_Simulate(options, &result, &error)) {
    std::fprintf(stderr, "skelvin-netsim sim: %s\n", error.c_str());
    return 2;
  }
  Netsim_PrintSummary(options, result, stdout);
  for (const SimClientSummary& client : result.clients) {
    if (!client.passed) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Large blocks (the clients' snapshot rings and reassembly slots, the links' queues) come
  // zeroed from mmap, resident only as far as they are used. glibc would otherwise serve them
  // from the heap, cleared page by page at set-up: after the first large block is freed (the
  // set-up frees several) it raises its mmap threshold above them, and past 65,536 mapped blocks
  // (about 1,450 clients) it maps no more. The kernel merges neighbouring mappings, so that many
  // blocks take few of its map entries.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_MMAP_MAX, 1 << 24);
  NetsimOptions options;
  CLI::App app{"skelvin-netsim: world updates over a lossy network, checked byte for byte"};
  app.set_version_flag("--version", std::string("skelvin-netsim ") + SKELVIN_VERSION);
  app.require_subcommand(1);
  CLI::App* sim = app.add_subcommand(
      "sim", "simulate a server and N clients in virtual time (deterministic for a seed)");
  AddRunOptions(sim, &options, {true, true, "simulated seconds"});
  AddLinkOptions(sim, &options);
  sim->add_option("--narrow", options.narrow,
                  "N:RATE[:police]: the first N clients get a link of their own, capped at RATE "
                  "bytes per second (k = 1000) each way; a queue as --bandwidth, or with :police "
                  "a policer that drops what exceeds the rate (200 ms of burst) and queues nothing")
      ->group("Link (each client, both directions)");
  AddDeliveryOptions(sim, &options, Endpoints::Both);
  AddPassOptions(sim, &options);
  AddSimulatorOptions(sim, &options);
  AddOutputOptions(sim, &options, true);
#if SKELVIN_NETSIM_REALTIME
  RealtimeOptions realtime;
  CLI::App* server = app.add_subcommand(
      "server",
      "a server on a UDP port (of 127.0.0.1 by default), in real time, until --seconds pass");
  AddRunOptions(server, &options, {false, true, kRealSeconds});
  AddServerOptions(server, &options, &realtime, false);
  AddLinkOptions(server, &options);
  AddDeliveryOptions(server, &options, Endpoints::Server);
  AddOutputOptions(server, &options, false);
  CLI::App* client = app.add_subcommand(
      "client", "a client of such a server; it applies what it rebuilds to its world arrays");
  StartGroup(client, "Options");
  client->add_option("--connect", options.connect, "the server, a.b.c.d:PORT or [IPv6]:PORT")
      ->required();
  client->add_option("--bind", realtime.bind,
                     "its own address, of the server's family; default the loopback address "
                     "for a server on loopback, else any (the route picks)");
  client->add_option("--server-key", realtime.serverKey,
                     "the server's public key, 64 hex digits: refuse any other server");
  client
      ->add_flag("--verbose", options.verbose,
                 "print the apply's lines (CLIENT: sprite N inserted/deleted); else count them")
      ->group("Output");
  client->add_option("--idle-timeout", realtime.idleTimeout, "a silent server ends it, s")
      ->check(CLI::Range(0.001, 86'400.0));
  AddRunOptions(client, &options, {false, false, kRealSeconds});
  client
      ->add_option("--tick-rate", options.tickRate,
                   "the server's ticks per second (for the staleness bound)")
      ->check(CLI::Range(1, 1000));
  AddLinkOptions(client, &options);
  AddDeliveryOptions(client, &options, Endpoints::Client);
  AddPassOptions(client, &options);
  AddOutputOptions(client, &options, false);
  CLI::App* udp = app.add_subcommand(
      "udp", "a server and N clients in one process over real sockets, in real time");
  AddRunOptions(udp, &options, {true, true, kRealSeconds});
  udp->add_option("--client-threads", realtime.clientThreads,
                  "threads for the clients, 0 = half the processors")
      ->check(CLI::Range(0, 256));
  AddServerOptions(udp, &options, &realtime, true);
  AddLinkOptions(udp, &options);
  AddDeliveryOptions(udp, &options, Endpoints::Both);
  AddPassOptions(udp, &options);
  AddFloodOptions(udp, &realtime);
  AddOutputOptions(udp, &options, true);
#endif
  // The first word names a subcommand (or asks for --help or --version).
  {
    const std::string first = argc > 1 ? argv[1] : "";
    bool known = first == "--help" || first == "-h" || first == "--version";
    std::string names;
    for (const CLI::App* command : app.get_subcommands({})) {
      known = known || first == command->get_name();
      names += (names.empty() ? "" : ", ") + command->get_name();
    }
    if (first.empty()) {
      std::fprintf(stderr, "skelvin-netsim: a subcommand is required: %s (see --help)\n",
                   names.c_str());
      return 2;
    }
    if (!known) {
      std::fprintf(stderr, "skelvin-netsim: unknown %s '%s'; the subcommands: %s (see --help)\n",
                   first.rfind('-', 0) == 0 ? "option" : "subcommand", first.c_str(),
                   names.c_str());
      return 2;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version exit 0; every other parse error is a usage error, status 2, and says
    // so under the subcommand's name as the tool's own messages do.
    if (e.get_exit_code() == 0) {
      return app.exit(e);
    }
    std::string prefix = "skelvin-netsim";
    std::string unknown;  // the first word no option of the subcommand took
    for (const CLI::App* command : app.get_subcommands()) {
      prefix += " " + command->get_name();
      for (const std::string& word : command->remaining()) {
        unknown = unknown.empty() ? word : unknown;
      }
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr && !unknown.empty()) {
      std::fprintf(stderr, "%s: it takes no '%s' (see %s --help)\n", prefix.c_str(),
                   unknown.c_str(), prefix.c_str());
      return 2;
    }
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), e.what());
    return 2;
  }
  if (sim->parsed()) {
    return RunSim(options);
  }
#if SKELVIN_NETSIM_REALTIME
  if (server->parsed()) {
    return Netsim_RunServer(options, realtime);
  }
  if (client->parsed()) {
    return Netsim_RunClient(options, realtime);
  }
  if (udp->parsed()) {
    return Netsim_RunUdp(options, realtime);
  }
#endif
  return 2;
}
