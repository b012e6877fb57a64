#include "tools/netsim/world_gen.h"

#include <cstring>

// Presets and set-up only in this first version; the world building and the steps follow.

const WorldPreset worldPresets[] = {
    {"scenario",
     "skelvin's scenario world (24 live sprites), evolved",
     {0, 0, 24, 0.25, 0.02, 0.02, 0.0, 0.0},
     true},
};
const int32_t worldPresetCount = sizeof worldPresets / sizeof worldPresets[0];

const WorldPreset* World_FindPreset(const char* name) {
  for (const WorldPreset& preset : worldPresets) {
    if (std::strcmp(preset.name, name) == 0) {
      return &preset;
    }
  }
  return nullptr;
}

void World_Start(WorldGen* gen, const WorldSettings* settings, bool scenario, uint64_t seed) {
  (void)scenario;
  std::memset(gen, 0, sizeof *gen);
  gen->settings = *settings;
  Random_Seed(&gen->random, seed, 0);
  Game_ClearWorld();
}

void World_Step(WorldGen* gen) {
  ++gen->tick;
}
