#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>

// skelvin: sets up the test world and runs the round-trip scenario. Arguments are ignored.
int main() {
  Net_ResetSnapshotBank();
  Game_InitWorld();
  Game_FillWorld(100);
  Scenario_Run();
  return 0;
}
