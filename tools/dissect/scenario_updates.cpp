#include "tools/dissect/scenario_updates.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/world/world.h>
#include "tools/dissect/text.h"

namespace dissect {

namespace {

// The pairs in the order the scenario round-trips them.
constexpr std::pair<int, int> kPairs[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2},
                                          {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};

// Points the process's standard output at /dev/null while it lives.
class DiscardedStdout {
 public:
  DiscardedStdout() {
    std::fflush(stdout);
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) {
      problem_ = Printf("cannot open /dev/null: %s", std::strerror(errno));
      return;
    }
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(sink, STDOUT_FILENO) < 0) {
      problem_ = Printf("cannot redirect standard output: %s", std::strerror(errno));
    }
    close(sink);
  }
  ~DiscardedStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  DiscardedStdout(const DiscardedStdout&) = delete;
  DiscardedStdout& operator=(const DiscardedStdout&) = delete;

  const std::string& problem() const { return problem_; }

 private:
  int saved_ = -1;
  std::string problem_;
};

}  // namespace

bool CaptureScenarioUpdates(std::vector<ScenarioUpdate>& updates, std::string& problem) {
  {
    DiscardedStdout discarded;
    if (!discarded.problem().empty()) {
      problem = discarded.problem();
      return false;
    }
    // From the start-up state of the world, as skelvin's entry runs it: the scenario leaves
    // fields it never writes as they were, so a second run in one process must not see the
    // first one's world. The five captures end up in bank entries 0 to 4.
    Game_ClearWorld();
    Net_ResetSnapshotBank();
    Game_InitWorld();
    Game_FillWorld(100);
    Scenario_Run();
  }

  updates.clear();
  for (const auto& [from, to] : kPairs) {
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
