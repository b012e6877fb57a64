#pragma once

#include <cstdint>

#include <skelvin/delivery/erasure.h>
#include <skelvin/delivery/ring.h>
#include <skelvin/delivery/server.h>

// The server's own records: not installed, not part of the library's interface. The sources of
// the library, and the tests and benchmarks that look inside a server, include this header; a
// server held here by value is set up with DeliveryServer_Init and given up with
// DeliveryServer_Free (DeliveryServer_Create and DeliveryServer_Destroy do both on the heap).

// One encoded update in the cache, or a pinned full update.
struct ServerUpdate {
  bool used;
  uint32_t generation;
  uint32_t tick;
  uint32_t baseline;
  int64_t offset;  // in the cache's bytes
  int32_t size;
  int32_t fragmentSize;
  int32_t fragmentCount;
  int32_t parityGroup;  // 0: no parity
  int32_t blocks;       // erasure blocks (0: not erasure-coded)
  int32_t repair;       // erasure repair symbols per block held after the data
  // The next repair symbol of each erasure block never sent for this update (the answer to a
  // NACK takes them from here; those past `repair` are encoded as they go).
  uint8_t nextRepair[UPDATE_MAX_BLOCKS];
  uint32_t crc;
  uint64_t hash;
  uint16_t wallCount;
  uint16_t sectorCount;
};

struct ServerPin {
  bool used;
  uint32_t tick;
  int32_t users;
  NetSnapshot* snapshot;
  HeldSnapshot reference;
  uint8_t* bytes;       // the full update, maxUpdateBytes
  ServerUpdate update;  // its fields (offset 0 in bytes)
};

// A run of fragments of one cached update waiting to be sent to one client.
struct ServerSend {
  int32_t entry;
  uint32_t generation;
  int32_t next;  // the next fragment index to consider
  int32_t end;
  bool selected;       // only the fragments whose bit is set in `bits`
  bool noParity;       // the data fragments only (a whole update sent without its repair)
  int64_t deadlineUs;  // not sent after this
  uint64_t* bits;      // maxFragments bits
  bool repairSymbols;  // selected erasure repair symbols: position j is fragment count + j
};

struct ServerClient {
  bool connected;
  uint16_t id;
  SequenceWindow received;
  SendHistory sent;
  RttEstimate rtt;
  RateControl rate;
  uint16_t nextSequence;
  int64_t lastHeardUs;
  bool wasSilent;  // silent at the latest plan
  // The newest report taken.
  bool reported;
  uint16_t reportSequence;
  uint32_t newest;
  uint32_t heldBits;
  uint16_t loss;     // the loss the client measured (REPORT_LOSS_UNMEASURED: none yet)
  uint16_t lossRun;  // its mean run of losses (REPORT_LOSS_RUN_UNIT per datagram)
  bool planned;      // this tick's update is planned, against plannedBaseline
  uint32_t plannedBaseline;
  uint32_t lastBaseline;  // of the latest update queued (DELIVERY_NO_TICK: full)
  uint32_t lastTarget;    // tick of the latest update queued
  // A full update: where it stands, its pin (-1 in None and WaitingForPin), and for each of its
  // slices (maxFragments of them) whether it was acknowledged and sent, when it last went, how
  // often, and the copies still to send.
  FullUpdateState full;
  int32_t pin;
  uint64_t* sliceAcked;
  uint64_t* sliceSent;  // sent at least once
  int64_t* sliceSentUs;
  uint8_t* sliceSends;    // saturates at 255
  uint8_t* slicePending;  // copies to send
  int32_t slicesPending;  // the sum of slicePending
  int32_t slicesUnsent;   // slices not sent yet (from Sending on)
  int32_t sliceCursor;    // where the next look for a pending slice starts
  int32_t slicesThisTick;
  // With erasure repair, per block of the full update: its next fresh repair symbol, the symbols
  // waiting to go (their sum in sliceSymbolsPending, also counted in slicesPending), when the
  // block's latest slice or symbol went, and when a count of it was last answered.
  uint8_t sliceSymbolNext[UPDATE_MAX_BLOCKS];
  uint8_t sliceSymbolPending[UPDATE_MAX_BLOCKS];
  int64_t sliceBlockSentUs[UPDATE_MAX_BLOCKS];
  int64_t sliceBlockAnsweredUs[UPDATE_MAX_BLOCKS];
  int32_t sliceSymbolsPending;
  int32_t sliceBlockCursor;
  // Queued sends: settings.sendQueue of them, in the order of queueRing.
  ServerSend* queue;
  delivery_internal::Ring queueRing;
  DeliveryServerClientStats stats;
};

// An encode the current tick needs: the update from `baseline` to the tick.
struct ServerJob {
  uint32_t baseline;  // DELIVERY_NO_TICK: a full update (into pin `pin`)
  int32_t pin;
  int32_t entry;  // where it went, -1 when it was not kept
};

struct DeliveryServer {
  DeliveryServerSettings settings;
  DatagramLimits limits;
  NetSnapshot* bank;
  int32_t bankSize;
  uint32_t* bankTicks;       // DELIVERY_NO_TICK for an entry not captured
  HeldSnapshot* references;  // the normal form of each bank entry
  NetSnapshot* empty;        // the empty baseline
  uint8_t* scratch;          // Delivery_UpdateBytesBound() bytes: the encoder's output
  int64_t scratchBytes;
  ErasureCode erasure;  // encodes the repair symbols of erasure-coded updates
  uint8_t* padded;      // a fragment's bytes: the short last fragment padded for the code
  uint8_t* fresh;       // a fragment's bytes: a repair symbol encoded as it goes
  uint32_t tick;        // the latest tick captured
  bool captured;
  // The cache: settings.cacheEntries entries, in insertion order (cacheRing), over a ring of
  // bytes.
  ServerUpdate* cache;
  delivery_internal::Ring cacheRing;
  uint8_t* cacheStorage;  // settings.cacheBytes of them
  int64_t cacheTail;      // where the next entry's bytes go
  uint32_t nextGeneration;
  ServerPin* pins;
  ServerClient* clients;
  int32_t sendCursor;  // the client NextDatagram looks at first
  ServerJob* jobs;     // this tick's encodes, at most maxClients
  int32_t jobCount;
  DeliveryServerStats stats;
};

// False (owning nothing) on bad settings or when memory runs out.
bool DeliveryServer_Init(DeliveryServer* server, const DeliveryServerSettings* settings,
                         NetSnapshot* bank, int32_t bankSize);
void DeliveryServer_Free(DeliveryServer* server);
