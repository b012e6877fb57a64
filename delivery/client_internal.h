#pragma once

#include <cstdint>

#include <skelvin/delivery/client.h>

#include "ring.h"

// The client's own records: not installed, not part of the library's interface. The sources of
// the library, and the tests, benchmarks and fuzz targets that look inside a client, include this
// header; a client held here by value is set up with DeliveryClient_Init and given up with
// DeliveryClient_Free (DeliveryClient_Create and DeliveryClient_Destroy do both on the heap).

// Whole updates remembered, so that their further fragments are known as not needed.
inline constexpr int32_t CLIENT_WHOLE_MEMORY = 32;

struct DeliveryClient {
  DeliveryClientSettings settings;
  DatagramLimits limits;
  HeldSnapshot ring[CLIENT_MAX_RING + 1];  // ringInUse in use, and ring[ringCap] the spare
  int32_t ringInUse;                       // ringSize .. ringCap, grown by the round trip
  int32_t newestSlot;                      // ring slot of the newest snapshot, -1 before the first
  uint32_t newestBaseline;                 // baseline of the newest update applied
  Reassembly reassembly;
  SequenceWindow received;
  LossMeter loss;  // of the server's datagrams, told in every report
  SendHistory sent;
  RttEstimate rtt;
  uint16_t nextSequence;
  int64_t newestArrivalUs;  // when the newest sequence arrived
  int64_t lastReportUs;     // INT64_MIN before the first
  bool heldChanged;         // a snapshot was taken since the last report
  int32_t slicesSinceReport;
  bool namesLostAgain;   // the next report names the lost slices once more (the first may be lost)
  int64_t appliedCount;  // changes whenever a snapshot is taken (for the caller)
  // The spread of the arrivals of one update: the largest lately seen, fading by 1/32 a sample.
  int64_t spreadUs;
  int64_t spreadSamples;
  // The latest updates that became whole: their further fragments are not needed.
  // A full memory gives up its oldest entry.
  delivery_internal::Ring whole;
  uint32_t wholeTicks[CLIENT_WHOLE_MEMORY];
  uint32_t wholeBaselines[CLIENT_WHOLE_MEMORY];
  DeliveryClientStats stats;
};

// False (owning nothing) on bad settings or when memory runs out.
bool DeliveryClient_Init(DeliveryClient* client, const DeliveryClientSettings* settings);
void DeliveryClient_Free(DeliveryClient* client);
