#include "tools/dissect/scenario_updates.h"

#include <cstring>

#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/world/world.h>
#include "tools/dissect/text.h"

namespace dissect {

bool CaptureScenarioUpdates(std::vector<ScenarioUpdate>& updates, std::string& problem) {
  // From the start-up state of the world, as skelvin's entry runs it: the scenario leaves fields
  // it never writes as they were, so a second run in one process must not see the first one's
  // world. The five captures end up in bank entries 0 to 4.
  if (!Scenario_RunQuietly()) {
    problem = "cannot redirect standard output to discard the scenario's lines";
    return false;
  }

  updates.clear();
  for (const auto& [from, to] : scenarioPairs) {
    std::memset(worldUpdateBytes, 0, sizeof worldUpdateBytes);
    NetBuffer buffer;
    NetBuffer_Init(&buffer, worldUpdateBytes, MAXUPDATEBYTES);
    Net_WriteWorldUpdate(&buffer, &snapshotBank[from], &snapshotBank[to]);
    updates.push_back({from, to, buffer.bitOffset,
                       std::vector<uint8_t>(worldUpdateBytes, worldUpdateBytes + buffer.cursize)});
  }
  return true;
}

std::string ScenarioFileName(const ScenarioUpdate& update) {
  return Printf("update-%d-%d.bin", update.from, update.to);
}

}  // namespace dissect
