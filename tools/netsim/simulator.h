#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <skelvin/delivery/client.h>
#include <skelvin/delivery/server.h>

#include "tools/netsim/options.h"
#include "tools/netsim/summary.h"

// The deterministic simulator behind `skelvin-netsim sim`: one process, a virtual clock, the
// server endpoint, the client endpoints and two links per client, with the world evolving on the
// server. Every decision is an integer one, so the same options and seed give the same event
// trace on every build.

// Runs the simulation. False with a message in *error when the options cannot be run (an
// unknown world, a bad blackout, settings the endpoints refuse, a configuration that cannot work).
bool Netsim_Simulate(const NetsimOptions& options, SimResult* result, std::string* error);

// Sealing in `sim` (--seal): every datagram sealed by its sender and opened by its receiver, as
// over real sockets, so that a run has the bytes and the work of a protected session. Available
// where libsodium is (then on by default); the bytes it adds to each datagram are
// NETSIM_SEAL_OVERHEAD_BYTES.
bool Netsim_SealAvailable();
