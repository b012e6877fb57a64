#include "tools/netsim/conditioner.h"

#include <climits>
#include <cstring>

// Set-up only in this first version; the stages follow.

bool Link_Init(Link* link, const LinkSettings* settings, uint64_t seed, uint64_t stream,
               int32_t capacity, int32_t maxDatagramBytes) {
  (void)seed;
  (void)stream;
  (void)capacity;
  (void)maxDatagramBytes;
  std::memset(link, 0, sizeof *link);
  link->settings = *settings;
  return false;
}

void Link_Free(Link* link) {
  std::memset(link, 0, sizeof *link);
}

void Link_Send(Link* link, int64_t nowUs, const uint8_t* bytes, int32_t size) {
  (void)nowUs;
  (void)bytes;
  ++link->stats.sent;
  link->stats.bytesSent += size;
}

int32_t Link_Receive(Link* link, int64_t nowUs, uint8_t* out, int32_t outCapacity) {
  (void)link;
  (void)nowUs;
  (void)out;
  (void)outCapacity;
  return -1;
}

int64_t Link_NextDueUs(const Link* link) {
  (void)link;
  return INT64_MAX;
}

int32_t Link_InFlight(const Link* link) {
  return link->count;
}

bool Link_ParseBlackout(const char* text, LinkBlackout* out) {
  (void)text;
  (void)out;
  return false;
}
