#pragma once

#include <cstdint>
#include <string>

#include "tools/netsim/options.h"

// The real-socket subcommands of skelvin-netsim, over the real-time loops:
//   server  the server alone, on --port or --bind, until --seconds pass (or --idle-exit);
//   client  one client of such a server, that applies what it rebuilds to its world arrays;
//   udp     a server and --clients clients in one process, with the summary, the CSV and the
//           trace and clients lines of `sim`.
// Each returns the exit status: 0 when every client passed (the server: when it ran), 1 when one
// failed, 2 when the options cannot be run.

// What the real-socket subcommands take beyond the options of `sim`.
struct RealtimeOptions {
  std::string bind;          // server: its address (else 127.0.0.1:--port); client: its own address
  bool segmentation = true;  // server: UDP segmentation offload where the kernel has it
  std::string keyFile;       // server: the cookie key, 64 hex digits (else random)
  std::string identityFile;  // server: the identity's seed, 64 hex digits (else random)
  std::string serverKey;     // client: the server's public key, 64 hex digits
  int32_t maxClients = 64;   // server: sessions at once
  double idleTimeout = 10.0;  // s: a session not heard from this long ends (both ends)
  double idleExit = 0.0;      // server: stop after this long without a session, 0: never
  int32_t attemptLimit = 16;  // server: handshake datagrams per address per second
  int32_t clientThreads = 0;  // udp: threads for the clients, 0: from the machine
  // udp: a flood from other loopback addresses, "garbage" or "requests"; floodCount datagrams at
  // floodRate per second from floodAt seconds into the run.
  std::string flood;
  int64_t floodCount = 100'000;
  double floodRate = 50'000.0;
  double floodAt = 3.0;
};

int Netsim_RunServer(const NetsimOptions& options, const RealtimeOptions& realtime);
int Netsim_RunClient(const NetsimOptions& options, const RealtimeOptions& realtime);
int Netsim_RunUdp(const NetsimOptions& options, const RealtimeOptions& realtime);
