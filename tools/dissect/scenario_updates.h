#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The world updates of skelvin's built-in scenario, exactly as its round trips write them.

namespace dissect {

struct ScenarioUpdate {
  int from;  // snapshot numbers of the pair
  int to;
  int32_t bits;                // the writer's final bit offset
  std::vector<uint8_t> bytes;  // bytes 0 to cursize - 1 of the round trip's buffer
};

// Runs the scenario from the start-up world (arrays zero; reset bank, set-up, fill with base
// 100) with its console output discarded, then writes the update of each of its ten pairs from
// the snapshots it left in the bank, into a zeroed buffer as a round trip does. Returns false,
// with `problem` set, when the console output cannot be discarded.
bool CaptureScenarioUpdates(std::vector<ScenarioUpdate>& updates, std::string& problem);

// The file name of a pair's update: "update-A-B.bin".
std::string ScenarioFileName(const ScenarioUpdate& update);

}  // namespace dissect
