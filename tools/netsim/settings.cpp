/*
 * Translates the command line's options into settings for the delivery endpoints and the link
 * conditioner, and refuses combinations that cannot work. Netsim_LinkSettings builds the link the
 * clients share, and Netsim_ClientLinkSettings overrides the cap for those --narrow names; both go
 * through SetCap, so a rate means the same in either place. Netsim_FirstFullUpdateBytes measures a
 * world's opening update, the size Netsim_CheckConfiguration holds against the update and fragment
 * limits. The Netsim_ functions that return bool fill *error when they return false.
 */
#include "tools/netsim/settings.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/endpoint.h>
#include <skelvin/world/capture_apply.h>

int64_t Netsim_MsToUs(double ms) {
  // Rounds rather than truncates, so a product that lands just under a whole number in floating
  // point does not lose a microsecond.
  return std::llround(ms * 1e3);
}

int64_t Netsim_SecondsToUs(double seconds) {
  return std::llround(seconds * 1e6);
}

void Netsim_ServerSettings(const NetsimOptions& o, int32_t maxClients,
                           DeliveryServerSettings* settings) {
  DeliveryServerSettings& s = *settings;
  // The defaults come first because they would overwrite what is set below; fields not named here
  // keep them.
  DeliveryServer_DefaultSettings(&s);
  s.maxClients = maxClients;
  s.maxDatagramBytes = o.datagramBytes;
  s.maxUpdateBytes = o.maxUpdateBytes;
  s.parity = RepairMode_Parity(o.repair);
  s.parityGroup = o.parityGroup;
  s.erasure = RepairMode_Erasure(o.repair);
  s.erasureRepair = o.erasureRepair;
  s.erasureLoss = o.erasureLoss;
  s.erasureBurst = o.erasureBurst;
  s.erasureTarget = o.erasureTarget;
  s.nack = RepairMode_Nack(o.repair);
  s.nackCopies = o.nackCopies;
  s.sliceWindow = o.sliceWindow;
  s.sliceCopies = o.sliceCopies;
  s.deltaAhead = o.deltaAhead;
  // Whole microseconds: 30 ticks a second gives 33'333. The tick rate must not be 0.
  s.rate.tickUs = 1'000'000 / o.tickRate;
  // Between 65'500 and 65'530, so a 16-bit sequence counting up by one wraps to 0 within its first
  // 36 steps.
  s.firstSequence = static_cast<uint16_t>(65'500 + o.seed % 31);
}

void Netsim_ClientSettings(const NetsimOptions& o, int32_t client,
                           DeliveryClientSettings* settings) {
  DeliveryClientSettings& s = *settings;
  DeliveryClient_DefaultSettings(&s);
  s.clientId = static_cast<uint16_t>(client);
  s.ringSize = o.ring;
  s.ringCap = o.ringCap;
  s.maxDatagramBytes = o.datagramBytes;
  s.maxUpdateBytes = o.maxUpdateBytes;
  s.nack = RepairMode_Nack(o.repair);
  s.nackSuperseded = o.nackSuperseded;
  s.nackDelayUs = Netsim_MsToUs(o.nackDelayMs);
  s.reportLost = o.lossReports;
  s.reportIntervalUs = 1'000'000 / o.tickRate;
  // Just below the 16-bit wrap for low client numbers; from client 36 on the cast itself wraps,
  // 65'536 becoming 0.
  s.firstSequence = static_cast<uint16_t>(65'500 + client);
}

namespace {

// A queue is a bottleneck: it sends one datagram at a time at its rate, and what arrives while
// it is busy waits in a buffer of `queueUs` at that rate (a bucket one datagram deep: no burst
// passes faster than the rate, however long the link was idle). A cap with no buffer (`queueUs`
// 0) is a policer of a tenth of a second's burst. A policer passes a burst of a fifth of a second
// at its rate (the burst the namespace test host gives nftables' `limit rate`, 64 kB at
// 335 kB/s; the kernel's bucket there also holds a second of the rate, so that host's policer
// lets a longer burst through after an idle second than this one does).
constexpr int64_t kUnbufferedBurstDivisor = 10;
constexpr int64_t kPoliceBurstDivisor = 5;

// The one mapping from a cap to the link's bucket.
void SetCap(LinkSettings* link, int64_t bytesPerSecond, LinkCap cap, int64_t queueUs) {
  link->bandwidthBytesPerSecond = bytesPerSecond;
  const bool police = cap == LinkCap::Police;
  // At 335'000 bytes a second a policer gets a bucket of 67'000 bytes and a cap without a buffer
  // one of 33'500; a cap with a buffer sets no burst of its own.
  link->bucketBytes = police         ? bytesPerSecond / kPoliceBurstDivisor
                      : queueUs == 0 ? bytesPerSecond / kUnbufferedBurstDivisor
                                     : 0;
  // A policer never makes a datagram wait, so the queue time passed in is ignored for it.
  link->queueUs = police ? 0 : queueUs;
}

// Digits with an optional k (1,000) or M (1,000,000) after them, above 0 and at most 10^12.
bool ParseRate(const std::string& text, int64_t* out) {
  constexpr int64_t kMaxRate = 1'000'000'000'000;
  int64_t value = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Checked before each multiplication, so value never goes much past 10^13 and cannot overflow
    // however many digits follow; the exact limit is applied below.
    if (value > kMaxRate) {
      return false;
    }
    value = value * 10 + (text[at] - '0');
  }
  if (at == 0) {
    return false;
  }
  const std::string unit = text.substr(at);
  const int64_t scale = unit.empty() ? 1 : unit == "k" ? 1'000 : unit == "M" ? 1'000'000 : 0;
  // Testing scale first keeps the next test from dividing by 0. Dividing the limit, rather than
  // multiplying the value, avoids overflow: 2000000M is refused because 2'000'000 is above 10^12 /
  // 10^6 = 1'000'000. Trailing text, as in 335kb or 1.5M, has already made scale 0.
  if (scale == 0 || value > kMaxRate / scale || value == 0) {
    return false;
  }
  *out = value * scale;
  return true;
}

}  // namespace

bool Netsim_ParseNarrow(const std::string& text, NetsimNarrow* out, std::string* error) {
  // An empty option is valid and narrows nobody, since no client number is below a count of 0.
  if (text.empty()) {
    *out = NetsimNarrow{0, 0, LinkCap::Queue};
    return true;
  }
  const auto fail = [&] {
    *error = "--narrow '" + text + "': expected N:RATE or N:RATE:police, such as 1:335k";
    return false;
  };
  const size_t first = text.find(':');
  // At most four characters may stand before the colon, which bounds the count at 9999 and keeps
  // the digit loop below from overflowing.
  if (first == std::string::npos || first == 0 || first > 4) {
    return fail();
  }
  const size_t second = text.find(':', first + 1);
  const std::string count = text.substr(0, first);
  // In 1:335k:police the colons are at 1 and 6, so the rate is the 6 - 1 - 1 = 4 characters from
  // position 2.
  const std::string rate =
      text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  const std::string kind = second == std::string::npos ? "" : text.substr(second + 1);
  // An unknown kind becomes a queue only provisionally: the test after the loop refuses it, and
  // also a second colon with nothing after it. *out is written only once everything has passed.
  NetsimNarrow narrow{0, 0, kind == "police" ? LinkCap::Police : LinkCap::Queue};
  for (const char digit : count) {
    if (digit < '0' || digit > '9') {
      return fail();
    }
    narrow.clients = narrow.clients * 10 + (digit - '0');
  }
  if (narrow.clients == 0 || !ParseRate(rate, &narrow.bytesPerSecond) ||
      (second != std::string::npos && kind != "police")) {
    return fail();
  }
  *out = narrow;
  return true;
}

LinkSettings Netsim_ClientLinkSettings(const NetsimOptions& o, int32_t client,
                                       const LinkSettings& shared) {
  NetsimNarrow narrow{};
  std::string error;
  LinkSettings link = shared;
  // Client numbers count from 0, so 1:335k narrows client 0 alone. Only the rate, bucket and queue
  // change; loss, latency and blackouts stay as shared. Malformed text leaves the shared link as
  // it is and the message is dropped here, as Netsim_LinkSettings reports it.
  if (Netsim_ParseNarrow(o.narrow, &narrow, &error) && client < narrow.clients) {
    SetCap(&link, narrow.bytesPerSecond, narrow.cap, Netsim_MsToUs(o.queueMs));
  }
  return link;
}

int64_t Netsim_ClientBandwidth(const NetsimOptions& o, int32_t client) {
  LinkSettings shared{};
  shared.bandwidthBytesPerSecond = o.bandwidth;
  // Going through the same function as the link itself keeps this figure equal to the cap the
  // client gets.
  return Netsim_ClientLinkSettings(o, client, shared).bandwidthBytesPerSecond;
}

bool Netsim_LinkSettings(const NetsimOptions& o, LinkSettings* link,
                         std::vector<LinkBlackout>* blackouts, std::string* error) {
  *link = LinkSettings{};
  blackouts->clear();
  for (const std::string& text : o.blackouts) {
    LinkBlackout blackout{};
    if (!Link_ParseBlackout(text.c_str(), &blackout)) {
      *error = "--blackout '" + text + "': expected AT:LENGTH in seconds, such as 12:5";
      return false;
    }
    blackouts->push_back(blackout);
  }
  // Has to come before the copy at the end, which writes as many entries as were parsed.
  if (blackouts->size() > static_cast<size_t>(LINK_MAX_BLACKOUTS)) {
    *error = "at most " + std::to_string(LINK_MAX_BLACKOUTS) + " blackouts";
    return false;
  }
  NetsimNarrow narrow{};
  if (!Netsim_ParseNarrow(o.narrow, &narrow, error)) {
    return false;
  }
  if (narrow.clients > o.clients) {
    *error = "--narrow names " + std::to_string(narrow.clients) + " clients, but --clients is " +
             std::to_string(o.clients);
    return false;
  }
  link->loss = o.loss;
  link->burstLoss = o.burstLoss;
  link->burstLength = o.burstLength;
  link->latencyUs = Netsim_MsToUs(o.latencyMs);
  link->jitterUs = Netsim_MsToUs(o.jitterMs);
  link->duplicate = o.duplicate;
  link->reorder = o.reorder;
  link->reorderUs = Netsim_MsToUs(o.reorderMs);
  // The shared cap is always a queue; a policer comes only from --narrow.
  SetCap(link, o.bandwidth, LinkCap::Queue, Netsim_MsToUs(o.queueMs));
  link->mtu = o.mtu;
  link->corrupt = o.corrupt;
  link->blackoutCount = static_cast<int32_t>(blackouts->size());
  std::copy(blackouts->begin(), blackouts->end(), link->blackouts);
  return true;
}

int64_t Netsim_FirstFullUpdateBytes(const WorldPreset* preset, uint64_t seed) {
  WorldGen world{};
  // Must precede the capture, which is given only a destination and no world to read from.
  World_Start(&world, &preset->settings, preset->scenario, seed);
  const auto empty = std::make_unique<NetSnapshot>();
  const auto first = std::make_unique<NetSnapshot>();
  Net_ResetSnapshot(empty.get());
  Net_ResetSnapshot(first.get());
  Net_CaptureSnapshot(first.get());
  const int64_t capacity = Delivery_UpdateBytesBound();
  const auto bytes = std::make_unique<uint8_t[]>(static_cast<size_t>(capacity));
  NetBuffer buffer;
  NetBuffer_Init(&buffer, bytes.get(), static_cast<int32_t>(capacity));
  // A full update is the difference from an empty snapshot, so encoding against one gives the real
  // size; the bytes themselves are thrown away.
  Net_WriteWorldUpdate(&buffer, empty.get(), first.get());
  return buffer.cursize;
}

bool Netsim_CheckConfiguration(const NetsimOptions& o, int64_t fullUpdateBytes,
                               std::string* error) {
  const auto n = [](int64_t value) { return std::to_string(value); };
  // An mtu of 0 skips this test, and one equal to the datagram size passes, since only larger
  // datagrams are dropped.
  if (o.mtu > 0 && o.mtu < o.datagramBytes) {
    *error = "--mtu " + n(o.mtu) + " is below --datagram " + n(o.datagramBytes) +
             ": the link would drop every datagram larger than " + n(o.mtu) +
             " bytes; give --datagram " + n(o.mtu) + " or less";
    return false;
  }
  // A size of 0 or less skips the update and fragment checks, leaving only the mtu test.
  if (fullUpdateBytes <= 0) {
    return true;
  }
  if (fullUpdateBytes > o.maxUpdateBytes) {
    *error = "the world's first full update is " + n(fullUpdateBytes) +
             " bytes, larger than --max-update " + n(o.maxUpdateBytes) +
             ": no client could ever join; give --max-update " + n(fullUpdateBytes) + " or more";
    return false;
  }
  // Every fragment carries its own update header, so only the rest holds update bytes. The
  // datagram size must exceed the header, as payload is the divisor below.
  const int64_t payload = o.datagramBytes - UPDATE_HEADER_BYTES;
  // Rounded up: at 1'000 bytes a fragment, 100'000 bytes need 100 fragments and 100'001 need 101.
  const int64_t fragments = (fullUpdateBytes + payload - 1) / payload;
  if (fragments > DELIVERY_MAX_FRAGMENTS) {
    // The same sum turned round: the update spread over the most fragments allowed, rounded up,
    // plus the header, gives the smallest datagram size that would pass.
    const int64_t smallest = UPDATE_HEADER_BYTES + (fullUpdateBytes + DELIVERY_MAX_FRAGMENTS - 1) /
                                                       DELIVERY_MAX_FRAGMENTS;
    *error = "--datagram " + n(o.datagramBytes) + " leaves " + n(payload) +
             " bytes a fragment after the " + n(UPDATE_HEADER_BYTES) +
             "-byte update header: the world's first full update of " + n(fullUpdateBytes) +
             " bytes needs " + n(fragments) + " fragments, more than the " +
             n(DELIVERY_MAX_FRAGMENTS) + " an update may have; give --datagram " + n(smallest) +
             " or more";
    return false;
  }
  return true;
}

const WorldPreset* Netsim_FindWorld(const NetsimOptions& o, std::string* error) {
  const WorldPreset* preset = World_FindPreset(o.world.c_str());
  // The null preset is still returned below, so the caller tests the pointer; *error is untouched
  // when the world is found.
  if (preset == nullptr) {
    *error = "unknown world '" + o.world + "' (see --help for the presets)";
  }
  return preset;
}
