// Parses arbitrary bytes as a world update, against a baseline and counts chosen by the input's
// first bytes (fuzz_input.h), and checks what the parser may and may not touch:
//
//   - `to`'s actor count stays within 0 to MAXNETACTORS, and every entry carries a slot number
//     or NETINDEX_STOP;
//   - walls above wallCount, sectors above sectorCount and actor entries beyond the last one
//     the stream can produce are never written: those pages are kept inaccessible, and the
//     bytes sharing a page with written ones are compared with a reset snapshot;
//   - the baselines are never written (they are read-only), nor any byte outside the stream.
//
// Built only on the lenient build: every report returns and the parser takes its fallback.

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <skelvin/app/round_trip.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/world/capture_apply.h>
#include "fuzz/fuzz_input.h"
#include "fuzz/guarded_snapshot.h"

namespace {

using fuzzing::GuardedSnapshot;
using fuzzing::Span;

struct Baselines {
  GuardedSnapshot captured;   // read-only
  GuardedSnapshot reset;      // read-only
  GuardedSnapshot shortList;  // the captured entries; only its count word is writable
  GuardedSnapshot to;         // what each run parses into; reset between runs
};

Baselines* baselines = nullptr;

// The spans of `to` that the parser may not write in the current run, kept protected from one
// run to the next while they stay the same.
Span protectedSpans[3];

Span ActorsFrom(const GuardedSnapshot& snapshot, int32_t first) {
  const NetSnapshot* s = snapshot.get();
  return {reinterpret_cast<uintptr_t>(&s->actors[first]), reinterpret_cast<uintptr_t>(s->walls)};
}

Span WallsFrom(const GuardedSnapshot& snapshot, int32_t first) {
  const NetSnapshot* s = snapshot.get();
  return {reinterpret_cast<uintptr_t>(&s->walls[first]), reinterpret_cast<uintptr_t>(s->sectors)};
}

Span SectorsFrom(const GuardedSnapshot& snapshot, int32_t first) {
  const NetSnapshot* s = snapshot.get();
  return {reinterpret_cast<uintptr_t>(&s->sectors[first]),
          reinterpret_cast<uintptr_t>(s) + sizeof(NetSnapshot)};
}

void Reprotect(const Span (&wanted)[3]) {
  for (int i = 0; i < 3; ++i) {
    if (!(protectedSpans[i] == wanted[i])) {
      GuardedSnapshot::Protect(protectedSpans[i], PROT_READ | PROT_WRITE);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!(protectedSpans[i] == wanted[i])) {
      GuardedSnapshot::Protect(wanted[i], PROT_NONE);
      protectedSpans[i] = wanted[i];
    }
  }
}

// The highest index a section covers for a count, or -1 when it covers none.
int32_t LastCovered(int32_t count, int32_t limit) {
  return std::clamp(count, -1, limit - 1);
}

void ProtectWhole(const GuardedSnapshot& snapshot, int protection) {
  GuardedSnapshot::Protect({snapshot.address(), snapshot.address() + sizeof(NetSnapshot)},
                           protection);
}

void SetUpBaselines() {
  baselines = new Baselines;
  // A world of 25 live sprites filled with base 100 (the scenario's first snapshot), whose walls
  // and sectors are all filled too.
  Game_InitWorld();
  wallCount = MAXWALLS - 1;
  sectorCount = MAXSECTORS - 1;
  Game_FillWorld(100);
  Net_CaptureSnapshot(baselines->captured.get());
  Net_ResetSnapshot(baselines->reset.get());
  std::memcpy(baselines->shortList.get(), baselines->captured.get(), sizeof(NetSnapshot));
  Net_ResetSnapshot(baselines->to.get());

  ProtectWhole(baselines->captured, PROT_READ);
  ProtectWhole(baselines->reset, PROT_READ);
  // The count word is the last word of the first page; everything from actors[0] on is
  // read-only.
  ProtectWhole(baselines->shortList, PROT_READ);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (baselines == nullptr) {
    SetUpBaselines();
  }
  fuzzing::FuzzInput input(data, size);
  const int32_t chosenWallCount = fuzzing::PickCount(input.Byte(), MAXWALLS);
  const int32_t chosenSectorCount = fuzzing::PickCount(input.Byte(), MAXSECTORS);
  const fuzzing::ParseBaseline baseline = fuzzing::PickParseBaseline(input.Byte());
  const uint8_t parameter = input.Byte();
  const uint8_t cursizeCut = input.Byte();

  // The stream is the whole buffer, in an allocation of its own size, so that the sanitizer
  // sees every byte read outside it.
  const auto length = static_cast<int32_t>(std::min<size_t>(input.remaining(), 1 << 24));
  const std::unique_ptr<uint8_t[]> stream(new uint8_t[length]);
  std::memcpy(stream.get(), input.rest(), static_cast<size_t>(length));
  NetBuffer buffer;
  NetBuffer_Init(&buffer, stream.get(), length);
  buffer.cursize = cursizeCut == 0 ? length : length - cursizeCut % 8;

  const NetSnapshot* wallsFrom = baselines->captured.get();
  const NetSnapshot* actorsFrom = baselines->captured.get();
  switch (baseline) {
    case fuzzing::ParseBaseline::Captured:
      break;
    case fuzzing::ParseBaseline::Reset:
      wallsFrom = actorsFrom = baselines->reset.get();
      break;
    case fuzzing::ParseBaseline::NullFrom:
      actorsFrom = nullptr;
      break;
    case fuzzing::ParseBaseline::BadCount:
      baselines->shortList.get()->count = fuzzing::PickBadCount(parameter);
      actorsFrom = baselines->shortList.get();
      break;
    case fuzzing::ParseBaseline::Short:
      baselines->shortList.get()->count = parameter % (fuzzing::PARSE_SHORT_LIST_MAX + 1);
      actorsFrom = baselines->shortList.get();
      break;
  }
  const int32_t fromLength =
      actorsFrom == nullptr ? 0 : std::clamp(actorsFrom->count, 0, MAXNETACTORS);

  // What the parser may write: walls and sectors up to the counts, and the actor entries that
  // the from list and the records in the stream (each at least 18 bits) can produce, rounded up
  // so that the protection seldom has to change.
  const int32_t lastWall = LastCovered(chosenWallCount, MAXWALLS);
  const int32_t lastSector = LastCovered(chosenSectorCount, MAXSECTORS);
  const int64_t records = int64_t{length} * 8 / 18 + 1;
  const auto actorBound =
      static_cast<int32_t>(std::min<int64_t>(MAXNETACTORS, (fromLength + records + 63) / 64 * 64));
  const GuardedSnapshot& to = baselines->to;
  const Span offLimits[3] = {ActorsFrom(to, actorBound), WallsFrom(to, lastWall + 1),
                             SectorsFrom(to, lastSector + 1)};
  Reprotect(offLimits);

  wallCount = chosenWallCount;
  sectorCount = chosenSectorCount;
  NetSnapshot* result = to.get();
  Net_ParseWalls(&buffer, wallsFrom, result);
  Net_ParseSectors(&buffer, wallsFrom, result);
  Net_ParseActors(&buffer, actorsFrom, result);

  FUZZ_CHECK(result->count >= 0 && result->count <= MAXNETACTORS);
  FUZZ_CHECK(result->count <= actorBound);
  for (int32_t i = 0; i < result->count; ++i) {
    const int32_t netIndex = result->actors[i].netIndex;
    FUZZ_CHECK((netIndex >= 0 && netIndex < MAXNETACTORS) || netIndex == NETINDEX_STOP);
  }
  for (int32_t i = 0; i <= lastWall; ++i) {
    FUZZ_CHECK((result->walls[i].netIndex & ~0xffff) == 0);
  }
  for (int32_t i = 0; i <= lastSector; ++i) {
    FUZZ_CHECK((result->sectors[i].netIndex & ~0xffff) == 0);
  }
  // The entries after the list, up to the protected pages, and the edges of every protected
  // span are as the reset left them.
  const Span unwrittenActors = {reinterpret_cast<uintptr_t>(&result->actors[result->count]),
                                std::min(fuzzing::PageCeil(offLimits[0].begin), offLimits[0].end)};
  FUZZ_CHECK(fuzzing::SameSpan(to, baselines->reset, unwrittenActors));
  for (const Span& span : offLimits) {
    const GuardedSnapshot::EdgeSpans edges = GuardedSnapshot::Edges(span);
    FUZZ_CHECK(fuzzing::SameSpan(to, baselines->reset, edges.head));
    FUZZ_CHECK(fuzzing::SameSpan(to, baselines->reset, edges.tail));
  }

  // Back to the reset state, touching only what the parser may have written.
  const NetSnapshot* clean = baselines->reset.get();
  std::memcpy(result->actors, clean->actors, sizeof(NetActor) * static_cast<size_t>(result->count));
  result->count = 0;
  std::memset(result->walls, 0, sizeof(NetWall) * static_cast<size_t>(lastWall + 1));
  std::memset(result->sectors, 0, sizeof(NetSector) * static_cast<size_t>(lastSector + 1));
  return 0;
}
