#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <skelvin/delivery/client.h>
#include <skelvin/delivery/server.h>

#include "tools/netsim/conditioner.h"
#include "tools/netsim/options.h"
#include "tools/netsim/world_gen.h"

// The one mapping from skelvin-netsim's options to the endpoints' and the links' settings, for
// every subcommand alike, and the checks that refuse at start a configuration that cannot work.

int64_t Netsim_MsToUs(double ms);
int64_t Netsim_SecondsToUs(double seconds);

// The server's settings for at most `maxClients` clients.
void Netsim_ServerSettings(const NetsimOptions& options, int32_t maxClients,
                           DeliveryServerSettings* settings);
// Client `client`'s settings (its id and first sequence come from its number).
void Netsim_ClientSettings(const NetsimOptions& options, int32_t client,
                           DeliveryClientSettings* settings);
// Each link's settings, both directions alike, with the blackouts parsed. False with a message
// on a bad --blackout, too many of them, or a bad --narrow.
bool Netsim_LinkSettings(const NetsimOptions& options, LinkSettings* link,
                         std::vector<LinkBlackout>* blackouts, std::string* error);

// How a link holds what exceeds its rate: a queue (it waits for its tokens up to --queue, then
// is dropped; the round trip grows) or a policer (it is dropped at once when the bucket is empty;
// the round trip never grows).
enum class LinkCap : uint8_t { Queue, Police };

// --narrow "N:RATE[:police]": the first N clients' links are capped at RATE bytes per second
// (digits, k = 1000, M = 1,000,000), by a queue unless ":police" is given.
struct NetsimNarrow {
  int32_t clients;  // 0: none
  int64_t bytesPerSecond;
  LinkCap cap;
};
// False with a message, leaving `out` unchanged, for anything else. An empty text is no narrow
// link (clients 0).
bool Netsim_ParseNarrow(const std::string& text, NetsimNarrow* out, std::string* error);

// Client `client`'s link: `shared` (from Netsim_LinkSettings), with the --narrow cap in place of
// --bandwidth for the first N clients. `options.narrow` must parse.
LinkSettings Netsim_ClientLinkSettings(const NetsimOptions& options, int32_t client,
                                       const LinkSettings& shared);
// The rate client `client`'s link is capped at, bytes per second each way; 0 when unlimited.
int64_t Netsim_ClientBandwidth(const NetsimOptions& options, int32_t client);

// The bytes of the world's first full update: the world as the preset and seed start it,
// encoded against nothing. Starts the world in the game arrays (as World_Start does).
int64_t Netsim_FirstFullUpdateBytes(const WorldPreset* preset, uint64_t seed);

// The checks of a configuration that can be made before anything runs: --mtu below --datagram,
// and the first full update (`fullUpdateBytes`, 0 when unknown) larger than --max-update or
// needing more fragments than an update may have at this --datagram. False with a message that
// names the numbers.
bool Netsim_CheckConfiguration(const NetsimOptions& options, int64_t fullUpdateBytes,
                               std::string* error);

// The unknown world refused with the presets named; else the preset.
const WorldPreset* Netsim_FindWorld(const NetsimOptions& options, std::string* error);
